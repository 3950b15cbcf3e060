// The archive list sorted in bounded memory: a list forced to spill many
// small runs (and to merge them in several passes) gives exactly the list
// that stays in memory, which is the input stably sorted by (lbrFile by
// the case mode, lbrRev by revision number).
#include "lbr/lbrlist.h"

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/casemode.h"
#include "tests/common/run.h"

namespace {

struct Item {
  std::string afile, arev, dfile;
  int atype, action;
  LbrListEntry Entry() const {
    LbrListEntry x;
    x.afile = StrPtr(afile);
    x.arev = StrPtr(arev);
    x.dfile = StrPtr(dfile);
    x.atype = atype;
    x.action = action;
    return x;
  }
};

// Names that differ only in case, revisions whose number order is not
// their byte order, repeated (lbrFile, lbrRev) pairs with different depot
// files and actions, a few names longer than the smallest memory.
std::vector<Item> Input(unsigned seed, int n) {
  std::mt19937 rng(seed);
  const char* dirs[] = {"//depot/main/", "//depot/Main/", "//depot/MAIN/", "//Depot/rel/"};
  const char* files[] = {"a.c", "A.c", "b.c", "readme", "README", "Readme.txt"};
  const char* revs[] = {"1.1", "1.2", "1.10", "1.9", "1.1.1.1", "2.1"};
  std::vector<Item> v;
  for (int i = 0; i < n; i++) {
    Item it;
    it.afile = std::string(dirs[rng() % 4]) + files[rng() % 6];
    if (rng() % 200 == 0) it.afile += std::string(3000, 'x');
    it.arev = revs[rng() % 6];
    it.dfile = rng() % 3 ? it.afile : "//depot/branch/" + std::to_string(i);
    it.atype = static_cast<int>(rng() % 5 ? 0 : 0x10003);
    it.action = static_cast<int>(rng() % 10);
    v.push_back(it);
  }
  return v;
}

std::vector<std::string> Read(LbrArchiveList* list, Error* e) {
  std::vector<std::string> out;
  LbrListEntry x;
  while (list->Next(&x, e)) {
    out.push_back(x.afile.String() + "#" + x.arev.String() + " " + std::to_string(x.atype) + " " +
                  std::to_string(x.action) + " " + x.dfile.String());
  }
  return out;
}

std::vector<std::string> RunFiles(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* de = d ? ::readdir(d) : nullptr) {
    if (std::string(de->d_name).rfind("karvex#sort.", 0) == 0) out.push_back(de->d_name);
  }
  if (d) ::closedir(d);
  return out;
}

class LbrListTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override { SetCaseMode(GetParam(), false); }
  void TearDown() override { SetCaseMode(1, false); }
  TempDir dir;
};

