#!/usr/bin/env bash
# download: Download of a 1 GiB package from nginx over HTTPS on loopback, progress reported,
# beside `curl -o` of the same URL from the same server. Run through bench/run, which builds.
set -euo pipefail
cd "$(dirname "$0")/.."

bytes=$((1 << 30))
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

echo "download: 1 GiB from nginx on 127.0.0.1:$port over HTTPS, curl -o against Download"
build/release/bench/bench_download "https://$host/releases/packages/bench.zip" "$work/ca.pem" \
  "$host:443:127.0.0.1:$port" "$work/out" "$bytes" "$@"
