// The archive: parsing, writing byte for byte, check-in anywhere in the tree,
// removal, damaged archives, commit and locking, traces.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <random>

#include "lbr/msglbr.h"
#include "rcs_test_util.h"
#include "support/debug.h"
#include "support/osfile.h"

namespace {

using rcstest::CheckinFile;
using rcstest::OurText;
using rcstest::ReadFile;
using rcstest::WriteFile;

class RcsArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fixes the time zone, so that expected dates in the archive do not depend on the machine
    // running the tests.
    setenv("TZ", "UTC", 1);
    tzset();
    Tunables::Get().Set("rcs.nofsync=1");
  }
  // Tunables belong to the whole process. The reset also undoes values set inside a test, such as
  // lbr.rcs.locking, before the next one runs.
  void TearDown() override { Tunables::Get().ResetAll(); }
  // Names are passed to the archive without their ",v", which it appends itself; Archive() gives
  // the real file for direct access.
  std::string Base(const std::string& name = "f") { return dir_ / name; }
  std::string Archive(const std::string& name = "f") { return Base(name) + ",v"; }
  // Parses the archive (whole), expecting success.
  void Parse(RcsArchive* a, const std::string& name = "f") {
    // Opening without a revision parses to the end of the file, so each node has its text. A
    // failed assertion here leaves only this helper; the calling test goes on.
    Error e;
    a->Open(StrPtr(Base(name).c_str()), RCS_OPEN_READ, &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  }
  rcstest::ScratchDir dir_;
};

constexpr int64_t kDate = 1765720800;  // 2025.12.14.14.00.00 UTC

// The structure uses CR LF line ends, but the content keeps its own bytes: the LF inside the text
// stays alone, "a@b" is stored as "a@@b", and the missing final newline is not added. The
// permission check allows for root, whom access() lets write whatever the file mode.
TEST_F(RcsArchiveTest, FirstCheckinWritesTheExactBytes) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "a@b\nlast", &e, kDate)) << e.Text().Text();
  EXPECT_EQ(ReadFile(Archive()),
            "head     1.1;\r\naccess   ;\r\nsymbols  ;\r\nlocks    ;comment  @@;\r\n\r\n"
            "\r\n1.1\r\ndate     2025.12.14.14.00.00;  author qx;  state Exp;\r\n"
            "branches ;\r\nnext     ;\r\n"
            "\r\n\r\ndesc\r\n@@\r\n"
            "\r\n\r\n1.1\r\nlog\r\n@@\r\ntext\r\n@a@@b\nlast@\r\n");
  EXPECT_EQ(OurText(Base(), "1.1"), "a@b\nlast");
  // Read-only unless opened writable.
  EXPECT_EQ(access(Archive().c_str(), W_OK) == 0, getuid() == 0);
}

