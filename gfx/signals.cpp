/*
 * signals.cpp - the ways the run is ended from outside: signals, and an X
 * server that goes away or reports an error.
 *
 * What it does
 *   While the window is open, SIGINT, SIGTERM, SIGHUP (the terminal closed)
 *   and SIGQUIT ask the window to close, like its close control; one of them
 *   that comes while the window is already gone and captures are still being
 *   written ends the process at once (status 128 + the signal), leaving the
 *   files under their temporary names for the next start to recover. A
 *   signal the process inherited as ignored stays ignored; one it inherited
 *   blocked is unblocked. SIGPIPE is ignored, so a log reader that went away
 *   costs nothing but the log; SIGXFSZ too, so the file-size limit fails a
 *   write instead of killing the run. A signal also wakes an idle wait (a
 *   byte down a pipe that the wait watches, wakeFrameLoop()).
 *
 *   If the X connection is lost, or the X server reports an error on our
 *   connection (the window destroyed by another client, say), captures in
 *   progress are finished and kept, one line goes to standard error and the
 *   process exits with 1.
 *
 * What it does not do
 *   Take signals on any thread but the main one: the writer blocks them all.
 */
#include "internal.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace gfx {

namespace {

void onCloseSignal(int signal) {
    if (lib.signals.finishingCaptures) {
        // Asked again while the window is gone and captures are being written:
        // stop now. What was written stays under its temporary name.
        writeLogFromSignalHandler(
            "WARNING: SYSTEM: Stopped before every capture was written; what was written stays under a hidden "
            "temporary name and is recovered the next time Pixmarl starts in this folder\n");
        _exit(128 + signal);
    }
    lib.signals.closeRequested = true;
    wakeFrameLoop();
}

// The window system failed us: keep the user's files, say why, end with 1.
[[noreturn]] void endAfterWindowSystemFailure(const char *why) {
    finishCaptures();
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
    _exit(1);
}

int onXConnectionLost(Display *) {
    logLine(LogLevel::Error, "DISPLAY: Connection to the X server lost");
    endAfterWindowSystemFailure("lost the connection to the X server");
}

int onXError(Display *display, XErrorEvent *error) {
    // Xlib has one handler for the whole process: another connection's errors are not ours.
    if (display != glfwGetX11Display())
        return lib.signals.previousErrorHandler ? lib.signals.previousErrorHandler(display, error) : 0;
    char text[160] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    logLine(LogLevel::Error, "DISPLAY: The X server reported an error: %s (request %d)", text, error->request_code);
    char why[256];
    std::snprintf(why, sizeof why, "the X server reported an error: %s", text);
    endAfterWindowSystemFailure(why);
}

}  // namespace

void watchXErrors() {
    XErrorHandler previous = XSetErrorHandler(onXError);
    if (previous != onXError) lib.signals.previousErrorHandler = previous;
}


void installSignalHandlers() {
    auto &sig = lib.signals;
    if (pipe2(sig.wakeFds, O_NONBLOCK | O_CLOEXEC) != 0) sig.wakeFds[0] = sig.wakeFds[1] = -1;
    int i = 0;
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : closeSignals) {
        struct sigaction &previous = sig.previousClose[i++];
        sigaction(signal, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // the parent asked for it to be ignored
        struct sigaction close = {};
        close.sa_handler = onCloseSignal;
        sigemptyset(&close.sa_mask);
        sigaction(signal, &close, nullptr);
        sigaddset(&handled, signal);
    }
    // A launcher may leave them blocked; then they would never arrive.
    pthread_sigmask(SIG_UNBLOCK, &handled, &sig.previousMask);
    i = 0;
    for (int signal : ignoredSignals) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(signal, &ignore, &sig.previousIgnored[i++]);
    }
    sig.previousIoErrorHandler = XSetIOErrorHandler(onXConnectionLost);
    watchXErrors();
}

void restoreSignalHandlers() {
    auto &sig = lib.signals;
    int i = 0;
    for (int signal : closeSignals) sigaction(signal, &sig.previousClose[i++], nullptr);
    i = 0;
    for (int signal : ignoredSignals) sigaction(signal, &sig.previousIgnored[i++], nullptr);
    pthread_sigmask(SIG_SETMASK, &sig.previousMask, nullptr);
    XSetIOErrorHandler(sig.previousIoErrorHandler);
    XSetErrorHandler(sig.previousErrorHandler);
    for (int &fd : sig.wakeFds)
        if (fd >= 0) close(fd), fd = -1;
}

void wakeFrameLoop() {
    const int saved = errno;
    if (lib.signals.wakeFds[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t ignored = write(lib.signals.wakeFds[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace gfx
