/*
 * log.cpp - the library's log lines.
 *
 * What it does
 *   Each line is "LEVEL: message" on standard output, written whole at once so
 *   that a reader of a pipe sees it as it happens. INFO and above are shown.
 *
 * It never blocks the frame loop or the writer thread
 *   While the window is open nobody who logs waits for standard output, and
 *   the lock is held only to hand a line over:
 *   - a pipe or a terminal (one paused with Control+S, a reader that stopped
 *     reading) is written without waiting: openLog() opens a description of
 *     its own on it, made non-blocking (the shell's own stays as it was);
 *     where that is refused (the pipe belongs to another user), a line is
 *     written only when poll() says the output takes it now, and lines are
 *     never longer than a pipe writes whole;
 *   - a socket is written with MSG_DONTWAIT;
 *   - a regular file (a log redirected to a slow disk) is written by a
 *     thread of the log's own, which takes what waits under the lock and
 *     writes it without the lock; it is joined by closeLog().
 *   A line that cannot be written at once waits in a buffer of at most
 *   maxPendingBytes; past that, lines are dropped and counted, and a WARNING
 *   says how many once the output takes lines again. closeLog() gives what is
 *   left a moment to go out. Before InitWindow and after CloseWindow lines
 *   are written directly.
 *
 *   A line is at most PIPE_BUF bytes. A message longer than that (a folder
 *   path thousands of bytes long) loses its middle, marked " ... ", and
 *   keeps its end, where a file's name is.
 *
 * What it does not do
 *   Keep a log file, or write anything but standard output.
 */
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace gfx {

namespace {

constexpr std::size_t maxPendingBytes = 64 * 1024;
constexpr int closeGraceMs = 200;
constexpr std::size_t maxLine = PIPE_BUF;  // a line goes down a pipe whole
constexpr char cutMark[] = " ... ";

enum class Mode {
    Direct,       // no window: written as it comes
    NonBlocking,  // our own non-blocking description of a pipe or terminal
    PollFirst,    // the shared description, written only when it takes a line now
    Socket,       // MSG_DONTWAIT
    Thread,       // a regular file, written by the log's thread
};

// Standard output, shared by every thread that logs under `mutex`. A signal
// handler takes no lock: it reads `fd` and `mode` alone, which are atomic.
// It outlives the window, and CloseWindow leaves it be.
struct LogOutput {
    std::mutex mutex;
    std::atomic<int> fd{STDOUT_FILENO};
    std::atomic<Mode> mode{Mode::Direct};
    std::string pending;                 // lines the output has not taken yet
    unsigned long dropped = 0;           // lines that did not fit while it took none
    // The log's thread, for a regular file: the frame thread starts and joins it.
    std::thread thread;
    std::condition_variable wake;        // lines are waiting, or the thread is to stop
    bool stopping = false;
};
LogOutput output;

// One attempt to write, never waiting where the mode says so; -1 with EAGAIN when the output takes nothing now.
ssize_t writeOnce(int fd, Mode mode, const char *text, std::size_t size) {
    if (mode == Mode::PollFirst) {
        pollfd p = {fd, POLLOUT, 0};
        if (retryInterrupted([&] { return poll(&p, 1, 0); }) != 1 || !(p.revents & POLLOUT)) {
            errno = EAGAIN;
            return -1;
        }
        size = std::min(size, maxLine);  // POLLOUT promises room for this much at least
    }
    return retryInterrupted([&] {
        return mode == Mode::Socket ? send(fd, text, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, size);
    });
}

// Writes what it can of `text` without waiting; answers how much went out.
std::size_t writeNow(LogOutput &out, const char *text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = writeOnce(out.fd, out.mode, text + done, size - done);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return size;  // gone for good: drop it
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

void appendDroppedNote(LogOutput &out) {
    if (!out.dropped) return;
    char note[128];
    const int n = std::snprintf(note, sizeof note,
                                "WARNING: LOG: %lu lines were dropped while standard output was not reading\n",
                                out.dropped);
    out.dropped = 0;
    out.pending.append(note, static_cast<std::size_t>(n));
}

// Sends what waits; answers whether nothing waits any more. Holds the lock.
bool flushPending(LogOutput &out) {
    if (!out.pending.empty()) out.pending.erase(0, writeNow(out, out.pending.data(), out.pending.size()));
    if (out.pending.empty() && out.dropped) {
        appendDroppedNote(out);
        out.pending.erase(0, writeNow(out, out.pending.data(), out.pending.size()));
    }
    return out.pending.empty();
}

bool continues(const std::string &text, std::size_t at) {
    return at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80;
}

// A message too long for a line loses its middle, never its end: a line that
// names a file ends with the file's path, or with a few words after it. Cut
// between UTF-8 characters, never inside one.
void cutMiddle(const std::string &text, char *into, std::size_t room) {
    const std::size_t keep = room - 1 - (sizeof cutMark - 1);
    std::size_t head = keep / 4, tail = text.size() - (keep - head);
    while (head > 0 && continues(text, head)) --head;
    while (continues(text, tail)) ++tail;
    std::snprintf(into, room, "%.*s%s%s", static_cast<int>(head), text.data(), cutMark, text.c_str() + tail);
}

// The log's thread: takes what waits under the lock, writes it without.
void runLogThread() {
    sigset_t all;  // signals are the main thread's to take
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    LogOutput &out = output;
    std::string batch;
    std::unique_lock<std::mutex> lock(out.mutex);
    for (;;) {
        out.wake.wait(lock, [&] { return out.stopping || !out.pending.empty() || out.dropped; });
        if (out.pending.empty() && !out.dropped && out.stopping) return;
        appendDroppedNote(out);
        batch.swap(out.pending);
        lock.unlock();
        for (std::size_t done = 0; done < batch.size();) {
            const ssize_t n = retryInterrupted([&] { return write(out.fd, batch.data() + done, batch.size() - done); });
            if (n <= 0) break;  // the output is gone: what is left goes with it
            done += static_cast<std::size_t>(n);
        }
        batch.clear();
        lock.lock();
    }
}

}  // namespace

void logLine(LogLevel level, const char *fmt, ...) {
    static const char *const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    if (level < LogLevel::Info) return;
    char message[maxLine - 16];  // room for the level's name
    va_list args, again;
    va_start(args, fmt);
    va_copy(again, args);
    const int length = std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    if (length >= static_cast<int>(sizeof message)) {  // rare: a path thousands of bytes long
        std::string whole(static_cast<std::size_t>(length) + 1, '\0');
        std::vsnprintf(whole.data(), whole.size(), fmt, again);
        whole.pop_back();
        cutMiddle(whole, message, sizeof message);
    }
    va_end(again);
    char line[maxLine];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", names[static_cast<int>(level)], message);
    std::size_t size = std::min(static_cast<std::size_t>(n), sizeof line - 1);
    if (line[size - 1] != '\n') line[size - 1] = '\n';  // cut short, still a line of its own

    LogOutput &out = output;
    std::unique_lock<std::mutex> lock(out.mutex);
    if (out.mode == Mode::Thread) {
        if (out.pending.size() + size > maxPendingBytes) ++out.dropped;
        else out.pending.append(line, size);
        lock.unlock();
        out.wake.notify_one();
        return;
    }
    if (!flushPending(out)) {
        if (out.pending.size() + size > maxPendingBytes) ++out.dropped;
        else out.pending.append(line, size);
        return;
    }
    const std::size_t done = writeNow(out, line, size);
    if (done < size) out.pending.assign(line + done, size - done);  // the rest of the line, never half of it
}

void openLog() {
    LogOutput &out = output;
    std::lock_guard<std::mutex> lock(out.mutex);
    struct stat st;
    if (out.mode != Mode::Direct || fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        out.mode = Mode::Socket;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) out.fd = fd;
        out.mode = fd >= 0 ? Mode::NonBlocking : Mode::PollFirst;
    } else if (S_ISREG(st.st_mode)) {
        out.stopping = false;
        out.thread = std::thread(runLogThread);
        out.mode = Mode::Thread;
    }
}

void closeLog() {
    LogOutput &out = output;
    std::unique_lock<std::mutex> lock(out.mutex);
    if (out.mode == Mode::Thread) {
        // What waits is written before the thread goes (the disk is asked to take it, however slow).
        out.stopping = true;
        lock.unlock();
        out.wake.notify_one();
        out.thread.join();
        lock.lock();
    }
    for (int waited = 0; !flushPending(out) && waited < closeGraceMs; waited += 10) {
        pollfd p = {out.fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    // A signal handler may read these meanwhile: standard output first, then ours goes.
    const int own = out.fd.exchange(STDOUT_FILENO);
    out.mode = Mode::Direct;
    if (own != STDOUT_FILENO) close(own);
    out.pending.clear();
    out.dropped = 0;
}

void writeLogFromSignalHandler(const char *text) {
    // No lock, no allocation: a line of its own, written if the output takes it now.
    const Mode mode = output.mode == Mode::Thread ? Mode::Direct : Mode(output.mode);
    [[maybe_unused]] ssize_t ignored = writeOnce(output.fd, mode, text, std::strlen(text));
}

}  // namespace gfx
