# shellcheck shell=bash disable=SC2154 # scenario is the caller's
# What the end-to-end scenarios and the fault-injection tests share: the test publisher's
# builds and web root, nginx on the loopback port compiled into the -e2e programs, the
# runs of brisvale-update-e2e and the checks on the install root. Source it with `scenario`
# set to the name each check line starts with; it makes the private folder $work and the
# install root $root, and its EXIT trap stops nginx, calls `cleanup_more` when the script
# defines one, and removes $work unless a check failed.
#
# CTest sets: BRISVALE_PUBLISH, BRISVALE_UPDATE (the programs), BRISVALE_E2E_ENV (the test
# publisher: its folder, host and port).
source_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
publisher=$(sed -n 's/^publisher=//p' "$BRISVALE_E2E_ENV")
host=$(sed -n 's/^host=//p' "$BRISVALE_E2E_ENV")
port=$(sed -n 's/^port=//p' "$BRISVALE_E2E_ENV")
# shellcheck disable=SC2034 # read by nginx.sh
tls=$publisher
# The key manifests are signed with, and the certificate of it they carry (none when
# empty): the key rotation scenario moves them to another key.
release_key=$publisher/release.key
certificate=

# Everything nginx reads lies in a fresh folder under /tmp: run as root, its workers are an
# unprivileged user that may not be able to reach into the build folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/brisvale-e2e.XXXXXX")
# shellcheck source=scripts/lib/nginx.sh
. "$source_root/scripts/lib/nginx.sh"

export XDG_DATA_HOME=$work/home
root=$XDG_DATA_HOME/Brisvale/Client
# The support log of every program run here, kept out of the account's own.
export XDG_STATE_HOME=$work/state
# shellcheck disable=SC2034 # read by the scenarios
log=$XDG_STATE_HOME/Brisvale/launcher.log
# The game started by `launch` records its arguments and, without a display, only prints.
unset DISPLAY
export LC_ALL=C.UTF-8

passed=0
failed=0
cleanup() {
  local status=$?
  if declare -F cleanup_more >/dev/null; then
    cleanup_more
  fi
  stop_nginx
  if [ $status -eq 0 ] && [ $failed -eq 0 ]; then
    rm -rf "$work"
  else
    # A long run's output is often read cut short, from its two ends: its failures come
    # once more at the end.
    if [ -s "$work/failures" ]; then
      echo "what failed, once more:"
      cat "$work/failures"
    fi
    echo "left for a look: $work"
  fi
}
trap cleanup EXIT

ok() {
  echo "ok     $scenario: $1"
  passed=$((passed + 1))
}
not_ok() {
  echo "FAILED $scenario: $1" | tee -a "$work/failures"
  failed=$((failed + 1))
}
# detail LINE...: lines that say more of the failure just reported, indented.
detail() {
  printf '  %s\n' "$@" | tee -a "$work/failures"
}

# expect WHAT ACTUAL EXPECTED
expect() {
  if [ "$2" == "$3" ]; then
    ok "$1"
  else
    not_ok "$1"
    detail "expected: $3" "actual:   $2"
  fi
}

# expect_true WHAT COMMAND...: the command succeeds.
expect_true() {
  local what=$1
  shift
  if "$@"; then
    ok "$what"
  else
    not_ok "$what"
  fi
}

# expect_file WHAT FILE SAME_AS: FILE exists with exactly the bytes of SAME_AS.
expect_file() {
  if [ -f "$2" ] && cmp -s "$2" "$3"; then
    ok "$1"
  else
    not_ok "$1"
    echo "  $2 is not a copy of $3"
  fi
}

# expect_absent WHAT PATH
expect_absent() {
  if [ -e "$2" ] || [ -L "$2" ]; then
    not_ok "$1"
    echo "  $2 exists"
  else
    ok "$1"
  fi
}

# Runs a program quietly; shows what it said only when it fails.
quiet() {
  local output
  if ! output=$("$@" 2>&1); then
    echo "$output" >&2
    echo "failed: $*" >&2
    exit 1
  fi
}

