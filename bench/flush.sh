#!/usr/bin/env bash
# flush: a freshly unpacked 1 GiB build in 2,000 files flushed to disk file by file on
# several threads, as the install does, beside `sync -f` (syncfs) of its file system; each
# with and without the early write-back during the unpacking. Run through bench/run. The
# work folder lies in the build tree, on the file system an install root would be on.
set -euo pipefail
cd "$(dirname "$0")/.."

data=build/release/bench/data/install
work=$(mktemp -d -p build/release/bench)
trap 'rm -rf "$work"' EXIT
build/release/bench/bench_install prepare install "$data"
build/release/bench/bench_install flush "$data" "$work" "$@"
