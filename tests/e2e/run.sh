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
  # The test CA is in the program itself: the file it was read from is the build tree's.
  expect "the program names no CA file of the build machine" \
    "$(grep -c -F "$publisher/ca.pem" "$BRISVALE_UPDATE" || true)" 0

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
  # The log's lines come first, as they happened.
  expect "offline check -v: the sentence, then the technical text" \
    "$(tail -n 2 "$work/stderr" | head -n 1) / ${last_err%%:*}" "$offline / Couldn't connect to server"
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
  total=$(size_text "$size")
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

  # A damaged "active.json" names no build, yet the check goes on to the offer as the plain
  # check does: the install would set the file aside.
  cp "$root/active.json" "$work/active.json.kept"
  printf 'garbage' >"$root/active.json"
  updater check
  expect "check with a damaged active.json: build 2 offered" "$status / $last_out" "100 / 可更新：是"
  updater check --json
  expect "check --json with a damaged active.json: exit status 100" "$status" 100
  expect "check --json with a damaged active.json" \
    "$(printf '%s' "$out" | sed -E 's/"detail":"[^"]*"/"detail":…/')" \
    '{"installed_build":null,"installed_version":null,"previous_build":null,"previous_version":null,"offered_build":2,"offered_version":"2.0.0","offered_notes":"澜汐界 2.0.0 城市环境预览","offered_package":true,"update_offered":true,'"$null_failure"',"installed_damaged":{"sentence":"更新信息或本机已安装版本的记录已损坏。","detail":…}}'
  mv "$work/active.json.kept" "$root/active.json"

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
  # The technical text, then, as the program may not be started, the command that mends it.
  expect "launch -v: the technical text" "$(tail -n 2 "$runs/stderr")" "启动失败：$game: Permission denied
游戏程序缺失或无法执行：运行 brisvale-update repair 可修复游戏文件。"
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

  # A damaged "active.json": the window's check on appearance sets it aside and makes the
  # offered build active again, from its folder still on disk.
  kill "$launcher_pid"
  wait "$launcher_pid" 2>/dev/null || true
  printf 'garbage' >"$root/active.json"
  QT_QPA_PLATFORM=xcb "$BRISVALE_LAUNCHER" >"$work/launcher-damaged.log" 2>&1 &
  launcher_pid=$!
  for _ in $(seq 600); do
    cmp -s "$root/active.json" "$(manifest_of 1)" && break
    kill -0 "$launcher_pid" 2>/dev/null || break
    sleep 0.1
  done
  expect_installed "a damaged active.json mended by the window" 1 - 1
  expect_file "the damaged active.json set aside" "$root/active.json.damaged" <(printf 'garbage')
  expect "the window fetched nothing again" "$(package_requests)" 1
}

# while_launcher_runs TENTHS COMMAND...: prints yes once COMMAND succeeds, tried every tenth
# of a second while the launcher ($launcher_pid) runs, at most TENTHS times.
while_launcher_runs() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@"; then
      echo yes
      return
    fi
    kill -0 "$launcher_pid" 2>/dev/null || return 0
    sleep 0.1
  done
}

# downloading: part of the package is on disk, kept for a later install to continue from.
downloading() { [ -n "$(find "$root/.partial" -type f -size +0 2>/dev/null)" ]; }

# installed N: build N is active, its install over.
installed() { cmp -s "$root/active.json" "$(manifest_of "$1")" && ! ls -d "$root"/.stage-* >/dev/null 2>&1; }

