// The storage records rebuild on roots replayed from journals with the real
// karvex-db: shared archive revisions, deleted and faulty records, the
// keyword rule under each lbr.storage.skipkeyed value, storage_top, the
// upgrade records, and a walk long enough to resume between batches.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "db/dbtable.h"
#include "lbr/rcsarchive.h"
#include "split/storagerebuild.h"
#include "support/tunables.h"
#include "tests/common/run.h"

namespace {

// Loads hand-made journal records into a fresh database root, rebuilds the storage tables from
// them and compares the tables, a counter and the error file with expected values. Rev and Base
// supply the journal text, Replay feeds it to the karvex-db program, and Rebuild then calls
// StorageRebuild inside the test process. Read, Counter and ErrorFile look at the outcome
// afterwards, opening the tables anew each time. Replay must come before Rebuild, since the
// rebuild takes its input from the replayed revision tables.
const std::string kZero(32, '0');
const char kDigestA[] = "0123456789ABCDEF0123456789ABCDEF";

// Builds one journal line for a revision table. Text fields are placed between @ signs unchanged,
// so arguments must not contain an @ themselves.
std::string Rev(const char* table, const std::string& dfile, int rev, int type, int action,
                const std::string& digest, int64_t size, const std::string& afile, const std::string& arev,
                int atype) {
  std::ostringstream s;
  s << "@pv@ 10 @" << table << "@ @" << dfile << "@ " << rev << " " << type << " " << action
    << " 5 1700000000 1700000000 @" << digest << "@ " << size << " 0 0 @" << afile << "@ @" << arev << "@ "
    << atype << " \n";
  return s.str();
}

// Expected or found state of one archive revision. For db.storagesx Read fills in refs alone, as
// the number of index records with that key.
struct Storage {
  int64_t refs = 0;
  std::string digest;  // hex, empty when none
  int64_t size = 0;
};

class StorageRebuildTest : public ::testing::Test {
 protected:
  void TearDown() override { Tunables::Get().ResetAll(); }

