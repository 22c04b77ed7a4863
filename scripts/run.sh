#!/usr/bin/env bash
# Installs what is missing, builds, and starts Pixmarl in the directory this
# was called from (where its screenshots and recordings will go).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
"$repo/scripts/setup.sh"
"$repo/scripts/build.sh" build
exec "$repo/build/pixmarl"
