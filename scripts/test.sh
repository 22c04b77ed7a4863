#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, again in a build with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, which also soaks the program for a minute, and
# again in a build with ThreadSanitizer. The window tests start their own X
# server (Xvfb); no display is needed. Run as root (as CI does), the tests
# still run the program as an ordinary user of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests

scripts/build.sh build -DBUILD_TESTING=ON
(cd build && ctest --output-on-failure --no-tests=error)

# The preload keeps libraries loaded until exit so that a report from inside
# one names it (see tests/keep_libraries_loaded.c). __tls_get_addr is not
# intercepted: this toolchain's LeakSanitizer then records dynamic TLS ranges
# of the drivers' libraries that it cannot read back, and on a busy machine
# its thread-stopping tracer crashed on one at exit ("DTLS 10 at
# 0x4fc-0x18000015fe", then "Tracer caught signal 11"), which is no finding.
scripts/build.sh build-asan -DPIXMARL_SANITIZE=ON
(cd build-asan &&
  LD_PRELOAD=$PWD/tests/libkeep_libraries_loaded.so \
  ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1:intercept_tls_get_addr=0 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --output-on-failure --no-tests=error)

# Mesa's renderer is suppressed by library name, nothing of ours (tests/tsan.supp).
# Thread leaks are not reported: a second close signal ends the process from
# its handler on purpose, without joining the threads; every other way out
# joins them.
scripts/build.sh build-tsan -DPIXMARL_TSAN=ON
(cd build-tsan &&
  LD_PRELOAD=$PWD/tests/libkeep_libraries_loaded.so \
  TSAN_OPTIONS="suppressions=$PWD/../tests/tsan.supp:halt_on_error=1:exitcode=66:second_deadlock_stack=1:report_thread_leaks=0" \
    ctest --output-on-failure --no-tests=error)
