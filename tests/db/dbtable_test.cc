// Table access: get/put/delete/scan through the B-tree, cursors that
// survive changes, lock order and conflicts, the case-order check.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>

#include "db/dbputaside.h"
#include "db/dbputsort.h"
#include "db/dbtable.h"
#include "db/msgdb.h"
#include "support/tunables.h"
#include "tests/db/dbtest_util.h"

namespace {

namespace fs = std::filesystem;

// Gives each test a temporary directory of its own and removes it afterwards. root_ names a
// directory inside it that SetUp does not create, so a test can start without a root, with an
// empty one or with one that OPEN_NEW has made.
class DbTableTest : public testing::Test {
 protected:
  void SetUp() override {
    // The tests check order and locking, not durability: skip the syncs
    // that would make each database of 112 files take seconds.
    Tunables::Get().Set("dbopen.nofsync=1");
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/karvex-dbtable-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    root_ = dir_ + "/root";
  }
  void TearDown() override {
    Tunables::Get().ResetAll();
    fs::remove_all(dir_);
  }

  // A db.rev record of file f, revision r, change c.
  static void SetRev(const DbTable* t, char* rec, const std::string& f, int r, int c) {
    const DbRecordIo& l = t->Layout();
    // Fields 0 and 1 are the key, file and revision. Four fields are set in all, and the rest of a
    // reused record keeps what an earlier call or a Get left in it.
    l.SetText(rec, 0, StrPtr(f));
    l.SetInt(rec, 1, r);
    l.SetInt(rec, l.MustFind("REchange"), c);
    l.SetText(rec, l.MustFind("REafile"), StrPtr(f));
  }
  // Every (file#rev) of a scan from the beginning.
  static std::string ScanAll(DbTable* t, Error* e) {
    DbCursor c(t);
    char* rec = t->NewRecord();
    std::string out;
    // Each record adds its name, revision and a blank, such as "//d/a#3 ", so the expected strings
    // end with a blank. Failures are left in e for the caller.
    while (c.Next(rec, e)) out += t->Layout().GetText(rec, 0).String() + "#" +
                                 std::to_string(t->Layout().GetInt(rec, 1)) + " ";
    t->FreeRecord(rec);
    return out;
  }
  void WriteRevs(std::initializer_list<std::pair<const char*, int>> revs, int mode) {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root_), mode, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    DbTable* t = db.GetDb(DBT_REV, 3);
    db.LockAll(&e);
    char* rec = t->NewRecord();
    for (auto& r : revs) {
      SetRev(t, rec, r.first, r.second, r.second * 10);
      t->Put(rec, &e);
    }
    t->FreeRecord(rec);
    db.UnlockAll();
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  }

  std::string dir_, root_;
};

TEST_F(DbTableTest, PutGetDeleteScanAcrossReopen) {
  WriteRevs({{"//d/b", 1}, {"//d/a", 1}, {"//d/a", 3}, {"//d/a", 2}}, DbTableSet::OPEN_NEW);
  {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    DbTable* t = db.GetDb(DBT_REV, 2);
    EXPECT_EQ(ScanAll(t, &e), "//d/a#3 //d/a#2 //d/a#1 //d/b#1 ");
    char* rec = t->NewRecord();
    SetRev(t, rec, "//d/a", 2, 0);
    ASSERT_TRUE(t->Get(rec, &e));
    EXPECT_EQ(t->Layout().GetInt(rec, t->Layout().MustFind("REchange")), 20);
    EXPECT_EQ(t->Layout().GetText(rec, t->Layout().MustFind("REafile")), "//d/a");
    // Writing needs a write lock.
    t->Put(rec, &e);
    EXPECT_EQ(e.Text().String(), "dbput db.rev: no write lock!");
    t->FreeRecord(rec);
  }
  {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root_), DbTableSet::OPEN_UPDATE, &e);
    DbTable* t = db.GetDb(DBT_REV, 3);
    char* rec = t->NewRecord();
    SetRev(t, rec, "//d/a", 3, 0);
    EXPECT_TRUE(t->Delete(rec, &e));
    // Delete hands back the record it removed: the caller passed change 0 and now reads the stored
    // 30.
    EXPECT_EQ(t->Layout().GetInt(rec, t->Layout().MustFind("REchange")), 30);
    EXPECT_FALSE(t->Delete(rec, &e));  // gone: false, no error
    SetRev(t, rec, "//d/b", 1, 99);
    t->Put(rec, &e);  // replaces
    t->FreeRecord(rec);
    EXPECT_FALSE(e.IsFailure()) << e.Text().Text();
  }
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  DbTable* t = db.GetDb(DBT_REV, 2);
  EXPECT_EQ(ScanAll(t, &e), "//d/a#2 //d/a#1 //d/b#1 ");
  char* rec = t->NewRecord();
  SetRev(t, rec, "//d/b", 1, 0);
  ASSERT_TRUE(t->Get(rec, &e));
  EXPECT_EQ(t->Layout().GetInt(rec, t->Layout().MustFind("REchange")), 99);
  t->FreeRecord(rec);
}