# close_launcher WINDOW: closes the launcher's window as a window manager would; the
# launcher ($launcher_pid) ends within 5 seconds, with exit status 0 and no toolkit warning.
close_launcher() {
  "$BRISVALE_CLOSE_WINDOW" "$1"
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

  local downloading
  downloading=$(while_launcher_runs 300 downloading)
  expect "the window's check is downloading" "$downloading" yes
  local window
  window=$(window_id 澜汐界启动器)
  if [ -z "$downloading" ] || [ -z "$window" ]; then
    not_ok "the window is there to be closed"
    cat "$work/launcher.log" >&2
    return
  fi

  close_launcher "$window"
  expect "no stage folder left" "$(find "$root" -maxdepth 1 -name '.stage-*')" ""
  expect_true "the update lock is free" flock --nonblock "$root/update.lock" true
  expect_absent "nothing installed" "$root/active.json"
  expect "what arrived is kept for the next install" \
    "$(find "$root/.partial" -type f -size +0 | wc -l)" 1
}

# game_with_assets APP COUNT KIB PAK_KIB: the demo game at APP with COUNT assets of KIB
# kibibytes and a world.pak of PAK_KIB, none of which compresses.
game_with_assets() {
  cp -R "$source_root/demo/NewGame.app" "$1"
  for i in $(seq "$2"); do
    random_file "$1/Contents/Resources/assets/asset-$i.bin" "$3"
  done
  random_file "$1/Contents/Resources/world.pak" "$4"
}

# The launcher where no display can be opened: one sentence on standard error and exit
# status 1, never the toolkit's abort, and nothing made on disk.
launcher_without_display() {
  local sentence="brisvale-launcher: 无法打开启动器窗口：找不到可用的图形显示；没有窗口时请使用 brisvale-update。"
  local case display
  for case in unset unreachable; do
    display=
    # No X server answers on a display number this high.
    [ $case = unset ] || display=:65001
    local status=0
    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ${display:+DISPLAY=$display} \
      "$BRISVALE_LAUNCHER" >"$work/stdout" 2>"$work/stderr" || status=$?
    expect "DISPLAY $case: exit status" "$status" 1
    expect "DISPLAY $case: one sentence on standard error" "$(cat "$work/stderr")" "$sentence"
    expect "DISPLAY $case: nothing on standard output" "$(cat "$work/stdout")" ""
  done
  expect_absent "nothing made in the data folder" "$XDG_DATA_HOME"
}

# shown_windows TITLE: how many windows titled TITLE are shown. A closed window's X window
# may stay, unmapped, or go.
shown_windows() {
  local window shown=0
  for window in $(xwininfo -root -tree | grep -F "\"$1\"" | awk '{print $1}' || true); do
    if xwininfo -id "$window" 2>/dev/null | grep -q 'Map State: IsViewable'; then
      shown=$((shown + 1))
    fi
  done
  echo "$shown"
}

