#!/usr/bin/env bash
# repair: `Updater::repair` of build 2 of the delta benchmark (1 GiB in 2,000 files, its
# manifest with a chunk index) after about 1 % of its bytes were damaged, from nginx over
# loopback HTTPS: the bytes sent over the damaged bytes (goal <= 1.5), ending with
# "repair: ratio R". Run through bench/run; an argument sets the number of runs (3).
set -euo pipefail
cd "$(dirname "$0")/.."

host=cdn.brisvale.test
data=build/release/bench/data/delta
work=$(mktemp -d)
. scripts/lib/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "repair: preparing the build (once; kept in $data, shared with the delta benchmark)"
build/release/bench/bench_delta prepare "$data"
mkdir -p "$work/www/releases/packages"
for file in bench-2.zip bench-2.zip.cidx; do
  ln "$data/www/releases/packages/$file" "$work/www/releases/packages/$file" 2>/dev/null ||
    cp "$data/www/releases/packages/$file" "$work/www/releases/packages/$file"
done
serve_www releases/packages/bench-2.zip.cidx
build/release/bench/bench_delta repair "$data" "$work/ca.pem" "$host:443:127.0.0.1:$port" \
  "$work/logs/access.log" "$@"
