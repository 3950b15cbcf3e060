// Runs of the real karvex interrupted and then resumed with --resume: killed
// with SIGKILL (KARVEX_KILL_AT=N) or stopped by SIGTERM (KARVEX_SIGNAL_AT=N:TERM)
// right before their Nth call that changes a file, at seeded points spread
// over every phase (the database split, the post-split checks, the archive
// copy, the storage rebuild), some resumed runs interrupted again and resumed
// once more. Each resumed target must be the target of an uninterrupted run,
// compared table by table (every record) and file by file (every byte; the
// times in db.upgrades, which are those of the run that rebuilt the storage
// records, are the one difference allowed). And the refusals: a resume with
// another map, range, letters or flag names what differs and changes
// nothing; a complete target, one never written, one being written are not
// resumed.
//
// The seed is printed; KARVEX_RESUME_SEED=S repeats a run's points.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>

#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

// Runs argv with the extra environment, standard output and error into out.
Ended RunEnv(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  // Small batches of finished archives: a kill lands between them.
  std::vector<std::string> all = {"QXDEBUG=dbopen.nofsync=1,karvex.record.batch=5"};
  all.insert(all.end(), env.begin(), env.end());
  return RunToEnd(argv, all, out, out);
}

// The dump of a root with the two times of each db.upgrades record masked.
std::string DumpMaskingUpgradeTimes(const std::string& root) {
  std::istringstream in(DumpRoot(root));
  std::string out;
  for (std::string l; std::getline(in, l);) {
    if (Contains(l, " @db.upgrades@ ")) {
      // @pv@ 1 @db.upgrades@ SEQ @NAME@ STATE TIME TIME @TEXT@
      std::istringstream w(l);
      std::vector<std::string> f;
      for (std::string x; w >> x;) f.push_back(x);
      if (f.size() >= 8) f[6] = f[7] = "TIME";
      l.clear();
      for (const auto& x : f) l += x + " ";
    }
    out += l + "\n";
  }
  return out;
}

// Every file of root, db.upgrades aside (its records are compared masked).
std::map<std::string, std::string> FilesButUpgrades(const std::string& root) {
  std::map<std::string, std::string> all = Snapshot(root);
  all.erase("db.upgrades");
  return all;
}

// The first difference between two snapshots, for a message.
std::string FirstDifference(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) return "missing " + k;
    if (it->second != v) return "differs " + k;
  }
  for (const auto& [k, v] : b)
    if (!a.count(k)) return "extra " + k;
  return "";
}

class Resume : public DemoArchiveTest {
 protected:
  void SetUp() override {
    DemoArchiveTest::SetUp();
    out = scratch / "run.out";
  }

