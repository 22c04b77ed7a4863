#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: against the normal
# build, and against builds of the program (and of the library's in-process
# tests) with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, which also soak the program for a minute, and
# with ThreadSanitizer. All are built in one build folder and their tests run
# in parallel, PIXMARL_TEST_JOBS at a time (default: twice the cores, since a
# window test mostly waits for the program it drives); the few that need the
# machine to themselves run alone. The window tests start their own X server
# (Xvfb); no display is needed. Run as root (as CI does), the tests still run
# the program as an ordinary user of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${PIXMARL_TEST_JOBS:-$((2 * $(nproc)))}
started=$SECONDS
stage() { printf '== %s: %d s\n' "$1" $((SECONDS - started)); started=$SECONDS; }

scripts/setup.sh --tests
stage "install"
scripts/build.sh build -DBUILD_TESTING=ON -DPIXMARL_SANITIZED_TESTS=ON
stage "build (plain, AddressSanitizer, ThreadSanitizer)"
status=0
(cd build && ctest --output-on-failure --no-tests=error -j "$jobs") || status=$?
stage "tests ($jobs at a time)"
exit "$status"
