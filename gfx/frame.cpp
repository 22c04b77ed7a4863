/*
 * frame.cpp - frame timing and the end-of-frame sequence.
 *
 * Frames are paced to absolute deadlines on CLOCK_MONOTONIC, one budget
 * (1/fps) apart, so that small delays do not add up and the rate stays at the
 * target. The wait sleeps in clock_nanosleep; there is no busy waiting. A run
 * that falls more than one budget behind starts counting afresh instead of
 * rushing through frames to catch up.
 *
 * EndDrawing: draw the queue into the canvas, act on capture keys, present
 * (only when the picture changed or the window system asked for it), wait
 * for the deadline, then poll input for the next frame.
 *
 * A frame that could not have changed anything (nothing presented, no mouse
 * button held, no capture asked for, being recorded or waiting to be
 * written) does not return after its budget: it goes on sleeping until the
 * window system has something for the program, a close signal comes, the
 * writer has news, or a message on the screen is due to go. Mouse
 * motion alone keeps it asleep; a press, a key, an exposure or a close ends
 * the sleep, and the frame budget starts afresh from that moment. So the
 * first stamp of a stroke is drawn at once, an idle window costs nothing,
 * and frames are still never closer together than the budget. A minimised
 * window sleeps the same way until it is restored or asked to close.
 */
#include "internal.h"

#include <cerrno>

namespace gfx {

namespace {

constexpr std::int64_t nsPerSecond = 1000000000;

void addNs(timespec &t, std::int64_t ns) {
    std::int64_t total = static_cast<std::int64_t>(t.tv_nsec) + ns;
    t.tv_sec += static_cast<time_t>(total / nsPerSecond);
    t.tv_nsec = static_cast<long>(total % nsPerSecond);
}

std::int64_t diffNs(const timespec &a, const timespec &b) {
    return (static_cast<std::int64_t>(a.tv_sec) - b.tv_sec) * nsPerSecond + (a.tv_nsec - b.tv_nsec);
}

}  // namespace

void waitForFrameEnd() {
    if (lib.time.budgetNs <= 0) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!lib.time.anchored) {
        lib.time.deadline = now;
        lib.time.anchored = true;
    }
    addNs(lib.time.deadline, lib.time.budgetNs);
    if (diffNs(now, lib.time.deadline) > lib.time.budgetNs) lib.time.deadline = now;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &lib.time.deadline, nullptr) == EINTR) {
        if (lib.signals.closeRequested) break;
    }
}

namespace {

void restartFrameClock() {
    clock_gettime(CLOCK_MONOTONIC, &lib.time.deadline);
    lib.time.anchored = true;
}

// Whether the next frame may wait for an event instead of running: while the
// window is minimised, or when the last frame presented nothing and nothing
// can change the next one.
bool mayWaitForEvent(bool presented) {
    if (WindowShouldClose()) return false;
    if (lib.window.minimised) return true;
    if (presented || lib.window.needsFullPresent) return false;
    if (lib.input.screenshotRequests || lib.input.recordToggles) return false;
    for (int b = 0; b < mouseButtonCount; ++b)
        if (lib.input.buttonDown[b] || lib.input.buttonPressedSincePoll[b]) return false;
    return !capturesBusy() && !overlayChanged();  // a message may have come or gone while asleep
}

}  // namespace

}  // namespace gfx

using namespace gfx;

void SetTargetFPS(int fps) {
    lib.time.budgetNs = fps > 0 ? nsPerSecond / fps : 0;
    lib.time.anchored = false;
    if (fps > 0)
        logLine(LogLevel::Info, "TIMER: Target time per frame: %.3f milliseconds", 1000.0 / fps);
}

// Nothing to do: the canvas is never cleared and the queue is always open.
void BeginDrawing(void) {}

void EndDrawing(void) {
    if (!lib.window.ready) return;
    const Rect changed = flushQueue();
    captureEndOfFrame(changed);
    expireMessages();
    const OverlayLayout overlay = overlayLayout();
    const bool presents =
        !changed.empty() || lib.window.needsFullPresent || overlay.signature != lib.overlay.shownSignature;
    if (presents) present(changed, overlay);
    waitForFrameEnd();
    pollEvents();
    if (!mayWaitForEvent(presents)) return;
    // Asleep until an event, news from the writer, or the next message's time to go.
    do waitForEvent(nextMessageExpiry()), takeCaptureMessages(), expireMessages();
    while (mayWaitForEvent(false));
    restartFrameClock();
}
