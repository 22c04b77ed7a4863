/*
 * signals.cpp - the ways the run is ended from outside: signals, and an X
 * server that goes away or reports an error.
 *
 * What it does
 *   While the window is open, SIGINT, SIGTERM, SIGHUP (the terminal closed)
 *   and SIGQUIT ask the window to close, like its close control; a second
 *   one, however soon after the first, or one that comes while the window is
 *   already gone and captures are still being written, ends the process at
 *   once (status 128 + the signal), leaving the files under their temporary
 *   names for the next start to recover. A
 *   signal the process inherited as ignored stays ignored; one it inherited
 *   blocked is unblocked. SIGPIPE is ignored, from before the X connection
 *   is made: a server that goes while a request is being written, or a log
 *   reader that went away, costs an error, never the process; SIGXFSZ too,
 *   so the file-size limit fails a write instead of killing the run. A
 *   signal also wakes an idle wait (a byte down a pipe that the wait
 *   watches, wakeFrameLoop()).
 *
 *   If the X connection is lost, or the X server reports an error on our
 *   connection (the window destroyed by another client, say), the function
 *   given to installSignalHandlers() keeps what must be kept (InitWindow
 *   gives one that finishes the captures in progress), one line goes to
 *   standard error and the process exits with 1. So it does from before the
 *   connection is made (watchXConnection), and when the driver faults while
 *   the context is made because the server went away (guardContextCreation).
 *
 * What it does not do
 *   Take signals on any thread but the main one: the writer blocks them all.
 */
#include "platform.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3native.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace gfx {

