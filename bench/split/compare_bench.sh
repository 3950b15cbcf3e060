#!/usr/bin/env bash
# karvex-db compare against the split it proves, on the generated
# 1,000,000-revision root of bench_split with a map selecting everything:
# wall time and peak RSS of each, and compare/split. Two roots: change
# numbers rising with each file, and scattered over the whole history
# (KARVEX_BENCH_SCATTER=1, as on a real server: db.revcx, keyed by change,
# then arrives in no useful order). The roots have no archive files, so the
# split runs with -a and so does compare: its table rules are what is
# timed. Split and compare run alternately, two rounds; the best of each.
# Usage: bench/split/compare_bench.sh [BINDIR]   (default: build-bench/bin;
# needs bench_split, karvex and karvex-db built there, and GNU time).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build-bench/bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/karvex-compare-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QXDEBUG=dbopen.nofsync=1
printf '//depot/...\n' > "$work/all.map"
# The lower of two "seconds KiB" lines by seconds.
best() { sort -n "$1" | head -1; }
for order in rising scattered; do
  scatter=0
  [ "$order" = scattered ] && scatter=1
  KARVEX_BENCH_SCATTER=$scatter "$bin/bench_split" "$bin" 100000 "$work/src" > /dev/null
  : > "$work/split.times"
  : > "$work/compare.times"
  for round in 1 2; do
    rm -rf "$work/tgt"
    /usr/bin/time -f "%e %M" -a -o "$work/split.times" \
      "$bin/karvex" -a -v 0 -r "$work/src" -t "$work/tgt" -m "$work/all.map" > /dev/null 2>&1
    status=0
    /usr/bin/time -f "%e %M" -a -o "$work/compare.times" \
      "$bin/karvex-db" compare "$work/src" "$work/tgt" -m "$work/all.map" -a > "$work/compare.out" || status=$?
    if [ "$status" != 0 ]; then
      echo "compare found differences (status $status):" >&2
      cat "$work/compare.out" >&2
      exit 1
    fi
  done
  grep -E "^  db\.(rev|revcx|revhx|change|desc|integed) " "$work/compare.out" || true
  read -r st sr < <(best "$work/split.times")
  read -r ct cr < <(best "$work/compare.times")
  printf '%s changes, all map: split %s s (peak RSS %s KiB), compare %s s (peak RSS %s KiB), compare/split %s\n' \
    "$order" "$st" "$sr" "$ct" "$cr" "$(awk -v c="$ct" -v s="$st" 'BEGIN { printf "%.2f", c / s }')"
  rm -rf "$work/src" "$work/tgt"
done
