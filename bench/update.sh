#!/usr/bin/env bash
# update: `brisvale-update update` of a 1 GiB package in 2,000 files from nginx over
# loopback HTTPS, the whole program as a player runs it, beside the standard tools doing the
# same work one after the other. The program is the one built for the end-to-end tests'
# publisher, so the server takes that publisher's certificate and port. Run through
# bench/run.
set -euo pipefail
cd "$(dirname "$0")/.."

tree=build/release
env_file=$tree/tests/e2e/e2e.env
publisher=$(sed -n 's/^publisher=//p' "$env_file")
host=$(sed -n 's/^host=//p' "$env_file")
port=$(sed -n 's/^port=//p' "$env_file")
program=$PWD/$tree/tests/e2e/brisvale-update-e2e
data=$tree/bench/data/update
work=$(mktemp -d)
tls=$publisher
. scripts/lib/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "update: preparing the package (once; kept in $data)"
$tree/bench/bench_install prepare install "$data" "$publisher"
mkdir -p "$work/www/releases/packages" "$work/www/releases/preview"
ln "$data/www/releases/packages/bench.zip" "$work/www/releases/packages/bench.zip" 2>/dev/null ||
  cp "$data/www/releases/packages/bench.zip" "$work/www/releases/packages/bench.zip"
cp "$data/manifest.json" "$work/www/releases/preview/macos-arm64.json"
if ! start_nginx "$port" releases/preview/macos-arm64.json; then
  echo "update: nginx did not start on 127.0.0.1:$port (BRISVALE_E2E_PORT of $tree):" >&2
  cat "$work/logs/error.log" >&2
  exit 1
fi
$tree/bench/bench_install update "$work" "$publisher/ca.pem" \
  "$host:443:127.0.0.1:$port" "$program" "$@"
