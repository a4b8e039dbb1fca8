#!/usr/bin/env bash
# screenshot.sh PROGRAM SCENE OUT.png: starts a private X server, lets PROGRAM show the
# launcher window on it in SCENE and save a screenshot to OUT.png, then stops the server.
set -euo pipefail
program=$1
scene=$2
out=$3
rm -f "$out"

work=$(mktemp -d)
xvfb=
cleanup() {
  if [ -n "$xvfb" ]; then
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The server picks a free display itself and names it on the pipe.
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
if ! read -r -t 20 display <"$work/display"; then
  echo "screenshot.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi

DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$program" "$scene" "$out"
test -s "$out"
