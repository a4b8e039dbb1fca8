#!/usr/bin/env bash
# crash_sweep.sh [--all | --every N] [--verb update|rollback|repair] [--jobs J]
#
# A player's computer can stop the launcher at any moment. This kills brisvale-update-e2e
# (SIGKILL, injected by strace) just before one system call of its main thread, during an
# update from build 1 to build 2, during the rollback from build 2 to build 1 and during the
# repair of a damaged build 6, once for each call chosen, and checks what the player is left
# with: a whole "active.json" naming build 1 or 2 (or 6), that build complete (`verify`; for
# the repair: as damaged as before or whole), the builds that were there untouched, the
# game starting, no tool still running, and the next run succeeding without anything left
# over in the install root.
#
# Chosen by default (the CTest run): every call that changes the install root, starts or
# waits for a tool, or waits for a thread, and one in 150 of the others; --every N takes one
# in N of the others, --all every call. Besides, two updates to builds that take long to
# unpack are killed (without strace) while their unzip processes work. Cases run one for
# each processor, at most 4, at a time, or J with --jobs.
set -euo pipefail
scenario=crash
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/faults/lib.sh
. "$here/lib.sh"

every=150
verbs="update rollback repair"
while [ $# -gt 0 ]; do
  case $1 in
    --all) every=1 ;;
    --every) every=${2:?--every needs a number} && shift ;;
    --verb) verbs=${2:?--verb needs update, rollback or repair} && shift ;;
    --jobs) jobs=${2:?--jobs needs a number} && shift ;;
    *)
      echo "usage: crash_sweep.sh [--all | --every N] [--verb update|rollback|repair] [--jobs J]" >&2
      exit 2
      ;;
  esac
  shift
done

# Builds 1 and 2 have 70 data files: enough for the unpacking to take several unzip
# processes. Builds 3 and 4 unpack 64 MB each, so that their unzip processes are still at
# work when the launcher is killed while it waits for them: build 3 in one process, started
# by the main thread, build 4 in several, started by threads of their own.
begin_case "crash setup" "$work/setup"
make_build 1 70 16384
make_build 2 70 16384
make_build 3 8 8388608 /dev/zero
make_build 4 64 1048576 /dev/zero
publish 1
serve
expect_success "install build 1" "已准备好 · 1.0.0" update
keep_root build-1
snapshot "$root/versions" >"$work/build-1.tree"
# The recording runs are real runs: each starts from the state the one before left.
publish 2
record_calls "$work/update.calls" update
expect "the recorded update installed build 2" "$(build_named "$root/active.json")" 2
keep_root build-2
snapshot "$root/versions" >"$work/build-2.tree"
record_calls "$work/rollback.calls" rollback
expect "the recorded rollback made build 1 active" "$(build_named "$root/active.json")" 1
[ "$failed" -eq 0 ] || exit 1

# The unzip processes that unpack into a stage of this root.
unpacking() { { pgrep -f -- "$root/\\.stage-[^ ]*/content" || true; } | xargs -r; }

