// Runs of the real karvex and karvex-db stopped by SIGINT, SIGTERM and
// SIGHUP. The signal is raised by the program itself right before its Nth
// call that changes a file (KARVEX_SIGNAL_AT=N:SIG), so each point is the
// same on every run; the run must stop at its next safe point as a failure
// stops it: tables closed (none damaged, no rollback copy left), the target
// marked incomplete, one report naming the signal and the target, exit
// status 128 + the signal, the source untouched. A second signal while it
// stops ends the process at once, the marker left as after a kill.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

// The advice of a report on a target a karvex run left incomplete.
constexpr char kResumeOrRemove[] =
    "\tGo on with it by the same command with --resume, or remove the directory before running again.\n";

// Runs argv with the extra environment entries, standard output and error
// into files of scratch.
Ended RunEnded(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& scratch) {
  return RunToEnd(argv, env, scratch + "/out", scratch + "/err");
}

std::string At(int64_t n, const char* sig) { return "KARVEX_SIGNAL_AT=" + std::to_string(n) + ":" + sig; }

// What verify says of a target that a signal stopped: incomplete, left by
// that process, and every table it finds sound.
void ExpectStoppedTarget(const std::string& tgt, pid_t pid) {
  EXPECT_TRUE(Exists(tgt + "/karvex.incomplete"));
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", tgt});
  EXPECT_EQ(v.status, 1) << v.out << v.err;
  EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex process " + std::to_string(pid) +
                                  " on "))
      << v.out;
  EXPECT_TRUE(Contains(v.out, "did not finish writing it; go on with karvex --resume, or remove it before running again\n"))
      << v.out;
  std::istringstream in(v.out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("db.", 0) == 0) {
      EXPECT_TRUE(l.size() > 4 && l.compare(l.size() - 4, 4, ", ok") == 0) << l;
    }
  // Closed as on a failure: no rollback copy, no sort run left (the saved
  // storage tables stay: a resumed run rebuilds from them).
  for (const auto& entry : std::filesystem::directory_iterator(tgt)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("karvex#storage.", 0) == 0) continue;
    EXPECT_FALSE(Contains(name, "-rollback") || Contains(name, "karvex#")) << name;
  }
}

class SignalStop : public DemoArchiveTest {
 protected:
  void SetUp() override {
    DemoArchiveTest::SetUp();
    source = Snapshot(src);
  }

  // A ranged split with archives: every phase runs, the consistency checks
  // of the post-split actions included.
  std::vector<std::string> Args() {
    return {BinPath("karvex"), "-v", "5", "-A", "1", "-B", "4", "-r", src, "-t", tgt, "-m", map};
  }
  Ended Stopped(const std::vector<std::string>& env) {
    std::vector<std::string> all = {"QXDEBUG=dbopen.nofsync=1"};
    all.insert(all.end(), env.begin(), env.end());
    return RunEnded(Args(), all, scratch.path());
  }
  // A run stopped by SIGTERM at n, its target removed afterwards.
  Ended Probe(int64_t n) {
    Ended r = Stopped({At(n, "TERM")});
    std::filesystem::remove_all(tgt);
    return r;
  }
  // The first n in [lo, hi] for which done(Probe(n)) holds, given that it
  // holds for hi and for every n after the first.
  template <typename Pred>
  int64_t FirstWhere(int64_t lo, int64_t hi, Pred done) {
    return ::FirstWhere(lo, hi, [&](int64_t n) { return done(Probe(n)); });
  }

  std::map<std::string, std::string> source;
};

