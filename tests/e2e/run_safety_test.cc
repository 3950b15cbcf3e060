// What a run may write, and what it leaves when it cannot finish, through
// the real binaries: a target that overlaps the source or one of its
// archive trees, or that holds anything, is refused; a target
// is claimed by one writer at a time (karvex or karvex-db replay); a run that
// cannot start leaves the target as it found it; a run that fails, or is
// killed in the database split, the archive extraction or the storage
// rebuild, leaves every table file at a commit and the target marked
// incomplete, which verify reports and the next run refuses. Every test
// checks that no file outside the target changed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "db/dbtable.h"
#include "db/msgdb.h"
#include "support/osfile.h"
#include "support/tunables.h"
#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

// The advice of a report on a target a karvex run left incomplete.
constexpr char kResumeOrRemove[] =
    "\tGo on with it by the same command with --resume, or remove the directory before running again.\n";

const char kNoSync[] = "QXDEBUG=dbopen.nofsync=1";

// Every file below dir except those below target (a path below dir).
std::map<std::string, std::string> Outside(const std::string& dir, const std::string& target) {
  std::map<std::string, std::string> all = Snapshot(dir);
  std::string rel = target.compare(0, dir.size() + 1, dir + "/") == 0 ? target.substr(dir.size() + 1) + "/" : "";
  if (rel.empty()) return all;
  for (auto it = all.begin(); it != all.end();) it = it->first.rfind(rel, 0) == 0 ? all.erase(it) : std::next(it);
  return all;
}

// A program started in the background; its standard output and error go
// into one pipe of one page, so that a process whose output is not read
// stops within a page of output.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::vector<std::string>& env, rlim_t fsize = 0) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    fcntl(fds[0], F_SETPIPE_SZ, 4096);
    pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      close(fds[0]);
      close(fds[1]);
      for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
      if (fsize) {
        // A file may not grow past fsize bytes: writes beyond fail (EFBIG)
        // as on a full disk, instead of killing the process.
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {fsize, fsize};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    fd_ = fds[0];
  }
  ~Proc() {
    if (pid > 0 && status_ == kRunning) {
      kill(pid, SIGKILL);
      Wait();
    }
    close(fd_);
  }
  // Reads until the output holds text (false at its end). Reads small
  // chunks, so that little is read past text.
  bool ReadUntil(const std::string& text) {
    while (!Contains(output, text)) {
      char buf[256];
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      output.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void ReadAll() {
    while (ReadUntil("\x01never\x01")) {
    }
  }
  bool Running() {
    if (status_ != kRunning) return false;
    int st = 0;
    if (waitpid(pid, &st, WNOHANG) == 0) return true;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return false;
  }
  // Exit status 0-255, or -1 when killed by a signal.
  int Wait() {
    if (status_ == kRunning) {
      int st = 0;
      waitpid(pid, &st, 0);
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return status_;
  }
  void Kill() {
    kill(pid, SIGKILL);
    Wait();
  }

  pid_t pid = -1;
  std::string output;

 private:
  static constexpr int kRunning = -2;
  int fd_ = -1;
  int status_ = kRunning;
};

RunResult Verify(const std::string& root, bool archives = false) {
  std::vector<std::string> args = {BinPath("karvex-db"), "verify"};
  if (archives) args.push_back("--archives");
  args.push_back(root);
  return RunProgram(args);
}

// A target left by a run that did not finish: verify (with and without
// --archives) says it is incomplete, and every table file it checks is
// sound (a killed run may leave rollback copies, which verify lists; a run
// that stopped by itself leaves none). The next run and a replay are
// refused as incomplete, and write nothing.
void ExpectIncomplete(const std::string& dir, const std::string& src, const std::string& tgt, const std::string& map,
                      bool killed) {
  for (bool archives : {false, true}) {
    RunResult v = Verify(tgt, archives);
    EXPECT_EQ(v.status, 1) << v.out;
    EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex process ")) << v.out;
    for (const std::string& l : Lines(v.out)) {
      // Table lines only ("db.rev: 9 records, 2 pages, ok").
      if (l.rfind("db.", 0) != 0 || l.find(':') > l.find(' ')) continue;
      bool rollback = Contains(l, "-rollback: ");
      EXPECT_TRUE(rollback ? killed : Contains(l, ", ok")) << l;
    }
  }
  auto before = Snapshot(dir);
  RunResult again = RunKarvex({"-r", src, "-t", tgt, "-m", map, "-a"});
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_TRUE(Contains(again.err, "' is incomplete: karvex process ")) << again.err;
  RunResult replay = RunProgram({BinPath("karvex-db"), "replay", tgt, FixturePath("upgrade59.jnl")});
  EXPECT_EQ(replay.status, 1) << replay.err;
  EXPECT_TRUE(Contains(replay.err, "' is incomplete: karvex process ")) << replay.err;
  EXPECT_TRUE(Snapshot(dir) == before) << "a refused run wrote something";
}

// ---- refusals before anything is written --------------------------------------

class CoreRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    ReplayFixtures(src, {"core_source.jnl"});
    map = dir / "split.map";
    WriteFileText(map, "//depot/main/...\n//depot/rel/...\n");
  }
  TempDir dir;
  std::string src, map;
};

