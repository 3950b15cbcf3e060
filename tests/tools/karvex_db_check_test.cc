// karvex-db check through the real binary: the consistency checks of a
// ranged split run on any root, read-only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/common/run.h"

namespace {

using Strings = std::vector<std::string>;

std::string Bin() { return std::string(KARVEX_BIN_DIR) + "/karvex-db"; }
std::string Fixture(const char* name) {
  std::string path = KARVEX_SOURCE_DIR "/tests/fixtures/";
  path += name;
  return path;
}

RunResult Db(Strings args) {
  args.insert(args.begin(), Bin());
  return RunProgram(args, "", {"QXDEBUG=dbopen.nofsync=1"});
}

void Replay(const std::string& root, const char* caseOrder, const std::string& journal) {
  RunResult r = Db({"replay", "-C", caseOrder, root, journal});
  ASSERT_EQ(r.status, 0) << r.err;
}

// The line check id prints, e.g. "check 3 db.have/db.rev: 2 inconsistencies".
std::string CountOf(const std::string& out, int id) {
  std::string tag = "check " + std::to_string(id) + " ";
  size_t at = out.find("\n" + tag);
  if (at == std::string::npos && out.compare(0, tag.size(), tag) == 0) at = 0;
  else if (at != std::string::npos) at++;
  if (at == std::string::npos) return "missing";
  size_t colon = out.find(": ", at);
  return out.substr(colon + 2, out.find(' ', colon + 2) - colon - 2);
}

// consistency_faults.jnl holds, in a case-insensitive root, at least one
// fault for every check, beside records each check must accept: names that
// differ only in case (//depot/a/F.c is //depot/a/f.c, client WS1 is ws1,
// identity IDA is idA), files of a remote depot (exempt from checks 3 to
// 7), added files and partitioned clients (exempt from check 11), empty
// digests (exempt from check 25). Each check sees the repairs of those
// before it, and the checks run again over the tables a round repaired.
// The repairs, worked out record by record:
//   0  g.c#1 names change 3, missing: rebuilt from its description;
//   1  change 4's description "other" does not begin with "four";
//   2  the fix of job1, which does not exist;
//   3  //ws1/g.c has revision 5 of g.c, which does not exist;
//   4, 5  integrations from f.c#5 and into h.c#7;
//   6, 7  lazy integrations from f.c#9 and into task/t.c#4;
//   8  u.c#1 is a lazy copy (bit 2) without its db.rev record: put back,
//      with its db.revcx record and, as the file's only revision, its head;
//   9  u.c lies in no task stream;
//   10 the resolve record of //ws1/zz.c, which is not opened; and, found
//      in the second round, that of //ws1/p.c, whose file check 13
//      deletes;
//   11 //ws1/g.c and //ws1/q.c are opened at revisions the client lacks;
//   12 none: ws2's have list is partitioned, and nothing says which
//      partition is ws2's, so its opened //ws2/f.c is not checked (and
//      not deleted), but reported apart;
//   13 p.c#2 (resolved, so exempt from 11) does not exist; q.c#3 neither,
//      but check 11 has deleted it already;
//   14 g.c#1 lacks its db.revcx record; (9, z.c) has no revision;
//   15 f.c opened by ws1 has no lock record;
//   16 pending 4 has no db.changex record, pending 8 one of another
//      status (put anew, not deleted by the second pass); 7 is missing and
//      6 submitted;
//   17 change 5's identity id5 has no index record; "orphan" names no
//      changelist;
//   18 f.c's head is #2, g.c has none; h.c's head is a delete, x.c has
//      no revision;
//   19 h.c#2 is a deleting head without db.revdx record; f.c#2 is not;
//   20-22 the shelved s.c: resolve record without its file, change 11
//      missing (check 22 no longer sees it); t2.c's db.revsh record missing;
//   23 client ws9 does not exist;
//   24 the archived F.c#7 names no revision;
//   25 s.c's shelved content has no db.storagesx record; q.c's record has
//      no shelf record;
//   26 label lab1 names g.c#9.
const char kExpectedFix[] =
    "@vv@ 60 @karvex.fix@ 2 \n"
    "@pv@ 7 @db.change@ 3 3 @unknown@ @unknown@ 1700000003 1 @three text that is longer than @ @@ @@ @@ 0 0 @@ \n"
    "@pv@ 1 @db.desc@ 4 @four@ \n"
    "@dv@ 2 @db.fix@ @job1@ 1 1700000001 @closed@ @ws1@ @alice@ \n"
    "@dv@ 4 @db.have@ @//ws1/g.c@ @//depot/a/g.c@ 5 0 1700000003 \n"
    "@dv@ 1 @db.integed@ @//depot/a/g.c@ @//depot/a/f.c@ 0 5 0 1 0 3 \n"
    "@dv@ 1 @db.integed@ @//depot/a/h.c@ @//depot/a/f.c@ 0 1 0 7 0 2 \n"
    "@dv@ 1 @db.integtx@ @//depot/task/t.c@ @//depot/a/f.c@ 0 9 0 1 0 2 \n"
    "@dv@ 1 @db.integtx@ @//depot/task/t.c@ @//depot/a/F.c@ 0 1 0 4 0 2 \n"
    "@pv@ 10 @db.rev@ @//depot/a/u.c@ 1 0 0 2 1700000002 1700000002 00000000000000000000000000000000 10 0 2 @//depot/a/f.c@ @1.1@ 0 \n"
    "@pv@ 1 @db.revcx@ 2 @//depot/a/u.c@ 1 0 \n"
    "@pv@ 10 @db.revhx@ @//depot/a/u.c@ 1 0 0 2 1700000002 1700000002 00000000000000000000000000000000 10 0 2 @//depot/a/f.c@ @1.1@ 0 \n"
    "@dv@ 10 @db.revtx@ @//depot/a/u.c@ 1 0 0 2 1700000002 1700000002 00000000000000000000000000000000 10 0 2 @//depot/a/f.c@ @1.1@ 0 \n"
    "@dv@ 2 @db.resolve@ @//ws1/zz.c@ @//depot/a/h.c@ 0 1 0 1 0 0 @//depot/a/h.c@ 1 \n"
    "@dv@ 11 @db.working@ @//ws1/g.c@ @//depot/a/G.c@ @ws1@ @alice@ 1 1 0 0 1 4 1700000004 1 00000000000000000000000000000000 10 0 0 0 @@ 0 \n"
    "@dv@ 11 @db.working@ @//ws1/q.c@ @//depot/a/q.c@ @ws1@ @alice@ 3 3 0 0 1 4 1700000004 1 00000000000000000000000000000000 10 0 0 0 @@ 0 \n"
    "@dv@ 11 @db.working@ @//ws1/p.c@ @//depot/a/p.c@ @ws1@ @alice@ 2 2 0 0 1 4 1700000004 0 00000000000000000000000000000000 10 0 0 0 @@ 0 \n"
    "@pv@ 1 @db.revcx@ 3 @//depot/a/g.c@ 1 0 \n"
    "@dv@ 1 @db.revcx@ 9 @//depot/a/z.c@ 1 0 \n"
    "@pv@ 3 @db.locks@ @//depot/a/f.c@ @ws1@ @alice@ 1 0 4 \n"
    "@pv@ 7 @db.changex@ 8 8 @ws1@ @alice@ 1700000008 0 @eight@ @//depot/...@ @@ @@ 1700000008 1700000008 @@ \n"
    "@pv@ 7 @db.changex@ 4 4 @ws1@ @alice@ 1700000004 0 @four@ @//depot/...@ @@ @@ 1700000004 1700000004 @@ \n"
    "@dv@ 7 @db.changex@ 7 7 @ws1@ @alice@ 1700000007 0 @seven@ @//depot/...@ @@ @@ 1700000007 1700000007 @@ \n"
    "@dv@ 7 @db.changex@ 6 6 @ws1@ @alice@ 1700000006 1 @six@ @//depot/...@ @@ @@ 1700000006 1700000006 @@ \n"
    "@pv@ 2 @db.changeidx@ @id5@ 5 \n"
    "@dv@ 2 @db.changeidx@ @orphan@ 9 \n"
    "@pv@ 10 @db.revhx@ @//depot/a/f.c@ 2 0 1 2 1700000002 1700000002 00000000000000000000000000000000 10 0 0 @//depot/a/f.c@ @1.2@ 0 \n"
    "@pv@ 10 @db.revhx@ @//depot/a/g.c@ 1 0 0 3 1700000003 1700000003 00000000000000000000000000000000 10 0 0 @//depot/a/g.c@ @1.1@ 0 \n"
    "@dv@ 10 @db.revhx@ @//depot/a/h.c@ 1 0 0 1 1700000001 1700000001 00000000000000000000000000000000 10 0 0 @//depot/a/h.c@ @1.1@ 0 \n"
    "@dv@ 10 @db.revhx@ @//depot/a/x.c@ 1 0 0 1 1700000001 1700000001 00000000000000000000000000000000 10 0 0 @//depot/a/x.c@ @1.1@ 0 \n"
    "@pv@ 10 @db.revdx@ @//depot/a/h.c@ 2 0 2 2 1700000002 1700000002 00000000000000000000000000000000 0 0 0 @//depot/a/h.c@ @1.2@ 0 \n"
    "@dv@ 10 @db.revdx@ @//depot/a/f.c@ 1 0 2 1 1700000001 1700000001 00000000000000000000000000000000 10 0 0 @//depot/a/f.c@ @1.1@ 0 \n"
    "@dv@ 2 @db.resolvex@ @//ws1/sh.c@ @//depot/a/h.c@ 0 1 0 1 0 0 @//depot/a/h.c@ 1 \n"
    "@dv@ 11 @db.workingx@ @//ws1/s.c@ @//depot/a/s.c@ @ws1@ @alice@ 1 1 0 0 1 11 1700000011 0 00000000000000000000000000000000 10 0 0 0 @@ 0 \n"
    "@dv@ 11 @db.workingx@ @//ws1/t2.c@ @//depot/a/t2.c@ @ws1@ @alice@ 1 1 0 0 1 8 1700000008 0 00000000000000000000000000000000 10 0 0 0 @@ 0 \n"
    "@dv@ 4 @db.have@ @//ws9/f.c@ @//depot/a/f.c@ 2 0 1700000002 \n"
    "@dv@ 10 @db.revbx@ @//arch/depot/a/F.c@ 7 0 1 2 1700000002 1700000002 00000000000000000000000000000000 10 0 0 @//arch/depot/a/F.c@ @1.7@ 0 \n"
    "@pv@ 0 @db.storagesx@ 0123456789ABCDEF0123456789ABCDEF 10 @//depot/a/s.c@ @1.11@ 0 \n"
    "@dv@ 0 @db.storagesx@ 00000000000000000000000000000000 5 @//depot/a/q.c@ @1.3@ 0 \n"
    "@dv@ 1 @db.label@ @lab1@ @//depot/a/g.c@ 9 \n"
    "@dv@ 2 @db.resolve@ @//ws1/p.c@ @//depot/a/h.c@ 0 1 0 1 0 256 @//depot/a/p.c@ 1 \n"
;

const char* const kCounts[] = {"1", "1", "1", "1", "1", "1", "1", "1", "1", "1", "2", "2", "0", "1",
                               "2", "1", "4", "2", "4", "2", "1", "1", "1", "1", "1", "2", "1"};

const std::string kNotChecked =
    "1 opened file of 1 client not checked: partitioned have lists whose partitions cannot be located.\n";
const std::string kWs2Warning =
    "karvex-db warning:\n\t1 opened file(s) of client 'ws2' not checked: its have list is partitioned (db.have.pt) "
    "and its partition cannot be located.\n";

TEST(KarvexDbCheck, EveryCheckFindsItsFaultsAndTheRepairsLeaveNone) {
  TempDir dir;
  std::string root = dir / "root";
  Replay(root, "1", Fixture("consistency_faults.jnl"));
  RunResult before = Db({"dump", root});

  RunResult r = Db({"check", root, "--fix", dir / "repairs.fix"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err.find("fatal"), std::string::npos) << r.err;
  for (int id = 0; id < 27; id++) EXPECT_EQ(CountOf(r.out, id), kCounts[id]) << "check " << id << "\n" << r.out;
  EXPECT_NE(r.out.find("\n38 inconsistencies found by 27 checks.\n" + kNotChecked), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\ncheck 12 db.working/db.have.pt: 0 inconsistencies, 1 not checked\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find(kWs2Warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("db.working/db.have.pt inconsistencies"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("db.revbx/db.rev inconsistencies found."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("db.have/db.domain inconsistencies found."), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileText(dir / "repairs.fix"), kExpectedFix);
  EXPECT_EQ(Db({"dump", root}).out, before.out) << "check changed the root";

  ASSERT_EQ(Db({"replay", root, dir / "repairs.fix"}).status, 0);
  r = Db({"check", root});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  for (int id = 0; id < 27; id++) EXPECT_EQ(CountOf(r.out, id), "0") << "check " << id << "\n" << r.out;
  EXPECT_NE(r.out.find("\n0 inconsistencies found by 27 checks.\n" + kNotChecked), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(kWs2Warning), std::string::npos) << r.err;
}

// The same records in a case-sensitive root: the names that differ only in
// case are other names, and the checks find them without partners.
TEST(KarvexDbCheck, NamesCompareUnderTheRootsCaseOrder) {
  TempDir dir;
  Replay(dir / "root", "0", Fixture("consistency_faults.jnl"));
  RunResult r = Db({"check", dir / "root", "--fix", dir / "repairs.fix"});
  EXPECT_EQ(r.status, 1) << r.err;
  struct {
    int id;
    const char* count;
  } const changed[] = {{3, "2"}, {6, "2"}, {15, "2"}, {17, "4"}, {18, "5"}, {23, "2"}};
  for (const auto& c : changed) EXPECT_EQ(CountOf(r.out, c.id), c.count) << "check " << c.id << "\n" << r.out;
  std::string fix = ReadFileText(dir / "repairs.fix");
  EXPECT_EQ(fix.substr(0, fix.find('\n')), "@vv@ 60 @karvex.fix@ 1 ");
  for (const char* line : {"@dv@ 4 @db.have@ @//ws1/F2.c@ @//depot/a/F.c@ 1 0 1700000001 \n",
                           "@pv@ 3 @db.locks@ @//depot/a/n.c@ @ws1@ @alice@ 0 1 4 \n",
                           "@pv@ 2 @db.changeidx@ @idA@ 1 \n@dv@ 2 @db.changeidx@ @IDA@ 1 \n",
                           "@dv@ 4 @db.have@ @//WS1/w.c@ @//depot/a/f.c@ 1 0 1700000001 \n"})
    EXPECT_NE(fix.find(line), std::string::npos) << line;
  // //ws1/g.c opened as //depot/a/G.c is deleted by check 11 (the client
  // has another revision), so check 15 puts no lock record for it.
  EXPECT_EQ(fix.find("@db.locks@ @//depot/a/G.c@"), std::string::npos) << fix;

  ASSERT_EQ(Db({"replay", dir / "root", dir / "repairs.fix"}).status, 0);
  r = Db({"check", dir / "root"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(KarvexDbCheck, UsageAndFailures) {
  TempDir dir;
  WriteFileText(dir / "file", "x");
  RunResult r = Db({"check", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: karvex-db check ROOT [--fix FILE] [--json]\n", 0), 0u) << r.out;
  struct {
    Strings args;
    int status;
    const char* message;
  } const cases[] = {
      {{"check"}, 2, "Usage: karvex-db check ROOT [--fix FILE]"},
      {{"check", dir.path(), "--fix"}, 2, "Usage: karvex-db check ROOT [--fix FILE]"},
      {{"check", dir.path(), "--fix", "a", "--fix", "b"}, 2, "Usage: karvex-db check ROOT [--fix FILE]"},
      {{"check", dir.path(), dir.path()}, 2, "Usage: karvex-db check ROOT [--fix FILE]"},
      {{"check", "--all", dir.path()}, 2, "Usage: karvex-db check ROOT [--fix FILE]"},
      {{"check", dir / "missing"}, 1, "is not a directory."},
      {{"check", dir / "file"}, 1, "is not a directory."},
      {{"check", dir.path()}, 1, "holds none of the tables the checks read."},
  };
  for (const auto& c : cases) {
    RunResult r = Db(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // A fix file that cannot be created fails the command.
  Replay(dir / "root", "1", Fixture("consistency_faults.jnl"));
  r = Db({"check", dir / "root", "--fix", dir / "no/such/dir/repairs.fix"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("repairs.fix"), std::string::npos) << r.err;
}

}  // namespace
