#!/usr/bin/env bash
# Proves the README's test command on a fresh Debian 12: builds a minimal
# bookworm system with debootstrap (root only, needs the Debian mirror),
# copies the committed tree into it and runs .ci/run there, as CI would on a
# new machine. Takes several minutes; not part of the test command itself.
#   scripts/check-fresh-debian.sh [FOLDER]   (default: a new temporary folder)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root (debootstrap and chroot need it)"; exit 2; }
command -v debootstrap >/dev/null || { apt-get update -q && apt-get install -y -q debootstrap; }

root=${1:-$(mktemp -d /tmp/pixmarl-fresh-XXXXXX)}
mounted=()
cleanup() { for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}" || true; done; }
trap cleanup EXIT

[ -x "$root/bin/bash" ] || debootstrap --variant=minbase bookworm "$root" http://deb.debian.org/debian
mount -t proc proc "$root/proc" && mounted+=("$root/proc")
mount --bind /dev "$root/dev" && mounted+=("$root/dev")
rm -rf "$root/root/pixmarl"
git archive --format=tar --prefix=pixmarl/ HEAD | tar -x -C "$root/root"
chroot "$root" bash -c 'cd /root/pixmarl && CI=true bash .ci/run'
