#!/usr/bin/env bash
# run.sh SCENARIO: one end-to-end scenario. brisvale-publish makes the builds and lays out
# the web root, nginx serves it over TLS on the loopback port compiled into the -e2e
# programs, and brisvale-update-e2e (or the launcher window) updates a fresh install root
# from it. Each check prints one line; the scenario fails when any check failed.
#
# CTest sets: BRISVALE_PUBLISH, BRISVALE_UPDATE, BRISVALE_LAUNCHER (the programs),
# BRISVALE_CLOSE_WINDOW (what closes the launcher's window as a window manager would),
# BRISVALE_E2E_ENV (the test publisher: its folder, host and port), BRISVALE_E2E_OUT (where
# a screenshot is left).
set -euo pipefail
scenario=${1:?usage: run.sh SCENARIO}
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/lib.sh
. "$here/lib.sh"
# shellcheck source=scripts/lib/window.sh
. "$source_root/scripts/lib/window.sh"

launcher_pid=
cleanup_more() {
  if [ -n "$launcher_pid" ]; then
    kill "$launcher_pid" 2>/dev/null || true
    wait "$launcher_pid" 2>/dev/null || true
  fi
  stop_xvfb
  # A game the running_game scenario started ends with it.
  [ ! -d "${XDG_DATA_HOME:-/nonexistent}/NewGame" ] || : >"$XDG_DATA_HOME/NewGame/quit"
}

# --- scenarios -----------------------------------------------------------------------------

first_install() {
  make_build 1
  publish 1
  serve

  expect_success "status of a fresh account" "上一版本：无" status
  expect "status of a fresh account: nothing installed" "$(sed -n 2p "$work/stdout")" "已安装：无"
  expect_absent "status creates nothing" "$root"

  expect_success "first update" "已准备好 · 1.0.0" update
  expect "first update: texts in order" "$out" "澜汐界 1.0.0 城市环境预览
准备安装 · 1.0.0
下载新版本
校验并安装
安装完成
已准备好 · 1.0.0"
  expect_installed "first update" 1 - 1
  expect_true "first update: the game program is executable" \
    test -x "$root/versions/build-1/NewGame.app/Contents/MacOS/NewGame"
  expect "first update: one package download" "$(package_requests)" 1
  expect "first update: the install root holds" \
    "$(find "$root" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | tr '\n' ' ')" \
    "active.json update.lock versions "

  expect_success "status after the install" "上一版本：无" status
  expect "status names the build" "$(sed -n 2p "$work/stdout")" "已安装：build 1 · 1.0.0"

  expect_success "the same build again" "已是最新版本 · 1.0.0" update
  expect "the same build again: nothing downloaded" "$(package_requests)" 1

  expect_success "the bundle verifies" "校验通过：build 1 · 1.0.0" verify

  # The game starts detached; it records its arguments in the player's data folder.
  updater launch
  expect "launch: exit status" "$status" 0
  await_file "$XDG_DATA_HOME/NewGame/arguments"
  expect "launch: the game got exactly -SaveToUserDir" \
    "$(cat "$XDG_DATA_HOME/NewGame/arguments" 2>/dev/null)" "-SaveToUserDir"
}

update_rollback_restore() {
  make_build 1
  make_build 2
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update

  publish 2
  expect_success "update to build 2" "已准备好 · 2.0.0" update
  expect_installed "update to build 2" 2 1 "1 2"
  expect "update to build 2: downloaded" "$(package_requests)" 2

  expect_success "rollback" "已切回上一版本，可直接启动。" rollback
  expect_installed "rollback" 1 1 "1 2"
  expect_success "status after rollback" "上一版本：build 1 · 1.0.0" status
  expect "status after rollback: build 1 active" "$(sed -n 2p "$work/stdout")" \
    "已安装：build 1 · 1.0.0"

  # Build 2 is offered again while its folder is still there: it is re-activated as it is.
  expect_success "build 2 offered again" "已准备好 · 2.0.0" update
  expect "build 2 offered again: restored, not downloaded" "$out" "澜汐界 2.0.0 城市环境预览
准备安装 · 2.0.0
已恢复此版本
已准备好 · 2.0.0"
  expect "build 2 offered again: no package request" "$(package_requests)" 2
  expect_installed "build 2 offered again" 2 1 "1 2"
}