TEST_F(RcsArchiveTest, AdminEntriesRoundTrip) {
  // The input mixes two string forms. "%5" is followed by a newline and exactly five raw bytes,
  // "d@sc" and its newline, in which "@" is not doubled. The other strings are delimited by "@".
  WriteFile(Archive(),
            "head 1.2; branch 1.2.1; access alice bob; symbols rel:1.2 beta:1.1; "
            "locks alice:1.2; strict; comment @# @; expand @kv@; format binary; ext @x@\n"
            "1.2 date 2020.01.01.00.00.00; author a; state Exp; branches; next 1.1;\n"
            "1.1 date 99.01.01.00.00.00; author a; state Exp; branches; next;\n"
            "desc %5\nd@sc\n\n"
            "1.2 log @l@ text %4\nx@y\n\n1.1 log @@ text @d1 1\na1 1\nold\n@\n");
  RcsArchive a;
  Error e;
  // RCS_OPEN_WRITABLE is what leaves the committed file with write permission, checked in the last
  // line of this test.
  a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE | RCS_OPEN_WRITABLE, &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  EXPECT_EQ(a.Branch(), "1.2.1");
  // Symbols keep the order of the file, so "beta" is second although its revision is the lower
  // one.
  ASSERT_EQ(a.Symbols().size(), 2u);
  EXPECT_EQ(a.Symbols()[1].name, "beta");
  EXPECT_EQ(a.Symbols()[1].rev, "1.1");
  EXPECT_TRUE(a.Strict());
  a.Write(&e);
  a.Commit(&e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  std::string w = ReadFile(Archive());
  // Cuts out everything before the first revision entry. The "format" and "ext" phrases of the
  // input are accepted by the parser but are not part of what is written.
  EXPECT_EQ(w.substr(0, w.find("\r\n\r\n\r\n1.2")),
            "head     1.2;\r\nbranch   1.2.1;\r\naccess   alice bob;\r\nsymbols  rel:1.2 beta:1.1;\r\n"
            "locks    alice:1.2; strict;\r\ncomment  @# @;\r\nexpand   @kv@;");
  // The counted strings come back as "@" strings with "@" doubled.
  EXPECT_NE(w.find("desc\r\n@d@@sc\n@\r\n"), std::string::npos);
  EXPECT_NE(w.find("text\r\n@x@@y\n@\r\n"), std::string::npos);
  EXPECT_EQ(OurText(Base(), "1.2"), "x@y\n");
  EXPECT_EQ(OurText(Base(), "1.1"), "old\n");
  EXPECT_EQ(access(Archive().c_str(), W_OK), 0);
}

TEST_F(RcsArchiveTest, CheckinAboveAndBelowTheHead) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "one\ntwo\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.2", "one\n2\n", &e)) << e.Text().Text();
  {
    RcsArchive a;
    Parse(&a);
    EXPECT_EQ(a.Head(), "1.2");
    EXPECT_EQ(a.Find("1.2")->text.Value().String(), "one\n2\n");  // full text
    EXPECT_EQ(a.Find("1.1")->text.Value().String(), "d2 1\na2 1\ntwo\n");
  }
  // Below the head: into a new archive whose head is 1.2.
  ASSERT_TRUE(CheckinFile(Base("g"), "1.2", "top\n", &e));
  ASSERT_TRUE(CheckinFile(Base("g"), "1.1", "bottom\n", &e)) << e.Text().Text();
  RcsArchive g;
  Parse(&g, "g");
  EXPECT_EQ(g.Head(), "1.2");
  // A check-in below the head leaves the head alone and hangs the new revision on its next link.
  EXPECT_EQ(g.Find("1.2")->next, "1.1");
  EXPECT_EQ(OurText(Base("g"), "1.1"), "bottom\n");
  // Between two trunk revisions, and replacing an existing one.
  ASSERT_FALSE(CheckinFile(Base("g"), "1.1.5.1.1.1", "never\n", &e));
  EXPECT_TRUE(e.Contains(MsgLbr::NoBranchTo)) << e.Text().Text();
  EXPECT_TRUE(e.Contains(MsgLbr::CheckinFailed));
  // The expected failure has to be cleared, because the following check-ins use the same Error and
  // ought to start without one.
  e.Reset();
  ASSERT_TRUE(CheckinFile(Base("h"), "1.3", "three\n", &e));
  ASSERT_TRUE(CheckinFile(Base("h"), "1.1", "one\n", &e));
  // Lands between 1.3 and 1.1, so the script of 1.1, made against 1.3, has to be redone against
  // 1.2. Replacing 1.3 below does the same to the script of 1.2. Reading all three back shows
  // whether a neighbour was left with a stale script.
  ASSERT_TRUE(CheckinFile(Base("h"), "1.2", "two\n", &e));
  ASSERT_TRUE(CheckinFile(Base("h"), "1.3", "THREE\n", &e));
  for (auto [rev, text] : {std::pair{"1.1", "one\n"}, {"1.2", "two\n"}, {"1.3", "THREE\n"}}) {
    EXPECT_EQ(OurText(Base("h"), rev), text);
  }
}

