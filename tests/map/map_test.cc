// Pattern compilation, validation, matching, lookup precedence, translation
// and the small map operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "map/mapstrings.h"
#include "map/msgmap.h"
#include "map/pathmap.h"
#include "support/casemode.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// The text "<unmapped>" keeps a failed translation apart from one that yields an empty string.
std::string Tr(const PathMap& m, const char* path, int side = MapLeft) {
  StrBuf out;
  if (!m.Translate(side, path, &out)) return "<unmapped>";
  return out.String();
}

bool Mapped(const PathMap& m, const char* path, int side = MapLeft) {
  return m.Check(side, path) != nullptr;
}

TEST(MapPattern, CompilesCellsAndDerivedFields) {
  // The pattern mixes real wildcards with near misses: "%z" and ".." have to stay literals.
  PathHalf h("//d/%%2x/*.c/.../%z..y", 0);
  // Kinds in order: / / d / %%2 x / * . c / ... / % z . . y end
  std::vector<int> kinds;
  // The loop goes one past CellCount() to read the closing cell, whose kind is 0.
  for (int i = 0; i <= h.CellCount(); i++) kinds.push_back(h.Cell(i).kind);
  std::vector<int> want = {2, 2, 1, 2, 3, 1, 2, 4, 1, 1, 2, 5, 2, 1, 1, 1, 1, 1, 0};
  EXPECT_EQ(kinds, want);
  // The fixed part is "//d/", the four characters before the first wildcard.
  EXPECT_EQ(h.FixedLen(), 4);
  EXPECT_EQ(h.WildCount(), 3);
  // A positional wildcard keeps its own digit as slot, the first star gets 10 and the first "..."
  // gets 20. Separate ranges let each family be paired with its like on the other side.
  EXPECT_EQ(h.Cell(h.WildCell(0)).slot, 2);
  EXPECT_EQ(h.Cell(h.WildCell(1)).slot, 10);
  EXPECT_EQ(h.Cell(h.WildCell(2)).slot, 20);
  // The last wildcard is cell 11, so the literal tail starts at cell 12 with the '/'.
  EXPECT_EQ(h.TailStart(), 12);
  EXPECT_TRUE(h.SubdirAfterPrefix());
  PathHalf plain("//d/a", 0);
  EXPECT_FALSE(plain.HasWild());
  EXPECT_EQ(plain.FixedLen(), 5);
  // A star can't cross a '/', so nothing that //d/a* matches lies in a subdirectory below the
  // prefix.
  EXPECT_FALSE(PathHalf("//d/a*", 0).SubdirAfterPrefix());
}

struct MatchCase {
  const char* pattern;
  const char* path;
  bool match;
};

// The table fixes the edges of matching. A wildcard may capture nothing, but the literals around
// it must still be there, so //depot/.../x.c needs both slashes and matches //depot//x.c, not
// //depot/x.c. The whole path must match: a*b*c refuses abbbcb because it doesn't end in "c".
TEST(MapPattern, Matching) {
  const MatchCase cases[] = {
      {"//depot/...", "//depot/", true},
      {"//depot/...", "//depot/a/b/c", true},
      {"//depot/...", "//depot", false},
      {"//depot/*", "//depot/a", true},
      {"//depot/*", "//depot/a/b", false},
      {"//depot/*", "//depot/", true},
      {"//depot/%%1/x", "//depot/abc/x", true},
      {"//depot/%%1/x", "//depot/a/b/x", false},
      {"//depot/.../x.c", "//depot/x.c", false},
      {"//depot/.../x.c", "//depot//x.c", true},
      {"//depot/...x.c", "//depot/x.c", true},
      {"//depot/a*b*c", "//depot/abbbcbc", true},
      {"//depot/a*b*c", "//depot/abbbcb", false},
      {"//depot/*.c", "//depot/a.c.c", true},
      {"//depot/a", "//depot/a", true},
      {"//depot/a", "//depot/ab", false},
      {"//depot/a", "//depot/A", false},
      {"...", "", true},
      {"", "", true},
      {"", "x", false},
      {"//d/.../.../...", "//d/a", false},
      {"//d/.../.../...", "//d/a/b/c", true},
      {"//d/%x", "//d/%x", true},
      {"//d/..", "//d/..", true},
  };
  MapCaptures caps;
  for (const MatchCase& c : cases) {
    EXPECT_EQ(PathHalf(c.pattern, 0).Match(c.path, &caps), c.match)
        << c.pattern << " vs " << c.path;
  }
}