TEST_F(DbTableTest, MissingTablesReadAsEmptyInAReadOnlyRoot) {
  fs::create_directories(root_);
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  DbTable* t = db.GetDb(DBT_CHANGE, 2);
  char* rec = t->NewRecord();
  EXPECT_FALSE(t->Get(rec, &e));
  DbCursor c(t);
  EXPECT_FALSE(c.Next(rec, &e));
  t->FreeRecord(rec);
  EXPECT_FALSE(e.IsFailure());
  EXPECT_TRUE(fs::is_empty(root_));  // nothing created
}

TEST_F(DbTableTest, NewTargetCreatesEveryTableAndRefusesAnExistingDatabase) {
  {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root_), DbTableSet::OPEN_NEW, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  }
  int files = 0;
  for (auto& f : fs::directory_iterator(root_)) files += f.is_regular_file();
  EXPECT_EQ(files, 112);  // all but db.monitor and the two partitioned tables
  // Removing one file leaves a partly filled root. The open must still refuse it, and must not
  // have created the missing db.rev by the time it finds the other tables.
  fs::remove(root_ + "/db.rev");
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_NEW, &e);
  EXPECT_EQ(e.Text().String(), "Target directory '" + root_ + "' already contains a database!");
  EXPECT_FALSE(fs::exists(root_ + "/db.rev"));
}

TEST_F(DbTableTest, CursorResumesAfterTheTableChangedBehindIt) {
  WriteRevs({{"//d/a", 1}, {"//d/b", 1}, {"//d/c", 1}, {"//d/d", 1}}, DbTableSet::OPEN_NEW);
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_UPDATE, &e);
  DbTable* t = db.GetDb(DBT_REV, 3);
  char* rec = t->NewRecord();
  char* other = t->NewRecord();
  DbCursor c(t);
  ASSERT_TRUE(c.Next(rec, &e));
  // This puts the cursor on //d/b. After that the table loses //d/b and //d/c and gains //d/a0 and
  // //d/bb. The cursor goes on from the key it last returned, so it skips //d/a0, which sorts
  // before //d/b, and finds //d/bb and //d/d.
  ASSERT_TRUE(c.Next(rec, &e));
  EXPECT_EQ(t->Layout().GetText(rec, 0), "//d/b");
  // Behind the cursor: a record before it, the current one deleted, the
  // next one deleted, a new one after it.
  SetRev(t, other, "//d/a0", 1, 0);
  t->Put(other, &e);
  SetRev(t, other, "//d/b", 1, 0);
  EXPECT_TRUE(t->Delete(other, &e));
  SetRev(t, other, "//d/c", 1, 0);
  EXPECT_TRUE(t->Delete(other, &e));
  SetRev(t, other, "//d/bb", 1, 0);
  t->Put(other, &e);
  std::string rest;
  while (c.Next(rec, &e)) rest += t->Layout().GetText(rec, 0).String() + " ";
  EXPECT_EQ(rest, "//d/bb //d/d ");
  // Seek positions at the first key not less than the record's key.
  SetRev(t, other, "//d/b", 9, 0);
  c.Seek(other);
  ASSERT_TRUE(c.Next(rec, &e));
  EXPECT_EQ(t->Layout().GetText(rec, 0), "//d/bb");
  t->FreeRecord(rec);
  t->FreeRecord(other);
  EXPECT_FALSE(e.IsFailure()) << e.Text().Text();
}

