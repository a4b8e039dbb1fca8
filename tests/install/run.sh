#!/usr/bin/env bash
# run.sh staging|packages BUILD_DIR VERSION: what this build tree installs.
#   staging   `cmake --install` into a fresh prefix: exactly the expected files, the desktop
#             entry, icon and metainfo valid and consistent, the manual pages render, every
#             installed program answers --version and --help (the launcher's without a
#             display).
#   packages  `cpack -G DEB`: the two packages with their files and dependencies, nothing
#             from lintian --pedantic (and every program hardened, where the tree asks for
#             it), installed into a fresh root with dpkg, the installed brisvale-update run
#             from there, then removed leaving nothing.
# Each check prints one line; the run fails when any check failed. Exit status 77: skipped.
set -euo pipefail
mode=${1:?usage: run.sh staging|packages BUILD_DIR VERSION}
build=${2:?usage: run.sh staging|packages BUILD_DIR VERSION}
version=${3:?usage: run.sh staging|packages BUILD_DIR VERSION}
export LC_ALL=C.UTF-8
id=io.brisvale.Launcher

work=$(mktemp -d "${TMPDIR:-/tmp}/brisvale-install.XXXXXX")
failed=0
cleanup() {
  if [ $failed -eq 0 ]; then
    rm -rf "$work"
  else
    echo "left for a look: $work"
  fi
}
trap cleanup EXIT

ok() { echo "ok     $mode: $1"; }
not_ok() {
  echo "FAILED $mode: $1"
  failed=$((failed + 1))
}
# expect WHAT ACTUAL EXPECTED
expect() {
  if [ "$2" == "$3" ]; then
    ok "$1"
  else
    not_ok "$1"
    printf '  expected: %s\n  actual:   %s\n' "$3" "$2"
  fi
}
# expect_true WHAT COMMAND...: the command succeeds; its output is shown when it does not.
expect_true() {
  local what=$1 output
  shift
  if output=$("$@" 2>&1); then
    ok "$what"
  else
    not_ok "$what"
    printf '%s\n' "$output" | sed 's/^/  /'
  fi
}

# The files of each package, below the prefix.
launcher_files=(
  bin/brisvale-launcher
  bin/brisvale-update
  "share/applications/$id.desktop"
  share/doc/brisvale-launcher/changelog.gz
  share/doc/brisvale-launcher/copyright
  "share/metainfo/$id.metainfo.xml"
  "share/icons/hicolor/scalable/apps/$id.svg"
  share/man/man1/brisvale-launcher.1.gz
  share/man/man1/brisvale-update.1.gz
)
icon_sizes=(16 22 24 32 48 64 128 256)
for size in "${icon_sizes[@]}"; do
  launcher_files+=("share/icons/hicolor/${size}x$size/apps/$id.png")
done
publish_files=(
  bin/brisvale-publish
  share/doc/brisvale-publish/changelog.gz
  share/doc/brisvale-publish/copyright
  share/man/man1/brisvale-publish.1.gz
)

sorted() { printf '%s\n' "$@" | sort; }
files_below() { (cd "$1" && find . -type f -printf '%P\n' | sort); }

# check_programs BINDIR: each program names itself and this version; the help of each,
# the launcher's included, needs no display.
check_programs() {
  local program
  for program in brisvale-launcher brisvale-update brisvale-publish; do
    expect "$program --version" \
      "$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$1/$program" --version)" \
      "$program $version"
    expect_true "$program --help without a display" \
      env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$1/$program" --help
  done
}

