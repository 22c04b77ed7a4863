#!/usr/bin/env bash
# Installs what building and running Pixmarl need and is missing, builds the
# program alone, and starts it in the directory this was called from (where
# its screenshots and recordings will go). Nothing only the tests use is
# installed or built; the test command shares the build folder.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh"
if [ ! -f "$repo/build/CMakeCache.txt" ]; then
  cmake -S "$repo" -B "$repo/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF >/dev/null
fi
cmake --build "$repo/build" -j"$(nproc)" --target pixmarl
exec "$repo/build/pixmarl"
