// Name comparisons under the root's case order and the consistency checks,
// through the real binaries: the revision step of a split on
// case-insensitive and case-sensitive roots; the fix file of a ranged split
// against hand-worked records; and the round trip split, replay of the fix
// file, karvex-db check.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;

void Replay(const std::string& root, int caseOrder, const char* fixture) {
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", "-C", std::to_string(caseOrder), root,
                            FixturePath(fixture)},
                           "", {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
}

RunResult Db(const Strings& args) {
  Strings argv = {BinPath("karvex-db")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "", {"QXDEBUG=dbopen.nofsync=1"});
}

// The split (-a -v 5) of dir/src, the fixture replayed in a case order,
// into dir/tgt by the split map text map.
RunResult SplitFixture(const TempDir& dir, int caseOrder, const char* fixture, const char* map) {
  Replay(dir / "src", caseOrder, fixture);
  WriteFileText(dir / "split.map", map);
  return RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", dir / "split.map", "-a", "-v", "5"});
}

// "file#rev" of each record of a revision table in a dump.
Strings Revisions(const std::string& dump, const std::string& table) {
  Strings out;
  for (const std::string& line : DumpLines(dump, table)) {
    size_t a = line.find("@//");
    size_t b = line.find('@', a + 1);
    size_t e = line.find(' ', b + 2);
    out.push_back(line.substr(a + 1, b - a - 1) + "#" + line.substr(b + 2, e - b - 2));
  }
  return out;
}

// The "N records copied." count that -v 5 prints below "Split TABLE.".
int Copied(const std::string& out, const std::string& table) {
  size_t at = out.find("  Split " + table + ".\n");
  if (at == std::string::npos) return -1;
  std::istringstream in(out.substr(out.find('\n', at) + 1));
  int n = -1;
  in >> n;
  return n;
}

