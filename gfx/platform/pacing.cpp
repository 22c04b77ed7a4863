/*
 * pacing.cpp - the frame clock, and how other threads yield to it.
 *
 * Frames are paced to absolute deadlines on CLOCK_MONOTONIC, one budget
 * (1/fps) apart, so that small delays do not add up and the rate stays at the
 * target. The wait sleeps in clock_nanosleep; there is no busy waiting. A run
 * that falls more than one budget behind starts counting afresh instead of
 * rushing through frames to catch up. A close signal ends the sleep early.
 *
 * How to use it
 *   setFrameBudget(60);      // SetTargetFPS
 *   waitForFrameEnd();       // at the end of each frame, before the poll
 *   restartFrameClock();     // after an idle wait: the budget starts afresh
 *   lowerThreadPriority(5);  // in a thread whose work must not cost a frame
 *
 * What it does not do
 *   Decide whether a frame may sleep until the next event (library.cpp).
 */
#include "platform.h"

#include <algorithm>
#include <cerrno>
#include <sys/resource.h>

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

void setFrameBudget(int fps) {
    platform.clock.budgetNs = fps > 0 ? nsPerSecond / fps : 0;
    platform.clock.anchored = false;
}

void waitForFrameEnd() {
    FrameClock &clock = platform.clock;
    if (clock.budgetNs <= 0) return;
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (!clock.anchored) {
        clock.deadline = now;
        clock.anchored = true;
    }
    addNs(clock.deadline, clock.budgetNs);
    if (diffNs(now, clock.deadline) > clock.budgetNs) clock.deadline = now;
    retryInterrupted([&] { return asErrno(clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &clock.deadline, nullptr)); },
                     closeSignalArrived);
}

void restartFrameClock() {
    clock_gettime(CLOCK_MONOTONIC, &platform.clock.deadline);
    platform.clock.anchored = true;
}

// Relative, not a fixed value: in a program started at 10, nice 5 outright is
// refused, leaving the thread level with the frame loop, or, where lowering the
// value is allowed, puts it ahead.
bool lowerThreadPriority(int steps) {
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, 0);  // 0: this thread, on Linux
    return errno == 0 && setpriority(PRIO_PROCESS, 0, std::min(own + steps, 19)) == 0;
}

}  // namespace gfx
