/*
 * log.cpp - the library's log lines.
 *
 * What it does
 *   Each line is "LEVEL: message" on standard output, written whole at once so
 *   that a reader of a pipe sees it as it happens. INFO and above are shown.
 *
 * It never blocks the frame loop or the writer thread
 *   While the window is open, standard output is written without waiting when
 *   it is a pipe or a terminal: a terminal paused with Control+S, or a pipe
 *   whose reader stopped reading, would otherwise stall whoever logs. For
 *   that, openLog() opens a description of its own on the same pipe or
 *   terminal, made non-blocking (the shell's own stays as it was). A line
 *   that cannot be written at once waits in a buffer of at most
 *   maxPendingBytes; past that, lines are dropped and counted, and a WARNING
 *   says how many once the output takes lines again. closeLog() gives what is
 *   left a moment to go out. A regular file is written directly, as before.
 *
 * What it does not do
 *   Keep a log file, or write anything but standard output.
 */
#include "platform.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace gfx {

namespace {

constexpr std::size_t maxPendingBytes = 64 * 1024;
constexpr int closeGraceMs = 200;

// Standard output, shared by every thread that logs under `mutex`. A signal
// handler takes no lock: it reads `fd` and `socket` alone, which are atomic.
// It outlives the window, and CloseWindow leaves it be.
struct LogOutput {
    std::mutex mutex;
    std::atomic<int> fd{STDOUT_FILENO};  // our own non-blocking description while the window is open
    std::atomic<bool> socket{false};     // written with MSG_DONTWAIT instead
    std::string pending;                 // lines the output has not taken yet
    unsigned long dropped = 0;           // lines that did not fit while it took none
};
LogOutput output;

ssize_t writeOnce(int fd, bool socket, const char *text, std::size_t size) {
    return retryInterrupted([&] {
        return socket ? send(fd, text, size, MSG_DONTWAIT | MSG_NOSIGNAL) : write(fd, text, size);
    });
}

// Writes what it can of `text` without waiting; answers how much went out.
std::size_t writeNow(LogOutput &out, const char *text, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = writeOnce(out.fd, out.socket, text + done, size - done);
        if (n <= 0) {
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return size;  // gone for good: drop it
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Sends what waits; answers whether nothing waits any more. Holds the lock.
bool flushPending(LogOutput &out) {
    if (!out.pending.empty()) out.pending.erase(0, writeNow(out, out.pending.data(), out.pending.size()));
    if (out.pending.empty() && out.dropped) {
        char note[128];
        const int n = std::snprintf(note, sizeof note,
                                    "WARNING: LOG: %lu lines were dropped while standard output was not reading\n",
                                    out.dropped);
        out.dropped = 0;
        const std::size_t done = writeNow(out, note, static_cast<std::size_t>(n));
        out.pending.assign(note + done, static_cast<std::size_t>(n) - done);
    }
    return out.pending.empty();
}

}  // namespace

void logLine(LogLevel level, const char *fmt, ...) {
    static const char *const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    if (level < LogLevel::Info) return;
    char message[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    char line[1100];
    const int n = std::snprintf(line, sizeof line, "%s: %s\n", names[static_cast<int>(level)], message);
    const std::size_t size = std::min(static_cast<std::size_t>(n), sizeof line - 1);

    LogOutput &out = output;
    std::lock_guard<std::mutex> lock(out.mutex);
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
    if (out.fd != STDOUT_FILENO || fstat(STDOUT_FILENO, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        out.socket = true;
    } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
        const int fd = open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) out.fd = fd;
    }
}

void closeLog() {
    LogOutput &out = output;
    std::lock_guard<std::mutex> lock(out.mutex);
    for (int waited = 0; !flushPending(out) && waited < closeGraceMs; waited += 10) {
        pollfd p = {out.fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    // A signal handler may read these meanwhile: standard output first, then ours goes.
    const int own = out.fd.exchange(STDOUT_FILENO);
    out.socket = false;
    if (own != STDOUT_FILENO) close(own);
    out.pending.clear();
    out.dropped = 0;
}

void writeLogFromSignalHandler(const char *text) {
    // No lock, no allocation: a line of its own, written if the output takes it now.
    [[maybe_unused]] ssize_t ignored = writeOnce(output.fd, output.socket, text, std::strlen(text));
}

}  // namespace gfx
