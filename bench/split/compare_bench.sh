#!/usr/bin/env bash
# karvex-db compare against the split it proves, on the generated
# 1,000,000-revision root of bench_split with a map selecting everything:
# wall time and peak RSS of each. The root has no archive files, so the
# split runs with -a and compare's table rules are what is timed (its
# report then names the storage records the split did not rebuild).
# Usage: bench/split/compare_bench.sh [BINDIR]   (default: build-bench/bin;
# needs bench_split, karvex and karvex-db built there, and GNU time).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build-bench/bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/karvex-compare-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QXDEBUG=dbopen.nofsync=1
"$bin/bench_split" "$bin" 100000 "$work/src"
printf '//depot/...\n' > "$work/all.map"
/usr/bin/time -f "%e %M" -o "$work/split.time" \
  "$bin/karvex" -a -v 0 -r "$work/src" -t "$work/tgt" -m "$work/all.map" > /dev/null 2>&1
/usr/bin/time -f "%e %M" -o "$work/compare.time" \
  "$bin/karvex-db" compare "$work/src" "$work/tgt" -m "$work/all.map" > "$work/compare.out" || true
grep -E "^  db\.(rev|revcx|revhx|change|desc|integed) " "$work/compare.out" || true
read -r st sr < <(tail -1 "$work/split.time")
read -r ct cr < <(tail -1 "$work/compare.time")
printf 'all map: split %s s (peak RSS %s KiB), compare %s s (peak RSS %s KiB), compare/split %s\n' \
  "$st" "$sr" "$ct" "$cr" "$(awk -v c="$ct" -v s="$st" 'BEGIN { printf "%.2f", c / s }')"