TEST_F(SignalStop, EachSignalStopsEachPhaseCleanly) {
  // The run's calls that change files: one stopped after the last of them
  // finishes.
  int64_t hi = 256;
  while (hi < (1 << 24) && Probe(hi).status != 0) hi *= 2;
  int64_t total = FirstWhere(hi / 2, hi, [](const Ended& r) { return r.status == 0; }) - 1;
  ASSERT_GT(total, 100);

  struct Phase {
    const char* name;
    const char* line;  // its first progress line
    int64_t first = 0;
  } phases[] = {{"database split", "Splitting database...\n"},
                {"post-split checks", "Running post-split actions...\n"},
                {"archive copy", "Extracting archives...\n"},
                {"storage rebuild", "2019.1: building db.storage"}};
  int64_t from = 1;
  for (Phase& p : phases) {
    p.first = FirstWhere(from, total + 1, [&](const Ended& r) { return Contains(r.out, p.line); });
    ASSERT_LT(p.first, total) << p.name << " not found";
    from = p.first;
  }

  const struct {
    const char* name;
    int number;
  } signals[] = {{"INT", SIGINT}, {"TERM", SIGTERM}, {"HUP", SIGHUP}};
  for (size_t i = 0; i < std::size(phases); i++) {
    int64_t a = phases[i].first, b = i + 1 < std::size(phases) ? phases[i + 1].first - 1 : total;
    ASSERT_GE(b - a, 4) << phases[i].name;
    for (size_t s = 0; s < std::size(signals); s++) {
      int64_t n = a + (b - a) * static_cast<int64_t>(s + 1) / 4;
      SCOPED_TRACE(std::string(phases[i].name) + ": SIG" + signals[s].name + " at call " + std::to_string(n));
      Ended r = Stopped({At(n, signals[s].name)});
      ASSERT_EQ(r.signal, 0) << r.err;
      EXPECT_EQ(r.status, 128 + signals[s].number) << r.err;
      // The report of the stop comes last, and alone says the target is
      // incomplete (a ranged split reports a missing db.have.pt before).
      std::string said = "karvex error:\n\tkarvex stopped by SIG" + std::string(signals[s].name) + "; the target '" +
                         tgt + "' is incomplete.\n" + std::string(kResumeOrRemove);
      EXPECT_TRUE(r.err.size() >= said.size() && r.err.compare(r.err.size() - said.size(), said.size(), said) == 0)
          << r.err;
      EXPECT_EQ(r.err.find("incomplete"), r.err.rfind("incomplete")) << r.err;
      // Stopped in that phase, before the next one began.
      EXPECT_TRUE(Contains(r.out, phases[i].line)) << r.out;
      if (i + 1 < std::size(phases)) {
        EXPECT_FALSE(Contains(r.out, phases[i + 1].line)) << r.out;
      }
      EXPECT_FALSE(Contains(r.out, "Done.")) << r.out;
      ExpectStoppedTarget(tgt, r.pid);
      EXPECT_TRUE(Snapshot(src) == source) << "the source changed";
      // A rerun into it is refused.
      RunResult again = RunKarvex({"-r", src, "-t", tgt, "-m", map});
      EXPECT_EQ(again.status, 1) << again.err;
      std::filesystem::remove_all(tgt);
      if (HasFatalFailure()) return;
    }
  }

  // A second signal while the first one is being handled ends the process
  // at once: no report, the marker stays as after a kill.
  int64_t n = phases[0].first + (phases[1].first - phases[0].first) / 2;
  Ended twice = Stopped({"KARVEX_SIGNAL_AT=" + std::to_string(n) + ":TERM," + std::to_string(n + 1) + ":INT"});
  EXPECT_EQ(twice.signal, SIGINT) << twice.status << "\n" << twice.err;
  EXPECT_FALSE(Contains(twice.err, "stopped by")) << twice.err;
  EXPECT_FALSE(Contains(twice.out, "Done.")) << twice.out;
  EXPECT_TRUE(Exists(tgt + "/karvex.incomplete"));
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", tgt});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_TRUE(Contains(v.out, "the root is incomplete")) << v.out;
  EXPECT_TRUE(Snapshot(src) == source) << "the source changed";
}

TEST_F(SignalStop, ReplayAndCompareStopToo) {
  // A replay stopped while it writes its tables: its root is left marked.
  std::string root = dir / "replayed";
  Ended r = RunEnded({BinPath("karvex-db"), "replay", root, FixturePath("demo_source.jnl")}, {At(20, "TERM")},
                scratch.path());
  ASSERT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
  EXPECT_EQ(r.err, "karvex-db error:\n\tkarvex-db stopped by SIGTERM; the target '" + root +
                       "' is incomplete.\n\tRemove the directory before running again.\n");
  EXPECT_TRUE(Exists(root + "/karvex.incomplete"));
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", root});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex-db replay process")) << v.out;
  EXPECT_TRUE(Contains(v.out, "did not finish writing it; remove it before running again\n")) << v.out;

  // A comparison by a re-run of the split, stopped while it rebuilds that
  // split's storage records: its temporary root goes, the target it
  // compares is only read.
  Ended split = RunEnded({BinPath("karvex"), "-A", "1", "-B", "4", "-r", src, "-t", tgt, "-m", map},
                    {"QXDEBUG=dbopen.nofsync=1"}, scratch.path());
  ASSERT_EQ(split.status, 0) << split.err;
  auto target = Snapshot(tgt);
  std::string tmp = dir / "tmp";
  std::filesystem::create_directory(tmp);
  for (const char* sig : {"INT", "HUP"}) {
    Ended c = RunEnded({BinPath("karvex-db"), "compare", src, tgt, "-m", map, "-A", "1", "-B", "4", "--rerun"},
                  {At(1, sig), "TMPDIR=" + tmp}, scratch.path());
    ASSERT_EQ(c.signal, 0) << c.err;
    EXPECT_EQ(c.status, 128 + (sig[0] == 'I' ? SIGINT : SIGHUP)) << c.err << c.out;
    EXPECT_EQ(c.err, "karvex-db error:\n\tkarvex-db stopped by SIG" + std::string(sig) + ".\n");
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "the comparison left its temporary root";
  }
  EXPECT_TRUE(Snapshot(tgt) == target) << "the comparison changed the target";
  EXPECT_TRUE(Snapshot(src) == source) << "the source changed";
}

}  // namespace
