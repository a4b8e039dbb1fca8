# shellcheck shell=bash disable=SC2034 # the variables are for the script that sources this
# Sourced by bench/update.sh and bench/resume.sh: the end-to-end tests' publisher (its
# certificate, host and port, which the -e2e program is built for) serving the 1 GiB
# package of the install benchmark and its manifest from nginx over loopback HTTPS. NAME,
# set by the caller, starts its messages. Sets tree, publisher, host, port, program, data,
# work and the cleanup of what it started; a caller with more to end redefines cleanup_first.
tree=build/release
env_file=$tree/tests/e2e/e2e.env
publisher=$(sed -n 's/^publisher=//p' "$env_file")
host=$(sed -n 's/^host=//p' "$env_file")
port=$(sed -n 's/^port=//p' "$env_file")
program=$PWD/$tree/tests/e2e/brisvale-update-e2e
data=$tree/bench/data/update
work=$(mktemp -d)
tls=$publisher
# shellcheck source=scripts/lib/nginx.sh
. scripts/lib/nginx.sh
cleanup_first() { :; }
cleanup() {
  cleanup_first
  stop_nginx
  rm -rf "$work"
}
trap cleanup EXIT

echo "$NAME: preparing the package (once; kept in $data)"
$tree/bench/bench_install prepare install "$data" "$publisher"
mkdir -p "$work/www/releases/packages" "$work/www/releases/preview"
ln "$data/www/releases/packages/bench.zip" "$work/www/releases/packages/bench.zip" 2>/dev/null ||
  cp "$data/www/releases/packages/bench.zip" "$work/www/releases/packages/bench.zip"
cp "$data/manifest.json" "$work/www/releases/preview/macos-arm64.json"
if ! start_nginx "$port" releases/preview/macos-arm64.json; then
  echo "$NAME: nginx did not start on 127.0.0.1:$port (BRISVALE_E2E_PORT of $tree):" >&2
  cat "$work/logs/error.log" >&2
  exit 1
fi
