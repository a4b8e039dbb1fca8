#!/usr/bin/env bash
# seal: the code-seal check of an unpacked 1 GiB bundle in 2,000 files beside one
# `openssl dgst -sha256` process over the same files. Run through bench/run.
set -euo pipefail
cd "$(dirname "$0")/.."

data=build/release/bench/data/install
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/release/bench/bench_install prepare "$data"
build/release/bench/bench_install seal "$data" "$work" "$@"
