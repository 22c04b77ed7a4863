#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. The window tests
# start their own X server (Xvfb); no display is needed.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build
cd build
ctest --output-on-failure -j1