  // A ranged run: its post-split checks write karvex.fix. The range keeps
  // the revision stored in tiny.db.
  std::vector<std::string> Args(std::vector<std::string> extra = {}) {
    std::vector<std::string> a = {BinPath("karvex"), "-v", "1", "-r", src, "-t", tgt, "-m", map, "-B", "20"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  }
  Ended Probe(int64_t killAt, const std::vector<std::string>& extra = {}) {
    Ended k = RunEnv(Args(extra), {"KARVEX_KILL_AT=" + std::to_string(killAt)}, out);
    std::filesystem::remove_all(tgt);
    return k;
  }
  // The first call in [lo, hi) at which a run with the options extra
  // killed there is done (done is monotonic in the call).
  template <typename Pred>
  int64_t FirstWhere(int64_t lo, int64_t hi, Pred done, const std::vector<std::string>& extra = {}) {
    return ::FirstWhere(lo, hi, [&](int64_t n) { return done(Probe(n, extra)); });
  }

  std::string out;
};

TEST_F(Resume, AResumedRunWritesTheTargetOfAnUninterruptedOne) {
  // What an uninterrupted run writes.
  std::string ref = scratch / "ref";
  Ended full = RunEnv({BinPath("karvex"), "-v", "0", "-r", src, "-t", ref, "-m", map, "-B", "20"}, {}, out);
  ASSERT_EQ(full.status, 0) << full.out;
  ASSERT_TRUE(Exists(ref + "/karvex.fix"));
  ASSERT_TRUE(Exists(ref + "/tiny.db"));
  const std::string refDump = DumpMaskingUpgradeTimes(ref);
  const auto refFiles = FilesButUpgrades(ref);

  // The calls of a whole run, and where each phase starts.
  int64_t hi = 256;
  while (hi < (1 << 24) && Probe(hi).signal == SIGKILL) hi *= 2;
  int64_t total = FirstWhere(hi / 2, hi, [](const Ended& k) { return k.signal == 0; }) - 1;
  ASSERT_GT(total, 100);
  RunPhase phases[] = {{"database split", nullptr},
                {"post-split checks", "Check db.rev/db.change..."},
                {"archive copy", "Extracting archives...\n"},
                {"storage rebuild", "2019.1: building db.storage"}};
  phases[0].first = 1;
  for (size_t i = 1; i < std::size(phases); i++) {
    const char* line = phases[i].line;
    phases[i].first = FirstWhere(phases[i - 1].first, total + 1, [&](const Ended& k) { return Contains(k.out, line); });
    ASSERT_LT(phases[i].first, total) << phases[i].name;
    ASSERT_GT(phases[i].first, phases[i - 1].first) << phases[i].name;
  }

  // Twenty seeded points, five in each phase.
  constexpr int kPerPhase = 5;
  uint64_t seed = 0;
  std::set<int64_t> points =
      SeededPoints("resume points", "KARVEX_RESUME_SEED", phases, std::size(phases), total, kPerPhase, &seed);
  std::mt19937_64 rng(seed + 1);  // the points where resumes are killed again
  ASSERT_EQ(points.size(), 20u);

  int round = 0;
  for (int64_t n : points) {
    for (const char* how : {"KILL", "TERM"}) {
      SCOPED_TRACE(std::string(how) + " at call " + std::to_string(n) + " (seed " + std::to_string(seed) + ")");
      round++;
      std::string env = std::string(how) == "KILL" ? "KARVEX_KILL_AT=" + std::to_string(n)
                                                   : "KARVEX_SIGNAL_AT=" + std::to_string(n) + ":TERM";
      Ended k = RunEnv(Args(), {env}, out);
      if (std::string(how) == "KILL") {
        ASSERT_EQ(k.signal, SIGKILL) << k.status << "\n" << k.out;
        ASSERT_TRUE(Exists(tgt + "/karvex.incomplete"));
      } else if (k.status == 0) {
        // Raised after the run's last safe point: it finished.
        ASSERT_TRUE(Contains(k.out, "Done.\n")) << k.out;
      } else {
        ASSERT_EQ(k.status, 143) << k.signal << "\n" << k.out;
        ASSERT_TRUE(Exists(tgt + "/karvex.incomplete"));
      }

      // Every third resume is itself killed at a seeded point, and resumed
      // again: the record then holds the work of two runs.
      if (round % 3 == 0 && Exists(tgt + "/karvex.incomplete")) {
        int64_t again = std::uniform_int_distribution<int64_t>(1, total)(rng);
        Ended k2 = RunEnv(Args({"--resume"}), {"KARVEX_KILL_AT=" + std::to_string(again)}, out);
        SCOPED_TRACE("the resume killed at call " + std::to_string(again));
        if (k2.signal == 0) ASSERT_EQ(k2.status, 0) << k2.out;
        else ASSERT_TRUE(Exists(tgt + "/karvex.incomplete"));
      }
      if (Exists(tgt + "/karvex.incomplete")) {
        // With several workers: the archive copies finish out of order.
        Ended r = RunEnv(Args({"--resume", "-j", "4"}), {}, out);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Contains(r.out, "Resuming the run that left '" + tgt + "' incomplete.\n")) << r.out;
        EXPECT_TRUE(Contains(r.out, "Done.\n")) << r.out;
      }
      EXPECT_FALSE(Exists(tgt + "/karvex.incomplete"));
      auto files = FilesButUpgrades(tgt);
      EXPECT_TRUE(files == refFiles) << FirstDifference(refFiles, files);
      EXPECT_TRUE(DumpMaskingUpgradeTimes(tgt) == refDump) << "the resumed target's records differ";
      RunResult v = RunProgram({BinPath("karvex-db"), "verify", "--archives", tgt});
      EXPECT_EQ(v.status, 0) << v.out << v.err;
      std::filesystem::remove_all(tgt);
      if (HasFatalFailure() || HasFailure()) return;
    }
  }
}