TEST_F(RcsArchiveTest, CheckinOnBranches) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "base\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.2", "trunk\n", &e));
  // The first revision on a branch need not end in 1, which leaves room for an insertion before
  // it.
  ASSERT_TRUE(CheckinFile(Base(), "1.1.1.2", "b2\n", &e)) << e.Text().Text();
  ASSERT_TRUE(CheckinFile(Base(), "1.1.1.1", "b1\n", &e)) << e.Text().Text();  // before the first
  ASSERT_TRUE(CheckinFile(Base(), "1.1.1.3", "b3\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.1.2.1", "c1\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.1.1.2.1.1", "d1\n", &e)) << e.Text().Text();
  // Replacing a revision that has a branch keeps the branch's text.
  ASSERT_TRUE(CheckinFile(Base(), "1.1.1.2", "B2\n", &e));
  const std::pair<const char*, const char*> want[] = {
      {"1.1", "base\n"}, {"1.2", "trunk\n"}, {"1.1.1.1", "b1\n"}, {"1.1.1.2", "B2\n"},
      {"1.1.1.3", "b3\n"}, {"1.1.2.1", "c1\n"}, {"1.1.1.2.1.1", "d1\n"}};
  for (auto [rev, text] : want) EXPECT_EQ(OurText(Base(), rev), text) << rev;
  RcsArchive a;
  Parse(&a);
  ASSERT_EQ(a.Find("1.1")->branches.size(), 2u);
  EXPECT_EQ(a.Find("1.1")->branches[0], "1.1.1.1");
  // Tree order: the trunk chain, then branches in list order.
  std::string order;
  for (size_t i = 0; i < a.NodeCount(); i++) order += a.Node(i)->num.String() + " ";
  EXPECT_EQ(order, "1.2 1.1 1.1.1.1 1.1.1.2 1.1.1.3 1.1.1.2.1.1 1.1.2.1 ");
  // "1.1.1" names a branch and not a revision, "1.3.1.1.1.1" has no parent here, and "x" is no
  // number at all.
  for (const char* bad : {"1.1.1", "1.3.1.1.1.1", "x"}) {
    Error be;
    EXPECT_FALSE(CheckinFile(Base(), bad, "z\n", &be)) << bad;
    EXPECT_TRUE(be.Contains(MsgLbr::CheckinFailed) || be.Contains(MsgLbr::BadCheckinRevision)) << bad;
  }
}

TEST_F(RcsArchiveTest, EarlyStopForTrunkReads) {
  Error e;
  // Each text is its own revision number, so reading the wrong revision shows at once.
  for (const char* r : {"1.1", "1.2", "1.3"}) ASSERT_TRUE(CheckinFile(Base(), r, std::string(r) + "\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.1.1.1", "br\n", &e));
  RcsArchive a;
  // Naming a revision at open lets the parser stop early. Texts are stored from the head down, so
  // 1.3 and 1.2 are enough to rebuild 1.2.
  a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ, &e, "1.2");
  ASSERT_FALSE(e.IsFailure());
  EXPECT_TRUE(a.Find("1.2")->hasText);
  EXPECT_FALSE(a.Find("1.1")->hasText);  // parsing stopped after 1.2
  StrBuf t;
  a.ReadText("1.2", &t, &e);
  EXPECT_EQ(t.String(), "1.2\n");
  RcsArchive b;
  b.Open(StrPtr(Base().c_str()), RCS_OPEN_READ, &e, "1.1.1.1");
  // A branch revision is rebuilt from the trunk revision it leaves, so the parser has to go on
  // past 1.2 until 1.1 has its text as well.
  EXPECT_TRUE(b.Find("1.1")->hasText);
  b.ReadText("1.1.1.1", &t, &e);
  EXPECT_EQ(t.String(), "br\n");
}

TEST_F(RcsArchiveTest, MissingRevisionsAndBranches) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "a\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.2", "b\n", &e));
  struct Case { const char* rev; MessageDef msg; };
  const Case cases[] = {{"1.3", MsgLbr::NoSuchRevision},
                        {"1.1.5.1", MsgLbr::NoSuchBranch},
                        {"1.0", MsgLbr::NoRevisionAfter},
                        {"2.1", MsgLbr::NoSuchRevision}};
  for (const Case& c : cases) {
    RcsArchive a;
    Parse(&a);
    Error re;
    EXPECT_EQ(a.ReadRevision(c.rev, &re), nullptr);
    EXPECT_TRUE(re.Contains(c.msg)) << c.rev << ": " << re.Text().Text();
    EXPECT_TRUE(re.Contains(MsgLbr::CheckoutFailed));
  }
  RcsArchive a;
  Parse(&a);
  Error re;
  a.ReadRevision("1.1.5.1", &re);
  EXPECT_NE(re.Text().String().find("RCS no such branch 1.1.5!"), std::string::npos) << re.Text().Text();
}