# A second start of the launcher shows the running one's window and ends; after the window
# is closed while a check the player started is downloading, the first launcher goes on to
# install it, and a start meanwhile brings its window back rather than a second one that
# would find the update lock taken. The first ends once its window is closed with nothing
# running.
launcher_single_instance() {
  make_build 1
  make_build 2
  publish 1
  serve
  updater update
  expect "build 1 installed beforehand" "$status" 0
  if ! start_xvfb; then
    not_ok "Xvfb started"
    return
  fi
  # The desktop has xdg-open but no browser, which xdg-open says with exit status 3.
  mkdir "$work/no-browser"
  printf '#!/bin/sh\nexit 3\n' >"$work/no-browser/xdg-open"
  chmod +x "$work/no-browser/xdg-open"
  PATH=$work/no-browser:$PATH QT_QPA_PLATFORM=xcb "$BRISVALE_LAUNCHER" >"$work/launcher.log" 2>&1 &
  launcher_pid=$!
  local window=
  for _ in $(seq 100); do
    window=$(window_id 澜汐界启动器 || true)
    [ -z "$window" ] || break
    sleep 0.1
  done
  # The check on appearance finds build 1 already installed.
  sleep 2
  local second=0
  QT_QPA_PLATFORM=xcb timeout 10 "$BRISVALE_LAUNCHER" >"$work/second.log" 2>&1 || second=$?
  expect "a second start ends at once: exit status" "$second" 0
  expect "a second start opens no window of its own" "$(shown_windows 澜汐界启动器)" 1
  expect "it says nothing" \
    "$(grep -v 'QStandardPaths: XDG_RUNTIME_DIR not set' "$work/second.log" || true)" ""

  # Build 2 goes up and arrives slowly; the player asks for it with 检查更新.
  stop_nginx
  publish 2
  package_rate=100
  serve
  xdotool mousemove --window "${window:-0}" 175 272 click 1
  local downloading
  downloading=$(while_launcher_runs 100 downloading)
  expect "检查更新 downloads build 2" "$downloading" yes
  "$BRISVALE_CLOSE_WINDOW" "${window:-0}"
  sleep 1
  expect "the closed window is gone" "$(shown_windows 澜汐界启动器)" 0
  expect_true "the launcher runs on with the player's check" kill -0 "$launcher_pid"

  second=0
  QT_QPA_PLATFORM=xcb timeout 10 "$BRISVALE_LAUNCHER" >"$work/third.log" 2>&1 || second=$?
  expect "a start during that check ends at once: exit status" "$second" 0
  expect "it says nothing either" \
    "$(grep -v 'QStandardPaths: XDG_RUNTIME_DIR not set' "$work/third.log" || true)" ""
  sleep 0.5
  expect "the first launcher's window is shown again, the only one" \
    "$(shown_windows 澜汐界启动器)" 1
  window=$(window_id 澜汐界启动器 || true)
  expect "the player's check installed build 2" "$(while_launcher_runs 900 installed 2)" yes
  # 官网与账号 without a browser: the status gives the address (launcher-no-browser.png).
  xdotool mousemove --window "${window:-0}" 535 262 click 1
  sleep 4
  screenshot "${window:-root}" "$BRISVALE_E2E_OUT/launcher-no-browser.png"
  expect_true "the shown window keeps the launcher running" kill -0 "$launcher_pid"

  # With nothing running, closing the window ends the launcher.
  close_launcher "${window:-0}"

  # Where the socket cannot be made (its path too long for one), the launcher opens its
  # window all the same.
  local deep
  deep=$work/$(printf 'r%.0s' $(seq 120))
  mkdir -m 700 "$deep"
  XDG_RUNTIME_DIR=$deep QT_QPA_PLATFORM=xcb "$BRISVALE_LAUNCHER" >"$work/launcher.log" 2>&1 &
  launcher_pid=$!
  expect "without its socket the launcher shows its window" \
    "$(while_launcher_runs 100 one_window_shown)" yes
  close_launcher "$(window_id 澜汐界启动器 || echo 0)"
}

one_window_shown() { [ "$(shown_windows 澜汐界启动器)" = 1 ]; }

# Build 2 changes a few percent of build 1 (two assets rewritten, one renamed, the middle of
# a large file replaced): the update fetches about that much, and the result is the build a
# fresh install of build 2 gives.
delta_update() {
  local game=$work/game
  game_with_assets "$game" 60 128 8192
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

  # On a terminal the progress line counts the bytes this update fetches, not the package's.
  export XDG_DATA_HOME=$work/home
  root=$delta_root
  random_file "$game/Contents/Resources/assets/asset-12.bin" 128
  make_build_from 3 "$game" --delta
  publish 3
  script -qfec "$BRISVALE_UPDATE update" /dev/null >"$work/terminal" </dev/null
  local index_bytes
  size=$(stat -c %s "$(package_of 3)")
  index_bytes=$(awk '$7 == "/releases/packages/newgame-3.zip.cidx" { sum += $10 } END { printf "%.0f\n", sum }' \
    "$work/logs/access.log")
  fetched=$(($(package_bytes 3) + index_bytes))
  expect_true "update by chunks on a terminal: the line shows the $fetched bytes fetched" \
    grep -qF "$(size_text "$fetched") / $(size_text "$fetched")" "$work/terminal"
  local package_shown=no
  if grep -qF "/ $(size_text "$size")" "$work/terminal"; then
    package_shown=yes
  fi
  expect "update by chunks on a terminal: not the package's $size bytes" "$package_shown" no
}

