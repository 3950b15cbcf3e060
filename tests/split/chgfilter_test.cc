#include "split/chgfilter.h"

#include <gtest/gtest.h>

#include "support/tunables.h"
#include "tests/common/run.h"

namespace {

// db.rev records whose key order (by file) is not the change order.
class ChgFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
    Error e;
    db.Open(StrPtr(dir.path().c_str()), DbTableSet::OPEN_NEW, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().String();
    DbTable* t = db.GetDb(DBT_REV, 3);
    const DbRecord& l = t->Layout();
    char* r = l.NewRecord();
    const struct {
      const char* file;
      int change;
    } revs[] = {{"//d/a", 201}, {"//d/b", 0}, {"//d/c", 100}, {"//d/d", 200}, {"//d/e", 101}};
    for (const auto& v : revs) {
      l.SetText(r, 0, StrPtr(v.file));
      l.SetInt(r, 1, 1);
      l.SetInt(r, l.MustFind(StrPtr("REchange")), v.change);
      t->Put(r, &e);
    }
    l.FreeRecord(r);
    ASSERT_FALSE(e.IsFailure()) << e.Text().String();
  }
  void TearDown() override {
    Error e;
    db.Close(&e);
    Tunables::Get().ResetAll();
  }
  std::string Changes(int64_t after, int64_t upto) {
    DbPipeChgFilter f(std::make_unique<DbPipeDb>(&db, DBT_REV, 2), "REchange", after, upto);
    const DbRecord& l = f.Layout();
    char* r = l.NewRecord();
    Error e;
    std::string out;
    while (f.Next(r, &e)) out += std::to_string(l.GetInt(r, l.MustFind(StrPtr("REchange")))) + " ";
    l.FreeRecord(r);
    EXPECT_FALSE(e.IsFailure());
    return out;
  }

  TempDir dir;
  DbTableSet db;
};

TEST_F(ChgFilterTest, Bounds) {
  const struct {
    int64_t after, upto;
    const char* want;  // in key (file) order
  } cases[] = {
      {0, 0, "201 0 100 200 101 "},      // no bounds: everything
      {100, 200, "200 101 "},            // strictly after 100, up to 200 inclusive
      {0, 100, "0 100 "},                // change 0 is kept by an upper bound
      {1, 0, "201 100 200 101 "},        // and dropped by any lower bound
      {200, 100, ""},                    // an empty range passes nothing
      {150, 0, "201 200 "},              // records past the range do not end the read
  };
  for (const auto& c : cases) EXPECT_EQ(Changes(c.after, c.upto), c.want) << c.after << ".." << c.upto;
}

}  // namespace
