// Runs of the real karvex killed with SIGKILL at seeded points spread over a
// whole run with archives: the target's creation, the database split, the
// archive copy and the storage rebuild. The points are counted in calls that
// change a file or directory (KARVEX_KILL_AT=N: the run kills itself right
// before its Nth such call), so a seed names the same points on every
// machine. After each kill: no file outside the target changed (the source
// byte for byte), the target is marked incomplete and verify says so, a
// table is damaged only where a rollback copy mends it or while it was being
// created, and a second run into the target is refused cleanly; at some points and at the end, a
// new run into the removed target finishes and holds what an unkilled run
// writes.
//
// The seed is printed; KARVEX_KILL_SEED=S repeats a run's points.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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

// The advice of a report on a target a karvex run left incomplete.
constexpr char kResumeOrRemove[] =
    "\tGo on with it by the same command with --resume, or remove the directory before running again.\n";

const char kNoSync[] = "QXDEBUG=dbopen.nofsync=1";

// Every entry below dir except target (a path below dir) and what it holds:
// directories as "path/", files as their path with mode, modification time
// and content.
std::map<std::string, std::string> Outside(const std::string& dir, const std::string& target) {
  std::map<std::string, std::string> all;
  for (auto it = std::filesystem::recursive_directory_iterator(dir); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    std::string p = it->path().string();
    if (p == target) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    std::string rel = p.substr(dir.size());
    if (S_ISDIR(st.st_mode)) {
      all[rel + "/"] = std::to_string(st.st_mode);
    } else {
      all[rel] = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + " " + ReadFileText(p);
    }
  }
  return all;
}

// A dump without db.upgrades, whose records hold the time of the run.
std::string DumpWithoutTimes(const std::string& root) {
  std::istringstream in(DumpRoot(root));
  std::string out;
  for (std::string l; std::getline(in, l);)
    if (!Contains(l, " @db.upgrades@ ")) out += l + "\n";
  return out;
}

// The files of root other than its table files (archives, oblitlist.txt).
std::map<std::string, std::string> NonTableFiles(const std::string& root) {
  std::map<std::string, std::string> all = Snapshot(root);
  for (auto it = all.begin(); it != all.end();) it = it->first.rfind("db.", 0) == 0 ? all.erase(it) : std::next(it);
  return all;
}

// Verify's report on a killed target: a table it finds damaged has a
// rollback copy (its next writer puts the committed pages back), or is the
// one table the run was creating (an empty file, or a meta page not yet
// written).
void ExpectDamageOnlyWhereAKillLeavesIt(const std::string& report) {
  std::vector<std::string> lines;
  std::set<std::string> rollback;
  std::istringstream in(report);
  for (std::string l; std::getline(in, l);) {
    size_t at = l.find("-rollback: ");
    if (at != std::string::npos) rollback.insert(l.substr(0, at));
    else if (l.rfind("db.", 0) == 0 && l.find(':') != std::string::npos) lines.push_back(l);
  }
  int creating = 0;
  for (const std::string& l : lines) {
    if (l.size() >= 4 && l.compare(l.size() - 4, 4, ", ok") == 0) continue;
    if (rollback.count(l.substr(0, l.find(':')))) continue;
    bool created = Contains(l, ": page 0: empty file") || Contains(l, ": page 0: unrecognised meta page");
    EXPECT_TRUE(created) << "damaged without a rollback copy: " << l;
    creating += created;
  }
  EXPECT_LE(creating, 1) << report;
}

// Runs karvex with KARVEX_KILL_AT=killAt (0: not set), its standard output
// and error into one file.
Ended RunKarvexKilledAt(const std::vector<std::string>& args, int64_t killAt, const std::string& outPath) {
  std::vector<std::string> env = {kNoSync};
  if (killAt > 0) env.push_back("KARVEX_KILL_AT=" + std::to_string(killAt));
  return RunToEnd(args, env, outPath, outPath);
}

class KillPoints : public DemoArchiveTest {
 protected:
  void SetUp() override {
    DemoArchiveTest::SetUp();
    out = scratch / "run.out";
  }

  std::vector<std::string> Args() { return {BinPath("karvex"), "-v", "5", "-r", src, "-t", tgt, "-m", map}; }

  // A run killed at n, its target removed afterwards.
  Ended Probe(int64_t n) {
    Ended k = RunKarvexKilledAt(Args(), n, out);
    std::filesystem::remove_all(tgt);
    return k;
  }

  // The first n in [lo, hi] for which done(Probe(n)) holds, given that it
  // holds for hi and that it keeps holding for every larger n.
  template <typename Pred>
  int64_t FirstWhere(int64_t lo, int64_t hi, Pred done) {
    return ::FirstWhere(lo, hi, [&](int64_t n) { return done(Probe(n)); });
  }

  std::string out;
};