# Base for the refusals: builds 1 and 2 installed, build 2 active. Every refusal must leave
# the disk exactly as it was and download nothing more.
two_builds_installed() {
  make_build 1
  make_build 2
  make_build 3
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update
  publish 2
  expect_success "install build 2" "已准备好 · 2.0.0" update
  snapshot "$root" >"$work/before"
}

# expect_refused WHAT TEXT: an update fails with TEXT and leaves the install root unchanged.
expect_refused() {
  expect_failure "$1" "$2" update
  snapshot "$root" >"$work/after"
  if cmp -s "$work/before" "$work/after"; then
    ok "$1: install root unchanged"
  else
    not_ok "$1: install root unchanged"
    diff "$work/before" "$work/after" | sed 's/^/  /' || true
  fi
  expect_installed "$1" 2 1 "1 2"
  expect_success "$1: the old build still verifies" "校验通过：build 2 · 2.0.0" verify
}

payload_of() { sed -E 's/.*"payload":"([^"]*)".*/\1/' "$1" | base64 -d; }
signature_of() { sed -E 's/.*"signature":"([^"]*)".*/\1/' "$1"; }
envelope() { printf '{"payload":"%s","signature":"%s"}\n' "$1" "$2"; }

# sign_with_openssl PAYLOAD_FILE KEY: a manifest document made with openssl alone, for
# releases the publisher's tool refuses to sign.
sign_with_openssl() {
  envelope "$(base64 -w 0 <"$1")" "$(openssl dgst -sha256 -sign "$2" "$1" | base64 -w 0)"
}

refused_manifests() {
  two_builds_installed
  local m3
  m3=$(manifest_of 3)
  publish 3 # build 3's package is on the server: only its manifest is wrong

  # One changed byte of the signed release.
  payload_of "$m3" | sed 's/"version":"3.0.0"/"version":"3.0.1"/' >"$work/tampered.json"
  envelope "$(base64 -w 0 <"$work/tampered.json")" "$(signature_of "$m3")" >"$work/tampered"
  offer_manifest "$work/tampered"
  expect_refused "tampered manifest" "发布签名无效，已停止更新。"

  # A well-formed manifest signed by a key the launcher does not trust.
  quiet "$BRISVALE_PUBLISH" keygen "$work/other.key" "$work/other.pub"
  quiet "$BRISVALE_PUBLISH" manifest --package "$(package_of 3)" --build 3 --version 3.0.0 \
    --notes other --expires "$(in_days '+30 days')" \
    --url "https://$host/releases/packages/newgame-3.zip" --private-key "$work/other.key" \
    -o "$work/other.json"
  offer_manifest "$work/other.json"
  expect_refused "manifest signed by another key" "发布签名无效，已停止更新。"

  # Signed by the release key, but expired an hour ago.
  payload_of "$m3" | sed -E "s/\"expires_at\":\"[^\"]*\"/\"expires_at\":\"$(in_days '-1 hour')\"/" \
    >"$work/expired.json"
  sign_with_openssl "$work/expired.json" "$publisher/release.key" >"$work/expired"
  offer_manifest "$work/expired"
  expect_refused "expired manifest" "清单不兼容或已过期，请到官网检查新版启动器。"

  # A valid manifest of an older build than the active one.
  offer_manifest "$(manifest_of 1)"
  expect_refused "downgrade offered" "服务器版本低于本机版本，已阻止降级。"

  expect "no package was requested by a refused manifest" "$(package_requests)" 2
}

refused_packages() {
  two_builds_installed
  local served=$work/www/releases/packages/newgame-3.zip size
  publish 3
  size=$(stat -c %s "$served")

  # One byte changed in the middle, the size kept: caught by the hash.
  cp "$(package_of 3)" "$work/flipped.zip"
  local byte
  byte=$(od -An -tu1 -j $((size / 2)) -N 1 "$work/flipped.zip" | tr -d ' ')
  printf '%b' "\\$(printf %03o $(((byte + 1) % 256)))" |
    dd of="$work/flipped.zip" bs=1 seek=$((size / 2)) conv=notrunc status=none
  cp "$work/flipped.zip" "$served"
  expect_refused "package with a changed byte" "安装包校验失败，旧版本已保留。请重新下载。"

  # One byte short: caught by the size.
  head -c $((size - 1)) "$(package_of 3)" >"$served"
  expect_refused "package one byte short" "安装包校验失败，旧版本已保留。请重新下载。"

  rm "$served"
  expect_refused "package removed from the server" "服务器尚未提供安装包。"

  # Put back, the same manifest installs; build 1, named by no state file now, goes.
  publish 3
  expect_success "the package put back" "已准备好 · 3.0.0" update
  expect_installed "the package put back" 3 2 "2 3"
}