# crash_case HOME VERB TO NUMBER NAME WHEN: VERB killed before its main thread's call
# NUMBER, the WHEN-th call of NAME; an update installs build TO over build 1, a rollback
# goes back from build 2 to build 1. With NUMBER "unpacking", the update is killed once
# its tools unpack.
crash_case() {
  local home=$1 verb=$2 to=$3 number=$4 name=${5:-} when=${6:-} from=build-1 before
  [ "$verb" = rollback ] && from=build-2
  if [ "$number" = unpacking ]; then
    begin_case "crash $verb to build $to while unpacking" "$home"
    put_root $from
    # On one processor the unzip processes take turns, and so are all still at work.
    local cpu
    cpu=$(awk '/^Cpus_allowed_list:/ { split($2, first, /[-,]/); print first[1] }' \
      /proc/self/status)
    taskset -c "$cpu" "$BRISVALE_UPDATE" "$verb" >"$runs/stdout" 2>"$runs/stderr" &
    local program=$!
    for _ in $(seq 1000); do
      [ -n "$(unpacking)" ] && break
      kill -0 "$program" 2>/dev/null || break
      sleep 0.005
    done
    [ -n "$(unpacking)" ] || echo "note   $scenario: no unpacking seen"
    kill -KILL "$program" 2>/dev/null || true
    status=0
    wait "$program" || status=$?
  else
    begin_case "crash $verb to build $to before call $number ($name #$when)" "$home"
    put_root $from
    strace_run "$name" "$when" signal=SIGKILL "$verb"
  fi
  if [ "$status" -ne 137 ]; then
    echo "note   $scenario: not killed; the run ended with exit status $status"
  fi
  expect_no_children
  expect_whole_state "1 $to"
  # What was installed before is never changed; the build an update installs may be new.
  before=$(cat "$work/$from.tree")
  if [ "$verb" = update ]; then
    check - "build 1 unchanged" \
      [ "$(snapshot "$root/versions" | grep -v "\./build-$to")" = "$before" ]
  else
    check - "builds 1 and 2 unchanged" [ "$(snapshot "$root/versions")" = "$before" ]
  fi
  expect_launches

  if [ "$verb" = rollback ]; then
    expect_success "the next rollback" "已切回上一版本，可直接启动。" rollback
    expect "the next rollback made build 1 active" "$(build_named "$root/active.json")" 1
  fi
  # A package that had arrived whole is kept by its hash until the install that uses it
  # succeeds: the next update checks it again and does not download it a second time.
  local package whole_kept=no
  package=$(package_of "$to")
  if [ "$verb" = update ] &&
    cmp -s "$root/.partial/$(sha256sum "$package" | cut -d' ' -f1).zip" "$package"; then
    whole_kept=yes
  fi
  updater_received update
  expect "the next update: exit status" "$status" 0
  [ "$status" -eq 0 ] || sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
  if [ "$whole_kept" = yes ]; then
    local size
    size=$(stat -c %s "$package")
    expect "the next update: the whole kept package is not downloaded again" \
      "$([ "$received" -lt $((size / 2)) ] && echo yes || echo "no: $received bytes of $size")" yes
  fi
  local version
  version=$(version_of "$to")
  expect "the next update: outcome" \
    "$(case $last_out in "已准备好 · $version" | "已是最新版本 · $version") echo ready ;; *) echo "$last_out" ;; esac)" \
    ready
  expect "the next update: build $to active" "$(build_named "$root/active.json")" "$to"
  expect "the next update: build 1 is the rollback target" "$(build_named "$root/previous.json")" 1
  expect_success "the next update: verify" "校验通过：build $to · $version" verify
  expect_no_leftovers leftovers
}

chosen=0
for verb in $verbs; do
  [ "$verb" != repair ] || continue
  total=$(wc -l <"$work/$verb.calls")
  while read -r number name when kind; do
    if [ "$kind" = w ] || [ $((number % every)) -eq 0 ]; then
      start_case crash_case "$verb" 2 "$number" "$name" "$when"
      chosen=$((chosen + 1))
    fi
  done <"$work/$verb.calls"
  echo "crash $verb: $total system calls in the main thread"
done
finish_cases
# The web root offers builds in the order a publisher releases them: 3 and 4 after 2.
for n in 3 4; do
  publish $n
  start_case crash_case update $n unpacking
  chosen=$((chosen + 1))
  finish_cases
done

# The removal of a build no state file names any more: the update from build 2 (build 1
# the rollback target) to build 5 removes build 1 after its switch. Killed at the calls of
# that removal, what is left of build 1 is either whole or gone once the next writer, a
# rollback, has run, and the next update leaves only the builds the state files name.
begin_case "crash removal setup" "$work/removal-setup"
make_build 5 70 16384
publish 5
put_root build-2
record_calls "$work/removal.calls" update
expect "the recorded update installed build 5" "$(build_named "$root/active.json")" 5
switched=$(call_number "$work/removal.calls" "^rename.*active\\.json")
snapshot "$work/roots/build-2/versions/build-1" >"$work/build-1-folder.tree"
[ "$failed" -eq 0 ] || exit 1
expect "the switch to build 5 found" "$([ "$switched" -gt 0 ] && echo yes)" yes

# Build 1's folder: gone, or exactly as it was, but for the marker a game start or the
# remover's look for a running game leaves.
build_1_whole_or_gone() {
  [ ! -e "$root/versions/build-1" ] ||
    [ "$(snapshot "$root/versions/build-1" | grep -v -E '(^| )\./game\.lock( |$)')" = \
      "$(cat "$work/build-1-folder.tree")" ]
}

