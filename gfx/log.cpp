/*
 * log.cpp - the library's log lines.
 *
 * Each line is "LEVEL: message" on standard output, flushed at once so that
 * a reader of a pipe sees it as it happens. INFO and above are shown.
 */
#include "internal.h"

#include <cstdarg>
#include <cstdio>

namespace gfx {

void logLine(LogLevel level, const char *fmt, ...) {
    static const char *const names[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"};
    if (level < LogLevel::Info) return;
    char message[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(message, sizeof message, fmt, args);
    va_end(args);
    std::fprintf(stdout, "%s: %s\n", names[static_cast<int>(level)], message);
    std::fflush(stdout);
}

}  // namespace gfx
