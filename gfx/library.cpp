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
 * button held or queued, no capture asked for, no change waiting for its GIF
 * frame) does not return after its budget, whatever the writer is doing: it goes on
 * sleeping until the window system has something for the program, a close
 * signal comes, the writer has news, a message on the screen is due to go,
 * or the recording sign is due to blink or count a second. Mouse
 * motion alone keeps it asleep; a press, a key, an exposure or a close ends
 * the sleep, and the frame budget starts afresh from that moment. So the
 * first stamp of a stroke is drawn at once, an idle window costs nothing,
 * and frames are still never closer together than the budget. A minimised
 * window sleeps the same way until it is restored or asked to close.
 *
 * The locks the frame thread takes, each for a hand-over only, never across
 * slow work: the capture hand-over's (capture/writer.cpp: to queue a job,
 * take a spare buffer or the notes, count the jobs; the writer holds it no
 * longer, and encodes and writes without it), and the log's
 * (platform/log.cpp: to append a line, and to write it without waiting to a
 * pipe, terminal or socket; a regular file is written by the log's own
 * thread without the lock). Xlib's and Mesa's own locks are theirs.
 */
#include "capture/capture.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace gfx {

namespace {

// What the overlay shows now: the recording sign as the capture side has it.
const OverlayLayout &layOutOverlay() {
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
    const PointerView &pointer = platform.input.pointer;
    for (int b = 0; b < mouseButtonCount; ++b)
        if (pointer.down[b] || pointer.pressed[b]) return false;
    if (buttonEventsQueued(platform.input.pointerQueue)) return false;  // presses still to draw, one a frame
    if (gifFrameDue()) return false;  // a change still to go into the recording
    // A message may have come or gone, or the sign changed, while asleep.
    return layOutOverlay().signature == drawing.overlay.shownSignature;
}

// The next moment something on the screen changes by itself: a message goes,
// or the recording sign blinks or counts a second. 0: none.
double nextOverlayChange() {
    const double message = nextMessageExpiry(), sign = nextSignChange();
    if (message == 0 || sign == 0) return message + sign;
    return std::min(message, sign);
}

// Started with standard input, output or error closed (`pixmarl >&- 2>&-`,
// as some launchers do), the next descriptor opened would take its number,
// and log lines or a library's message on standard error would go into it.
// /dev/null takes each closed one first.
void takeClosedStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        const int null = open("/dev/null", O_RDWR | O_NOCTTY);  // the lowest free number: fd
        if (null >= 0 && null != fd) close(null);
    }
}

// The window system is gone and the process ends: what was asked for is
// still written, and the font search is ended like every thread of ours.
void windowSystemGone() {
    finishCaptures();
    stopFontSearch();
}

// A start that did not get its window ends the font search and gives the
// write signals back. The handler for a lost X connection stays set: Xlib
// keeps one for the whole process, and ours, like Xlib's own, ends it.
void abandonStart() {
    stopFontSearch();
    restoreWriteSignals();
}

}  // namespace

}  // namespace gfx

using namespace gfx;

void InitWindow(int width, int height, const char *title) {
    if (platform.window.ready) return;
    takeClosedStandardDescriptors();  // before anything else is opened
    prepareFontSearch();  // first: a fork costs least while the process is small
    ignoreWriteSignals();  // before the X connection: a server gone mid-write is an error, not a kill
    if (!openWindow(width, height, title)) return abandonStart();
    // The canvas's size is known now and drawing clips to it; it is built once
    // the first frame is on the screen, and the writer starts after that frame too.
    if (!sizeCanvas(platform.window.framebufferWidth, platform.window.framebufferHeight)) {
        failWindow("the drawing canvas could not be created");
        return abandonStart();
    }
    choosePresentPath();
    showWindow();
    forgetCloseSignal();
    openLog();
    installSignalHandlers(windowSystemGone);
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
    stopFontSearch();  // only now: no file ever waits for the font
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
    bool firstShown = false;
    if (!canvasBuilt() && !presentFirstFrame(firstShown)) {
        logLine(LogLevel::Error, "DISPLAY: The drawing canvas could not be created");
        std::fprintf(stderr, "%s: the drawing canvas could not be created\n", program_invocation_short_name);
        platform.window.closeRequested = true;  // the run ends as if closed
        return;
    }
    startFontSearch();  // once, after the first frame is on the screen
    takeFoundFont();
    const Rect changed = flushQueue();
    captureEndOfFrame(changed);
    expireMessages();
    const OverlayLayout &overlay = layOutOverlay();
    const bool presents = !changed.empty() || platform.window.needsFullPresent ||
                          overlay.signature != drawing.overlay.shownSignature;
    if (presents) present(changed, overlay);
    waitForFrameEnd();
    pollEvents();
    if (!mayWaitForEvent(presents || firstShown)) return;
    // Asleep until an event, news from the writer, or the next message's time to go.
    do waitForEvent(nextOverlayChange()), takeFoundFont(), takeCaptureMessages(), expireMessages();
    while (mayWaitForEvent(false));
    restartFrameClock();
}
