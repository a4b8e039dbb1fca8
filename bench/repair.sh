#!/usr/bin/env bash
# repair: `Updater::repair` of a build of its own (1 GiB in 1,024 files that do not compress,
# its manifest with a chunk index, prepared once in build/release/bench/data/repair) after
# about 1 % of its bytes were damaged, from nginx over loopback HTTPS: the bytes sent over
# the damaged bytes (goal <= 1.5), ending with "repair: ratio R". Run through bench/run; an
# argument sets the number of runs (3). The delta benchmark's script prepares the build and
# serves it.
set -euo pipefail
exec "$(dirname "$0")/delta.sh" repair "$@"
