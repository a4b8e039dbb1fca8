# shellcheck shell=bash disable=SC2154
# The launcher window without a display of one's own, for the end-to-end tests and the
# demo: a private X server, the wait for the window's install, and its screenshot. Source
# it with $work set to a private folder; the caller's EXIT trap calls stop_xvfb.

xvfb_pid=

# start_xvfb: a private X server; exports DISPLAY. The server picks a free display itself
# and names it on a pipe.
start_xvfb() {
  mkfifo "$work/display"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb_pid=$!
  local display
  if ! read -r -t 20 display <"$work/display"; then
    echo "Xvfb did not start:" >&2
    cat "$work/xvfb.log" >&2
    return 1
  fi
  export DISPLAY=":$display"
}

stop_xvfb() {
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  fi
}

# wait_for_install ROOT PID SECONDS: returns once the install root ROOT has an "active.json"
# and no stage folder, which is when the window's install is complete; fails when the
# process PID ends first or SECONDS pass.
wait_for_install() {
  local root=$1 pid=$2 tenths=$(($3 * 10))
  for _ in $(seq "$tenths"); do
    if [ -f "$root/active.json" ] && ! ls -d "$root"/.stage-* >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# window_id TITLE: the X id of the window titled TITLE, or nothing.
window_id() {
  xwininfo -root -tree | grep -F "\"$1\"" | awk '{print $1}' | head -n 1
}

# screenshot WINDOW FILE: a PNG of WINDOW (an X id, or root for the whole screen).
screenshot() {
  import -window "$1" "$2"
}
