#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmark (about five
# minutes): the real program in a private Xvfb, driven through XTest.
# Prints the table, keeps it in bench/RESULTS.md and shows it in README.md.
# Options are passed on to the benchmark, e.g. --runs 3 --record-seconds 20.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --tests
scripts/build.sh build -DBUILD_TESTING=ON
build/bench/pixmarl_bench --out bench/RESULTS.md "$@"
# Replace the table between the markers in the README.
awk -v table=bench/RESULTS.md '
  /<!-- bench:start -->/ { print; while ((getline line < table) > 0) print line; skip = 1; next }
  /<!-- bench:end -->/ { skip = 0 }
  !skip' README.md > README.md.new && mv README.md.new README.md