// Damaged archives: each reports its message, never crashes, never writes.
TEST_F(RcsArchiveTest, DamagedArchivesReportTheirMessage) {
  // These pieces joined in order make a valid archive with head 1.2 and an older 1.1. Most cases
  // damage or replace one piece, so that the expected message can be traced to it.
  const std::string admin = "head 1.2; access; symbols; locks; comment @@;\n";
  const std::string d12 = "1.2 date 1.1; author a; state Exp; branches; next 1.1;\n";
  const std::string d11 = "1.1 date 1.1; author a; state Exp; branches; next;\n";
  const std::string texts = "desc @@\n1.2 log @@ text @a\nb\n@\n1.1 log @@ text @d1 1\n@\n";
  struct Case { std::string text; std::string rev; MessageDef msg; };
  // Some pairs need the chain to see the damage: in the Loop case 1.2 names itself as next, and in
  // the RevisionMissing case it names 1.1, which has no entry. The last two have well-formed
  // archives whose edit scripts are wrong: one deletes far more lines than the text has, the other
  // uses a command that is neither "a" nor "d".
  const Case cases[] = {
      {admin + d12 + d11 + "desc @@\n1.2 log @@ text @a\nb", "1.2", MsgLbr::EofInString},
      {admin + d12 + d11 + texts + "1.9 log @@ text @@\n", "1.1", MsgLbr::LogWithoutRevision},
      {admin + d12 + d11 + texts + "1.9 log @@ text @@\n", "1.1", MsgLbr::NoSuchRevision},
      {admin + d12 + d11 + texts + "junk", "1.1", MsgLbr::ExpectedEof},
      {admin + d12 + d11 + "bogus @@\n", "1.1", MsgLbr::ExpectedDesc},
      {"head 1.2; branch junk;", "1.1", MsgLbr::ExpectedOptionalRev},
      {"head 1.2; access a:;", "1.1", MsgLbr::Expected},
      {"head 1.2; access @x@;", "1.1", MsgLbr::ExpectedSemicolon},
      {"head; desc @@", "1.1", MsgLbr::Expected},
      {admin + "1.2 date 1.1; author 42; state Exp;", "1.1", MsgLbr::Expected},
      {admin + "1.2 date 1.1; author a; state Exp; branches; next x;", "1.1", MsgLbr::ExpectedOptionalRev},
      {admin + "1.2 date 1.1; author a; state Exp; branches; next 1.2;\ndesc @@\n1.2 log @@ text @a\n@\n",
       "1.1", MsgLbr::Loop},
      {admin + "1.2 date 1.1; author a; state Exp; branches; next 1.1;\ndesc @@\n1.2 log @@ text @a\n@\n",
       "1.1", MsgLbr::RevisionMissing},
      {admin + d12 + d11 + "desc @@\n1.2 log @@ text @a\n@\n1.1 log @@ text @d2 999999999\n@\n", "1.1",
       MsgLbr::PieceDeleteBogus},
      {admin + d12 + d11 + "desc @@\n1.2 log @@ text @a\n@\n1.1 log @@ text @?1 1\n@\n", "1.1",
       MsgLbr::EditLineBogus},
  };
  for (const Case& c : cases) {
    WriteFile(Archive(), c.text);
    RcsArchive a;
    Error e;
    a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ, &e);
    // Damage may surface while parsing or only when the revision is rebuilt. The read is tried
    // only after a good parse, and both steps report into the same Error.
    if (!e.IsFailure()) a.ReadRevision(StrPtr(c.rev.c_str()), &e);
    EXPECT_TRUE(e.Contains(c.msg)) << c.text << "\n=> " << e.Text().Text();
  }
  // A delta entry without its text is not written back as an empty text.
  WriteFile(Archive(), admin + d12 + d11 + "desc @@\n1.2 log @@ text @a\n@\n");
  // Here 1.1 has its delta entry but no log and text. Checking in 1.3 would rewrite the whole
  // archive, so it has to be refused and the file has to keep these exact bytes.
  const std::string damaged = ReadFile(Archive());
  Error we;
  EXPECT_FALSE(CheckinFile(Base(), "1.3", "new\n", &we));
  EXPECT_TRUE(we.Contains(MsgLbr::RevisionMissing)) << we.Text().Text();
  EXPECT_EQ(ReadFile(Archive()), damaged);

  // The parse error carries the line reached (exact at rcs level 2).
  WriteFile(Archive(), admin + d12 + d11 + "desc @x\ny\n@\n\n1.2 log\n@@ text @@ 1.1 x");
  // Raising the level also turns on trace output, so a callback that discards it is installed
  // first. Both settings outlive the archive and are put back right after the open.
  SetDebugOverride(DT_RCS, 2);
  QXDebugConfig quiet;
  quiet.SetCallback([](void*, const StrPtr&) {}, nullptr);
  QXDebugConfig::Install(&quiet);
  RcsArchive a;
  Error e;
  a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ, &e);
  QXDebugConfig::Install(nullptr);
  SetDebugOverride(DT_RCS, -1);
  EXPECT_NE(e.Text().String().find("RCS parse error at line 9!"), std::string::npos) << e.Text().Text();
  EXPECT_NE(e.Text().String().find("RCS expected log, got name!"), std::string::npos) << e.Text().Text();
}

