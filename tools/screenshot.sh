#!/usr/bin/env bash
# Starts the desktop program on a private virtual screen and saves pictures of its window and
# of its context menu.
#   tools/screenshot.sh [DIR]    (default: docs/; main-window.png and context-menu.png)
# Needs a build and xvfb, xdotool and imagemagick: tools/quillmere.sh screenshot sees to both.
set -euo pipefail
cd "$(dirname "$0")/.."
out_dir="${1:-docs}"
program="$PWD/build/app/quillmere"
[[ -x "$program" ]] || { echo "build first: $program is missing" >&2; exit 1; }

work="$(mktemp -d)"
server="" app=""
cleanup() {
  [[ -n "$app" ]] && kill "$app" 2>/dev/null
  [[ -n "$server" ]] && kill "$server" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# A copy, so that nothing the program does lands beside the build.
cp "$program" "$work/quillmere"

Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
server=$!
for _ in $(seq 100); do [[ -s "$work/display" ]] && break; sleep 0.1; done
export DISPLAY=":$(cat "$work/display")"

# A home of its own, so that no setting of the real user shows.
HOME="$work" XDG_CONFIG_HOME="$work/.config" QT_QPA_PLATFORM=xcb "$work/quillmere" 2>/dev/null &
app=$!
window="$(timeout 30 xdotool search --sync --onlyvisible --name '^Quillmere')"
sleep 0.5  # let it paint
mkdir -p "$out_dir"
# Stripped of time stamps, so that an unchanged window gives an unchanged file.
import -window "$window" png:- | convert - -strip "$out_dir/main-window.png"
echo "saved $out_dir/main-window.png"

# Right click on the description; the menu opens beside the pointer, over the window's corner.
xdotool mousemove --window "$window" 150 120 click 3
sleep 0.5
eval "$(xdotool getwindowgeometry --shell "$window")"
import -window root -crop "330x250+$X+$Y" png:- | convert - -strip "$out_dir/context-menu.png"
echo "saved $out_dir/context-menu.png"
