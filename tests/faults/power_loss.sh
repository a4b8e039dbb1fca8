#!/usr/bin/env bash
# power_loss.sh [--runs N]
#
# The power can fail the moment after the launcher has said an install is done. On an ext4
# file system in a loop-mounted image, build 1 is installed, then build 2; right after
# "已准备好 · 2.0.0" the file system is shut down without flushing its journal (as a
# power cut leaves it), unmounted and mounted again. The build "active.json" names must
# then be whole: it verifies, starts, and the next update leaves it so. N runs (1 unless
# given), each on a fresh image; each says how many files of the named build came back
# empty.
#
# Needs root, loop devices and ext4; without them it exits 77, which CTest reports as
# skipped. xfs_io's shutdown (without -f: no journal flush) is ext4's shutdown request too.
set -euo pipefail
scenario=power
here=$(cd "$(dirname "$0")" && pwd)
runs_wanted=1
while [ $# -gt 0 ]; do
  case $1 in
    --runs) runs_wanted=${2:?--runs needs a number} && shift ;;
    *)
      echo "usage: power_loss.sh [--runs N]" >&2
      exit 2
      ;;
  esac
  shift
done

skip() {
  echo "power: skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "mounting a file system image needs root"
for tool in mkfs.ext4 mount umount losetup xfs_io; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (e2fsprogs, mount, xfsprogs)"
done

# shellcheck source=tests/faults/lib.sh
. "$here/lib.sh"

image=$work/ext4.img
mnt=$work/mnt
mounted=
cleanup_more() {
  if [ -n "$mounted" ]; then
    umount "$mnt" 2>/dev/null || umount -l "$mnt" 2>/dev/null || true
  fi
}

# A fresh ext4 image of 1 GiB (sparse), with room for the 512 MiB every install keeps free,
# mounted on $mnt. Inode tables and journal are initialised at once, so that nothing is
# written behind the tests' back.
fresh_image() {
  rm -f "$image"
  truncate -s 1G "$image"
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0,nodiscard "$image"
  mkdir -p "$mnt"
  local output
  if ! output=$(mount -o loop "$image" "$mnt" 2>&1); then
    skip "cannot mount a loop device here: $output"
  fi
  mounted=yes
}
remount() {
  umount "$mnt"
  mounted=
  mount -o loop "$image" "$mnt"
  mounted=yes
}

# Builds of 400 small files: what is not on the disk shows file by file.
make_build 1 400 4096
make_build 2 400 4096
publish 1
serve
# The programs' output stays off the image: it is read after the shutdown.
mkdir -p "$work/out"
runs=$work/out

for run in $(seq "$runs_wanted"); do
  scenario="power run $run"
  case_fault=
  fresh_image
  export XDG_DATA_HOME=$mnt/home
  root=$XDG_DATA_HOME/Brisvale/Client
  # Build 1's package is served already; the publisher's tool would refuse to offer it again
  # over build 2, so the manifest alone goes back.
  offer_manifest "$(manifest_of 1)"
  expect_success "install build 1" "已准备好 · 1.0.0" update
  sync -f "$mnt"
  publish 2
  expect_success "install build 2" "已准备好 · 2.0.0" update
  xfs_io -x -c shutdown "$mnt"
  remount

  named=$(build_named "$root/active.json")
  if [ -d "$root/versions/build-$named" ]; then
    files=$(find "$root/versions/build-$named" -type f | wc -l)
    empty=$(find "$root/versions/build-$named" -type f -empty | wc -l)
    echo "power run $run: \"active.json\" names build $named; $empty of its $files files are empty"
  fi
  expect_whole_state "1 2" durable-build
  expect_launches
  updater update
  expect "the next update: exit status" "$status" 0
  expect_success "the next update leaves a build that verifies" \
    "校验通过：build 2 · 2.0.0" verify
  umount "$mnt"
  mounted=
done
finish power
