/*
 * Writes small split maps to files, loads them, and checks either the error text or the answers of
 * the loaded map. Load failures are compared as full messages, including the number of the
 * offending line. Successful maps are then asked for their lines, their depot names and whether a
 * path is mapped. The case mode and the tunables belong to the process, so the tests that change
 * them put them back before they end.
 */
#include "split/splitmap.h"

#include <gtest/gtest.h>

#include "support/casemode.h"
#include "support/msgkarvex.h"
#include "support/tunables.h"
#include "tests/common/run.h"

namespace {

// Returns the text of the load error, which is empty when the load succeeded. The directory lives
// only for this call, so what a test asks of m afterwards must come from what Load has read into
// it.
std::string Load(const std::string& text, SplitMap* m, const char* name = "map") {
  TempDir d;
  std::string path = d / name;
  WriteFileText(path, text);
  Error e;
  m->Load(StrPtr(path.c_str()), &e);
  std::string t = e.Text().String();
  // Messages quote the path; replace it so that expectations stay short.
  for (size_t at; (at = t.find(path)) != std::string::npos;) t.replace(at, path.size(), "MAP");
  return t;
}

TEST(SplitMap, LoadsIncludesExcludesAndDepots) {
  SplitMap m;
  EXPECT_EQ(Load("# header\r\n\r\n//depot/a/...\r\n-//depot/a/x/...\r\n\"//Other/b c/...\"\r\n"
                 "//depot/d/...\r\n//zz/...\r\n",
                 &m),
            "");
  // The comment and the blank line are not counted, but the exclude is.
  EXPECT_EQ(m.LineCount(), 5);
  // Lines are numbered from the end of the file, so index 4 is the first mapping. Depots run the
  // other way, in order of first appearance.
  EXPECT_EQ(m.LinePath(0).String(), "//zz/...");  // the last line of the file
  EXPECT_EQ(m.LinePath(4).String(), "//depot/a/...");
  ASSERT_EQ(m.DepotCount(), 3);
  EXPECT_EQ(m.Depot(0).String(), "depot");
  EXPECT_EQ(m.Depot(1).String(), "Other");
  EXPECT_EQ(m.Depot(2).String(), "zz");
  EXPECT_TRUE(m.Maps(StrPtr("//depot/a/f.c")));
  // The exclude comes after the include that covers this path, and the later line wins.
  EXPECT_FALSE(m.Maps(StrPtr("//depot/a/x/f.c")));
  EXPECT_TRUE(m.Maps(StrPtr("//Other/b c/f")));
  EXPECT_FALSE(m.Maps(StrPtr("//depot/b/f.c")));
  // A partial overlap is enough here, although most of the depot is not mapped.
  EXPECT_TRUE(m.Intersects(StrPtr("//depot/...")));
  EXPECT_FALSE(m.Intersects(StrPtr("//spec/...")));
  // Each line alone is an include map, excludes included.
  auto line = m.LineMap(3);
  // Index 3 is the exclude of //depot/a/x/..., which the whole map refuses above.
  EXPECT_NE(line->Check(MapLeft, StrPtr("//depot/a/x/y")), nullptr);
}

TEST(SplitMap, TenLinesOfOneDepotGiveOneName) {
  SplitMap m;
  std::string text;
  for (int i = 0; i < 10; i++) text += "//depot/d" + std::to_string(i) + "/...\n";
  EXPECT_EQ(Load(text, &m), "");
  EXPECT_EQ(m.DepotCount(), 1);
}

TEST(SplitMap, Refusals) {
  struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"# one\n# two\n//depot\n", "Bad mapping on line 3 of split map:\n\tIncomplete mapping!"},
      {"//depot/a/...\n   \n", "Bad mapping on line 2 of split map:\n\tInvalid character at start of line!"},
      {"-//depot/a/...\n", "Splitmap 'MAP' does not contain any valid mappings!"},
      {"# only a comment\n", "Splitmap 'MAP' does not contain any valid mappings!"},
      {"", "Map file 'MAP' empty!"},
  };
  for (const auto& c : cases) {
    SplitMap m;
    EXPECT_EQ(Load(c.text, &m), c.want) << c.text;
  }
  SplitMap m;
  Error e;
  // Called directly, because the helper would create the file first.
  m.Load(StrPtr("/nonexistent/split.map"), &e);
  EXPECT_EQ(e.Text().String(), "Can't find split map '/nonexistent/split.map'!");
  EXPECT_EQ(e.Severity(), E_FATAL);
}