# members_changed N M: the packed bytes of the members of build M's package that build N's
# does not hold with the same name and CRC, the least an update from N to M must fetch.
members_changed() {
  awk 'NR == FNR { if ($8 != "") held[$8 " " $7] = 1; next }
       $8 != "" && $2 ~ /^(Stored|Defl)/ && !((($8 " " $7)) in held) { sum += $3 }
       END { printf "%.0f\n", sum }' \
    <(unzip -v "$(package_of "$1")") <(unzip -v "$(package_of "$2")")
}

# Unchanged deflated members come from the installed build: an update whose only change is
# the build number, and one that changes a line inside one deflated member, fetch little
# more than the packed bytes of the members that changed (the build number and the seal).
delta_floor() {
  local game=$work/game
  cp -R "$source_root/demo/NewGame.app" "$game"
  for i in $(seq 8); do
    mkdir -p "$game/Contents/Resources/scripts"
    head -c $((96 * 1024)) /dev/urandom | base64 >"$game/Contents/Resources/scripts/part-$i.lua"
  done
  random_file "$game/Contents/Resources/world.pak" 2048
  make_build_from 1 "$game" --delta
  make_build_from 2 "$game" --delta
  sed -i '100s/.*/a changed line/' "$game/Contents/Resources/scripts/part-5.lua"
  make_build_from 3 "$game" --delta
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update
  local from=1 to size fetched floor
  for to in 2 3; do
    publish "$to"
    expect_success "update to build $to" "已准备好 · $to.0.0" update
    size=$(stat -c %s "$(package_of "$to")")
    fetched=$(package_bytes "$to")
    floor=$(members_changed "$from" "$to")
    echo "       delta_floor: build $to fetched $fetched bytes, the changed members $floor," \
      "of the package's $size"
    expect_true "build $to: the changed members fetched" test "$fetched" -ge "$floor"
    expect_true "build $to: little more than the changed members" \
      test $((fetched * 2)) -le $((floor * 3 + size * 2 / 500))
    from=$to
  done
  expect_success "build 3 verifies" "校验通过：build 3 · 3.0.0" verify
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

# A damaged "active.json" (garbage, cut off, another key's signature, a folder) is set aside
# by the next update, which installs the offered build: by the restore path when its folder
# is there, as a first install when it is not, with or without "previous.json".
damaged_active() {
  make_build 1
  make_build 2
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update
  openssl ecparam -name prime256v1 -genkey -noout -out "$work/other.key" 2>/dev/null
  payload_of "$(manifest_of 1)" >"$work/payload"
  local damage
  for damage in garbage truncated other-key folder; do
    rm -rf "$root/active.json"
    case $damage in
      garbage) printf '\211PNG garbage' >"$root/active.json" ;;
      truncated) head -c 100 "$(manifest_of 1)" >"$root/active.json" ;;
      other-key) sign_with_openssl "$work/payload" "$work/other.key" >"$root/active.json" ;;
      folder) mkdir -p "$root/active.json/inside" ;;
    esac
    rm -rf "$work/damaged" && cp -R "$root/active.json" "$work/damaged"
    expect_success "$damage active.json: the update restores build 1" "已准备好 · 1.0.0" update
    expect_installed "$damage active.json" 1 - 1
    expect_true "$damage active.json: set aside as active.json.damaged" \
      diff -r "$work/damaged" "$root/active.json.damaged"
    expect_success "$damage active.json: the game verifies" "校验通过：build 1 · 1.0.0" verify
  done

  # The offered build's folder not there, "previous.json" there: the first-install way, and
  # the rollback's build kept.
  cp "$(manifest_of 1)" "$root/previous.json"
  printf '{' >"$root/active.json"
  publish 2
  expect_success "damaged active.json, build 2 offered" "已准备好 · 2.0.0" update
  expect_installed "damaged active.json, build 2 offered" 2 1 "1 2"
  expect_file "the older damaged copy replaced" "$root/active.json.damaged" <(printf '{')
  # And `repair` of a damaged "active.json" is the update.
  printf 'x' >"$root/active.json"
  expect_success "repair of a damaged active.json" "已准备好 · 2.0.0" repair
  expect_installed "repair of a damaged active.json" 2 1 "1 2"
}

