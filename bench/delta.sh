#!/usr/bin/env bash
# delta: updates by chunks beside the whole download, from nginx over loopback HTTPS, for
# four scenarios (a 5 % patch, a build-number-only change, a change inside a deflated
# member, small scattered edits). Run through bench/run.
#   bench/run delta [RUNS [GAP]]              loopback: its bound is the local work
#   bench/run delta shared [RUNS [GAP [RTT]]]  one link shared by all connections: a
#       forwarder in front of nginx (bench/shared_link.py), 40 MiB/s and RTT ms (20) added
#       round trip
#   bench/run delta throttled [RUNS]           nginx's limit_rate, 40 MiB/s a connection
#   bench/run delta noranges [shared] [RUNS]   a server that answers ranges with the whole
#       file (nginx's max_ranges 0): the bytes served, the cut probe's included, over the
#       package's size (goal <= 1.005)
# GAP sets the ranges' merging gap in bytes, for measuring that choice.
# bench/repair.sh runs the repair on the same server set-up, on a build of its own (1 GiB in
# 1,024 files, kept in build/release/bench/data/repair): `delta.sh repair [RUNS]`.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=loopback
if [ "${1:-}" = repair ]; then
  mode=repair
  shift
fi
if [ "${1:-}" = noranges ]; then
  package_ranges=off
  shift
  echo "delta: the server answers ranges with the whole file; goal: fetched <= 1.005 of the package"
fi
case "${1:-}" in
  throttled | shared)
    mode=$1
    shift
    ;;
esac
runs=${1:-3}
gap=${2:-0}
rtt=${3:-20}
rate=0
if [ "$mode" = throttled ]; then
  package_rate=40m
  rate=$((40 << 20))
  runs=${1:-3}
  gap=0
  echo "delta: the package's folder sent at 40 MiB/s a connection"
elif [ "$mode" = shared ]; then
  runs=${1:-1}
  echo "delta: one link of 40 MiB/s for all connections, $rtt ms added round trip"
fi
host=cdn.brisvale.test
data=build/release/bench/data/delta-scenarios
work=$(mktemp -d)
link_pid=
. scripts/lib/nginx.sh
cleanup() {
  if [ -n "$link_pid" ]; then
    kill "$link_pid" 2>/dev/null || true
    wait "$link_pid" 2>/dev/null || true
  fi
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

if [ "$mode" = repair ]; then
  data=build/release/bench/data/repair
  echo "repair: preparing its build of 1 GiB (once; kept in $data)"
  build/release/bench/bench_delta prepare-repair "$data"
  served=(bench-1.zip bench-1.zip.cidx)
else
  echo "delta: preparing builds 1 to 5 (once; kept in $data)"
  build/release/bench/bench_delta prepare "$data"
  for n in 2 3 4 5; do
    [ -s "$data/floor-bench-$n.zip" ] ||
      bench/zip_floor.py "$data/www/releases/packages/bench-1.zip" \
        "$data/www/releases/packages/bench-$n.zip" >"$data/floor-bench-$n.zip"
  done
  served=(bench-1.zip bench-{2,3,4,5}.zip bench-{2,3,4,5}.zip.cidx)
fi
packages=$data/www/releases/packages
mkdir -p "$work/www/releases/packages"
for file in "${served[@]}"; do
  ln "$packages/$file" "$work/www/releases/packages/$file" 2>/dev/null ||
    cp "$packages/$file" "$work/www/releases/packages/$file"
done
serve_www "releases/packages/${served[-1]}"
target=$port
if [ "$mode" = shared ]; then
  bench/shared_link.py 0 "$port" $((40 << 20)) "$rtt" >"$work/link.out" &
  link_pid=$!
  for _ in $(seq 100); do
    grep -q '^listening' "$work/link.out" 2>/dev/null && break
    sleep 0.05
  done
  target=$(awk '/^listening/ { print $2 }' "$work/link.out")
  [ -n "$target" ] || {
    echo "delta: the shared link did not start" >&2
    exit 1
  }
fi
if [ "$mode" = repair ]; then
  build/release/bench/bench_delta repair "$data" "$work/ca.pem" "$host:443:127.0.0.1:$target" \
    "$work/logs/access.log" "$runs"
  exit
fi
build/release/bench/bench_delta run "$data" "$work/ca.pem" "$host:443:127.0.0.1:$target" \
  "$work/logs/access.log" "$runs" "$rate" "$gap"