// Captures are offsets into the path with the end exclusive. In //d/a-b-c the first "..." takes 4
// to 7 and the second 8 to 9. Stopping the first one at "a" would match too, but the longer
// capture has preference.
TEST(MapPattern, EarlierWildcardsCaptureAsMuchAsTheyCan) {
  PathHalf h("//d/...-...", 0);
  MapCaptures caps;
  ASSERT_TRUE(h.Match("//d/a-b-c", &caps));
  EXPECT_EQ(caps.Start(0), 4u);
  EXPECT_EQ(caps.End(0), 7u);  // "a-b"
  EXPECT_EQ(caps.Start(1), 8u);
  EXPECT_EQ(caps.End(1), 9u);  // "c"
}

TEST(MapPattern, CaseModes) {
  MapCaptures caps;
  EXPECT_FALSE(PathHalf("//Depot/*", 0).Match("//depot/a", &caps));
  EXPECT_TRUE(PathHalf("//Depot/*", 1).Match("//dEPOT/a", &caps));
  // Mode -1 makes a pattern follow the process-wide case mode, so that is saved here and put back
  // once both settings have been tried.
  int saved = CaseMode();
  SetCaseMode(0, false);
  EXPECT_FALSE(PathHalf("//Depot/*", -1).Match("//depot/a", &caps));
  SetCaseMode(1, false);
  EXPECT_TRUE(PathHalf("//Depot/*", -1).Match("//depot/a", &caps));
  SetCaseMode(saved, false);
  // Folding covers ASCII letters only.
  EXPECT_FALSE(PathHalf("//d/\xc3\x89", 1).Match("//d/\xc3\xa9", &caps));
}

// Both the message and its final text are compared, so a case fails if the right error is reported
// with the wrong pattern in it.
struct BadPattern {
  const char* left;
  const char* right;
  MessageDef msg;
  const char* text;
};

// Some cases break more than one rule and so fix which is reported. //a/.../.../.../... and
// //b/... also differ in their wildcards, yet the error is the one for too many dots: each side's
// own faults come before the comparison of the two.
TEST(MapPattern, RefusedPatternsLeaveTheMapUnchanged) {
  const BadPattern cases[] = {
      {"//depot/...*", "//x/...*", MsgMap::Juxtaposed,
       "Senseless juxtaposition of wildcards in '//depot/...*'."},
      {"//depot/%%1/%%1", "//x/%%1", MsgMap::DuplicateWild,
       "Duplicate wildcards in '//depot/%%1/%%1'."},
      {"//a/...", "//b/*", MsgMap::Incompatible, "Incompatible wildcards '//a/...' <-> '//b/*'."},
      {"//a/.../.../.../...", "//b/...", MsgMap::TooManyDots,
       "Only three ... permitted in '//a/.../.../.../...'."},
      {"//a/*/*/*/*/*/*/*/*/*/*/*", "//b/*", MsgMap::TooManyStars,
       "Too many *'s in '//a/*/*/*/*/*/*/*/*/*/*/*'."},
      {"//a/...", "//b/%%1%%2", MsgMap::Juxtaposed,
       "Senseless juxtaposition of wildcards in '//b/%%1%%2'."},
  };
  for (const BadPattern& c : cases) {
    PathMap m;
    // A line that must survive, so the final count of 1 shows that nothing was added and nothing
    // lost.
    m.Insert("//keep/...", "//keep/...");
    Error e;
    EXPECT_FALSE(m.InsertChecked(c.left, c.right, MapInclude, &e)) << c.left;
    EXPECT_TRUE(e.Contains(c.msg)) << c.left;
    EXPECT_EQ(e.Text().String(), c.text);
    EXPECT_EQ(m.Count(), 1);
  }
}

