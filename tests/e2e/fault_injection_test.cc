// Runs that fail part way, through the real karvex with injected system
// call failures (KARVEX_FAULT, support/faultfs.h): a write, a sync, a rename
// or a directory creation failing at the Nth call, N spread over the calls
// a whole run makes (counted first with KARVEX_FAULT=count), with EIO, with
// ENOSPC and as a short write. Every failing run must exit with status 255,
// name the file and the system error, leave the source byte for byte, and
// leave the target closed, every table file sound and the target marked
// incomplete, which verify reports; a later run into a fresh target
// succeeds. The source root holds a database and an archive of every kind
// the extraction copies, and every split letter is given.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <sstream>

#include "tests/e2e/e2e.h"

namespace {

// The call counts printed by KARVEX_FAULT=count: write, sync, rename, mkdir.
struct Counts {
  long n[4] = {-1, -1, -1, -1};
};

Counts ParseCounts(const std::string& err) {
  Counts c;
  size_t at = err.find("karvex fault counts: ");
  if (at != std::string::npos)
    std::sscanf(err.c_str() + at, "karvex fault counts: write=%ld sync=%ld rename=%ld mkdir=%ld", &c.n[0], &c.n[1],
                &c.n[2], &c.n[3]);
  return c;
}

// Gives every archive revision of the root's revision tables a content,
// checked in with karvex-db lbr-put (trigger-held content has none).
void MakeArchives(const std::string& root, const std::string& scratch) {
  RunResult dump = RunProgram({BinPath("karvex-db"), "dump", root, "db.rev", "db.revsh", "db.revsx", "db.revbx"});
  ASSERT_EQ(dump.status, 0) << dump.err;
  std::set<std::vector<std::string>> revs;  // afile, arev, atype
  for (const char* table : {"db.rev", "db.revsh", "db.revsx", "db.revbx"}) {
    for (const std::string& line : DumpLines(dump.out, table)) {
      std::vector<std::string> w = DumpWords(line, table);
      ASSERT_GE(w.size(), 14u) << line;
      int action = std::atoi(w[3].c_str());
      int type = std::atoi(w[13].c_str());
      if (action == 2 || action == 6 || action == 7 || action == 9 || (type & 15) == 8) continue;
      revs.insert({w[11], w[12], w[13]});
    }
  }
  ASSERT_FALSE(revs.empty());
  // RCS revisions go in oldest first; their numbers here are below 1.10.
  int n = 0;
  for (const auto& r : revs) {
    std::string content = scratch + "/c" + std::to_string(n++);
    WriteFileText(content, "content of " + r[0] + " revision " + r[1] + "\nline two\n");
    RunResult put = RunProgram({BinPath("karvex-db"), "lbr-put", root, r[0], r[1], r[2], content},
                               "", {"QXDEBUG=dbopen.nofsync=1"});
    ASSERT_EQ(put.status, 0) << r[0] << "#" << r[1] << ": " << put.err;
  }
}

// Names of every file and directory below dir, relative ("depot/main/x").
void Names(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    out->push_back(rel + n);
    if (e->d_type == DT_DIR) Names(dir + "/" + n, rel + n + "/", out);
  }
  closedir(d);
}

class FaultRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new TempDir;
    ReplayFixtures(*shared / "src", {"lbr_source.jnl"});
    ASSERT_EQ(mkdir((*shared / "scratch").c_str(), 0755), 0);
    MakeArchives(*shared / "src", *shared / "scratch");
    // The reference: an unfaulted run counting its calls, and its result.
    std::string ref = *shared / "ref";
    RunResult r = RunIn(*shared / "src", ref, "count", {}, true);
    ASSERT_EQ(r.status, 0) << r.err;
    total = ParseCounts(r.err);
    for (long n : total.n) ASSERT_GT(n, 0) << r.err;
    refDump = DumpRoot(ref);
    refFiles = ArchiveFiles(ref);
    ASSERT_GT(refFiles.size(), 10u);
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    src = *shared / "src";
    before = Snapshot(src);
    ASSERT_GT(refFiles.size(), 10u) << "no reference run";
  }
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  // karvex on the shared source into tgt, with KARVEX_FAULT=fault.
  // withSync: the table files are synced (dbopen.nofsync unset).
  RunResult Run(const std::string& tgt, const std::string& fault, std::vector<std::string> extra = {},
                bool withSync = false) {
    return RunIn(src, tgt, fault, extra, withSync);
  }
  static RunResult RunIn(const std::string& src, const std::string& tgt, const std::string& fault,
                         std::vector<std::string> extra, bool withSync) {
    std::vector<std::string> args = {BinPath("karvex"), "-v", "0", "-r", src, "-t", tgt, "-m", FixturePath("lbr.map"),
                                     "-SA"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string settings = "QXDEBUG=sys.rename.wait=50";
    if (!withSync) settings += ",dbopen.nofsync=1";
    return RunProgram(args, "", {"KARVEX_FAULT=" + fault, settings});
  }

  // The lines of a dump, with the times a run records when it runs (the
  // storage rebuild's) made equal.
  static std::vector<std::string> Timeless(const std::string& dump) {
    std::vector<std::string> out;
    for (std::string l : Lines(dump)) {
      if (Contains(l, " @db.upgrades@ ") || Contains(l, " @db.storage")) {
        std::istringstream words(l);
        l.clear();
        for (std::string w; words >> w;) {
          bool time = w.size() == 10 && w.find_first_not_of("0123456789") == std::string::npos;
          l += (time ? "T" : w) + " ";
        }
      }
      out.push_back(l);
    }
    return out;
  }

  // The archive files below root (every file but the table files, the
  // marker and the list), with their content; RCS archives without the
  // check-in dates of the revisions the run checked in.
  static std::map<std::string, std::string> ArchiveFiles(const std::string& root) {
    std::map<std::string, std::string> files = Snapshot(root);
    for (auto it = files.begin(); it != files.end();) {
      bool table = it->first.rfind("db.", 0) == 0 || it->first == "tiny.db" || it->first == "oblitlist.txt";
      if (!table && it->first.size() > 2 && it->first.compare(it->first.size() - 2, 2, ",v") == 0) {
        std::string kept;
        for (const std::string& l : Lines(it->second))
          if (l.rfind("date", 0) != 0) kept += l + "\n";
        it->second = kept;
      }
      it = table ? files.erase(it) : std::next(it);
    }
    return files;
  }

  // A run that failed at fault: exit status 255, the system error with the
  // file it concerns (a path in the target), no "Done.". When it failed
  // before writing anything (claiming the target), the target is left as
  // found (gone, since the run made it); else the target is marked
  // incomplete, verify says so and finds every table sound, and no
  // temporary or rollback file is left.
  void ExpectFailed(const RunResult& r, const std::string& tgt, const std::string& fault, const char* sysText) {
    SCOPED_TRACE(fault);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_FALSE(Contains(r.out, "Done.")) << r.out;
    EXPECT_FALSE(Contains(r.err, "Skipped ")) << r.err;
    // The system error's line names the file; a temporary outside the
    // target is named together with the archive revision and its file.
    bool sysLine = false, named = false;
    for (const std::string& l : Lines(r.err)) {
      if (!Contains(l, std::string(": ") + sysText)) continue;
      sysLine = true;
      named = named || Contains(l, tgt);
    }
    named = named || Contains(r.err, " to '" + tgt + "/");
    EXPECT_TRUE(sysLine && named) << "no report names a target file with '" << sysText << "':\n" << r.err;
    std::string stopped = "karvex error:\n\tRoot '" + tgt + "' is incomplete: karvex stopped before it finished.\n";
    if (!Contains(r.err, stopped)) {
      // Only the claim of the target comes before the run writes.
      EXPECT_TRUE(Contains(r.err, "\tmkdir: " + tgt + ": ") || Contains(r.err, tgt + "/karvex.incomplete: ") ||
                  Contains(r.err, "\tfsync: " + tgt + ": "))
          << "the run stopped without saying the target is incomplete:\n" << r.err;
      EXPECT_FALSE(Exists(tgt)) << "a run that could not claim its target left it behind";
      return;
    }
    EXPECT_TRUE(Exists(tgt + "/karvex.incomplete"));
    RunResult v = RunProgram({BinPath("karvex-db"), "verify", tgt});
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex process ")) << v.out;
    for (const std::string& l : Lines(v.out)) {
      if (l.rfind("db.", 0) != 0 || l.find(':') > l.find(' ')) continue;  // table lines only
      EXPECT_TRUE(Contains(l, ", ok")) << l;
    }
    std::vector<std::string> names;
    Names(tgt, "", &names);
    for (const std::string& n : names) {
      std::string leaf = n.substr(n.rfind('/') + 1);
      bool temp = leaf.rfind("tmp.", 0) == 0 && leaf.size() > 4 && std::isdigit(static_cast<unsigned char>(leaf[4]));
      EXPECT_FALSE(temp || Contains(leaf, "-rollback")) << "left behind: " << n;
    }
  }

  // A run that went on past a failure the program retries: the same
  // target as the reference, unmarked.
  void ExpectLikeReference(const RunResult& r, const std::string& tgt, const std::string& fault) {
    SCOPED_TRACE(fault);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(Exists(tgt + "/karvex.incomplete"));
    std::vector<std::string> got = Timeless(DumpRoot(tgt)), want = Timeless(refDump);
    auto at = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    EXPECT_TRUE(at.first == got.end() && at.second == want.end())
        << "the target's records differ from the reference: "
        << (at.first == got.end() ? "(end)" : *at.first) << " | " << (at.second == want.end() ? "(end)" : *at.second);
    std::map<std::string, std::string> files = ArchiveFiles(tgt);
    EXPECT_TRUE(files == refFiles) << "the target's archives differ from the reference: " << files.size() << " files, "
                                   << refFiles.size() << " in the reference";
  }

  // Faults "cls:N<suffix>" for a handful of N spread over 1..count.
  void Sweep(const std::string& cls, long count, const std::string& suffix, bool withSync, const char* sysText) {
    std::set<long> ns = {1, 2, count};
    for (int k = 1; k < 4; k++) ns.insert(1 + (count - 1) * k / 4);
    for (long n : ns) {
      std::string fault = cls + ":" + std::to_string(n) + suffix;
      std::string tgt = dir / fault;
      ExpectFailed(Run(tgt, fault, {}, withSync), tgt, fault, sysText);
    }
    // The failures wrote nowhere else: a run into a fresh target succeeds.
    std::string fresh = dir / (cls + suffix + "-fresh");
    ExpectLikeReference(Run(fresh, "count"), fresh, cls + " fresh");
  }

  static TempDir* shared;
  TempDir dir;
  std::string src;
  std::map<std::string, std::string> before;
  static Counts total;
  static std::string refDump;
  static std::map<std::string, std::string> refFiles;
};
TempDir* FaultRun::shared = nullptr;
Counts FaultRun::total;
std::string FaultRun::refDump;
std::map<std::string, std::string> FaultRun::refFiles;