TEST_F(CoreRoot, TargetOverlappingTheSourceIsRefused) {
  ASSERT_EQ(symlink(src.c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "src/depot").c_str(), 0755) == 0 || errno == EEXIST, true);
  // A source without db.counters used to make "-t SRC" wait for ever on its
  // own lock.
  std::string bare = dir / "bare";
  ReplayFixtures(bare, {"core_source.jnl"});
  ASSERT_EQ(unlink((bare + "/db.counters").c_str()), 0);
  struct Case {
    std::string source, target, message;
  } const cases[] = {
      {src, src, "' is the source root '"},
      {src, src + "/", "' is the source root '"},
      {src, src + "/sub", "' lies inside the source root '"},
      {src, src + "/depot/new/deeper", "' lies inside the source root '"},
      {src, src + "/../src", "' is the source root '"},
      {src, dir / "x/../src/sub", "' lies inside the source root '"},
      {src, dir / "link", "' is the source root '"},
      {src, dir / "link/sub", "' lies inside the source root '"},
      {dir / "link", src + "/sub", "' lies inside the source root '"},
      {src, dir.path(), "' contains the source root '"},
      {src + "/depot", src, "' contains the source root '"},
      {src, dir / "nosuch/..", "' contains the source root '"},
      {bare, bare, "' is the source root '"},
  };
  auto before = Snapshot(dir.path());
  for (const Case& c : cases) {
    RunResult r = RunKarvex({"-r", c.source, "-t", c.target, "-m", map, "-a"});
    EXPECT_EQ(r.status, 1) << c.target << r.err;
    EXPECT_TRUE(Contains(r.err, "karvex error:\n\tTarget directory '" + c.target + c.message)) << c.target << r.err;
    EXPECT_EQ(r.out, "") << c.target;
  }
  EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refused run wrote something";
  EXPECT_FALSE(Exists(src + "/sub"));
  EXPECT_FALSE(Exists(src + "/depot/new"));
  EXPECT_FALSE(Exists(dir / "nosuch"));
  // Apart: a sibling whose name starts with the source's is no overlap.
  RunResult ok = RunKarvex({"-v", "0", "-r", src, "-t", src + "2", "-m", map, "-a"});
  EXPECT_EQ(ok.status, 0) << ok.err;
}