TEST_P(LbrListTest, SpilledListEqualsTheListInMemory) {
  const int mode = GetParam();
  std::vector<Item> in = Input(17 + mode, 3000);
  // The expected order: stable, so equal keys stay in input order.
  std::vector<Item> want = in;
  std::stable_sort(want.begin(), want.end(), [mode](const Item& a, const Item& b) {
    return LbrArchiveList::CompareKeys(a.Entry(), b.Entry(), mode) < 0;
  });
  std::vector<std::string> wantText;
  for (const Item& it : want) {
    wantText.push_back(it.afile + "#" + it.arev + " " + std::to_string(it.atype) + " " +
                       std::to_string(it.action) + " " + it.dfile);
  }

  for (int64_t memory : {int64_t{256} << 20, int64_t{1024}, int64_t{16} << 10}) {
    SCOPED_TRACE(memory);
    Error e;
    std::vector<std::string> got;
    {
      LbrArchiveList list(StrPtr(dir.path()), memory);
      for (const Item& it : in) list.Add(it.Entry(), &e);
      list.Finish(&e);
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      if (memory < (1 << 20)) EXPECT_GT(list.RunsWritten(), 10);
      else EXPECT_EQ(list.RunsWritten(), 0);
      got = Read(&list, &e);
      ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
      EXPECT_EQ(list.Count(), static_cast<int64_t>(in.size()));
    }
    EXPECT_EQ(got, wantText);
    EXPECT_TRUE(RunFiles(dir.path()).empty()) << "run files left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(CaseModes, LbrListTest, ::testing::Values(0, 1, 2));

TEST(LbrList, CaseModeDecidesWhichNamesAreEqual) {
  struct Case {
    int mode;
    const char *a, *b;
    int sign;
  } cases[] = {
      {0, "//depot/A.c", "//depot/a.c", -1},
      {1, "//depot/A.c", "//depot/a.c", 0},
      {2, "//depot/A.c", "//depot/a.c", -1},  // equal, then case-sensitive
      {1, "//depot/b.c", "//depot/A.c", 1},
  };
  for (const Case& c : cases) {
    LbrListEntry x, y;
    x.afile = StrPtr(c.a);
    y.afile = StrPtr(c.b);
    x.arev = y.arev = StrPtr("1.2");
    int r = LbrArchiveList::CompareKeys(x, y, c.mode);
    EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.mode << " " << c.a << " " << c.b;
  }
  LbrListEntry x, y;
  x.afile = y.afile = StrPtr("//depot/a.c");
  x.arev = StrPtr("1.9");
  y.arev = StrPtr("1.10");
  EXPECT_LT(LbrArchiveList::CompareKeys(x, y, 1), 0);
}

TEST(LbrList, SpillFailureIsReportedAndLeavesNothing) {
  TempDir dir;
  std::string gone = dir.path() + "/no-such-dir";
  Error e;
  LbrArchiveList list(StrPtr(gone), 1024);
  std::vector<Item> in = Input(3, 200);
  for (const Item& it : in) list.Add(it.Entry(), &e);
  list.Finish(&e);
  ASSERT_TRUE(e.IsFailure());
  EXPECT_NE(e.Text().String().find("no-such-dir"), std::string::npos) << e.Text().Text();
  LbrListEntry x;
  EXPECT_FALSE(list.Next(&x, &e));
  EXPECT_TRUE(RunFiles(dir.path()).empty());
}

TEST(LbrList, ARunFileCutShortIsAnErrorWhereverTheCutFalls) {
  // Cuts at every offset of a stretch: some fall inside an entry, some
  // between two (only the entry count tells those).
  std::vector<Item> in = Input(9, 1000);
  for (off_t cut = 10000; cut < 10070; cut++) {
    TempDir dir;
    Error e;
    LbrArchiveList list(StrPtr(dir.path()), 16 << 10);
    for (const Item& it : in) list.Add(it.Entry(), &e);
    list.Finish(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    std::vector<std::string> runs = RunFiles(dir.path());
    ASSERT_FALSE(runs.empty());
    ASSERT_EQ(::truncate((dir / runs[0]).c_str(), cut), 0);
    std::vector<std::string> got = Read(&list, &e);
    ASSERT_TRUE(e.IsFailure()) << "cut at " << cut << ": " << got.size() << " entries and no error";
    EXPECT_NE(e.Text().String().find("karvex#sort."), std::string::npos) << e.Text().Text();
    EXPECT_LT(got.size(), in.size());
  }
}

TEST(LbrList, AFileInTheWayOfARunIsNeverWrittenThrough) {
  TempDir dir;
  // Every run name this process could take first is already a file (a
  // link would be the same: the create is exclusive).
  std::string base = dir.path() + "/karvex#sort." + std::to_string(::getpid()) + ".";
  for (int i = 0; i < 3; i++) {
    FILE* f = std::fopen((base + std::to_string(i)).c_str(), "w");
    std::fputs("keep\n", f);
    std::fclose(f);
  }
  Error e;
  std::vector<std::string> got;
  {
    LbrArchiveList list(StrPtr(dir.path()), 1024);
    for (const Item& it : Input(5, 300)) list.Add(it.Entry(), &e);
    list.Finish(&e);
    got = Read(&list, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    EXPECT_GT(list.RunsWritten(), 0);
  }
  EXPECT_EQ(got.size(), 300u);
  for (int i = 0; i < 3; i++) {
    FILE* f = std::fopen((base + std::to_string(i)).c_str(), "r");
    ASSERT_NE(f, nullptr);
    char buf[16] = {};
    EXPECT_NE(std::fgets(buf, sizeof buf, f), nullptr);
    std::fclose(f);
    EXPECT_STREQ(buf, "keep\n");
  }
  EXPECT_EQ(RunFiles(dir.path()).size(), 3u);
}

}  // namespace