namespace {

// The signals that end the run like the close control, and those ignored from
// the start of InitWindow (so that a write to an X server that has just gone
// is an error Xlib reports, not a silent death) until CloseWindow.
constexpr int closeSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr int ignoredSignals[] = {SIGPIPE, SIGXFSZ};

// What the handlers read is set before they are installed and is atomic:
// they may run on any thread at any moment.
struct SignalShared {
    std::atomic<bool> closeRequested{false};  // SIGINT, SIGTERM, SIGHUP or SIGQUIT arrived
    std::atomic<int> closeCount{0};           // how many of them, since the handlers went in
    std::atomic<bool> endsRun{false};         // the window is gone; captures are being written
    std::atomic<int> wakeWrite{-1};           // a signal writes a byte here: ends an idle wait
    std::atomic<int> wakeRead{-1};
};
SignalShared shared;

// The frame thread's alone: what the process had before, put back at CloseWindow.
struct SignalsSaved {
    struct sigaction previousClose[std::size(closeSignals)] = {};
    struct sigaction previousIgnored[std::size(ignoredSignals)] = {};
    bool ignoring = false;  // the write signals are ignored (ignoreWriteSignals)
    sigset_t previousMask = {};
    XIOErrorHandler previousIoErrorHandler = nullptr;
    XErrorHandler previousErrorHandler = nullptr;
    void (*onWindowSystemLost)() = nullptr;
};
SignalsSaved saved;

// The first close signal asks the window to close; the second, however soon
// after and wherever the first one's handling has got to, ends the process
// here and now: no lock, no other thread. So does the first one once the
// window is gone and only files are left to write.
void onCloseSignal(int signal) {
    const int count = shared.closeCount.fetch_add(1) + 1;
    if (shared.endsRun || count >= 2) {
        // What was written stays under its temporary name.
        writeLogFromSignalHandler(
            "WARNING: SYSTEM: Stopped before every capture was written; what was written stays under a hidden "
            "temporary name and is recovered the next time Pixmarl starts in this folder\n");
        _exit(128 + signal);
    }
    shared.closeRequested = true;
    wakeFrameLoop();
}

// The window system failed us: keep the user's files, say why, end with 1.
[[noreturn]] void endAfterWindowSystemFailure(const char *why) {
    if (saved.onWindowSystemLost) saved.onWindowSystemLost();
    closeLog();  // what the log still holds goes out before the process does
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
    _exit(1);
}

// While the context is made: the driver's GLX code reads replies that never
// came once the server is gone, and faults. Such a fault, with our connection
// hung up, is a lost server, said as one; any other goes on as it would have.
struct CreationGuard {
    std::atomic<int> connection{-1};
    struct sigaction previous[2] = {};
};
CreationGuard guard;
constexpr int faultSignals[] = {SIGSEGV, SIGBUS};

void onFaultWhileCreating(int signal) {
    pollfd hungUp = {guard.connection.load(), POLLIN, 0};
    if (hungUp.fd >= 0 && poll(&hungUp, 1, 0) == 1 && (hungUp.revents & (POLLHUP | POLLERR))) {
        static const char why[] = ": lost the connection to the X server while the window was being made\n";
        const char *name = program_invocation_short_name;
        std::size_t length = 0;
        while (name[length]) ++length;
        (void)!write(STDERR_FILENO, name, length);
        (void)!write(STDERR_FILENO, why, sizeof why - 1);
        _exit(1);
    }
    for (std::size_t i = 0; i < std::size(faultSignals); ++i)
        if (faultSignals[i] == signal) sigaction(signal, &guard.previous[i], nullptr);  // and the fault comes again
}

int onXConnectionLost(Display *) {
    logLine(LogLevel::Error, "DISPLAY: Connection to the X server lost");
    endAfterWindowSystemFailure("lost the connection to the X server");
}

int onXError(Display *display, XErrorEvent *error) {
    // Xlib has one handler for the whole process: another connection's errors are not ours.
    if (display != glfwGetX11Display())
        return saved.previousErrorHandler ? saved.previousErrorHandler(display, error) : 0;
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
    if (previous != onXError) saved.previousErrorHandler = previous;
}

void guardContextCreation(int connection) {
    guard.connection = connection;
    struct sigaction fault = {};
    fault.sa_handler = onFaultWhileCreating;
    sigemptyset(&fault.sa_mask);
    for (std::size_t i = 0; i < std::size(faultSignals); ++i) sigaction(faultSignals[i], &fault, &guard.previous[i]);
}

void endContextGuard() {
    if (guard.connection.exchange(-1) < 0) return;
    for (std::size_t i = 0; i < std::size(faultSignals); ++i) sigaction(faultSignals[i], &guard.previous[i], nullptr);
}

void watchXConnection() {
    const XIOErrorHandler previous = XSetIOErrorHandler(onXConnectionLost);
    if (previous != onXConnectionLost) saved.previousIoErrorHandler = previous;
}

void ignoreWriteSignals() {
    auto &sig = saved;
    if (sig.ignoring) return;
    int i = 0;
    for (int signal : ignoredSignals) {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        sigaction(signal, &ignore, &sig.previousIgnored[i++]);
    }
    sig.ignoring = true;
}

void restoreWriteSignals() {
    auto &sig = saved;
    if (!sig.ignoring) return;
    int i = 0;
    for (int signal : ignoredSignals) sigaction(signal, &sig.previousIgnored[i++], nullptr);
    sig.ignoring = false;
}

void installSignalHandlers(void (*onWindowSystemLost)()) {
    auto &sig = saved;
    sig.onWindowSystemLost = onWindowSystemLost;
    shared.closeRequested = false;
    shared.closeCount = 0;
    shared.endsRun = false;
    int fds[2];
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0) shared.wakeRead = fds[0], shared.wakeWrite = fds[1];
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
    ignoreWriteSignals();
    watchXConnection();
    watchXErrors();
}

void restoreSignalHandlers() {
    auto &sig = saved;
    int i = 0;
    for (int signal : closeSignals) sigaction(signal, &sig.previousClose[i++], nullptr);
    restoreWriteSignals();
    pthread_sigmask(SIG_SETMASK, &sig.previousMask, nullptr);
    XSetIOErrorHandler(sig.previousIoErrorHandler);
    XSetErrorHandler(sig.previousErrorHandler);
    // Only now that no handler of ours can run.
    for (std::atomic<int> *fd : {&shared.wakeRead, &shared.wakeWrite})
        if (const int old = fd->exchange(-1); old >= 0) close(old);
    shared.closeRequested = false;
    shared.closeCount = 0;
    shared.endsRun = false;
}

bool closeSignalArrived() { return shared.closeRequested; }

void forgetCloseSignal() { shared.closeRequested = false; }

void setCloseSignalEndsRun(bool ends) { shared.endsRun = ends; }

int wakeFd() { return shared.wakeRead; }

void wakeFrameLoop() {
    const int savedErrno = errno;
    if (const int fd = shared.wakeWrite; fd >= 0) {
        const char byte = 0;
        [[maybe_unused]] ssize_t ignored = write(fd, &byte, 1);
    }
    errno = savedErrno;
}

}  // namespace gfx
