#!/usr/bin/env bash
# races.sh [--rounds N] [--processes P] [--seed S]
#
# Players start the launcher twice, and scripts run brisvale-update beside it. First two
# update checks overlap in the worst order: the later one has read "active.json" when the
# first one installs, and takes the lock once the first has let it go. Then, for N rounds
# (6 unless given), P processes (8 unless given) start at one moment on one install root,
# each running update, rollback, status, launch or verify, chosen at random (the seed is
# printed; --seed repeats a run), while the server offers build 2. After each round:
# no process said anything but the system's own texts, the state files are whole and name
# present builds, build 1 is still the rollback target, the active build verifies, and
# nothing is left over.
set -euo pipefail
scenario=race
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/faults/lib.sh
. "$here/lib.sh"

rounds=6
processes=8
seed=$$
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=${2:?--rounds needs a number} && shift ;;
    --processes) processes=${2:?--processes needs a number} && shift ;;
    --seed) seed=${2:?--seed needs a number} && shift ;;
    *)
      echo "usage: races.sh [--rounds N] [--processes P] [--seed S]" >&2
      exit 2
      ;;
  esac
  shift
done
RANDOM=$seed
echo "race: seed $seed"

begin_case "race setup" "$work/setup"
make_build 1 8 4096
make_build 2 8 4096
publish 1
serve
expect_success "install build 1" "已准备好 · 1.0.0" update
keep_root one
publish 2
expect_success "install build 2" "已准备好 · 2.0.0" update
keep_root both
[ "$failed" -eq 0 ] || exit 1

# stop_at_lock VERB: starts VERB in the background and stops it (SIGSTOP, injected by
# strace) right after it has opened "update.lock", before it tries the lock; returns once
# it has stopped, or fails after 5 s. Sets tracer (strace's process id) and stopped (the
# program's). Its output goes to $runs/stdout and $runs/stderr.
stop_at_lock() {
  "${traced[@]}" -o "$runs/stop.trace" -P "$root/update.lock" -e trace=openat \
    -e inject=openat:signal=SIGSTOP:when=1 "$BRISVALE_UPDATE" "$@" \
    >"$runs/stdout" 2>"$runs/stderr" &
  tracer=$!
  stopped=
  for _ in $(seq 500); do
    if grep -q 'stopped by SIGSTOP' "$runs/stop.trace" 2>/dev/null; then
      stopped=$(pgrep -P "$tracer" || true)
      return 0
    fi
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.01
  done
  return 1
}

# The later check stops at the lock, and goes on once the first check has installed
# build 2.
overlapping_checks() {
  begin_case "race: two overlapping update checks" "$work/overlap"
  put_root one
  local later=$runs/later
  mkdir -p "$later"
  runs=$later check - "the later check stopped at the lock" stop_at_lock update
  expect_success "the first check" "已准备好 · 2.0.0" update
  # The later check goes on, whether it stopped or not.
  [ -z "$stopped" ] || kill -CONT "$stopped"
  local later_status=0
  wait "$tracer" || later_status=$?
  expect "the later check: exit status" "$later_status" 0
  expect "the later check: outcome" "$(tail -n 1 "$later/stdout")" "已准备好 · 2.0.0"
  check rollback-target "build 1 is still the rollback target" \
    [ "$(build_named "$root/previous.json")" = 1 ]
  expect_success "rollback" "已切回上一版本，可直接启动。" rollback
  expect "the rollback made build 1 active" "$(build_named "$root/active.json")" 1
}

verbs=(update update update update rollback rollback status status launch launch verify)

# The texts a process may end with: each verb's outcomes, the lock held by another, and
# the game's own lines from launch.
known_text() {
  case $1 in
    "已准备好 · 2.0.0" | "已是最新版本 · 2.0.0" | "已切回上一版本，可直接启动。" | \
      "上一版本：build "[12]" · "[12]".0.0" | "校验通过：build "[12]" · "[12]".0.0" | \
      "另一个启动器正在更新。" | "") return 0 ;;
  esac
  return 1
}

# round NUMBER: the state the round starts from, chosen in turn: build 1 alone installed
# (updates download), build 2 active (updates have nothing to do, rollbacks switch), or
# build 1 active again after a rollback (updates restore build 2).
round() {
  local number=$1 start
  # A data folder for each round: the games that launch started may still be writing in
  # the one before.
  begin_case "race round $number" "$work/round-$number"
  case $((number % 3)) in
    0)
      start="build 1 alone"
      put_root one
      cp "$(manifest_of 1)" "$root/previous.json"
      ;;
    1)
      start="build 2 active"
      put_root both
      ;;
    2)
      start="build 1 active again"
      put_root both
      cp "$(manifest_of 1)" "$root/active.json"
      ;;
  esac
  scenario="race round $number ($start)"

  # Every process waits on the gate until it opens, so that they start together. They must
  # not inherit the descriptor that holds it closed.
  local gate=$work/gate pids=() chosen=() i verb
  exec {gate_fd}>"$gate"
  flock -x "$gate_fd"
  for i in $(seq "$processes"); do
    verb=${verbs[RANDOM % ${#verbs[@]}]}
    chosen+=("$verb")
    flock -s "$gate" "$BRISVALE_UPDATE" "$verb" >"$runs/$i.out" 2>"$runs/$i.err" {gate_fd}>&- &
    pids+=($!)
  done
  sleep 0.05
  exec {gate_fd}>&-
  local statuses=() status
  for i in "${!pids[@]}"; do
    status=0
    wait "${pids[i]}" || status=$?
    statuses+=("$status")
  done

  local unknown=
  for i in $(seq "$processes"); do
    verb=${chosen[i - 1]}
    status=${statuses[i - 1]}
    local last
    if [ "$status" -eq 0 ]; then
      last=$(tail -n 1 "$runs/$i.out")
      # The game writes to the output it inherits from launch, maybe after launch ended.
      [ "$verb" = launch ] && last=
    else
      last=$(tail -n 1 "$runs/$i.err")
    fi
    if [ "$status" -gt 1 ] || ! known_text "$last" ||
      { [ "$status" -eq 0 ] && [ -s "$runs/$i.err" ]; }; then
      unknown+="  $verb: exit status $status: $last"$'\n'
    fi
  done
  expect "$processes processes said only the system's texts (${chosen[*]})" "$unknown" ""
  expect_whole_state "1 2"
  check rollback-target "build 1 is still the rollback target" \
    [ "$(build_named "$root/previous.json")" = 1 ]
  expect_no_leftovers -
}

overlapping_checks
for number in $(seq "$rounds"); do
  round "$number"
done
echo "race: $rounds rounds of $processes processes, ${SECONDS}s"
finish race
