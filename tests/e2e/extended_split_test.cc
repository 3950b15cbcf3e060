// The extended split (-S letters) through the real binaries, on a source
// root built from the core fixture and the extended one. Every run checks
// that the source root is left byte for byte.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;

Strings Words(const std::string& line, const std::string& table) { return DumpWords(line, table); }

// Field `field` of every record of a table, in key order; several fields
// joined by spaces when a list is given.
Strings Keys(const std::string& dump, const std::string& table, std::vector<int> fields = {0}) {
  Strings out;
  for (const std::string& line : DumpLines(dump, table)) {
    Strings w = Words(line, table);
    std::string v;
    for (size_t k = 0; k < fields.size(); k++) {
      if (k) v += " ";
      v += fields[k] < static_cast<int>(w.size()) ? w[fields[k]] : "?";
    }
    out.push_back(v);
  }
  return out;
}

class ExtendedSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    ReplayFixtures(src, {"core_source.jnl", "extended_source.jnl"});
    before = Snapshot(src);
    WriteFileText(dir / "split.map", kMap);
  }
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  // Splits into a new target named name; returns the target's dump.
  std::string Split(const std::string& name, std::vector<std::string> extra, RunResult* result = nullptr,
                    const std::string& map = "split.map") {
    std::vector<std::string> args = {"-r", src, "-t", dir / name, "-m", dir / map, "-a"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunKarvex(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (result) *result = r;
    return DumpRoot(dir / name);
  }

  TempDir dir;
  std::string src;
  std::map<std::string, std::string> before;
  const std::string kMap = "//depot/main/...\n//depot/rel/...\n-//depot/main/x.bin\n\"//streams/main/...\"\n";
};

// The tables that only some letters write, and what each letter puts in
// them (first key field, or the fields named). A table a letter does not
// name must be empty after that letter alone.
struct Expect {
  const char* table;
  std::vector<int> fields;
  Strings values;
};

const std::vector<Expect> kAll = {
    // depots and domains (b c l d): depot domains always; branches, clients,
    // labels and 't' domains by their letters.
    {"db.view", {0, 1}, {}},
    {"db.user", {0}, {}},
    {"db.group", {0, 1}, {}},
    {"db.groupx", {0}, {}},
    {"db.review", {0, 1, 3}, {}},
    {"db.protect", {0, 6}, {}},
    {"db.have", {0, 1, 2}, {}},
    {"db.working", {0}, {}},
    {"db.locks", {0, 1}, {}},
    {"db.resolve", {0, 1}, {}},
    {"db.revsh", {0, 4}, {}},
    {"db.workingx", {0}, {}},
    {"db.resolvex", {0}, {}},
    {"db.stash", {0, 1, 2}, {}},
    {"db.revtx", {0, 1}, {}},
    {"db.integtx", {0, 1, 3}, {}},
    {"db.job", {0}, {}},
    {"db.bodtext", {0, 1}, {}},
    {"db.ixtext", {0, 1, 2}, {}},
    {"db.fix", {0, 1}, {}},
    {"db.fixrev", {0, 1}, {}},
    {"db.label", {0, 1}, {}},
    {"db.trigger", {0, 1}, {}},
    {"db.server", {0}, {}},
    {"db.message", {0}, {}},
    {"db.ldap", {0}, {}},
    {"db.property", {0, 2}, {}},
    {"db.nameval", {0}, {}},
    {"db.uxtext", {0}, {}},
    {"db.remote", {0}, {}},
    {"db.rmtview", {0}, {}},
};

const Strings kDepotDomains = {"//streams/dev", "//streams/main", "arch", "depot", "other", "streams", "unload"};

Strings With(Strings a, const Strings& b) {
  a.insert(a.end(), b.begin(), b.end());
  std::sort(a.begin(), a.end(), [](const std::string& x, const std::string& y) {
    // db.domain's case-insensitive key order.
    std::string lx = x, ly = y;
    for (char& c : lx) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : ly) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lx < ly;
  });
  return a;
}