# Where the last run of a program left its standard output and error.
runs=$work

# updater VERB...: runs brisvale-update-e2e; sets status, out, last_out, last_err. A caller
# may set updater_prefix to a command that runs it (strace, for one).
updater_prefix=()
updater() {
  set +e
  "${updater_prefix[@]}" "$BRISVALE_UPDATE" "$@" >"$runs/stdout" 2>"$runs/stderr"
  status=$?
  set -e
  # shellcheck disable=SC2034 # read by the callers
  out=$(cat "$runs/stdout")
  last_out=$(tail -n 1 "$runs/stdout")
  last_err=$(tail -n 1 "$runs/stderr")
}

# expect_failure WHAT TEXT VERB: the verb exits 1 with TEXT as its last line on stderr.
expect_failure() {
  local what=$1 text=$2
  shift 2
  updater "$@"
  expect "$what: exit status" "$status" 1
  expect "$what: message" "$last_err" "$text"
}

# expect_success WHAT TEXT VERB: the verb exits 0 with TEXT as its last line on stdout.
expect_success() {
  local what=$1 text=$2
  shift 2
  updater "$@"
  expect "$what: exit status" "$status" 0
  expect "$what: outcome" "$last_out" "$text"
  [ "$status" -eq 0 ] || sed 's/^/  stderr: /' "$runs/stderr" | tee -a "$work/failures"
}

in_days() { date -u -d "$1" +%Y-%m-%dT%H:%M:%S.000Z; }

version_of() { echo "$1.0.0"; }

# make_build N [FILES [BYTES [SOURCE]]]: build N of the demo game, sealed with the
# code-signing key, packed, and its manifest signed with the release key, all in
# $work/builds/N. FILES files of BYTES bytes each, read from SOURCE (/dev/urandom unless
# given), give it the weight of a real game's data.
make_build() {
  local n=$1 files=${2:-0} bytes=${3:-4096} source=${4:-/dev/urandom} dir=$work/builds/$1
  mkdir -p "$dir"
  cp -R "$source_root/demo/NewGame.app" "$dir/"
  if [ "$files" -gt 0 ]; then
    local data=$dir/NewGame.app/Contents/Resources/data
    mkdir -p "$data"
    head -c $((files * bytes)) "$source" | split -a 4 -d -b "$bytes" - "$data/part-"
  fi
  seal_pack_sign "$n"
}

# make_build_from N APP [OPTION]: build N as make_build makes it, from the unsealed bundle
# APP instead of the demo game, with an extra option for `manifest` (--delta).
make_build_from() {
  local n=$1 dir=$work/builds/$1
  mkdir -p "$dir"
  cp -R "$2" "$dir/NewGame.app"
  seal_pack_sign "$n" "${3:-}"
}

# seal_pack_sign N [OPTION]: marks $work/builds/N/NewGame.app as build N, seals, packs it
# and signs its manifest with $release_key, carrying $certificate when it names one.
seal_pack_sign() {
  local n=$1 dir=$work/builds/$1
  echo "$n" >"$dir/NewGame.app/Contents/Resources/build"
  quiet "$BRISVALE_PUBLISH" seal --private-key "$publisher/code.key" "$dir/NewGame.app"
  quiet "$BRISVALE_PUBLISH" pack --public-key "$publisher/code.pub" "$dir/NewGame.app" \
    "$dir/newgame-$n.zip"
  quiet "$BRISVALE_PUBLISH" manifest --package "$dir/newgame-$n.zip" --build "$n" \
    --version "$(version_of "$n")" --notes "澜汐界 $(version_of "$n") 城市环境预览" \
    --expires "$(in_days '+30 days')" --url "https://$host/releases/packages/newgame-$n.zip" \
    --private-key "$release_key" ${certificate:+--certificate "$certificate"} \
    -o "$dir/manifest.json" ${2:+"$2"}
}
manifest_of() { echo "$work/builds/$1/manifest.json"; }
package_of() { echo "$work/builds/$1/newgame-$1.zip"; }