// The dates of an RCS archive's revisions masked: an archive checked in
// revision by revision (-l) holds the time of each check-in.
std::map<std::string, std::string> MaskingCheckinDates(std::map<std::string, std::string> files) {
  for (auto& [name, text] : files) {
    if (name.size() < 2 || name.compare(name.size() - 2, 2, ",v") != 0) continue;
    std::istringstream in(text);
    std::string masked;
    for (std::string l; std::getline(in, l);) masked += (l.rfind("date\t", 0) == 0 || l.rfind("date ", 0) == 0 ? "date" : l) + "\n";
    text = masked;
  }
  return files;
}

TEST_F(Resume, ArchivesCheckedInByRevisionAndDatabaseOnlyRuns) {
  for (const char* flag : {"-l", "-a"}) {
    SCOPED_TRACE(flag);
    std::string ref = scratch / (std::string("ref") + flag);
    ASSERT_EQ(RunEnv({BinPath("karvex"), "-v", "0", "-r", src, "-t", ref, "-m", map, "-B", "20", flag}, {}, out).status, 0);
    const std::string refDump = DumpMaskingUpgradeTimes(ref);
    const auto refFiles = MaskingCheckinDates(FilesButUpgrades(ref));
    int64_t hi = 256;
    while (hi < (1 << 24) && Probe(hi, {flag}).signal == SIGKILL) hi *= 2;
    int64_t total = FirstWhere(hi / 2, hi, [](const Ended& k) { return k.signal == 0; }, {flag}) - 1;
    // With -l, points in the archive copy: some archive is half checked in.
    int64_t from = std::string(flag) == "-l"
                       ? FirstWhere(
                             1, total + 1, [](const Ended& k) { return Contains(k.out, "Extracting archives...\n"); },
                             {flag})
                       : 1;
    for (int i = 1; i <= 6; i++) {
      int64_t n = from + (total - from) * i / 7;
      SCOPED_TRACE("killed at call " + std::to_string(n));
      ASSERT_EQ(RunEnv(Args({flag}), {"KARVEX_KILL_AT=" + std::to_string(n)}, out).signal, SIGKILL);
      Ended r = RunEnv(Args({flag, "--resume"}), {}, out);
      ASSERT_EQ(r.status, 0) << r.out;
      auto files = MaskingCheckinDates(FilesButUpgrades(tgt));
      EXPECT_TRUE(files == refFiles) << FirstDifference(refFiles, files);
      EXPECT_TRUE(DumpMaskingUpgradeTimes(tgt) == refDump) << "the resumed target's records differ";
      std::filesystem::remove_all(tgt);
      if (HasFailure()) return;
    }
  }
}

