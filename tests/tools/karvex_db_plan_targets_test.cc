// karvex-db plan --targets through the real binary, on sources replayed
// from the e2e fixtures: each target's section is the plan of its map
// alone, the overlaps are the files more than one map selects (checked
// against plans of the maps' unions), every problem of every map is
// reported before anything is planned, and -t or -m with --targets is a
// usage error.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/common/json.h"
#include "tests/common/run.h"
#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;

RunResult Db(Strings args) {
  args.insert(args.begin(), BinPath("karvex-db"));
  return RunProgram(args, "", {"QXDEBUG=dbopen.nofsync=1"});
}

// The "files N" total of a single plan's text.
int64_t PlannedFiles(const std::string& out) {
  size_t at = out.find("\n  files ");
  EXPECT_NE(at, std::string::npos) << out;
  return at == std::string::npos ? -1 : std::stoll(out.substr(at + 9));
}

// core_source.jnl: //depot/main holds a.c, b.c and x.bin, //depot/rel a.c
// and only.c, //streams dev/s.c and main/s.c. Map 2 leaves x.bin out, so
// a.c is selected by targets 1 and 2, b.c by all three.
class PlanTargets : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    ReplayFixtures(src, {"core_source.jnl"});
    maps = {dir / "main.map", dir / "depot.map", dir / "b and streams.map"};
    texts = {"//depot/main/...\n", "//depot/...\n-//depot/main/x.bin\n", "//depot/main/b.c\n//streams/...\n"};
    for (size_t i = 0; i < maps.size(); i++) WriteFileText(maps[i], texts[i]);
    roots = {dir / "t1", dir / "new root", dir / "t3"};
    targets = dir / "targets.txt";
    WriteFileText(targets, "# target root   split map\n" + roots[0] + " " + maps[0] + "\n\"" + roots[1] + "\" " +
                               maps[1] + "   # quoted\n\n" + roots[2] + "\t\"" + maps[2] + "\"\n");
  }
  TempDir dir;
  std::string src, targets;
  Strings maps, texts, roots;
  const int lines[3] = {2, 3, 5};
};