TEST_F(DbTableTest, LockingFailures) {
  WriteRevs({{"//d/a", 1}}, DbTableSet::OPEN_NEW);
  struct Case {
    int first, firstMode, second, secondMode;
    const char* message;
  } cases[] = {
      {DBT_REV, 2, DBT_REV, 3, "Locking failure: no upgrading db.rev's lock!"},
      {DBT_REV, 2, DBT_SVRVIEW, 2, "Locking failure: db.rev locked after db.svrview!"},
      {DBT_HAVEG, 2, DBT_EXCLG, 2, nullptr},   // 49 comes after 74
      {DBT_EXCLG, 2, DBT_HAVEG, 2, "Locking failure: db.exclg locked after db.haveg!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message ? c.message : "ok");
    DbTableSet db;
    Error e;
    // Attach leaves the locking to LockAll, which then locks just the tables asked for. The first
    // LockAll takes one table; the second adds another request, and that is where a bad order or
    // an upgrade shows.
    db.Attach(StrPtr(root_), DbTableSet::OPEN_UPDATE, &e);
    db.GetDb(c.first, c.firstMode);
    db.LockAll(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    db.GetDb(c.second, c.secondMode);
    // In the first case this asks for mode 2 on a table for which mode 3 was just requested; the
    // weaker request does not cancel the stronger, and the upgrade is still refused.
    db.GetDb(c.first, c.firstMode);
    db.LockAll(&e);
    EXPECT_EQ(e.Text().String(), c.message ? c.message : "");
    db.UnlockAll();
  }
}

TEST_F(DbTableTest, PeekReadsAndDoesNotWrite) {
  WriteRevs({{"//d/a", 1}}, DbTableSet::OPEN_NEW);
  DbTableSet db;
  Error e;
  db.Attach(StrPtr(root_), DbTableSet::OPEN_UPDATE, &e);
  DbTable* t = db.GetDb(DBT_REV, 1);
  db.LockAll(&e);
  EXPECT_EQ(t->LockMode(), 1);
  char* rec = t->NewRecord();
  SetRev(t, rec, "//d/a", 1, 0);
  EXPECT_TRUE(t->Get(rec, &e));
  EXPECT_FALSE(t->Delete(rec, &e));
  EXPECT_EQ(e.Text().String(), "dbdel db.rev: no write lock!");
  t->FreeRecord(rec);
  db.UnlockAll();
  EXPECT_EQ(t->LockMode(), 0);
}

TEST_F(DbTableTest, GetInCaseMode1ReturnsTheStoredSpelling) {
  // The scope is declared before the table sets so that it outlives them: the file must be written
  // and read under the same mode.
  CaseModeScope scope(1);
  WriteRevs({{"//Depot/Main/File.c", 4}}, DbTableSet::OPEN_NEW);
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  DbTable* t = db.GetDb(DBT_REV, 2);
  char* rec = t->NewRecord();
  SetRev(t, rec, "//depot/main/file.c", 4, 0);
  // In mode 1 keys compare without letter case, so the lower-case name finds the record, and Get
  // then replaces the name in rec with the stored spelling.
  ASSERT_TRUE(t->Get(rec, &e));
  EXPECT_EQ(t->Layout().GetText(rec, 0), "//Depot/Main/File.c");
  t->FreeRecord(rec);
}

TEST_F(DbTableTest, CaseOrderMismatch) {
  {
    CaseModeScope scope(1);  // the new files record case-insensitive order
    WriteRevs({{"//d/a", 1}}, DbTableSet::OPEN_NEW);
  }
  int mode = CaseMode();
  bool fixed = CaseModeFixed();
  // The second argument marks the mode as fixed. Without it Open would take the mode from the
  // file, as the next test shows, and no mismatch could arise.
  SetCaseMode(0, true);  // as if started with -C 0
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  SetCaseMode(mode, fixed);
  EXPECT_TRUE(e.Contains(MsgDb::CaseOrderMismatch));
  EXPECT_NE(e.Text().String().find("BTree Case Order Mismatch! Check qxd -Cx flag usage."),
            std::string::npos) << e.Text().Text();
  EXPECT_TRUE(e.Contains(MsgDb::OpenError));
}

TEST_F(DbTableTest, AnUnsetCaseModeIsTakenFromTheFirstFile) {
  {
    CaseModeScope scope(0);
    WriteRevs({{"//d/a", 1}}, DbTableSet::OPEN_NEW);
  }
  // Mode 1 is wrong for this root on purpose: Open must replace it by the 0 recorded in the file
  // and then mark the mode as fixed.
  CaseModeScope scope(1);  // not fixed
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  EXPECT_FALSE(e.IsFailure()) << e.Text().Text();
  EXPECT_EQ(CaseMode(), 0);
  EXPECT_TRUE(CaseModeFixed());
}

TEST_F(DbTableTest, ErrorAlreadySetIsRefused) {
  WriteRevs({{"//d/a", 1}}, DbTableSet::OPEN_NEW);
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  DbTable* t = db.GetDb(DBT_REV, 2);
  char* rec = t->NewRecord();
  e.Add(MsgDb::GetError) << "x";
  EXPECT_FALSE(t->Get(rec, &e));
  EXPECT_TRUE(e.Contains(MsgDb::ErrorAlreadySet));
  t->FreeRecord(rec);
}

// Two processes: a writer holding every table, a reader that waits for it.
TEST_F(DbTableTest, ReaderWaitsForAWriterInAnotherProcess) {
  WriteRevs({{"//d/a", 1}}, DbTableSet::OPEN_NEW);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root_), DbTableSet::OPEN_UPDATE, &e);
    DbTable* t = db.GetDb(DBT_REV, 3);
    char* rec = t->NewRecord();
    SetRev(t, rec, "//d/z", 1, 0);
    t->Put(rec, &e);
    t->FreeRecord(rec);
    // The byte is sent after the Put and while the child still holds its locks, so the parent
    // starts its own locking during the 300 ms that follow.
    if (write(ready[1], "x", 1) != 1) _exit(2);
    usleep(300 * 1000);
    db.Close(&e);
    // _exit skips the exit handlers and test cleanup inherited from the parent. The status tells
    // the parent what failed: 2 the pipe, 1 the database.
    _exit(e.IsFailure() ? 1 : 0);
  }
  close(ready[1]);
  char c;
  // As the parent has closed its copy of the write end, a child that dies early makes this read
  // return 0 instead of blocking.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  struct Hook : DbQueryKeepAlive {
    void Poll(const StrPtr& table) override { seen += table.String() + ";"; }
    std::string seen;
  } waiting, locked;
  auto start = std::chrono::steady_clock::now();
  DbTableSet db;
  Error e;
  db.Attach(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  DbTransaction tx;
  tx.whileWaiting = &waiting;
  tx.afterLocking = &locked;
  for (int n = 0; n < DBT_COUNT; n++)
    if (!(DbCatalog::Table(n).flags & DBF_NOLOCKALL)) db.GetDb(n, 2, StrPtr(), &tx);
  db.LockAll(&e, &tx);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  // The child sleeps 300 ms, but some of that may pass before start is taken, so half of it is
  // accepted as proof of waiting.
  EXPECT_GE(waited, std::chrono::milliseconds(150));
  EXPECT_EQ(waiting.seen.substr(0, 10), "db.config;");
  // One call with an empty table name: afterLocking is polled a single time for the whole LockAll,
  // not per table.
  EXPECT_EQ(locked.seen, ";");
  EXPECT_EQ(ScanAll(db.GetDb(DBT_REV, 2, StrPtr(), &tx), &e), "//d/a#1 //d/z#1 ");
  db.UnlockAll(&tx);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(DbTableTest, PartitionedTablesAndNames) {
  DbTableSet db;
  Error e;
  db.Attach(StrPtr(root_), DbTableSet::OPEN_NEW, &e);
  DbTable* t = db.GetDb("db.have.pt%12", 3, &e);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Name(), "db.have.pt%12");
  db.LockAll(&e);
  char* rec = t->NewRecord();
  t->Layout().SetText(rec, 0, "//ws/src/a.c");
  t->Layout().SetText(rec, 1, "//depot/src/a.c");
  t->Put(rec, &e);
  t->FreeRecord(rec);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  // The number after "%" picks the partition: the table's name keeps it, while the file lies in
  // the directory 12 under the root and has no suffix.
  EXPECT_TRUE(fs::exists(root_ + "/12/db.have.pt"));
  EXPECT_EQ(db.GetDb("db.have%12", 3, &e), nullptr);
  EXPECT_EQ(e.Text().String(), "The table db.have%12 is not a partitioned table.");
}