TEST_F(Resume, ARunOnSeveralWorkersStoppedWhileOneWaits) {
  // One worker held at its first archive below //depot/main/src/core while
  // the others copy the archives after it; SIGTERM then. The record holds
  // only what was complete in list order, and the resumed run completes the
  // rest.
  std::string ref = scratch / "ref";
  ASSERT_EQ(RunEnv({BinPath("karvex"), "-v", "0", "-r", src, "-t", ref, "-m", map, "-B", "20"}, {}, out).status, 0);
  std::string hand = scratch / "hand";
  std::filesystem::create_directory(hand);
  std::string gap = "KARVEX_GAP=" + tgt + "/depot/main/src/core/:" + hand;
  std::vector<std::string> args = Args({"-j", "4"});
  pid_t pid = StartProgram(args, {"QXDEBUG=dbopen.nofsync=1,karvex.record.batch=5", gap}, out, out);
  for (int i = 0; i < 2000 && !Exists(hand + "/at"); i++) ::usleep(10000);
  EXPECT_TRUE(Exists(hand + "/at"));
  ::usleep(300000);  // the other workers run ahead
  ::kill(pid, SIGTERM);
  ::usleep(100000);
  std::fclose(std::fopen((hand + "/go").c_str(), "w"));
  Ended stopped = WaitProgram(pid, out, out);
  ASSERT_EQ(stopped.status, 143) << stopped.signal << "\n" << stopped.out;
  Ended r = RunEnv(Args({"--resume", "-j", "4"}), {}, out);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(Contains(r.out, "Resuming: the archive copy goes on (")) << r.out;
  auto files = FilesButUpgrades(tgt);
  auto refFiles = FilesButUpgrades(ref);
  EXPECT_TRUE(files == refFiles) << FirstDifference(refFiles, files);
  EXPECT_TRUE(DumpMaskingUpgradeTimes(tgt) == DumpMaskingUpgradeTimes(ref));
}

// The archive copy creates tiny.db, a table file, in the target: a run
// killed at each call around its creation resumes (a new table file is
// written whole at once, so a kill leaves it empty or complete; it used to
// leave a leaf without its meta page, which read as a damaged table).
TEST_F(Resume, KilledWhileTinyDbIsCreated) {
  int64_t hi = 256;
  while (hi < (1 << 24) && Probe(hi).signal == SIGKILL) hi *= 2;
  int64_t total = FirstWhere(hi / 2, hi, [](const Ended& k) { return k.signal == 0; }) - 1;
  // The first kill after which tiny.db exists.
  int64_t lo = ::FirstWhere(1, total, [&](int64_t n) {
    Ended k = RunEnv(Args(), {"KARVEX_KILL_AT=" + std::to_string(n)}, out);
    bool made = Exists(tgt + "/tiny.db");
    std::filesystem::remove_all(tgt);
    EXPECT_EQ(k.signal, SIGKILL) << k.out;
    return made;
  });
  for (int64_t n = lo - 1; n <= lo + 3; n++) {
    SCOPED_TRACE("killed at call " + std::to_string(n));
    ASSERT_EQ(RunEnv(Args(), {"KARVEX_KILL_AT=" + std::to_string(n)}, out).signal, SIGKILL);
    Ended r = RunEnv(Args({"--resume"}), {}, out);
    EXPECT_EQ(r.status, 0) << r.out;
    RunResult v = RunProgram({BinPath("karvex-db"), "verify", "--archives", tgt});
    EXPECT_EQ(v.status, 0) << v.out;
    std::filesystem::remove_all(tgt);
    if (HasFailure()) return;
  }
}