TEST_F(RcsArchiveTest, ByteDamageNeverCrashes) {
  Error e;
  // The texts cover a missing final newline, an "@", a CR LF and an empty text, the last one on a
  // branch.
  std::string texts[] = {"a\nb\nc\n", "a\nB\nc\nd", "x@y\r\nb\n", ""};
  const char* revs[] = {"1.1", "1.2", "1.3", "1.2.1.1"};
  for (int i = 0; i < 4; i++) ASSERT_TRUE(CheckinFile(Base(), revs[i], texts[i], &e));
  const std::string good = ReadFile(Archive());
  unsigned seed = std::random_device{}();
  // The seed differs on each run, and the trace prints it with a failure so that the run can be
  // repeated.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 300; i++) {
    std::string bad = good;
    // Three kinds of damage take turns: cutting the file short, possibly to nothing; changing one
    // byte, where XOR with 1 to 255 can never leave it as it was; and putting in one of eight
    // characters that matter to the syntax.
    switch (i % 3) {
      case 0: bad.resize(rng() % bad.size()); break;
      case 1: bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255); break;
      default: bad[rng() % bad.size()] = "@;:\n 0.9"[rng() % 8]; break;
    }
    WriteFile(Archive(), bad);
    for (const char* r : revs) {
      RcsArchive a;
      Error de;
      // Asking for a revision makes the parser stop at different depths for the same damage. The
      // read follows even when the open failed, so it has to cope with an archive that is only
      // partly parsed.
      a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ, &de, StrPtr(r));
      StrBuf out;
      a.ReadText(StrPtr(r), &out, &de);
      // Either a text or a reported failure; the archive file is untouched.
      if (de.IsFailure()) { EXPECT_GT(de.MessageCount(), 0); }
    }
    EXPECT_EQ(ReadFile(Archive()), bad);
  }
}

TEST_F(RcsArchiveTest, FailedCheckinLeavesTheArchiveUntouched) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "a\n", &e));
  const std::string before = ReadFile(Archive());
  RcsArchive a;
  a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
  // The empty string before "Exp" is the author, which is refused.
  a.CheckinText("1.2", "b\n", "content", "", "Exp", 0, &e);
  EXPECT_TRUE(e.Contains(MsgLbr::AuthorStateEmpty));
  EXPECT_TRUE(e.Contains(MsgLbr::CheckinFailed));
  // Write and Commit are called on purpose with an Error that already failed; they must then leave
  // the file alone.
  a.Write(&e);
  a.Commit(&e);
  a.Close();
  EXPECT_EQ(ReadFile(Archive()), before);
  Error fe;
  RcsArchive b;
  b.Open(StrPtr(Base().c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &fe);
  // The content is to come from a file that does not exist. The message must name that file
  // together with the revision.
  b.Checkin("1.2", StrPtr((dir_ / "missing").c_str()), "qx", "Exp", 0, &fe);
  EXPECT_NE(fe.Text().String().find("RCS checkin " + (dir_ / "missing") + "#1.2 failed!"), std::string::npos)
      << fe.Text().Text();
  b.Close();
  EXPECT_EQ(ReadFile(Archive()), before);
  // No temporary file is left behind.
  std::string listing;
  rcstest::Run("ls -A " + rcstest::Quote(dir_.path()), &listing);
  // The listing includes names starting with a dot, so a hidden temporary would show too. It is
  // taken after both archives are closed.
  EXPECT_EQ(listing, "f,v\n");
}

