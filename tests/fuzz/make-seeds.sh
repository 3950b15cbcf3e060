#!/usr/bin/env bash
# Rebuilds the seed inputs of tests/fuzz/corpus/ from the fixtures, with the
# karvex-db of a build (default build/bin). Seeds are named seed-*; inputs
# that once found a fault are named crash-* or regress-* and are kept.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${1:-build}/bin
c=tests/fuzz/corpus
f=tests/fuzz/../fixtures
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export QXDEBUG=dbopen.nofsync=1
for t in splitmap rcs journal btree record gzip vantle; do mkdir -p "$c/$t"; rm -f "$c/$t"/seed-*; done

# Split maps.
cp $f/demo.map "$c/splitmap/seed-demo.map"
cp $f/lbr.map "$c/splitmap/seed-lbr.map"
printf '//depot/a/...\n-//depot/a/b/*.c\n"//depot/with space/..."\n//depot/%%%%1/x/%%%%1\n' > "$c/splitmap/seed-forms.map"

# Journals.
cp $f/journal_awkward.jnl "$c/journal/seed-awkward.jnl"
cp $f/upgrade59.jnl "$c/journal/seed-upgrade59.jnl"
cp $f/lbr_source.jnl "$c/journal/seed-lbr.jnl"
head -40 $f/core_source.jnl > "$c/journal/seed-core.jnl"

# RCS archives: a trunk, a branch, binary-ish text.
printf 'one\ntwo\nthree\n' > "$tmp/t1"
printf 'one\n2\nthree\nfour\n' > "$tmp/t2"
printf 'one\ntwo\nbranch @ at\n' > "$tmp/t3"
"$bin/karvex-db" rcs-checkin "$tmp/a,v" 1.1 "$tmp/t1" >/dev/null
"$bin/karvex-db" rcs-checkin "$tmp/a,v" 1.2 "$tmp/t2" >/dev/null
"$bin/karvex-db" rcs-checkin "$tmp/a,v" 1.1.1.1 "$tmp/t3" >/dev/null
cp "$tmp/a,v" "$c/rcs/seed-branch,v"
printf 'x\0y\r\nz' > "$tmp/b1"
"$bin/karvex-db" rcs-checkin "$tmp/b,v" 1.1 "$tmp/b1" >/dev/null
cp "$tmp/b,v" "$c/rcs/seed-binary,v"

# Table files: small tables of the fixture roots.
# Case-sensitive order (-C 0) is byte order, the order the fuzz target checks.
"$bin/karvex-db" replay -C 0 "$tmp/core" $f/core_source.jnl >/dev/null
cp "$tmp/core/db.counters" "$c/btree/seed-counters"
cp "$tmp/core/db.rev" "$c/btree/seed-rev"
"$bin/karvex-db" replay -C 0 "$tmp/demo" $f/demo_source.jnl >/dev/null
cp "$tmp/demo/db.integed" "$c/btree/seed-integed-3levels"

# Stored records: table number, key length (2 bytes, little-endian), key,
# data, taken from the leaves of the fixture tables.
python3 - "$tmp/core" "$c/record" <<'PY'
import struct, sys, os
root, out = sys.argv[1], sys.argv[2]
tables = {"db.counters": 2, "db.config": 0, "db.rev": 59, "db.change": 78, "db.domain": 27,
          "db.integed": 37, "db.desc": 81}
for name, num in tables.items():
    p = os.path.join(root, name)
    if not os.path.exists(p): continue
    b = open(p, "rb").read()
    ps = struct.unpack_from("<I", b, 8)[0]
    n = 0
    for pg in range(1, len(b) // ps):
        base = pg * ps
        if struct.unpack_from("<H", b, base + 2)[0] != 2: continue
        count = (struct.unpack_from("<H", b, base + 4)[0] - 24) // 2
        for i in range(min(count, 2)):
            off = base + struct.unpack_from("<H", b, base + 24 + 2 * i)[0]
            k, d = struct.unpack_from("<II", b, off)
            if b[off + 8]: continue
            key = b[off + 9:off + 9 + k]; data = b[off + 9 + k:off + 9 + k + d]
            open(os.path.join(out, "seed-%s-%d" % (name[3:], n)), "wb").write(
                bytes([num]) + struct.pack("<H", k) + key + data)
            n += 1
PY

# Gzip files: one member, two members, empty content.
gzip -c $f/lbr.map > "$c/gzip/seed-one.gz"
(gzip -c $f/demo.map; gzip -c $f/lbr.map) > "$c/gzip/seed-two-members.gz"
printf '' | gzip -c > "$c/gzip/seed-empty.gz"
# Review values: the JSON values of the review product's db.nameval
# records in the review fixtures, one file each ("@@" in a journal string is
# one "@").
python3 - $f/vantle_data.jnl $f/demo_vantle.jnl "$c/vantle" <<'PY'
import re, sys
out = sys.argv[-1]
for path in sys.argv[1:-1]:
    stem = path.rsplit("/", 1)[-1].split(".")[0]
    for line in open(path, encoding="utf-8"):
        m = re.match(r"@pv@ \d+ @db\.nameval@ @([^@]*)@ @(.*)@ $", line.rstrip("\n"))
        if not m or not m.group(1).startswith("vantle-"): continue
        value = m.group(2).replace("@@", "@")
        if not value.startswith("{"): continue
        open("%s/seed-%s-%s" % (out, stem, m.group(1)[len("vantle-"):]), "w", encoding="utf-8").write(value)
PY
printf '%s' '{"changes":[ 99999999999999999999,-3,"0010"],"participants":{"a":[[1],[2]],"b":{"c":{"d":1}},"":1},"projects":{"p":{"workflow":null}},"topic":"reviews/x changes/ 17"}' \
  > "$c/vantle/seed-edges"
ls -l $c/*/ | head -60