const Strings kClients = {"tsws", "ws1", "ws2", "WsCase", "wsstar"};
const Strings kUsers = {"alice", "bob"};
const std::map<std::string, Strings> kUserTables = {
    {"db.user", kUsers},
    {"db.group", {"alice dev"}},
    {"db.groupx", {"dev"}},
    // A pattern reaching the map is kept; lines renumbered per user.
    {"db.review", {"alice 0 //depot/main/...", "alice 1 //depot/...", "bob 0 //depot/rel/..."}},
    {"db.protect", {"0 //...", "1 //depot/...", "2 //other/x", "3 //..."}},
};
const Strings kClientViews = {"tsws 0", "ws1 0", "ws2 0", "ws2 2", "wscase 0", "wsstar 0", "wsstar 1"};

struct LetterCase {
  const char* letter;
  Strings domains;  // besides the depot and stream domains
  std::map<std::string, Strings> tables;
};

std::vector<LetterCase> LetterCases() {
  std::map<std::string, Strings> have = kUserTables;
  have["db.view"] = kClientViews;
  have["db.have"] = {"//tsws/t.c //streams/main/t.c 1", "//ws1/main/a.c //depot/main/a.c 3",
                     "//ws1/main/b.c //depot/main/b.c 1", "//ws2/main/a.c //depot/main/a.c 2",
                     "//WsCase/a.c //depot/rel/a.c 2", "//wsstar/rel/a.c //depot/rel/a.c 2"};
  std::map<std::string, Strings> jobs = {
      {"db.job", {"job000001", "job000002"}},
      {"db.bodtext", {"job 101", "job000001 101", "job000001 105", "job000002 101"}},
      {"db.ixtext",
       {"2day 101 job000001", "caf\xc3\xa9 101 job000001", "crash 101 job000001", "fix 101 job000001",
        "in 101 job000001", "it 101 job000001", "job 101 job000002", "other 101 job000002",
        "parser 101 job000001", "the 101 job000001"}},
      // Only fixes of changes the target holds (20 is outside the map).
      {"db.fix", {"job000001 12", "job000002 14"}},
      {"db.fixrev", {"job000002 14", "job000001 12"}},  // keyed by change, highest first
  };
  std::map<std::string, Strings> working = have;
  working.insert(jobs.begin(), jobs.end());
  working["db.working"] = {"//ws1/main/a.c"};
  working["db.locks"] = {"//depot/main/a.c ws1"};
  working["db.resolve"] = {"//ws1/main/a.c //depot/rel/a.c"};
  std::map<std::string, Strings> shelved = kUserTables;
  shelved.insert(jobs.begin(), jobs.end());
  shelved["db.view"] = kClientViews;
  shelved["db.revsh"] = {"//depot/main/a.c 16", "//depot/main/new.c 16"};
  shelved["db.workingx"] = {"//ws1/main/a.c"};
  shelved["db.resolvex"] = {"//ws1/main/a.c"};
  // Kinds 0 and 1 of the target's clients only.
  shelved["db.stash"] = {"ws1 s1 0", "ws1 s1 1"};

  return {
      {"b", {"br1"}, {{"db.view", {"br1 0", "br1 1"}}}},
      {"c", kClients, {{"db.view", kClientViews}}},
      {"l", {"lab1", "lab2"},
       {{"db.view", {"lab1 0", "lab2 0"}}, {"db.label", {"lab1 //depot/main/a.c", "lab1 //depot/rel/only.c"}}}},
      {"u", {}, kUserTables},
      {"h", kClients, have},
      {"j", {}, jobs},
      {"d", {"tdom"},
       {{"db.view", {"tdom 0"}},
        {"db.trigger", {"0 form", "1 sub"}},
        {"db.server", {"edge1"}},
        {"db.message", {"en"}},
        {"db.ldap", {"corp"}},
        {"db.property", {"color 0"}},
        {"db.nameval", {"key1"}},
        {"db.uxtext", {"word"}}}},
      {"p", {"spec"}, {{"db.view", {"spec 0"}}}},
      {"r", {}, {{"db.remote", {"origin"}}, {"db.rmtview", {"origin"}}}},
      {"w", kClients, working},
      {"s", kClients, shelved},
      {"x", {}, {{"db.revtx", {"//streams/main/t.c 1"}}, {"db.integtx", {"//streams/main/t.c //depot/main/a.c 1",
                                                                         "//streams/main/t.c //depot/main/a.c 3"}}}},
  };
}