TEST_F(KillPoints, AKilledRunLeavesTheSourceAndMarksTheTarget) {
  // The run's calls that change files: a run killed at total + 1 finishes.
  int64_t hi = 256;
  while (hi < (1 << 24) && Probe(hi).signal == SIGKILL) hi *= 2;
  int64_t total = FirstWhere(hi / 2, hi, [](const Ended& k) { return k.signal == 0; }) - 1;
  ASSERT_GT(total, 100);
  ASSERT_EQ(Probe(total + 1).status, 0) << "a run that is not killed fails";

  // Where each phase starts: the first point at which its progress line was
  // printed.
  RunPhase phases[] = {{"target creation and pre-split checks", nullptr},
                {"database split", "Splitting database...\n"},
                {"archive copy", "Extracting archives...\n"},
                {"storage rebuild", "2019.1: building db.storage"}};
  phases[0].first = 1;
  for (size_t i = 1; i < std::size(phases); i++) {
    const char* line = phases[i].line;
    phases[i].first = FirstWhere(phases[i - 1].first, total + 1, [&](const Ended& k) { return Contains(k.out, line); });
    ASSERT_LT(phases[i].first, total) << phases[i].name << " not found";
    ASSERT_GT(phases[i].first, phases[i - 1].first) << phases[i].name;
  }

  // Seeded points, six in each phase, plus the first and the last call.
  constexpr int kPerPhase = 6;
  uint64_t seed = 0;
  std::set<int64_t> points =
      SeededPoints("kill points", "KARVEX_KILL_SEED", phases, std::size(phases), total, kPerPhase, &seed);
  points.insert(1);
  points.insert(total);
  ASSERT_GE(points.size(), 20u);

  // What an unkilled run writes.
  std::string ref = scratch / "ref";
  Ended full = RunKarvexKilledAt({BinPath("karvex"), "-v", "0", "-r", src, "-t", ref, "-m", map}, 0, out);
  ASSERT_EQ(full.status, 0) << full.out;
  std::string refDump = DumpWithoutTimes(ref);
  auto refFiles = NonTableFiles(ref);

  auto outside = Outside(dir.path(), tgt);
  int round = 0;
  for (int64_t n : points) {
    SCOPED_TRACE("killed at call " + std::to_string(n) + " (seed " + std::to_string(seed) + ")");
    Ended k = RunKarvexKilledAt(Args(), n, out);
    ASSERT_EQ(k.signal, SIGKILL) << k.status << "\n" << k.out;
    EXPECT_FALSE(Contains(k.out, "Done.")) << k.out;

    // Marked, and verify says it is incomplete, naming the killed run.
    EXPECT_TRUE(Exists(tgt + "/karvex.incomplete"));
    RunResult v = RunProgram({BinPath("karvex-db"), "verify", tgt});
    EXPECT_EQ(v.status, 1) << v.out << v.err;
    EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex process " + std::to_string(k.pid) +
                                    " on "))
        << v.out;
    ExpectDamageOnlyWhereAKillLeavesIt(v.out);

    // A second run into it is refused and writes nothing.
    auto killedTarget = Snapshot(tgt);
    RunResult again = RunKarvex({"-r", src, "-t", tgt, "-m", map});
    EXPECT_EQ(again.status, 1) << again.err;
    EXPECT_TRUE(Contains(again.err, "karvex error:\n\tRoot '" + tgt + "' is incomplete: karvex process " +
                                        std::to_string(k.pid) + " on "))
        << again.err;
    EXPECT_TRUE(Contains(again.err, kResumeOrRemove)) << again.err;
    EXPECT_TRUE(Snapshot(tgt) == killedTarget) << "a refused run changed the target";
    // Neither run changed a file outside the target: the source is byte for
    // byte as it was.
    EXPECT_TRUE(Outside(dir.path(), tgt) == outside) << "a file outside the target changed";

    // Removed, the target takes a new run, now and then and after the last
    // point: it finishes and holds what an unkilled run writes.
    std::filesystem::remove_all(tgt);
    if (++round % 8 == 0 || n == *points.rbegin()) {
      Ended fresh = RunKarvexKilledAt(Args(), 0, out);
      ASSERT_EQ(fresh.status, 0) << fresh.out;
      EXPECT_TRUE(Contains(fresh.out, "Done.\n"));
      EXPECT_FALSE(Exists(tgt + "/karvex.incomplete"));
      RunResult ok = RunProgram({BinPath("karvex-db"), "verify", "--archives", tgt});
      EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
      EXPECT_TRUE(DumpWithoutTimes(tgt) == refDump) << "the new run's records differ from an unkilled run's";
      EXPECT_TRUE(NonTableFiles(tgt) == refFiles) << "the new run's archives differ from an unkilled run's";
      std::filesystem::remove_all(tgt);
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