# `repair` of a flipped byte, a deleted file and a truncated file fetches only the chunks they
# held, and leaves the tree a fresh install gives; an intact build changes nothing.
repair() {
  local game=$work/game
  game_with_assets "$game" 40 256 16384
  make_build_from 1 "$game" --delta
  publish 1
  serve
  expect_success "install build 1" "已准备好 · 1.0.0" update
  snapshot "$root" >"$work/installed.snapshot"

  local before
  before=$(package_bytes 1)
  expect_success "repair of an intact build" "游戏文件完好，无需修复 · 1.0.0" repair
  expect "repair of an intact build: nothing fetched" "$(package_bytes 1)" "$before"
  snapshot "$root" >"$work/intact.snapshot"
  expect_true "repair of an intact build: nothing changed" \
    cmp -s "$work/installed.snapshot" "$work/intact.snapshot"

  local resources=$root/versions/build-1/NewGame.app/Contents/Resources
  printf '\377' | dd of="$resources/world.pak" bs=1 seek=5000000 conv=notrunc status=none
  rm "$resources/assets/asset-7.bin"
  truncate -s 1000 "$resources/assets/asset-31.bin"
  expect_success "repair of the damaged build" "已修复 · 1.0.0" repair
  local size fetched
  size=$(stat -c %s "$(package_of 1)")
  fetched=$(($(package_bytes 1) - before))
  echo "       repair: fetched $fetched of the package's $size bytes"
  expect_true "repair fetched the damaged chunks only" test $((fetched * 100)) -lt $((size * 8))
  expect_true "repair fetched the deleted and truncated files" test "$fetched" -gt $((500 * 1024))
  snapshot "$root" >"$work/repaired.snapshot"
  expect_true "the repaired root is the installed one, byte for byte" \
    cmp -s "$work/installed.snapshot" "$work/repaired.snapshot"
  expect_success "the repaired build verifies" "校验通过：build 1 · 1.0.0" verify
  expect_absent "nothing kept after the repair" "$root/.partial"

  # The package no longer on the server.
  rm "$resources/assets/asset-8.bin"
  rm "$work/www/releases/packages/newgame-1.zip" "$work/www/releases/packages/newgame-1.zip.cidx"
  expect_failure "repair without the package" \
    "更新服务器上已没有此版本的安装包，无法修复。请更新到最新版本。" repair
  expect "repair without the package: no stage left" "$(find "$root" -maxdepth 1 -name '.stage-*')" ""

  # Nothing installed.
  rm -rf "$root"
  expect_failure "repair with nothing installed" "尚未安装任何版本。" repair
}