// Limits apply per kind and in sum: ten * pass and eleven do not, while eight %% with three * fail
// only because together they make eleven. The quoted path in a message is shown without its
// leading minus sign.
TEST(SplitMap, PatternsFollowTheMappingRules) {
  const std::string kBad = "Bad mapping on line 1 of split map:\n\t";
  struct {
    const char* line;
    const char* want;  // "" when accepted, else the engine's message
  } cases[] = {
      {"//depot/a/.../b/.../c/...", ""},
      {"//depot/*/*/*/*/*/*/*/*/*/*", ""},
      {"//depot/%%1/%%2/.../x.c", ""},
      {"//depot/....c", ""},  // "..." then a literal "."
      {"//depot/a%b/%x", ""},
      {"-//depot/.../.../.../...", "Only three ... permitted in '//depot/.../.../.../...'."},
      {"//depot/.../.../.../...", "Only three ... permitted in '//depot/.../.../.../...'."},
      {"//depot/*/*/*/*/*/*/*/*/*/*/*", "Too many *'s in '//depot/*/*/*/*/*/*/*/*/*/*/*'."},
      {"//depot/%%1/%%1", "Duplicate wildcards in '//depot/%%1/%%1'."},
      {"//depot/...*", "Senseless juxtaposition of wildcards in '//depot/...*'."},
      {"\"-//depot/a b/%%1%%2\"", "Senseless juxtaposition of wildcards in '//depot/a b/%%1%%2'."},
      {"//depot/%%1/%%2/%%3/%%4/%%5/%%6/%%7/%%8/*/*/*",
       "Excessive combinations of wildcards in path and maps."},
  };
  for (const auto& c : cases) {
    SplitMap m;
    std::string text = std::string(c.line) + "\n//depot/ok/...\n";
    EXPECT_EQ(Load(text, &m), *c.want ? kBad + c.want : "") << c.line;
  }

  // A lower map.maxwild lowers the limit of split-map lines too.
  Tunables::Get().Set("map.maxwild=2");
  // With the limit at 2, the two wildcards of the first line pass and the three of the second do
  // not.
  SplitMap few;
  EXPECT_EQ(Load("//depot/*/*\n//depot/*/*/x/*\n", &few),
            "Bad mapping on line 2 of split map:\n\tExcessive combinations of wildcards in path and maps.");
  // Reached even after a failed EXPECT, so the lowered limit does not leak into later tests.
  Tunables::Get().ResetAll();

  // Loading stops at the first bad line; a thousand wildcards in a row are
  // refused at the second one, without any matching.
  std::string many = "//depot/";
  for (int i = 0; i < 1000; i++) many += "...";
  many += "tail.c";
  SplitMap m;
  EXPECT_EQ(Load("# c\n//depot/a/...\n" + many + "\n//depot/.../.../.../.../x\n", &m),
            "Bad mapping on line 3 of split map:\n\tSenseless juxtaposition of wildcards in '" + many + "'.");
}

// One file is loaded under both modes: Depot and depot merge into one name under mode 1 and stay
// two under mode 0. Each map is loaded and queried before the mode changes again.
TEST(SplitMap, DepotNamesFollowTheCaseMode) {
  int saved = CaseMode();
  bool fixed = CaseModeFixed();
  SetCaseMode(1, false);
  SplitMap insensitive;
  EXPECT_EQ(Load("//Depot/a/...\n//depot/b/...\n", &insensitive), "");
  EXPECT_EQ(insensitive.DepotCount(), 1);
  EXPECT_TRUE(insensitive.Maps(StrPtr("//DEPOT/A/x")));
  SetCaseMode(0, false);
  SplitMap sensitive;
  EXPECT_EQ(Load("//Depot/a/...\n//depot/b/...\n", &sensitive), "");
  EXPECT_EQ(sensitive.DepotCount(), 2);
  EXPECT_FALSE(sensitive.Maps(StrPtr("//DEPOT/A/x")));
  SetCaseMode(saved, fixed);
}

}  // namespace
