#!/usr/bin/env bash
# rollback: the window's rollback (the lock, reading and verifying "previous.json", the
# atomic write of "active.json" with the flushes of file and folder) on a quiet disk and on
# a busy one, where other processes write and flush gigabytes to the same file system, on
# the build tree's file system and on a tmpfs. Each setting runs ROUNDS rounds of RUNS
# rollbacks and prints the medians over the rounds of each round's median, 90th percentile
# and longest time: of the rollback itself, and of its hold on the window's main thread
# (see bench/rollback_bench.cpp). Ends with "rollback: ratio R", R the longest hold of the
# main thread on the busy disk over one frame (16.7 ms): below 1, the window misses no frame
# for a rollback. Run through bench/run; ROUNDS and RUNS in the environment (5 and 51).
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${ROUNDS:-5}
runs=${RUNS:-51}
program=build/release/bench/bench_rollback
disk=$(mktemp -d -p build/release/bench)
memory=
writers=()
stop_writers() {
  if [ ${#writers[@]} -gt 0 ]; then
    kill "${writers[@]}" 2>/dev/null || true
    wait "${writers[@]}" 2>/dev/null || true
  fi
  writers=()
}
cleanup() {
  stop_writers
  rm -rf "$disk" ${memory:+"$memory"}
}
trap cleanup EXIT

# Writes FILE again and again with dd and the arguments after it, until it is stopped.
writer() {
  local file=$1 child=
  shift
  trap 'if [ -n "$child" ]; then kill "$child" 2>/dev/null; fi; exit 0' TERM
  while :; do
    dd if=/dev/zero of="$file" "$@" status=none &
    child=$!
    wait "$child" || true
  done
}

# Makes the file system of FOLDER busy: four writers of MIB MiB each flushed at its end,
# and one of small synchronous writes that keeps the journal committing.
start_writers() {
  local folder=$1 mib=$2
  for k in 1 2 3 4; do
    writer "$folder/ballast$k" bs=1M count="$mib" conv=fsync &
    writers+=($!)
  done
  writer "$folder/small" bs=4k count=2000 oflag=dsync &
  writers+=($!)
  sleep 2
}

# Prints the medians over the rounds for one setting, and keeps the figure the ratio needs.
measure() {
  local label=$1 folder=$2
  local results
  results=$(for _ in $(seq "$rounds"); do "$program" "$folder/root" "$runs"; done)
  printf '%s\n' "$results" | awk -v label="$label" '
    function median(list,   n, sorted, i, j, value) {
      n = split(list, sorted, " ")
      for (i = 2; i <= n; i++) {
        value = sorted[i] + 0
        for (j = i - 1; j >= 1 && sorted[j] + 0 > value; j--) sorted[j + 1] = sorted[j]
        sorted[j + 1] = value
      }
      return n % 2 ? sorted[(n + 1) / 2] : (sorted[n / 2] + sorted[n / 2 + 1]) / 2
    }
    { med[$1] = med[$1] " " $2; p90[$1] = p90[$1] " " $3; top[$1] = top[$1] " " $4 }
    END {
      printf "%-18s rollback   median %8.3f ms  p90 %8.3f ms  longest %8.3f ms\n", label,
        median(med["rollback"]), median(p90["rollback"]), median(top["rollback"])
      printf "%-18s main thread held     %8.3f ms      %8.3f ms          %8.3f ms\n", "",
        median(med["main-thread"]), median(p90["main-thread"]), median(top["main-thread"])
      printf "%s %s\n", median(top["main-thread"]), median(top["rollback"]) > "/dev/fd/3"
    }' 3>"$disk/held"
}

echo "rollback: $rounds rounds of $runs rollbacks each; medians over the rounds"
measure "disk, quiet" "$disk"
start_writers "$disk" 1024
measure "disk, busy" "$disk"
read -r held longest <"$disk/held"
stop_writers
rm -f "$disk"/ballast* "$disk/small"

if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  memory=$(mktemp -d -p /dev/shm)
  measure "tmpfs, quiet" "$memory"
  start_writers "$memory" 256
  measure "tmpfs, busy" "$memory"
  stop_writers
fi

awk -v held="$held" -v longest="$longest" 'BEGIN {
  frame = 1000 / 60
  printf "one frame: %.1f ms; the longest rollback on the busy disk: %.1f frames\n", frame,
    longest / frame
  printf "rollback: ratio %.3f\n", held / frame
}'