// Client wsstar has a view line whose join with the split map is too
// costly to compute (nineteen "*"): the client and that line are kept, as
// lines that cannot be decided are.
TEST_F(ExtendedSplit, EveryLetterAlone) {
  for (const LetterCase& c : LetterCases()) {
    SCOPED_TRACE(std::string("-S") + c.letter);
    RunResult r;
    std::string dump = Split(std::string("tgt-") + c.letter, {std::string("-S") + c.letter}, &r);
    Strings domains = With(kDepotDomains, c.domains);
    if (std::string(c.letter) == "p") domains = With(kDepotDomains, {"spec"});
    EXPECT_EQ(Keys(dump, "db.domain"), domains);
    for (const Expect& t : kAll) {
      auto it = c.tables.find(t.table);
      EXPECT_EQ(Keys(dump, t.table, t.fields), it == c.tables.end() ? Strings{} : it->second) << t.table;
    }
    // An extended split writes no configuration and copies db.upgrades.
    EXPECT_TRUE(DumpLines(dump, "db.config").empty());
    EXPECT_EQ(Keys(dump, "db.upgrades"), (Strings{"1"}));
    EXPECT_EQ(r.err.find("Server triggers were included") != std::string::npos, std::string(c.letter) == "d");
  }
}

TEST_F(ExtendedSplit, WorkingAndShelvedChangelists) {
  std::string w = Split("tgt-w", {"-Sw"});
  // The pending change of an opened file comes with its lock.
  EXPECT_EQ(Keys(w, "db.changex", {0, 5}), (Strings{"15 0"}));
  EXPECT_EQ(Keys(w, "db.locks", {0, 1, 2, 3, 4, 5}), (Strings{"//depot/main/a.c ws1 alice 1 1 15"}));
  std::string s = Split("tgt-s", {"-Ss"});
  // Shelved: the shelved change stays shelved.
  EXPECT_EQ(Keys(s, "db.change", {0, 5}),
            (Strings{"16 2", "14 5", "12 1", "10 1", "9 1", "7 1", "5 1", "1 1"}));
}

