#!/usr/bin/env bash
# delta: an update of 1 GiB that changes about 5 % of it, by chunks beside the whole
# download, from nginx over loopback HTTPS. Run through bench/run.
# `bench/run delta throttled [RUNS]` sends each connection at most 40 MiB/s (nginx's
# limit_rate), a fast home line where loopback is faster than the disk.
set -euo pipefail
cd "$(dirname "$0")/.."

# bench/repair.sh runs the repair of build 2 on the same server: `delta.sh repair [RUNS]`.
mode=run
if [ "${1:-}" = repair ]; then
  mode=repair
  shift
fi
rate=()
if [ "${1:-}" = throttled ]; then
  package_rate=40m
  rate=("${2:-3}" $((40 << 20)))
  set --
  echo "delta: the package's folder sent at 40 MiB/s a connection"
fi
host=cdn.brisvale.test
data=build/release/bench/data/delta
work=$(mktemp -d)
. scripts/lib/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "$mode: preparing builds 1 and 2 (once; kept in $data)"
build/release/bench/bench_delta prepare "$data"
mkdir -p "$work/www/releases/packages"
for file in bench-1.zip bench-2.zip bench-2.zip.cidx; do
  ln "$data/www/releases/packages/$file" "$work/www/releases/packages/$file" 2>/dev/null ||
    cp "$data/www/releases/packages/$file" "$work/www/releases/packages/$file"
done
serve_www releases/packages/bench-2.zip.cidx
build/release/bench/bench_delta "$mode" "$data" "$work/ca.pem" "$host:443:127.0.0.1:$port" \
  "$work/logs/access.log" "${rate[@]}" "$@"