verify() {
  make_build 1
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update
  expect_success "the installed bundle verifies" "校验通过：build 1 · 1.0.0" verify
  local app=$root/versions/build-1/NewGame.app

  # Each change is made, caught with the path it touched, and undone.
  cp "$app/Contents/Info.plist" "$work/Info.plist"
  echo "<!-- changed -->" >>"$app/Contents/Info.plist"
  expect_failure "a changed file" "安装校验失败：file modified: Contents/Info.plist" verify
  cp "$work/Info.plist" "$app/Contents/Info.plist"

  echo extra >"$app/Contents/Resources/cheat.txt"
  expect_failure "an added file" "安装校验失败：file added: Contents/Resources/cheat.txt" verify
  rm "$app/Contents/Resources/cheat.txt"

  mv "$app/Contents/Resources/build" "$work/build"
  expect_failure "a removed file" "安装校验失败：file missing: Contents/Resources/build" verify
  mv "$work/build" "$app/Contents/Resources/build"

  chmod a-x "$app/Contents/MacOS/NewGame"
  expect_failure "a dropped executable bit" \
    "安装校验失败：executable bit changed: Contents/MacOS/NewGame" verify
  chmod 755 "$app/Contents/MacOS/NewGame"

  ln -s Info.plist "$app/Contents/link"
  expect_failure "an added symbolic link" "安装校验失败：symbolic link not allowed: Contents/link" verify
  rm "$app/Contents/link"

  expect_success "undone, the bundle verifies again" "校验通过：build 1 · 1.0.0" verify
}