TEST(MapPattern, MaxWildSetting) {
  Tunables::Get().Set("map.maxwild=2");
  PathMap m;
  Error e;
  // Three wildcards are one too many for the setting, and the two in the next pattern just fit.
  EXPECT_FALSE(m.InsertCheckedLeft("//a/*/*/*", MapInclude, &e));
  EXPECT_EQ(e.Text().String(), "Excessive combinations of wildcards in path and maps.");
  // A new Error is needed, because a failed one makes further checked insertions refuse even good
  // lines.
  Error ok;
  EXPECT_TRUE(m.InsertCheckedLeft("//a/*/*", MapInclude, &ok));
  EXPECT_FALSE(ok.Test());
  Tunables::Get().ResetAll();
}

TEST(MapPattern, GoodLinesAndSides) {
  PathMap m;
  Error e;
  // Wildcards may stand in another order on the right, as long as both sides hold the same ones.
  EXPECT_TRUE(m.InsertChecked("//a/%%2/*/...", "//b/.../%%2/*", MapInclude, &e));
  EXPECT_TRUE(m.InsertCheckedLeft("//a/x/...", MapExclude, &e));
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(m.Count(), 2);
  EXPECT_TRUE(m.ValidateSide(MapLeft, &e));
  // Insert does no checking, so the faulty line goes in and counts as the third. ValidateSide is
  // what finds it afterwards.
  m.Insert("//bad/*...", "");
  EXPECT_FALSE(m.ValidateSide(MapLeft, &e));
  EXPECT_TRUE(e.Contains(MsgMap::Juxtaposed));
  // A failed Error stops further insertion.
  EXPECT_FALSE(m.InsertChecked("//c/...", "//c/...", MapInclude, &e));
  EXPECT_EQ(m.Count(), 3);
}

// The same two lines in both orders. A newer exclude cuts a hole in the include, while a newer
// include covers the exclude completely.
TEST(MapLookup, NewestLineWinsInBothOrders) {
  PathMap m;
  m.Insert("//depot/...", "");
  m.Insert("//depot/x/...", "", MapExclude);
  EXPECT_FALSE(Mapped(m, "//depot/x/y"));
  // The exclude's pattern has a '/' after the "x", so //depot/xy stays mapped.
  EXPECT_TRUE(Mapped(m, "//depot/xy"));
  EXPECT_TRUE(Mapped(m, "//depot/a"));

  PathMap r;
  r.Insert("//depot/x/...", "", MapExclude);
  r.Insert("//depot/...", "");
  EXPECT_TRUE(Mapped(r, "//depot/x/y"));
  EXPECT_EQ(r.Check(MapLeft, "//depot/x/y")->Position(), 1);
}

TEST(MapLookup, TranslationCaptures) {
  PathMap m;
  // For //depot/a/b.c the dots hold "a" and %%1 holds "b". The right side uses them in the
  // opposite order, and translating from the right puts them back.
  m.Insert("//depot/.../%%1.c", "//x/%%1/...");
  EXPECT_EQ(Tr(m, "//depot/a/b.c"), "//x/b/a");
  EXPECT_EQ(Tr(m, "//depot/a/b.h"), "<unmapped>");
  EXPECT_EQ(Tr(m, "//x/b/a", MapRight), "//depot/a/b.c");

  PathMap n;
  // The star takes "one", %%3 takes "two" and the dots take "three/f". Partners are found by kind
  // and number, not by place in the pattern.
  n.Insert("//d/*/%%3/...", "//e/%%3-*/...");
  EXPECT_EQ(Tr(n, "//d/one/two/three/f"), "//e/two-one/three/f");
}

