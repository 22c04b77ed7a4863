/*
 * font_search.cpp - finding the desktop's font in a process of its own.
 *
 * What it does
 *   Asking fontconfig for the desktop's faces and trying them with FreeType
 *   (text.cpp) can take a while, and can even stop for good: fontconfig opens
 *   every file in the font folders, and a FIFO named like a font file blocks
 *   that open until someone writes to it. No thread of ours could be joined
 *   then, so the search runs in a child process, which can always be killed:
 *   prepareFontSearch() forks it at the very start of InitWindow, while the
 *   process is small and has no other thread; it waits until
 *   startFontSearch() says go (after the first frame, so that it takes no CPU
 *   from the start-up), looks at a low priority, and answers with the face's
 *   index and the file's bytes in a memory file (never a path: opening that
 *   could block us in turn). A thread of ours waits for the answer in poll()
 *   and opens the face from memory; takeFoundFont() hands it to the overlay
 *   in a frame. What captures report before then waits in the overlay and
 *   shows once the font is there (or goes, with a WARNING in the log, when
 *   there is none). stopFontSearch() ends it all at once, on every way out:
 *   the thread is told to go and joined, the child is killed and reaped.
 *
 *   The child is no part of the terminal's job: it has a session of its own
 *   and ignores SIGINT, SIGQUIT and SIGHUP, so Control+C or a hangup sent to
 *   the whole process group ends our run, not the search. The waiting thread
 *   reaps it as soon as it has answered (or died), and a reaped child, or one
 *   the kernel reaped since SIGCHLD was ignored, is never signalled: it is
 *   known by a pidfd, which cannot come to name another process. "No font
 *   found" is said only when the search answered that it found none.
 *
 * Who owns what
 *   `search` is the frame thread's, but for `found` and `done`: the waiting
 *   thread writes `found` and then `done`, both atomic, and wakes the frame
 *   loop; the frame thread reads them and owns the font from then on.
 *   `reaped` is the waiting thread's until it is joined. The
 *   child has its own copy of everything and touches nothing of ours.
 *
 * What it does not do
 *   Take signals in the waiting thread (they are the main thread's), or
 *   write to the log from the child (its only word is its answer).
 */
#include "text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr int searchNiceness = 10;  // steps below the program's own: only the messages wait for it
constexpr int childSocket = 3;      // the child's end of the pair, once it has closed the rest

struct FontSearch {
    pid_t child = -1;
    int pidfd = -1;                        // the child's, where the kernel has them
    bool reaped = false;                   // by the waiting thread; read once it is joined
    int socket = -1;                       // our end of the pair
    int stop = -1;                         // eventfd: the waiting thread is to go
    std::thread thread;                    // started and joined by the frame thread
    std::atomic<Font *> found{nullptr};    // written by the waiting thread, then `done`
    std::atomic<bool> done{false};
    int failure = 0;                       // errno, when the child could not be started
    bool started = false, taken = false;
};
FontSearch search;

// The file's bytes in a memory file, or -1. Where a file-size limit keeps
// the copy smaller than the font, the file itself, read through once here so
// that reading it again finds it in memory.
int copyToMemory(const std::string &file) {
    const int in = open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat st{};
    if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) {
        if (in >= 0) close(in);
        return -1;
    }
    const int out = memfd_create("font", MFD_CLOEXEC);
    off_t from = 0;
    while (out >= 0 && from < st.st_size) {
        const ssize_t n = retryInterrupted([&] {
            return sendfile(out, in, &from, static_cast<std::size_t>(st.st_size - from));
        });
        if (n <= 0) break;
    }
    if (out >= 0 && from == st.st_size) {
        close(in);
        return out;
    }
    if (out >= 0) close(out);
    char buffer[65536];
    for (off_t at = 0; at < st.st_size;) {
        const ssize_t n = retryInterrupted([&] { return pread(in, buffer, sizeof buffer, at); });
        if (n <= 0) {
            close(in);
            return -1;
        }
        at += n;
    }
    return in;
}

// The child: waits for the word, looks, answers, and is gone. It dies with us.
[[noreturn]] void searchInChild(int answer, pid_t parent) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    // Not the terminal's: what it sends the job (Control+C, a hangup) is for us to answer.
    setsid();
    for (int terminalSignal : {SIGINT, SIGQUIT, SIGHUP}) signal(terminalSignal, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the copy's write instead
    // Nothing of the parent's stays open here: a reader waiting for the end of
    // its output, say, must not wait for this process too.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) dup2(null, STDIN_FILENO), dup2(null, STDOUT_FILENO);
    if (answer != childSocket) dup2(answer, childSocket);
    close_range(childSocket + 1, ~0u, 0);
    char go;
    if (retryInterrupted([&] { return read(childSocket, &go, 1); }) != 1) _exit(0);  // we went first
    lowerThreadPriority(searchNiceness);
    std::string file;
    int index = -1;
    const int bytes = findFontFile(file, index) ? copyToMemory(file) : -1;
    if (bytes < 0) index = -1;
    iovec part{&index, sizeof index};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part, message.msg_iovlen = 1;
    if (bytes >= 0) {
        message.msg_control = control, message.msg_controllen = sizeof control;
        cmsghdr *fd = CMSG_FIRSTHDR(&message);
        fd->cmsg_level = SOL_SOCKET, fd->cmsg_type = SCM_RIGHTS, fd->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(fd), &bytes, sizeof bytes);
    }
    sendmsg(childSocket, &message, MSG_NOSIGNAL);
    _exit(0);
}