# The players' command line as scripts and support staff use it: the player's sentence for
# each kind of failure with -v adding the technical text, the JSON answers, the exit status
# of check, and the progress line on a terminal.
command_line() {
  make_build 1
  make_build 2
  publish 1
  local null_failure='"failure":null,"failure_detail":null'

  # Nothing answers on the port yet: the connection is refused.
  local offline=无法连接到更新服务器，请检查网络连接后重试。
  expect_failure "offline check" "$offline" check
  expect_failure "offline update" "$offline" update
  updater -v check
  expect "offline check -v: the sentence, then the technical text" \
    "$(sed -n 1p "$work/stderr") / ${last_err%%:*}" "$offline / Couldn't connect to server"
  updater check --json
  expect "offline check --json: exit status" "$status" 1
  expect "offline check --json: one object with the failure" \
    "$(sed -E 's/"failure_detail":"Couldn.t connect to server[^"]*"/"failure_detail":…/' \
      "$work/stdout")" \
    '{"installed_build":null,"installed_version":null,"previous_build":null,"previous_version":null,"offered_build":null,"offered_version":null,"offered_notes":null,"offered_package":null,"update_offered":null,"failure":"'"$offline"'","failure_detail":…}'

  serve
  updater check
  expect "check with build 1 offered: exit status 100" "$status" 100
  expect "check with build 1 offered: says so" "$last_out" "可更新：是"
  updater check --json
  expect "check --json with build 1 offered: exit status 100" "$status" 100
  expect "check --json with build 1 offered" "$out" \
    '{"installed_build":null,"installed_version":null,"previous_build":null,"previous_version":null,"offered_build":1,"offered_version":"1.0.0","offered_notes":"澜汐界 1.0.0 城市环境预览","offered_package":true,"update_offered":true,'"$null_failure"'}'

  # On a terminal the progress line is redrawn in place, with the package's bytes.
  local size total
  size=$(stat -c %s "$(package_of 1)")
  total=$(awk -v b="$size" 'BEGIN { if (b < 1024) printf "%d B", b; else if (b < 1048576) printf "%.0f KB", b / 1024; else printf "%.1f MB", b / 1048576 }')
  script -qfec "$BRISVALE_UPDATE update" /dev/null >"$work/terminal" </dev/null
  expect_true "update on a terminal: the download's line shows its bytes of $total" \
    grep -qF "/ $total" "$work/terminal"
  expect_true "update on a terminal: each redraw clears the rest of the line" \
    grep -qF $'安装完成 [################] 100%\e[K' "$work/terminal"
  expect "update on a terminal: the outcome on a line of its own" \
    "$(tail -n 1 "$work/terminal" | tr -d '\r')" "已准备好 · 1.0.0"

  publish 2
  updater check --json
  expect "check --json with build 2 offered: exit status 100" "$status" 100
  expect "check --json with build 2 offered" "$out" \
    '{"installed_build":1,"installed_version":"1.0.0","previous_build":null,"previous_version":null,"offered_build":2,"offered_version":"2.0.0","offered_notes":"澜汐界 2.0.0 城市环境预览","offered_package":true,"update_offered":true,'"$null_failure"'}'

  # After the update to build 2, build 1 is the one a rollback returns to.
  expect_success "update to build 2" "已准备好 · 2.0.0" update
  updater check
  expect "check with the installed build offered: exit status 0" "$status" 0
  expect "check with the installed build offered: says so" "$last_out" "可更新：否"
  updater check --json
  expect "check --json with the installed build offered" "$out" \
    '{"installed_build":2,"installed_version":"2.0.0","previous_build":1,"previous_version":"1.0.0","offered_build":2,"offered_version":"2.0.0","offered_notes":"澜汐界 2.0.0 城市环境预览","offered_package":true,"update_offered":false,'"$null_failure"'}'
  updater status --json
  expect "status --json" "$out" \
    '{"root":"'"$root"'","installed_build":2,"installed_version":"2.0.0","previous_build":1,"previous_version":"1.0.0",'"$null_failure"'}'

  # The game refused by the system, and a game that is no program at all, which has no
  # sentence of ours: the system's own text.
  local game=$root/versions/build-2/NewGame.app/Contents/MacOS/NewGame
  chmod a-x "$game"
  expect_failure "launch of a game without its executable bit" "启动失败：没有执行此操作的权限。" \
    launch
  updater launch --verbose
  expect "launch -v: the technical text" "$last_err" "启动失败：$game: Permission denied"
  echo "not a program" >"$game"
  chmod 755 "$game"
  expect_failure "launch of a game that is no program" "启动失败：$game: Exec format error" launch
}

# The real launcher window on a private X server: it installs build 1 on its own, and the
# screenshot is taken once the install is complete.
launcher_window() {
  make_build 1
  publish 1
  serve
  local shot=$BRISVALE_E2E_OUT/launcher-ready.png
  rm -f "$shot"

  if ! start_xvfb; then
    not_ok "Xvfb started"
    return
  fi
  QT_QPA_PLATFORM=xcb "$BRISVALE_LAUNCHER" >"$work/launcher.log" 2>&1 &
  launcher_pid=$!

  # The window shows "已准备好 · 1.0.0" right after its install is complete.
  if wait_for_install "$root" "$launcher_pid" 60; then
    ok "the window installed build 1"
  else
    not_ok "the window installed build 1"
  fi
  sleep 1
  if kill -0 "$launcher_pid" 2>/dev/null; then
    ok "the launcher is still running"
  else
    not_ok "the launcher is still running"
    cat "$work/launcher.log" >&2
    return
  fi
  local window
  window=$(window_id 澜汐界启动器)
  expect "the window is titled 澜汐界启动器" "${window:+found}" found
  # The desktop entry's icon, for the task bar and the window switcher, in its drawn sizes.
  local icons
  icons=$(xprop -id "${window:-root}" _NET_WM_ICON 2>&1 || true)
  expect_true "the window has the launcher's icon" grep -q 'Icon (48 x 48)' <<<"$icons"
  screenshot "${window:-root}" "$shot"
  expect_true "screenshot saved in $shot" test -s "$shot"

  expect_installed "installed by the window" 1 - 1
  expect "the window downloaded the package once" "$(package_requests)" 1
}

# The window closed while the check its showing started is downloading: the process ends
# within moments, leaving no stage and the update lock free, and nothing installed.
launcher_closed_while_downloading() {
  make_build 1
  publish 1
  # The package of a few kilobytes then takes about half a minute.
  package_rate=100
  serve

  if ! start_xvfb; then
    not_ok "Xvfb started"
    return
  fi
  QT_QPA_PLATFORM=xcb "$BRISVALE_LAUNCHER" >"$work/launcher.log" 2>&1 &
  launcher_pid=$!

  local downloading=
  for _ in $(seq 300); do
    # Part of the package is on disk, kept for a later install to continue from.
    if [ -n "$(find "$root/.partial" -type f -size +0 2>/dev/null)" ]; then
      downloading=yes
      break
    fi
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
  done
  expect "the window's check is downloading" "$downloading" yes
  local window
  window=$(window_id 澜汐界启动器)
  if [ -z "$downloading" ] || [ -z "$window" ]; then
    not_ok "the window is there to be closed"
    cat "$work/launcher.log" >&2
    return
  fi

  "$BRISVALE_CLOSE_WINDOW" "$window"
  local ended=
  for _ in $(seq 50); do
    if ! kill -0 "$launcher_pid" 2>/dev/null; then
      ended=yes
      break
    fi
    sleep 0.1
  done
  expect "the launcher ends within 5 seconds of its window closing" "$ended" yes
  if [ -n "$ended" ]; then
    local status=0
    wait "$launcher_pid" || status=$?
    launcher_pid=
    expect "the launcher's exit status" "$status" 0
  fi
  expect "closing it left no toolkit warning" \
    "$(grep -v 'QStandardPaths: XDG_RUNTIME_DIR not set' "$work/launcher.log" || true)" ""
  expect "no stage folder left" "$(find "$root" -maxdepth 1 -name '.stage-*')" ""
  expect_true "the update lock is free" flock --nonblock "$root/update.lock" true
  expect_absent "nothing installed" "$root/active.json"
  expect "what arrived is kept for the next install" \
    "$(find "$root/.partial" -type f -size +0 | wc -l)" 1
}

# Build 2 changes a few percent of build 1 (two assets rewritten, one renamed, the middle of
# a large file replaced): the update fetches about that much, and the result is the build a
# fresh install of build 2 gives.
delta_update() {
  local game=$work/game
  cp -R "$source_root/demo/NewGame.app" "$game"
  for i in $(seq 60); do
    random_file "$game/Contents/Resources/assets/asset-$i.bin" 128
  done
  random_file "$game/Contents/Resources/world.pak" 8192
  make_build_from 1 "$game" --delta
  random_file "$game/Contents/Resources/assets/asset-7.bin" 128
  random_file "$game/Contents/Resources/assets/asset-31.bin" 128
  mv "$game/Contents/Resources/assets/asset-50.bin" "$game/Contents/Resources/assets/moved.bin"
  head -c $((512 * 1024)) /dev/urandom |
    dd of="$game/Contents/Resources/world.pak" bs=1024 seek=4000 conv=notrunc status=none
  make_build_from 2 "$game" --delta
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update

  publish 2
  expect_success "update to build 2" "已准备好 · 2.0.0" update
  expect "update to build 2: texts in order" "$out" "澜汐界 2.0.0 城市环境预览
准备安装 · 2.0.0
下载新版本
校验并安装
安装完成
已准备好 · 2.0.0"
  expect_installed "update to build 2" 2 1 "1 2"
  expect_success "build 2 verifies" "校验通过：build 2 · 2.0.0" verify
  local size fetched
  size=$(stat -c %s "$(package_of 2)")
  fetched=$(package_bytes 2)
  echo "       delta_update: fetched $fetched of the package's $size bytes"
  expect_true "a few percent fetched, not the package" test $((fetched * 100)) -lt $((size * 12))
  expect_true "the changed bytes fetched" test "$fetched" -gt $((700 * 1024))
  expect_absent "nothing kept after the update" "$root/.partial"

  # A fresh install of build 2 gives the same version folder, byte for byte.
  local delta_root=$root
  export XDG_DATA_HOME=$work/fresh
  root=$XDG_DATA_HOME/Brisvale/Client
  expect_success "fresh install of build 2" "已准备好 · 2.0.0" update
  (cd "$root/versions/build-2" && find . -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum) >"$work/fresh.sums"
  (cd "$delta_root/versions/build-2" && find . -type f -print0 | LC_ALL=C sort -z |
    xargs -0 sha256sum) >"$work/delta.sums"
  expect_true "the update and the fresh install hold the same files" \
    cmp -s "$work/fresh.sums" "$work/delta.sums"
}

# A first install killed half way through its download continues from what it kept.
resume() {
  local game=$work/game
  cp -R "$source_root/demo/NewGame.app" "$game"
  random_file "$game/Contents/Resources/world.pak" $((24 * 1024))
  make_build_from 1 "$game"
  publish 1
  package_rate=4m
  serve
  local size kept
  kept=$root/.partial/$(sha256sum "$(package_of 1)" | cut -d' ' -f1).zip
  size=$(stat -c %s "$(package_of 1)")

  "$BRISVALE_UPDATE" update >"$work/first.out" 2>&1 &
  local pid=$! got=0
  for _ in $(seq 300); do
    got=$(stat -c %s "$kept" 2>/dev/null || echo 0)
    [ "$got" -ge $((size / 2)) ] && break
    sleep 0.05
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  got=$(stat -c %s "$kept")
  expect_true "half the package kept when the update was killed" test "$got" -ge $((size / 2))
  expect_absent "nothing installed" "$root/active.json"
  # nginx logs the killed download once it finds the connection gone, which on a busy
  # machine can come after the kill has been waited for.
  for _ in $(seq 100); do
    [ "$(package_requests)" -ge 1 ] && break
    sleep 0.1
  done
  local first
  first=$(package_bytes 1)
  # The killed install's stage is a leftover for the next writer, not part of this check.
  rm -rf "$root"/.stage-*

  expect_success "the next update" "已准备好 · 1.0.0" update
  expect_installed "the next update" 1 - 1
  local second=$(($(package_bytes 1) - first))
  echo "       resume: kept $got, then fetched $second of the package's $size bytes"
  expect "the next update continued where the file ended" "$second" $((size - got))
  expect_absent "nothing kept after the update" "$root/.partial"
}

# A game keeps its version folder while it runs, through a rollback and the installs after
# it; the next install after the game has ended removes the folder.
running_game() {
  local game=$work/game data=$XDG_DATA_HOME/NewGame
  cp -R "$source_root/demo/NewGame.app" "$game"
  # Plays until told to quit (or for two minutes at most), its data file open, and reads its
  # build's file once more at the end, as a game loads a level.
  cat >"$game/Contents/MacOS/NewGame" <<'GAME'
#!/bin/sh
bundle=$(cd "$(dirname "$0")/../.." && pwd)
data=$XDG_DATA_HOME/NewGame
mkdir -p "$data"
echo $$ >"$data/pid"
exec 3<"$bundle/Contents/Resources/world.pak"
for _ in $(seq 2400); do
  [ -e "$data/quit" ] && break
  sleep 0.05
done
cat "$bundle/Contents/Resources/build" >"$data/ended" 2>&1
GAME
  random_file "$game/Contents/Resources/world.pak" 64
  local n
  for n in 1 2 3 4; do
    make_build_from $n "$game"
  done
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update
  publish 2
  expect_success "install build 2" "已准备好 · 2.0.0" update

  rm -f "$data/pid" "$data/quit" "$data/ended"
  updater launch
  expect "launch build 2: exit status" "$status" 0
  await_file "$data/pid"
  local pid
  pid=$(cat "$data/pid" 2>/dev/null || echo none)
  expect_success "roll back to build 1" "已切回上一版本，可直接启动。" rollback
  publish 3
  expect_success "install build 3 while build 2 runs" "已准备好 · 3.0.0" update
  expect_true "build 2's game still runs" kill -0 "$pid"
  expect_true "build 2's folder is kept while its game runs" \
    cmp -s "$work/builds/2/NewGame.app/Contents/Resources/world.pak" \
    "$root/versions/build-2/NewGame.app/Contents/Resources/world.pak"

  : >"$data/quit"
  await_file "$data/ended"
  expect "the game read its build's files to its end" "$(cat "$data/ended" 2>/dev/null)" 2
  for _ in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  publish 4
  expect_success "install build 4 after the game ended" "已准备好 · 4.0.0" update
  expect "only the named builds are kept" \
    "$(find "$root/versions" -mindepth 1 -maxdepth 1 -printf '%f\n' | LC_ALL=C sort | xargs)" \
    "build-3 build-4"
}

# The publisher certifies its release key with a root key the launcher is built with, then,
# as after a leak, moves to a new release key at a higher epoch: the launcher follows it
# without being rebuilt, refuses the old key's manifests from then on and keeps its
# installed builds launchable.
key_rotation() {
  local sentence="发布签名无效，已停止更新。"
  quiet "$BRISVALE_PUBLISH" certify --root-key "$publisher/root-1.key" \
    --public-key "$publisher/release.pub" --epoch 1 --expires-in 30 --out "$work/epoch-1.cert"
  certificate=$work/epoch-1.cert
  make_build 1
  publish 1
  serve
  expect_success "install build 1 under epoch 1" "已准备好 · 1.0.0" update
  expect_installed "install build 1 under epoch 1" 1 - 1
  expect_file "the root keeps epoch 1" "$root/key-epoch" <(echo 1)
  "$BRISVALE_PUBLISH" verify --public-key "$publisher/release.pub" --host "$host" \
    --root-public-keys "$publisher/roots.pub" "$(manifest_of 1)" >"$work/verified"
  expect "verify names the epoch and the certified key" "$(head -1 "$work/verified")" \
    "key epoch 1, certified key with SHA-256 fingerprint $(fingerprint "$publisher/release.pub")"

  # The rotation: a new release key, certified at epoch 2 by the spare root key.
  quiet "$BRISVALE_PUBLISH" keygen "$work/release-2.key" "$work/release-2.pub"
  quiet "$BRISVALE_PUBLISH" certify --root-key "$publisher/root-2.key" \
    --public-key "$work/release-2.pub" --epoch 2 --expires-in 30 --out "$work/epoch-2.cert"
  release_key=$work/release-2.key certificate=$work/epoch-2.cert make_build 2
  publish 2
  expect_success "update to build 2 under epoch 2" "已准备好 · 2.0.0" update
  expect_installed "update to build 2 under epoch 2" 2 1 "1 2"
  expect_file "the root keeps epoch 2" "$root/key-epoch" <(echo 2)

  # What the old key signs counts no more: build 1's own manifest replayed, a higher build
  # certified at epoch 1, and one without a certificate.
  make_build 3
  certificate='' make_build 4
  snapshot "$root" >"$work/before"
  local replay
  for replay in "$(manifest_of 1)" "$(manifest_of 3)" "$(manifest_of 4)"; do
    offer_manifest "$replay"
    expect_failure "replayed $(basename "$(dirname "$replay")"): check" "$sentence" check
    expect_failure "replayed $(basename "$(dirname "$replay")"): update" "$sentence" update
  done
  snapshot "$root" >"$work/after"
  expect "the replays change nothing on disk" "$(diff "$work/before" "$work/after" || true)" ""
  expect "the replays download nothing" "$(package_requests)" 2

  # The installed builds keep their own certificates' word.
  expect_success "build 2 still verifies" "校验通过：build 2 · 2.0.0" verify
  expect_success "rollback to build 1, signed by the replaced key" "已切回上一版本，可直接启动。" \
    rollback
  expect_installed "rollback to build 1" 1 1 "1 2"
  expect_success "build 1 verifies after the rotation" "校验通过：build 1 · 1.0.0" verify
  expect_file "the rollback keeps epoch 2" "$root/key-epoch" <(echo 2)
  offer_manifest "$(manifest_of 2)"
  expect_success "build 2 offered again" "已准备好 · 2.0.0" update
  expect_installed "build 2 offered again" 2 1 "1 2"
}

fingerprint() { openssl pkey -pubin -in "$1" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1; }

case $scenario in
  first_install | update_rollback_restore | refused_manifests | refused_packages | verify | \
    command_line | launcher_window | launcher_closed_while_downloading | delta_update | resume | \
    running_game | key_rotation)
    "$scenario"
    ;;
  *)
    echo "run.sh: no scenario named $scenario" >&2
    exit 2
    ;;
esac

echo "$scenario: $passed checks passed, $failed failed"
[ "$failed" -eq 0 ]