TEST_F(ExtendedSplit, AllLettersWithAndWithoutARange) {
  RunResult r;
  std::string all = Split("tgt-all", {"-SA", "-v", "5"}, &r);
  // The run order, with the report lines of every table a step writes.
  const char* order[] = {"-- Copying core tables --", "-- Extracting counters --",
                         "-- Extracting depots and domains --", "  Split db.domain.\n    15 records copied.\n"
                         "  Split db.view.\n    12 records copied.\n  Split db.depot.\n    6 records copied.\n",
                         "-- Extracting spec map --", "-- Extracting revisions --",
                         "-- Extracting archive mappings --", "  Split db.revsx.",
                         "-- Extracting integration history --",
                         "-- Extracting users, groups and protections --", "-- Extracting have records --",
                         "  Split db.have.\n    6 records copied.\n", "-- Extracting working records --",
                         "-- Extracting shelved files --", "-- Extracting stashes --",
                         "-- Extracting task streams --", "-- Extracting changelists --",
                         "-- Extracting traits/attributes --", "-- Extracting stream definition --",
                         "-- Extracting exclusive locks --", "  Split db.upgrades.\n    1 records copied.\n",
                         "-- Extracting jobs and fixes --", "-- Extracting labelled files --",
                         "-- Extracting server specs --", "  Split db.property.\n    2 records copied.\n",
                         "-- Extracting remote specs --", "  Split db.rmtview.\n    1 records copied.\n", "Done."};
  size_t at = 0;
  for (const char* line : order) {
    size_t next = r.out.find(line, at);
    EXPECT_NE(next, std::string::npos) << line << "\n" << r.out;
    if (next != std::string::npos) at = next;
  }
  EXPECT_EQ(r.out.find("-- Extracting config --"), std::string::npos);
  EXPECT_TRUE(DumpLines(all, "db.config").empty());
  // With users set, every property is copied.
  EXPECT_EQ(Keys(all, "db.property", {0, 2}), (Strings{"color 1", "color 0"}));  // sequence descending
  EXPECT_EQ(Keys(all, "db.domain"),
            With(kDepotDomains, {"br1", "lab1", "lab2", "spec", "tdom", "tsws", "ws1", "ws2", "WsCase", "wsstar"}));
  // The changelist of the task-stream revision alone reaches the target.
  EXPECT_EQ(Keys(all, "db.change"), (Strings{"18", "16", "15", "14", "12", "10", "9", "7", "5", "1"}));

  // -A 4: the have record of b.c#1 (change 1) is left out; the task-stream
  // revision's have record stays although the task streams are copied
  // after the have records; the integration from a mainline revision into
  // the task stream stays when both ends are in the target.
  std::string after = Split("tgt-after", {"-SA", "-A", "4"});
  EXPECT_EQ(Keys(after, "db.have", {0, 2}),
            (Strings{"//tsws/t.c 1", "//ws1/main/a.c 3", "//ws2/main/a.c 2", "//WsCase/a.c 2", "//wsstar/rel/a.c 2"}));
  EXPECT_EQ(Keys(after, "db.integtx", {0, 1, 3}), (Strings{"//streams/main/t.c //depot/main/a.c 3"}));
  EXPECT_EQ(Keys(after, "db.revtx"), (Strings{"//streams/main/t.c"}));
  EXPECT_EQ(Keys(after, "db.change"), (Strings{"18", "16", "15", "14", "12", "10", "9", "7", "5"}));
  // The post-split checks: the fixture has no task stream (type 4 or 5),
  // so check 9 deletes the task-stream revision, and the checks that run
  // again over the repaired tables then delete what named it: its have
  // record (check 3) and its integration (check 7), after the deletes of
  // the first round.
  std::string fix = ReadFileText(dir / "tgt-after/karvex.fix");
  size_t revtx = fix.find("@dv@ 10 @db.revtx@ @//streams/main/t.c@ 1 ");
  EXPECT_NE(revtx, std::string::npos) << fix;
  for (const char* cascade : {"@dv@ 4 @db.have@ @//tsws/t.c@ @//streams/main/t.c@ 1 ",
                               "@dv@ 1 @db.integtx@ @//streams/main/t.c@ @//depot/main/a.c@ "}) {
    size_t at = fix.find(cascade);
    EXPECT_NE(at, std::string::npos) << cascade << "\n" << fix;
    EXPECT_GT(at, revtx) << cascade << "\n" << fix;
  }
  EXPECT_EQ(fix.find("@db.have@ @//ws"), std::string::npos) << fix;
  EXPECT_NE(fix.find("@dv@ 1 @db.integed@"), std::string::npos) << fix;
  // -B 12: the task-stream revision (change 18) is out of the range, and so
  // are its have record and both task-stream integrations (change 18).
  std::string upto = Split("tgt-upto", {"-SA", "-B", "12"});
  EXPECT_EQ(Keys(upto, "db.have", {0, 2}),
            (Strings{"//ws1/main/a.c 3", "//ws1/main/b.c 1", "//ws2/main/a.c 2"}));
  EXPECT_TRUE(Keys(upto, "db.revtx").empty());
  EXPECT_TRUE(Keys(upto, "db.integtx").empty());
}

