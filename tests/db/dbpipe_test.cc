// Record pipelines over real table files.
#include "db/dbpipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/dmvtype.h"
#include "support/tunables.h"
#include "tests/common/run.h"

namespace {

// A positionable stage over records given by the test, in the given order.
class ListPipe : public DbPipe {
 public:
  // Takes ownership of the records but keeps only a pointer to the layout, which must outlive the
  // pipe because the destructor frees the records through it.
  ListPipe(const DbRecord& layout, std::vector<char*> recs) : DbPipe(&layout), recs_(std::move(recs)) {}
  ~ListPipe() override {
    for (char* r : recs_) layout_->FreeRecord(r);
  }
  bool Next(char* rec, Error* e) override {
    // An error already set ends the stream just as running out of records does, so the caller has
    // to look at the error to tell the two apart.
    if (e->IsFailure() || at_ >= recs_.size()) return false;
    layout_->CopyRecord(rec, recs_[at_++]);
    reads++;
    return true;
  }
  // Starts again from the front on each call, so it can also move backwards. It stops at the first
  // record not below rec, which is right only if the test listed the records in ascending order.
  // If all are below, the next read returns false.
  void Position(const char* rec) override {
    at_ = 0;
    while (at_ < recs_.size() && layout_->Compare(recs_[at_], rec, *layout_, nullptr, 0) < 0) at_++;
  }
  int reads = 0;

 private:
  std::vector<char*> recs_;
  size_t at_ = 0;
};

// A one-field layout of trait lots.
struct LotLayout : DbRecord {
  LotLayout() : DbRecord("lots") {
    AddField("REtraitlot", DmvTypeTraitLot::Get());
    SetOffsets();
  }
};

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Open so that it is in force for the whole life of the tables; TearDown resets the
    // tunables after Close so that later tests don't inherit it.
    Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
    Error e;
    db.Open(StrPtr(dir.path().c_str()), true, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().String();
  }
  void TearDown() override {
    Error e;
    db.Close(&e);
    Tunables::Get().ResetAll();
  }