TEST_F(FaultRun, FailedWrites) {
  Sweep("write", total.n[0], "", false, "Input/output error");
  // Cut short, then out of space.
  Sweep("write", total.n[0], ":short", false, "No space left on device");
}

TEST_F(FaultRun, FailedSyncs) {
  // The last sync is of the root directory after its marker went: the run
  // has finished, and a failure there can only bring the marker back.
  long last = total.n[1];
  Sweep("sync", last - 1, ":eio", true, "Input/output error");
  std::string tgt = dir / "lastsync";
  ExpectLikeReference(Run(tgt, "sync:" + std::to_string(last), {}, true), tgt, "the last sync");
}

TEST_F(FaultRun, FailedRenames) {
  // A rename that keeps failing stops the run; one that fails once is
  // retried and the run goes on to the same result.
  Sweep("rename", total.n[2], "+", false, "Input/output error");
  for (long n : {1L, total.n[2]}) {
    std::string tgt = dir / ("once" + std::to_string(n));
    ExpectLikeReference(Run(tgt, "rename:" + std::to_string(n)), tgt, "a rename failing once");
  }
  // A rename across file systems is done by copying.
  std::string tgt = dir / "exdev";
  ExpectLikeReference(Run(tgt, "rename:" + std::to_string(total.n[2] / 2) + ":exdev"), tgt, "a rename giving EXDEV");
}

TEST_F(FaultRun, FailedDirectoryCreations) { Sweep("mkdir", total.n[3], ":eacces", false, "Permission denied"); }