TEST_F(RcsArchiveTest, CommitMakesDirectoriesAndReportsFailures) {
  Error e;
  // None of the directories a, b and c exists yet; the check-in has to create the whole chain.
  std::string deep = dir_ / "a/b/c/file";
  ASSERT_TRUE(CheckinFile(deep, "1.1", "x\n", &e)) << e.Text().Text();
  EXPECT_EQ(OurText(deep, "1.1"), "x\n");
  WriteFile(dir_ / "plain", "not a directory");
  Error me;
  // A component of this path is a regular file, so no directory can be made below it.
  EXPECT_FALSE(CheckinFile(dir_ / "plain/sub/file", "1.1", "x\n", &me));
  EXPECT_TRUE(me.Contains(MsgLbr::CantMakeDirectory)) << me.Text().Text();
}

TEST_F(RcsArchiveTest, Removal) {
  Error e;
  for (const char* r : {"1.1", "1.2", "1.3"}) ASSERT_TRUE(CheckinFile(Base(), r, std::string(r) + "\n", &e));
  // Each removal works on a freshly opened archive and is committed, so the next one starts from
  // what is on disk. Write and Commit also run after a failed Remove, with the failure already in
  // re.
  auto remove = [&](const char* rev) {
    RcsArchive a;
    Error re;
    a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &re);
    a.Remove(rev, &re);
    a.Write(&re);
    a.Commit(&re);
    return re;
  };
  EXPECT_TRUE(remove("1.7").Contains(MsgLbr::NoRevisionToDelete));
  EXPECT_FALSE(remove("1.2").IsFailure());  // 1.1 after it is alive: state only
  {
    RcsArchive a;
    Parse(&a);
    // The entry has to stay because 1.1 is rebuilt through the text of 1.2; dropping it would
    // break the chain from 1.3 to 1.1.
    EXPECT_EQ(a.Find("1.2")->state, "deleted");
    EXPECT_EQ(a.NodeCount(), 3u);
  }
  EXPECT_FALSE(remove("1.1").IsFailure());  // 1.1 alone is dropped...
  {
    RcsArchive a;
    Parse(&a);
    EXPECT_EQ(a.NodeCount(), 3u - 1);
    // 1.1 was the end of the chain and nothing was built on it, so its entry could go. 1.2 is now
    // the end, still present and marked deleted.
    EXPECT_EQ(a.Find("1.2")->next, "");
    EXPECT_EQ(OurText(Base(), "1.3"), "1.3\n");
  }
  EXPECT_FALSE(remove("1.2").IsFailure());  // ...and now 1.2 with it
  EXPECT_FALSE(remove("1.3").IsFailure());  // everything deleted: the file goes
  EXPECT_FALSE(rcstest::FileExists(Archive()));
}

TEST_F(RcsArchiveTest, LockingWithAContext) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "x\n", &e));
  std::string lockDir = dir_ / "locks";
  ASSERT_EQ(mkdir(lockDir.c_str(), 0700), 0);
  RcsFileLockContext ctx(StrPtr(lockDir.c_str()));
  // Returns -2 when the lock directory is empty, and otherwise the result of trying an exclusive
  // lock without waiting: 1 while somebody holds it, 0 when it was free. The listing is expected
  // to hold one name, whose final newline is cut off.
  auto tryLock = [&]() {
    std::string listing;
    rcstest::Run("ls " + rcstest::Quote(lockDir), &listing);
    if (listing.empty()) return -2;  // no lock file
    OsFile f;
    Error le;
    f.Open(StrPtr((lockDir + "/" + listing.substr(0, listing.size() - 1)).c_str()), true, false, &le);
    return f.Lock(OsFile::LOCK_EXCLUSIVE_TRY, &le);
  };
  {
    RcsArchive a;  // lbr.rcs.locking is 0: no lock taken
    // Passing a context is not enough to lock; the tunable decides, and it is looked at for each
    // open.
    a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &e, StrPtr(), &ctx);
    EXPECT_EQ(tryLock(), -2);
  }
  Tunables::Get().Set("lbr.rcs.locking=1");
  {
    RcsArchive a;
    a.Open(StrPtr(Base().c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &e, StrPtr(), &ctx);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    EXPECT_EQ(tryLock(), 1);  // held
  }
  // The archive went out of scope at the brace above. A result of 0 and not -2 also shows that the
  // lock file itself remains in the directory after the release.
  EXPECT_EQ(tryLock(), 0);  // released at close
  RcsFileLockContext broken(StrPtr((dir_ / "no/such/dir").c_str()));
  RcsArchive b;
  // This open is for reading only, so the failure shows that readers take the lock as well.
  b.Open(StrPtr(Base().c_str()), RCS_OPEN_READ, &e, StrPtr(), &broken);
  EXPECT_TRUE(e.Contains(MsgLbr::LockFailed)) << e.Text().Text();
}

