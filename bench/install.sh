#!/usr/bin/env bash
# install: a whole install of a 1 GiB package in 2,000 files from nginx over loopback HTTPS,
# beside the standard tools doing the same work one after the other. Run through bench/run.
# With shape=many in the environment (bench/install-many.sh), the package holds 100,000
# small files instead.
set -euo pipefail
cd "$(dirname "$0")/.."

shape=${shape:-install}
host=cdn.brisvale.test
data=build/release/bench/data/$shape
work=$(mktemp -d)
. scripts/lib/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "install: preparing the package (once; kept in $data)"
build/release/bench/bench_install prepare "$shape" "$data"
mkdir -p "$work/www/releases/packages"
ln "$data/www/releases/packages/bench.zip" "$work/www/releases/packages/bench.zip" 2>/dev/null ||
  cp "$data/www/releases/packages/bench.zip" "$work/www/releases/packages/bench.zip"
serve_www releases/packages/bench.zip
build/release/bench/bench_install install "$shape" "$data" "$work" "$work/ca.pem" \
  "$host:443:127.0.0.1:$port" "$@"