  // A failed ASSERT returns from this helper only, and the calling test carries on with the record
  // missing.
  void PutRev(const std::string& file, int rev, int change, int action = 1) {
    DbTable* t = db.GetDb(DBT_REV, 3);
    const DbRecord& l = t->Layout();
    char* r = l.NewRecord();
    l.SetText(r, l.MustFind("REdfile"), StrPtr(file.c_str()));
    l.SetInt(r, l.MustFind("RErev"), rev);
    l.SetInt(r, l.MustFind("REchange"), change);
    l.SetInt(r, l.MustFind("REaction"), action);
    Error e;
    t->Put(r, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().String();
    l.FreeRecord(r);
  }
  void PutTrait(int lot, const char* name) {
    DbTable* t = db.GetDb(DBT_TRAITS, 3);
    const DbRecord& l = t->Layout();
    char* r = l.NewRecord();
    l.SetInt(r, 0, lot);
    l.SetText(r, 1, StrPtr(name));
    Error e;
    t->Put(r, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().String();
    l.FreeRecord(r);
  }
  // Each record is built with the fixture's layout and handed over to the pipe, which frees it.
  // The values keep the order given, so joins and merges need them passed in ascending order.
  std::unique_ptr<ListPipe> Lots(std::vector<int> v) {
    std::vector<char*> recs;
    for (int x : v) {
      char* r = lots.NewRecord();
      lots.SetInt(r, 0, x);
      recs.push_back(r);
    }
    return std::make_unique<ListPipe>(lots, recs);
  }
  // Every record of the pipe as "f1 f2 ..." with the named fields.
  std::vector<std::string> Rows(DbPipe* p, std::vector<const char*> fields) {
    // Drains the pipe through one reused record, looking names up in the pipe's output layout,
    // which can differ from that of its source. A pipe has to be positioned or probed before it is
    // passed in.
    std::vector<std::string> out;
    const DbRecord& l = p->Layout();
    char* r = l.NewRecord();
    Error e;
    while (p->Next(r, &e)) {
      std::string row;
      bool first = true;
      for (const char* f : fields) {
        int i = l.MustFind(StrPtr(f));
        StrBuf v;
        if (l.Field(i).type->IsText()) v.Append(l.GetText(r, i));
        else v << l.GetInt(r, i);
        // The separator depends on the flag and not on whether row is empty, so an empty text
        // field still holds its place: an empty path, -1 and 1 give " -1 1".
        if (!first) row += ' ';
        row += v.String();
        first = false;
      }
      out.push_back(row);
    }
    // The loop also stops on an error, so without this check a failed read would pass for a short
    // result.
    EXPECT_FALSE(e.IsFailure()) << e.Text().String();
    l.FreeRecord(r);
    return out;
  }
  using Rows_t = std::vector<std::string>;

  // Declared before db so that it is destroyed after it, and the directory outlasts the tables
  // opened in it.
  TempDir dir;
  DbTableSet db;
  LotLayout lots;
};

TEST_F(PipeTest, EmptyAndMissingTablesReturnNothing) {
  DbPipeDb p(&db, DBT_REV, 2);
  EXPECT_EQ(Rows(&p, {"REdfile"}), Rows_t{});

  // The second case opens a directory with no table files, passing false where SetUp passes true.
  // Open must still succeed, and reading a table must give an end of stream rather than an error.
  TempDir empty;
  DbTableSet ro;
  Error e;
  ro.Open(StrPtr(empty.path().c_str()), false, &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().String();
  DbPipeDb q(&ro, DBT_CHANGE, 2);
  EXPECT_EQ(Rows(&q, {"CHchange"}), Rows_t{});
  ro.Close(&e);
}

TEST_F(PipeTest, ProjectSortUniqDropsALeadingZeroChange) {
  PutRev("//depot/a", 1, 0);
  PutRev("//depot/a", 2, 7);
  PutRev("//depot/b", 1, 3);
  PutRev("//depot/c", 1, 7);
  // The two 7s belong to different files and are not neighbours in table order. The sort brings
  // them together, which lets the uniq stage drop one by comparing adjacent records.
  auto chain = std::make_unique<DbPipeUniq>(
      std::make_unique<DbPipeSort>(
          std::make_unique<DbPipeProject>(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "REchange"),
          "REchange=d"),
      "REchange");
  // Highest first: change 0 comes last and stays.
  EXPECT_EQ(Rows(chain.get(), {"REchange"}), (Rows_t{"7", "3", "0"}));

  auto asc = std::make_unique<DbPipeUniq>(
      std::make_unique<DbPipeSort>(
          std::make_unique<DbPipeProject>(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "REchange"),
          "REchange=a"),
      "REchange");
  // Lowest first: a leading change 0 equals the starting (lowest) record and is dropped.
  EXPECT_EQ(Rows(asc.get(), {"REchange"}), (Rows_t{"3", "7"}));
}

TEST_F(PipeTest, MergeModes) {
  // Both inputs hold a 5. Modes 0 and 1 return it once and mode 2 returns it from both sides. With
  // a single field, the rows can't show which side's record was kept.
  struct {
    int mode;
    Rows_t want;
  } cases[] = {{0, {"1", "5", "9"}}, {1, {"1", "5", "9"}}, {2, {"1", "5", "5", "9"}}};
  for (const auto& c : cases) {
    DbPipeMerge m(Lots({1, 5}), Lots({5, 9}), "REtraitlot", c.mode);
    EXPECT_EQ(Rows(&m, {"REtraitlot"}), c.want) << "mode " << c.mode;
  }
}

TEST_F(PipeTest, JoinPrograms) {
  PutTrait(3, "a");
  PutTrait(5, "a");
  PutTrait(5, "b");
  // Left stream 3, 4, 5 against the table 3/a, 5/a, 5/b, joined on the lot.
  struct {
    int type;
    Rows_t want;
  } cases[] = {
      {DPJ_SUBST, {"3 3 a", "5 5 a", "5 5 b"}},
      {DPJ_SUBST2, {"3 3 a", "5 5 a", "5 5 b"}},
      {DPJ_SUBST3, {"3 3 a", "5 5 a", "5 5 b"}},
      {DPJ_SUBST4, {"3 3 a", "5 5 a", "5 5 b"}},
      {DPJ_LOOKUP, {"3", "5"}},
      {DPJ_LEFT, {"3", "4", "5"}},
      {DPJ_PROBE, {"3 3 a", "4 0 ", "5 5 a"}},
      {DPJ_UNSORTED, {"3 3 a", "4 0 ", "5 5 a"}},
      // A full outer merge: 5/b is left over once the left stream has ended.
      {DPJ_FULL, {"3 3 a", "4 0 ", "5 5 a", "0 5 b"}},
  };
  // The SUBST types give one row per matching pair, so lot 5 appears twice. LOOKUP passes a left
  // record once if it has a match. PROBE and UNSORTED keep every left record but pair it with the
  // first match only, and lot 4 gets a zero lot and an empty name.
  for (const auto& c : cases) {
    auto left = Lots({3, 4, 5});
    auto right = std::make_unique<DbPipeDb>(&db, DBT_TRAITS, 2);
    // Fetched before the join takes over right, which is null after the move.
    DbTable* traits = right->Table();
    int64_t scansBefore = traits->Stats().scans;
    DbPipeJoin j(std::move(left), std::move(right), "REtraitlot/TTtraitlot", c.type);
    std::vector<const char*> fields = {"REtraitlot"};
    // The fields asked for must exist in the join's output layout: kind 2 carries the right
    // record's fields, kind 3 those of both sides, and the remaining types here the left record's.
    if (DPJ::OutputKind(c.type) == 2) fields = {"TTtraitlot", "TTtraitlot", "TTname"};
    if (DPJ::OutputKind(c.type) == 3) fields = {"REtraitlot", "TTtraitlot", "TTname"};
    // Right-only output shows the lot twice to keep one expectation format.
    EXPECT_EQ(Rows(&j, fields), c.want) << DPJ::TypeName(c.type);
    if (c.type == DPJ_LEFT) {
      EXPECT_EQ(traits->Stats().scans, scansBefore) << "Left read the right table";
    }
  }
}

TEST_F(PipeTest, RestrictionReadsAllKeyRestrictionStopsEarly) {
  // Starting at 100 gives all names the same width, so text order equals numeric order. File f120
  // comes from i = 20 and so has change 21.
  for (int i = 0; i < 50; i++) PutRev("//depot/f" + std::to_string(100 + i), 1, i + 1);
  const DbRecord& rev = db.GetDb(DBT_REV, 2)->Layout();
  char* value = rev.NewRecord();
  // The changes run from 1 to 50, so this value matches no record and the filter has to read to
  // the end.
  rev.SetInt(value, rev.MustFind("REchange"), 9999);
  {
    auto src = std::make_unique<DbPipeDb>(&db, DBT_REV, 2);
    DbTable* t = src->Table();
    int64_t before = t->Stats().scans;
    DbPipeRestrict r(std::move(src), rev, value, "REchange");
    EXPECT_EQ(Rows(&r, {"REdfile"}), Rows_t{});
    EXPECT_GE(t->Stats().scans - before, 50);  // the whole input was read
  }
  {
    auto src = std::make_unique<DbPipeDb>(&db, DBT_REV, 2);
    DbTable* t = src->Table();
    DbPipeRestrictKey k(std::move(src), "REdfile");
    rev.SetText(value, rev.MustFind("REdfile"), StrPtr("//depot/f120"));
    // Revisions of a file are stored highest first, so the largest revision number sorts ahead of
    // all real revisions of f120, and positioning there misses none of them.
    rev.SetInt(value, rev.MustFind("RErev"), 0x7fffffff);
    int64_t before = t->Stats().scans;
    k.Position(value);
    EXPECT_EQ(Rows(&k, {"REdfile", "REchange"}), Rows_t{"//depot/f120 21"});
    EXPECT_LE(t->Stats().scans - before, 2);  // one match, one record past it
  }
  rev.FreeRecord(value);
}

TEST_F(PipeTest, MapScanReadsOnlyTheMappedRanges) {
  for (int d = 0; d < 100; d++)
    for (int f = 0; f < 30; f++) {
      char name[64];
      snprintf(name, sizeof name, "//depot/d%02d/f%02d.c", d, f);
      PutRev(name, 1, d * 100 + f);
    }
  PathMap map;
  map.Insert(StrPtr("//depot/d07/..."), StrPtr(), MapInclude);
  map.Insert(StrPtr("//depot/d42/f1*"), StrPtr(), MapInclude);
  // Cuts f00 to f09 out of the d07 include above. The expected count relies on this line winning:
  // 30 - 10 from d07 plus 10 from d42 gives 30.
  map.Insert(StrPtr("//depot/d07/f0*"), StrPtr(), MapExclude);

  auto scanSrc = std::make_unique<DbPipeDb>(&db, DBT_REV, 2);
  DbTable* t = scanSrc->Table();
  int64_t before = t->Stats().scans;
  // The scan narrows what is read and the check on top decides what is returned. Comparing with a
  // check over the full table shows that the scan skipped no mapped record.
  DbPipeMapCheck scanned(std::make_unique<DbPipeMapScan>(std::move(scanSrc), "REdfile", map, MapLeft),
                         "REdfile", map, MapLeft);
  Rows_t viaScan = Rows(&scanned, {"REdfile"});
  // Taken before the plain pass below, so that the full read there can't enter the count.
  int64_t read = t->Stats().scans - before;

  DbPipeMapCheck plain(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "REdfile", map, MapLeft);
  Rows_t viaCheck = Rows(&plain, {"REdfile"});
  EXPECT_EQ(viaScan, viaCheck);
  EXPECT_EQ(viaScan.size(), 30u);  // d07/f10..f29 and d42/f10..f19
  EXPECT_LE(read, 50);             // about the two ranges, not the 3000 records
}

TEST_F(PipeTest, ProbeReturnsTheMatchingRecords) {
  PutRev("//depot/a", 3, 30);
  PutRev("//depot/a", 2, 20);
  PutRev("//depot/b", 1, 10);
  const DbRecord& rev = db.GetDb(DBT_REV, 2)->Layout();
  DbPipeProbe p(rev, std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "REdfile");
  char* probe = rev.NewRecord();
  rev.SetText(probe, 0, StrPtr("//depot/a"));
  p.Probe(probe);
  EXPECT_EQ(Rows(&p, {"RErev"}), (Rows_t{"3", "2"}));
  // This path sorts between the two stored files and begins with the first one's name, so a probe
  // that matched by prefix, or settled for the next record, would return rows here.
  rev.SetText(probe, 0, StrPtr("//depot/aa"));
  p.Probe(probe);
  EXPECT_EQ(Rows(&p, {"RErev"}), Rows_t{});
  rev.FreeRecord(probe);
}

TEST_F(PipeTest, TranslateAndExtend) {
  PutRev("//depot/a/x.c", 1, 1);
  PutRev("//depot/b/y.c", 1, 2);
  PathMap map;
  map.Insert(StrPtr("//depot/a/..."), StrPtr("//other/...") , MapInclude);
  DbPipeMapTrans t(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "REdfile", map, MapLeft, "REafile", "MLline",
                   "MLflag", true);
  // The map covers only the first file. The second still comes through, with an empty path, line
  // -1 and flag 1.
  EXPECT_EQ(Rows(&t, {"REafile", "MLline", "MLflag"}), (Rows_t{"//other/x.c 0 0", " -1 1"}));

  DbPipeRevbxExtendedRec bx(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "RBpath");
  // The path loses its first component, //depot/a/x.c becoming //a/x.c, while the client field
  // below receives that component, depot.
  EXPECT_EQ(Rows(&bx, {"RBpath"}), (Rows_t{"//a/x.c", "//b/y.c"}));
  DbPipeHaveExtendedRec hv(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "HAclient");
  EXPECT_EQ(Rows(&hv, {"HAclient"}), (Rows_t{"depot", "depot"}));
}

TEST_F(PipeTest, MisuseIsFatal) {
  // EXPECT_EXIT runs its statement in a child process, so the fatal exit doesn't end the test run.
  // Here the merge must refuse Position even though both of its inputs support it.
  EXPECT_EXIT(
      {
        DbPipeMerge m(Lots({1}), Lots({2}), "REtraitlot");
        m.Position(nullptr);
      },
      ::testing::ExitedWithCode(255), "Position against non-positionable pipe!");
  EXPECT_EXIT(
      {
        DbPipeUniq u(Lots({1}), "REtraitlot");
        u.Probe(nullptr);
      },
      ::testing::ExitedWithCode(255), "Probe against non-probing pipe!");
  EXPECT_EXIT(
      {
        DbPipeDb p(&db, DBT_REV, 2);
        p.Release();
        p.Release();
      },
      ::testing::ExitedWithCode(255), "Double DbPipeDb::Release\\(\\)!");
  // ListPipe doesn't override GetIndex, so this reaches the inherited version. The parentheses in
  // the pattern are escaped because it is a regular expression.
  EXPECT_EXIT({ Lots({1})->GetIndex(); }, ::testing::ExitedWithCode(255), "GetIndex\\(\\) call without an array!");
}

}  // namespace