TEST_F(Resume, ATornLastLineOfTheRecordIsCutOff) {
  // Killed in the archive copy, then the start of a line that a crash cut
  // short: the entry it names is copied again.
  int64_t at = 0;
  for (int64_t n = 900; n < 1 << 16 && !at; n += 60) {
    Ended k = RunEnv(Args(), {"KARVEX_KILL_AT=" + std::to_string(n)}, out);
    if (k.signal == 0) break;
    if (Contains(k.out, "Extracting archives...") && Contains(ReadFileText(tgt + "/karvex.incomplete"), "\narchive "))
      at = n;
    else std::filesystem::remove_all(tgt);
  }
  ASSERT_GT(at, 0);
  {
    FILE* f = std::fopen((tgt + "/karvex.incomplete").c_str(), "a");
    std::fputs("archive //depot/main/src/core/a", f);
    std::fclose(f);
  }
  // A resume killed right after it wrote its first line.
  ASSERT_EQ(RunEnv(Args({"--resume"}), {"KARVEX_KILL_AT=2"}, out).signal, SIGKILL);
  std::string marker = ReadFileText(tgt + "/karvex.incomplete");
  EXPECT_FALSE(Contains(marker, "core/a")) << marker;
  EXPECT_TRUE(Contains(marker, "\nresumed karvex process ")) << marker;
  Ended r = RunEnv(Args({"--resume"}), {}, out);
  ASSERT_EQ(r.status, 0) << r.out;
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", "--archives", tgt});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

TEST_F(Resume, OtherOptionsAreRefusedNamingWhatDiffers) {
  Ended k = RunEnv(Args({"-Su"}), {"KARVEX_KILL_AT=300"}, out);
  ASSERT_EQ(k.signal, SIGKILL) << k.out;
  std::string otherMap = scratch / "other.map";
  {
    std::string text = ReadFileText(map) + "\n# one more line\n";
    FILE* f = std::fopen(otherMap.c_str(), "w");
    std::fputs(text.c_str(), f);
    std::fclose(f);
  }
  auto before = Snapshot(tgt);
  struct Case {
    std::vector<std::string> args;
    std::string names;
  } cases[] = {
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", otherMap, "-B", "20", "-Su"},
       "-m: the split map's content differs from the map of that run"},
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-A", "4", "-B", "20", "-Su"}, "-A: was no bound, now 4"},
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-B", "9", "-Su"}, "-B: was 20, now 9"},
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-B", "20", "-Suc"},
       "-S: the letters were 'u', now 'uc'"},
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-B", "20"}, "-S: the letters were 'u', now none"},
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-B", "20", "-Su", "-l"},
       "-l: was not given, now given"},
      {{BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-B", "20", "-Su", "-a", "-f"},
       "-a: was not given, now given\n\t-f: was not given, now given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names);
    Ended r = RunEnv(c.args, {}, out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "karvex error:\n\tTarget directory '" + tgt +
                                       "' was written by a run with other options, so it is not resumed:\n\t" +
                                       c.names + "\n\tGive the options of that run"))
        << r.out;
    EXPECT_FALSE(Contains(r.out, "Resuming")) << r.out;
    EXPECT_TRUE(Snapshot(tgt) == before) << "a refused resume changed the target";
  }
  // A source table written since the interrupted run (here only its time
  // moves, as any write moves it): refused, naming the table.
  {
    std::string counters = src + "/db.counters";
    struct stat st;
    ASSERT_EQ(::stat(counters.c_str(), &st), 0);
    struct timespec later[2] = {st.st_atim, st.st_mtim};
    later[1].tv_sec += 5;
    ASSERT_EQ(::utimensat(AT_FDCWD, counters.c_str(), later, 0), 0);
    Ended r = RunEnv({BinPath("karvex"), "--resume", "-r", src, "-t", tgt, "-m", map, "-B", "20", "-Su"}, {}, out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "\t-r: the source's tables were written since that run (db.counters)\n")) << r.out;
    EXPECT_TRUE(Snapshot(tgt) == before) << "a refused resume changed the target";
    struct timespec back[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, counters.c_str(), back, 0), 0);
  }
  // -S letters that select the same tables are the same split.
  {
    Ended k2 = RunEnv({BinPath("karvex"), "-r", src, "-t", tgt + "2", "-m", map, "-SA", "-a"}, {"KARVEX_KILL_AT=300"}, out);
    ASSERT_EQ(k2.signal, SIGKILL) << k2.out;
    Ended r = RunEnv({BinPath("karvex"), "--resume", "-r", src, "-t", tgt + "2", "-m", map, "-Sbcdhjlprsuwx", "-a"}, {},
                     out);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  // The same options in another order and spelling, other verbosity and
  // workers: resumed.
  Ended r = RunEnv({BinPath("karvex"), "--resume", "-j", "2", "-v", "0", "--upto=20", "-Su", "--mapfile", map, "-t", tgt,
                 "-r", src},
                {}, out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(Exists(tgt + "/karvex.incomplete"));
}

TEST_F(Resume, OnlyAnInterruptedTargetIsResumed) {
  // Never written: no directory, and an empty one.
  Ended none = RunEnv(Args({"--resume"}), {}, out);
  EXPECT_EQ(none.status, 1) << none.out;
  EXPECT_TRUE(Contains(none.out, "Target directory '" + tgt + "' holds no interrupted run to resume: it does not exist.")) << none.out;
  EXPECT_FALSE(Exists(tgt));
  std::filesystem::create_directory(tgt);
  Ended empty = RunEnv(Args({"--resume"}), {}, out);
  EXPECT_EQ(empty.status, 1) << empty.out;
  EXPECT_TRUE(Contains(empty.out, "holds no interrupted run to resume: no split was ever run into it.")) << empty.out;
  EXPECT_TRUE(Snapshot(tgt).empty());
  std::filesystem::remove_all(tgt);

  // Complete.
  ASSERT_EQ(RunEnv(Args(), {}, out).status, 0);
  auto complete = Snapshot(tgt);
  Ended done = RunEnv(Args({"--resume"}), {}, out);
  EXPECT_EQ(done.status, 1) << done.out;
  EXPECT_TRUE(Contains(done.out, "holds no interrupted run to resume: it holds a finished split (no karvex.incomplete).")) << done.out;
  EXPECT_TRUE(Snapshot(tgt) == complete);
  std::filesystem::remove_all(tgt);

  // Being written: a run stopped (SIGSTOP) once its target is claimed.
  std::vector<std::string> stopped = Args({"-v", "0"});
  stopped.erase(stopped.begin());  // RunKarvexStopped names the program
  RunResult busy = RunKarvexStopped(stopped, [&] {
    Ended r = RunEnv(Args({"--resume"}), {}, out);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, "Root '" + tgt + "' is being written by another process: karvex process ")) << r.out;
  });
  EXPECT_EQ(busy.status, 0) << busy.err;
  std::filesystem::remove_all(tgt);

  // A marker that records no run (a replay's): not resumed, left as it is.
  ASSERT_EQ(RunEnv({BinPath("karvex-db"), "replay", tgt, FixturePath("demo_source.jnl")}, {"KARVEX_KILL_AT=40"}, out).signal,
            SIGKILL);
  ASSERT_TRUE(Exists(tgt + "/karvex.incomplete"));
  auto replayed = Snapshot(tgt);
  Ended r = RunEnv(Args({"--resume"}), {}, out);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(Contains(r.out, "holds no record of the run that left it incomplete, so it is not resumed.")) << r.out;
  EXPECT_TRUE(Snapshot(tgt) == replayed);
}

