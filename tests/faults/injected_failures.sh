#!/usr/bin/env bash
# injected_failures.sh [--jobs J]
#
# Disks fail and fill up. This makes one system call of brisvale-update-e2e's main thread
# fail at a time (EIO, then ENOSPC, injected by strace): every flush (fsync of a file or a
# folder), rename and write with which an update from build 1 to build 2 and the rollback
# back to build 1 change the install root. After each, what is on disk must match what the
# program said: on failure (exit status 1, the lower layer's error as the last line)
# "active.json" still names the build that was active and that build verifies and starts;
# on success the new one does; never does a state file name a missing folder; nothing is
# left over; and the next run succeeds.
set -euo pipefail
scenario=inject
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/faults/lib.sh
. "$here/lib.sh"

while [ $# -gt 0 ]; do
  case $1 in
    --jobs) jobs=${2:?--jobs needs a number} && shift ;;
    *)
      echo "usage: injected_failures.sh [--jobs J]" >&2
      exit 2
      ;;
  esac
  shift
done

begin_case "inject setup" "$work/setup"
make_build 1 8 4096
make_build 2 8 4096
publish 1
serve
expect_success "install build 1" "已准备好 · 1.0.0" update
keep_root build-1
snapshot "$root/versions" >"$work/build-1.tree"
publish 2
record_calls "$work/update.calls" update
keep_root build-2
snapshot "$root/versions" >"$work/build-2.tree"
record_calls "$work/rollback.calls" rollback
expect "the recorded rollback made build 1 active" "$(build_named "$root/active.json")" 1
[ "$failed" -eq 0 ] || exit 1

# failure_case HOME VERB NUMBER NAME WHEN ERROR: VERB with its main thread's call NUMBER,
# the WHEN-th call of NAME, failing with ERROR.
failure_case() {
  local home=$1 verb=$2 number=$3 name=$4 when=$5 error=$6
  local from=1 to=2 success="已准备好 · 2.0.0" text
  if [ "$verb" = rollback ]; then
    from=2 to=1 success="已切回上一版本，可直接启动。"
  fi
  text=$(case $error in EIO) echo "Input/output error" ;; ENOSPC) echo "No space left on device" ;; esac)
  begin_case "$verb with $error at call $number ($name #$when)" "$home"
  put_root "build-$from"
  strace_run "$name" "$when" "error=$error" "$verb"
  case $status in
    0)
      ok "reported success"
      expect "success: the last line says so" "$last_out" "$success"
      check outcome-matches-disk "success: build $to active" \
        [ "$(build_named "$root/active.json")" = "$to" ]
      ;;
    1)
      ok "reported failure"
      expect "failure: the last line is the system's error" \
        "$([[ $last_err == *"$text"* ]] && echo yes || echo "no: $last_err")" yes
      check outcome-matches-disk "failure: build $from still active" \
        [ "$(build_named "$root/active.json")" = "$from" ]
      ;;
    *)
      not_ok "exit status 0 or 1, not $status"
      sed 's/^/  stderr: /' "$runs/stderr"
      ;;
  esac
  expect_whole_state "1 2" outcome-matches-disk
  if [ "$verb" = update ]; then
    check - "build 1 unchanged" \
      [ "$(snapshot "$root/versions" | grep -v '\./build-2')" = "$(cat "$work/build-1.tree")" ]
  else
    check - "builds 1 and 2 unchanged" \
      [ "$(snapshot "$root/versions")" = "$(cat "$work/build-2.tree")" ]
  fi
  expect_launches
  expect_no_leftovers -

  if [ "$verb" = rollback ]; then
    expect_success "the next rollback" "已切回上一版本，可直接启动。" rollback
    expect "the next rollback made build 1 active" "$(build_named "$root/active.json")" 1
  else
    updater update
    expect "the next update: exit status" "$status" 0
    [ "$status" -eq 0 ] || sed 's/^/  stderr: /' "$runs/stderr"
    expect "the next update: build 2 active" "$(build_named "$root/active.json")" 2
    expect "the next update: build 1 is the rollback target" \
      "$(build_named "$root/previous.json")" 1
    expect_success "the next update: verify" "校验通过：build 2 · 2.0.0" verify
  fi
}

injected=0
for verb in update rollback; do
  while read -r number name when kind; do
    if [ "$kind" = w ] && [[ $name =~ ^(fsync|fdatasync|rename|renameat|renameat2|write|pwrite64)$ ]]; then
      for error in EIO ENOSPC; do
        start_case failure_case "$verb" "$number" "$name" "$when" "$error"
        injected=$((injected + 1))
      done
    fi
  done <"$work/$verb.calls"
done
finish_cases
echo "inject: $injected failures injected, ${SECONDS}s"
finish inject
