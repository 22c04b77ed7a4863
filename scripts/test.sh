#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: against the normal
# build, and against builds of the program (and of the library's in-process
# tests) with AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer, which also soak the program for a minute, and
# with ThreadSanitizer. All are built in one build folder. The window tests
# start their own X server (Xvfb); no display is needed. Run as root (as CI
# does), the tests still run the program as an ordinary user of their own.
#
# In order: the three programs and the few tests that time what the window
# shows are built; those tests run alone, one at a time, while the rest of
# the build goes on beside them at the lowest priority (they leave most of
# the machine idle, and a compiler at that priority takes next to no CPU
# time from them); then every other test runs, PIXMARL_TEST_JOBS at a time
# (default: twice the cores, since a window test mostly waits for the program
# it drives).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/proc.sh
jobs=${PIXMARL_TEST_JOBS:-$((2 * $(nproc)))}
started=$SECONDS
stage() { printf '== %s: %d s\n' "$1" $((SECONDS - started)); started=$SECONDS; }
tests() { ctest --test-dir build --output-on-failure --no-tests=error "$@"; }
# Whether a process of group $1 still runs (not counting one that has ended
# and waits to be reaped).
group_runs() {
  local stat pid
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}
    proc_stat "${pid%/stat}" || continue
    [ "$proc_group" = "$1" ] && [ "$proc_state" != Z ] && return 0
  done
  return 1
}

scripts/setup.sh --tests
stage "install"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DPIXMARL_SANITIZED_TESTS=ON >/dev/null
# (One target, which brings the three programs, for the build to run its
# parts side by side: targets named in turn are built one after another.)
cmake --build build -j"$(nproc)" --target timing_tests
stage "build (the three programs and the tests that run alone)"

# The rest of the build starts once ctest has started the first of these
# tests: by then it has read the list of tests, which the build writes to as
# it links each test program. It runs in a process group of its own, to be
# stopped as one (and is stopped if this script ends early; one killed
# outright leaves it to end on its own).
alone_status=1
beside=
trap '[ -z "$beside" ] || ! group_runs "$beside" || kill -TERM -- -"$beside" 2>/dev/null || true' EXIT
exec 3< <(s=0; tests -L timing 2>&1 || s=$?; echo "== alone tests ended: $s")
while IFS= read -r line <&3; do
  printf '%s\n' "$line"
  if [[ $line =~ ^"== alone tests ended: "([0-9]+)$ ]]; then
    alone_status=${BASH_REMATCH[1]}
  elif [ -z "$beside" ] && [[ $line == *" Start "* ]]; then
    set -m
    nice -n 19 cmake --build build -j"$(nproc)" >build/beside-the-tests.log 2>&1 </dev/null 3<&- &
    beside=$!
    set +m
  fi
done
exec 3<&-
# What is left of it, if anything, is finished at the usual priority, once
# every process of it has ended (make removes what it was making when
# stopped, after cmake, which waits for it, has gone).
if [ -n "$beside" ]; then
  # (Only while it runs: once it has gone, its number may be another's.)
  if group_runs "$beside"; then kill -TERM -- -"$beside" 2>/dev/null || true; fi
  wait "$beside" 2>/dev/null || true
  while group_runs "$beside"; do sleep 0.1; done
  beside=
fi
stage "tests that run alone (the rest of the build beside them: build/beside-the-tests.log)"
cmake --build build -j"$(nproc)"
stage "build (what was left)"

status=$alone_status
tests -LE timing -j "$jobs" || status=$?
stage "tests ($jobs at a time)"
exit "$status"
