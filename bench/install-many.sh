#!/usr/bin/env bash
# install-many: a whole install of a package of 100,000 files of 1 to 64 KiB (about 2 GiB)
# from nginx over loopback HTTPS, beside the standard tools doing the same work one after
# the other; also files per second. Run through bench/run.
shape=many exec "$(dirname "$0")/install.sh" "$@"
