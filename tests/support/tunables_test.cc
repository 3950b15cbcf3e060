/*
 * Checks a process-wide registry of named settings and the debug levels that follow it. Most tests
 * feed text such as "db=2,map=5" to the registry, then read the result back by name, by index or
 * through DebugLevel. A per-thread override can raise a level without touching the registry, so
 * tests that set one put it back to -1 themselves. The last test instead follows debug text
 * through an installed callback.
 */
#include "support/tunables.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/debug.h"

namespace {

class TunablesTest : public ::testing::Test {
 protected:
  // The registry outlives each test, so values set in one would otherwise show up in the next,
  // even after a failed assertion.
  void TearDown() override { Tunables::Get().ResetAll(); }
  Tunables& t = Tunables::Get();
};

TEST_F(TunablesTest, RegistryShape) {
  EXPECT_EQ(t.Count(), 448);
  std::set<std::string> names;
  for (int i = 0; i < t.Count(); i++) EXPECT_TRUE(names.insert(t.NameOf(i)).second) << t.NameOf(i);
  EXPECT_STREQ(t.NameOf(DT_DB), "db");
  EXPECT_STREQ(t.NameOf(DT_MAP), "map");
  EXPECT_STREQ(t.NameOf(47), "db.internal.repair");  // the program's rows follow the categories
  EXPECT_EQ(t.Value("track"), -1);
  EXPECT_EQ(t.Value("protect"), 1);
  EXPECT_EQ(t.Value("dbopen.pagesize"), 8192);
  EXPECT_EQ(t.Value("diff.slimit1"), 10000000);
  EXPECT_EQ(t.IsSetting("security.digest"), 2);
  EXPECT_EQ(t.Text("security.digest").String(), "sha256");
  EXPECT_EQ(t.IsSetting("nosuch"), 0);
}

struct SetCase {
  const char* text;
  const char* name;
  int want;
};

TEST_F(TunablesTest, UnitsBoundsAndSteps) {
  // A value outside the bounds is clamped, not refused: the twenty-digit bufsize, too big for 64
  // bits, reads back as 10485760 instead of wrapping.
  const SetCase cases[] = {
      {"dbopen.pagesize=12k", "dbopen.pagesize", 16384},  // 12288 rounded up to the step
      {"dbopen.pagesize=100", "dbopen.pagesize", 8192},   // raised to the minimum
      {"dbopen.retry=500", "dbopen.retry", 100},          // lowered to the maximum
      {"rcs.nofsync", "rcs.nofsync", 0},                  // a bare name is an empty value
      {"filesys.bufsize=1m", "filesys.bufsize", 1048576},
      {"dbopen.cache=2k", "dbopen.cache", 2000},  // unit 1000
      {"sys.rename.wait=1", "sys.rename.wait", 50},
      {"zlib.compression.level=-1", "zlib.compression.level", -1},
      {"filesys.bufsize=99999999999999999999", "filesys.bufsize", 10485760},
  };
  for (const auto& c : cases) {
    // Some names occur in two cases; without the reset, WasSet could pass on the strength of the
    // earlier one.
    t.ResetAll();
    t.Set(StrPtr(c.text));
    EXPECT_EQ(t.Value(c.name), c.want) << c.text;
    EXPECT_TRUE(t.WasSet(c.name)) << c.text;
  }
}

TEST_F(TunablesTest, UnknownNamesChangeNothing) {
  t.Set(StrPtr("nosuch.setting=5"));
  for (int i = 0; i < t.Count(); i++) EXPECT_FALSE(t.WasSet(t.NameOf(i)));
}

TEST_F(TunablesTest, ANumberSetsOnlyTheDebugCategories) {
  // A bare number goes to each index below kDebugCount and leaves the rows after it unset.
  t.Set(StrPtr("2"));
  for (int i = 0; i < Tunables::kDebugCount; i++) EXPECT_TRUE(t.WasSet(t.NameOf(i))) << t.NameOf(i);
  for (int i = Tunables::kDebugCount; i < t.Count(); i++) EXPECT_FALSE(t.WasSet(t.NameOf(i))) << t.NameOf(i);
  EXPECT_EQ(DebugLevel(DT_DB), 2);
  EXPECT_EQ(t.Value("elog"), 2);
}

TEST_F(TunablesTest, ItemListSetsExactlyThose) {
  t.Set(StrPtr("db=2,map=5"));
  for (int i = 0; i < t.Count(); i++) {
    std::string n = t.NameOf(i);
    EXPECT_EQ(t.WasSet(n.c_str()), n == "db" || n == "map") << n;
  }
  EXPECT_EQ(DebugLevel(DT_DB), 2);
  EXPECT_EQ(DebugLevel(DT_MAP), 5);
  // The text value is kept as written, while stg=99 comes down to 30.
  t.Set(StrPtr("ssl.keylog.file=/x,stg=99"));
  EXPECT_EQ(t.Text("ssl.keylog.file").String(), "/x");
  EXPECT_EQ(t.Value("stg"), 30);
}

TEST_F(TunablesTest, EnvironmentWords) {
  // Both the comma and the run of two spaces separate items here.
  setenv("QXDEBUG", "db=2,map=5  rcs=1", 1);
  t.LoadEnvironment();
  unsetenv("QXDEBUG");
  EXPECT_EQ(DebugLevel(DT_DB), 2);
  EXPECT_EQ(DebugLevel(DT_MAP), 5);
  EXPECT_EQ(DebugLevel(DT_RCS), 1);
  EXPECT_EQ(DebugLevel(DT_LBR), 0);
}

TEST_F(TunablesTest, ThreadOverrides) {
  t.Set(StrPtr("db=3"));
  SetDebugOverride(DT_DB, -1);
  EXPECT_EQ(DebugLevel(DT_DB), 3);
  // The higher of the two levels wins: 3 against 1 stays 3, 3 against 6 gives 6. An override of -1
  // means none.
  SetDebugOverride(DT_DB, 1);  // below the global level: no effect
  EXPECT_EQ(DebugLevel(DT_DB), 3);
  SetDebugOverride(DT_DB, 6);
  EXPECT_EQ(DebugLevel(DT_DB), 6);
  SetDebugOverride(DT_DB, -1);
}

// The levels follow the registry's defaults, its changes and its reset,
// and a thread's override stays that thread's.
TEST_F(TunablesTest, LevelsFollowTheRegistryAndOverridesStayInTheirThread) {
  t.ResetAll();
  EXPECT_EQ(DebugLevel(DT_ELOG), 1);
  EXPECT_EQ(DebugLevel(DT_TRACK), -1);
  EXPECT_EQ(DebugLevel(DT_DB), 0);
  t.Set(StrPtr("elog=4,db=2"));
  EXPECT_EQ(DebugLevel(DT_ELOG), 4);
  SetDebugOverride(DT_DB, 7);
  // Starts at a value the check rejects, so only a level really read in the other thread, 2 and
  // not the override's 7, passes.
  int other = -1;
  std::thread([&] { other = DebugLevel(DT_DB); }).join();
  EXPECT_EQ(other, 2);
  EXPECT_EQ(DebugLevel(DT_DB), 7);
  SetDebugOverride(DT_DB, -1);
  EXPECT_EQ(DebugLevel(DT_DB), 2);
  t.ResetAll();
  EXPECT_EQ(DebugLevel(DT_ELOG), 1);
  EXPECT_EQ(DebugLevel(DT_DB), 0);
}

TEST_F(TunablesTest, DebugChannelThroughConfig) {
  struct Sink {
    std::vector<std::string> lines;
    static void Take(void* u, const StrPtr& l) { static_cast<Sink*>(u)->lines.push_back(l.String()); }
  } sink;
  QXDebugConfig c;
  c.SetCallback(&Sink::Take, &sink);
  QXDebugConfig::Install(&c);
  std::string longText(300, 'x');
  // Text is held until its newline arrives, so three calls give two lines; the 300 characters show
  // that a long line arrives uncut.
  DebugPrintf("partial %d ", 1);
  DebugPrintf("%s end\n", longText.c_str());
  DebugPrintf("second\n");
  // Uninstalled before the assertion, which may return early, because the config and the sink are
  // locals of this test.
  QXDebugConfig::Install(nullptr);
  ASSERT_EQ(sink.lines.size(), 2u);
  EXPECT_EQ(sink.lines[0], "partial 1 " + longText + " end\n");
  EXPECT_EQ(sink.lines[1], "second\n");
}

}  // namespace
