#!/usr/bin/env bash
# Long fuzz runs by hand: each named target (default all) runs at nice 19,
# resumed from its kept corpus (build-fuzz/corpus/NAME, with the seeds of
# tests/fuzz/corpus/NAME), and is stopped with SIGINT (libFuzzer then prints
# its final stats) when the CPU time of all its runs, kept in
# build-fuzz/campaign/cpu.NAME, reaches BUDGET seconds (default 3600).
# Several invocations may run side by side on different targets.
#
# Do not stop a running fuzzer with SIGSTOP: libFuzzer's per-input timeout
# counts wall time, so the input running when it resumes is reported as a
# timeout. Stop this script first, then SIGINT the fuzzer; its CPU so far is
# in build-fuzz/campaign/cpu.NAME.now.
set -u
cd "$(dirname "$0")/.."
BUDGET=${BUDGET:-3600}
C=build-fuzz/campaign
mkdir -p build-fuzz/findings build-fuzz/tmp $C
tick=$(getconf CLK_TCK)
targets=${*:-splitmap rcs journal btree record gzip vantle}
for t in $targets; do
  prev=$(cat $C/cpu.$t 2>/dev/null || echo 0)
  left=$((BUDGET - prev))
  [ $left -le 0 ] && continue
  mkdir -p build-fuzz/corpus/$t
  TMPDIR=$PWD/build-fuzz/tmp ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    nice -n 19 build-fuzz/bin/fuzz_$t -max_total_time=1000000 -timeout=120 -rss_limit_mb=2048 -max_len=70000 \
    -print_final_stats=1 -artifact_prefix=build-fuzz/findings/campaign-$t- \
    build-fuzz/corpus/$t tests/fuzz/corpus/$t >> $C/$t.log 2>&1 &
  pid=$!
  start=$(date +%s)
  used=0
  while kill -0 $pid 2>/dev/null; do
    sleep 5
    read -r u s < <(awk '{print $14, $15}' /proc/$pid/stat 2>/dev/null) || break
    [ -z "${u:-}" ] && break
    used=$(((u + s) / tick))
    echo $((prev + used)) > $C/cpu.$t.now
    if [ $used -ge $left ]; then kill -INT $pid; fi
  done
  wait $pid
  rc=$?
  echo $((prev + used)) > $C/cpu.$t
  echo "$t exit=$rc run_cpu=$used total_cpu=$((prev + used)) wall=$(($(date +%s) - start))" >> $C/summary
  grep -E '^stat::number_of_executed_units|#[0-9]+.*(DONE|pulse|NEW|REDUCE)' $C/$t.log | tail -2 >> $C/summary
done
