#!/usr/bin/env bash
# run.sh SCENARIO: one end-to-end scenario. brisvale-publish makes the builds and lays out
# the web root, nginx serves it over TLS on the loopback port compiled into the -e2e
# programs, and brisvale-update-e2e (or the launcher window) updates a fresh install root
# from it. Each check prints one line; the scenario fails when any check failed.
#
# CTest sets: BRISVALE_PUBLISH, BRISVALE_UPDATE, BRISVALE_LAUNCHER (the programs),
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
  for _ in $(seq 100); do
    [ -s "$XDG_DATA_HOME/NewGame/arguments" ] && break
    sleep 0.05
  done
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

  # Put back, the same manifest installs.
  publish 3
  expect_success "the package put back" "已准备好 · 3.0.0" update
  expect_installed "the package put back" 3 2 "1 2 3"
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
  screenshot "${window:-root}" "$shot"
  expect_true "screenshot saved in $shot" test -s "$shot"

  expect_installed "installed by the window" 1 - 1
  expect "the window downloaded the package once" "$(package_requests)" 1
}

case $scenario in
  first_install | update_rollback_restore | refused_manifests | refused_packages | verify | \
    launcher_window) "$scenario" ;;
  *)
    echo "run.sh: no scenario named $scenario" >&2
    exit 2
    ;;
esac

echo "$scenario: $passed checks passed, $failed failed"
[ "$failed" -eq 0 ]