TEST_F(RcsArchiveTest, DebugTraces) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "a\nb\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.2", "b\nc\n", &e));
  std::string trace;
  QXDebugConfig cfg;
  // The callback gathers every traced line in one string through its user pointer, so the search
  // below finds a piece wherever it was logged.
  cfg.SetCallback([](void* user, const StrPtr& line) { *static_cast<std::string*>(user) += line.String(); },
                  &trace);
  QXDebugConfig::Install(&cfg);
  SetDebugOverride(DT_RCS, 4);
  // Rebuilding 1.1 from the head produces the edit traces: "b", "c" becomes "a", "b" by adding one
  // line before the first, hence "a0,1". The check-in that follows supplies the write and commit
  // lines.
  OurText(Base(), "1.1");
  ASSERT_TRUE(CheckinFile(Base(), "1.3", "c\n", &e));
  SetDebugOverride(DT_RCS, -1);
  QXDebugConfig::Install(nullptr);
  for (const char* want : {"*** - archive header - ***", "*** - revision logs - ***", "rcsVfile (read) ",
                           "rev 1.2 = ", "rev cmp 1.1 1.2: DOWN", "applying edit for 1.1: ",
                           "action a0,1 curlin 1", ": author: qx", ": text: ", "rcsVfile (write) ",
                           "checkin new 1.3 following none", "committing changes to "}) {
    EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
  }
}

TEST_F(RcsArchiveTest, NeighboursKeepTheirBytes) {
  // Check-ins around a CR LF revision rebuild it byte for byte: only the
  // reader's delivery turns CR LF into LF.
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "dos\r\nline\r\n", &e));
  ASSERT_TRUE(CheckinFile(Base(), "1.3", "unix\n", &e));
  // Going in between 1.3 and 1.1 forces the archive to rebuild 1.1 and store a new script for it.
  // If that used text with its line ends already converted, the CR bytes of 1.1 would be lost.
  ASSERT_TRUE(CheckinFile(Base(), "1.2", "dos\r\nmiddle\n", &e));
  RcsArchive a;
  Parse(&a);
  for (auto [rev, raw] : {std::pair{"1.1", "dos\r\nline\r\n"}, {"1.2", "dos\r\nmiddle\n"}}) {
    StrBuf t;
    // The last argument asks for the stored bytes; the call without it below gives the converted
    // form.
    a.ReadText(rev, &t, &e, true);
    EXPECT_EQ(t.String(), raw) << rev;
    a.ReadText(rev, &t, &e);
    EXPECT_EQ(t.String(), rcstest::CrLfToLf(raw)) << rev;
  }
  EXPECT_EQ(a.Find("1.1")->text.Value().String(), "d2 1\na2 1\nline\r\n");
}

