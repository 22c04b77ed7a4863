#!/usr/bin/env bash
# Builds the Debian package from a configured build directory ($1), checks
# its contents and computed dependencies, unpacks it into a scratch root and
# starts the program there the way its desktop entry says, in a private Xvfb.
set -euo pipefail
. "$(dirname "$0")/../scripts/x-server.sh"
build=$(cd "$1" && pwd)
scratch=$(mktemp -d)
xvfb= app=
cleanup() {
  [ -z "$app" ] || stop_child "$app" "the program"
  [ -z "$xvfb" ] || stop_x_server "$xvfb"
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/pixmarl_*_amd64.deb) || fail "no package was made"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libglfw3 libepoxy0 libpng16-16 libgif7 libx11-6 libgl1-mesa-dri; do
  [[ ", $depends," == *", $lib"[\ ,]* ]] || fail "Depends lacks $lib: $depends"
done

# The checks every Debian package and software centre apply. Each tool must
# have run and finished cleanly: a missing or failing tool fails the test.
command -v lintian >/dev/null || fail "lintian is not installed"
command -v appstreamcli >/dev/null || fail "appstreamcli is not installed"
lintian_status=0
lintian_out=$(lintian --no-tag-display-limit --fail-on error,warning "$deb" 2>&1) || lintian_status=$?
[ "$lintian_status" -eq 0 ] || fail "lintian exited with $lintian_status: $lintian_out"
if grep -E '^[EW]: ' <<<"$lintian_out"; then fail "lintian reports errors or warnings"; fi

root=$scratch/root
dpkg-deb -x "$deb" "$root"
[ -x "$root/usr/bin/pixmarl" ] || fail "no usr/bin/pixmarl"
version=$(dpkg-deb -f "$deb" Version)
metainfo=$root/usr/share/metainfo/org.pixmarl.Pixmarl.metainfo.xml
appstreamcli validate --no-net --strict "$metainfo" || fail "the AppStream metadata does not validate"
grep -q "<release version=\"$version\"" "$metainfo" || fail "the metadata's release is not $version"
# (Read whole, then searched: a reader that stops at the first match would
# leave zcat writing into a closed pipe, which pipefail takes for a failure.)
changelog=$(zcat "$root/usr/share/doc/pixmarl/changelog.gz") || fail "the changelog cannot be read"
[[ ${changelog%%$'\n'*} == "pixmarl ($version)"* ]] || fail "the changelog does not open with $version"
grep -q '^License: Zlib' "$root/usr/share/doc/pixmarl/copyright" || fail "no Zlib licence in the copyright file"
page=$root/usr/share/man/man1/pixmarl.1.gz
manual=$(zcat "$page") || fail "the manual page cannot be read"
grep -q "\"Pixmarl $version\"" <<<"$manual" || fail "the manual page is not of $version"
man_warnings=$(LC_ALL=C.UTF-8 MAN_KEEP_FORMATTING=1 man --warnings -l "$page" 2>&1 >/dev/null | grep -v 'root privileges' || true)
[ -z "$man_warnings" ] || fail "the manual page has warnings: $man_warnings"
for section in NAME SYNOPSIS DESCRIPTION CONTROLS FILES 'EXIT STATUS' SIGNALS ENVIRONMENT; do
  grep -q "^\.SH \"\?$section\"\?$" <<<"$manual" || fail "the manual page has no $section section"
done
entry=$root/usr/share/applications/org.pixmarl.Pixmarl.desktop
desktop-file-validate "$entry" || fail "desktop entry does not validate"
grep -qx 'Name=Pixmarl' "$entry" && grep -qx 'Icon=pixmarl' "$entry" && grep -qx 'Categories=Graphics;' "$entry" \
  || fail "desktop entry fields"
for size in 16 32 48 64 128 256; do
  icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/pixmarl.png
  [ "$(head -c 8 "$icon" | od -An -tx1 | tr -d ' \n')" = 89504e470d0a1a0a ] || fail "$icon is not a PNG"
done

# Start it as the desktop menu does (the entry's command, run from the
# unpacked tree, in the folder a launcher may use): for a user whose Pictures
# folder is ~/Bilder the screenshot lands there, without user folders in ~.
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = /usr/libexec/pixmarl/start-in-pictures ] || fail "the entry starts $exec_line"
Xvfb -displayfd 9 -screen 0 1600x900x24 -nolisten tcp 9>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 400); do [ -s "$scratch/display" ] && break; sleep 0.05; done  # 20 s at most: a guard, not a measure
[ -s "$scratch/display" ] || fail "Xvfb did not start"
export DISPLAY=:$(cat "$scratch/display")
unset XDG_CONFIG_HOME

