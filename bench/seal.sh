#!/usr/bin/env bash
# seal: the code-seal check of an unpacked 1 GiB bundle in 2,000 files beside one
# `openssl dgst -sha256` process over the same files. Run through bench/run. With shape=many
# in the environment, the bundle of 100,000 small files that install-many unpacks.
set -euo pipefail
cd "$(dirname "$0")/.."

shape=${shape:-install}
data=build/release/bench/data/$shape
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build/release/bench/bench_install prepare "$shape" "$data"
build/release/bench/bench_install seal "$data" "$work" "$@"