TEST_F(CoreRoot, TargetInsideTheSourcesDepotRootIsRefused) {
  // The archives live under server.depot.root, outside the source root.
  std::string archives = dir / "archives";
  ASSERT_EQ(mkdir(archives.c_str(), 0755), 0);
  WriteFileText(dir / "config.jnl", "@pv@ 1 @db.config@ @any@ @server.depot.root@ @" + archives + "@ \n");
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", src, dir / "config.jnl"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto before = Snapshot(dir.path());
  for (const std::string& tgt : {archives + "/tgt", archives, dir.path() + "/archives/../archives/x"}) {
    r = RunKarvex({"-r", src, "-t", tgt, "-m", map, "-a"});
    EXPECT_EQ(r.status, 1) << tgt << r.err;
    EXPECT_TRUE(Contains(r.err, "\tTarget directory '" + tgt + "' overlaps the source's depot root '" + archives + "'!"))
        << r.err;
  }
  EXPECT_TRUE(Snapshot(dir.path()) == before);
  EXPECT_FALSE(Exists(archives + "/tgt"));
  EXPECT_FALSE(Exists(archives + "/x"));
  EXPECT_FALSE(Exists(archives + "/karvex.incomplete"));
}

// Writes each file (parents made), with text naming it.
void MakeFiles(const std::string& root, const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    std::string p = root + "/" + f;
    for (size_t at = 1; (at = p.find('/', at)) != std::string::npos; at++)
      mkdir(p.substr(0, at).c_str(), 0755);
    WriteFileText(p, "old " + f + "\n");
  }
}

TEST_F(CoreRoot, TargetHoldingAnythingIsRefused) {
  // A directory with files but no database used to be taken, its files
  // replaced by the run's. A marker or a database keeps its own message.
  struct Case {
    std::vector<std::string> files;
    std::string message;
  } const cases[] = {
      {{"notes.txt", "depot/main/src/core/file01.c,v"},
       "' is not empty: it holds 'depot' and 'notes.txt'.\n\tThe target must be a new or empty directory.\n"},
      {{".keep"}, "' is not empty: it holds '.keep'.\n"},
      {{"empty/"}, "' is not empty: it holds 'empty'.\n"},
      {{"e", "d", "c", "b", "a"}, "' is not empty: it holds 'a', 'b', 'c' and 2 more.\n"},
      {{"line\nbreak"}, "' is not empty: it holds 'line\\x0abreak'.\n"},
      {{"karvex.incomplete", "db.rev"}, "' is incomplete: karvex process 1 on elsewhere did not finish writing it.\n"},
      {{"db.counters", "notes.txt"}, "' already contains a database!\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string tgt = dir / ("tgt" + std::to_string(n++));
    ASSERT_EQ(mkdir(tgt.c_str(), 0755), 0);
    for (const std::string& f : c.files) {
      if (f.back() == '/') ASSERT_EQ(mkdir((tgt + "/" + f).c_str(), 0755), 0);
      else if (f == "karvex.incomplete") WriteFileText(tgt + "/" + f, "karvex process 1 on elsewhere\n");
      else MakeFiles(tgt, {f});
    }
    auto before = Snapshot(dir.path());
    for (const char* mode : {"-a", "-f", "-l"}) {
      RunResult r = RunKarvex({"-v", "1", "-r", src, "-t", tgt, "-m", map, mode});
      EXPECT_EQ(r.status, 1) << tgt << mode << r.err;
      EXPECT_TRUE(Contains(r.err, "karvex error:\n\t")) << r.err;
      EXPECT_TRUE(Contains(r.err, "'" + tgt + c.message)) << tgt << mode << r.err;
      EXPECT_FALSE(Contains(r.out, "Splitting database...")) << r.out;
      EXPECT_TRUE(Snapshot(dir.path()) == before) << tgt << mode << ": a refused run wrote something";
      EXPECT_EQ(Exists(tgt + "/karvex.incomplete"), c.files[0] == "karvex.incomplete");
    }
  }
  // A file named as the target, or as a directory above it, is not a
  // directory (it used to be called an incomplete root).
  std::string file = dir / "file";
  WriteFileText(file, "x\n");
  for (const std::string& tgt : {file, file + "/sub"}) {
    auto before = Snapshot(dir.path());
    RunResult r = RunKarvex({"-v", "1", "-r", src, "-t", tgt, "-m", map});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "karvex error:\n\tTarget '" + tgt + "' is not a directory.\n")) << r.err;
    EXPECT_TRUE(Snapshot(dir.path()) == before) << tgt;
  }
  // The replay of a journal into a root keeps its own rules: it adds to
  // what the root holds.
  std::string root = dir / "tgt0";
  RunResult replay = RunProgram({BinPath("karvex-db"), "replay", root, FixturePath("core_source.jnl")});
  EXPECT_EQ(replay.status, 0) << replay.err;
  EXPECT_TRUE(Exists(root + "/notes.txt"));
}

