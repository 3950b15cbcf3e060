// Roots whose table files hold records of older stored layouts, through
// the real binaries: the split, dump, verify and replay.
#include <gtest/gtest.h>

#include <set>

#include "db/dbcatalog.h"
#include "support/tunables.h"
#include "tests/db/dbolder_fixture.h"
#include "tests/e2e/e2e.h"

namespace {

// Every field of a and b equal.
bool SameRecord(const DbRecordIo& l, const char* a, const char* b) {
  for (int i = 0; i < l.Count(); i++)
    if (l.Field(i).type->Compare(l.Value(a, i), l.Value(b, i)) != 0) return false;
  return true;
}

// Rewrites table n so that each record is stored in an older version that
// still reads back as the same record; records cycle through the versions
// that can hold them, so the table mixes versions. Returns the number of
// records rewritten.
int RewriteLossless(const std::string& root, int n) {
  const DbTableDesc& d = DbCatalog::Table(n);
  const DbRecordIo& l = *d.layout;
  int rewritten = 0;
  if (ReadFileText(root + "/" + d.name).empty()) return 0;
  std::string problem = RewriteTableVersions(root, n, [&](int index, const char* rec) {
    StrBuf key;
    Error e;
    l.EncodeKey(rec, d.key->KeyCount(), &key, &e);
    std::vector<int> lossless;
    char* back = l.NewRecord();
    for (const DbRecordIo* v = l.Previous(); v; v = v->Previous()) {
      if (l.FindVersion(v->Version()) != v) continue;  // hidden behind a newer entry
      std::string data = EncodeOlderData(n, v->Version(), rec);
      l.ClearRecord(back);
      if (l.Decode(key.Text(), key.Length(), data.data(), data.size(), d.key->KeyCount(), back, "scan",
                   StrPtr(d.name), &e) &&
          SameRecord(l, rec, back))
        lossless.push_back(v->Version());
    }
    l.FreeRecord(back);
    if (lossless.empty()) return -1;
    rewritten++;
    return lossless[index % lossless.size()];
  });
  EXPECT_EQ(problem, "") << d.name;
  return rewritten;
}

class OlderRecordsSplit : public ::testing::Test {
 protected:
  void SetUp() override { Tunables::Get().Set("dbopen.nofsync=1"); }
  TempDir dir;
};

// A source whose core tables hold older records splits to the same target
// as the same source in current versions.
TEST_F(OlderRecordsSplit, OldCoreTablesGiveTheSameTarget) {
  std::string cur = dir / "cur", old = dir / "old";
  ReplayFixtures(cur, {"core_source.jnl", "older_have.jnl"});
  ReplayFixtures(old, {"core_source.jnl", "older_have.jnl"});
  std::string before = DumpRoot(old);
  const int kCore[] = {DBT_REV, DBT_CHANGE, DBT_DOMAIN, DBT_DEPOT, DBT_COUNTERS, DBT_INTEGED, DBT_HAVE,
                       DBT_DESC, DBT_CHANGEX, DBT_STREAM, DBT_STREAMVIEW, DBT_VIEW, DBT_TEMPLATE,
                       DBT_REVTR, DBT_REVSX, DBT_TRAITS, DBT_CHANGEIDX, DBT_INTEGEDSS, DBT_CONFIGH};
  std::set<std::string> touched;
  for (int n : kCore)
    if (RewriteLossless(old, n) > 0) touched.insert(DbCatalog::Table(n).name);
  for (const char* t : {"db.rev", "db.change", "db.domain", "db.depot", "db.counters", "db.integed",
                        "db.have", "db.desc"})
    EXPECT_TRUE(touched.count(t)) << t << " holds no older record";
  // The files changed, the records they read as did not.
  EXPECT_EQ(DumpRoot(old), before);

  WriteFileText(dir / "split.map", "//depot/main/...\n//depot/rel/...\n\"//streams/main/...\"\n");
  for (const std::string& src : {cur, old}) {
    RunResult r = RunKarvex({"-r", src, "-t", src + ".tgt", "-m", dir / "split.map", "-a"});
    ASSERT_EQ(r.status, 0) << src << "\n" << r.err << r.out;
  }
  std::string target = DumpRoot(cur + ".tgt");
  EXPECT_FALSE(DumpLines(target, "db.rev").empty());
  EXPECT_EQ(DumpRoot(old + ".tgt"), target);
  // The target holds current versions only.
  EXPECT_EQ(DumpLines(target, "db.rev")[0].rfind("@pv@ 10 @db.rev@", 0), 0u);
}

// A version byte that no layout of the table carries stops the split.
TEST_F(OlderRecordsSplit, UnknownVersionFailsTheSplit) {
  std::string src = dir / "src", tgt = dir / "tgt";
  ReplayFixtures(src, {"core_source.jnl"});
  ASSERT_EQ(RewriteTableData(src, DBT_REV, [](int i, const char*, const std::string& data) {
              if (i != 2) return std::string();
              std::string bad = data;
              bad[0] = 11;  // db.rev never had version 11
              return bad;
            }),
            "");
  WriteFileText(dir / "split.map", "//depot/...\n");
  RunResult r = RunKarvex({"-r", src, "-t", tgt, "-m", dir / "split.map", "-a"});
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_NE(r.err.find("Database must be 98.1 through 2026.1 format."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("db.rev record format 11 unsupported!"), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("Done."), std::string::npos) << r.out;
  // verify names the record that does not decode.
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", src});
  EXPECT_NE(v.status, 0);
  EXPECT_NE((v.out + v.err).find("db.rev record format 11 unsupported!"), std::string::npos) << v.out << v.err;
}

// karvex-db reads the old-records root: dump prints every record in its
// current version, verify decodes them all.
TEST_F(OlderRecordsSplit, DumpAndVerifyReadOldRecords) {
  std::string root = dir / "old";
  ASSERT_EQ(BuildOldRecordsRoot(root), "");
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", root});
  EXPECT_EQ(v.status, 0) << v.err << v.out;
  std::string dump = DumpRoot(root);
  int lines = 0;
  for (int n : TablesWithChains()) {
    const DbTableDesc& d = DbCatalog::Table(n);
    std::string head = "@pv@ " + std::to_string(d.layout->Version()) + " @" + d.name + "@ ";
    for (const std::string& line : DumpLines(dump, d.name)) {
      EXPECT_EQ(line.rfind(head, 0), 0u) << line;
      lines++;
    }
  }
  EXPECT_GT(lines, 200);
  // The dump replays into a root that dumps the same.
  WriteFileText(dir / "dump.jnl", dump);
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", dir / "again", dir / "dump.jnl"}, "",
                           {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(DumpRoot(dir / "again"), dump);
}

// A checkpoint of an older server lists records in the fields of their own
// versions; replay stores them in the current version.
TEST_F(OlderRecordsSplit, ReplayConvertsOlderJournalRecords) {
  WriteFileText(dir / "old.jnl",
                "@pv@ 0 @db.counters@ @change@ 1234 \n"
                "@pv@ 9 @db.rev@ @//depot/a.c@ 2 0 1 7 1700000000 1700000001 @00000000000000000000000000000000@ 5 0 0 @//depot/a.c@ @1.2@ 0 \n"
                "@pv@ 1 @db.rev@ @//depot/b.c@ 1 3 1 0 8 1700000002 @00000000000000000000000000000000@ @//depot/b.c@ @1.1@ 3 \n"
                "@pv@ 2 @db.have@ @//ws/a.c@ @//depot/a.c@ 2 0 \n"
                "@pv@ 0 @db.fix@ @job1@ 7 1700000003 1 @ws@ @bob@ \n"
                "@pv@ 0 @db.protect@ 1 @bob@ @*@ 3 0 @//depot/...@ \n");
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", dir / "root", dir / "old.jnl"}, "",
                           {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string dump = DumpRoot(dir / "root");
  auto has = [&](const std::string& line) { EXPECT_NE(dump.find(line + "\n"), std::string::npos) << line << "\n" << dump; };
  has("@pv@ 1 @db.counters@ @change@ @1234@ ");
  has("@pv@ 10 @db.rev@ @//depot/a.c@ 2 0 1 7 1700000000 1700000001 00000000000000000000000000000000 5 0 0 @//depot/a.c@ @1.2@ 0 ");
  has("@pv@ 10 @db.rev@ @//depot/b.c@ 1 3 0 8 1700000002 0 00000000000000000000000000000000 -1 0 0 @//depot/b.c@ @1.1@ 3 ");
  has("@pv@ 4 @db.have@ @//ws/a.c@ @//depot/a.c@ 2 0 0 ");
  has("@pv@ 2 @db.fix@ @job1@ 7 1700000003 @closed@ @ws@ @bob@ ");
  has("@pv@ 6 @db.protect@ 1 0 @bob@ @*@ 15 0 @//depot/...@ @@ 0 ");
}

}  // namespace
