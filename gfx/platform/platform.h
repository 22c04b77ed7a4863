/*
 * platform.h - what the window-and-process layer offers the rest of the
 * library: the window and its input, the frame clock, signals and an X
 * server that fails, and log lines, and the one retry of interrupted system
 * calls (syscall.h). It includes nothing of the library's but the public
 * header; drawing/, capture/ and library.cpp build on it.
 *
 * Who may touch what
 *   `platform` is the frame thread's alone (the thread that called
 *   InitWindow). The log (log.cpp) and the signal state (signals.cpp) are
 *   private to their files: the log is shared under its own lock, and what a
 *   signal handler reads is set before the handlers are installed and is
 *   atomic from then on.
 */
#ifndef PIXMARL_GFX_PLATFORM_H
#define PIXMARL_GFX_PLATFORM_H

#include "pointer.h"
#include "raylib.h"
#include "syscall.h"

#include <cstdint>
#include <ctime>
#include <string>

struct GLFWwindow;

namespace gfx {

// ---- log.cpp ------------------------------------------------------------------
enum class LogLevel { Trace, Debug, Info, Warning, Error, Fatal };
// From any thread. Never waits for standard output while the window is open.
void logLine(LogLevel level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void openLog();   // InitWindow: from now on a log line never waits for its reader
void closeLog();  // CloseWindow: gives what waits a moment to go out
void writeLogFromSignalHandler(const char *text);  // no lock, no allocation

// ---- the frame thread's state ---------------------------------------------------

struct WindowState {
    GLFWwindow *handle = nullptr;
    bool ready = false;
    bool closeRequested = false;   // Escape or the close control
    bool minimised = false;
    bool needsFullPresent = true;  // exposure, restore, first frame
    bool resized = false;          // since the last present
    int framebufferWidth = 0, framebufferHeight = 0;  // the window now, which may differ from the canvas
    std::string lastError;         // the window system's last complaint
};

// The button events found in Xlib's queue just before a poll, with their own
// pointer positions, in GLFW's numbering; the button callbacks take them in turn.
struct SeenButtonEvents {
    struct Seen {
        int button;
        bool down;
        int x, y;
    };
    static constexpr int capacity = 2 * pointerQueueCapacity + 16;
    Seen items[capacity];
    int count = 0, next = 0;
    unsigned long window = 0;  // the X window they were sent to
};

struct InputState {
    PointerView pointer;           // what this frame reads
    PointerQueue pointerQueue;     // what later frames will
    SeenButtonEvents seen;
    double lastX = 0, lastY = 0;   // the newest pointer position heard of
    bool motionHeard = false;      // a motion has set them since the window opened
    bool focusRelease[mouseButtonCount] = {};  // GLFW is about to release it as the focus went
    int screenshotRequests = 0;    // F12 presses not yet acted on
    int recordToggles = 0;         // Control + F12 presses not yet acted on
};

struct FrameClock {
    std::int64_t budgetNs = 0;     // 0: no pacing
    timespec deadline = {};        // end of the current frame's budget
    bool anchored = false;
};

struct Platform {
    WindowState window;
    InputState input;
    FrameClock clock;
};
extern Platform platform;  // the frame thread's alone

// ---- window.cpp -----------------------------------------------------------------
// Opens the window hidden, with its OpenGL 3.3 context current; answers false
// and says why (log and standard error) when it cannot. showWindow() maps it.
bool openWindow(int width, int height, const char *title);
void showWindow();
void failWindow(const char *what);  // says why the window could not be opened, and closes what was made
void closeWindow();
bool windowAskedToClose();          // Escape, the close control, or a close signal
void pollEvents();
// Until the window system has something, a close signal, wakeFrameLoop(), or
// `deadline` (monotonic seconds; 0: none).
void waitForEvent(double deadline = 0);
double monotonicSeconds();

// ---- pacing.cpp -------------------------------------------------------------------
void setFrameBudget(int fps);
void waitForFrameEnd();   // sleeps to the end of this frame's budget
void restartFrameClock(); // after an idle wait: the budget starts afresh now
// Lowers the calling thread `steps` nice values below the one it has (at most
// to 19), so that work off the frame path yields to the frame loop and the
// renderer whatever priority the program was started with. False, with errno
// set, where that is refused; true at 19 too, where there is none lower.
bool lowerThreadPriority(int steps);

// ---- signals.cpp ------------------------------------------------------------------
// `onWindowSystemLost` runs when the X connection is lost or the server
// reports an error on ours, before the process ends with status 1: it keeps
// what must be kept. Set before any handler can run, never changed after.
// From before the connection is made: a server gone in the middle of start-up
// ends the run with our message and status 1, not Xlib's exit() under running
// driver threads.
void watchXConnection();
// Around making the GL context on the connection at fd `connection`.
void guardContextCreation(int connection);
void endContextGuard();
// SIGPIPE and SIGXFSZ ignored, and as they were before (idempotent both).
void ignoreWriteSignals();
void restoreWriteSignals();
void installSignalHandlers(void (*onWindowSystemLost)());
void restoreSignalHandlers();
bool closeSignalArrived();
void forgetCloseSignal();
// While set, a close signal ends the process at once (the window is gone and
// only files are left to write).
void setCloseSignalEndsRun(bool ends);
// GLFW puts Xlib's default error handler back after its own guarded calls:
// ours is set again before every stretch of X traffic.
void watchXErrors();
void wakeFrameLoop();     // from any thread, or a signal handler
int wakeFd();             // the end an idle wait watches; -1: none

}  // namespace gfx

#endif