# publish N: the web root offers build N, its signature checked with $release_pub when set
# (the public half of $release_key), else the release key's.
publish() {
  quiet "$BRISVALE_PUBLISH" publish --public-key "${release_pub:-$publisher/release.pub}" \
    --manifest "$(manifest_of "$1")" --package "$(package_of "$1")" \
    "$work/www"
}

# offer_manifest FILE: the web root's manifest becomes FILE, whatever it holds.
offer_manifest() {
  cp "$1" "$work/www/releases/preview/.next.json"
  mv "$work/www/releases/preview/.next.json" "$work/www/releases/preview/macos-arm64.json"
}

served_manifest=releases/preview/macos-arm64.json
serve() {
  local started=0
  start_nginx "$port" "$served_manifest" || started=$?
  if [ $started -eq 2 ]; then
    echo "port $port on 127.0.0.1 is taken. It is compiled into the -e2e programs" \
      "(BRISVALE_E2E_PORT); free it, or reconfigure with -DBRISVALE_E2E_PORT=another." >&2
    port_holder "$port" >&2
    exit 1
  elif [ $started -ne 0 ]; then
    echo "nginx did not start on 127.0.0.1:$port:" >&2
    cat "$work/logs/error.log" >&2
    exit 1
  fi
}

# Body bytes the server has sent of package N, over all its requests.
package_bytes() {
  awk -v path="/releases/packages/newgame-$1.zip" '$7 == path { sum += $10 } END { printf "%.0f\n", sum }' \
    "$work/logs/access.log"
}

# size_text BYTES: the size as brisvale-update's progress line shows it.
size_text() {
  awk -v b="$1" 'BEGIN { if (b < 1024) printf "%d B", b; else if (b < 1048576) printf "%.0f KiB", b / 1024; else printf "%.1f MiB", b / 1048576 }'
}

# random_file FILE KIB: KIB kibibytes that do not compress, as a game's assets mostly are.
random_file() {
  mkdir -p "$(dirname "$1")"
  head -c "$(($2 * 1024))" /dev/urandom >"$1"
}

# await_file FILE: waits up to 10 s for FILE to be there and not empty, as something started
# detached writes it.
await_file() {
  for _ in $(seq 200); do
    [ -s "$1" ] && break
    sleep 0.05
  done
}

# How many times the server has been asked for a package.
package_requests() { grep -c 'GET /releases/packages/' "$work/logs/access.log" || true; }

# snapshot FOLDER: a listing of FOLDER with every file's hash: equal listings, equal disks.
snapshot() {
  (cd "$1" && find . -printf '%p %y %m\n' | LC_ALL=C sort &&
    find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

# expect_installed WHAT ACTIVE PREVIOUS VERSIONS: "active.json" is build ACTIVE's manifest,
# "previous.json" build PREVIOUS's (- for none), the version folders are VERSIONS (builds
# separated by spaces) each with its "release.json", and no stage folder is left.
expect_installed() {
  local what=$1 active=$2 previous=$3 versions=$4
  expect_file "$what: active.json is build $active's manifest" "$root/active.json" \
    "$(manifest_of "$active")"
  if [ "$previous" = - ]; then
    expect_absent "$what: no previous.json" "$root/previous.json"
  else
    expect_file "$what: previous.json is build $previous's manifest" "$root/previous.json" \
      "$(manifest_of "$previous")"
  fi
  local folders
  folders=$( (ls "$root/versions" 2>/dev/null || true) | sed 's/^build-//' | sort -n | tr '\n' ' ')
  expect "$what: version folders" "${folders% }" "$versions"
  for n in $versions; do
    expect_file "$what: build-$n/release.json" "$root/versions/build-$n/release.json" \
      "$(manifest_of "$n")"
  done
  expect "$what: no stage folder left" "$(find "$root" -maxdepth 1 -name '.stage-*')" ""
}

