# shellcheck shell=bash
# What the fault-injection tests share, on top of the end-to-end helpers: the list of known
# faults, cases run side by side in private install roots, strace runs of the main thread of
# brisvale-update-e2e, and the checks every interrupted or failed run must pass.
#
# A check that fails because of a fault listed in known-faults prints "known" instead of
# "FAILED" and does not fail the test; the checks after it in the same case follow from it
# and count as known too. BRISVALE_KNOWN_FAULTS, when set, replaces the list (empty: every
# check counts).
faults_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=tests/e2e/lib.sh
. "$faults_here/../e2e/lib.sh"

if [ "${BRISVALE_KNOWN_FAULTS+set}" = set ]; then
  known_faults=$BRISVALE_KNOWN_FAULTS
else
  known_faults=$(sed 's/#.*//' "$faults_here/known-faults" | awk 'NF { print $1 }' | xargs)
fi
known=0
case_fault=

# A failure inside a case that already met a known fault follows from it.
not_ok() {
  if [ -n "$case_fault" ]; then
    echo "known  $scenario: $1 (follows from $case_fault)"
    known=$((known + 1))
  else
    echo "FAILED $scenario: $1" | tee -a "$work/failures"
    failed=$((failed + 1))
  fi
}

# fault TAG WHAT: the check WHAT failed, showing the fault TAG ("-": no known fault).
fault() {
  if [[ " $known_faults " == *" $1 "* ]]; then
    echo "known  $scenario: $2 [$1]"
    known=$((known + 1))
    case_fault=$1
    echo "$1" >>"$work/known-seen"
  elif [ "$1" = - ]; then
    not_ok "$2"
  else
    not_ok "$2 [$1]"
  fi
}

# check TAG WHAT COMMAND...: the command succeeds; else the fault TAG.
check() {
  local tag=$1 what=$2
  shift 2
  if "$@"; then
    ok "$what"
  else
    fault "$tag" "$what"
  fi
}

# begin_case NAME HOME: the checks that follow are one case, on the install root under the
# fresh data folder HOME; the programs' output goes there too.
begin_case() {
  scenario=$1
  case_fault=
  rm -rf "$2"
  mkdir -p "$2"
  export XDG_DATA_HOME=$2
  root=$XDG_DATA_HOME/Brisvale/Client
  # A support log of the case's own: cases run side by side, and one writer waiting for
  # another's lock, or a log rotated in one run and not in the next, would change the
  # system calls a recorded run is replayed by.
  export XDG_STATE_HOME=$2/state
  runs=$2
}

# keep_root NAME / put_root NAME: a copy of the install root as it is now, and the install
# root made that copy again.
keep_root() {
  rm -rf "$work/roots/$1"
  mkdir -p "$work/roots"
  cp -a "$root" "$work/roots/$1"
}
put_root() {
  rm -rf "$root"
  mkdir -p "$(dirname "$root")"
  cp -a "$work/roots/$1" "$root"
}

