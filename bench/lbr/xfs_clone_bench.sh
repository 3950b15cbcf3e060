#!/usr/bin/env bash
# The archive extraction against cp -a where both can clone: bench_lbrsplit
# run on an XFS image with reflink mounted through a loop device (root,
# mkfs.xfs from xfsprogs). Usage: bench/lbr/xfs_clone_bench.sh BINDIR
# [ARCHIVES [AVG_KB]]; the default, 2000 archives of about 512 KB, is about
# 1 GB of archives.
set -euo pipefail
bindir=${1:?usage: xfs_clone_bench.sh BINDIR [ARCHIVES [AVG_KB]]}
archives=${2:-2000}
avgkb=${3:-512}
work=$(mktemp -d /tmp/karvex-xfs.XXXXXX)
cleanup() { umount "$work/mnt" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
truncate -s 6G "$work/img"
PATH=/usr/sbin:/sbin:$PATH mkfs.xfs -q -m reflink=1 "$work/img"
mkdir "$work/mnt"
mount -o loop "$work/img" "$work/mnt"
KARVEX_BENCH_DIR="$work/mnt" "$bindir/bench_lbrsplit" "$archives" "$avgkb" 1000