staging() {
  local prefix=$work/stage/usr
  "${CMAKE_COMMAND:-cmake}" --install "$build" --prefix "$prefix" >"$work/install.log"
  # Nothing else: no library, header or CMake package file of the internal libraries.
  expect "installed files" "$(files_below "$prefix")" \
    "$(sorted "${launcher_files[@]}" "${publish_files[@]}")"

  local desktop=$prefix/share/applications/$id.desktop
  expect_true "desktop-file-validate" desktop-file-validate "$desktop"
  local exec icon
  exec=$(sed -n 's/^Exec=//p' "$desktop")
  expect_true "the desktop entry starts an installed program (Exec=$exec)" \
    test -x "$prefix/bin/${exec%% *}"
  icon=$(sed -n 's/^Icon=//p' "$desktop")
  expect "the desktop entry's icon" "$icon" "$id"
  local size
  for size in "${icon_sizes[@]}"; do
    expect "the ${size}x$size icon is a PNG of its size" \
      "$(file -b "$prefix/share/icons/hicolor/${size}x$size/apps/$icon.png" | cut -d, -f1-2)" \
      "PNG image data, $size x $size"
  done
  expect_true "the scalable icon renders" \
    rsvg-convert --output "$work/icon.png" "$prefix/share/icons/hicolor/scalable/apps/$icon.svg"
  # The tree check also finds the desktop entry the metainfo launches.
  expect_true "appstreamcli validate-tree" appstreamcli validate-tree --no-net "$work/stage"

  local page text
  for page in "$prefix"/share/man/man1/*.1.gz; do
    if text=$(man --warnings -P cat -l "$page" 2>"$work/man.err") && [ ! -s "$work/man.err" ] &&
      grep -q -- '--version' <<<"$text"; then
      ok "man -l $(basename "$page")"
    else
      not_ok "man -l $(basename "$page")"
      sed 's/^/  /' "$work/man.err"
    fi
    local section
    for section in 'EXIT STATUS' ENVIRONMENT FILES; do
      expect_true "$(basename "$page") has a section $section" grep -qx "$section" <<<"$text"
    done
  done
  # The players' programs name the install root and the log, as the page writes them.
  local program tilde='~'
  for program in brisvale-launcher brisvale-update; do
    text=$(MANWIDTH=200 man -P cat -l "$prefix/share/man/man1/$program.1.gz" 2>/dev/null)
    for section in .local/share/Brisvale/Client .local/state/Brisvale/launcher.log; do
      section="$tilde/$section"
      expect_true "$program.1 names $section" grep -qF "$section" <<<"$text"
    done
  done
  check_programs "$prefix/bin"
}

# depends_on DEB PACKAGE: DEB's Depends names PACKAGE.
depends_on() {
  dpkg-deb --field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx -- "$2"
}

packages() {
  if [ "${BRISVALE_SANITIZE:-0}" = 1 ]; then
    echo "skipped: packages are made from builds without sanitizers, whose programs need no" \
      "sanitizer runtime (build the dev or release preset)"
    exit 77
  fi
  if ! command -v dpkg-deb >/dev/null; then
    echo "skipped: no dpkg-deb: this is not a Debian system"
    exit 77
  fi
  "${CPACK_COMMAND:-cpack}" --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" \
    >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; exit 1; }
  local arch launcher publish
  arch=$(dpkg --print-architecture)
  launcher=$work/out/brisvale-launcher_${version}_$arch.deb
  publish=$work/out/brisvale-publish_${version}_$arch.deb
  expect "packages made" "$(cd "$work/out" && ls -- *.deb)" \
    "$(basename "$launcher")"$'\n'"$(basename "$publish")"

  local deb files
  for deb in "$launcher" "$publish"; do
    files=("${launcher_files[@]}")
    [ "$deb" = "$publish" ] && files=("${publish_files[@]}")
    expect "files of $(basename "$deb")" \
      "$(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed -n 's|^\./usr/\(.*[^/]\)$|\1|p' | sort)" \
      "$(sorted "${files[@]}")"
  done
  # dpkg-shlibdeps found the libraries' packages; the ones named by hand are there too.
  local needed
  for needed in libqt6widgets6 libcurl4 libssl3 zlib1g unzip ca-certificates; do
    expect_true "brisvale-launcher depends on $needed" depends_on "$launcher" "$needed"
  done
  for needed in libzip4 zlib1g unzip; do
    expect_true "brisvale-publish depends on $needed" depends_on "$publish" "$needed"
  done
  # Every dependency names a package this machine has installed: apt would add no other.
  local plan
  plan=$(apt-get install --simulate --no-install-recommends "$launcher" "$publish" 2>&1 |
    sed -n 's/^Inst \([^ ]*\) .*/\1/p' | sort | tr '\n' ' ')
  expect "apt resolves the dependencies from what is installed" "$plan" \
    "brisvale-launcher brisvale-publish "
  expect_true "lintian --pedantic finds nothing" \
    lintian --pedantic --fail-on error,warning,pedantic "$launcher" "$publish"
  # A tree built with the distribution's hardening (the release and deb presets) shows it in
  # every program: fortified calls, stack protectors, read-only relocations bound at start.
  if grep -qx 'BRISVALE_HARDENING:BOOL=ON' "$build/CMakeCache.txt"; then
    expect "lintian finds every program hardened" \
      "$(lintian --display-info "$launcher" "$publish" 2>/dev/null | grep -o 'hardening-[a-z-]*' |
        sort -u || true)" ""
  else
    ok "hardening: not asked for in this tree (BRISVALE_HARDENING is off)"
  fi

  # A fresh root with its own, empty dpkg database; the programs installed there run on this
  # machine's libraries, which apt found above to be what the packages depend on.
  local root=$work/root
  mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
  : >"$root/var/lib/dpkg/status"
  local dpkg=(dpkg "--root=$root" --log=/dev/null)
  [ "$(id -u)" -eq 0 ] || dpkg+=(--force-not-root)
  expect_true "dpkg -i into a fresh root" "${dpkg[@]}" --force-depends -i "$launcher" "$publish"
  expect "installed brisvale-update --version" "$("$root/usr/bin/brisvale-update" --version)" \
    "brisvale-update $version"
  local status
  status=$(XDG_DATA_HOME=$work/data XDG_STATE_HOME=$work/state "$root/usr/bin/brisvale-update" status)
  expect "installed brisvale-update status" "$status" \
    "安装目录：$work/data/Brisvale/Client"$'\n'"已安装：无"$'\n'"上一版本：无"
  expect_true "dpkg -r" "${dpkg[@]}" -r brisvale-launcher brisvale-publish
  expect "nothing left after dpkg -r" "$(find "$root" -path "$root/var" -prune -o -print)" "$root"
}

case $mode in
  staging) staging ;;
  packages) packages ;;
  *)
    echo "run.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
[ $failed -eq 0 ]