TEST_F(PlanTargets, EachTargetIsPlannedAsAloneAndTheSharedFilesAreCounted) {
  std::map<std::string, std::string> before = Snapshot(src);
  RunResult r = Db({"plan", "-r", src, "--targets", targets});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("Plan for " + src + " with targets file " + targets + ": 3 targets\n", 0), 0u) << r.out;
  int64_t files[3];
  for (int i = 0; i < 3; i++) {
    RunResult one = Db({"plan", src, "-m", maps[i]});
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    files[i] = PlannedFiles(one.out);
    std::string heading = "\n=== Target " + std::to_string(i + 1) + " of 3: '" + roots[i] + "' (line " +
                          std::to_string(lines[i]) + "), split map '" + maps[i] + "' ===\n\n";
    EXPECT_TRUE(Contains(r.out, heading + one.out + "\n=== ")) << heading << one.out << "\n" << r.out;
  }
  EXPECT_EQ(files[0], 3);
  EXPECT_EQ(files[1], 4);
  EXPECT_EQ(files[2], 3);

  // What two targets share is what their plans count twice: the files of
  // each less those of a map that selects both (the map with an exclude
  // line first, so that the other's lines decide after it).
  struct Pair {
    int a, b;
    std::string unionMap;
    Strings shared;
  } pairs[] = {{0, 1, texts[1] + texts[0], {"//depot/main/a.c", "//depot/main/b.c"}},
               {0, 2, texts[0] + texts[2], {"//depot/main/b.c"}},
               {1, 2, texts[1] + texts[2], {"//depot/main/b.c"}}};
  std::string expected;
  for (const Pair& p : pairs) {
    WriteFileText(dir / "union.map", p.unionMap);
    RunResult both = Db({"plan", src, "-m", dir / "union.map"});
    ASSERT_EQ(both.status, 0) << both.out << both.err;
    int64_t shared = files[p.a] + files[p.b] - PlannedFiles(both.out);
    ASSERT_EQ(shared, static_cast<int64_t>(p.shared.size())) << p.unionMap;
    expected += "  targets " + std::to_string(p.a + 1) + " '" + roots[p.a] + "' and " + std::to_string(p.b + 1) +
                " '" + roots[p.b] + "': " + std::to_string(shared) + (shared == 1 ? " file\n" : " files\n");
    for (const std::string& f : p.shared) expected += "    " + f + "\n";
  }
  expected += "  files selected by more than one target: 2\n\nThe split would accept the map of every target.\n";
  EXPECT_TRUE(Contains(r.out, "=== Overlaps between targets ===\n\nDepot files selected by more than one target "
                              "(allowed: each of them gets the file):\n" +
                                  expected))
      << expected << r.out;

  // A file counts for a target only with a revision in the range: after
  // change 9, b.c (changes 1 and 9) is no target's, a.c (12) still two.
  RunResult ranged = Db({"plan", "-r", src, "--targets", targets, "-A", "9"});
  ASSERT_EQ(ranged.status, 0) << ranged.out << ranged.err;
  EXPECT_TRUE(Contains(ranged.out, "the file):\n  targets 1 '" + roots[0] + "' and 2 '" + roots[1] +
                                       "': 1 file\n    //depot/main/a.c\n"
                                       "  files selected by more than one target: 1\n"))
      << ranged.out;

  // The same as one JSON document: each target's plan document with its
  // target and line, and the overlaps.
  RunResult j = Db({"plan", src, "--targets=" + targets, "--json"});
  ASSERT_EQ(j.status, 0) << j.err;
  Json doc;
  std::string why;
  ASSERT_TRUE(ParseJson(j.out, &doc, &why)) << why << j.out;
  EXPECT_TRUE(doc["accepted"].boolean);
  ASSERT_EQ(doc["targets"].items.size(), 3u) << j.out;
  for (int i = 0; i < 3; i++) {
    const Json& t = doc["targets"].items[i];
    EXPECT_EQ(t["target"].text, roots[i]);
    EXPECT_EQ(t["targetLine"].whole, lines[i]);
    EXPECT_EQ(t["map"].text, maps[i]);
    EXPECT_EQ(t["totals"]["files"].whole, files[i]);
    RunResult one = Db({"plan", src, "-m", maps[i], "--json"});
    Json alone;
    ASSERT_TRUE(ParseJson(one.out, &alone, &why)) << why;
    EXPECT_EQ(t["totals"]["revisions"].whole, alone["totals"]["revisions"].whole);
    EXPECT_EQ(t["lines"].items.size(), alone["lines"].items.size());
  }
  // The plan reads the source and writes nothing.
  EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified";
  for (const std::string& t : roots) EXPECT_FALSE(Exists(t)) << t;

  const Json& o = doc["overlaps"];
  EXPECT_EQ(o["files"].whole, 2);
  ASSERT_EQ(o["pairs"].items.size(), 3u) << j.out;
  for (size_t k = 0; k < 3; k++) {
    const Json& p = o["pairs"].items[k];
    ASSERT_EQ(p["targets"].items.size(), 2u);
    EXPECT_EQ(p["targets"].items[0].whole, pairs[k].a + 1);
    EXPECT_EQ(p["targets"].items[1].whole, pairs[k].b + 1);
    EXPECT_EQ(p["roots"].items[1].text, roots[pairs[k].b]);
    EXPECT_EQ(p["files"].whole, static_cast<int64_t>(pairs[k].shared.size()));
    Strings examples;
    for (const Json& x : p["examples"].items) examples.push_back(x.text);
    EXPECT_EQ(examples, pairs[k].shared);
  }
}

