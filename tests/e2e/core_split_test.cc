// The core split through the real binaries, on roots built from journal
// fixtures. Every run checks that the source root is left byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "tests/e2e/e2e.h"

namespace {

// Fixture for tests that split one source root built from core_source.jnl. SetUp builds the root
// and records its bytes, a test calls Split one or more times and reads the target through
// DumpRoot and Keys, and TearDown compares the source with the recorded bytes. Split writes to
// whatever tgt names at that moment, so a test that runs several splits points tgt at a new path
// first, or a later run would meet the earlier run's output.
class CoreSplit : public ::testing::Test {
 protected:
  // The snapshot comes after the replay, since the replay itself fills the root. Taken earlier, it
  // would make TearDown report every test as a modification.
  void SetUp() override {
    src = dir / "src";
    tgt = dir / "tgt";
    ReplayFixtures(src, {"core_source.jnl"});
    before = Snapshot(src);
  }
  // googletest runs this even when an ASSERT ended the test body early, so a failed split is still
  // held to the source check. Comparing inside EXPECT_TRUE keeps a failure to one message instead
  // of printing the contents of both maps.
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  // Options in extra follow the fixed ones on the command line. The map is written anew to the
  // same split.map on each call and stays there afterwards, which lets a test start karvex
  // directly with the map of its last Split.
  RunResult Split(const std::string& mapText, std::vector<std::string> extra = {},
                  const std::vector<std::string>& env = {}) {
    WriteFileText(dir / "split.map", mapText);
    std::vector<std::string> args = {"-r", src, "-t", tgt, "-m", dir / "split.map", "-a"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKarvex(args, env);
  }
  // The first field (after the table name) of each record of a table.
  std::vector<std::string> Keys(const std::string& dump, const std::string& table, int field = 0) {
    std::vector<std::string> out;
    for (const std::string& line : DumpLines(dump, table)) {
      std::vector<std::string> words = DumpWords(line, table);
      // The field index counts from 0 after the table name: in db.rev, 0 is the file, 1 the
      // revision and 4 the change. A record with too few fields yields "?", so it shows up as a
      // mismatch in the expected list and the vector is not read past its end.
      out.push_back(field < static_cast<int>(words.size()) ? words[field] : "?");
    }
    return out;
  }
  using Strings = std::vector<std::string>;

  TempDir dir;
  std::string src, tgt;
  std::map<std::string, std::string> before;
  // Puts four kinds of map line through the parser: a comment, plain includes, an exclusion and a
  // quoted path. The exclusion follows the include it cuts into, and so x.bin is absent from the
  // lists expected under this map.
  const std::string kMap = "# sample\n//depot/main/...\n//depot/rel/...\n-//depot/main/x.bin\n\"//streams/main/...\"\n";
};

TEST_F(CoreSplit, ExtractsTheMappedHistory) {
  RunResult r = Split(kMap, {"-v", "1"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("Notice: fixed missing db.desc entry for Change 12\n"), std::string::npos);
  EXPECT_EQ(r.out.substr(r.out.size() - 6), "Done.\n");
  std::string dump = DumpRoot(tgt);

  // The keys come in the case-insensitive order of this root: LASTCHECKPOINTACTION2 stands between
  // journal and upgrade, whereas byte order would put its capitals first.
  EXPECT_EQ(Keys(dump, "db.counters"), (Strings{"change", "journal", "LASTCHECKPOINTACTION2", "upgrade"}));
  EXPECT_EQ(Keys(dump, "db.config", 1), (Strings{"defaultChangeType", "monitor"}));
  // Depots that the map does not name, such as other and unload, keep their records. The spec
  // depot is missing here and appears once a map names it, as SpecDepotAndPlusX shows.
  EXPECT_EQ(Keys(dump, "db.depot"), (Strings{"arch", "depot", "other", "streams", "unload"}));
  EXPECT_EQ(Keys(dump, "db.depot", 3), (Strings{"arch/...", "depot/...", "other/...", "streams/...", "unload/..."}));
  EXPECT_EQ(Keys(dump, "db.rev"),
            (Strings{"//depot/main/a.c", "//depot/main/a.c", "//depot/main/a.c", "//depot/main/b.c",
                     "//depot/main/b.c", "//depot/rel/a.c", "//depot/rel/a.c", "//depot/rel/only.c",
                     "//streams/main/s.c"}));
  // Read side by side with the names above, this gives a.c#3, #2, #1, then b.c#2, #1, then
  // rel/a.c#2, #1, and one revision each of only.c and s.c: files ascend while the revisions of a
  // file descend. The nine records are also the count expected of db.revcx.
  EXPECT_EQ(Keys(dump, "db.rev", 1), (Strings{"3", "2", "1", "2", "1", "2", "1", "1", "1"}));
  EXPECT_EQ(Keys(dump, "db.revhx"), (Strings{"//depot/main/a.c", "//depot/rel/a.c", "//depot/rel/only.c", "//streams/main/s.c"}));
  // The newest revision of b.c is a delete, which puts the file here and not in db.revhx. The two
  // tables together hold the five mapped files once each.
  EXPECT_EQ(Keys(dump, "db.revdx"), (Strings{"//depot/main/b.c"}));
  EXPECT_EQ(Keys(dump, "db.revcx").size(), 9u);
  EXPECT_EQ(Keys(dump, "db.revfs"), (Strings{"//depot/main/a.c", "//depot/main/b.c"}));
  // The integration from a file outside the map is left out.
  EXPECT_EQ(Keys(dump, "db.integed", 1), (Strings{"//depot/main/a.c"}));
  EXPECT_EQ(Keys(dump, "db.change"), (Strings{"14", "12", "10", "9", "7", "5", "1"}));
  EXPECT_EQ(Keys(dump, "db.desc"), (Strings{"14", "12", "10", "9", "7", "5", "1"}));
  // Changes are stored newest first, so index 1 is change 12, the one named in the notice about
  // the missing description.
  EXPECT_EQ(Keys(dump, "db.desc", 1)[1], "edit a again");  // rebuilt from the short description
  // The identities sort as text, not as numbers: "id-12" precedes "id-5" because '1' is less than
  // '5'.
  EXPECT_EQ(Keys(dump, "db.changeidx"), (Strings{"id-12", "id-5"}));
  EXPECT_TRUE(Keys(dump, "db.changex").empty());
  EXPECT_EQ(Keys(dump, "db.traits"), (Strings{"7"}));
  EXPECT_EQ(Keys(dump, "db.revtr"), (Strings{"//depot/main/a.c"}));
  EXPECT_EQ(Keys(dump, "db.archmap"), (Strings{"//depot/main/a.c"}));
  EXPECT_TRUE(Keys(dump, "db.excl").empty());
  // Every stream of the named stream depot, whatever lines name it.
  EXPECT_EQ(Keys(dump, "db.stream"), (Strings{"//streams/dev", "//streams/main"}));
  EXPECT_EQ(Keys(dump, "db.template"), (Strings{"//streams/dev", "//streams/main"}));
  EXPECT_EQ(Keys(dump, "db.streamviewx", 3), (Strings{"//streams/dev", "//streams/main"}));
  EXPECT_EQ(Keys(dump, "db.bodresolve", 2), (Strings{"//streams/dev"}));
  EXPECT_EQ(Keys(dump, "db.integedss"), (Strings{"//streams/dev"}));
  EXPECT_EQ(Keys(dump, "db.streamrelation"), (Strings{"//streams/dev"}));
  EXPECT_EQ(Keys(dump, "db.domain"),
            (Strings{"//streams/dev", "//streams/main", "arch", "depot", "other", "streams", "unload"}));
  EXPECT_TRUE(Keys(dump, "db.view").empty());
}

TEST_F(CoreSplit, ProgressByVerbosity) {
  RunResult r = Split(kMap, {"-v", "5"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Each line is searched for in the whole output, so the loop proves presence and not order. The
  // depot count is 2 because kMap names depot and streams, and the 9 and 1 records copied agree
  // with the db.rev and db.revdx lists of ExtractsTheMappedHistory.
  for (const char* line : {"Opening root directories...\n", "Loading splitmap...\n", "Depot : count 2.\n",
                           "  depot\n", "  streams\n", "Running pre-split checks...\n",
                           "  Checking source database version.\n", "  Checking depots.\n", "  Checking map.\n",
                           "  Building streams map.\n", "Splitting database...\n", "-- Copying core tables --\n",
                           "  Split db.configh.\n    1 records copied.\n", "  Split db.rev.\n    9 records copied.\n",
                           "  Split db.revdx.\n    1 records copied.\n", "-- Extracting exclusive locks --\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  // The quiet run gets a target of its own because tgt is already filled, and reuses the split.map
  // that Split left behind. Even at -v 0 the first line "Running: " and the last line "Done." must
  // remain.
  std::string tgt2 = dir / "tgt2";
  RunResult quiet = RunKarvex({"-v", "0", "-r", src, "-t", tgt2, "-m", dir / "split.map", "-a"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out.find("Opening root"), std::string::npos);
  EXPECT_EQ(quiet.out.rfind("Running: ", 0), 0u);
  EXPECT_EQ(quiet.out.substr(quiet.out.size() - 6), "Done.\n");
}

TEST_F(CoreSplit, SpecDepotAndPlusX) {
  RunResult r = Split("//depot/main/...\n//spec/...\n", {"-v", "3"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("karvex info:\n\tFiles of type '+X' were included in the extraction.\n"), std::string::npos);
  std::string dump = DumpRoot(tgt);
  EXPECT_EQ(Keys(dump, "db.depot"), (Strings{"arch", "depot", "other", "spec", "streams", "unload"}));
  // The db.view record comes with the spec depot: under kMap, which does not name that depot, the
  // table is empty.
  EXPECT_EQ(Keys(dump, "db.view"), (Strings{"spec"}));
  EXPECT_TRUE(Keys(dump, "db.stream").empty());
  EXPECT_NE(r.out.find("  Split db.stream.\n"), std::string::npos);  // reported with 0
}

// A split map that must be refused and a piece of the error text expected for it. The piece is
// searched for within stderr, so it may be just the start of a message, as in the last case.
struct Refusal {
  const char* map;
  const char* err;
};

TEST_F(CoreSplit, RefusalsLeaveTheSourceAlone) {
  const Refusal cases[] = {
      {"//nosuch/...\n", "\tUnknown depot 'nosuch'!\n"},
      {"//depot/main/...\n//rmt/...\n",
       "\tCannot extract from a depot of type 'remote'!\n\tPlease remove all entries for remote depot 'rmt' from splitmap!\n"},
      {"//depot/main/...\n//arch/...\n",
       "\tCannot extract from a depot of type 'archive'!\n\tPlease remove all entries for archive depot 'arch' from splitmap!\n"},
      {"//depot/none/...\n//depot/main/...\n", "\t//depot/none/... - no such file(s).\n"},
      {"# one\n\n//depot\n", "\tBad mapping on line 3 of split map:\n\tIncomplete mapping!\n"},
      {"-//depot/main/...\n", "Splitmap '"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case has its own target path, so a directory left by one case cannot make the access
    // check of the next one fail.
    tgt = dir / ("tgt" + std::to_string(i++));
    RunResult r = Split(c.map);
    EXPECT_EQ(r.status, 255) << c.map;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.map << r.err;
    // Nothing was written: the target made for the run is gone again, and
    // a second run meets the same refusal.
    EXPECT_NE(access(tgt.c_str(), F_OK), 0) << c.map;
    RunResult again = Split(c.map);
    EXPECT_EQ(again.status, 255) << c.map;
    EXPECT_NE(again.err.find(c.err), std::string::npos) << c.map << again.err;
  }
  // The split.map in place is still the last case's, which would be refused by itself. The error
  // asked for is the one about the source root, which names the path that could not be entered.
  RunResult missing = RunKarvex({"-r", dir / "nosrc", "-t", dir / "t9", "-m", dir / "split.map", "-a"});
  EXPECT_EQ(missing.status, 255);
  EXPECT_NE(missing.err.find("\tchdir: " + dir / "nosrc" + ": No such file or directory\n"), std::string::npos);
  EXPECT_NE(access((dir / "t9").c_str(), F_OK), 0);
}

TEST_F(CoreSplit, ManyWildcardsAreRefusedBeforeAnyMatching) {
  // A source with a thousand files that the wide line's tail matches: each
  // one would be matched against every wildcard of the line.
  std::string jnl = dir / "wide.jnl";
  std::string text;
  for (int i = 0; i < 1000; i++) {
    std::string f = "//depot/main/gen/f" + std::to_string(i) + ".c";
    text += "@pv@ 10 @db.rev@ @" + f + "@ 1 0 0 1 1700000001 1700000001 @00000000000000000000000000000000@ 101 0 0 @" +
            f + "@ @1.1@ 0 \n";
  }
  WriteFileText(jnl, text);
  std::string wide = dir / "wide";
  // The generated records are replayed on top of the usual fixture, into a root separate from src.
  // TearDown watches src alone, which is why this test takes and compares its own snapshot of the
  // wide root.
  RunResult replay = RunProgram({BinPath("karvex-db"), "replay", wide, FixturePath("core_source.jnl"), jnl}, "",
                                {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  std::map<std::string, std::string> wideBefore = Snapshot(wide);

  std::string line = "//depot/";
  for (int i = 0; i < 1000; i++) line += "...";
  line += ".c";
  std::string map = dir / "wide.map";
  WriteFileText(map, "//depot/main/...\n" + line + "\n");
  auto start = std::chrono::steady_clock::now();
  RunResult r = RunKarvex({"-r", wide, "-t", tgt, "-m", map, "-a"});
  double split = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_NE(r.err.find("karvex error:\n\tBad mapping on line 2 of split map:\n\t"
                       "Senseless juxtaposition of wildcards in '" + line + "'.\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(access(tgt.c_str(), F_OK), 0);

  // The plan lists every bad line and plans the good ones.
  WriteFileText(map, "//depot/main/...\n" + line + "\n-//depot/.../.../.../.../x\n");
  start = std::chrono::steady_clock::now();
  RunResult plan = RunProgram({BinPath("karvex-db"), "plan", wide, "-m", map}, "", {"QXDEBUG=dbopen.nofsync=1"});
  double planned = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(plan.status, 1) << plan.out << plan.err;
  std::string tab = "\n      \t";  // the plan indents a message's second line
  EXPECT_NE(plan.out.find("  line 2: Bad mapping on line 2 of split map:" + tab +
                          "Senseless juxtaposition of wildcards in '" + line + "'.\n"),
            std::string::npos)
      << plan.out;
  EXPECT_NE(plan.out.find("  line 3: Bad mapping on line 3 of split map:" + tab +
                          "Only three ... permitted in '//depot/.../.../.../.../x'.\n"),
            std::string::npos)
      << plan.out;
  // The 1000 generated files have one revision each. The fixture adds 3 files and 6 revisions
  // under //depot/main: a.c with three, b.c with two and x.bin with one.
  EXPECT_NE(plan.out.find("line 1 //depot/main/...: 1003 files, 1006 revisions"), std::string::npos) << plan.out;

  // Matched, the line took seconds here (about 2.5 s for the split and 3 s
  // for the plan in a release build); refused, a few milliseconds.
  EXPECT_LT(split, 1.0);
  EXPECT_LT(planned, 1.0);
  EXPECT_TRUE(Snapshot(wide) == wideBefore) << "the source root was modified";
}

TEST_F(CoreSplit, MapLimitChecksOnlyTheLastLines) {
  std::string map = "//depot/none/...\n//other/none/...\n//depot/main/...\n//depot/rel/...\n//other/lib/...\n";
  RunResult r = Split(map, {"-v", "1"}, {"KARVEX_MAPLIMIT=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Pre-split check limit set to 2 map entries\n"), std::string::npos);
  EXPECT_NE(r.out.find("More than 2 lines in the split map - skipping path checks.\n\n"), std::string::npos);
  tgt = dir / "tgt-b";
  // A value that is not a number sets no limit: the notice is absent, all lines are checked again
  // and the map is refused.
  RunResult bad = Split(map, {"-v", "1"}, {"KARVEX_MAPLIMIT=zero"});
  EXPECT_EQ(bad.status, 255);
  EXPECT_EQ(bad.out.find("Pre-split check limit"), std::string::npos);
}

TEST_F(CoreSplit, ChangeRangeHeadsAndFixFile) {
  const std::string map = "//depot/main/...\n//depot/rel/...\n";
  // -B 8: the head tables describe the newest revision inside the range.
  RunResult r = Split(map, {"-B", "8", "-v", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("karvex info:\n\tChanges outside the requested range were excluded"), std::string::npos);
  std::string dump = DumpRoot(tgt);
  EXPECT_EQ(Keys(dump, "db.revhx", 1), (Strings{"2", "1", "1", "1"}));  // a.c#2, b.c#1 (its delete is later)
  EXPECT_TRUE(Keys(dump, "db.revdx").empty());
  // Change 3 is listed here but not under kMap, because this map does not exclude x.bin.
  EXPECT_EQ(Keys(dump, "db.change"), (Strings{"7", "5", "3", "1"}));
  EXPECT_EQ(ReadFileText(tgt + "/karvex.fix"), "@vv@ 60 @karvex.fix@ 2 \n");  // nothing to repair

  // -A 4: //depot/rel/a.c was branched from //depot/main/a.c#1, which is
  // outside the range: the fix file deletes that integration record.
  tgt = dir / "tgt-a";
  r = Split(map, {"-A", "4", "-v", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("\tdb.integed/db.rev inconsistencies found.\n"), std::string::npos) << r.err;
  std::string fix = ReadFileText(tgt + "/karvex.fix");
  EXPECT_NE(fix.find("@dv@ 1 @db.integed@ @//depot/rel/a.c@ @//depot/main/a.c@ 0 1 0 1 2 7 \n"), std::string::npos)
      << fix;
  dump = DumpRoot(tgt);
  // Field 4 is the change of each revision left: a.c#3 and #2 (12, 5), b.c#2 (9), rel/a.c#2 and #1
  // (14, 7) and only.c#1 (14). The first revisions of a.c, b.c and x.bin belong to changes below 4
  // and are gone, while db.integed still refers to a.c#1 until the fix file is replayed.
  EXPECT_EQ(Keys(dump, "db.rev", 4), (Strings{"12", "5", "9", "14", "7", "14"}));

  // -A 20 -B 10 can pass nothing: refused before the target is made; no
  // range writes no fix file.
  tgt = dir / "tgt-b";
  r = Split(map, {"-A", "20", "-B", "10", "-v", "0"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("\tThe change range -A 20 -B 10 is empty"), std::string::npos) << r.err;
  EXPECT_NE(access(tgt.c_str(), F_OK), 0);
  tgt = dir / "tgt-c";
  r = Split(map, {"-v", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileText(tgt + "/karvex.fix"), "");
  EXPECT_EQ(r.err.find("Changes outside"), std::string::npos);
}

TEST_F(CoreSplit, CaseHandlingAndAnEmptyTarget) {
  // The fixture root records case-insensitive tables: -C 0 contradicts it.
  RunResult r = Split("//depot/main/...\n", {"-C", "0", "-v", "0"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("\tBTree Case Order Mismatch! Check qxd -Cx flag usage.\n"), std::string::npos) << r.err;
  // An existing empty target directory is used as it is; -C 1 agrees.
  tgt = dir / "empty";
  ASSERT_EQ(mkdir(tgt.c_str(), 0755), 0);
  // The map is in capitals while the stored paths are in lower case. All six revisions under
  // //depot/main must still be found.
  r = Split("//DEPOT/MAIN/...\n", {"-C", "1", "-v", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Keys(DumpRoot(tgt), "db.rev").size(), 6u);  // names compare without case
}

// Uses its own suite name because googletest does not allow TEST and TEST_F in one suite. The
// second journal makes the source report version 59, so the root differs from the one the fixture
// builds.
TEST(CoreSplitSource, VersionMismatchIsRefused) {
  TempDir dir;
  ReplayFixtures(dir / "src", {"core_source.jnl", "upgrade59.jnl"});
  WriteFileText(dir / "map", "//depot/main/...\n");
  RunResult r = RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", dir / "map", "-a"});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("\tVersion mismatch: source=59, karvex=60\nAborting!\n"), std::string::npos) << r.err;
}

}  // namespace
