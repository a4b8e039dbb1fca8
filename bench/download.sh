#!/usr/bin/env bash
# download: Download of a 1 GiB package from nginx over HTTPS on loopback, progress reported,
# beside `curl -o` of the same URL from the same server. Run through bench/run, which builds.
# `bench/run download throttled [RUNS]` sends 256 MiB at 40 MiB/s instead (nginx's
# limit_rate), a link slower than the client: both sides should take the link's own time.
set -euo pipefail
cd "$(dirname "$0")/.."

bytes=$((1 << 30))
what="1 GiB"
if [ "${1:-}" = throttled ]; then
  shift
  bytes=$((256 << 20))
  package_rate=40m
  what="256 MiB at 40 MiB/s"
fi
host=cdn.brisvale.test
work=$(mktemp -d)
. scripts/lib/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www/releases/packages" "$work/out"
truncate -s "$bytes" "$work/www/releases/packages/bench.zip"
serve_www releases/packages/bench.zip

echo "download: $what from nginx on 127.0.0.1:$port over HTTPS, curl -o against Download"
build/release/bench/bench_download "https://$host/releases/packages/bench.zip" "$work/ca.pem" \
  "$host:443:127.0.0.1:$port" "$work/out" "$bytes" "$@"