TEST(MapLookup, AndLines) {
  PathMap m;
  m.Insert("//d/...", "//a/...");
  m.Insert("//d/x/...", "", MapExclude);
  m.Insert("//d/x/y/...", "//and/...", MapAnd);
  m.Insert("//d/x/y/z/...", "//and2/...", MapAnd);
  // Leading '&' matches are passed over; an exclude after them gives the
  // first '&' line, with its own captures.
  EXPECT_EQ(Tr(m, "//d/x/y/z/f"), "//and2/f");
  // Newest first, this path matches the older '&' line and then the exclude, so that '&' line
  // decides. The path in the next check meets the exclude with no '&' match before it and stays
  // unmapped.
  EXPECT_EQ(Tr(m, "//d/x/y/f"), "//and/f");
  EXPECT_EQ(Tr(m, "//d/x/f"), "<unmapped>");
  EXPECT_EQ(Tr(m, "//d/f"), "//a/f");

  PathMap n;
  n.Insert("//d/...", "//a/...");
  n.Insert("//d/y/...", "//and/...", MapAnd);
  // An '&' match followed by a positive line: the positive line decides.
  EXPECT_EQ(Tr(n, "//d/y/f"), "//a/y/f");
  // With no line after it to decide, the '&' match itself is the answer.
  PathMap only;
  only.Insert("//d/...", "//and/...", MapAnd);
  EXPECT_EQ(Tr(only, "//d/q"), "//and/q");
  // An exclude newer than the '&' line is met first and ends the search before any '&' match is
  // seen.
  PathMap excl;
  excl.Insert("//d/...", "//and/...", MapAnd);
  excl.Insert("//d/...", "", MapExclude);
  EXPECT_EQ(Tr(excl, "//d/q"), "<unmapped>");
}

TEST(MapLookup, OtherTypesActAsIncludes) {
  for (int t : {MapOverlay, MapDollar, MapAt}) {
    PathMap m;
    m.Insert("//d/...", "", MapExclude);
    m.Insert("//d/a/...", "//o/...", t);
    EXPECT_EQ(Tr(m, "//d/a/b"), "//o/b") << t;
    EXPECT_TRUE(m.HasPositive());
  }
  PathMap m;
  m.Insert("//d/...", "", MapDollar);
  // A '$' line sets the overlay flag as well as its own.
  EXPECT_TRUE(m.HasOverlay());
  EXPECT_TRUE(m.HasDollar());
  EXPECT_FALSE(m.HasAnds());
}

TEST(MapLookup, CaseModeOfTheMap) {
  PathMap m;
  m.Insert("//Depot/A/...", "//x/...");
  m.SetCaseMode(0);
  EXPECT_EQ(Tr(m, "//depot/a/f"), "<unmapped>");
  // The mode applies to lines already in the map, not just to later ones.
  m.SetCaseMode(1);
  // Folding affects only the comparison. The captured "F" goes into the result as it was written
  // in the path.
  EXPECT_EQ(Tr(m, "//depot/a/F"), "//x/F");
  m.Insert("//DEPOT/b/...", "//y/...");  // new lines take the map's mode
  EXPECT_EQ(Tr(m, "//depot/B/g"), "//y/g");
  m.SetCaseMode(-1);
  int saved = CaseMode();
  SetCaseMode(0, false);
  EXPECT_EQ(Tr(m, "//depot/a/f"), "<unmapped>");
  SetCaseMode(1, false);  // the index follows a change of the process mode
  EXPECT_EQ(Tr(m, "//depot/a/f"), "//x/f");
  SetCaseMode(saved, false);
}

// A duplicate has the same left side, right side and type, and is looked for only among the newest
// lines, eight by default.
TEST(MapLines, InsertUnlessDuplicate) {
  PathMap m;
  EXPECT_TRUE(m.InsertNoDups("//a/...", "//b/..."));
  EXPECT_FALSE(m.InsertNoDups("//a/...", "//b/..."));
  EXPECT_TRUE(m.InsertNoDups("//a/...", "//b/...", MapExclude));  // another type
  for (int i = 0; i < 8; i++) m.Insert(("//f" + std::to_string(i)).c_str(), "");
  // The first line is now outside the window of the eight newest.
  EXPECT_TRUE(m.InsertNoDups("//a/...", "//b/..."));
  // The newest eight are now //a/... and //f7 down to //f1, which leaves //f0 in ninth place. Only
  // the wider window can find it.
  m.SetDupWindow(20);
  EXPECT_FALSE(m.InsertNoDups("//f0", ""));
}