# build_named FILE: the build whose manifest FILE holds byte for byte, or "-" for a missing
# file and "?" for anything else.
build_named() {
  if [ ! -e "$1" ]; then
    echo -
    return
  fi
  local dir
  for dir in "$work"/builds/*; do
    if cmp -s "$1" "$dir/manifest.json"; then
      basename "$dir"
      return
    fi
  done
  echo "?"
}

# A live process working in a stage folder of this root: a tool the launcher started.
stage_processes() { { pgrep -f -- "$root/\\.stage-" || true; } | xargs -r; }

# kill_pending PID: the kernel has a kill on its way to PID, which it has not acted on yet.
kill_pending() {
  local field mask
  while read -r field mask; do
    case $field in
      SigPnd: | ShdPnd:) ((16#$mask & 16#100)) && return 0 ;;
    esac
  done 2>/dev/null <"/proc/$1/status"
  return 1
}

# The tools among PIDS that nothing is ending: not gone, and no kill pending.
unended() {
  local pid
  for pid in "$@"; do
    [ -d "/proc/$pid" ] && ! kill_pending "$pid" && echo "$pid"
  done | xargs -r
}

# expect_no_children: no tool started by a launcher that has ended still runs in the root.
# The launcher's end sends its tools their kill, but a tool busy in the kernel (waiting for
# the disk) acts on it only when it comes back: those are waited for a while, and are not
# a fault. Those that nothing ends are, and are waited for too (and ended if they take
# long), so that the next checks see a quiet root.
expect_no_children() {
  local pids outliving=
  for _ in $(seq 100); do
    pids=$(stage_processes)
    # shellcheck disable=SC2086 # one pid a word
    outliving=$(unended $pids)
    if [ -z "$pids" ] || [ -n "$outliving" ]; then
      break
    fi
    sleep 0.05
  done
  if [ -z "$outliving" ]; then
    ok "no tool outlived the launcher"
    return
  fi
  fault children-outlive "no tool outlived the launcher"
  detail "still running: $(pgrep -a -f -- "$root/\\.stage-" | cut -c1-160 | paste -sd';')"
  for _ in $(seq 100); do
    [ -z "$(stage_processes)" ] && return
    sleep 0.1
  done
  # shellcheck disable=SC2046 # one pid a word
  kill $(stage_processes) 2>/dev/null || true
}

# expect_no_leftovers TAG [BUILD [WHEN]]: the install root holds only what its layout names:
# the state files, the lock file and the version folders; no stage folder, no temporary file
# of a write. With BUILD, the kept download of build BUILD's package may be there too: an
# install that failed or was killed before its download moved into the stage keeps the
# bytes it has for the next one, and only those of that package. Anything else is the
# fault TAG. WHEN starts the check's text ("the next update: ").
expect_no_leftovers() {
  local extra kept=${2:-} what="${3:-}nothing left over in the install root"
  if [ -n "$kept" ]; then
    what+=" (the kept download of build $kept allowed)"
  else
    what+=" (no kept download either)"
  fi
  extra=$(find "$root" -mindepth 1 -maxdepth 1 ! -name active.json ! -name previous.json \
    ! -name update.lock ! -name versions ${kept:+! -name .partial} -printf '%f\n'
  find "$root/versions" -mindepth 1 -maxdepth 1 ! -name 'build-[0-9]*' -printf 'versions/%f\n' \
    2>/dev/null || true)
  if [ -n "$kept" ] && [ -e "$root/.partial" ]; then
    local package
    package=$(sha256sum "$(package_of "$kept")" | cut -d' ' -f1).zip
    if [ -d "$root/.partial" ] && [ ! -L "$root/.partial" ]; then
      extra+=$(find "$root/.partial" -mindepth 1 -maxdepth 1 ! \( -name "$package" -type f \) \
        -printf '\n.partial/%f')
    else
      extra+=$'\n.partial'
    fi
    extra=${extra#$'\n'}
  fi
  if [ -z "$extra" ]; then
    ok "$what"
  else
    fault "$1" "$what"
    local left
    mapfile -t left <<<"$extra"
    detail "${left[@]/#/left: }"
  fi
}

# expect_launches: `launch` starts the active build's game with -SaveToUserDir. The game
# outlives the launch and writes to its standard output: it gets a folder of its own, and
# is waited for.
expect_launches() {
  local data=$XDG_DATA_HOME/NewGame runs=$runs/launch
  rm -f "$data/arguments" "$data/pid"
  mkdir -p "$runs"
  updater launch
  expect "launch: exit status" "$status" 0
  [ "$status" -eq 0 ] || sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
  # The game is started by then, but a busy machine may take its time to run it.
  for _ in $(seq 500); do
    [ -s "$data/pid" ] && break
    sleep 0.02
  done
  expect "launch: the game started" "$(cat "$data/arguments" 2>/dev/null)" "-SaveToUserDir"
  local game
  game=$(cat "$data/pid" 2>/dev/null || true)
  # Until it has ended (a zombie has).
  for _ in $(seq 100); do
    [[ -n $game && $(ps -o stat= -p "$game" 2>/dev/null) == [^Z]* ]] || break
    sleep 0.02
  done
}

# expect_whole_state BUILDS [TAG]: "active.json" and "previous.json" (when present) are
# each the manifest of one of BUILDS, byte for byte, and each names a version folder with
# its game; `status` reads them, and `verify` passes for the active build. A missing folder
# or a failed verify is the fault TAG. Sets active_build.
expect_whole_state() {
  local builds=" $1 " file
  active_build=$(build_named "$root/active.json")
  for file in active.json previous.json; do
    local named
    named=$(build_named "$root/$file")
    if [ "$file" = previous.json ] && [ "$named" = - ]; then
      continue
    fi
    expect "$file is a whole manifest of build${builds% }" \
      "$([[ $builds == *" $named "* ]] && echo yes || echo "no: $named")" yes
    if [[ $builds == *" $named "* ]]; then
      check "${2:--}" "$file names a present build (build-$named)" \
        test -d "$root/versions/build-$named/NewGame.app"
    fi
  done
  updater status
  expect "status: exit status" "$status" 0
  expect "status names the active build" "$(sed -n 2p "$runs/stdout")" \
    "已安装：build $active_build · $(version_of "$active_build")"
  updater verify
  if [ "$status" -eq 0 ] &&
    [ "$last_out" = "校验通过：build $active_build · $(version_of "$active_build")" ]; then
    ok "verify: build $active_build is whole"
  else
    fault "${2:--}" "verify: build $active_build is whole"
    sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
  fi
}

# --- cases side by side ----------------------------------------------------------------------

# Cases side by side: one for each processor, at most four.
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
case_count=0
case_pids=()

# Keeps in case_pids only the cases still running.
prune_cases() {
  local pid running=()
  for pid in "${case_pids[@]}"; do
    if kill -0 "$pid" 2>/dev/null; then
      running+=("$pid")
    fi
  done
  case_pids=("${running[@]}")
}

# start_case FUNCTION ARGS...: runs FUNCTION HOME ARGS in the background with its output in
# a log of its own, at most $jobs at a time. FUNCTION runs the checks of one case on the
# fresh data folder HOME.
start_case() {
  prune_cases
  while [ "${#case_pids[@]}" -ge "$jobs" ]; do
    wait -n "${case_pids[@]}" || true
    prune_cases
  done
  case_count=$((case_count + 1))
  local dir=$work/cases/$case_count
  mkdir -p "$dir"
  (
    "$1" "$dir/home" "${@:2}" >"$dir/log" 2>&1
    # Only a failed case's install root is kept for a look.
    grep -q '^FAILED ' "$dir/log" || rm -rf "${dir:?}/home"
    echo "case done" >>"$dir/log"
  ) &
  case_pids+=($!)
}

# finish_cases: waits for the cases started since the last call, prints their logs in order
# and adds up their checks. A case that stopped before its end counts as failed. Logs of
# cases without a failure are removed with their folders.
cases_finished=0
finish_cases() {
  local i log pid
  for pid in "${case_pids[@]}"; do
    wait "$pid" || true
  done
  case_pids=()
  for i in $(seq $((cases_finished + 1)) "$case_count"); do
    log=$work/cases/$i/log
    grep -v '^case done$' "$log" || true
    passed=$((passed + $(grep -c '^ok ' "$log" || true)))
    known=$((known + $(grep -c '^known ' "$log" || true)))
    failed=$((failed + $(grep -c '^FAILED ' "$log" || true)))
    if ! grep -q '^case done$' "$log"; then
      echo "FAILED case $i stopped before its end" | tee -a "$work/failures"
      failed=$((failed + 1))
    elif ! grep -q '^FAILED ' "$log"; then
      rm -rf "$work/cases/$i"
    fi
  done
  cases_finished=$case_count
}

# finish NAME: the summary line, with the known faults that showed; the exit status.
finish() {
  local seen=
  [ ! -f "$work/known-seen" ] || seen=$(sort -u "$work/known-seen" | xargs)
  echo "$1: $passed checks passed, $failed failed, $known failed as known faults${seen:+ ($seen)}"
  [ "$failed" -eq 0 ]
}

# --- strace -----------------------------------------------------------------------------------

# strace as "${traced[@]}": the leak checker of a sanitizer build cannot work in a traced
# program and would end it with a fatal error of its own; the other checks stay on. Started
# in the background, $! is strace's own process.
traced=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" strace)

# record_calls FILE VERB: runs VERB under strace and writes the system calls of its main
# thread to FILE, one line each: its number, its name, which call of that name it is, and
# "w" when it changes something in the install root, starts or waits for a tool, or waits
# for a thread, else "-". Only the main thread is traced: the downloading and unpacking
# threads and the tools are left alone.
record_calls() {
  local file=$1
  shift
  "${traced[@]}" -o "$file.trace" -qq -y -s 0 "$BRISVALE_UPDATE" "$@" >/dev/null 2>&1 || true
  awk -v root="$root" '
    /^[a-z_0-9]+\(/ {
      name = $0
      sub(/\(.*/, "", name)
      seen[name]++
      w = "-"
      if (index($0, root) &&
          (name ~ /^(mkdir|mkdirat|rename|renameat|renameat2|unlink|unlinkat|rmdir|fsync|fdatasync|flock|write|pwrite64|ftruncate|linkat|symlinkat)$/ ||
           (name ~ /^open(at)?$/ && /O_CREAT/)))
        w = "w"
      if ((name ~ /^(clone|clone3)$/ && /CLONE_VFORK/) || name ~ /^(vfork|wait4|waitid)$/ ||
          (name == "futex" && /FUTEX_WAIT/))
        w = "w"
      print ++n, name, seen[name], w
    }' "$file.trace" >"$file"
}

