#!/usr/bin/env bash
# injected_failures.sh [--jobs J]
#
# Disks fail and fill up. This makes one system call of brisvale-update-e2e's main thread
# fail at a time (EIO, then ENOSPC, injected by strace): every flush (fsync of a file or a
# folder), rename and write with which an update from build 1 to build 2 and the rollback
# back to build 1 change the install root. After each, what is on disk must match what the
# program said: on failure (exit status 1, the player's sentence for the error as the last
# line, and with -v the lower layer's error after it) "active.json" still names the build
# that was active and that build verifies and starts; on success the new one does; never
# does a state file name a missing folder; nothing is left over but, up to the download's
# removal once the install succeeded, the kept download; and the next run succeeds and
# leaves nothing.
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
# Recorded as they are run below, with -v, whose lines on standard error are system calls
# too.
record_calls "$work/update.calls" -v update
# The call that removes the kept download once the install it served has succeeded. A
# failure up to it leaves the kept download for the next update; after it, nothing is kept.
kept_move=$(call_number "$work/update.calls" '^unlinkat\\(.*/\\.partial>')
expect "the recorded update removed its kept download" "$([ "$kept_move" -gt 0 ] && echo yes)" yes
keep_root build-2
snapshot "$root/versions" >"$work/build-2.tree"
record_calls "$work/rollback.calls" -v rollback
expect "the recorded rollback made build 1 active" "$(build_named "$root/active.json")" 1
[ "$failed" -eq 0 ] || exit 1

# sentence_for ERROR LINE: LINE is the player's sentence for the system error ERROR, which
# names the file where one is known.
sentence_for() {
  case $1:$2 in
    EIO:'读写“'*'”时发生磁盘错误。' | EIO:'读写磁盘时发生错误。') ;;
    ENOSPC:'磁盘空间不足，无法写入“'*'”。' | ENOSPC:'磁盘空间不足。') ;;
    *) return 1 ;;
  esac
}

# failure_case HOME VERB NUMBER NAME WHEN ERROR: VERB with its main thread's call NUMBER,
# the WHEN-th call of NAME, failing with ERROR.
failure_case() {
  local home=$1 verb=$2 number=$3 name=$4 when=$5 error=$6
  local from=1 to=2 success="已准备好 · 2.0.0" text kept=
  if [ "$verb" = rollback ]; then
    from=2 to=1 success="已切回上一版本，可直接启动。"
  elif [ "$number" -le "$kept_move" ]; then
    kept=2
  fi
  text=$(case $error in EIO) echo "Input/output error" ;; ENOSPC) echo "No space left on device" ;; esac)
  begin_case "$verb with $error at call $number ($name #$when)" "$home"
  put_root "build-$from"
  strace_run "$name" "$when" "error=$error" -v "$verb"
  case $status in
    0)
      ok "reported success"
      expect "success: the last line says so" "$last_out" "$success"
      check outcome-matches-disk "success: build $to active" \
        [ "$(build_named "$root/active.json")" = "$to" ]
      ;;
    1)
      ok "reported failure"
      # With -v the sentence is followed by the technical text.
      local sentence
      sentence=$(tail -n 2 "$runs/stderr" | head -n 1)
      expect "failure: the player's sentence for $error" \
        "$(sentence_for "$error" "$sentence" && echo yes || echo "no: $sentence")" yes
      expect "failure: -v adds the system's error" \
        "$([[ $last_err == *"$text"* ]] && echo yes || echo "no: $last_err")" yes
      check outcome-matches-disk "failure: build $from still active" \
        [ "$(build_named "$root/active.json")" = "$from" ]
      ;;
    *)
      not_ok "exit status 0 or 1, not $status"
      sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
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
  expect_no_leftovers - "$kept"

  if [ "$verb" = rollback ]; then
    expect_success "the next rollback" "已切回上一版本，可直接启动。" rollback
    expect "the next rollback made build 1 active" "$(build_named "$root/active.json")" 1
  else
    updater update
    expect "the next update: exit status" "$status" 0
    [ "$status" -eq 0 ] || sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
    expect "the next update: build 2 active" "$(build_named "$root/active.json")" 2
    expect "the next update: build 1 is the rollback target" \
      "$(build_named "$root/previous.json")" 1
    expect_success "the next update: verify" "校验通过：build 2 · 2.0.0" verify
  fi
  expect_no_leftovers - "" "the next $verb: "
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
