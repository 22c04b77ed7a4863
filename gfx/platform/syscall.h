/*
 * syscall.h - system calls that a signal can interrupt, retried in one place.
 *
 * A call that fails with EINTR only met a signal on its way: it is made
 * again. Where the signal is news for the caller (the frame's sleep ends
 * early on a close signal), `stop` says so and the interrupted result comes
 * back, errno still EINTR. A call that did part of its work (a write that
 * took some bytes) answers what it did, as always: the caller loops over
 * partial results itself, since only it knows whether to wait for the rest.
 *
 *   ssize_t n = retryInterrupted([&] { return pread(fd, buf, size, at); });
 *   retryInterrupted([&] { return sleepUntil(deadline); }, closeSignalArrived);
 *
 * Every file of the library that makes such calls goes through this one.
 */
#ifndef PIXMARL_GFX_SYSCALL_H
#define PIXMARL_GFX_SYSCALL_H

#include <cerrno>

namespace gfx {

template <class Call, class Stop>
auto retryInterrupted(Call call, Stop stop) {
    for (;;) {
        const auto result = call();
        if (!(result == -1 && errno == EINTR) || stop()) return result;
    }
}

template <class Call>
auto retryInterrupted(Call call) {
    return retryInterrupted(call, [] { return false; });
}

// For calls that answer an error number instead of setting errno
// (clock_nanosleep, pthread calls): -1 with errno set, or 0.
inline int asErrno(int errorNumber) {
    if (errorNumber == 0) return 0;
    errno = errorNumber;
    return -1;
}

}  // namespace gfx

#endif
