#!/usr/bin/env bash
# rollout.sh: release control end to end. brisvale-publish offers build 2 as the candidate
# of a staged rollout beside the main build 1, nginx serves it, and 400 fresh install roots
# check against it: each root's decision must be the rollout rule computed here from its
# "install-id", and the share of roots drawn must be what the share says. The share is
# raised, the rollout redrawn, halted and dropped; candidates that cannot be used are
# skipped; a withdrawn build is taken back, and a build that withdraws itself never comes.
#
# The roots are judged by `check` (no download): the rule is the point there. Only a
# handful install for real.
#
# CTest sets what tests/e2e/lib.sh needs.
set -euo pipefail
scenario=rollout
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/e2e/lib.sh
. "$here/lib.sh"

roots=400
candidate_url=https://$host/releases/candidates/build-2.json

home_of() { echo "$work/roots/$1"; }
root_of() { echo "$work/roots/$1/Brisvale/Client"; }

# in_rollout ID ROLLOUT SHARE: the launcher's rule, computed apart: the first 8 bytes of
# SHA-256 of "ID:ROLLOUT", big-endian, modulo 10,000, below SHARE. The 64-bit number is
# taken in two 32-bit halves, since shell arithmetic is signed: 2^32 mod 10,000 is 7,296.
in_rollout() {
  local hex hi lo
  hex=$(printf '%s:%s' "$1" "$2" | sha256sum | cut -c1-16)
  hi=$((16#${hex:0:8}))
  lo=$((16#${hex:8:8}))
  [ $((((hi % 10000) * 7296 + lo) % 10000)) -lt "$3" ]
}

# main_manifest OUT ROLLOUT SHARE: build 1's manifest naming build 2 as its candidate.
main_manifest() {
  "$BRISVALE_PUBLISH" manifest --package "$(package_of 1)" --build 1 --version 1.0.0 \
    --notes "澜汐界 1.0.0 城市环境预览" --expires "$(in_days '+30 days')" \
    --url "https://$host/releases/packages/newgame-1.zip" \
    --private-key "$publisher/release.key" -o "$1" \
    --candidate-manifest "$(manifest_of 2)" --candidate-url "$candidate_url" \
    --rollout-id "$2" --share "$3"
}

# publish_main FILE: the web root offers FILE, with build 2 as its candidate.
publish_main() {
  quiet "$BRISVALE_PUBLISH" publish --manifest "$1" --package "$(package_of 1)" \
    --candidate-manifest "$(manifest_of 2)" --candidate-package "$(package_of 2)" "$work/www"
}

# check_all: `check --json` in every root, eight at a time; root I's offered build (or
# "failed" and the message) goes to $work/offered/I.
check_all() {
  rm -rf "$work/offered"
  mkdir -p "$work/offered"
  # Waited for by their ids: nginx is a child of this shell too.
  local i pids=()
  for ((i = 0; i < roots; i++)); do
    (
      answer=$(XDG_DATA_HOME=$(home_of "$i") "$BRISVALE_UPDATE" check --json 2>/dev/null || true)
      offered=$(sed -nE 's/.*"offered_build":([0-9]+).*/\1/p' <<<"$answer")
      echo "${offered:-failed $(sed -nE 's/.*"failure":"([^"]*)".*/\1/p' <<<"$answer")}" \
        >"$work/offered/$i"
    ) &
    pids+=($!)
    if [ ${#pids[@]} -eq 8 ]; then
      wait "${pids[@]}"
      pids=()
    fi
  done
  [ ${#pids[@]} -eq 0 ] || wait "${pids[@]}"
}

# Roots that have installed the candidate for real: they are offered it whatever the share,
# or, once no candidate is named, meet the main build as a downgrade.
on_candidate=" "
on_candidate_offered=2

# Roots of their own for single cases, beyond the numbers of the 400.
next_root=1000
fresh_root() {
  next_root=$((next_root + 1))
  fresh=$next_root
}

# judge WHAT ROLLOUT SHARE: every root was offered build 2 exactly when the rule draws it
# (or it runs build 2), build 1 otherwise; sets drawn to the roots offered build 2.
judge() {
  local what=$1 rollout=$2 share=$3 i id expected wrong=0
  drawn=" "
  for ((i = 0; i < roots; i++)); do
    id=$(cat "$(root_of "$i")/install-id" 2>/dev/null || true)
    expected=1
    if [[ $on_candidate == *" $i "* ]]; then
      expected=$on_candidate_offered
    elif [ "$share" -gt 0 ] && in_rollout "$id" "$rollout" "$share"; then
      expected=2
    fi
    if [ "$(cat "$work/offered/$i")" != "$expected" ]; then
      wrong=$((wrong + 1))
      [ $wrong -gt 3 ] || detail "root $i (install id \"$id\"): offered $(cat "$work/offered/$i"), the rule says $expected"
    fi
    [ "$(cat "$work/offered/$i")" != 2 ] || drawn="$drawn$i "
  done
  expect "$what: every root's offer is the rule's" "$wrong" 0
}

# count_drawn: how many roots were offered the candidate.
count_drawn() { wc -w <<<"$drawn"; }

# expect_within WHAT COUNT SHARE: COUNT of $roots is within three standard deviations of
# SHARE basis points.
expect_within() {
  local what=$1 count=$2 share=$3 mean sd
  mean=$((roots * share / 10000))
  sd=$(awk -v n="$roots" -v p="$share" 'BEGIN { printf "%d", 3 * sqrt(n * p / 10000 * (1 - p / 10000)) + 1 }')
  if [ "$count" -ge $((mean - sd)) ] && [ "$count" -le $((mean + sd)) ]; then
    ok "$what: $count of $roots roots drawn, within $mean ± $sd"
  else
    not_ok "$what: $count of $roots roots drawn, not within $mean ± $sd"
  fi
}

# draw_all ROLLOUT PERCENT: publishes rollout ROLLOUT at PERCENT and judges every root's
# offer and the share drawn.
draw_all() {
  main_manifest "$work/$1-$2.json" "$1" "$2" >/dev/null 2>&1
  publish_main "$work/$1-$2.json"
  check_all
  judge "$2 % of rollout $1" "$1" $(($2 * 100))
  expect_within "$2 % of rollout $1" "$(count_drawn)" $(($2 * 100))
}

# active_build I: the build root I runs, as `status` tells it.
active_build() {
  XDG_DATA_HOME=$(home_of "$1") "$BRISVALE_UPDATE" status | sed -n 's/^已安装：build \([0-9]*\) .*/\1/p'
}

# update_in I: `update` in root I; sets status, out, last_out, last_err as `updater` does.
update_in() {
  local saved=$XDG_DATA_HOME
  XDG_DATA_HOME=$(home_of "$1")
  updater update
  XDG_DATA_HOME=$saved
}

payload_of() { sed -E 's/.*"payload":"([^"]*)".*/\1/' "$1" | base64 -d; }

# sign_with_openssl PAYLOAD_FILE: a manifest document signed with the release key by
# openssl alone, for releases the publisher's tool refuses to sign.
sign_with_openssl() {
  printf '{"payload":"%s","signature":"%s"}\n' "$(base64 -w 0 <"$1")" \
    "$(openssl dgst -sha256 -sign "$publisher/release.key" "$1" | base64 -w 0)"
}

candidate_requests() { grep -c 'GET /releases/candidates/' "$work/logs/access.log" || true; }

# --- a staged rollout --------------------------------------------------------------------

make_build 1
make_build 2
main_manifest "$work/r1-25.json" r1 25 >"$work/manifest.out" 2>&1
expect "manifest: the share it wrote" "$(cat "$work/manifest.out")" \
  "rollout r1: build 2 offered to 25.00 % of the installs (2500 basis points)"
publish_main "$work/r1-25.json"
expect_file "publish: the candidate manifest is served" \
  "$work/www/releases/candidates/build-2.json" "$(manifest_of 2)"
expect_file "publish: the candidate's package is served" \
  "$work/www/releases/packages/newgame-2.zip" "$(package_of 2)"
serve

started=$SECONDS
check_all
judge "25 % of rollout r1" r1 2500
expect_within "25 % of rollout r1" "$(count_drawn)" 2500
r1_25=$drawn
echo "       ($roots checks in $((SECONDS - started)) s)"
bad_ids=0
for ((i = 0; i < roots; i++)); do
  file=$(root_of "$i")/install-id
  if ! grep -qxE '[0-9a-f]{32}' "$file" || [ "$(stat -c %a "$file")" != 600 ] ||
    [ "$(stat -c %s "$file")" != 32 ]; then
    bad_ids=$((bad_ids + 1))
  fi
done
expect "every root has its own install id: 32 hex digits, mode 0600" "$bad_ids" 0
expect "no two roots share an install id" \
  "$(cat "$work"/roots/*/Brisvale/Client/install-id | sort | uniq -d | wc -l)" 0

# Two roots drawn and two not install for real: the candidate and the main build.
read -r in1 in2 _ <<<"$r1_25"
out1=0
out2=1
while [[ $r1_25 == *" $out1 "* ]]; do out1=$((out1 + 1)); done
out2=$((out1 + 1))
while [[ $r1_25 == *" $out2 "* ]]; do out2=$((out2 + 1)); done
for i in $in1 $in2; do
  update_in "$i"
  expect "root $i in the rollout installs the candidate" "$last_out" "已准备好 · 2.0.0"
  expect "root $i runs build 2" "$(active_build "$i")" 2
  on_candidate="$on_candidate$i "
done
for i in $out1 $out2; do
  update_in "$i"
  expect "root $i outside the rollout installs the main build" "$last_out" "已准备好 · 1.0.0"
  expect "root $i runs build 1" "$(active_build "$i")" 1
done
update_in "$in1"
expect "the candidate installed is up to date" "$last_out" "已是最新版本 · 2.0.0"

# Raised to 50 %: everyone drawn before stays drawn.
draw_all r1 50
left=0
for i in $r1_25; do
  [[ $drawn == *" $i "* ]] || left=$((left + 1))
done
expect "raising the share keeps every earlier member" "$left" 0
r1_50=$drawn

# A new rollout id draws afresh.
draw_all r2 50
changed=0
for ((i = 0; i < roots; i++)); do
  if { [[ $r1_50 == *" $i "* ]] && [[ $drawn != *" $i "* ]]; } ||
    { [[ $r1_50 != *" $i "* ]] && [[ $drawn == *" $i "* ]]; }; then
    changed=$((changed + 1))
  fi
done
expect_true "a new rollout id redraws ($changed roots changed sides)" [ "$changed" -gt 100 ]

# Halted: share 0. No one joins; the roots running the candidate keep it. The rule is
# judged on every root above; what is left needs no draw, so a sample of the roots (those
# that installed among them) keeps the test quick.
roots=$((in2 < 40 ? 40 : in2 + 1))
main_manifest "$work/r2-0.json" r2 0 >/dev/null 2>&1
publish_main "$work/r2-0.json"
requests=$(candidate_requests)
check_all
judge "share 0" r2 0
expect "share 0: only the roots running the candidate are offered it" "$(count_drawn)" 2
update_in "$in2"
expect "share 0: a root running the candidate keeps it" "$last_out" "已是最新版本 · 2.0.0"
fresh_root
update_in "$fresh"
expect "share 0: a fresh root installs the main build" "$last_out" "已准备好 · 1.0.0"
expect "share 0: the candidate manifest is fetched only for roots above the main build" \
  "$(($(candidate_requests) - requests))" 3

# The candidate dropped: no root is offered it, and the publisher is warned of the roots
# running it, which now meet a downgrade.
set +e
"$BRISVALE_PUBLISH" publish --manifest "$(manifest_of 1)" --package "$(package_of 1)" \
  --public-key "$publisher/release.pub" "$work/www" >/dev/null 2>"$work/publish.err"
set -e
expect "publish without the candidate: warns of the roots running it" "$(cat "$work/publish.err")" \
  "brisvale-publish publish: warning: candidate build 2 ($work/www/releases/candidates/build-2.json) was offered before; launchers that installed it refuse build 1 as a downgrade: promote it, offer it as the candidate, or withdraw it (--withdraw 2)"
check_all
on_candidate_offered="failed 服务器版本低于本机版本，已阻止降级。"
judge "candidate removed: the main build, and the downgrade refusal for roots running it" r2 0
expect "candidate removed: no root is offered the candidate" "$(count_drawn)" 0

# --- candidates that cannot be used ------------------------------------------------------

# A candidate manifest that is not the one the main manifest names: the main build, with a
# note saying why.
main_manifest "$work/all.json" r3 100 >/dev/null 2>&1
publish_main "$work/all.json"
quiet "$BRISVALE_PUBLISH" manifest --package "$(package_of 2)" --build 2 --version 2.0.0 \
  --notes "another text" --expires "$(in_days '+30 days')" \
  --url "https://$host/releases/packages/newgame-2.zip" --private-key "$publisher/release.key" \
  -o "$work/other-2.json"
cp "$work/other-2.json" "$work/www/releases/candidates/build-2.json"
fresh_root
: >"$log"
update_in "$fresh"
expect "a candidate with another hash: the main build installs" "$last_out" "已准备好 · 1.0.0"
expect "a candidate with another hash: skipped with a note in the log" \
  "$(grep -c "check.candidate.skipped reason=\"candidate $candidate_url skipped: .*not the one the main manifest names" "$log")" 1
cp "$(manifest_of 2)" "$work/www/releases/candidates/build-2.json"

# A candidate not higher than the main build: the tool refuses it, and a launcher offered
# one anyway skips it.
set +e
"$BRISVALE_PUBLISH" manifest --package "$(package_of 2)" --build 2 --version 2.0.0 --notes x \
  --expires "$(in_days '+30 days')" --url "https://$host/releases/packages/newgame-2.zip" \
  --private-key "$publisher/release.key" -o "$work/refused.json" \
  --candidate-manifest "$(manifest_of 1)" --candidate-url "$candidate_url" --rollout-id r4 \
  --share 100 2>"$work/refused.err"
refused=$?
set -e
expect "the tool refuses a candidate not higher: exit status" "$refused" 1
expect "the tool refuses a candidate not higher: the rule" "$(tail -n 1 "$work/refused.err")" \
  "candidate manifest $(manifest_of 1): build 1 must be higher than the main build 2"
cp "$(manifest_of 1)" "$work/www/releases/candidates/build-1.json"
payload_of "$(manifest_of 2)" | sed -E "s|}\$|,\"candidate\":{\"url\":\"https://$host/releases/candidates/build-1.json\",\"sha256\":\"$(sha256sum <"$(manifest_of 1)" | cut -c1-64)\",\"bytes\":$(stat -c %s "$(manifest_of 1)"),\"rollout\":{\"id\":\"r4\",\"share\":10000}}}|" \
  >"$work/lower.json"
quiet "$BRISVALE_PUBLISH" sign --private-key "$publisher/release.key" -o "$work/lower" \
  "$work/lower.json"
offer_manifest "$work/lower"
fresh_root
: >"$log"
update_in "$fresh"
expect "a candidate lower than the main build: the main build installs" "$last_out" \
  "已准备好 · 2.0.0"
expect "a candidate lower than the main build: skipped with a note in the log" \
  "$(grep -c "check.candidate.skipped reason=\"candidate .*build-1.json skipped: .*not higher than the main release's build 2" "$log")" 1

# --- withdrawing a build -----------------------------------------------------------------

# Root A holds builds 1 and 2, build 2 active; root B holds build 2 alone.
offer_manifest "$(manifest_of 1)"
fresh_root
a=$fresh
update_in "$a"
publish 2
update_in "$a"
expect "root A runs build 2" "$(active_build "$a")" 2
fresh_root
b=$fresh
update_in "$b"
expect "root B runs build 2" "$(active_build "$b")" 2

# Build 1 again, withdrawing build 2: published over build 2 without --allow-lower-build.
quiet "$BRISVALE_PUBLISH" manifest --package "$(package_of 1)" --build 1 --version 1.0.0 \
  --notes "2.0.0 已撤回" --expires "$(in_days '+30 days')" \
  --url "https://$host/releases/packages/newgame-1.zip" --private-key "$publisher/release.key" \
  -o "$work/withdraw-2.json" --withdraw 2
quiet "$BRISVALE_PUBLISH" publish --manifest "$work/withdraw-2.json" --package "$(package_of 1)" \
  "$work/www"
requests=$(package_requests)
update_in "$a"
expect "withdrawn active build: the previous build restored" "$out" "2.0.0 已撤回
准备安装 · 1.0.0
已恢复此版本
已准备好 · 1.0.0"
expect "withdrawn active build: nothing downloaded" "$(package_requests)" "$requests"
expect_file "withdrawn active build: active.json is the withdrawing manifest" \
  "$(root_of "$a")/active.json" "$work/withdraw-2.json"
expect_file "withdrawn active build: previous.json names the withdrawn build" \
  "$(root_of "$a")/previous.json" "$(manifest_of 2)"
update_in "$b"
expect "withdrawn active build, its previous gone: downloaded" "$last_out" "已准备好 · 1.0.0"
expect "withdrawn active build, its previous gone: one package fetched" \
  "$(package_requests)" $((requests + 1))
expect "root B runs build 1" "$(active_build "$b")" 1
update_in "$a"
expect "the withdrawn build does not come back" "$last_out" "已是最新版本 · 1.0.0"

# A release that withdraws its own build: the tool refuses it; a launcher never installs it.
make_build 3
set +e
"$BRISVALE_PUBLISH" manifest --package "$(package_of 3)" --build 3 --version 3.0.0 --notes x \
  --expires "$(in_days '+30 days')" --url "https://$host/releases/packages/newgame-3.zip" \
  --private-key "$publisher/release.key" -o "$work/refused.json" --withdraw 3 2>"$work/refused.err"
refused=$?
set -e
expect "the tool refuses withdrawing the main build: exit status" "$refused" 1
expect "the tool refuses withdrawing the main build: the rule" "$(tail -n 1 "$work/refused.err")" \
  "withdrawn build 3 is the main build: no launcher would install it; withdraw a build by offering another one"
quiet "$BRISVALE_PUBLISH" publish --manifest "$(manifest_of 3)" --package "$(package_of 3)" "$work/www"
payload_of "$(manifest_of 3)" | sed -E 's|}$|,"withdrawn":[3]}|' >"$work/self.json"
sign_with_openssl "$work/self.json" >"$work/self"
offer_manifest "$work/self"
requests=$(package_requests)
update_in "$a"
expect "a build withdrawn by its own manifest: not installed" "$out" "澜汐界 3.0.0 城市环境预览
已是最新版本 · 1.0.0"
expect "a build withdrawn by its own manifest: root A still runs build 1" "$(active_build "$a")" 1
fresh_root
update_in "$fresh"
expect "a build withdrawn by its own manifest, nothing installed: the notes alone" "$out" \
  "澜汐界 3.0.0 城市环境预览"
expect "a build withdrawn by its own manifest, nothing installed: exit status" "$status" 0
expect "a build withdrawn by its own manifest: no package fetched" "$(package_requests)" "$requests"

[ "$failed" -eq 0 ] || exit 1