// Revisions that differ only in the case of their file names. In a
// case-insensitive root db.rev holds them as one file, highest revision
// first, so the head tables, the archived-revision copy and the per-file
// db.revfs selection take each file once; in a case-sensitive root every
// spelling is a file of its own.
TEST(CaseOrder, HeadTablesFollowTheRootsCaseOrder) {
  struct Case {
    int order;
    Strings revhx, revdx;
    int revbx, revfs;
  };
  const Case cases[] = {
      {1,
       {"//depot/main/Readme.txt#2"},
       {"//depot/main/GONE.c#2", "//depot/main/old.bin#3"},
       2, 2},
      {0,
       {"//depot/main/Old.bin#1", "//depot/main/README.txt#1", "//depot/main/Readme.txt#2",
        "//depot/main/gone.c#1"},
       {"//depot/main/GONE.c#2", "//depot/main/OLD.bin#2", "//depot/main/old.bin#3"},
       2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case order " + std::to_string(c.order));
    TempDir dir;
    RunResult r = SplitFixture(dir, c.order, "case_names.jnl", "//depot/main/...\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::string dump = DumpRoot(dir / "tgt");
    EXPECT_EQ(Revisions(dump, "db.revhx"), c.revhx);
    EXPECT_EQ(Revisions(dump, "db.revdx"), c.revdx);
    EXPECT_EQ(Revisions(dump, "db.rev").size(), 7u);
    // Every revision is in db.revcx; db.revbx and db.revfs are read once
    // per file, so the copies count each record once.
    EXPECT_EQ(DumpLines(dump, "db.revcx").size(), 7u);
    EXPECT_EQ(DumpLines(dump, "db.revbx").size(), 2u);
    EXPECT_EQ(Copied(r.out, "db.revbx"), c.revbx);
    EXPECT_EQ(Copied(r.out, "db.revfs"), c.revfs);
    EXPECT_EQ(DumpLines(dump, "db.revfs").size(), 2u);
  }
}

// The copies of archived files (archive_copies.jnl): a file's copy under
// any first component is taken, //arch, //arch2 and //arch-x alike (one
// sorts before //arch/, one after it), the empty one (///depot/...) and
// ones whose bytes are wildcards in a map ("%%1", "...", "a*b"); in a
// case-folding root also every spelling of the name. The "..." in the name
// of //depot/a/w...c is a wildcard of the file's map, so //arch/depot/a/wz/q.c
// is taken with it. Not taken: a longer name (f.c.bak), copies of files
// without an archived revision (plain.c) or outside the split map
// (//other/a/f.c), //archonly (no "/" after the first component) and a path
// not under "//". none.c is archived and has no copy. The dump is the
// target's db.revbx in key order.
TEST(CaseOrder, ArchivedFilesTakeTheirCopiesUnderEveryFirstComponent) {
  const Strings folded = {"//%%1/depot/a/f.c#1",     "//.../depot/a/f.c#1",     "///depot/a/f.c#1",
                          "//a*b/depot/a/f.c#1",     "//arch-x/depot/a/f.c#1",  "//ARCH/DEPOT/A/F.C#3",
                          "//arch/depot/a/f.c#2",    "//arch/depot/a/f.c#1",    "//Arch/depot/a/Mixed.c#2",
                          "//arch/DEPOT/a/mixed.C#1", "//arch/depot/a/w...c#1", "//arch/depot/a/wz/q.c#1",
                          "//arch2/depot/a/f.c#2"};
  struct Case {
    int order;
    Strings revbx;
  };
  const Case cases[] = {
      {0,
       {"//%%1/depot/a/f.c#1", "//.../depot/a/f.c#1", "///depot/a/f.c#1", "//Arch/depot/a/Mixed.c#2",
        "//a*b/depot/a/f.c#1", "//arch-x/depot/a/f.c#1", "//arch/depot/a/f.c#2", "//arch/depot/a/f.c#1",
        "//arch/depot/a/w...c#1", "//arch/depot/a/wz/q.c#1", "//arch2/depot/a/f.c#2"}},
      {1, folded},
      {2, folded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("case order " + std::to_string(c.order));
    TempDir dir;
    RunResult r = SplitFixture(dir, c.order, "archive_copies.jnl", "//depot/...\n");
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(Revisions(DumpRoot(dir / "tgt"), "db.revbx"), c.revbx);
    EXPECT_EQ(Copied(r.out, "db.revbx"), static_cast<int>(c.revbx.size()));
    // The independent proof takes the same copies: every spelling, the
    // wildcard in a name, nothing outside "//".
    RunResult cmp = Db({"compare", dir / "src", dir / "tgt", "-m", dir / "split.map", "-a"});
    EXPECT_EQ(cmp.status, 0) << cmp.out << cmp.err;
    EXPECT_TRUE(Contains(cmp.out, "The target matches.")) << cmp.out;
  }
}

// In a case-insensitive root an archive named under one spelling of a file
// belongs to every spelling: Readme.txt#2 stored in README.txt's archive is
// that file's own archive, which the default mode copies whole, and not a
// lazy copy from another file rebuilt revision by revision.
TEST(CaseOrder, ArchiveListComparesFilesUnderTheCaseOrder) {
  TempDir dir;
  WriteFileText(dir / "source.jnl",
                "@pv@ 1 @db.counters@ @change@ @2@ \n"
                "@pv@ 1 @db.counters@ @upgrade@ @60@ \n"
                "@pv@ 2 @db.depot@ @depot@ 0 @@ @depot/...@ @@ \n"
                "@pv@ 8 @db.domain@ @depot@ 100 @@ @@ @@ @@ @admin@ 1700000000 1700000000 0 @@ @@ @@ 0 \n"
                "@pv@ 10 @db.rev@ @//depot/main/README.txt@ 1 0 0 1 1700000001 1700000001 "
                "@00000000000000000000000000000000@ -1 0 0 @//depot/main/README.txt@ @1.1@ 0 \n"
                "@pv@ 10 @db.rev@ @//depot/main/Readme.txt@ 2 0 1 2 1700000002 1700000002 "
                "@00000000000000000000000000000000@ -1 0 0 @//depot/main/README.txt@ @1.2@ 0 \n"
                "@pv@ 7 @db.change@ 2 2 @ws1@ @alice@ 1700000002 1 @edit@ @//depot/...@ @@ @@ 1700000002 1700000002 @@ \n"
                "@pv@ 1 @db.desc@ 2 @edit@ \n");
  ASSERT_EQ(Db({"replay", "-C", "1", dir / "src", dir / "source.jnl"}).status, 0);
  // The case-insensitive root names its archives in lower case.
  std::string archive = dir / "src/depot/main/readme.txt,v";
  WriteFileText(dir / "v1", "one\n");
  WriteFileText(dir / "v2", "two\n");
  ASSERT_EQ(Db({"rcs-checkin", archive, "1.1", dir / "v1"}).status, 0);
  ASSERT_EQ(Db({"rcs-checkin", archive, "1.2", dir / "v2"}).status, 0);
  WriteFileText(dir / "split.map", "//depot/main/...\n");
  RunResult r = RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", dir / "split.map", "-A", "1"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  RunResult cat = Db({"rcs-cat", dir / "tgt/depot/main/readme.txt,v", "1.1"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "one\n");
  EXPECT_EQ(Db({"rcs-cat", dir / "tgt/depot/main/readme.txt,v", "1.2"}).out, "two\n");
}

// The ranged split -A 1 -B 5 of consistency_source.jnl, in a
// case-insensitive root. The fix file holds, check by check:
//   0  //depot/a/nochange.c#1 names change 3, which the source lacks with
//      its description: the changelist is rebuilt and its description put;
//   1  change 4's description does not begin with its short description;
//   4  the integration into b.c#1 comes from a.c#1, outside the range;
//   5  the integration from A.c (a.c: the same file) names b.c#3, which
//      does not exist;
//   17 change 5 carries identity "ID-Five", the index names change 1 under
//      "id-five" (the same key): the index record is put anew, and not
//      deleted again by the second pass;
//   24 the archived revision old.c#1 is outside the range (#2, whose db.rev
//      record is spelled OLD.c, is the same file and stays).
// Checks no core split can reach, since it writes none of their A tables
// or always writes A and B in step:
//   2 (db.fix), 3 and 23 (db.have), 6 and 7 (db.integtx), 8 and 9
//   (db.revtx), 10 (db.resolve), 11, 12, 13 and 15 (db.working), 14
//   (db.revcx is written with every revision), 16 (db.changex with every
//   pending changelist), 18 and 19 (the head tables with every file), 20
//   (db.resolvex), 21 and 22 (db.workingx), 25 (db.storagesh), 26
//   (db.label). karvex-db check reaches them on any root (tests/tools).
const char kExpectedFix[] =
    "@vv@ 60 @karvex.fix@ 2 \n"
    "@pv@ 7 @db.change@ 3 3 @unknown@ @unknown@ 1700000003 1 @MISSING DATA. PLEASE INVESTIGAT@ @@ @@ @@ 0 0 @@ \n"
    "@pv@ 1 @db.desc@ 3 @MISSING DATA. PLEASE INVESTIGATE@ \n"
    "@pv@ 1 @db.desc@ 4 @branch b@ \n"
    "@dv@ 1 @db.integed@ @//depot/a/b.c@ @//depot/a/a.c@ 0 1 0 1 2 4 \n"
    "@dv@ 1 @db.integed@ @//depot/a/b.c@ @//depot/a/A.c@ 1 2 1 3 0 5 \n"
    "@pv@ 2 @db.changeidx@ @ID-Five@ 5 \n"
    "@dv@ 10 @db.revbx@ @//arch/depot/a/old.c@ 1 0 0 1 1700000001 1700000001 "
    "00000000000000000000000000000000 10 0 0 @//arch/depot/a/old.c@ @1.1@ 0 \n";

class RangedSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    Replay(dir / "src", 1, "consistency_source.jnl");
    WriteFileText(dir / "split.map", "//depot/a/...\n");
  }
  TempDir dir;
};

TEST_F(RangedSplit, FixFileHoldsTheRepairsOfEveryReachableCheck) {
  RunResult r = RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", dir / "split.map", "-a", "-A", "1", "-B", "5"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err.find("fatal"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Check db.revbx/db.rev...\n"), std::string::npos);
  EXPECT_NE(r.err.find("db.revbx/db.rev inconsistencies found."), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileText(dir / "tgt/karvex.fix"), kExpectedFix);

  // karvex-db check finds the same faults on the target and writes the
  // same repairs, leaving the root byte for byte.
  std::map<std::string, std::string> before = Snapshot(dir / "tgt");
  RunResult c = Db({"check", dir / "tgt", "--fix", dir / "again.fix"});
  EXPECT_EQ(c.status, 1) << c.err;
  EXPECT_TRUE(Snapshot(dir / "tgt") == before) << "check changed the root";
  EXPECT_EQ(ReadFileText(dir / "again.fix"), kExpectedFix);
  for (const char* line : {"check 0 db.rev/db.change: 1 inconsistency\n", "check 1 db.change/db.desc: 1 inconsistency\n",
                           "check 4 db.integed/db.rev: 1 inconsistency\n", "check 5 db.integed/db.rev: 1 inconsistency\n",
                           "check 17 db.change/db.changeidx: 1 inconsistency\n",
                           "check 24 db.revbx/db.rev: 1 inconsistency\n"})
    EXPECT_NE(c.out.find(line), std::string::npos) << line << c.out;
  EXPECT_NE(c.out.find("\n6 inconsistencies found by 27 checks.\n"), std::string::npos) << c.out;

  // Replaying the repairs leaves nothing for a second run of the checks.
  RunResult p = Db({"replay", dir / "tgt", dir / "tgt/karvex.fix"});
  ASSERT_EQ(p.status, 0) << p.err;
  c = Db({"check", dir / "tgt"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("\n0 inconsistencies found by 27 checks.\n"), std::string::npos) << c.out;
  EXPECT_EQ(c.err.find("inconsistencies found"), std::string::npos) << c.err;
}