// Waits for the child's end; answers the signal that ended it, or 0 (it
// exited, or the kernel reaped it already since SIGCHLD was ignored).
int reap() {
    siginfo_t info{};
    const int failed = search.pidfd >= 0
                           ? retryInterrupted([&] { return waitid(P_PIDFD, search.pidfd, &info, WEXITED); })
                           : retryInterrupted([&] { return waitid(P_PID, search.child, &info, WEXITED); });
    search.reaped = true;
    return failed == 0 && info.si_code != CLD_EXITED ? info.si_status : 0;
}

void killChild() {
    if (search.reaped) return;
    if (search.pidfd >= 0) syscall(SYS_pidfd_send_signal, search.pidfd, SIGKILL, nullptr, 0);
    else kill(search.child, SIGKILL);  // not reaped yet: the id is still its own
    reap();
}

// The child's answer opened as a font, or null; `answered` says whether there was one.
Font *readAnswer(bool &answered) {
    int index = -1;
    iovec part{&index, sizeof index};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &part, message.msg_iovlen = 1;
    message.msg_control = control, message.msg_controllen = sizeof control;
    const ssize_t n = retryInterrupted([&] { return recvmsg(search.socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT); });
    int bytes = -1;
    for (cmsghdr *c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int)))
            std::memcpy(&bytes, CMSG_DATA(c), sizeof bytes);
    answered = n == sizeof index;
    if (bytes < 0) return nullptr;
    struct stat st{};
    void *data = MAP_FAILED;
    if (n == sizeof index && index >= 0 && fstat(bytes, &st) == 0 && st.st_size > 0)
        data = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, bytes, 0);
    close(bytes);
    if (data == MAP_FAILED) return nullptr;
    return openFontData(data, static_cast<std::size_t>(st.st_size), index);
}

// The waiting thread: in poll() until the answer or the word to go.
void waitForAnswer() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Opening the face renders its letters: never the frame loop's CPU, or the renderer's.
    lowerThreadPriority(searchNiceness);
    const char go = 'g';
    send(search.socket, &go, 1, MSG_NOSIGNAL);
    pollfd fds[2] = {{search.socket, POLLIN, 0}, {search.stop, POLLIN, 0}};
    const int ready = retryInterrupted([&] { return poll(fds, 2, -1); });
    if (ready > 0 && fds[1].revents) return;  // the run is over: nobody waits for the font
    bool answered = false;
    Font *font = ready > 0 ? readAnswer(answered) : nullptr;
    // It ends as soon as it has answered (or closed its end by dying); else stopFontSearch() kills it.
    const int endedBy = ready > 0 ? reap() : 0;
    const std::string name = font ? fontName(*font) : "";  // the font is the frame thread's once handed over
    search.found.store(font, std::memory_order_release);
    search.done.store(true, std::memory_order_release);
    wakeFrameLoop();  // messages may be waiting for it
    // Said once the outcome is handed over and the frame loop woken for it
    // (it takes it before it next sleeps): a reader of the log may rely on that.
    if (font) {
        logLine(LogLevel::Info, "TEXT: Messages are shown in %s", name.c_str());
    } else if (answered) {
        logLine(LogLevel::Warning, "TEXT: No font found: what becomes of each capture is said in this log only");
    } else {
        char how[64] = "it ended";
        if (endedBy) std::snprintf(how, sizeof how, "it was ended by signal %d", endedBy);
        logLine(LogLevel::Warning,
                "TEXT: The font search gave no answer (%s): what becomes of each capture is said in this log only", how);
    }
}

}  // namespace

void prepareFontSearch() {
    if (search.child > 0) return;
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        search.failure = errno;
        return;
    }
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) searchInChild(pair[1], parent);
    search.failure = errno;
    close(pair[1]);
    search.child = child;
    search.reaped = false;
    // None on kernels before 5.3 (Debian 12's glibc declares the call without C linkage): the id will do.
    search.pidfd = child > 0 ? static_cast<int>(syscall(SYS_pidfd_open, child, 0)) : -1;
    search.stop = child > 0 ? eventfd(0, EFD_CLOEXEC) : -1;
    if (child < 0 || search.stop < 0) {
        if (search.stop < 0) search.failure = errno;
        if (child > 0) killChild();
        if (search.pidfd >= 0) close(search.pidfd);
        search.child = search.pidfd = -1;
        close(pair[0]);
        return;
    }
    search.socket = pair[0];
}

void startFontSearch() {
    if (search.started) return;
    search.started = true;
    if (search.socket < 0) {
        logLine(LogLevel::Warning, "TEXT: No font found: the search could not be started (%s)",
                std::strerror(search.failure));
        search.done = true;
        return;
    }
    drawing.overlay.fontPending = true;
    search.thread = std::thread(waitForAnswer);
}

void takeFoundFont() {
    if (search.taken || !search.done.load(std::memory_order_acquire)) return;
    search.taken = true;
    useFont(search.found.load(std::memory_order_acquire));
}

void stopFontSearch() {
    if (search.thread.joinable()) {
        const std::uint64_t one = 1;
        retryInterrupted([&] { return write(search.stop, &one, sizeof one); });
        search.thread.join();  // it waits only in poll(), or opens a face from memory
    }
    // A search stuck in an open is killable (a FIFO, or a network file system's
    // killable wait), so reaping the child waits for no storage.
    if (search.child > 0) killChild();
    for (int fd : {search.socket, search.stop, search.pidfd})
        if (fd >= 0) close(fd);
    search.child = search.socket = search.stop = search.pidfd = -1;
    useFont(nullptr);
    closeFont(search.found.exchange(nullptr));
    search.done = false;
    search.started = search.taken = false;
}

}  // namespace gfx
