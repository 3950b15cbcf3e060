#!/usr/bin/env bash
# karvex-db plan against the split of the same map (karvex -a) on the
# generated 1,000,000-revision root of bench_split: wall time and peak RSS
# of each, for a map selecting everything, one selecting about 10%, and
# that one with a change range (-B 50000: half its integration records
# dangle, which the plan finds by lookups).
# Usage: bench/split/plan_bench.sh [BINDIR]   (default: build-bench/bin;
# needs bench_split, karvex and karvex-db built there, and GNU time).
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$here/build-bench/bin}
work=$(mktemp -d "${TMPDIR:-/tmp}/karvex-plan-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
export QXDEBUG=dbopen.nofsync=1
"$bin/bench_split" "$bin" 100000 "$work/src"
printf '//depot/...\n' > "$work/all.map"
printf '//depot/d0*/...\n' > "$work/ten.map"
for run in all ten ten-ranged; do
  m=${run%-ranged}
  range=()
  [ "$run" = ten-ranged ] && range=(-B 50000)
  /usr/bin/time -f "%e %M" -o "$work/split.time" \
    "$bin/karvex" -a -v 0 -r "$work/src" -t "$work/tgt-$m" -m "$work/$m.map" "${range[@]}" > /dev/null 2>&1
  /usr/bin/time -f "%e %M" -o "$work/plan.time" \
    "$bin/karvex-db" plan "$work/src" -m "$work/$m.map" "${range[@]}" > /dev/null
  read -r st sr < "$work/split.time"
  read -r pt pr < "$work/plan.time"
  printf '%s map: split %s s (peak RSS %s KiB), plan %s s (peak RSS %s KiB), plan/split %s\n' \
    "$run" "$st" "$sr" "$pt" "$pr" "$(awk -v p="$pt" -v s="$st" 'BEGIN { printf "%.2f", p / s }')"
  rm -rf "$work/tgt-$m"
done