TEST_F(CoreRoot, TargetOverlappingAnArchiveTreeOfTheSourceIsRefused) {
  // The map of depot "depot" names a tree outside the source root; that of
  // "other" is relative, and the source's other/ a link to a directory
  // elsewhere. A run into either used to write its tables there, and its
  // archives over the source's.
  std::string arch = dir / "arch", elsewhere = dir / "elsewhere";
  MakeFiles(arch, {"depot/main/a.c,v", "depot/main/f.bin,d/1.1"});
  MakeFiles(elsewhere, {"b.c,v"});
  WriteFileText(dir / "maps.jnl", "@pv@ 2 @db.depot@ @depot@ 0 @@ @" + arch + "/depot/...@ @@ \n");
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", src, dir / "maps.jnl"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(symlink(elsewhere.c_str(), (src + "/other").c_str()), 0);
  ASSERT_EQ(symlink((arch + "/depot").c_str(), (dir / "alink").c_str()), 0);
  struct Case {
    std::string target, tree, depot;
  } const cases[] = {
      {arch, arch + "/depot", "depot"},
      {arch + "/depot", arch + "/depot", "depot"},
      {arch + "/depot/main/new", arch + "/depot", "depot"},
      {dir / "alink/t", arch + "/depot", "depot"},
      {dir / "x/../arch/depot/main", arch + "/depot", "depot"},
      {elsewhere, src + "/other", "other"},
      {elsewhere + "/t/u", src + "/other", "other"},
  };
  auto before = Snapshot(dir.path());
  for (const Case& c : cases) {
    for (const char* mode : {"-a", "-f", "-l"}) {
      r = RunKarvex({"-r", src, "-t", c.target, "-m", map, mode});
      EXPECT_EQ(r.status, 1) << c.target << mode << r.err;
      EXPECT_TRUE(Contains(r.err, "karvex error:\n\tTarget directory '" + c.target + "' overlaps the archive tree '" +
                                      c.tree + "' of the source's depot '" + c.depot + "'!\n"))
          << c.target << mode << r.err;
      EXPECT_FALSE(Contains(r.out, "Splitting database...")) << r.out;
    }
  }
  EXPECT_TRUE(Snapshot(dir.path()) == before) << "a refused run wrote something";
  for (const std::string& p : {arch + "/depot/main/new", dir / "x", arch + "/karvex.incomplete", elsewhere + "/t"})
    EXPECT_FALSE(Exists(p)) << p;
  // Apart: a sibling whose name starts with the tree's is no overlap.
  r = RunKarvex({"-v", "0", "-r", src, "-t", arch + "2", "-m", map, "-a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Outside(dir.path(), arch + "2") == before);
}

TEST_F(CoreRoot, NothingIsWrittenWhenTheRunCannotStart) {
  std::string empty = dir / "emptysrc";
  ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
  std::string old = dir / "old";
  ReplayFixtures(old, {"core_source.jnl", "upgrade59.jnl"});
  WriteFileText(dir / "unknown.map", "//nosuch/...\n");
  WriteFileText(dir / "none.map", "//depot/none/...\n//depot/main/...\n");
  WriteFileText(dir / "bad.map", "# one\n\n//depot\n");
  struct Case {
    std::string source, map;
    std::vector<std::string> extra;
    int status;
    std::string message;
  } const cases[] = {
      {src, dir / "nomap", {}, 255, "\tCan't find split map '"},
      {src, dir / "bad.map", {}, 255, "\tBad mapping on line 3 of split map:"},
      {src, dir / "unknown.map", {}, 255, "\tUnknown depot 'nosuch'!"},
      {src, dir / "none.map", {}, 255, "\t//depot/none/... - no such file(s)."},
      {dir / "nosrc", map, {}, 255, "\tchdir: " + dir / "nosrc" + ": No such file or directory"},
      {empty, map, {}, 255, "\tVersion mismatch: source=, karvex=60"},
      {old, map, {}, 255, "\tVersion mismatch: source=59, karvex=60"},
      {src, map, {"-A", "15", "-B", "3"}, 255, "\tThe change range -A 15 -B 3 is empty: no change is after 15 and up to 3."},
      {src, map, {"-A", "5", "-B", "5"}, 255, "\tThe change range -A 5 -B 5 is empty: no change is after 5 and up to 5."},
  };
  std::string existing = dir / "existing";
  ASSERT_EQ(mkdir(existing.c_str(), 0755), 0);
  auto before = Snapshot(dir.path());
  for (const Case& c : cases) {
    // A target made for the run (parents too) is removed again; an existing
    // empty one stays empty.
    for (const std::string& tgt : {dir / "new/a/b", existing}) {
      std::vector<std::string> args = {"-v", "1", "-r", c.source, "-t", tgt, "-m", c.map, "-a"};
      args.insert(args.end(), c.extra.begin(), c.extra.end());
      RunResult r = RunKarvex(args);
      EXPECT_EQ(r.status, c.status) << c.map << r.err;
      EXPECT_TRUE(Contains(r.err, c.message)) << c.map << r.err;
      EXPECT_FALSE(Contains(r.err, "incomplete")) << r.err;
      EXPECT_FALSE(Exists(dir / "new")) << c.map;
      EXPECT_TRUE(Snapshot(existing).empty()) << c.map;
      EXPECT_TRUE(Exists(existing));
    }
  }
  EXPECT_TRUE(Snapshot(dir.path()) == before) << "a run that could not start wrote something";
  // The progress lines keep their order: the checks still come after the
  // split map is loaded.
  RunResult r = RunKarvex({"-v", "3", "-r", src, "-t", dir / "t", "-m", dir / "none.map", "-a"});
  EXPECT_TRUE(Contains(r.out,
                       "Opening root directories...\nLoading splitmap...\nRunning pre-split checks...\n"
                       "  Checking source database version.\n  Checking depots.\n  Checking map.\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "Splitting database..."));
}

// ---- one writer per target ------------------------------------------------------

TEST_F(CoreRoot, TwoRunsStartedAtOnceIntoOneTarget) {
  auto before = Snapshot(src);
  RunResult ref = RunKarvex({"-v", "0", "-r", src, "-t", dir / "ref", "-m", map, "-a"});
  ASSERT_EQ(ref.status, 0) << ref.err;
  std::string expected = DumpRoot(dir / "ref");
  for (int round = 0; round < 6; round++) {
    std::string tgt = dir / ("tgt" + std::to_string(round));
    std::vector<std::string> args = {BinPath("karvex"), "-v", "0", "-r", src, "-t", tgt, "-m", map, "-a"};
    Proc a(args, {kNoSync}), b(args, {kNoSync});
    a.ReadAll();
    b.ReadAll();
    int sa = a.Wait(), sb = b.Wait();
    // One run wins; the other is refused, naming the winner when it found
    // the target claimed, and wrote nothing.
    ASSERT_TRUE((sa == 0 && sb == 1) || (sa == 1 && sb == 0)) << sa << " " << sb << a.output << b.output;
    Proc& winner = sa == 0 ? a : b;
    Proc& loser = sa == 0 ? b : a;
    bool busy = Contains(loser.output, "' is being written by another process: karvex process " +
                                           std::to_string(winner.pid) + " on ");
    EXPECT_TRUE(busy || Contains(loser.output, "' already contains a database!")) << loser.output;
    EXPECT_FALSE(Contains(loser.output, "Done.")) << loser.output;
    RunResult v = Verify(tgt);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_TRUE(DumpRoot(tgt) == expected) << "the target holds other records than one run writes";
    EXPECT_FALSE(Exists(tgt + "/karvex.incomplete"));
  }
  EXPECT_TRUE(Snapshot(src) == before);
}

TEST_F(CoreRoot, ReplayClaimsItsRoot) {
  // A journal refused by the check pass leaves no root behind.
  std::string root = dir / "r/new";
  WriteFileText(dir / "bad.jnl", "@pv@ 1 @db.nosuch@ @x@ \n");
  RunResult r = RunProgram({BinPath("karvex-db"), "replay", root, dir / "bad.jnl"});
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(Exists(dir / "r"));
  // A replay that finishes leaves no marker; two at once never share one.
  r = RunProgram({BinPath("karvex-db"), "replay", root, FixturePath("core_source.jnl")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(Exists(root + "/karvex.incomplete"));
  EXPECT_EQ(Verify(root).status, 0);
}

// ---- runs that stop part way ------------------------------------------------------

TEST_F(CoreRoot, FailedArchiveStepLeavesTheTargetMarked) {
  // The fixture root has no archive files: without -f the extraction stops
  // at the first one.
  std::string tgt = dir / "tgt";
  auto before = Outside(dir.path(), tgt);
  RunResult r = RunKarvex({"-v", "0", "-r", src, "-t", tgt, "-m", map});
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(Contains(r.err, "karvex error:\n\tRoot '" + tgt +
                                  "' is incomplete: karvex stopped before it finished.\n" + kResumeOrRemove))
      << r.err;
  EXPECT_FALSE(Contains(r.out, "Done."));
  ExpectIncomplete(dir.path(), src, tgt, map, false);
  EXPECT_TRUE(Outside(dir.path(), tgt) == before);
}

TEST(RunSafetyDb, AnExitInTheMiddleOfAChangeRollsEveryTableBack) {
  // A fatal report (or any exit) while a writable database holds changes:
  // the exit handler rolls each table back to its last commit.
  TempDir dir;
  std::string root = dir / "db";
  for (bool fatal : {true, false}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      putenv(const_cast<char*>(kNoSync));
      Tunables::Get().LoadEnvironment();
      DbCatalog::Build();
      Error e;
      DbTableSet db;
      db.Attach(StrPtr(root.c_str()), DbTableSet::OPEN_UPDATE, &e);
      DbTable* t = db.GetDb(DBT_COUNTERS, 3);
      db.GetDb(DBT_REV, 3);
      db.LockAll(&e);
      char* rec = t->NewRecord();
      for (int i = 0; i < 2000 && !e.IsFailure(); i++) {
        t->Layout().SetText(rec, 0, StrPtr(("key" + std::to_string(i)).c_str()));
        t->Layout().SetText(rec, 1, StrPtr(std::string(100, 'v').c_str()));
        t->Put(rec, &e);
      }
      if (e.IsFailure()) _exit(3);
      if (fatal) {
        e.Add(MsgDb::ErrorAlreadySet);
        DbFatal(&e);
      }
      std::exit(-1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 255);
    EXPECT_TRUE(Snapshot(root).count("db.counters"));
    for (const auto& f : Snapshot(root)) EXPECT_FALSE(Contains(f.first, "-rollback")) << f.first;
    RunResult v = Verify(root);
    EXPECT_EQ(v.status, 0) << v.out;
    EXPECT_TRUE(Contains(v.out, "db.counters: 0 records,")) << v.out;
  }
}

TEST(RunSafetyVerify, ADirectoryWithoutTableFilesIsNoRoot) {
  TempDir dir;
  RunResult v = Verify(dir.path());
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.out, dir.path() + ": no table file (db.*) in this directory\n");
  WriteFileText(dir / "notes.txt", "x");
  v = Verify(dir.path());
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, "no table file (db.*)"));
}

// The demo root with an archive file for every stored revision: big enough
// that each phase of a run takes many steps.
class DemoRoot : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new TempDir;
    ReplayFixtures(*shared / "src", {"demo_source.jnl", "demo_archives.jnl"});
    MakeArchives(*shared / "src");
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    src = *shared / "src";
    map = FixturePath("demo.map");
    tgt = dir / "tgt";
    before = Snapshot(src);
  }
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  std::vector<std::string> Args(const char* bin = "karvex") {
    return {BinPath(bin), "-v", "5", "-r", src, "-t", tgt, "-m", map};
  }

  static TempDir* shared;
  TempDir dir;
  std::string src, map, tgt;
  std::map<std::string, std::string> before;
};
TempDir* DemoRoot::shared = nullptr;

TEST_F(DemoRoot, BusyWhileRunningThenIncompleteWhenKilledInTheDatabaseSplit) {
  // Debug output of every table operation: with its output unread, the run
  // stops within a page of output after the line it was read to.
  Proc run(Args(), {"QXDEBUG=dbopen.nofsync=1,db=5"});
  ASSERT_TRUE(run.ReadUntil("-- Extracting revisions --\n")) << run.output;
  usleep(200 * 1000);
  ASSERT_TRUE(run.Running());
  std::string holder = "karvex process " + std::to_string(run.pid) + " on ";
  auto outside = Outside(dir.path(), tgt);
  RunResult second = RunKarvex({"-r", src, "-t", tgt, "-m", map, "-a"});
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(Contains(second.err, "karvex error:\n\tRoot '" + tgt + "' is being written by another process: " + holder))
      << second.err;
  RunResult replay = RunProgram({BinPath("karvex-db"), "replay", tgt, FixturePath("upgrade59.jnl")});
  EXPECT_EQ(replay.status, 1);
  EXPECT_TRUE(Contains(replay.err, "' is being written by another process: " + holder)) << replay.err;
  RunResult v = Verify(tgt);
  EXPECT_EQ(v.status, 1);
  EXPECT_TRUE(Contains(v.out, holder)) << v.out;
  EXPECT_TRUE(Contains(v.out, " is still writing it;")) << v.out;
  EXPECT_TRUE(Outside(dir.path(), tgt) == outside) << "a refused run wrote something";
  run.Kill();
  ExpectIncomplete(dir.path(), src, tgt, map, true);
}

TEST_F(DemoRoot, KilledInTheArchiveExtraction) {
  Proc run(Args(), {"QXDEBUG=dbopen.nofsync=1,db=5,lbr=3"});
  ASSERT_TRUE(run.ReadUntil("Extracting archives...\n")) << run.output;
  ASSERT_TRUE(run.ReadUntil("  Extracting //depot/")) << run.output;
  usleep(200 * 1000);
  ASSERT_TRUE(run.Running());
  run.Kill();
  ExpectIncomplete(dir.path(), src, tgt, map, true);
}

TEST_F(DemoRoot, KilledInTheStorageRebuild) {
  // The rebuild waits for the lock of db.storage that this test takes once
  // the database split has released its locks: it has then recorded its
  // upgrade step as running and written nothing else.
  Proc run(Args(), {kNoSync});
  ASSERT_TRUE(run.ReadUntil("Extracting archives...\n")) << run.output;
  OsFile storage;
  Error e;
  storage.Open(StrBuf((tgt + "/db.storage").c_str()), true, false, &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  ASSERT_EQ(storage.Lock(OsFile::LOCK_EXCLUSIVE_WAIT, &e), 0) << e.Text().Text();
  ASSERT_TRUE(run.ReadUntil("2019.1: building db.storage")) << run.output;
  usleep(300 * 1000);
  ASSERT_TRUE(run.Running()) << run.output;
  run.Kill();
  storage.Lock(OsFile::LOCK_UNLOCK, &e);
  storage.Close();
  // Before the marker, this target passed verify and verify --archives.
  ExpectIncomplete(dir.path(), src, tgt, map, true);
  RunResult dump = RunProgram({BinPath("karvex-db"), "dump", tgt, "db.upgrades"});
  EXPECT_TRUE(Contains(dump.out, "@BuildStorage191@ 2 ")) << dump.out;
}

TEST_F(DemoRoot, AFailedWriteLeavesEveryTableAtACommit) {
  // No file may grow past 32 KiB: db.rev cannot take the revisions.
  Proc run(Args(), {kNoSync}, 32 * 1024);
  run.ReadAll();
  EXPECT_EQ(run.Wait(), 255) << run.output;
  EXPECT_TRUE(Contains(run.output, "karvex error:\n\twrite: " + tgt + "/db.rev: File too large\n")) << run.output;
  EXPECT_TRUE(Contains(run.output, "karvex error:\n\tRoot '" + tgt + "' is incomplete: karvex stopped before it finished.\n"))
      << run.output;
  EXPECT_FALSE(Contains(run.output, "Done."));
  for (const auto& f : Snapshot(tgt)) EXPECT_FALSE(Contains(f.first, "-rollback")) << f.first;
  ExpectIncomplete(dir.path(), src, tgt, map, false);
}

TEST_F(DemoRoot, AFinishedRunLeavesNoMark) {
  Proc run(Args(), {kNoSync});
  run.ReadAll();
  ASSERT_EQ(run.Wait(), 0) << run.output;
  EXPECT_FALSE(Exists(tgt + "/karvex.incomplete"));
  RunResult v = Verify(tgt, true);
  EXPECT_EQ(v.status, 0) << v.out;
  EXPECT_TRUE(Contains(v.out, "archives: 171 revision(s) checked, 0 problem(s)")) << v.out;
}

// A directory of the target swapped for a symbolic link to a directory
// outside, at the moment between the run's checks of an archive's path and
// its open (KARVEX_GAP holds the run there): the write is refused, nothing
// outside the target changes, and the run fails with the target marked.
TEST_F(DemoRoot, ADirectorySwappedForALinkMidRunLeadsNoWriteOutside) {
  std::string outside = dir / "outside", hand = dir / "hand";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(hand.c_str(), 0755), 0);
  WriteFileText(outside + "/keep.txt", "kept\n");
  auto kept = Snapshot(outside);
  Proc run({BinPath("karvex"), "-v", "0", "-r", src, "-t", tgt, "-m", map},
           {kNoSync, "KARVEX_GAP=" + tgt + "/depot/:" + hand});
  for (int i = 0; i < 6000 && !Exists(hand + "/at") && run.Running(); i++) usleep(10000);
  ASSERT_TRUE(Exists(hand + "/at")) << "the run never reached an archive";
  std::string path = ReadFileText(hand + "/at");
  std::string parent = path.substr(0, path.rfind('/'));
  ASSERT_EQ(parent.rfind(tgt + "/depot/", 0), 0u) << path;
  ASSERT_EQ(rename(parent.c_str(), (parent + ".moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), parent.c_str()), 0);
  WriteFileText(hand + "/go", "");
  run.ReadAll();
  EXPECT_EQ(run.Wait(), 255) << run.output;
  EXPECT_TRUE(Contains(run.output, "Too many levels of symbolic links")) << run.output;
  EXPECT_TRUE(Contains(run.output, "karvex error:\n\tRoot '" + tgt + "' is incomplete: karvex stopped before it finished.\n"))
      << run.output;
  EXPECT_TRUE(Snapshot(outside) == kept) << "a file outside the target was written";
  EXPECT_TRUE(Exists(tgt + "/karvex.incomplete"));
}

}  // namespace
