#!/usr/bin/env bash
# key_check_test.sh cases|configure: the build takes only P-256 public keys.
#   cases      every kind of wrong key file, given to the check as brisvale_settings gives
#              it, is refused with the setting's name and the problem; right ones are built
#              in as openssl writes them, with the fingerprint brisvale-publish keygen prints.
#   configure  a whole configure of the project refuses a private key and equal keys, and
#              configures with the committed keys, printing their fingerprints.
# Every key is made here, in a fresh folder: no private key is ever committed.
#
# CTest sets: CMAKE (the cmake program), BRISVALE_PUBLISH.
set -euo pipefail
mode=${1:?usage: key_check_test.sh cases|configure}
here=$(cd "$(dirname "$0")" && pwd)
source_root=$(cd "$here/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/brisvale-keys.XXXXXX")
cd "$work"

# The keys made here stay only when a check failed, to be looked at.
failed=0
finish() {
  local status=$?
  if [ $status -ne 0 ] || [ $failed -ne 0 ]; then
    echo "$failed failed; left for a look: $work"
    exit 1
  fi
  rm -rf "$work"
}
trap finish EXIT

# verdict WHAT DETAILS CONDITION...: one line for the check; DETAILS when it failed.
verdict() {
  local what=$1 details=$2
  shift 2
  if "$@"; then
    echo "ok     $what"
  else
    echo "FAILED $what"
    echo "$details"
    failed=$((failed + 1))
  fi
}

# The fingerprint as defined: SHA-256 of the DER SubjectPublicKeyInfo, lower-case hex.
fingerprint() {
  openssl pkey -pubin -in "$1" -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1
}

# run_cmake ARGS...: sets status, and out and err with CMake's line wrapping undone.
run_cmake() {
  set +e
  "$CMAKE" "$@" >stdout 2>stderr
  status=$?
  set -e
  out=$(tr '\n' ' ' <stdout | tr -s ' ')
  err=$(tr '\n' ' ' <stderr | tr -s ' ')
}

# expect WHAT OUTCOME TEXT [CONDITION...]: the last run_cmake was "refused" with TEXT on
# standard error, or "passes" with TEXT on standard output; and CONDITION, a command, holds.
expect() {
  local what=$1 outcome=$2 text=$3
  shift 3
  verdict "$what" "$(printf '  status %s, expected: %s\n  stdout: %s\n  stderr: %s' \
    "$status" "$text" "$out" "$err")" ran "$outcome" "$text" "$@"
}