// The tail that both paths share becomes the wildcard. If it contains a '/', it is cut there and
// turned into "...", so /foo.c gives //depot/x/... and //other/y/.... If it is only part of a
// name, like ".c", it becomes "*". Paths with no common tail, and identical paths, stay literal.
TEST(MapLines, InsertByExample) {
  struct Case {
    const char* a;
    const char* b;
    const char* left;
    const char* right;
  } cases[] = {
      {"//depot/x/foo.c", "//other/y/foo.c", "//depot/x/...", "//other/y/..."},
      {"//depot/a/b.c", "//other/a/b.c", "//depot/...", "//other/..."},
      {"//depot/a/foo.c", "//other/b/bar.c", "//depot/a/foo*", "//other/b/bar*"},
      {"//depot/a/foo.c", "//other/b/bar.h", "//depot/a/foo.c", "//other/b/bar.h"},
      {"//d/f", "//e/f", "//d/...", "//e/..."},
      {"//d", "//d", "//d", "//d"},
  };
  for (const Case& c : cases) {
    PathMap m;
    m.InsertByExample(c.a, c.b);
    ASSERT_EQ(m.Count(), 1) << c.a;
    EXPECT_EQ(m.Get(0)->Left().Text().String(), c.left) << c.a;
    EXPECT_EQ(m.Get(0)->Right().Text().String(), c.right) << c.a;
    // Whatever was generalized, the new line must still take the first example to the second.
    EXPECT_EQ(Tr(m, c.a), c.b);
  }
}

TEST(MapLines, OrderPositionsReverseCopyWithoutDump) {
  PathMap m;
  m.Insert("//a/...", "//x/...");
  m.Insert("//a/b/...", "", MapExclude);
  m.Insert("//a/c/*", "//y/*", MapAnd);
  EXPECT_EQ(m.Count(), 3);
  // Get counts from the newest line and Position from the oldest, so with three lines the two add
  // up to 2.
  EXPECT_EQ(m.Get(0)->Position(), 2);
  EXPECT_EQ(m.Get(2)->Position(), 0);
  EXPECT_EQ(m.Get(3), nullptr);
  EXPECT_EQ(m.Get(-1), nullptr);

  StrBuf dump;
  m.DumpTo("t", false, &dump);
  EXPECT_EQ(dump.String(),
            "map t: 3 items, joinError 0, emptyReason 0\n"
            "\t& //a/c/* -> //y/*\n\t- //a/b/... -> \n\t  //a/... -> //x/...\n");
  dump.Clear();
  // The flag true lists the lines from oldest to newest. The header stays the same.
  m.DumpTo("t", true, &dump);
  EXPECT_EQ(dump.String(),
            "map t: 3 items, joinError 0, emptyReason 0\n"
            "\t  //a/... -> //x/...\n\t- //a/b/... -> \n\t& //a/c/* -> //y/*\n");

  auto r = m.Reverse();
  // Reverse swaps the sides of each line but keeps their order, so the newest line is still first.
  EXPECT_EQ(r->Get(0)->Left().Text().String(), "//y/*");
  EXPECT_EQ(Tr(*r, "//x/q"), "//a/q");
  EXPECT_EQ(Tr(m, "//x/q", MapRight), "//a/q");

  auto w = m.CopyWithout(MapExclude);
  EXPECT_EQ(w->Count(), 2);
  EXPECT_FALSE(w->HasAnds() == false);
  // With the exclude gone, the path falls through to //a/....
  EXPECT_EQ(Tr(*w, "//a/b/q"), "//x/b/q");

  PathMap c(m);
  EXPECT_EQ(c.Count(), 3);
  c.Clear();
  EXPECT_EQ(c.Count(), 0);
  EXPECT_FALSE(c.HasPositive());
  EXPECT_EQ(Tr(c, "//a/q"), "<unmapped>");
}