  void Replay(const std::string& journal) {
    std::string path = dir / "j.jnl";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // journal before the other program opens it.
    std::ofstream(path) << journal;
    RunResult r = RunProgram({std::string(KARVEX_BIN_DIR) + "/karvex-db", "replay", root, path}, "",
                             {"QXDEBUG=dbopen.nofsync=1"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The change counter of 7 is the value storage_top must later show. One depot is defined, so a
  // path under any other depot has no mapping.
  std::string Base() {
    return "@pv@ 1 @db.counters@ @change@ @7@ \n@pv@ 1 @db.counters@ @upgrade@ @60@ \n"
           "@pv@ 2 @db.depot@ @depot@ 0 @@ @depot/...@ @@ \n";
  }

  // "file rev" -> record of a storage table.
  std::map<std::string, Storage> Read(int number) {
    std::map<std::string, Storage> out;
    Error e;
    DbTableSet t;
    t.Attach(StrPtr(root), DbTableSet::OPEN_READ, &e);
    DbTable* table = t.GetDb(number, 2);
    t.LockAll(&e);
    const DbRecord& l = table->Layout();
    char* rec = l.NewRecord();
    {
      // The inner block ends the cursor before the record is freed and the tables are closed.
      DbCursor c(table);
      while (c.Next(rec, &e)) {
        // In this table the archive file and revision are fields 2 and 3, and several records may
        // share them, so they are counted instead of overwritten.
        if (number == DBT_STORAGESX) {
          out[l.GetText(rec, 2).String() + " " + l.GetText(rec, 3).String()].refs++;
          continue;
        }
        Storage s;
        s.refs = l.GetInt(rec, 3);
        StrBuf hex;
        StrPtr d = l.GetText(rec, 4);
        // The digest is stored as binary; one whose bytes are all zero is returned as an empty
        // string, any other as formatted hex.
        bool zero = true;
        for (uint32_t i = 0; i < d.Length(); i++) zero = zero && d[i] == 0;
        if (!zero) l.Field(4).type->Format(l.Value(rec, 4), &hex);
        s.digest = hex.String();
        s.size = l.GetInt(rec, 5);
        out[l.GetText(rec, 0).String() + " " + l.GetText(rec, 1).String()] = s;
      }
    }
    l.FreeRecord(rec);
    t.Close(&e);
    EXPECT_FALSE(e.IsFailure()) << e.Text().Text();
    return out;
  }

  std::string Counter(const char* name) {
    Error e;
    DbTableSet t;
    t.Attach(StrPtr(root), DbTableSet::OPEN_READ, &e);
    DbTable* c = t.GetDb(DBT_COUNTERS, 2);
    t.LockAll(&e);
    const DbRecord& l = c->Layout();
    char* rec = l.NewRecord();
    l.SetText(rec, 0, StrPtr(name));
    // The name set above is the lookup key, and Get fills in the same record. A missing counter
    // and an empty one both come back as "".
    std::string v = c->Get(rec, &e) ? l.GetText(rec, 1).String() : "";
    l.FreeRecord(rec);
    t.Close(&e);
    return v;
  }

  std::string ErrorFile() {
    // A file that does not exist reads as "", which is what a rebuild without complaints is
    // compared with.
    std::ifstream in(root + "/storage_upgrade_errors");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  void Rebuild() {
    Error e;
    StorageRebuild(StrPtr(root), &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  }

  // Members are initialised in declaration order, and root is built from dir, so dir has to stay
  // first.
  TempDir dir;
  std::string root = dir / "root";
};

TEST_F(StorageRebuildTest, ShelvedReferencesAndFaultyRecords) {
  std::string j = Base();
  j += Rev("db.revsh", "//depot/a.c", 1, 1, 0, kDigestA, 5, "//depot/a.c", "1.1", 1);
  j += Rev("db.revsh", "//depot/b.c", 1, 1, 0, kDigestA, 5, "//depot/a.c", "1.1", 1);  // shares a.c 1.1
  j += Rev("db.revsh", "//depot/d.c", 1, 1, 2, kDigestA, 5, "//depot/d.c", "1.1", 1);  // deleted
  j += Rev("db.revsh", "//depot/k.c", 1, 0x20, 0, kZero, -1, "//depot/k.c", "1.1", 0x20);  // keywords
  j += Rev("db.revsh", "//depot/e.c", 1, 1, 0, kZero, -1, "", "1.1", 1);  // no lbrFile
  j += Rev("db.rev", "//depot/r.c", 1, 1, 0, kDigestA, 5, "//depot/r.c", "1.1", 1);
  j += Rev("db.revsx", "//depot/x.c", 1, 1, 0, kDigestA, 9, "//depot/x.c", "1.1", 1);
  Replay(j);
  Rebuild();

  auto sh = Read(DBT_STORAGESH);
  // Of the five shelved records two archive revisions remain: a.c 1.1, referenced by a.c and b.c,
  // and k.c 1.1. The deleted d.c and the record without an archive path add nothing.
  ASSERT_EQ(sh.size(), 2u);
  EXPECT_EQ(sh["//depot/a.c 1.1"].refs, 2);
  EXPECT_EQ(sh["//depot/a.c 1.1"].digest, kDigestA);
  EXPECT_EQ(sh["//depot/a.c 1.1"].size, 5);
  // The keyword-expanded revision under the default setting: no digest.
  EXPECT_EQ(sh["//depot/k.c 1.1"].refs, 1);
  EXPECT_EQ(sh["//depot/k.c 1.1"].digest, "");
  EXPECT_EQ(sh["//depot/k.c 1.1"].size, -1);
  auto sx = Read(DBT_STORAGESX);
  // k.c, used just by its own file, gets no index record; a.c 1.1, which b.c also refers to, does.
  ASSERT_EQ(sx.size(), 1u);
  EXPECT_EQ(sx.begin()->first, "//depot/a.c 1.1");
  // db.rev is not walked; db.revsx feeds db.storage.
  auto st = Read(DBT_STORAGE);
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st["//depot/x.c 1.1"].size, 9);
  EXPECT_EQ(Counter("storage_top"), "7");
  // The faulty record is reported and the rebuild still succeeds; the deleted d.c is passed over
  // without a line.
  EXPECT_EQ(ErrorFile(), "Revision //depot/e.c#1 from table db.revsh has at least one invalid lbr field.\n");

  // Both steps are recorded as completed.
  Error e;
  DbTableSet t;
  t.Attach(StrPtr(root), DbTableSet::OPEN_READ, &e);
  DbTable* up = t.GetDb(DBT_UPGRADES, 2);
  t.LockAll(&e);
  const DbRecord& l = up->Layout();
  char* rec = l.NewRecord();
  std::vector<std::string> steps;
  {
    DbCursor c(up);
    while (c.Next(rec, &e)) steps.push_back(l.GetText(rec, 1).String() + " " + std::to_string(l.GetInt(rec, 2)));
  }
  l.FreeRecord(rec);
  t.Close(&e);
  EXPECT_EQ(steps, (std::vector<std::string>{"BuildStorage191 3", "BuildShelfStorageIndex 3"}));
}

TEST_F(StorageRebuildTest, KeywordRuleBySetting) {
  std::string j = Base();
  // Three situations for a keyword file: k.c gets a real archive below, gone.c maps to a path
  // where none is created, and nomap.c names a depot that Base does not define.
  j += Rev("db.revsx", "//depot/k.c", 1, 0x20, 0, kZero, -1, "//depot/k.c", "1.1", 0x20);
  j += Rev("db.revsx", "//depot/gone.c", 1, 0x20, 0, kZero, -1, "//depot/gone.c", "1.1", 0x20);
  j += Rev("db.revsx", "//depot/nomap.c", 1, 0x20, 0, kZero, -1, "//nodepot/nomap.c", "1.1", 0x20);
  Replay(j);
  {
    Error e;
    RcsArchive a;
    a.Open(StrPtr(root + "/depot/k.c"), RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
    // The content "abc" is three bytes long with the well-known MD5
    // 900150983CD24FB0D6963F7D28E17F72, the values expected when digests are computed.
    a.CheckinText("1.1", "abc", "k.c", "qx", "Exp", 0, &e);
    a.Write(&e);
    a.Commit(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  }
  // Setting 2 skips the digest silently, 1 skips it and logs each revision, and 0 computes it and
  // logs the failures. The messages come in file name order, not journal order.
  struct Case {
    int setting;
    const char* digest;  // of k.c
    const char* errors;
  } const cases[] = {
      {2, "", ""},
      {1, "",
       "Skipped generating digest for //depot/gone.c#1.\nSkipped generating digest for //depot/k.c#1.\n"
       "Skipped generating digest for //depot/nomap.c#1.\n"},
      {0, "900150983CD24FB0D6963F7D28E17F72",
       "Failed to create digest for revision //depot/gone.c#1. Archive //depot/gone.c 1.1\n"
       "Unable to find librarian file for revision //depot/nomap.c#1.\n"},
  };
  for (const Case& c : cases) {
    // All rounds share one root, so the old file is removed first and each comparison sees what
    // its own round wrote.
    std::remove((root + "/storage_upgrade_errors").c_str());
    Tunables::Get().Set(StrPtr("lbr.storage.skipkeyed=" + std::to_string(c.setting)));
    Rebuild();
    auto st = Read(DBT_STORAGE);
    // An unreadable or unmapped archive costs the digest, not the storage record.
    ASSERT_EQ(st.size(), 3u);
    EXPECT_EQ(st["//depot/k.c 1.1"].digest, c.digest) << c.setting;
    // The size stays at the recorded -1 unless the archive is read, which then supplies 3.
    EXPECT_EQ(st["//depot/k.c 1.1"].size, c.setting == 0 ? 3 : -1) << c.setting;
    EXPECT_EQ(st["//depot/gone.c 1.1"].digest, "") << c.setting;
    EXPECT_EQ(ErrorFile(), c.errors) << c.setting;
  }
}

TEST_F(StorageRebuildTest, WalkResumesBetweenBatches) {
  // 2,500 referencing records and faulty ones between them: three batches,
  // each record counted once.
  std::string j = Base();
  for (int i = 0; i < 2500; i++) {
    char name[32];
    // Zero padding makes name order equal to number order, so the walk meets the files in the
    // order of i.
    std::snprintf(name, sizeof name, "//depot/f%05d.c", i);
    j += Rev("db.revsx", name, 1, 1, 0, kDigestA, i, name, "1.1", 1);
    j += Rev("db.revsx", name, 2, 1, 0, kDigestA, i, name, "1.1", 1);  // same archive revision
    // Faulty records follow files 0, 997 and 1994, as the added "x" sorts right after the plain
    // name. They have no archive path and must not add to the counts.
    if (i % 997 == 0) j += Rev("db.revsx", std::string(name) + "x", 1, 1, 0, kZero, 0, "", "", 1);
  }
  Replay(j);
  Rebuild();
  auto st = Read(DBT_STORAGE);
  ASSERT_EQ(st.size(), 2500u);
  int64_t refs = 0;
  for (const auto& kv : st) refs += kv.second.refs;
  // 2,500 archive revisions with two references each; a record lost or counted twice at a batch
  // boundary would change the sum.
  EXPECT_EQ(refs, 5000);
  // Each file's size is its own number, which shows that values stay with the right key.
  EXPECT_EQ(st["//depot/f01234.c 1.1"].size, 1234);
  // Rebuilding again gives the same counts: the tables are emptied first.
  Rebuild();
  // Counts added on top of the first run would come to 10,000 here.
  st = Read(DBT_STORAGE);
  refs = 0;
  for (const auto& kv : st) refs += kv.second.refs;
  EXPECT_EQ(refs, 5000);
}

}  // namespace
