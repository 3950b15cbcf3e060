#!/usr/bin/env bash
# A real split on the bundled sample root: builds the source root from the
# journal fixture with karvex-db, splits it with the sample map, verifies the
# target and prints what it holds.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/bin"
work="$here/$build/demo"
rm -rf "$work"
mkdir -p "$work"

echo "== Building the sample source root from tests/fixtures/demo_source.jnl"
"$bin/karvex-db" replay "$work/source" "$here/tests/fixtures/demo_source.jnl"

echo
echo "== Splitting with tests/fixtures/demo.map"
sed 's/^/   /' "$here/tests/fixtures/demo.map"
echo
"$bin/karvex" -v 3 -a -r "$work/source" -t "$work/target" -m "$here/tests/fixtures/demo.map"

echo
echo "== Verifying the target"
"$bin/karvex-db" verify "$work/target"

echo
echo "== What the target holds (records per table)"
"$bin/karvex-db" dump "$work/target" | awk '{ n[$3]++ } END { for (t in n) printf "   %-22s %6d\n", t, n[t] }' | tr -d '@' | sort
echo
echo "Source root: $work/source"
echo "Target root: $work/target"
