// The archive extraction and the storage rebuild through the real karvex,
// on a source root built from tests/fixtures/lbr_source.jnl plus an
// archive tree holding every local kind: RCS archives made by our engine
// and by GNU ci, ",d/" revision files, gzip files made by gzip, ",t"
// files, a graph file, tiny.db records. Target archives are read back with
// GNU co and gzip. Every test checks that the source root is left byte for
// byte.
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "lbr/lbr.h"
#include "lbr/rcsarchive.h"
#include "tests/e2e/e2e.h"

namespace {

// Its users take sizeof minus one or compare it as a C string, so the closing NUL is not part of
// the record: 12 bytes are stored.
const char kTiny[] = "tiny record\n";
// Holds a NUL after "BIN1", so a copy that treats content as a C string would lose the last bytes.
const char kBin1[] = "BIN1\0\1\2";
const char kBin2[] = "BIN2 second\n";

// The length is given because the one-argument constructor would stop at the NUL and yield 4 bytes
// instead of 7.
std::string Bin1() { return std::string(kBin1, 7); }

// Follows symbolic links and takes any failure of stat as absence, so a dangling link counts as
// not existing.
bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Takes the name of a file, not of a directory: the directories leading to it are made and the
// last component is left for the caller to create. A failed ASSERT returns from this helper only,
// and the caller goes on.
void MakeDirs(const std::string& file) {
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(StrPtr(file));
  Error e;
  f->MkDir(&e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
}

// Replaces a file that is already there. Binary mode and the string's own length keep NUL bytes
// intact.
void WriteBytes(const std::string& path, const std::string& bytes) {
  MakeDirs(path);
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string, so an expected text has to be non-empty
// for a comparison to show that the file exists.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Packs through a scratch file, which is overwritten on each use and stays behind. With -n gzip
// stores neither name nor time, so the result depends on the content alone. EXPECT is used since
// ASSERT cannot return from a function that has a value.
std::string Gzip(const std::string& bytes, const std::string& scratch) {
  WriteBytes(scratch, bytes);
  RunResult r = RunProgram({"/usr/bin/gzip", "-n", "-c", scratch});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Unpacks to standard output, so the archive under test stays in place.
std::string Gunzip(const std::string& path) {
  RunResult r = RunProgram({"/usr/bin/gzip", "-d", "-c", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

// Our engine's check-ins of texts as revisions 1.1, 1.2, ...
void EngineArchive(const std::string& base, const std::vector<std::string>& texts) {
  // The base name carries no ",v"; the archive appears as base plus ",v", the name the tests read.
  MakeDirs(base);
  for (size_t i = 0; i < texts.size(); i++) {
    // A fresh archive object for each text: every check-in after the first has to read back what
    // the previous commit left on disk.
    Error e;
    RcsArchive a;
    a.Open(StrPtr(base), RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
    StrBuf rev;
    rev << "1." << static_cast<int>(i + 1);
    // The index is added to the date so that later revisions have later check-in dates: 1.1 gets
    // 1700000000, 1.2 gets 1700000001.
    a.CheckinText(rev, StrPtr(texts[i]), StrPtr(base), "qx", "Exp", 1700000000 + i, &e);
    a.Write(&e);
    a.Commit(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  }
}

// GNU ci's check-ins of texts as revisions 1.1, 1.2, ...
void GnuArchive(const std::string& base, const std::vector<std::string>& texts, const std::string& work) {
  MakeDirs(base);
  for (size_t i = 0; i < texts.size(); i++) {
    WriteBytes(work, texts[i]);
    std::string rev = "-r1." + std::to_string(i + 1);
    // With -l the new revision stays locked and the work file stays in place, which the next round
    // needs to check in its successor. The description and log message are given here so that ci
    // does not ask for them.
    RunResult r = RunProgram({"/usr/bin/ci", "-q", "-l", rev, "-t-sample", "-mlog", work, base + ",v"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
}

// A failure is returned as text instead of being asserted, so the comparison in the calling test
// fails and prints co's own message.
std::string Co(const std::string& archive, const std::string& rev) {
  RunResult r = RunProgram({"/usr/bin/co", "-q", "-p" + rev, archive});
  return r.status == 0 ? r.out : "<co failed: " + r.err + ">";
}

// Revision numbers an archive holds, as rlog lists them.
std::vector<std::string> Revisions(const std::string& archive) {
  RunResult r = RunProgram({"/usr/bin/rlog", archive});
  std::vector<std::string> out;
  std::istringstream in(r.out);
  std::string line;
  // The number ends at the first blank or tab, because rlog adds a note to a locked revision:
  // "revision 1.2", a tab and "locked by: ..." gives "1.2".
  while (std::getline(in, line))
    if (line.rfind("revision ", 0) == 0) out.push_back(line.substr(9, line.find_first_of(" \t", 9) - 9));
  // rlog lists the newest revision first. The sort is by text, which suits the single-digit
  // numbers here; "1.10" would come before "1.2".
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a new source root for each test and compares it with a snapshot afterwards. A test that
// changes the source on purpose has to take the snapshot again before it runs karvex.
class LbrSplit : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    tgt = dir / "tgt";
    ReplayFixtures(src, fixtures);
    BuildArchives();
  }
  // Runs after a test that an ASSERT has ended early as well, so the source is also checked after
  // failed runs.
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  void BuildArchives() {
    const std::string d = src + "/depot/main/";
    EngineArchive(d + "t.c", {"alpha\n", "alpha\nbeta\n", "alpha\nbeta\ngamma\n"});
    GnuArchive(d + "g.c", {"one\n", "one\ntwo\n"}, dir / "work/g.c");
    // Has a second revision that the target must lack, which shows that only the revision in use
    // was extracted.
    EngineArchive(src + "/depot/old/base.c", {"base\n", "base\nmore\n"});
    EngineArchive(d + "del.c", {"del\n"});
    // The keyword stays unexpanded in the archive; the storage rebuild test computes its digest
    // from exactly this text.
    EngineArchive(d + "shk.c", {"key $Id$\n"});
    WriteBytes(d + "bin.dat,d/1.1.gz", Gzip(Bin1(), dir / "work/b1"));
    WriteBytes(d + "bin.dat,d/1.2.gz", Gzip(kBin2, dir / "work/b2"));
    WriteBytes(d + "f.bin,d/1.1", "full file\n");
    WriteBytes(d + "tmp.o,t", "tempobj\n");
    ::chmod((d + "tmp.o,t").c_str(), 0444);  // reading must not change it
    WriteBytes(d + "ct.bin.gz", Gzip("comp tempobj\n", dir / "work/ct"));
    WriteBytes(d + "un.bin,d/1.1.gz", Gzip("uncompressed kind\n", dir / "work/un"));
    WriteBytes(d + "gp.pack", "graph pack\n");
    // Only 1.2 is made. Revision 1.1 counts as purged, so the extraction must succeed without its
    // file.
    WriteBytes(d + "pur.bin,d/1.2", "after purge\n");
    WriteBytes(d + "sh.c,d/1.1", "shelved\n");
    // tiny.db through the table kind's own check-in.
    Error e;
    // The default mode test opens the target's record with these same names, so the two calls must
    // be changed together.
    auto l = Lbr::Create(LBR_DB, "//depot/main/tiny.txt", StrPtr(src), "depot/main/tiny.txt", "1.1", &e);
    l->Open(LBR_OPEN_WRITE, &e);
    l->Write(kTiny, static_cast<int>(sizeof kTiny - 1), &e);
    l->Close(&e);
    // The check-in comes after the close, once the content is complete. The calls share one Error,
    // which is tested after the last of them.
    l->Checkin(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    // Must stay the last step, since whatever is added to the source later would be taken for a
    // change made by karvex.
    before = Snapshot(src);
  }

  // Returns the result unchecked, as some tests expect a failure. The target is always tgt, so a
  // second call in the same test meets what the first one left unless the test removes it.
  RunResult Split(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-r", src, "-t", tgt, "-m", FixturePath("lbr.map")};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKarvex(args);
  }

  TempDir dir;
  std::string src, tgt;
  // Derived fixtures add their journals in the constructor, which gtest runs before SetUp replays
  // the list.
  std::vector<std::string> fixtures = {"lbr_source.jnl"};
  std::map<std::string, std::string> before;
};

TEST_F(LbrSplit, DefaultModeCopiesEveryLocalKind) {
  RunResult r = Split();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Done."), std::string::npos);
  const std::string s = src + "/depot/main/", t = tgt + "/depot/main/";
  // Archives of their own depot file: copied whole, byte for byte.
  for (const char* f : {"t.c,v", "g.c,v", "del.c,v"})
    EXPECT_EQ(ReadBytes(t + f), ReadBytes(s + f)) << f;
  // A lazy copy of another path's archive: only the revision it uses,
  // shared by two records and checked in once.
  EXPECT_EQ(Revisions(tgt + "/depot/old/base.c,v"), std::vector<std::string>{"1.1"});
  EXPECT_EQ(Co(tgt + "/depot/old/base.c,v", "1.1"), "base\n");
  // Per-revision kinds.
  for (const char* f : {"bin.dat,d/1.1.gz", "bin.dat,d/1.2.gz", "ct.bin.gz"})
    EXPECT_EQ(RunProgram({"/usr/bin/gzip", "-t", t + f}).status, 0) << f;
  EXPECT_EQ(Gunzip(t + "bin.dat,d/1.1.gz"), Bin1());
  EXPECT_EQ(Gunzip(t + "bin.dat,d/1.2.gz"), kBin2);
  EXPECT_EQ(Gunzip(t + "ct.bin.gz"), "comp tempobj\n");
  // Compared while still packed: for this file the gzip bytes are themselves the content, as the
  // administrator's print of un.bin shows.
  EXPECT_EQ(ReadBytes(t + "un.bin,d/1.1.gz"), ReadBytes(s + "un.bin,d/1.1.gz"));
  EXPECT_EQ(ReadBytes(t + "f.bin,d/1.1"), "full file\n");
  EXPECT_EQ(ReadBytes(t + "tmp.o,t"), "tempobj\n");
  struct stat st;
  ASSERT_EQ(::stat((s + "tmp.o,t").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u) << "the source's mode changed";
  EXPECT_EQ(ReadBytes(t + "gp.pack"), "graph pack\n");
  EXPECT_EQ(ReadBytes(t + "pur.bin,d/1.2"), "after purge\n");
  // Purged, deleted and trigger-held revisions are not copied.
  EXPECT_FALSE(Exists(t + "pur.bin,d/1.1"));
  EXPECT_FALSE(Exists(t + "x.trig"));
  // The depot file has a revision #2, but that is the delete and brings no archive revision with
  // it.
  EXPECT_EQ(Revisions(t + "del.c,v"), std::vector<std::string>{"1.1"});
  // tiny.db in the target root.
  Error e;
  auto l = Lbr::Create(LBR_DB, "//depot/main/tiny.txt", StrPtr(tgt), "depot/main/tiny.txt", "1.1", &e);
  l->Open(LBR_OPEN_READ, &e);
  char buf[64];
  int n = l->Read(buf, sizeof buf, &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  // Built from the returned count, because the buffer is not expected to end in a NUL.
  EXPECT_EQ(std::string(buf, n), kTiny);
  // The list of the target's revisions.
  std::string list = ReadBytes(tgt + "/oblitlist.txt");
  EXPECT_NE(list.find("//depot/main/t.c#3\n"), std::string::npos) << list;
  // The deleted revision is listed although nothing was copied for it: the list names revisions,
  // not archives.
  EXPECT_NE(list.find("//depot/main/del.c#2\n"), std::string::npos) << list;
  EXPECT_NE(list.find("//depot/main/sh.c#1\n"), std::string::npos) << list;
  // Plus-X notice.
  EXPECT_NE(r.err.find("Files of type '+X' were included"), std::string::npos) << r.err;
}

TEST_F(LbrSplit, ExactModeChecksInOnlyTheExtractedRevisions) {
  RunResult r = Split({"-l"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string t = tgt + "/depot/main/";
  // In this mode the archive is built by new check-ins and not copied, so the texts are read back
  // through co instead of comparing files. The parentheses keep the commas of the list from
  // splitting the macro's arguments.
  EXPECT_EQ(Revisions(t + "t.c,v"), (std::vector<std::string>{"1.1", "1.2", "1.3"}));
  EXPECT_EQ(Co(t + "t.c,v", "1.1"), "alpha\n");
  EXPECT_EQ(Co(t + "t.c,v", "1.2"), "alpha\nbeta\n");
  EXPECT_EQ(Co(t + "t.c,v", "1.3"), "alpha\nbeta\ngamma\n");
  EXPECT_EQ(Revisions(t + "g.c,v"), (std::vector<std::string>{"1.1", "1.2"}));
  EXPECT_EQ(Co(t + "g.c,v", "1.1"), "one\n");
  EXPECT_EQ(Co(t + "g.c,v", "1.2"), "one\ntwo\n");
  EXPECT_EQ(Revisions(t + "del.c,v"), std::vector<std::string>{"1.1"});
  EXPECT_EQ(Gunzip(t + "bin.dat,d/1.1.gz"), Bin1());
}

TEST_F(LbrSplit, MissingArchiveStopsWithoutForceAndIsCountedWithIt) {
  std::string missing = src + "/depot/main/f.bin,d/1.1";
  ASSERT_EQ(::unlink(missing.c_str()), 0);
  // The file was removed on purpose, so TearDown has to compare with the source as it is now.
  before = Snapshot(src);
  RunResult r = Split();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("f.bin"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(tgt + "/oblitlist.txt"));

  // A second target, so that nothing left by the stopped run can satisfy the checks below.
  std::string tgt2 = dir / "tgt2";
  RunResult f = RunKarvex({"-f", "-r", src, "-t", tgt2, "-m", FixturePath("lbr.map")});
  ASSERT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_NE(f.err.find("Skipped 1 file(s) with errors"), std::string::npos) << f.err;
  EXPECT_TRUE(Exists(tgt2 + "/oblitlist.txt"));
  EXPECT_EQ(ReadBytes(tgt2 + "/depot/main/tmp.o,t"), "tempobj\n");
}

TEST_F(LbrSplit, FailedWholeCopyLeavesNoPartialArchive) {
  // An archive that opens but cannot be read: a directory in its place.
  std::string bad = src + "/depot/main/del.c,v";
  ASSERT_EQ(::unlink(bad.c_str()), 0);
  ASSERT_EQ(::mkdir(bad.c_str(), 0755), 0);
  before = Snapshot(src);
  RunResult r = Split({"-f"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Skipped 1 file(s) with errors"), std::string::npos) << r.err;
  // A partial file under this name could pass for the real archive, so the failed copy must leave
  // nothing.
  EXPECT_FALSE(Exists(tgt + "/depot/main/del.c,v"));
  EXPECT_EQ(ReadBytes(tgt + "/depot/main/t.c,v"), ReadBytes(src + "/depot/main/t.c,v"));
}

TEST_F(LbrSplit, ExistingListFileIsOverwrittenWithAWarning) {
  // Written once the run has claimed the target (before, it is refused).
  bool planted = false;
  RunResult r = RunKarvexStopped({"-r", src, "-t", tgt, "-m", FixturePath("lbr.map")}, [&] {
    WriteBytes(tgt + "/oblitlist.txt", "stale\n");
    planted = true;
  });
  EXPECT_TRUE(planted);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Reopening file, existing content will be overwritten."), std::string::npos) << r.err;
  std::string list = ReadBytes(tgt + "/oblitlist.txt");
  EXPECT_EQ(list.find("stale"), std::string::npos);
  EXPECT_EQ(list.rfind("//depot/main/bin.dat#2\n//depot/main/bin.dat#1\n", 0), 0u) << list;
}

TEST_F(LbrSplit, StorageRebuildAfterExtraction) {
  // (RunKarvex's own QXDEBUG would win over a second one.)
  RunResult r = RunProgram({BinPath("karvex"), "-r", src, "-t", tgt, "-m", FixturePath("lbr.map")}, "",
                           {"QXDEBUG=dbopen.nofsync=1 lbr.storage.skipkeyed=0"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("2019.1: building db.storage from db.rev, db.revsh and db.revtx"), std::string::npos);
  EXPECT_NE(r.out.find("2020.2: building db.storagesx index from db.storagesh"), std::string::npos);
  std::string dump = DumpRoot(tgt);
  std::vector<std::string> storage = DumpLines(dump, "db.storage");
  // db.revsx references only: db.rev is counted by the server later.
  ASSERT_EQ(storage.size(), 2u) << dump;
  EXPECT_NE(storage[0].find("@//depot/main/sh.c@ @1.1@"), std::string::npos) << storage[0];
  // The keyword-expanded revision's digest is taken from its archive:
  // MD5 of "key $Id$\n".
  RunResult md5 = RunProgram({"/bin/sh", "-c", "printf 'key $Id$\\n' | md5sum"});
  // md5sum prints 32 hexadecimal digits before the file name; they are put in capitals to match
  // the dump.
  std::string hex = md5.out.substr(0, 32);
  std::transform(hex.begin(), hex.end(), hex.begin(), ::toupper);
  EXPECT_NE(storage[1].find(hex), std::string::npos) << storage[1] << " " << hex << ReadBytes(tgt + "/storage_upgrade_errors");
  std::vector<std::string> counters = DumpLines(dump, "db.counters");
  bool top = false;
  for (const auto& c : counters) top = top || c.find("@storage_top@ @4@") != std::string::npos;
  EXPECT_TRUE(top) << dump;
  EXPECT_EQ(DumpLines(dump, "db.upgrades").size(), 2u);
}

TEST_F(LbrSplit, ArchiveListSortedInSmallMemoryGivesTheSameTarget) {
  // With 1 KiB the archive list is sorted in many runs spilled into the
  // target root and merged in several passes; the run files go at the end.
  // Every archive and the list file are the same as with the default
  // (check-in dates of -l aside; the tables hold run times of their own).
  const std::regex date("date\\s+[0-9.]+;");
  std::string small = dir / "small";
  for (const char* mode : {"", "-l"}) {
    SCOPED_TRACE(mode);
    std::vector<std::string> args;
    if (*mode) args.push_back(mode);
    std::vector<std::string> run = {BinPath("karvex"), "-r", src, "-t", small, "-m", FixturePath("lbr.map")};
    run.insert(run.end(), args.begin(), args.end());
    RunResult r = RunProgram(run, "", {"QXDEBUG=dbopen.nofsync=1 lbr.sort.memory=1K lbr=1"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Asking for at least one run file proves that the small memory setting did make the sort
    // spill.
    EXPECT_TRUE(std::regex_search(r.out, std::regex("archive list: 22 entries, [1-9][0-9]* run files")))
        << r.out;
    ASSERT_EQ(Split(args).status, 0);
    std::map<std::string, std::string> a = Snapshot(tgt), b = Snapshot(small);
    // Equal counts also show that no run file was left behind in the small-memory target.
    ASSERT_EQ(a.size(), b.size());
    for (const auto& [path, bytes] : a) {
      if (path.rfind("db.", 0) == 0) continue;
      // Checked first because b[path] below would insert an empty entry for a missing path.
      ASSERT_TRUE(b.count(path)) << path;
      EXPECT_EQ(std::regex_replace(b[path], date, "date;"), std::regex_replace(bytes, date, "date;")) << path;
    }
    // Both targets are removed so that the next mode starts without existing files.
    RunProgram({"/bin/rm", "-rf", tgt, small});
  }
}

TEST_F(LbrSplit, OneWorkerAndManyGiveTheSameTargetAndOutput) {
  // Every archive of the source, a damaged gzip revision and a missing
  // revision file: with -f both are skipped and counted, without it the
  // first stops the run. One worker and eight: the same status, the same
  // lines (every "Extracting" line and skipped failure at -v 5), the same
  // archive files and list file (check-in dates of -l aside).
  WriteBytes(src + "/depot/main/bin.dat,d/1.2.gz", "not gzip at all\n");
  ASSERT_EQ(::unlink((src + "/depot/main/f.bin,d/1.1").c_str()), 0);
  before = Snapshot(src);
  const std::regex date("date\\s+[0-9.]+;");
  struct Case {
    std::vector<std::string> args;
    int status;
  } const cases[] = {{{"-f"}, 0}, {{"-f", "-l"}, 0}, {{}, 255}, {{"-l"}, 255}};
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    RunResult runs[2];
    std::map<std::string, std::string> files[2];
    const char* jobs[2] = {"1", "8"};
    for (int i = 0; i < 2; i++) {
      std::string t = dir / ("j" + std::string(jobs[i]));
      std::vector<std::string> args = {"-v", "5", "-j", jobs[i], "-r", src, "-t", t, "-m", FixturePath("lbr.map")};
      args.insert(args.end(), c.args.begin(), c.args.end());
      runs[i] = RunKarvex(args);
      EXPECT_EQ(runs[i].status, c.status) << runs[i].out << runs[i].err;
      // The echo line names the command line; the target's name differs.
      for (std::string* text : {&runs[i].out, &runs[i].err}) {
        *text = std::regex_replace(*text, std::regex("Running: [^\n]*\n"), "Running:\n");
        for (size_t at; (at = text->find(t)) != std::string::npos;) text->replace(at, t.size(), "TARGET");
      }
      for (const auto& [path, bytes] : Snapshot(t))
        if (path.rfind("db.", 0) != 0) files[i][path] = std::regex_replace(bytes, date, "date;");
      RunProgram({"/bin/rm", "-rf", t});
    }
    EXPECT_NE(runs[0].out.find("Extracting //depot/main/"), std::string::npos) << runs[0].out;
    EXPECT_EQ(runs[1].out, runs[0].out);
    EXPECT_EQ(runs[1].err, runs[0].err);
    // The marker names the process that wrote the target.
    for (auto& f : files) f.erase("karvex.incomplete");
    for (const auto& [path, bytes] : files[0]) EXPECT_EQ(files[1][path], bytes) << path;
    if (c.status == 0) {
      EXPECT_NE(runs[0].err.find("Skipped 2 file(s) with errors"), std::string::npos) << runs[0].err;
      EXPECT_TRUE(files[0].count("oblitlist.txt"));
      EXPECT_GT(files[0].size(), 10u);
      EXPECT_TRUE(files[1] == files[0]);
    } else {
      // A stopped target is marked incomplete: workers may have copied
      // archives after the one that stopped the run, never fewer.
      EXPECT_NE(runs[0].err.find("is incomplete"), std::string::npos) << runs[0].err;
      EXPECT_FALSE(files[1].count("oblitlist.txt"));
    }
  }
}

// True when the first extent of the file at path is shared with another
// file (FIEMAP, data synced first).
bool FirstExtentShared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  alignas(struct fiemap) char buf[sizeof(struct fiemap) + sizeof(struct fiemap_extent)] = {};
  auto* map = reinterpret_cast<struct fiemap*>(buf);
  map->fm_length = ~0ULL;
  map->fm_flags = FIEMAP_FLAG_SYNC;
  map->fm_extent_count = 1;
  bool shared = ::ioctl(fd, FS_IOC_FIEMAP, map) == 0 && map->fm_mapped_extents == 1 &&
                (map->fm_extents[0].fe_flags & FIEMAP_EXTENT_SHARED) != 0;
  ::close(fd);
  return shared;
}

TEST_F(LbrSplit, WholeFileCopiesAreClonesOnAFileSystemThatSharesExtents) {
  // An XFS image with reflink, mounted through a loop device: both roots
  // on it. Needs root, mkfs.xfs and a kernel that lets this process mount.
  if (::geteuid() != 0) GTEST_SKIP() << "mounting an XFS image needs root";
  if (!Exists("/sbin/mkfs.xfs") && !Exists("/usr/sbin/mkfs.xfs")) GTEST_SKIP() << "mkfs.xfs is missing (xfsprogs)";
  std::string img = dir / "xfs.img", mnt = dir / "mnt";
  ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(RunProgram({"/usr/bin/truncate", "-s", "512M", img}).status, 0);
  RunResult mk = RunProgram({"/bin/sh", "-c", "PATH=/usr/sbin:/sbin:$PATH mkfs.xfs -q -m reflink=1 " + img});
  if (mk.status != 0) GTEST_SKIP() << "mkfs.xfs refused: " << mk.err;
  RunResult mount = RunProgram({"/bin/mount", "-o", "loop", img, mnt});
  if (mount.status != 0) GTEST_SKIP() << "mounting a loop device is refused here: " << mount.err;
  struct Unmount {
    std::string at;
    ~Unmount() { RunProgram({"/bin/umount", at}); }
  } unmount{mnt};

  std::string xsrc = mnt + "/src", xtgt = mnt + "/tgt";
  ASSERT_EQ(RunProgram({"/bin/cp", "-a", "--reflink=never", src, xsrc}).status, 0);
  // A larger archive too, of many blocks.
  std::string big(4 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 64) big[i] = '\n';
  ASSERT_EQ(::unlink((xsrc + "/depot/main/f.bin,d/1.1").c_str()), 0);
  WriteBytes(xsrc + "/depot/main/f.bin,d/1.1", big);
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(jobs);
    RunResult r = RunKarvex({"-j", jobs, "-r", xsrc, "-t", xtgt, "-m", FixturePath("lbr.map")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string t = xtgt + "/depot/main/";
    // Whole archives and stored revision files: clones of the source's.
    for (const char* f : {"t.c,v", "g.c,v", "f.bin,d/1.1", "tmp.o,t", "gp.pack", "un.bin,d/1.1.gz"}) {
      EXPECT_EQ(ReadBytes(t + f), ReadBytes(xsrc + "/depot/main/" + f)) << f;
      EXPECT_TRUE(FirstExtentShared(t + f)) << f << " is not a clone";
    }
    // Gzip revisions are read through their check; rebuilt RCS archives
    // are written: neither shares the source's blocks.
    for (const char* f : {"bin.dat,d/1.1.gz", "ct.bin.gz"}) {
      EXPECT_EQ(ReadBytes(t + f), ReadBytes(xsrc + "/depot/main/" + f)) << f;
      EXPECT_FALSE(FirstExtentShared(t + f)) << f;
    }
    EXPECT_FALSE(FirstExtentShared(xtgt + "/depot/old/base.c,v"));
    RunProgram({"/bin/rm", "-rf", xtgt});
  }
}

TEST_F(LbrSplit, AdministratorReadsAndVerifiesTheTargetArchives) {
  ASSERT_EQ(Split().status, 0);
  std::string db = BinPath("karvex-db");
  struct Case {
    const char* spec;
    std::string content;
  } const cases[] = {
      {"//depot/main/t.c#2", "alpha\nbeta\n"},     {"//depot/main/g.c#1", "one\n"},
      {"//depot/main/lz2.c#1", "base\n"},           {"//depot/main/bin.dat#1", Bin1()},
      {"//depot/main/tiny.txt#1", kTiny},           {"//depot/main/sh.c#1", "shelved\n"},
      {"//depot/main/un.bin#1", ReadBytes(src + "/depot/main/un.bin,d/1.1.gz")},
  };
  for (const Case& c : cases) {
    RunResult r = RunProgram({db, "print", tgt, c.spec});
    EXPECT_EQ(r.status, 0) << c.spec << r.err;
    EXPECT_EQ(r.out, c.content) << c.spec;
  }
  RunResult del = RunProgram({db, "print", tgt, "//depot/main/del.c#2"});
  EXPECT_EQ(del.status, 1);
  EXPECT_NE(del.err.find("delete revision has no content"), std::string::npos) << del.err;

  RunResult v = RunProgram({db, "verify", "--archives", tgt});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find(", 0 problem(s)"), std::string::npos) << v.out;
  // A changed revision (its digest no longer matches) and a missing one.
  WriteBytes(tgt + "/depot/main/bin.dat,d/1.1.gz", Gzip("changed", dir / "work/x"));
  ASSERT_EQ(::unlink((tgt + "/depot/main/tmp.o,t").c_str()), 0);
  v = RunProgram({db, "verify", "--archives", tgt});
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.out.find("db.rev //depot/main/bin.dat#1: digest "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("db.rev //depot/main/tmp.o#1: "), std::string::npos) << v.out;
  EXPECT_NE(v.out.find(", 2 problem(s)"), std::string::npos) << v.out;
}

TEST_F(LbrSplit, DamagedGzipRevisionFailsLikeAMissingArchive) {
  // A gzip revision of kind 3 and the gzip file of a kind-6 archive, each
  // damaged three ways; every damage is one that reading the revision
  // refuses, and the copy must refuse it too: the run stops, or with -f the
  // revision is skipped and counted and every other archive is copied.
  struct Kind {
    const char* file;  // below depot/main
    const char* spec;
  } const kinds[] = {{"bin.dat,d/1.1.gz", "//depot/main/bin.dat#1"}, {"ct.bin.gz", "//depot/main/ct.bin#1"}};
  struct Damage {
    const char* name;
    std::string (*apply)(const std::string&);
    const char* message;
  } const damages[] = {
      {"a CRC byte changed",
       [](const std::string& g) {
         std::string d = g;
         d[d.size() - 8] = static_cast<char>(d[d.size() - 8] ^ 0x55);
         return d;
       },
       "corrupt compressed data: incorrect data check"},
      {"a data byte changed",
       [](const std::string& g) {
         std::string d = g;
         d[12] = static_cast<char>(d[12] ^ 0x10);
         return d;
       },
       "corrupt compressed data: "},
      {"truncated", [](const std::string& g) { return g.substr(0, g.size() - 5); }, "Unexpected end of file"},
  };
  const std::string db = BinPath("karvex-db");
  const std::string s = src + "/depot/main/";
  int run = 0;
  for (const Kind& k : kinds) {
    const std::string sound = ReadBytes(s + k.file);
    for (const Damage& d : damages) {
      WriteBytes(s + k.file, d.apply(sound));
      before = Snapshot(src);
      RunResult print = RunProgram({db, "print", src, k.spec});
      ASSERT_EQ(print.status, 1) << k.file << " " << d.name << ": reading it does not refuse it";
      EXPECT_NE(print.err.find(d.message), std::string::npos) << print.err;
      for (const char* mode : {"", "-l"}) {
        for (bool force : {false, true}) {
          SCOPED_TRACE(std::string(k.file) + ", " + d.name + ", mode '" + mode + "'" + (force ? " -f" : ""));
          std::string t = dir / ("t" + std::to_string(run++));
          std::vector<std::string> args = {"-r", src, "-t", t, "-m", FixturePath("lbr.map")};
          if (*mode) args.push_back(mode);
          if (force) args.push_back("-f");
          RunResult r = RunKarvex(args);
          std::string lbrFile = std::string(k.spec).substr(0, std::string(k.spec).find('#'));
          // Reported (on stdout when skipped) with the file and revision.
          std::string said = r.out + r.err;
          EXPECT_NE(said.find(d.message), std::string::npos) << said;
          EXPECT_NE(said.find("Error opening librarian file " + lbrFile + " revision 1.1."), std::string::npos)
              << said;
          EXPECT_FALSE(Exists(t + "/depot/main/" + k.file)) << "the damaged revision was copied";
          if (force) {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_NE(r.err.find("Skipped 1 file(s) with errors"), std::string::npos) << r.err;
            EXPECT_TRUE(Exists(t + "/oblitlist.txt"));
            EXPECT_EQ(Gunzip(t + "/depot/main/bin.dat,d/1.2.gz"), kBin2);
            EXPECT_EQ(ReadBytes(t + "/depot/main/tmp.o,t"), "tempobj\n");
          } else {
            EXPECT_EQ(r.status, 255) << r.out << r.err;
            EXPECT_NE(r.err.find("is incomplete"), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("Skipped"), std::string::npos) << r.err;
            EXPECT_FALSE(Exists(t + "/oblitlist.txt"));
          }
          EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified";
        }
      }
    }
    WriteBytes(s + k.file, sound);
    before = Snapshot(src);
  }
}

class LbrSplitArchiveDepot : public LbrSplit {
 protected:
  LbrSplitArchiveDepot() { fixtures.push_back("lbr_archdepot.jnl"); }
};

TEST_F(LbrSplitArchiveDepot, MissingArchiveInArchiveDepotIsSkippedWithoutForce) {
  RunResult r = Split();
  // The same kind of loss in an ordinary depot stops a run without -f; here the run ends normally
  // and the file is only counted.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("Skipped 1 file(s) with errors"), std::string::npos) << r.err;
  EXPECT_TRUE(Exists(tgt + "/oblitlist.txt"));
}

class LbrSplitHostile : public LbrSplit {
 protected:
  LbrSplitHostile() { fixtures.push_back("lbr_hostile.jnl"); }
};

TEST_F(LbrSplitHostile, ArchivePathLeavingTheRootIsRefused) {
  // Something the hostile name could reach from the source root.
  WriteBytes(dir / "evil,d/1.1", "outside\n");
  RunResult r = Split();
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("lbrFile '//depot/main/../../../../evil' gives the path"), std::string::npos) << r.err;
  EXPECT_FALSE(Exists(tgt + "/oblitlist.txt"));

  // One level deeper than tgt: from t2/tgt/depot/main four ".." components lead to the temporary
  // directory itself, so a stray "evil" would land within the snapshot taken below.
  std::string tgt2 = dir / "t2/tgt";
  RunResult f = RunKarvex({"-f", "-r", src, "-t", tgt2, "-m", FixturePath("lbr.map")});
  ASSERT_EQ(f.status, 0) << f.out << f.err;
  EXPECT_NE(f.err.find("Skipped 1 file(s) with errors"), std::string::npos) << f.err;
  // Nothing was written beside or above the target.
  std::map<std::string, std::string> all = Snapshot(dir.path());
  // Searches the relative names, those inside the target included; the file planted above is the
  // one exception.
  for (const auto& kv : all)
    if (kv.first != "evil,d/1.1") {
      EXPECT_EQ(kv.first.find("evil"), std::string::npos) << kv.first;
    }
}

}  // namespace
