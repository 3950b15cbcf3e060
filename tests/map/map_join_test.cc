// Joins, composition, intersection tests, disambiguation.
#include <gtest/gtest.h>

#include <string>

#include "map/mapjoin.h"
#include "map/msgmap.h"
#include "map/pathmap.h"
#include "support/tunables.h"

namespace {

// Returns a marker for a path the map does not take, so a failed lookup cannot be confused with a
// translation to an empty string. With MapRight the path is matched on the right side and the left
// one comes back.
std::string Tr(const PathMap& m, const char* path, int side = MapLeft) {
  StrBuf out;
  if (!m.Translate(side, path, &out)) return "<unmapped>";
  return out.String();
}

// Writes the map in lookup order, newest line first: a line inserted last stands at index 0. Each
// entry is its type symbol (a space for a plain line, "-" for an exclude), the left side, a space
// and the right side. An empty right side therefore shows as a space before the semicolon.
std::string Lines(const PathMap& m) {
  StrBuf out;
  for (int i = 0; i < m.Count(); i++) {
    const PathMapEntry* e = m.Get(i);
    out.Extend(e->Symbol());
    out << e->Left().Text() << " " << e->Right().Text() << ";";
  }
  return out.String();
}

TEST(MapJoin, OneLineMapWithAnExclude) {
  PathMap one;
  one.Insert("//depot/a/...", "");
  PathMap split;
  split.Insert("//depot/...", "");
  // Inserted after the wider line, so it takes precedence over it. In the other order //depot/...
  // would win again for paths under b/.
  split.Insert("//depot/a/b/...", "", MapExclude);
  auto j = PathMap::Join(one, MapLeft, split, MapLeft);
  EXPECT_FALSE(j->JoinError());
  EXPECT_EQ(Lines(*j), "-//depot/a/b/... ; //depot/a/... ;");
  EXPECT_NE(j->Check(MapLeft, "//depot/a/x"), nullptr);
  EXPECT_EQ(j->Check(MapLeft, "//depot/a/b/y"), nullptr);
  EXPECT_EQ(j->Check(MapLeft, "//depot/c"), nullptr);
  EXPECT_TRUE(PathMap::Intersects(split, MapLeft, "//depot/a/..."));
  // True although the exclude covers this path: the wider include //depot/... matches it too, and
  // that overlap is enough for Intersects. MapsAnyPath is the call that takes excludes into
  // account.
  EXPECT_TRUE(PathMap::Intersects(split, MapLeft, "//depot/a/b/x"));
  EXPECT_FALSE(PathMap::Intersects(split, MapLeft, "//other/..."));
}

TEST(MapJoin, MapsAnyPathHonoursNewerExcludes) {
  // The split map takes //depot/main/... but not its secret/ part, except
  // secret/public/...; a pattern is joined with it on the left.
  PathMap split;
  split.Insert("//depot/main/...", "");
  split.Insert("//depot/main/secret/...", "", MapExclude);
  split.Insert("//depot/main/secret/public/...", "");
  struct Case {
    const char* pattern;
    // Whether at least one path under the pattern is still mapped once newer excludes are applied.
    bool maps;
  } cases[] = {
      {"//depot/main/secret/x/...", false},
      {"//depot/main/secret/x/%%1.c", false},
      {"//depot/main/secret/*", false},
      {"//depot/main/secret/...", true},  // holds public/...
      {"//depot/main/secret/public/old/...", true},
      {"//depot/main/*/x/...", true},     // //depot/main/other/x/...
      {"//depot/main/secret...", true},   // //depot/main/secretary
      {"//depot/...", true},
      {"//other/...", false},
  };
  for (const Case& c : cases) {
    PathMap one;
    // The pattern stands on both sides, while the lines of split have an empty right side. The
    // question is asked of the left side, where both maps hold depot paths.
    one.Insert(c.pattern, c.pattern);
    auto j = PathMap::Join(one, MapLeft, split, MapLeft);
    ASSERT_FALSE(j->JoinError()) << c.pattern;
    EXPECT_EQ(j->MapsAnyPath(MapLeft), c.maps) << c.pattern << ": " << Lines(*j);
  }
  // A line hidden only by two excludes together still counts as mapping.
  PathMap two;
  two.Insert("//d/...", "");
  two.Insert("//d/a...", "", MapExclude);
  two.Insert("//d/b...", "", MapExclude);
  two.Insert("//d/a/x", "", MapInclude);
  EXPECT_TRUE(two.MapsAnyPath(MapLeft));
  PathMap none;
  none.Insert("//d/x/...", "");
  none.Insert("//d/...", "", MapExclude);
  // The only include lies wholly inside the newer exclude, so no path is left.
  EXPECT_FALSE(none.MapsAnyPath(MapLeft));
  // An exclude older than the line hides nothing of it.
  PathMap older;
  older.Insert("//d/...", "", MapExclude);
  older.Insert("//d/x/...", "");
  EXPECT_TRUE(older.MapsAnyPath(MapLeft));
  // The right side is looked at when asked.
  PathMap sides;
  sides.Insert("//a/...", "//b/x/...");
  sides.Insert("//z/...", "//b/...", MapExclude);
  // On the left, //z/... does not touch //a/.... On the right, the exclude //b/... covers all of
  // //b/x/..., so the same map gives the opposite answer there.
  EXPECT_TRUE(sides.MapsAnyPath(MapLeft));
  EXPECT_FALSE(sides.MapsAnyPath(MapRight));
}

TEST(MapJoin, WildcardAlignments) {
  struct Case {
    const char* a;
    const char* b;
    const char* lines;
  } cases[] = {
      {"//d/*", "//d/...", " //d/%%1 //d/%%1;"},
      {"//d/...", "//d/*.c", " //d/%%1.c //d/%%1.c;"},
      {"//d/.../x", "//d/a/...", " //d/a/x //d/a/x; //d/a/.../x //d/a/.../x;"},
      {"//d/a*", "//d/*b", " //d/a%%1b //d/a%%1b;"},
      {"//d/x/*", "//d/y/*", ""},
      {"//d/%%1/%%2", "//d/a/*", " //d/a/%%1 //d/a/%%1;"},
  };
  for (const Case& c : cases) {
    PathMap a, b;
    a.Insert(c.a, c.a);
    // The empty right side shows that both sides of a result line come from the first map.
    b.Insert(c.b, "");
    auto j = PathMap::Join(a, MapLeft, b, MapLeft);
    EXPECT_EQ(Lines(*j), c.lines) << c.a << " x " << c.b;
  }
}

TEST(MapJoin, KeepsBothSidesOfTheFirstMap) {
  PathMap client;
  client.Insert("//depot/.../%%1.c", "//ws/%%1/...");
  PathMap limit;
  limit.Insert("//depot/src/...", "");
  auto j = PathMap::Join(client, MapLeft, limit, MapLeft);
  // Here "..." takes "src/a" and %%1 takes "b", so the right side //ws/%%1/... becomes
  // //ws/b/src/a. The join must narrow the left side without losing which wildcard feeds which
  // place on the right.
  EXPECT_EQ(Tr(*j, "//depot/src/a/b.c"), "//ws/b/src/a");
  EXPECT_EQ(Tr(*j, "//depot/doc/b.c"), "<unmapped>");
}

TEST(MapJoin, ComposeGoesFromOtherSideToOtherSide) {
  PathMap a;
  a.Insert("//ws/...", "//depot/main/...");
  PathMap b;
  b.Insert("//depot/...", "/archive/...");
  // The two depot sides are matched and drop out: //ws/x/y goes through //depot/main/x/y to
  // /archive/main/x/y. Backwards, /archive/other/q leads to //depot/other/q, which the first map
  // does not hold.
  auto c = PathMap::Compose(a, MapRight, b, MapLeft);
  EXPECT_EQ(Tr(*c, "//ws/x/y"), "/archive/main/x/y");
  EXPECT_EQ(Tr(*c, "/archive/main/q", MapRight), "//ws/q");
  EXPECT_EQ(Tr(*c, "/archive/other/q", MapRight), "<unmapped>");
}

TEST(MapJoin, ComposeCarriesPositionalWildcards) {
  PathMap a;
  a.Insert("//ws/%%1/%%2", "//depot/%%2/%%1");
  PathMap b;
  b.Insert("//depot/...", "/arch/...");
  b.Insert("//depot/x/...", "", MapExclude);
  auto c = PathMap::Compose(a, MapRight, b, MapLeft);
  EXPECT_EQ(Tr(*c, "//ws/one/two"), "/arch/two/one");
  // The wildcards swap places, so this path becomes //depot/x/one, which the exclude in the second
  // map removes.
  EXPECT_EQ(Tr(*c, "//ws/one/x"), "<unmapped>");
  EXPECT_EQ(Tr(*c, "/arch/p/q", MapRight), "//ws/q/p");
}

TEST(MapJoin, LineTypeTable) {
  // Indexed by the line type in the first map, then the one in the second. Type 0 yields to the
  // other type, and type 1 on either side gives 1. The table is not symmetric: 4 joined with 5
  // gives 5, but 5 joined with 4 gives 4, so the argument order matters.
  const int want[6][6] = {
      {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {2, 1, 2, 3, 4, 5},
      {3, 1, 3, 3, 3, 5}, {4, 1, 4, 3, 4, 5}, {5, 1, 5, 5, 4, 5},
  };
  for (int ta = 0; ta < 6; ta++) {
    for (int tb = 0; tb < 6; tb++) {
      PathMap a, b;
      a.Insert("//d/...", "", ta);
      b.Insert("//d/x", "", tb);
      auto j = PathMap::Join(a, MapLeft, b, MapLeft);
      // //d/x lies inside //d/..., so each pair of types gives exactly one line, and Get(0) below
      // is valid.
      ASSERT_EQ(j->Count(), 1);
      EXPECT_EQ(j->Get(0)->Type(), want[ta][tb]) << ta << "," << tb;
    }
  }
}

TEST(MapJoin, LimitsGiveAnEmptyMapWithTheJoinError) {
  PathMap a, b;
  for (int i = 0; i < 6; i++) {
    a.Insert(("//d/a" + std::to_string(i) + "/...").c_str(), "");
    b.Insert(("//d/.../b" + std::to_string(i)).c_str(), "");
  }
  // 72 result lines (//d/aI/bJ and //d/aI/.../bJ) against a limit of
  // 6 + 6 + 10.
  Tunables::Get().Set("map.joinmax1=10");
  auto j = PathMap::Join(a, MapLeft, b, MapLeft);
  EXPECT_TRUE(j->JoinError());
  EXPECT_EQ(j->Count(), 0);
  EXPECT_FALSE(j->HasPositive());
  ASSERT_NE(j->EmptyReason(), nullptr);
  EXPECT_EQ(j->EmptyReason()->code, MsgMap::JoinTooBig.code);
  StrBuf dump;
  j->DumpTo("j", false, &dump);
  EXPECT_EQ(dump.String(), "map j: 0 items, joinError 1, emptyReason 7\n");
  // The limit of 10 still applies, so the join behind this fails and counts as no overlap,
  // although //d/a0/b0 lies in both maps.
  EXPECT_FALSE(PathMap::Intersects(a, MapLeft, b, MapLeft));
  Tunables::Get().Set("map.joinmax1=200");
  EXPECT_EQ(PathMap::Join(a, MapLeft, b, MapLeft)->Count(), 72);
  // This limit is on the result alone, without the input line counts added: 72 lines pass at 72
  // and fail at 71. The first limit stays at 200, so it cannot be the cause.
  Tunables::Get().Set("map.joinmax2=72");
  EXPECT_FALSE(PathMap::Join(a, MapLeft, b, MapLeft)->JoinError());
  Tunables::Get().Set("map.joinmax2=71");
  EXPECT_TRUE(PathMap::Join(a, MapLeft, b, MapLeft)->JoinError());
  // The settings are shared by the whole process; left in place, they would change the joins that
  // follow.
  Tunables::Get().ResetAll();

  // Too many new wildcards in one alignment.
  Tunables::Get().Set("map.maxwild=2");
  PathMap x, y;
  x.Insert("//d/*/*/*", "");
  y.Insert("//d/*/*/*", "");
  // Aligning the two patterns needs three wildcards, one more than the limit of 2.
  EXPECT_TRUE(PathMap::Join(x, MapLeft, y, MapLeft)->JoinError());
  Tunables::Get().ResetAll();
  EXPECT_FALSE(PathMap::Join(x, MapLeft, y, MapLeft)->JoinError());
}

TEST(MapJoin, EmptyReasonComesFromAnEmptyInput) {
  PathMap a, b;
  a.Insert("//d/...", "");
  PathMap big1, big2;
  for (int i = 0; i < 4; i++) {
    big1.Insert(("//d/" + std::to_string(i) + "/...").c_str(), "");
    big2.Insert(("//d/.../" + std::to_string(i)).c_str(), "");
  }
  Tunables::Get().Set("map.joinmax1=1");
  auto failed = PathMap::Join(big1, MapLeft, big2, MapLeft);
  // Reset before the second join, so that its reason can only come from the failed input and not
  // from a new overflow.
  Tunables::Get().ResetAll();
  ASSERT_TRUE(failed->JoinError());
  auto j = PathMap::Join(a, MapLeft, *failed, MapLeft);
  EXPECT_FALSE(j->JoinError());
  // Compares addresses: the reason must be the message object itself, passed on from the input. A
  // map that is empty because nothing was inserted gives no reason, as the next check shows.
  EXPECT_EQ(j->EmptyReason(), &MsgMap::JoinTooBig);
  EXPECT_EQ(PathMap::Join(a, MapLeft, b, MapLeft)->EmptyReason(), nullptr);
}

TEST(MapJoin, IndexRulesOutPairs) {
  PathMap big;
  for (int i = 0; i < 1000; i++) {
    big.Insert(("//depot/p" + std::to_string(i) + "/...").c_str(), "");
  }
  big.Insert("//depot/p5/x/...", "", MapExclude);
  PathMap one;
  one.Insert("//depot/p5/...", "//depot/p5/...");
  for (bool bigFirst : {false, true}) {
    // The counters are global and add up over joins, so each round starts from fresh ones.
    MapJoinCounters() = MapJoinStats();
    auto j = bigFirst ? PathMap::Join(big, MapLeft, one, MapLeft)
                      : PathMap::Join(one, MapLeft, big, MapLeft);
    // Two lines of the big map overlap //depot/p5/..., the include for p5 and the exclude below
    // it. The bound leaves room for one more candidate out of 1001, whichever map comes first.
    EXPECT_LE(MapJoinCounters().considered, 3u) << bigFirst;
    EXPECT_NE(j->Check(MapLeft, "//depot/p5/a"), nullptr) << bigFirst;
    EXPECT_EQ(j->Check(MapLeft, "//depot/p6/a"), nullptr) << bigFirst;
    EXPECT_EQ(Tr(*j, "//depot/p5/x/a"), "<unmapped>") << bigFirst;
    // The same join without the index gives the same lines.
    MapJoinCounters().useIndex = false;
    MapJoinCounters().considered = 0;
    auto k = bigFirst ? PathMap::Join(big, MapLeft, one, MapLeft)
                      : PathMap::Join(one, MapLeft, big, MapLeft);
    MapJoinCounters().useIndex = true;
    // Without the index each of the 1001 lines is paired with the single line of the other map.
    EXPECT_EQ(MapJoinCounters().considered, 1001u);
    EXPECT_EQ(Lines(*j), Lines(*k));
  }
}

TEST(MapDisambiguate, SplitsOverlapsAndKeepsLookups) {
  PathMap m;
  m.Insert("//d/...", "//x/...");
  m.Insert("//d/a/...", "//x/a/...", MapExclude);
  m.Insert("//d/a/b/...", "//x/a/b/...");
  // Disambiguate rewrites the map in place, so the lookups to compare with need a copy made first.
  PathMap before(m);
  m.Disambiguate();
  // Each positive line is followed by excludes for what newer lines cover
  // on both of its sides.
  EXPECT_EQ(Lines(m), " //d/a/b/... //x/a/b/...;-//d/a/... //x/a/...;"
                      "-//d/a/b/... //x/a/b/...;-//d/a/... //x/a/...; //d/... //x/...;");
  // One path for each region: the widest line, the excluded part, the part mapped again inside it,
  // and a path outside the map.
  for (const char* p : {"//d/q", "//d/a/q", "//d/a/b/q", "//e/q"}) {
    EXPECT_EQ(Tr(m, p), Tr(before, p)) << p;
  }
  // A newer line that overlaps on the left only does not cut.
  PathMap n;
  n.Insert("//d/...", "//x/...");
  n.Insert("//d/a/...", "//y/...");
  n.Disambiguate();
  // The right sides //y/... and //x/... share no path, so no exclude is put before the older line.
  EXPECT_EQ(Lines(n), " //d/a/... //y/...; //d/... //x/...;");
}

}  // namespace
