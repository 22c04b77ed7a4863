#!/usr/bin/env bash
# Installs the Debian packages that building and running Pixmarl need, only
# those that are missing (with sudo when not root). With --tests, also what
# the tests, the benchmark and the package checks need.
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  libglfw3-dev libepoxy-dev libgl-dev libgl1-mesa-dri libx11-dev libxrandr-dev
  libpng-dev libgif-dev zlib1g-dev libsystemd-dev libfontconfig-dev libfreetype-dev fonts-dejavu-core
)
if [ "${1:-}" = --tests ]; then
  packages+=(
    libgtest-dev libxtst-dev libxdamage-dev xvfb libasan8 libubsan1 libtsan2
    dpkg-dev file desktop-file-utils xdotool lintian appstream man-db
    openbox picom weston xwayland
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
