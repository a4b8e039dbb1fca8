#!/usr/bin/env bash
# update: `brisvale-update update` of a 1 GiB package in 2,000 files from nginx over
# loopback HTTPS, the whole program as a player runs it, beside the standard tools doing the
# same work one after the other. The program is the one built for the end-to-end tests'
# publisher, so the server takes that publisher's certificate and port. Run through
# bench/run.
set -euo pipefail
cd "$(dirname "$0")/.."

NAME=update
# shellcheck source=bench/e2e_server.sh
. bench/e2e_server.sh
$tree/bench/bench_install update "$work" "$publisher/ca.pem" \
  "$host:443:127.0.0.1:$port" "$program" "$@"