TEST(DbLockOrder, ExclTablesComeAfterHaveg) {
  // The array maps a place in the lock order to a table number. Tables 49 and 50 move behind 74,
  // so the tables from 51 to 74 move up by two: place 49 holds 51 and place 72 holds 74.
  const int* order = DbTableSet::LockOrder();
  EXPECT_EQ(order[48], 48);
  EXPECT_EQ(order[49], 51);
  EXPECT_EQ(order[72], 74);
  EXPECT_EQ(order[73], 49);
  EXPECT_EQ(order[74], 50);
  EXPECT_EQ(order[75], 75);
  EXPECT_EQ(order[114], 114);
}

}  // namespace

namespace {

// Random puts, deletes and gets on db.rev against a std::map, with full
// scans compared every 500 steps and after reopening the database; one
// cursor walks the table the whole time while it changes, and must return
// strictly increasing keys.
TEST_F(DbTableTest, ModelAgainstStdMap) {
  uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  CaseModeScope scope(0);  // byte order, as std::string compares
  using Key = std::pair<std::string, int>;  // file, -revision
  // The revision is negated in the key so that the map's ascending order equals the table's
  // descending revisions: 3 becomes -3 and comes before -2.
  std::map<Key, int> model;
  auto check = [&](DbTable* t) {
    Error e;
    std::string want;
    for (auto& m : model) want += m.first.first + "#" + std::to_string(-m.first.second) + " ";
    ASSERT_EQ(ScanAll(t, &e), want);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  };
  // The model lives across both rounds, so the second starts with the records the first left, and
  // its first check tests the reopened files.
  for (int round = 0; round < 2; round++) {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root_), round ? DbTableSet::OPEN_UPDATE : DbTableSet::OPEN_NEW, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    DbTable* t = db.GetDb(DBT_REV, 3);
    check(t);
    char* rec = t->NewRecord();
    char* walk = t->NewRecord();
    DbCursor cursor(t);
    StrBuf lastKey;
    const DbRecordIo& l = t->Layout();
    int fChange = l.MustFind("REchange");
    for (int step = 0; step < 1500; step++) {
      std::string file = "//d/";
      // One to three letters out of four give 4 + 16 + 64 = 84 names, and with 4 revisions 336
      // keys. So 1500 steps hit the same keys again and again, which deletes and gets need to find
      // something.
      for (int n = 1 + static_cast<int>(rng() % 3); n > 0; n--) file.push_back("abAB"[rng() % 4]);
      int rev = 1 + static_cast<int>(rng() % 4);
      SetRev(t, rec, file, rev, 0);
      int op = static_cast<int>(rng() % 20);
      if (op < 11) {
        int change = static_cast<int>(rng() % 100000);
        l.SetInt(rec, fChange, change);
        t->Put(rec, &e);
        model[{file, -rev}] = change;
      } else if (op < 16) {
        EXPECT_EQ(t->Delete(rec, &e), model.erase({file, -rev}) == 1);
      } else {
        auto it = model.find({file, -rev});
        ASSERT_EQ(t->Get(rec, &e), it != model.end()) << file << "#" << rev;
        if (it != model.end()) {
          EXPECT_EQ(l.GetInt(rec, fChange), it->second);
        }
      }
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      if (cursor.Next(walk, &e)) {
        StrBuf k;
        l.EncodeKey(walk, 2, &k, &e);
        // The comparison is strict: an equal key would mean that the cursor returned the same
        // record twice. An empty lastKey sorts before a real key, which lets the first record of
        // each walk pass.
        EXPECT_LT(t->Key().Compare(lastKey.Text(), lastKey.Length(), k.Text(), k.Length()), 0);
        lastKey.Set(k);
      } else {
        // At the end of the table a null record sends the cursor back to the beginning. lastKey
        // must be cleared with it, or the first key of the new walk would fail the check above.
        cursor.Seek(nullptr);
        lastKey.Clear();
      }
      if (step % 500 == 499) check(t);
    }
    t->FreeRecord(rec);
    t->FreeRecord(walk);
  }
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root_), DbTableSet::OPEN_READ, &e);
  check(db.GetDb(DBT_REV, 2));
}

}  // namespace

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// db.revcx records put through DbPutSorter, with a budget small enough for
// many runs, must leave the table exactly as direct puts in arrival order
// do: same records, and of keys that compare equal (the same change and
// file, also under another letter case in a case-insensitive root) the one
// put last, spelling included. Runs spilled by a worker thread while the
// next buffer fills give the same table file, byte for byte.
TEST_F(DbTableTest, SortedRunsStoreWhatDirectPutsStore) {
  for (int mode : {0, 1}) {
    for (const char* lead : {static_cast<const char*>(nullptr), "RXchange"}) {
      SCOPED_TRACE(std::string("case mode ") + std::to_string(mode) + (lead ? " lead" : " no lead"));
      CaseModeScope scope(mode);
      std::mt19937 rng(static_cast<uint32_t>(mode * 2 + (lead ? 1 : 0)));
      const char* files[] = {"//d/a", "//d/B", "//d/b", "//d/A/x", "//d/a/X", "//e/z"};
      std::vector<std::string> dumps, files2;
      int64_t runs = 0, spilled = 0, spilledAside = 0;
      // 0: direct puts; 1: sorted runs put one by one; 2: runs spilled to
      // files and merged; 3: the same, the runs written by a worker.
      for (int sorted : {0, 1, 2, 3}) {
        std::string root = root_ + std::to_string(mode) + (lead ? "l" : "n") + std::to_string(sorted);
        DbTableSet db;
        Error e;
        db.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
        DbTable* t = db.GetDb(DBT_REVCX, 3);
        db.LockAll(&e);
        ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
        const DbRecordIo& l = t->Layout();
        char* rec = t->NewRecord();
        DbPutSorter sorter(t, 4000, lead, sorted >= 2 ? StrPtr(root.c_str()) : StrPtr());
        sorter.SpillInBackground(sorted == 3);
        // The change numbers as put, each once: with a lead field and one
        // merged sequence they are the table's, in its order; more than
        // max, or several runs put one by one, are not kept.
        std::vector<int64_t> leads;
        if (lead) sorter.WatchLeads(&leads, mode == 0 ? 1000 : 39);  // 40 changes
        std::mt19937 same = rng;  // both roots get the same records
        for (int i = 0; i < 1500; i++) {
          l.ClearRecord(rec);
          l.SetInt(rec, l.MustFind("RXchange"), static_cast<int64_t>(same() % 40));
          l.SetText(rec, l.MustFind("RXdfile"), StrPtr(files[same() % 6]));
          l.SetInt(rec, l.MustFind("RXrev"), static_cast<int64_t>(same() % 9 + 1));
          l.SetInt(rec, l.MustFind("RXaction"), static_cast<int64_t>(same() % 10));
          if (sorted) sorter.Put(rec, &e);
          else t->Put(rec, &e);
        }
        sorter.Flush(&e);
        ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
        EXPECT_EQ(sorter.Held(), 0u);
        if (sorted == 1) runs = sorter.Runs();
        if (sorted == 2) spilled = sorter.Spilled();
        if (sorted == 3) spilledAside = sorter.Spilled();
        for (const auto& f : std::filesystem::directory_iterator(root))
          EXPECT_EQ(f.path().filename().string().find('#'), std::string::npos) << f.path();
        std::string dump;
        std::vector<int64_t> changes;
        {
          // The cursor goes before the tables are closed below.
          DbCursor c(t);
          while (c.Next(rec, &e)) {
            int64_t change = l.GetInt(rec, l.MustFind("RXchange"));
            if (changes.empty() || changes.back() != change) changes.push_back(change);
            StrBuf line;
            l.FormatRecord(rec, &line);
            dump += line.Text();
            dump += "\n";
          }
        }
        ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
        t->FreeRecord(rec);
        dumps.push_back(dump);
        if (sorted >= 2) {
          db.Close(&e);
          ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
          files2.push_back(ReadFile(root + "/db.revcx"));
        }
        if (sorted) {
          EXPECT_EQ(sorter.LeadsComplete(), lead && mode == 0 && sorted >= 2);
          for (int64_t& v : leads) v *= sorter.Direction();
          EXPECT_EQ(leads, sorter.LeadsComplete() ? changes : std::vector<int64_t>{});
        }
      }
      EXPECT_GT(runs, 5);
      EXPECT_GT(spilled, 5);
      EXPECT_EQ(spilledAside, spilled);
      EXPECT_EQ(dumps[0], dumps[1]);
      EXPECT_EQ(dumps[0], dumps[2]);
      EXPECT_EQ(dumps[0], dumps[3]);
      ASSERT_EQ(files2.size(), 2u);
      EXPECT_TRUE(files2[0] == files2[1]) << "the worker's runs gave another db.revcx";
    }
  }
}

