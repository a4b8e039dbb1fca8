#!/usr/bin/env bash
# disk_full.sh
#
# The disk can fill up while a package is unpacked, and players start the launcher from a
# terminal. The install root lies on a small tmpfs that has room for the install when it
# begins; once the unpacking has begun, the rest of its space is taken. brisvale-update-e2e
# runs on a terminal of its own (script(1)). The install must end within seconds with the
# tool's failure, build 1 still active and whole, nothing left over, and the next update,
# with the space back, must succeed.
#
# Needs root to mount the tmpfs; without it it exits 77, which CTest reports as skipped.
set -euo pipefail
scenario=disk-full
here=$(cd "$(dirname "$0")" && pwd)

skip() {
  echo "disk-full: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "mounting a tmpfs needs root"
for tool in mount umount script fallocate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

# shellcheck source=tests/faults/lib.sh
. "$here/lib.sh"

mnt=$work/mnt
mounted=
session=
# descendants PID: the processes PID started, and theirs.
descendants() {
  local child
  for child in $(pgrep -P "$1" || true); do
    echo "$child"
    descendants "$child"
  done
}
# end_session: the terminal session and all it started end, by their process ids.
end_session() {
  if [ -n "$session" ]; then
    # shellcheck disable=SC2046 # one pid a word
    kill $(descendants "$session") "$session" 2>/dev/null || true
  fi
}
cleanup_more() {
  end_session
  if [ -n "$mounted" ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
}

# Build 2 unpacks 64 MB in several unzip processes: long enough for the space to run out
# on the way.
make_build 1
make_build 2 64 1048576 /dev/zero
# An install keeps 512 MiB free besides package and content: 700 MB let it begin.
mkdir -p "$mnt"
if ! output=$(mount -t tmpfs -o size=700m tmpfs "$mnt" 2>&1); then
  skip "cannot mount a tmpfs here: $output"
fi
mounted=yes
begin_case "disk-full" "$mnt/home"
runs=$work
publish 1
serve
expect_success "install build 1" "已准备好 · 1.0.0" update
publish 2

# The program runs under strace on a terminal of its own and stops (SIGSTOP) after each
# folder its main thread makes; the test lets it go on each time, and fills the disk at the
# stop after the stage's content folder, before it unpacks.
command=$(printf '%q ' "${traced[@]}" -o "$work/stop" -e trace=mkdir \
  -e inject=mkdir:signal=SIGSTOP "$BRISVALE_UPDATE" update)
script -qefc "$command" /dev/null >"$work/terminal" 2>&1 </dev/null &
session=$!
stops=0
# stopped: the program has stopped once more since the last look.
stopped() {
  local seen
  seen=$(grep -c 'stopped by SIGSTOP' "$work/stop" 2>/dev/null || true)
  [ "${seen:-0}" -gt "$stops" ] || return 1
  stops=$seen
}
# shellcheck disable=SC2046 # one pid a word
go_on() { kill -CONT $(descendants "$session") 2>/dev/null || true; }
at_content=
for _ in $(seq 2000); do
  kill -0 "$session" 2>/dev/null || break
  if stopped; then
    if grep '^mkdir(' "$work/stop" | tail -n 1 | grep -q '/\.stage-[^/]*/content"'; then
      at_content=yes
      break
    fi
    go_on
  fi
  sleep 0.01
done
expect "stopped before unpacking, at the folder $stops it made" "$at_content" yes
fallocate -l "$(df --output=avail -B1 "$mnt" | tail -n 1)" "$mnt/filler"
go_on

# asking_tools: the tools of this root waiting to read an answer from the terminal: their
# standard input is one, and they are blocked in a call on descriptor 0.
asking_tools() {
  local pid call fd
  for pid in $(stage_processes); do
    [[ $(readlink "/proc/$pid/fd/0" 2>/dev/null) == /dev/pts/* ]] || continue
    read -r call fd _ <"/proc/$pid/syscall" 2>/dev/null || continue
    [ "$call" != running ] && [ "$fd" = 0x0 ] && echo "$pid"
  done
}

# The install ends, or tools ask the terminal and nothing ever answers.
asking=
for _ in $(seq 600); do
  kill -0 "$session" 2>/dev/null || break
  ! stopped || go_on
  asking=$(asking_tools)
  [ -n "$asking" ] && break
  sleep 0.05
done
if [ -n "$asking" ] || kill -0 "$session" 2>/dev/null; then
  fault tools-read-terminal "the install ends on a full disk"
  for pid in $asking; do
    echo "  waiting for an answer: $(tr '\0' ' ' <"/proc/$pid/cmdline" | cut -c1-120)"
  done
  end_session
else
  ok "the install ends on a full disk"
fi
status=0
wait "$session" || status=$?
session=
rm -f "$mnt/filler"
expect "the install failed" "$status" 1
tr '\r' '\n' <"$work/terminal" | grep -v '^$' | tail -n 3 | sed 's/^/  terminal: /'
# The player reads the launcher's own sentence with the space to free, not the tool's words.
said=$(tr '\r' '\n' <"$work/terminal" | grep -v '^$' | tail -n 1)
told=no
[[ $said =~ ^磁盘空间不足，请至少空出\ [0-9]+\ MB。$ ]] && told=yes
expect "the player is told the space to free" "$told" yes

expect "build 1 still active" "$(build_named "$root/active.json")" 1
expect_whole_state "1 2"
# The package had arrived whole and checked: kept for the next update, until it is installed.
expect_no_leftovers - 2
expect_success "with the space back, the next update" "已准备好 · 2.0.0" update
expect_success "verify" "校验通过：build 2 · 2.0.0" verify
expect_no_leftovers - "" "with the space back: "
echo "disk-full: ${SECONDS}s"
finish disk-full
