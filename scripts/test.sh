#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: once in the normal
# build, then again in a build with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, which also soaks the program for a minute.
# The window tests start their own X server (Xvfb); no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

scripts/build.sh build
(cd build && ctest --output-on-failure --no-tests=error)

scripts/build.sh build-asan -DPIXMARL_SANITIZE=ON
cd build-asan
# The preload keeps libraries loaded until exit so that a leak inside one is
# reported with its name (see tests/keep_libraries_loaded.c).
LD_PRELOAD=$PWD/tests/libkeep_libraries_loaded.so \
ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --output-on-failure --no-tests=error