// NextSorted hands out every record put, in the table's key order (equal
// keys in the order put), held or spilled, with or without a worker: the
// last of each key is what the puts store; the table is only read, and no
// run file is left.
TEST_F(DbTableTest, SortedRecordsAreHandedOutWithoutPuttingThem) {
  for (int mode : {0, 1}) {
    CaseModeScope scope(mode);
    const char* files[] = {"//d/a", "//d/B", "//d/b", "//d/A/x", "//d/a/X", "//e/z"};
    std::string expected;
    for (int sorted : {0, 1, 2, 3}) {  // direct puts; held; spilled; spilled by a worker
      SCOPED_TRACE("case mode " + std::to_string(mode) + ", " + std::to_string(sorted));
      std::string root = root_ + "n" + std::to_string(mode) + std::to_string(sorted);
      std::filesystem::create_directories(root);
      DbTableSet db;
      Error e;
      db.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
      DbTable* t = db.GetDb(DBT_REVCX, 3);
      db.LockAll(&e);
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      const DbRecordIo& l = t->Layout();
      char* rec = t->NewRecord();
      DbPutSorter sorter(t, sorted == 1 ? 1 << 20 : 4000, "RXchange", sorted >= 2 ? StrPtr(root.c_str()) : StrPtr());
      sorter.SpillInBackground(sorted == 3);
      std::mt19937 same(static_cast<uint32_t>(mode));
      for (int i = 0; i < 1500; i++) {
        l.ClearRecord(rec);
        l.SetInt(rec, l.MustFind("RXchange"), static_cast<int64_t>(same() % 40));
        l.SetText(rec, l.MustFind("RXdfile"), StrPtr(files[same() % 6]));
        l.SetInt(rec, l.MustFind("RXrev"), static_cast<int64_t>(same() % 9 + 1));
        l.SetInt(rec, l.MustFind("RXaction"), static_cast<int64_t>(same() % 10));
        if (sorted) sorter.Put(rec, &e);
        else t->Put(rec, &e);
      }
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      std::string dump, last, lastKey;
      auto line = [&]() {
        StrBuf b;
        l.FormatRecord(rec, &b);
        return std::string(b.Text()) + "\n";
      };
      if (sorted == 0) {
        DbCursor c(t);
        while (c.Next(rec, &e)) dump += line();
      } else {
        StrPtr key, data;
        int64_t handed = 0;
        while (sorter.NextSorted(&key, &data, &e)) {
          handed++;
          std::string k(key.Text(), key.Length());
          if (!lastKey.empty()) {
            int c = t->Key().Compare(lastKey.data(), static_cast<uint32_t>(lastKey.size()), key.Text(), key.Length());
            EXPECT_LE(c, 0) << "out of key order";
            if (c < 0) dump += last;
          }
          ASSERT_TRUE(l.Decode(key.Text(), key.Length(), data.Text(), data.Length(), t->Key().KeyCount(), rec,
                               "scan", t->Name(), &e));
          last = line();
          lastKey = k;
        }
        dump += last;
        EXPECT_EQ(handed, 1500);
        EXPECT_EQ(sorted >= 2, sorter.Spilled() > 5);
        DbCursor c(t);
        EXPECT_FALSE(c.Next(rec, &e)) << "a record was put";
      }
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      t->FreeRecord(rec);
      if (sorted == 0) expected = dump;
      else EXPECT_EQ(dump, expected);
      for (const auto& f : std::filesystem::directory_iterator(root))
        EXPECT_EQ(f.path().filename().string().find('#'), std::string::npos) << f.path();
    }
  }
}