# call_number FILE PATTERN: the number record_calls gave in FILE to the first call whose
# traced line matches the awk pattern PATTERN; 0 for none.
call_number() {
  awk -v pattern="$2" '
    /^[a-z_0-9]+\(/ {
      n++
      if ($0 ~ pattern) { print n; found = 1; exit }
    }
    END { if (!found) print 0 }' "$1.trace"
}

# updater_received VERB...: runs VERB as updater does, under strace, and sets received to
# the bytes its threads read from TCP sockets: what it downloaded, TLS included.
updater_received() {
  local trace=$runs/received.trace
  updater_prefix=("${traced[@]}" -f -qq -yy -s 0 -e "trace=read,recvfrom,recvmsg" -e signal=none
    -o "$trace")
  updater "$@"
  updater_prefix=()
  # A call another thread interrupts is split over two lines; the first names the socket.
  # shellcheck disable=SC2034 # read by the callers
  received=$(awk '
    / unfinished \.\.\.>$/ { tcp[$1] = /<TCP/; next }
    /<\.\.\. [a-z]+ resumed>/ { if (tcp[$1] && $NF ~ /^[0-9]+$/) sum += $NF; next }
    /<TCP/ && $NF ~ /^[0-9]+$/ { sum += $NF }
    END { print sum + 0 }' "$trace")
}

# strace_run NAME WHEN INJECTION VERB...: runs VERB with INJECTION (for example
# signal=SIGKILL or error=EIO) at the WHEN-th call of the system call NAME in its main
# thread. Sets status like updater.
strace_run() {
  local name=$1 when=$2 injection=$3
  shift 3
  set +e
  # strace ends itself with the signal that ended the program; the shell's report of that
  # is kept off the output.
  {
    "${traced[@]}" -o /dev/null -qq -e trace="$name" -e inject="$name:$injection:when=$when" \
      "$BRISVALE_UPDATE" "$@" >"$runs/stdout" 2>"$runs/stderr"
  } 2>/dev/null
  status=$?
  set -e
  last_out=$(tail -n 1 "$runs/stdout")
  last_err=$(tail -n 1 "$runs/stderr")
}