// The checks' repairs cascade: a working record that one check deletes
// orphans the resolve records that an earlier check already passed. An
// extended ranged split of the demo root (case-insensitive, every kind of
// record) repairs in two rounds; replaying its fix file leaves nothing for
// karvex-db check, and no scratch files are left in the target.
TEST(RepairCascade, ReplayedFixFileOfAnExtendedRangedSplitLeavesNothing) {
  TempDir dir;
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", "-C", "1", dir / "src", FixturePath("demo_source.jnl"),
                            FixturePath("demo_archives.jnl"), FixturePath("demo_extended.jnl"),
                            FixturePath("demo_vantle.jnl")},
                           "", {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", FixturePath("demo.map"), "-SA", "-a", "-A", "3", "-B",
                 "2000"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  // Found in the second round only: the resolve records of deleted
  // working records.
  EXPECT_NE(r.err.find("db.resolve/db.working inconsistencies found."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("db.resolvex/db.workingx inconsistencies found."), std::string::npos) << r.err;
  for (const auto& entry : std::filesystem::directory_iterator(dir / "tgt"))
    EXPECT_EQ(entry.path().filename().string().rfind("karvex.repairs", 0), std::string::npos) << entry.path();

  ASSERT_EQ(Db({"replay", dir / "tgt", dir / "tgt/karvex.fix"}).status, 0);
  RunResult c = Db({"check", dir / "tgt"});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_NE(c.out.find("\n0 inconsistencies found by 27 checks.\n"), std::string::npos) << c.out;
}

}  // namespace