TEST_F(FaultRun, FullDiskInTheDatabaseSplitAndInTheArchiveCopy) {
  // The database split alone makes the first writes of a whole run; then
  // the run records in the target's marker that the archive copy begins
  // (one write).
  RunResult dbOnly = Run(dir / "dbonly", "count", {"-a"});
  ASSERT_EQ(dbOnly.status, 0) << dbOnly.err;
  long splitWrites = ParseCounts(dbOnly.err).n[0];
  ASSERT_GT(splitWrites, 10);
  ASSERT_LT(splitWrites + 2, total.n[0]);
  struct Case {
    long n;
    std::string mode;
    std::vector<std::string> extra;
    std::string names;  // what the report must name
  } const cases[] = {
      {splitWrites / 2, ":enospc", {}, "/db."},
      {splitWrites / 3, ":short", {}, "/db."},
      {splitWrites + 1, ":short", {}, "/karvex.incomplete: No space left on device"},
      {splitWrites + 2, ":short", {}, "\tError writing librarian file //depot/"},
      {splitWrites + 2, "+:enospc", {"-l"}, "\tError writing librarian file //depot/"},
  };
  for (const Case& c : cases) {
    std::string fault = "write:" + std::to_string(c.n) + c.mode;
    std::string tgt = dir / fault;
    RunResult r = Run(tgt, fault, c.extra);
    ExpectFailed(r, tgt, fault, "No space left on device");
    EXPECT_TRUE(Contains(r.err, c.names)) << fault << "\n" << r.err;
  }
  // Every write of the archive copy, with -f: a full target is no archive
  // error to skip, whatever kind of archive is being written.
  std::set<std::string> archives;
  for (long n = splitWrites + 2; n < total.n[0]; n++) {
    std::string fault = "write:" + std::to_string(n) + ":enospc";
    std::string tgt = dir / ("f" + fault);
    RunResult r = Run(tgt, fault, {"-f"});
    if (Contains(r.err, "\twrite: " + tgt + "/karvex.incomplete: No space left on device")) {
      // The record of the archives copied so far, in the marker.
      ExpectFailed(r, tgt, fault, "No space left on device");
      continue;
    }
    size_t at = r.err.find("\tError writing librarian file ");
    if (at == std::string::npos) {
      // Past the archives: the list file.
      EXPECT_TRUE(Contains(r.err, "\twrite: " + tgt + "/oblitlist.txt: No space left on device")) << r.err;
      break;
    }
    std::string archive = r.err.substr(at, r.err.find('\n', at) - at);
    if (archives.insert(archive).second) {
      ExpectFailed(r, tgt, fault, "No space left on device");
    } else {
      // A later write of an archive already seen failing (a table of
      // tiny.db records): the same run, checked by its report.
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_TRUE(Contains(r.err, "karvex error:\n\tRoot '" + tgt + "' is incomplete:")) << r.err;
    }
  }
  EXPECT_GE(archives.size(), 10u) << "the archive copy made fewer writes than the source has archives";
}

TEST_F(FaultRun, OnlyTheEnvironmentArmsTheLayer) {
  // A fault list that cannot be read stops the program before it writes.
  for (const char* bad :
       {"bogus", "write", "write:0", "write:x", "sync:3:short", "write:2:enospc:x", "mkdir:1:ebadf", "write:1,"}) {
    std::string tgt = dir / "bad";
    RunResult r = Run(tgt, bad);
    EXPECT_EQ(r.status, 255) << bad;
    EXPECT_TRUE(Contains(r.err, std::string("KARVEX_FAULT '") + bad + "' is not a fault list")) << r.err;
    EXPECT_FALSE(Exists(tgt)) << bad;
  }
  // Unset or empty, nothing fails and nothing is counted.
  RunResult r = RunProgram({BinPath("karvex"), "-v", "0", "-r", src, "-t", dir / "plain", "-m", FixturePath("lbr.map"),
                            "-SA"},
                           "", {"KARVEX_FAULT=", "QXDEBUG=dbopen.nofsync=1"});
  ExpectLikeReference(r, dir / "plain", "no fault");
  EXPECT_FALSE(Contains(r.err, "fault counts")) << r.err;
}

}  // namespace