// A run file that cannot be made fails the sorter the same way whether the
// sorter or a worker writes it: one failure naming the file, at Flush at
// the latest, no run file left behind and nothing of the failed run put.
TEST_F(DbTableTest, SpillFailureIsTheSameWithAWorker) {
  std::vector<std::string> texts;
  for (bool aside : {false, true}) {
    SCOPED_TRACE(aside ? "worker" : "caller");
    std::string root = root_ + (aside ? "w" : "c");
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
    DbTable* t = db.GetDb(DBT_REVCX, 3);
    db.LockAll(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    std::string missing = root_ + "/no-such-dir";
    DbPutSorter sorter(t, 4000, "RXchange", StrPtr(missing.c_str()));
    sorter.SpillInBackground(aside);
    const DbRecordIo& l = t->Layout();
    char* rec = t->NewRecord();
    for (int i = 0; i < 500 && !e.IsFailure(); i++) {
      l.ClearRecord(rec);
      l.SetInt(rec, l.MustFind("RXchange"), 500 - i);
      l.SetText(rec, l.MustFind("RXdfile"), StrPtr("//d/f"));
      l.SetInt(rec, l.MustFind("RXrev"), 1);
      sorter.Put(rec, &e);
    }
    sorter.Flush(&e);
    t->FreeRecord(rec);
    ASSERT_TRUE(e.IsFailure());
    texts.push_back(e.Text().Text());
    EXPECT_NE(texts.back().find("no-such-dir"), std::string::npos) << texts.back();
    EXPECT_EQ(sorter.Spilled(), 0);
    DbCursor c(t);
    Error ce;
    char* r = t->NewRecord();
    EXPECT_FALSE(c.Next(r, &ce));
    t->FreeRecord(r);
  }
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], texts[1]);
}