namespace {

// Whatever the number of workers, a run writes the same target, byte for
// byte (karvex.fix included), prints the same lines and ends with the same
// status: case-sensitive and case-insensitive roots, with and without a
// change range, the extended split and the review slice.
TEST(Workers, OneAndManyGiveTheSameTargetAndOutput) {
  struct Case {
    const char* name;
    int caseOrder;
    Strings fixtures;
    Strings args;
  };
  const Strings demo = {"demo_source.jnl", "demo_archives.jnl", "demo_extended.jnl", "demo_vantle.jnl"};
  const Case cases[] = {
      {"insensitive", 1, demo, {"-a", "-v", "5"}},
      {"sensitive", 0, demo, {"-a", "-v", "5"}},
      {"insensitive ranged", 1, demo, {"-a", "-A", "3", "-B", "2000", "-v", "5"}},
      {"sensitive ranged", 0, demo, {"-a", "-A", "3", "-B", "2000"}},
      {"extended ranged", 1, demo, {"-SA", "-a", "-A", "3", "-B", "2000", "-v", "5"}},
      {"extended sensitive", 0, demo, {"-SA", "-a", "-v", "5"}},
      {"review slice", 1, demo, {"-z", "-a", "-v", "5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Strings replay = {BinPath("karvex-db"), "replay", "-C", std::to_string(c.caseOrder), dir / "src"};
    for (const std::string& f : c.fixtures) replay.push_back(FixturePath(f.c_str()));
    RunResult r = RunProgram(replay, "", {"QXDEBUG=dbopen.nofsync=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<RunResult> runs;
    std::vector<std::map<std::string, std::string>> targets;
    for (const char* jobs : {"1", "4", "0"}) {
      std::string run = dir / (std::string("run") + jobs);
      std::filesystem::create_directory(run);
      Strings argv = {BinPath("karvex"), "-r", dir / "src", "-t", run + "/tgt", "-m", FixturePath("demo.map")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      // The count by the setting, by -j and by --jobs.
      std::string env = "QXDEBUG=dbopen.nofsync=1";
      if (jobs[0] == '1') env += ",karvex.jobs=1";
      else if (jobs[0] == '4') argv.insert(argv.end(), {"-j", "4"});
      else argv.push_back(std::string("--jobs=") + jobs);
      RunResult k = RunProgram(argv, "", {env});
      // The target's own path is the one difference the output may show,
      // beside the command line that the "Running:" line repeats.
      if (k.out.rfind("Running: ", 0) == 0) k.out.erase(0, k.out.find('\n') + 1);
      for (std::string* s : {&k.out, &k.err})
        for (size_t at; (at = s->find(run)) != std::string::npos;) s->replace(at, run.size(), "RUN");
      runs.push_back(k);
      targets.push_back(Snapshot(run + "/tgt"));
    }
    EXPECT_EQ(runs[0].status, 0) << runs[0].err;
    EXPECT_FALSE(targets[0].empty());
    for (size_t i = 1; i < runs.size(); i++) {
      EXPECT_EQ(runs[i].status, runs[0].status);
      EXPECT_EQ(runs[i].out, runs[0].out);
      EXPECT_EQ(runs[i].err, runs[0].err);
      EXPECT_TRUE(targets[i] == targets[0]) << "run " << i << " wrote another target";
    }
  }
}

}  // namespace