# The support log: one line for each event of an update whose fetch by chunks fell back, a
# rollback, a game start and a failure, the same lines -v shows; and the JSON answers of
# update, rollback and verify.
support_log() {
  local game=$work/game
  cp -R "$source_root/demo/NewGame.app" "$game"
  random_file "$game/Contents/Resources/world.pak" 1024
  make_build_from 1 "$game" --delta
  random_file "$game/Contents/Resources/assets/extra.bin" 64
  make_build_from 2 "$game" --delta
  publish 1
  serve
  updater update --json
  expect "update --json: exit status" "$status" 0
  expect "update --json: one object, nothing else" "$out" \
    '{"outcome":"installed","build":1,"version":"1.0.0","failure":null,"failure_detail":null}'
  updater update --json
  expect "update --json when up to date" "$out" \
    '{"outcome":"up_to_date","build":1,"version":"1.0.0","failure":null,"failure_detail":null}'

  # Build 2 offers a chunk index the server no longer has: the fetch falls back to the
  # whole package.
  publish 2
  rm "$work/www/releases/packages/newgame-2.zip.cidx"
  : >"$log"
  updater -v update
  expect "update with a fallback: exit status" "$status" 0
  expect "update with a fallback: -v shows the log's lines as they happen" \
    "$(cat "$runs/stderr")" "$(cat "$log")"
  local event
  for event in 'run.start command=update' 'check.start host=' 'check.manifest.answer status=200' \
    'check.manifest bytes=' 'build=2 version=2.0.0 package=yes' \
    'check.judgement verdict=install offered_build=2' 'install.start build=2' \
    'fetch.fallback reason="chunk index: the server answered 404"' 'fetch.done way=whole' \
    'install.step step=fetch seconds=' 'install.step step=check-package' \
    'install.step step=unpack' 'install.step step=check-seal' 'install.step step=flush' \
    'install.done build=2 how=installed seconds='; do
    expect_true "the log has: $event" grep -qF " $event" "$log"
  done
  expect "every line: a UTC time, the program and its process id" \
    "$(grep -cvE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z brisvale-update(-e2e)?\[[0-9]+\] [a-z.]+( |$)' "$log")" 0
  expect_true "never the manifest itself" sh -c "! grep -qF signature '$log'"

  : >"$log"
  updater rollback --json
  expect "rollback --json" "$out" \
    '{"outcome":"rolled_back","build":1,"version":"1.0.0","failure":null,"failure_detail":null}'
  expect_true "the log has the rollback" grep -qF " rollback.done build=1 version=1.0.0" "$log"
  updater verify --json
  expect "verify --json" "$out" \
    '{"outcome":"verified","build":1,"version":"1.0.0","failure":null,"failure_detail":null}'
  # The game prints on the same output, at its own pace: only the status is the launch's.
  updater launch
  expect "launch: exit status" "$status" 0
  expect_true "the log has the game's start" grep -qF " game.start bundle=$root/versions/build-1/NewGame.app" "$log"
  echo "damaged" >>"$root/versions/build-1/NewGame.app/Contents/Resources/build"
  updater verify --json
  expect "verify --json of a changed bundle: exit status" "$status" 1
  expect "verify --json of a changed bundle: the failure, its sentence last on stderr" \
    "${out%%,\"failure_detail\":*}" \
    "{\"outcome\":\"failed\",\"build\":1,\"version\":\"1.0.0\",\"failure\":\"$last_err\""
  expect_true "the log has the failure with its technical text" \
    grep -qF " failed sentence=\"$last_err\" error=" "$log"

  # -q keeps the failure and drops the rest.
  updater -q update
  expect "update -q: exit status" "$status" 0
  expect "update -q: nothing on standard output" "$out" ""
  rm -rf "$root"
  updater -q rollback
  expect "rollback -q with nothing installed: the sentence alone" \
    "$status $(cat "$runs/stderr")" "1 没有可以切回的上一版本。"
  updater log
  expect "log prints the log's path" "$out" "$log"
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
  release_pub=$work/release-2.pub publish 2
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
    command_line | launcher_window | launcher_closed_while_downloading | delta_update | delta_floor | \
    resume | running_game | damaged_active | repair | support_log | launcher_without_display | \
    launcher_single_instance | key_rotation)
    "$scenario"
    ;;
  *)
    echo "run.sh: no scenario named $scenario" >&2
    exit 2
    ;;
esac

echo "$scenario: $passed checks passed, $failed failed"
[ "$failed" -eq 0 ]
