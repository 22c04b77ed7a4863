#!/usr/bin/env bash
# Proves the README's test command on a fresh Debian 12: builds a minimal
# bookworm system with debootstrap (root only), copies the committed tree into
# it and runs .ci/run there, as CI would on a new machine. The package mirror
# is the one this system's apt is configured with. Takes several minutes; not
# part of the test command itself.
#   scripts/check-fresh-debian.sh [FOLDER]   (default: a new temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)"; exit 2; }
command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }

# The first Debian mirror in apt's own sources (deb822 or one-line format).
mirror() {
  local uri
  uri=$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
          /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n 1)
  [ -n "$uri" ] || uri=$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
          /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null | head -n 1)
  [ -n "$uri" ] || { echo "no Debian mirror found in apt's sources" >&2; return 1; }
  echo "$uri"
}

root=$(realpath -m "${1:-$(mktemp -d /tmp/pixmarl-fresh-XXXXXX)}")
mkdir -p "$root"
mounts_inside() { findmnt -rn -o TARGET | awk -v r="$root/" 'index($0, r) == 1'; }
if [ -n "$(mounts_inside)" ]; then
  echo "refusing to go on: still mounted inside $root:" >&2
  mounts_inside >&2
  exit 1
fi

mounted=()
cleanup() {
  local status=$? i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
    umount "${mounted[i]}" || { echo "could not unmount ${mounted[i]}; unmount it before removing $root" >&2; status=1; }
  done
  mounted=()
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

[ -x "$root/bin/bash" ] || debootstrap --variant=minbase bookworm "$root" "$(mirror)"
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
rm -rf "$root/root/pixmarl"
git archive --format=tar --prefix=pixmarl/ HEAD | tar -x -C "$root/root"
chroot "$root" bash -c 'cd /root/pixmarl && CI=true bash .ci/run'