removal_case() {
  local home=$1 number=$2 name=$3 when=$4
  begin_case "crash update to build 5 while removing build 1, before call $number ($name #$when)" \
    "$home"
  put_root build-2
  strace_run "$name" "$when" signal=SIGKILL update
  expect_whole_state "2 5"
  expect_success "the next rollback" "已切回上一版本，可直接启动。" rollback
  check - "after the rollback, build 1 is whole or gone" build_1_whole_or_gone
  expect_no_leftovers leftovers
  updater update
  expect "the next update: exit status" "$status" 0
  expect "the next update: build 5 active" "$(build_named "$root/active.json")" 5
  expect "the next update: only the named builds are kept" \
    "$(find "$root/versions" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | xargs)" \
    "build-2 build-5"
  expect_launches
}

removals=0
while read -r number name when kind; do
  if [ "$number" -gt "$switched" ] && [ "$kind" = w ]; then
    removals=$((removals + 1))
    # Every third, and the first ones, where the rename and the flush are.
    if [ "$removals" -le 4 ] || [ $((removals % 3)) -eq 0 ]; then
      start_case removal_case "$number" "$name" "$when"
      chosen=$((chosen + 1))
    fi
  fi
done <"$work/removal.calls"
finish_cases
echo "crash removal: $removals changing calls after the switch"

# The repair of build 6, installed with a chunk index, one of its files deleted and one
# changed: killed at a call, build 6's folder holds the damaged tree or the repaired one,
# whole, and starts; the next repair mends it (or finds it mended) and leaves nothing over.
if [[ " $verbs " == *" repair "* ]]; then
  begin_case "crash repair setup" "$work/repair-setup"
  game=$work/repair-game
  cp -R "$source_root/demo/NewGame.app" "$game"
  for i in $(seq 30); do
    random_file "$game/Contents/Resources/assets/asset-$i.bin" 64
  done
  make_build_from 6 "$game" --delta
  publish 6
  expect_success "install build 6" "已准备好 · 6.0.0" update
  snapshot "$root/versions" >"$work/build-6.tree"
  assets=$root/versions/build-6/NewGame.app/Contents/Resources/assets
  rm "$assets/asset-3.bin"
  printf '\377' | dd of="$assets/asset-9.bin" bs=1 seek=1000 conv=notrunc status=none
  keep_root damaged-6
  snapshot "$root/versions" >"$work/damaged-6.tree"
  record_calls "$work/repair.calls" repair
  expect_success "the recorded repair mended build 6" "校验通过：build 6 · 6.0.0" verify
  [ "$failed" -eq 0 ] || exit 1

  # Build 6's folder as damaged or as installed, but for the marker a game start or the
  # repair's look for a running game leaves.
  damaged_or_repaired() {
    local tree
    tree=$(snapshot "$root/versions" | grep -v -E '(^| )\./build-6/game\.lock( |$)')
    [ "$tree" = "$(cat "$work/damaged-6.tree")" ] || [ "$tree" = "$(cat "$work/build-6.tree")" ]
  }

  repair_case() {
    local home=$1 number=$2 name=$3 when=$4
    begin_case "crash repair of build 6 before call $number ($name #$when)" "$home"
    put_root damaged-6
    strace_run "$name" "$when" signal=SIGKILL repair
    if [ "$status" -ne 137 ]; then
      echo "note   $scenario: not killed; the run ended with exit status $status"
    fi
    expect_no_children
    expect "active.json is build 6's manifest" "$(build_named "$root/active.json")" 6
    check - "build 6 as damaged or as repaired, whole" damaged_or_repaired
    expect_launches
    updater repair
    expect "the next repair: exit status" "$status" 0
    [ "$status" -eq 0 ] || sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
    expect "the next repair: outcome" \
      "$(case $last_out in "已修复 · 6.0.0" | "游戏文件完好，无需修复 · 6.0.0") echo mended ;; *) echo "$last_out" ;; esac)" \
      mended
    expect_success "the next repair: verify" "校验通过：build 6 · 6.0.0" verify
    expect_no_leftovers leftovers
  }

  total=$(wc -l <"$work/repair.calls")
  while read -r number name when kind; do
    if [ "$kind" = w ] || [ $((number % every)) -eq 0 ]; then
      start_case repair_case "$number" "$name" "$when"
      chosen=$((chosen + 1))
    fi
  done <"$work/repair.calls"
  finish_cases
  echo "crash repair: $total system calls in the main thread"
fi
echo "crash: $chosen kills in all, ${SECONDS}s"
finish crash
