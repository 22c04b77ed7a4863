#!/usr/bin/env bash
# Makes the README's pictures with the program itself: starts it in a private
# Xvfb, draws a small picture through XTest (xdotool), and keeps the
# screenshot (F12) and recording (Left Control + F12) it saves, as
# docs/pixmarl.png and docs/pixmarl.gif.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/x-server.sh
scripts/setup.sh --tests
scripts/build.sh build -DBUILD_TESTING=ON

work=$(mktemp -d)
xvfb= app=
cleanup() {
  [ -z "$app" ] || stop_child "$app" "the program"
  [ -z "$xvfb" ] || stop_x_server "$xvfb"
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 9 -screen 0 1600x900x24 -nolisten tcp 9>"$work/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 400); do [ -s "$work/display" ] && break; sleep 0.05; done  # 20 s at most: a guard, not a measure
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")
(cd "$work" && exec "$OLDPWD/build/pixmarl" >"$work/log" 2>&1) &
app=$!
# A busy machine may start it slowly; one that ends first, or shows nothing
# within a minute, fails with its log.
window=
for _ in $(seq 1200); do
  window=$(xdotool search --onlyvisible --name '^Pixmarl$' 2>/dev/null) && break
  child_runs "$app" || break
  sleep 0.05
done
[ -n "$window" ] || { echo "the window did not show; the program's log:" >&2; cat "$work/log" >&2; exit 1; }
window=${window%%$'\n'*}
xdotool mousemove --window "$window" 640 360 windowfocus --sync "$window"

# The sleeps below pace the drawing for the recording, a frame or so a step,
# so that it shows the picture being made; they wait for nothing.
# stroke BUTTON x0 y0 x1 y1: a drag in steps of 8 pixels, one per frame.
stroke() {
  local button=$1 x0=$2 y0=$3 x1=$4 y1=$5
  local dx=$((x1 - x0)) dy=$((y1 - y0))
  local steps=$(( (${dx#-} > ${dy#-} ? ${dx#-} : ${dy#-}) / 8 + 1 ))
  xdotool mousemove --window "$window" "$x0" "$y0" mousedown "$button"
  for i in $(seq 1 "$steps"); do
    xdotool mousemove --window "$window" $((x0 + dx * i / steps)) $((y0 + dy * i / steps))
    sleep 0.012
  done
  xdotool mouseup "$button"
}
key() { xdotool key "$@"; sleep 0.2; }

key ctrl+F12
# A house on a hill under the sun.
stroke 1 120 600 1160 600
stroke 1 440 600 440 360
stroke 1 440 360 760 360
stroke 1 760 360 760 600
stroke 1 420 370 600 220
stroke 1 600 220 780 370
stroke 1 560 600 560 480
stroke 1 560 480 640 480
stroke 1 640 480 640 600
for a in $(seq 0 15 345); do
  x=$(awk -v a="$a" 'BEGIN { printf "%d", 1000 + 60 * cos(a * 3.14159 / 180) }')
  y=$(awk -v a="$a" 'BEGIN { printf "%d", 140 + 60 * sin(a * 3.14159 / 180) }')
  xdotool mousemove --window "$window" "$x" "$y" click 1
  sleep 0.03
done
# A window, then rub out its middle bar with the right button.
stroke 1 480 400 540 400
stroke 1 540 400 540 450
stroke 1 540 450 480 450
stroke 1 480 450 480 400
stroke 1 480 420 540 420
stroke 3 486 414 524 414
key ctrl+F12
key F12
key Escape
# It ends by itself once what it saved is on the disk, which a busy machine
# may take a while to write.
for _ in $(seq 2400); do child_runs "$app" || break; sleep 0.05; done  # 2 min at most: a guard, not a measure
child_runs "$app" && { echo "the program had not ended 2 minutes after Escape; its log:" >&2; cat "$work/log" >&2; exit 1; }
status=0
wait "$app" || status=$?
app=
[ "$status" -eq 0 ] || { echo "the program ended with status $status; its log:" >&2; cat "$work/log" >&2; exit 1; }

mkdir -p docs
cp "$work/screenshot000.png" docs/pixmarl.png
cp "$work/screenrec000.gif" docs/pixmarl.gif
grep -E 'Screenshot|GIF' "$work/log"
ls -l docs/pixmarl.png docs/pixmarl.gif