// Records put into two tables through DbPutAside, with batches small enough
// for many hand-offs to a worker, leave the same table files as direct
// puts, with the worker and without; a put that fails on the worker (a key
// too long for a page) reaches the caller's Error with the same text as a
// direct put's failure, by Finish at the latest.
TEST_F(DbTableTest, PutsAsideStoreWhatDirectPutsStore) {
  std::vector<std::string> revs, heads, failures;
  // 0: direct puts; 1: the writer without a worker; 2: with one.
  for (int mode : {0, 1, 2}) {
    for (bool failing : {false, true}) {
      SCOPED_TRACE(std::to_string(mode) + (failing ? " failing" : ""));
      std::string root = root_ + "a" + std::to_string(mode) + (failing ? "f" : "");
      DbTableSet db;
      Error e;
      db.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
      DbTable* rev = db.GetDb(DBT_REV, 3);
      DbTable* hx = db.GetDb(DBT_REVHX, 3);
      db.LockAll(&e);
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      ASSERT_TRUE(rev->PutsAlone());
      const DbRecordIo& l = rev->Layout();
      char* rec = rev->NewRecord();
      DbPutAside aside(2000);
      aside.InBackground(mode == 2);
      std::string huge(200000, 'x');
      for (int f = 0; f < 300 && !e.IsFailure(); f++) {
        char name[40];
        std::snprintf(name, sizeof name, "//d/f%05d", f);
        std::string file = failing && f == 150 ? "//d/f" + huge : std::string(name);
        for (int r = 3; r >= 1; r--) {
          l.ClearRecord(rec);
          l.SetText(rec, l.MustFind("REdfile"), StrPtr(file.c_str()));
          l.SetInt(rec, l.MustFind("RErev"), r);
          l.SetInt(rec, l.MustFind("REchange"), f * 3 + r);
          if (mode == 0) rev->Put(rec, &e);
          else aside.Put(rev, rec, &e);
          if (e.IsFailure()) break;
          if (r == 3) {
            if (mode == 0) hx->Put(rec, &e);
            else aside.Put(hx, rec, &e);
          }
        }
      }
      aside.Finish(&e);
      rev->FreeRecord(rec);
      if (failing) {
        ASSERT_TRUE(e.IsFailure());
        failures.push_back(e.Text().Text());
        continue;
      }
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      db.Close(&e);
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      revs.push_back(ReadFile(root + "/db.rev"));
      heads.push_back(ReadFile(root + "/db.revhx"));
    }
  }
  ASSERT_EQ(revs.size(), 3u);
  for (int mode : {1, 2}) {
    EXPECT_TRUE(revs[0] == revs[mode]) << mode;
    EXPECT_TRUE(heads[0] == heads[mode]) << mode;
  }
  ASSERT_EQ(failures.size(), 3u);
  EXPECT_EQ(failures[1], failures[0]);
  EXPECT_EQ(failures[2], failures[0]);
}

}  // namespace
