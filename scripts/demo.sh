#!/usr/bin/env bash
# A real split on the bundled sample root: builds the source root from the
# journal fixtures with karvex-db, gives it an archive tree (RCS archives
# made by karvex-db and by GNU ci, ",d/" and gzip revision files, a ",t"
# file, tiny.db records), splits it with the sample map, verifies the
# target with its archives, prints what it holds and the commands that
# inspect it.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/bin"
work="$here/$build/demo"
rm -rf "$work"
mkdir -p "$work/content"

echo "== Building the sample source root from tests/fixtures/demo_source.jnl"
"$bin/karvex-db" replay "$work/source" "$here/tests/fixtures/demo_source.jnl" \
  "$here/tests/fixtures/demo_archives.jnl"

echo
echo "== Making its archive tree"
# One line per archive revision with content: lbrFile lbrRev lbrType, in
# archive and revision order (check-ins go oldest first).
"$bin/karvex-db" dump "$work/source" db.rev db.revsh |
  awk '$7 != 2 && $7 != 6 && $7 != 7 && $7 != 9 { gsub("@", ""); print $15, $16, $17 }' |
  sort -u | sort -k1,1 -k2,2V > "$work/content/list"
have_ci=$(command -v ci || true)
n=0
while read -r afile arev atype; do
  n=$((n + 1))
  content="$work/content/c$n"
  printf 'content of %s revision %s\nline two\n' "$afile" "$arev" > "$content"
  kind=$((atype & 15))
  case "$afile" in
    *0.c|*5.c)
      if [ "$kind" -eq 0 ] && [ -n "$have_ci" ]; then
        # Every fifth text archive is made by GNU ci.
        archive="$work/source/${afile#//}"
        mkdir -p "$(dirname "$archive")"
        wf="$work/content/$(basename "$afile")"
        cp "$content" "$wf"
        ci -q -l "-r$arev" -t-demo -mdemo "$wf" "$archive,v"
        continue
      fi
      ;;
  esac
  "$bin/karvex-db" lbr-put "$work/source" "$afile" "$arev" "$atype" "$content"
done < "$work/content/list"
echo "   $n archive revisions:"
(cd "$work/source" && find depot streams spec -type f 2>/dev/null | sed 's/.*\(,v\|,d\/.*\.gz\|,d\/[^/]*\|,t\|\.gz\)$/\1/;t;s/.*/(other)/' |
  sort | uniq -c | sed 's/^/   /')
[ -f "$work/source/tiny.db" ] && echo "   tiny.db present"

echo
echo "== Splitting with tests/fixtures/demo.map"
sed 's/^/   /' "$here/tests/fixtures/demo.map"
echo
"$bin/karvex" -v 3 -r "$work/source" -t "$work/target" -m "$here/tests/fixtures/demo.map"

echo
echo "== Verifying the target and its archives"
"$bin/karvex-db" verify --archives "$work/target" > "$work/verify.txt"
tail -1 "$work/verify.txt" | sed 's/^/   /'
echo "   $(grep -c ', ok$' "$work/verify.txt") table files ok"

echo
echo "== What the target holds (tables with records)"
# verify prints "db.name: N records, P pages, ok" for every table file.
awk -F'[:,]' '/ records, / { split($2, n, " "); if (n[1] > 0) printf "   %-22s %6d\n", $1, n[1] }' "$work/verify.txt"
echo
echo "== A revision read back from the target"
"$bin/karvex-db" print "$work/target" "//depot/main/src/core/file01.c#1" | sed 's/^/   /'
echo
echo "   oblitlist.txt: $(wc -l < "$work/target/oblitlist.txt") revisions"
echo "Source root: $work/source"
echo "Target root: $work/target"

echo
echo "== Inspect the target yourself (from $here)"
echo "   $build/bin/karvex-db verify --archives $build/demo/target"
echo "   $build/bin/karvex-db dump $build/demo/target db.rev db.change"
echo "   $build/bin/karvex-db print $build/demo/target //depot/main/src/core/file01.c#1"
echo "   less $build/demo/target/oblitlist.txt"
