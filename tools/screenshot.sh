#!/usr/bin/env bash
# Starts the desktop program on a private virtual screen and saves a picture of its window.
#   tools/screenshot.sh [OUTPUT.png]    (default: docs/main-window.png)
# Needs a build and xvfb, xdotool and imagemagick: tools/quillmere.sh screenshot sees to both.
set -euo pipefail
cd "$(dirname "$0")/.."
out="${1:-docs/main-window.png}"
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

QT_QPA_PLATFORM=xcb "$work/quillmere" 2>/dev/null &
app=$!
window="$(timeout 30 xdotool search --sync --onlyvisible --name '^Quillmere')"
sleep 0.5  # let it paint
mkdir -p "$(dirname "$out")"
# Stripped of time stamps, so that an unchanged window gives an unchanged file.
import -window "$window" png:- | convert - -strip "$out"
echo "saved $out"
