#!/usr/bin/env bash
# install-large: whole installs of packages of 1 GiB and 16 GiB in 4 MiB files from nginx
# over loopback HTTPS, each beside the standard tools, printing every step's time and the
# install's peak resident memory, which must not grow with the package. A size for which the
# disk lacks room is skipped with a message. Run through bench/run; arguments are the sizes
# in GiB (default 1 16) and RUNS=N (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

host=cdn.brisvale.test
data=build/release/bench/data
work=$(mktemp -d -p "$PWD/build/release/bench")
. scripts/lib/nginx.sh
cleanup() {
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1 16)
mkdir -p "$work/www/releases/packages"
echo probe >"$work/www/probe"
serve_www probe
build/release/bench/bench_install large "$data" "$work" "$work/ca.pem" \
  "$host:443:127.0.0.1:$port" "${sizes[@]}"