// partitioned_clients.jnl adds client wsp, whose have list is partitioned
// (option 0x10000), with an edited and an added file opened, and client
// wsq, whose have list is not, with an edited file it has no revision of.
// Nothing in a root says which db.have.pt partition is wsp's: the checks
// after a ranged split and karvex-db check leave wsp's opened files alone
// and say so, and still delete wsq's.
TEST_F(ExtendedSplit, OpenedFilesOfPartitionedClientsAreNotCheckedAgainstAHaveList) {
  std::string psrc = dir / "psrc";
  ReplayFixtures(psrc, {"core_source.jnl", "extended_source.jnl", "partitioned_clients.jnl"});
  std::map<std::string, std::string> psrcBefore = Snapshot(psrc);
  const std::string warning =
      " warning:\n\t1 opened file(s) of client 'wsp' not checked: its have list is partitioned (db.have.pt) and "
      "its partition cannot be located.\n";
  const std::string wsqDelete = "@dv@ 11 @db.working@ @//wsq/main/a.c@ ";
  const std::string summary =
      "1 opened file of 1 client not checked: partitioned have lists whose partitions cannot be located.\n";

  std::string tgt = dir / "ptgt";
  RunResult r = RunKarvex({"-r", psrc, "-t", tgt, "-m", dir / "split.map", "-a", "-Sw", "-A", "1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("karvex" + warning), std::string::npos) << r.err;
  std::string fix = ReadFileText(tgt + "/karvex.fix");
  EXPECT_NE(fix.find(wsqDelete), std::string::npos) << fix;
  EXPECT_EQ(fix.find("//wsp/"), std::string::npos) << fix;
  EXPECT_EQ(Keys(DumpRoot(tgt), "db.working"),
            (Strings{"//ws1/main/a.c", "//wsp/main/a.c", "//wsp/main/new.c", "//wsq/main/a.c"}));

  auto check = [](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {BinPath("karvex-db"), "check"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, "", {"QXDEBUG=dbopen.nofsync=1"});
  };
  for (bool withFix : {false, true}) {
    SCOPED_TRACE(withFix ? "check --fix" : "check");
    std::string repairs = dir / "repairs.fix";
    RunResult c = withFix ? check({tgt, "--fix", repairs}) : check({tgt});
    EXPECT_EQ(c.status, 1) << c.out << c.err;
    EXPECT_NE(c.err.find("karvex-db" + warning), std::string::npos) << c.err;
    EXPECT_NE(c.out.find("\ncheck 11 db.working/db.have: 1 inconsistency\n"), std::string::npos) << c.out;
    EXPECT_NE(c.out.find("\ncheck 12 db.working/db.have.pt: 0 inconsistencies, 1 not checked\n"), std::string::npos)
        << c.out;
    // The figure of faults leaves the unchecked files out.
    EXPECT_NE(c.out.find("\n2 inconsistencies found by 27 checks.\n" + summary), std::string::npos) << c.out;
    if (!withFix) continue;
    std::string proposed = ReadFileText(repairs);
    EXPECT_NE(proposed.find(wsqDelete), std::string::npos) << proposed;
    EXPECT_EQ(proposed.find("//wsp/"), std::string::npos) << proposed;
  }

  // Replayed, the repairs leave no fault; wsp's files are still not
  // checked, and still there.
  ASSERT_EQ(RunProgram({BinPath("karvex-db"), "replay", tgt, tgt + "/karvex.fix"}, "", {"QXDEBUG=dbopen.nofsync=1"})
                .status,
            0);
  RunResult again = check({tgt});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_NE(again.out.find("\n0 inconsistencies found by 27 checks.\n" + summary), std::string::npos) << again.out;
  EXPECT_EQ(Keys(DumpRoot(tgt), "db.working"), (Strings{"//ws1/main/a.c", "//wsp/main/a.c", "//wsp/main/new.c"}));
  EXPECT_TRUE(Snapshot(psrc) == psrcBefore) << "the source root was modified";
}

TEST_F(ExtendedSplit, HaveRecordsAreReadThroughEachClientsKeyRanges) {
  // With the db debug category at 2 the have step says, per client, how
  // many have records it read: those of the view's ranges and the one that
  // ends a range, never the other clients' (ws10's record follows ws1's
  // range, ws3's are never read).
  RunResult r = RunProgram({BinPath("karvex"), "-r", src, "-t", dir / "tgt", "-m", dir / "split.map", "-a", "-Sh"},
                           "", {"QXDEBUG=dbopen.nofsync=1 db=2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* line : {"have tsws: 2 records read, 1 copied\n", "have ws1: 5 records read, 2 copied\n",
                           "have ws2: 3 records read, 1 copied\n", "have WsCase: 2 records read, 1 copied\n"})
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
}

TEST_F(ExtendedSplit, NamesFollowTheCaseOrderOfTheRoot) {
  // The same records in a case-sensitive root: the view lines stored under
  // "wscase" are not those of client "WsCase", which then has no view, is
  // not copied and brings no have records.
  std::string cs = dir / "cs";
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", "-C", "0", cs, FixturePath("core_source.jnl"),
                            FixturePath("extended_source.jnl")},
                           "", {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> csBefore = Snapshot(cs);
  r = RunKarvex({"-C", "0", "-r", cs, "-t", dir / "tgt-cs", "-m", dir / "split.map", "-a", "-Sh"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string dump = DumpRoot(dir / "tgt-cs");
  EXPECT_EQ(Keys(dump, "db.domain", {0, 1}),
            (Strings{"//streams/dev 115", "//streams/main 115", "arch 100", "depot 100", "other 100", "streams 100",
                     "tsws 99", "unload 100", "ws1 99", "ws2 99", "wsstar 99"}));
  EXPECT_EQ(Keys(dump, "db.have"),
            (Strings{"//tsws/t.c", "//ws1/main/a.c", "//ws1/main/b.c", "//ws2/main/a.c", "//wsstar/rel/a.c"}));
  EXPECT_TRUE(Snapshot(cs) == csBefore) << "the source root was modified";
  // Under the default case-insensitive order the client is copied (see
  // EveryLetterAlone).
}

TEST_F(ExtendedSplit, TaskStreamsNeedAStreamDepotInTheMap) {
  WriteFileText(dir / "nostream.map", "//depot/main/...\n");
  RunResult r;
  std::string dump = Split("tgt", {"-Sx", "-v", "5"}, &r, "nostream.map");
  EXPECT_NE(r.out.find("-- Extracting task streams --\n-- Extracting changelists --\n"), std::string::npos) << r.out;
  EXPECT_TRUE(Keys(dump, "db.revtx").empty());
  EXPECT_TRUE(Keys(dump, "db.integtx").empty());
}

TEST_F(ExtendedSplit, ShelvedArchivesAreExtracted) {
  WriteFileText(dir / "content", "shelved new\n");
  RunResult put = RunProgram({BinPath("karvex-db"), "lbr-put", src, "//depot/main/new.c", "1.1", "0", dir / "content"});
  ASSERT_EQ(put.status, 0) << put.err;
  before = Snapshot(src);
  std::string tgt = dir / "tgt";
  // -f: the other revisions of the fixture have no archives.
  RunResult r = RunKarvex({"-r", src, "-t", tgt, "-m", dir / "split.map", "-Ss", "-f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFileText(tgt + "/depot/main/new.c,v"), ReadFileText(src + "/depot/main/new.c,v"));
  std::string dump = DumpRoot(tgt);
  EXPECT_EQ(Keys(dump, "db.storagesh", {0, 1}), (Strings{"//depot/main/a.c 1.3", "//depot/main/new.c 1.1"}));
}

// pattern_lines.jnl under a map that excludes //depot/main/secret/... but
// takes //depot/main/secret/public/... back: each kind of pattern line has
// one line wholly under the exclusion (dropped, though its text intersects
// the map's first line) and lines that name a selected path (kept, the
// exclusion lines of views and protections among them).
TEST(PatternLines, LinesWhollyUnderAMapExclusionAreDropped) {
  TempDir dir;
  std::string src = dir / "src";
  ReplayFixtures(src, {"pattern_lines.jnl"});
  WriteFileText(dir / "split.map", "//depot/main/...\n-//depot/main/secret/...\n//depot/main/secret/public/...\n");
  RunResult r = RunKarvex({"-r", src, "-t", dir / "tgt", "-m", dir / "split.map", "-a", "-Sbcud"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string dump = DumpRoot(dir / "tgt");
  struct Case {
    const char* what;
    const char* table;
    std::vector<int> fields;
    Strings kept;
  } cases[] = {
      // Client wssecret and branch brsecret map only excluded paths; brpublic
      // has one side the map selects.
      {"domains", "db.domain", {0}, {"brpublic", "depot", "ws"}},
      // ws 1 and the exclusion line ws 3 lie under the exclusion; the
      // exclusion line ws 2 and ws 4 name selected paths.
      {"view lines", "db.view", {0, 1, 2}, {"brpublic 0 0", "ws 0 0", "ws 2 1", "ws 4 0"}},
      {"review lines", "db.review", {0, 1, 3}, {"alice 0 //depot/main/secret/public/...", "alice 1 //depot/main/secret/..."}},
      {"protection lines", "db.protect", {0, 2, 6}, {"0 * //depot/main/secret/public/old/...", "1 bob //depot/main/..."}},
      // A form trigger does not belong to the path it names.
      {"triggers", "db.trigger", {0, 1}, {"0 pub", "1 form"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Keys(dump, c.table, c.fields), c.kept) << c.what;
}

}  // namespace
