#!/usr/bin/env bash
# repair: `Updater::repair` of build 2 of the delta benchmark (1 GiB in 2,000 files, its
# manifest with a chunk index) after about 1 % of its bytes were damaged, from nginx over
# loopback HTTPS: the bytes sent over the damaged bytes (goal <= 1.5), ending with
# "repair: ratio R". Run through bench/run; an argument sets the number of runs (3). The
# delta benchmark's script prepares the builds and serves them.
set -euo pipefail
exec "$(dirname "$0")/delta.sh" repair "$@"
