#!/usr/bin/env bash
# Runs every benchmark of a Release build. Benchmarks print their own rates
# and the ratios against the peers they measure in the same run.
set -euo pipefail
build=${1:-build}
found=0
for b in "$build"/bin/bench_*; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
[ "$found" = 1 ] || echo "no benchmarks built in $build/bin"
