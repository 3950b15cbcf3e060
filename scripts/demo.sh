#!/usr/bin/env bash
# A real split on the bundled sample root: builds the source root from the
# journal fixtures with karvex-db, gives it an archive tree (RCS archives
# made by karvex-db and by GNU ci, ",d/" and gzip revision files, a ",t"
# file, tiny.db records), splits it with the sample map, verifies the
# target with its archives and prints what it holds and the commands that
# inspect it. Then the extended
# extraction: what each -S letter adds to the core split, and a -SA split
# with its archives. karvex-db plan runs before the core split and karvex-db
# compare proves its target after it.
set -euo pipefail
build=${1:-build}
here=$(cd "$(dirname "$0")/.." && pwd)
bin="$here/$build/bin"
work="$here/$build/demo"
rm -rf "$work"
mkdir -p "$work/content"

echo "== Building the sample source root from tests/fixtures/demo_source.jnl"
echo "   (with demo_extended.jnl: clients, branches, labels, users, have lists,"
echo "   opened and shelved files, stashes, task streams, jobs, triggers, ...)"
"$bin/karvex-db" replay "$work/source" "$here/tests/fixtures/demo_source.jnl" \
  "$here/tests/fixtures/demo_archives.jnl" "$here/tests/fixtures/demo_extended.jnl" \
  "$here/tests/fixtures/demo_vantle.jnl" | wc -l | sed 's/^ */   tables written: /'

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
echo "== Planning the split of tests/fixtures/demo.map (karvex-db plan: read-only, writes nothing)"
"$bin/karvex-db" plan "$work/source" -m "$here/tests/fixtures/demo.map" | sed 's/^/   /'

echo
echo "== Splitting with tests/fixtures/demo.map"
sed 's/^/   /' "$here/tests/fixtures/demo.map"
echo
# -z slices the review data too: the reviews, comments, activities, users,
# groups, projects and workflows that concern the extracted changes.
"$bin/karvex" -v 3 -r "$work/source" -t "$work/target" -m "$here/tests/fixtures/demo.map" \
  -z --vantle-changes="$work/vantle-changes.txt" --vantle-log="$work/vantle.log"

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
echo "== Review data kept (of $("$bin/karvex-db" dump "$work/source" db.nameval | grep -c '@vantle-') Vantle keys)"
"$bin/karvex-db" dump "$work/target" db.nameval | awk '{ gsub("@", "", $4); print "   " $4 }'
sed -n '/=== Vantle Slice Summary ===/,/=== End Summary ===/p' "$work/vantle.log" | sed 's/^/   /'
echo "   change list: $(grep -c '^[0-9]' "$work/vantle-changes.txt") changes in $work/vantle-changes.txt"
echo
echo "== A revision read back from the target"
"$bin/karvex-db" print "$work/target" "//depot/main/src/core/file01.c#1" | sed 's/^/   /'
echo
echo "   oblitlist.txt: $(wc -l < "$work/target/oblitlist.txt") revisions"

echo
echo "== Proving the target against its source (karvex-db compare)"
"$bin/karvex-db" compare "$work/source" "$work/target" -m "$here/tests/fixtures/demo.map" -z \
  --manifest "$work/manifest.txt" | grep -v ', equal$' | sed 's/^/   /'
echo "   manifest: $(grep -c '^table ' "$work/manifest.txt") tables, $(grep -c '^file ' "$work/manifest.txt") files"

# "db.name N" for every table with records, from a verify listing.
counts() { awk -F'[:,]' '/ records, / { split($2, n, " "); if (n[1] > 0) print $1, n[1] }' "$1"; }

echo
echo "== The extended extraction: what each -S letter adds to the core split"
# The base: the core split of the database alone, as the letter runs do it.
"$bin/karvex" -v 0 -a -r "$work/source" -t "$work/letter-none" -m "$here/tests/fixtures/demo.map" > /dev/null
"$bin/karvex-db" verify "$work/letter-none" > "$work/letter-none.verify"
counts "$work/letter-none.verify" > "$work/core.counts"
for letter in b c l u h j d p r w s x; do
  "$bin/karvex" -v 0 -a -S$letter -r "$work/source" -t "$work/letter-$letter" \
    -m "$here/tests/fixtures/demo.map" > /dev/null 2> "$work/letter-$letter.err"
  "$bin/karvex-db" verify "$work/letter-$letter" > "$work/letter-$letter.verify"
  counts "$work/letter-$letter.verify" > "$work/letter-$letter.counts"
  # Tables whose record count differs from the core target's.
  diff=$(awk 'NR == FNR { core[$1] = $2; next } { seen[$1] = 1; d = $2 - core[$1]; if (d != 0) printf " %s %+d", $1, d }
              END { for (t in core) if (!(t in seen)) printf " %s %+d", t, -core[t] }' \
         "$work/core.counts" "$work/letter-$letter.counts")
  printf '   -S%s  %s\n' "$letter" "${diff# }"
done | fold -s -w 100 | sed 's/^\([^ ]\)/          \1/'
echo "   (db.config: an extended split writes none; the target server gets its own.)"

echo
echo "== Extended split: -SA with the archives"
"$bin/karvex" -v 1 -SA -r "$work/source" -t "$work/target-all" -m "$here/tests/fixtures/demo.map" \
  2> "$work/target-all.err" | grep -E '^-- |^Done' | sed 's/^/   /'
sed 's/^/   /' "$work/target-all.err"
"$bin/karvex-db" verify --archives "$work/target-all" > "$work/verify-all.txt"
tail -1 "$work/verify-all.txt" | sed 's/^/   /'
echo "   tables with records:"
counts "$work/verify-all.txt" | awk '{ printf "   %-22s %6d\n", $1, $2 }' | paste - - | sed 's/\t/    /'
echo "   shelved archive: $(cd "$work/target-all" && ls depot/main/src/core/file02.c,v)"
echo
echo "== Several targets in one run: the core module and the documentation"
printf '//depot/main/src/core/...\n//depot/rel1/...\n' > "$work/core.map"
printf '//depot/main/doc/...\n"//streams/main/..."\n' > "$work/docs.map"
printf '# target root        split map\n"%s" "%s"\n"%s" "%s"\n' "$work/target-core" "$work/core.map" \
  "$work/target-docs" "$work/docs.map" > "$work/targets.txt"
"$bin/karvex-db" plan -r "$work/source" --targets "$work/targets.txt" | grep -E '^=== |files selected by more' |
  sed 's/^/   /'
"$bin/karvex" -r "$work/source" --targets "$work/targets.txt" 2> "$work/targets.err" | grep -E '^Target |^Done' |
  sed 's/^/   /'
echo
echo "Source root: $work/source"
echo "Target root: $work/target (core), $work/target-all (-SA), $work/target-core and $work/target-docs (--targets)"

echo
echo "== Inspect the target yourself (from $here)"
echo "   $build/bin/karvex-db verify --archives $build/demo/target"
echo "   $build/bin/karvex-db dump $build/demo/target db.rev db.change"
echo "   $build/bin/karvex-db print $build/demo/target //depot/main/src/core/file01.c#1"
echo "   less $build/demo/target/oblitlist.txt"