TEST_F(Resume, AChangedTableIsNotTakenOver) {
  // Killed in the archive copy: the database phase is done and recorded.
  int64_t at = 0;
  for (int64_t n = 200; n < 1 << 16 && !at; n += 50) {
    Ended k = RunEnv(Args(), {"KARVEX_KILL_AT=" + std::to_string(n)}, out);
    if (k.signal == 0) break;
    if (Contains(k.out, "Extracting archives...")) at = n;
    else std::filesystem::remove_all(tgt);
  }
  ASSERT_GT(at, 0);
  {
    FILE* f = std::fopen((tgt + "/db.rev").c_str(), "r+b");
    ASSERT_TRUE(f);
    std::fseek(f, 100, SEEK_SET);
    int c = std::fgetc(f);
    std::fseek(f, 100, SEEK_SET);
    std::fputc(c ^ 1, f);
    std::fclose(f);
  }
  Ended r = RunEnv(Args({"--resume"}), {}, out);
  EXPECT_EQ(r.status, 255) << r.out;
  EXPECT_TRUE(Contains(r.out, "Target directory '" + tgt +
                                     "' was changed since the interrupted run wrote it: 'db.rev' is not the file it wrote."))
      << r.out;
  // Its report of the incomplete target does not send the user to --resume.
  EXPECT_FALSE(Contains(r.out, "the same command with --resume")) << r.out;
  EXPECT_TRUE(Exists(tgt + "/karvex.incomplete"));
}

}  // namespace
