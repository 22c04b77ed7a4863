/*
 * library.cpp - the raylib calls that run the window and its frames, tying
 * the library's three parts together: platform/ (window, input, signals,
 * the frame clock, the log), drawing/ (canvas, present, overlay) and
 * capture/ (screenshots and recordings, written by a thread of their own).
 * Calls run one way, from here down: capture/ uses drawing/ and platform/,
 * drawing/ uses platform/, and platform/ calls nothing of the others.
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
#include "capture/capture.h"

#include <epoxy/gl.h>

namespace gfx {

namespace {

// What the overlay shows now: the recording sign as the capture side has it.
OverlayLayout layOutOverlay() {
    drawing.overlay.sign = recordingSign();
    return overlayLayout();
}

// Whether the next frame may wait for an event instead of running: while the
// window is minimised, or when the last frame presented nothing and nothing
// can change the next one.
bool mayWaitForEvent(bool presented) {
    if (WindowShouldClose()) return false;
    if (platform.window.minimised) return true;
    if (presented || platform.window.needsFullPresent) return false;
    if (platform.input.screenshotRequests || platform.input.recordToggles) return false;
    for (int b = 0; b < mouseButtonCount; ++b)
        if (platform.input.buttonDown[b] || platform.input.buttonPressedSincePoll[b]) return false;
    if (capturesBusy()) return false;
    drawing.overlay.sign = recordingSign();
    return !overlayChanged();  // a message may have come or gone while asleep
}

// The window system is gone: what was asked for is still written.
void keepCaptures() { finishCaptures(); }

}  // namespace

}  // namespace gfx

using namespace gfx;

void InitWindow(int width, int height, const char *title) {
    if (platform.window.ready) return;
    if (!openWindow(width, height, title)) return;
    if (!createCanvas(platform.window.framebufferWidth, platform.window.framebufferHeight)) {
        failWindow("the drawing canvas could not be created");
        return;
    }
    showWindow();
    forgetCloseSignal();
    openLog();
    installSignalHandlers(keepCaptures);
    startCaptures();

    logLine(LogLevel::Info, "DISPLAY: Window opened: %i x %i, \"%s\"", width, height, title ? title : "");
    logLine(LogLevel::Info, "GL: OpenGL %s, %s", reinterpret_cast<const char *>(glGetString(GL_VERSION)),
            reinterpret_cast<const char *>(glGetString(GL_RENDERER)));
}

void CloseWindow(void) {
    if (!platform.window.ready) return;
    // The window goes at once; what was asked for is written after, however slow the storage.
    handOverLastCaptures();
    destroyCanvas();
    closeWindow();
    logLine(LogLevel::Info, "DISPLAY: Window closed");
    finishCaptures();
    closeLog();  // while a gone log reader is still harmless
    restoreSignalHandlers();
    drawing = Drawing{};
}

bool WindowShouldClose(void) { return !platform.window.ready || windowAskedToClose(); }

void SetTargetFPS(int fps) {
    setFrameBudget(fps);
    if (fps > 0) logLine(LogLevel::Info, "TIMER: Target time per frame: %.3f milliseconds", 1000.0 / fps);
}

// Nothing to do: the canvas is never cleared and the queue is always open.
void BeginDrawing(void) {}

void EndDrawing(void) {
    if (!platform.window.ready) return;
    const Rect changed = flushQueue();
    captureEndOfFrame(changed);
    expireMessages();
    const OverlayLayout overlay = layOutOverlay();
    const bool presents = !changed.empty() || platform.window.needsFullPresent ||
                          overlay.signature != drawing.overlay.shownSignature;
    if (presents) present(changed, overlay);
    waitForFrameEnd();
    pollEvents();
    if (!mayWaitForEvent(presents)) return;
    // Asleep until an event, news from the writer, or the next message's time to go.
    do waitForEvent(nextMessageExpiry()), takeCaptureMessages(), expireMessages();
    while (mayWaitForEvent(false));
    restartFrameClock();
}
