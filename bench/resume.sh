#!/usr/bin/env bash
# resume: `brisvale-update update` of a 1 GiB package killed once half of it is on disk, then
# run again: the bytes nginx sent for both over the package's size (goal <= 1.02), ending
# with "resume: ratio R". The program is the one built for the end-to-end tests' publisher,
# as in bench/update.sh. Run through bench/run; an argument sets the number of runs (3).
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-3}
NAME=resume
# shellcheck source=bench/e2e_server.sh
. bench/e2e_server.sh
pid=
cleanup_first() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
}

package=$work/www/releases/packages/bench.zip
size=$(stat -c %s "$package")
export XDG_DATA_HOME=$work/home
export XDG_STATE_HOME=$work/state
kept=$XDG_DATA_HOME/Brisvale/Client/.partial/$(sha256sum "$package" | cut -d' ' -f1).zip
sent() {
  awk '$7 == "/releases/packages/bench.zip" { sum += $10 } END { printf "%.0f\n", sum }' \
    "$work/logs/access.log"
}
# nginx logs a request once it has finished with it, which may be a moment after the client
# has: waits until COUNT requests for the package are logged.
logged() {
  for _ in $(seq 500); do
    [ "$(grep -c ' /releases/packages/bench.zip ' "$work/logs/access.log" || true)" -ge "$1" ] &&
      return 0
    sleep 0.01
  done
  echo "resume: nginx did not log the package's request" >&2
  exit 1
}

ratios=()
for run in $(seq "$runs"); do
  rm -rf "$XDG_DATA_HOME"
  before=$(sent)
  "$program" update >"$work/first.out" 2>&1 &
  pid=$!
  until [ "$(stat -c %s "$kept" 2>/dev/null || echo 0)" -ge $((size / 2)) ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "resume: the update ended before half the package had arrived" >&2
      cat "$work/first.out" >&2
      exit 1
    fi
    sleep 0.01
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  kept_bytes=$(stat -c %s "$kept")
  logged $((2 * run - 1))
  first=$(($(sent) - before))
  if ! "$program" update >"$work/second.out" 2>&1; then
    cat "$work/second.out" >&2
    exit 1
  fi
  logged $((2 * run))
  second=$(($(sent) - before - first))
  ratio=$(awk -v a="$first" -v b="$second" -v s="$size" 'BEGIN { printf "%.4f", (a + b) / s }')
  ratios+=("$ratio")
  printf 'run %d: killed with %d bytes kept (%d sent), then %d sent: %s of the package\n' \
    "$run" "$kept_bytes" "$first" "$second" "$ratio"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
echo "package $size bytes; bytes sent over the package's size, median of $runs runs (goal <= 1.02)"
echo "resume: ratio $median"