// Each positive line gives its literal prefix, and a prefix that begins with another one is
// dropped. //depot/a/ absorbs //depot/a/b/, but //depot/ab stays, because the '/' in //depot/a/
// tells them apart. Excludes add nothing.
TEST(MapStringsTest, GroupsPrefixes) {
  PathMap m;
  m.Insert("//depot/a/...", "");
  m.Insert("//depot/a/b/...", "");
  m.Insert("//depot/ab*", "");
  m.Insert("//depot/c", "");
  m.Insert("//other/x/...", "", MapExclude);
  m.Insert("//zz/%%1", "");
  MapStrings s(m, MapLeft);
  std::vector<std::string> got;
  std::vector<bool> subdirs;
  for (int i = 0; i < s.Count(); i++) {
    got.push_back(s.Get(i).String());
    subdirs.push_back(s.HasSubdirs(i));
  }
  std::vector<std::string> want = {"//depot/a/", "//depot/ab", "//depot/c", "//zz/"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(subdirs, (std::vector<bool>{true, false, false, false}));
  EXPECT_STREQ(s.Get(0).Text(), "//depot/a/");

  PathMap any;
  any.Insert("//d/x", "");
  // A pattern that opens with a wildcard has no literal prefix. Its string covers every path and
  // absorbs the one from //d/x.
  any.Insert(".../x", "");
  MapStrings t(any, MapLeft);
  ASSERT_EQ(t.Count(), 1);
  EXPECT_EQ(t.Get(0).String(), "");
  EXPECT_TRUE(t.HasSubdirs(0));

  PathMap none;
  none.Insert("//d/...", "", MapExclude);
  EXPECT_EQ(MapStrings(none, MapLeft).Count(), 0);
}

// The callback is a plain function, so the object that collects the text travels through the user
// pointer and is cast back in Add.
struct Captured {
  std::string text;
  static void Add(void* user, const StrPtr& line) {
    static_cast<Captured*>(user)->text += line.String();
  }
};

TEST(MapDebug, TracesAtTheirLevels) {
  QXDebugConfig cfg;
  Captured got;
  cfg.SetCallback(&Captured::Add, &got);
  QXDebugConfig::Install(&cfg);
  PathMap m;
  m.Insert("//d/.../%%1.c", "//x/%%1/...");
  StrBuf out;
  // One below the level at which translations are traced. Each message is checked as absent just
  // under its level and present at it.
  Tunables::Get().Set("map=4");
  m.Translate(MapLeft, "//d/a/b.c", &out);
  EXPECT_EQ(got.text.find("MapTrans"), std::string::npos);
  Tunables::Get().Set("map=5");
  m.Translate(MapLeft, "//d/a/b.c", &out);
  EXPECT_NE(got.text.find("MapTrans: //d/a/b.c (0) -> //x/b/a\n"), std::string::npos);
  EXPECT_EQ(got.text.find("Expand "), std::string::npos);
  Tunables::Get().Set("map=6");
  m.Translate(MapLeft, "//d/a/b.c", &out);
  EXPECT_NE(got.text.find("matching "), std::string::npos);
  EXPECT_NE(got.text.find("Expanded to //x/b/a\n"), std::string::npos);
  // Cleared so that text from an earlier call can't satisfy or spoil the checks that follow.
  got.text.clear();
  Tunables::Get().Set("map=3");
  MapStrings s(m, MapLeft);
  EXPECT_NE(got.text.find("strings for map:\n\t-> 0: //d/ (1)\n"), std::string::npos);
  PathMap one;
  one.Insert("//d/a/...", "//d/a/...");
  got.text.clear();
  PathMap::Join(one, MapLeft, m, MapLeft);
  EXPECT_NE(got.text.find("map lhs: 1 items"), std::string::npos);
  EXPECT_NE(got.text.find("map joined: "), std::string::npos);
  // The trace of single pairs belongs to level 4, so level 3 shows only the input and result maps.
  EXPECT_EQ(got.text.find("--- "), std::string::npos);
  Tunables::Get().Set("map=4");
  got.text.clear();
  PathMap::Join(one, MapLeft, m, MapLeft);
  EXPECT_NE(got.text.find("--- '//d/a/...','//d/.../%%1.c' ----\n"), std::string::npos);
  EXPECT_NE(got.text.find("RHS-WILD"), std::string::npos);
  Tunables::Get().ResetAll();
  // The configuration and the collected text are locals of this test, so the callback must be
  // removed before they go out of scope.
  QXDebugConfig::Install(nullptr);
}

}  // namespace