ran() { # ran OUTCOME TEXT [CONDITION...]
  local outcome=$1 text=$2 said=$out
  shift 2
  if [ "$outcome" == refused ]; then
    said=$err
  fi
  if [ $status -eq 0 ] && [ "$outcome" == refused ]; then
    return 1
  fi
  if [ $status -ne 0 ] && [ "$outcome" == passes ]; then
    return 1
  fi
  [[ "$said" == *"$text"* ]] && { [ $# -eq 0 ] || "$@"; }
}

# check SETTINGS RELEASE CODE [ROOT]: the check as brisvale_settings(SETTINGS) runs it; the
# default settings name the cache variables, others the settings and the argument. What it
# would build in is left in embedded/.
check() {
  local variables=()
  if [ "$1" == default ]; then
    variables=(-DRELEASE_VARIABLE=BRISVALE_RELEASE_PUBLIC_KEY_FILE
      -DCODE_VARIABLE=BRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE
      -DROOT_VARIABLE=BRISVALE_ROOT_PUBLIC_KEYS_FILE)
  fi
  rm -rf embedded
  mkdir embedded
  run_cmake -DSETTINGS="$1" -DRELEASE="$2" -DCODE="$3" -DROOT="${4:-}" "${variables[@]}" \
    -DEMBEDDED="$work/embedded" -P "$here/check_keys.cmake"
}

# refused WHAT SETTINGS RELEASE CODE MESSAGE: the check stops with MESSAGE.
refused() {
  check "$2" "$3" "$4"
  expect "$1" refused "$5"
}

# The two lines the build prints for the keys of the default settings.
fingerprints() { # fingerprints RELEASE CODE
  echo "release key $1, SHA-256 fingerprint $(fingerprint "$1")" \
    "-- brisvale_settings(default): code-signing key $2, SHA-256 fingerprint $(fingerprint "$2")"
}

# accepted WHAT RELEASE CODE SAME_AS_RELEASE SAME_AS_CODE: the check passes, prints each
# key's fingerprint and builds in exactly the bytes of the SAME_AS files.
accepted() {
  check default "$2" "$3"
  expect "$1" passes "$(fingerprints "$2" "$3")" built_in "$4" "$5"
}

built_in() { # built_in RELEASE CODE: the last check would build in these bytes
  cmp -s embedded/release.pem "$1" && cmp -s embedded/code.pem "$2"
}

new_key() { # new_key NAME OPENSSL_GENPKEY_ARGS...: NAME.key and NAME.pub
  local name=$1
  shift
  openssl genpkey "$@" -out "$name.key" 2>/dev/null
  openssl pkey -in "$name.key" -pubout -out "$name.pub"
}

new_key release -algorithm EC -pkeyopt ec_paramgen_curve:P-256
new_key code -algorithm EC -pkeyopt ec_paramgen_curve:P-256
new_key root1 -algorithm EC -pkeyopt ec_paramgen_curve:P-256
new_key root2 -algorithm EC -pkeyopt ec_paramgen_curve:P-256
cat root1.pub root2.pub >roots.pub

if [ "$mode" == configure ]; then
  # The settings library is made before anything needs a build, so the refusals come early;
  # the last configure makes the whole project, with the keys in the repository.
  build=(-S "$source_root" -B "$work/build" -G Ninja -DBRISVALE_BUILD_TESTS=OFF)
  header=$work/build/settings/default/brisvale/build_settings.hpp
  run_cmake "${build[@]}" -DBRISVALE_RELEASE_PUBLIC_KEY_FILE="$work/release.key"
  expect "a private release key stops the configure" refused \
    "BRISVALE_RELEASE_PUBLIC_KEY_FILE: $work/release.key holds a private key." test ! -e "$header"
  run_cmake "${build[@]}" -DBRISVALE_RELEASE_PUBLIC_KEY_FILE="$work/code.pub" \
    -DBRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE="$work/code.pub"
  expect "equal keys stop the configure" refused \
    "BRISVALE_RELEASE_PUBLIC_KEY_FILE and BRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE hold the same key" \
    test ! -e "$header"
  release=$source_root/config/release-public-key.pem
  code=$source_root/config/code-signing-public-key.pem
  run_cmake "${build[@]}" -DBRISVALE_RELEASE_PUBLIC_KEY_FILE="$release" \
    -DBRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE="$code" -DBRISVALE_ROOT_PUBLIC_KEYS_FILE="$work/root1.key"
  expect "a private root key stops the configure" refused \
    "BRISVALE_ROOT_PUBLIC_KEYS_FILE: $work/root1.key holds a private key." test ! -e "$header"
  run_cmake "${build[@]}" -DBRISVALE_ROOT_PUBLIC_KEYS_FILE="$work/roots.pub"
  expect "root keys configure, with their fingerprints, and are built in" passes \
    "root key 2 $work/roots.pub, SHA-256 fingerprint $(fingerprint root2.pub)" \
    grep -qF "$(sed -n 2p root2.pub)" "$header"
  rm -rf "$work/build"
  run_cmake "${build[@]}" -DBRISVALE_RELEASE_PUBLIC_KEY_FILE="$release" \
    -DBRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE="$code"
  expect "the committed keys configure, with their fingerprints" passes \
    "$(fingerprints "$release" "$code")" test -f "$header"
  exit
fi

# The wrong files, each as the publisher might hand it over.
openssl ec -in release.key -out traditional.key 2>/dev/null
openssl pkey -in release.key -aes256 -passout pass:secret -out encrypted.key
cat release.key release.pub >private-then-public.pem
cat release.pub release.key >public-then-private.pem
new_key p384 -algorithm EC -pkeyopt ec_paramgen_curve:P-384
new_key k256 -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1
new_key rsa -algorithm RSA -pkeyopt rsa_keygen_bits:2048
new_key ed25519 -algorithm ED25519
openssl ec -pubin -in release.pub -conv_form compressed -pubout -out compressed.pub 2>/dev/null
openssl ec -pubin -in release.pub -param_enc explicit -pubout -out explicit.pub 2>/dev/null
openssl req -x509 -new -key release.key -subj /CN=release -days 1 -out certificate.pem
openssl pkey -pubin -in release.pub -outform DER -out release.der
sed 's/PRIVATE KEY/PUBLIC KEY/' release.key >relabelled.pem
: >empty.pem
printf '\n\n' >blank.pem
cat release.pub code.pub >two.pem
{
  cat release.pub
  echo "cdn.brisvale.test"
} >trailing.pem
{
  echo "# release key"
  cat release.pub
} >leading.pem
{
  sed 's/$/\r/' release.pub
  printf '\r\n'
} >crlf.pub
mkdir folder

private="holds a private key. Only a public key may be built into the programs"
other="not a P-256 public key"
besides="holds text besides its public key"
while IFS='|' read -r file message; do
  refused "release key $file" default "$work/$file" "$work/code.pub" \
    "BRISVALE_RELEASE_PUBLIC_KEY_FILE: $work/$file $message"
done <<EOF
release.key|$private
traditional.key|$private
encrypted.key|$private
private-then-public.pem|$private
public-then-private.pem|$private
p384.pub|holds an EC key on the curve P-384, $other
k256.pub|holds an EC key on the curve secp256k1, $other
rsa.pub|holds an RSA key, $other
ed25519.pub|holds an ED25519 key, $other
compressed.pub|holds a P-256 key with a compressed point
explicit.pub|holds an EC key with explicit curve parameters, $other
certificate.pem|holds "-----BEGIN CERTIFICATE-----", not a public key
release.der|holds no PEM block
relabelled.pem|does not hold a public key openssl can read
empty.pem|is empty.
blank.pem|is empty.
two.pem|holds 2 PEM blocks; it must hold exactly one public key.
trailing.pem|$besides
leading.pem|$besides
missing.pem|does not exist.
folder|is a folder, not a file.
EOF

refused "the code-signing key, named by its variable" default "$work/release.pub" \
  "$work/release.key" "BRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE: $work/release.key $private"
refused "other settings name themselves and the argument" e2e "$work/release.pub" \
  "$work/p384.pub" "brisvale_settings(e2e) CODE_KEY_FILE: $work/p384.pub holds an EC key"
refused "an empty setting" default "" "$work/code.pub" "BRISVALE_RELEASE_PUBLIC_KEY_FILE is empty."
refused "one key for both" default "$work/release.pub" "$work/release.pub" \
  "BRISVALE_RELEASE_PUBLIC_KEY_FILE and BRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE hold the same key"
refused "one key for both, written differently" e2e "$work/release.pub" "$work/crlf.pub" \
  "brisvale_settings(e2e) RELEASE_KEY_FILE and brisvale_settings(e2e) CODE_KEY_FILE hold the same"

accepted "two P-256 public keys" "$work/release.pub" "$work/code.pub" release.pub code.pub
accepted "a key with CRLF line ends and a blank line after is built in as openssl writes it" \
  "$work/crlf.pub" "$work/code.pub" release.pub code.pub

# Root keys: one or two, each checked as a key file is, none the release or code-signing key.
root_accepted() { # root_accepted WHAT FILE BUILT_IN: the check passes and builds in BUILT_IN
  check default "$work/release.pub" "$work/code.pub" "$2"
  expect "$1" passes "$(fingerprints "$work/release.pub" "$work/code.pub")" \
    cmp -s embedded/root.pem "$3"
}
root_refused() { # root_refused WHAT FILE MESSAGE
  check default "$work/release.pub" "$work/code.pub" "$2"
  expect "$1" refused "BRISVALE_ROOT_PUBLIC_KEYS_FILE: $3"
}
{
  cat root1.pub
  echo
  cat root2.pub
} >roots-blank.pub
cat root1.pub root2.pub code.pub >three.pub
cat root1.pub root1.pub >twice.pub
cat root1.pub release.pub >with-release.pub
cat root1.pub code.pub >with-code.pub
cat root1.pub p384.pub >with-p384.pub
cat root1.pub trailing.pem >with-text.pub
cat root1.pub root2.key >with-private.pem
: >no-roots.pem
root_accepted "no root keys: nothing built in" "" no-roots.pem
root_accepted "one root key" "$work/root1.pub" root1.pub
root_accepted "two root keys, one after the other" "$work/roots.pub" roots.pub
root_accepted "two root keys with a blank line between" "$work/roots-blank.pub" roots.pub
check default "$work/release.pub" "$work/code.pub" "$work/roots.pub"
expect "each root key's fingerprint is printed" passes \
  "root key 1 $work/roots.pub, SHA-256 fingerprint $(fingerprint root1.pub) -- brisvale_settings(default): root key 2 $work/roots.pub, SHA-256 fingerprint $(fingerprint root2.pub)"
while IFS='|' read -r file message; do
  root_refused "root keys $file" "$work/$file" "$message"
done <<EOF
root1.key|$work/root1.key $private
with-private.pem|$work/with-private.pem $private
three.pub|$work/three.pub holds 3 PEM blocks; it must hold one or two root public keys.
twice.pub|$work/twice.pub holds the same key twice.
with-release.pub|root key 2 in $work/with-release.pub is the key of BRISVALE_RELEASE_PUBLIC_KEY_FILE
with-code.pub|root key 2 in $work/with-code.pub is the key of BRISVALE_CODE_SIGNING_PUBLIC_KEY_FILE
with-p384.pub|$work/with-p384.pub (key 2) holds an EC key on the curve P-384, $other
with-text.pub|$work/with-text.pub (key 2) $besides
p384.pub|$work/p384.pub holds an EC key on the curve P-384, $other
empty.pem|$work/empty.pem is empty.
missing.pem|$work/missing.pem does not exist.
folder|$work/folder is a folder, not a file.
EOF
check e2e "$work/release.pub" "$work/code.pub" "$work/release.pub"
expect "other settings name themselves for a root key" refused \
  "brisvale_settings(e2e) ROOT_KEYS_FILE: root key 1 in $work/release.pub is the key of brisvale_settings(e2e) RELEASE_KEY_FILE"

# The publisher's side: keygen prints the fingerprint the build prints for the key it wrote.
keygen_out=$("$BRISVALE_PUBLISH" keygen "$work/new.key" "$work/new.pub")
accepted "a key from brisvale-publish keygen" "$work/release.pub" "$work/new.pub" release.pub \
  new.pub
verdict "keygen prints the fingerprint of the key it wrote" "  printed: $keygen_out" \
  [ "$keygen_out" == "$work/new.pub: SHA-256 fingerprint $(fingerprint new.pub)" ]