TEST_F(RcsArchiveTest, CaseFoldAndRemoveFlag) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base("lower"), "1.1", "x\n", &e));
  // The lower-cased name is tried first (names are relative to a root).
  char cwd[4096];
  // Going into the scratch directory allows a bare "LOWER" to be opened, so folding cannot alter
  // the directory's own name. The old directory is restored before the results are asserted, so a
  // failure there does not leave later tests in the wrong place.
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  RcsArchive a;
  a.Open("LOWER", RCS_OPEN_READ, &e, StrPtr(), nullptr, true);
  RcsArchive plain;
  Error pe;
  // The same name without folding has to fail, which needs a file system that tells upper from
  // lower case.
  plain.Open("LOWER", RCS_OPEN_READ, &pe);
  ASSERT_EQ(chdir(cwd), 0);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  EXPECT_EQ(a.FileName().String(), "lower,v");
  EXPECT_TRUE(pe.IsFailure());
  RcsArchive b;
  // With RCS_OPEN_REMOVE the usual Write and Commit end in deleting the archive instead of
  // replacing it.
  b.Open(StrPtr(Base("lower").c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE | RCS_OPEN_REMOVE, &e);
  b.Write(&e);
  b.Commit(&e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  EXPECT_FALSE(rcstest::FileExists(Archive("lower")));
  std::string listing;
  rcstest::Run("ls -A " + rcstest::Quote(dir_.path()), &listing);
  EXPECT_EQ(listing, "");
}

// Model test: random check-ins anywhere in the tree (new heads, gaps below
// the head, replacements, new and existing branches), each committed and
// reopened, against a map of the texts.
TEST_F(RcsArchiveTest, RandomCheckinsMatchTheModel) {
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Maps each revision to the last text checked in under it, so a replacement overwrites the entry
  // just as it should in the archive.
  std::map<std::string, std::string> model;
  int top = 0;
  auto text = [&]() {
    std::string t;
    // Between 0 and 11 lines, and one text in four ends without a newline. An empty text is
    // therefore possible.
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; i++) {
      static const char* const kLines[] = {"a\n", "b\n", "@\n", "c@@d\r\n", "\n", "x y z\n"};
      t += kLines[rng() % 6];
    }
    if (rng() % 4 == 0) t += "tail";
    return t;
  };
  auto pick = [&]() -> std::string {
    std::vector<std::string> revs;
    for (auto& [r, t] : model) revs.push_back(r);
    // The first pick must be a trunk revision, as there is nothing yet to replace or branch from.
    // Later, branches are picked twice as often as each other choice, since both 3 and 4 reach the
    // default.
    switch (revs.empty() ? 0 : rng() % 5) {
      // Moving up by two leaves a gap: from 0 it gives 1.2, and 1.1 stays free for the next case
      // to fill later.
      case 0: top += 1 + static_cast<int>(rng() % 2); return "1." + std::to_string(top);
      case 1: {  // a gap below the head, when there is one
        for (int k = 1; k < top; k++)
          if (!model.count("1." + std::to_string(k))) return "1." + std::to_string(k);
        top++;
        return "1." + std::to_string(top);
      }
      case 2: return revs[rng() % revs.size()];  // replace
      default: {  // on a branch of an existing revision
        std::string at = revs[rng() % revs.size()];
        std::string branch = at + "." + std::to_string(1 + rng() % 2) + ".";
        int k = 1;
        while (model.count(branch + std::to_string(k))) k++;
        // k is the first free number on the branch. Adding one sometimes skips it, so a later pick
        // can insert before an existing revision; if k + 1 is already taken, the check-in replaces
        // it.
        return branch + std::to_string(k + static_cast<int>(rng() % 2));
      }
    }
  };
  for (int step = 0; step < 120; step++) {
    std::string rev = pick();
    std::string t = text();
    Error e;
    ASSERT_TRUE(CheckinFile(Base(), rev, t, &e)) << "step " << step << " " << rev << ": " << e.Text().Text();
    model[rev] = t;
    // The full comparison runs on steps 14, 29 and so on up to 119, eight times in all, while each
    // step still has to check in without failure.
    if (step % 15 != 14) continue;
    RcsArchive a;
    Parse(&a);
    ASSERT_EQ(a.NodeCount(), model.size());
    for (auto& [r, want] : model) {
      StrBuf got;
      // Reads the raw bytes, because some generated lines end in CR LF and the model keeps them
      // that way.
      a.ReadText(StrPtr(r.c_str()), &got, &e, true);
      ASSERT_EQ(got.String(), want) << "step " << step << " rev " << r;
    }
  }
}

TEST_F(RcsArchiveTest, DatesBefore2000UseTwoDigitYears) {
  Error e;
  ASSERT_TRUE(CheckinFile(Base(), "1.1", "x\n", &e, 915148800));  // 1999-01-01
  RcsArchive a;
  Parse(&a);
  // The century is dropped for years before 2000, so 1999 is stored as "99", while the later date
  // in the first test keeps all four digits.
  EXPECT_EQ(a.Find("1.1")->date, "99.01.01.00.00.00");
}

}  // namespace