# Starts it as the menu does with the environment settings given (for env),
# presses F12, waits for the log line ANSWER, and ends it with SIGTERM.
press_f12_from_menu() {  # ANSWER ENV-SETTING...
  local answer=$1
  shift
  # A log of this start's own, empty before the program starts. With one log
  # for every start, the redirection that empties it runs in the background
  # job, late under load: a first look could find the last start's lines and
  # the next look an empty log.
  log=$(mktemp "$scratch/log.XXXXXX")
  (cd / && exec env "$@" "$root$exec_line" >"$log" 2>&1) &
  app=$!
  for _ in $(seq 400); do grep -q 'Window opened' "$log" && break; child_runs "$app" || break; sleep 0.05; done  # 20 s at most: a guard, not a measure
  grep -q 'Window opened' "$log" || fail "the installed program did not open its window: $(cat "$log")"
  timeout 20 xdotool search --sync --onlyvisible --name '^Pixmarl$' windowfocus --sync >/dev/null ||
    fail "the installed program's window did not show: $(cat "$log")"
  xdotool key F12
  for _ in $(seq 400); do grep -q "$answer" "$log" && break; child_runs "$app" || break; sleep 0.05; done  # 20 s at most: a guard, not a measure
  grep -q "$answer" "$log" || fail "F12 was not answered with $answer: $(cat "$log")"
  child_runs "$app" || fail "the installed program ended before it was asked to: $(cat "$log")"
  kill -TERM "$app" 2>/dev/null || true
  for _ in $(seq 400); do child_runs "$app" || break; sleep 0.05; done  # 20 s at most: a guard, not a measure
  child_runs "$app" && fail "the installed program did not end on SIGTERM: $(cat "$log")"
  local status=0
  wait "$app" || status=$?
  app=
  [ "$status" -eq 0 ] || fail "the installed program ended with status $status: $(cat "$log")"
}
start_from_menu() { press_f12_from_menu 'Screenshot taken successfully' HOME="$1"; }
with_pictures=$scratch/home-with-pictures
mkdir -p "$with_pictures/.config" "$with_pictures/Bilder"
echo 'XDG_PICTURES_DIR="$HOME/Bilder"' >"$with_pictures/.config/user-dirs.dirs"
start_from_menu "$with_pictures"
[ -f "$with_pictures/Bilder/screenshot000.png" ] || fail "the screenshot is not in the Pictures folder"
without=$scratch/home-without-user-folders
mkdir -p "$without"
start_from_menu "$without"
[ -f "$without/screenshot000.png" ] || fail "the screenshot is not in the home folder"
# No home to save in (HOME unset, or naming nothing): it still opens, and the
# first capture says why nothing is saved.
start_without_home() { press_f12_from_menu 'WARNING: SYSTEM: Captures cannot be saved: ' "$@"; }
start_without_home -u HOME
start_without_home HOME="$scratch/no-such-home"
grep -q "the folder $scratch/no-such-home cannot be opened" "$log" || fail "the reason is not given: $(cat "$log")"
# What the README lists for an install under a prefix of one's own.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/pixmarl share/applications/org.pixmarl.Pixmarl.desktop share/man/man1/pixmarl.1.gz \
         share/metainfo/org.pixmarl.Pixmarl.metainfo.xml libexec/pixmarl/start-in-pictures \
         share/icons/hicolor/64x64/apps/pixmarl.png; do
  [ -e "$prefix/$f" ] || fail "cmake --install --prefix did not install $f"
done
grep -qx "Exec=$prefix/libexec/pixmarl/start-in-pictures" "$prefix/share/applications/org.pixmarl.Pixmarl.desktop" \
  || fail "the installed desktop entry does not start the installed program"

# Packagers build the program alone: without GoogleTest, XTest or XDamage.
source_dir=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
cmake -S "$source_dir" -B "$scratch/alone" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DX11_Xtst_LIB=X11_Xtst_LIB-NOTFOUND -DX11_Xtst_INCLUDE_PATH=X11_Xtst_INCLUDE_PATH-NOTFOUND \
  -DX11_Xdamage_LIB=X11_Xdamage_LIB-NOTFOUND -DX11_Xdamage_INCLUDE_PATH=X11_Xdamage_INCLUDE_PATH-NOTFOUND \
  >"$scratch/alone.log" 2>&1 || fail "-DBUILD_TESTING=OFF does not configure alone: $(tail -20 "$scratch/alone.log")"

echo "package: $(basename "$deb"), Depends: $depends"
echo "1 passed, 0 failed"