// Before anything is planned every map is read: each problem of each map
// is reported, with its map and line, and nothing is printed on stdout. A
// map the split refuses for what the source holds is planned, and the
// plan says which target it would refuse.
TEST_F(PlanTargets, EveryProblemOfEveryMapIsReportedFirst) {
  WriteFileText(maps[1], "//depot/...\nbad line\n//depot/rel/...\n\"//depot/open/...\n");
  WriteFileText(targets, roots[0] + " " + maps[0] + "\n\"" + roots[1] + "\" \"" + maps[1] + "\"\n" + roots[2] +
                             " " + (dir / "none.map") + "\n");
  RunResult r = Db({"plan", src, "--targets", targets});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(Contains(r.err, "\tBad mapping on line 2 of split map '" + maps[1] +
                                  "':\n\tInvalid character at start of line!\n"
                                  "\tBad mapping on line 4 of split map '" + maps[1] + "':\n\t"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "\tCan't find split map '" + (dir / "none.map") + "'!\n")) << r.err;

  // Every bad line of the targets file is reported, each with its number.
  WriteFileText(targets, roots[0] + "\n" + roots[2] + " " + maps[0] + "\n\"" + roots[2] + " " + maps[0] + "\n");
  r = Db({"plan", src, "--targets", targets});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "\tBad target on line 1 of targets file '" + targets +
                                  "':\n\ta target root without its split map\n"
                                  "\tBad target on line 3 of targets file '" + targets + "':\n\t"))
      << r.err;

  WriteFileText(maps[1], "//nodepot/...\n");
  WriteFileText(targets, roots[0] + " " + maps[0] + "\n\"" + roots[1] + "\" " + maps[1] + "\n");
  r = Db({"plan", src, "--targets", targets});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "  line 1: Unknown depot 'nodepot'!\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nThe split would refuse the map of 1 of 2 targets: 2 '" + roots[1] + "'.\n"))
      << r.out;
}

// Names compare in the source's case order: in a case-insensitive source
// README.txt and Readme.txt are one file, which both targets select.
TEST(PlanTargetsCase, SharedFilesAreFoundInTheCaseOrderOfTheSource) {
  for (const char* order : {"0", "1"}) {
    SCOPED_TRACE(order);
    TempDir dir;
    std::string src = dir / "src";
    ASSERT_EQ(Db({"replay", "-C", order, src, FixturePath("case_names.jnl")}).status, 0);
    WriteFileText(dir / "a.map", "//depot/main/README.txt\n");
    WriteFileText(dir / "b.map", "//depot/main/Readme.txt\n");
    WriteFileText(dir / "targets", "A " + (dir / "a.map") + "\nB " + (dir / "b.map") + "\n");
    RunResult r = Db({"plan", src, "--targets", dir / "targets"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    bool insensitive = std::string(order) == "1";
    EXPECT_TRUE(Contains(r.out, insensitive ? "  targets 1 'A' and 2 'B': 1 file\n    //depot/main/Readme.txt\n"
                                            : "the file):\n  none\n"))
        << r.out;
    EXPECT_TRUE(Contains(r.out, std::string("  files selected by more than one target: ") + (insensitive ? "1" : "0")))
        << r.out;
  }
}

// -t or -m with --targets are refused as karvex refuses them, with karvex-db's usage status, by plan and by the other
// commands that read karvex's options.
TEST_F(PlanTargets, TargetOrMapWithTargetsIsAUsageError) {
  const std::string together =
      "Option: --targets names every target root and its split map: -t and -m cannot be given with it.";
  struct Row {
    Strings args;
    std::string refusal;
  } rows[] = {
      {{"plan", src, "--targets", targets, "-t", dir / "t"}, together},
      {{"plan", src, "--targets", targets, "-m", maps[0]}, together},
      {{"plan", src, "-m", maps[0], "--target=" + (dir / "t"), "--targets=" + targets}, together},
      {{"compare", src, dir / "t", "-m", maps[0], "--targets", targets}, together},
      {{"check", "-r", src, "-t", dir / "t", "--targets", targets}, together},
      {{"plan", src, "--targets"}, "Option: --targets needs argument."},
  };
  for (const Row& row : rows) {
    RunResult r = Db(row.args);
    EXPECT_EQ(r.status, 2) << row.args[0] << " " << row.args.back();
    EXPECT_TRUE(Contains(r.err, row.refusal)) << r.err;
    EXPECT_TRUE(Contains(r.err, "Usage: karvex-db " + row.args[0] + " ")) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
