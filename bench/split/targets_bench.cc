// Several targets in one pass against one run per target, on the generated
// source root of bench_root.h with 4 depots (1,000,000 db.rev records for
// the default 100,000 files), through the real karvex with -a (the
// database phase):
//   - 4 split maps, map i selecting depot i (a quarter of the root), and one
//     targets file naming the 4 targets and their maps;
//   - the 4 single runs (karvex -a -r ROOT -t T -m M), their largest and
//     their sum, and the one run of the targets file (karvex -a -r ROOT
//     --targets FILE), alternately, the same number of rounds each;
//   - the ratios: multi / (largest + 25% of it per extra target), goal at
//     most 1.0, and multi / sum; the same by CPU seconds;
//   - peak RSS: a single run's (its process), and the multi run's whole
//     process tree (the parent and its target processes) sampled from /proc
//     as it runs, against 4 times the largest single run's; also the sum of
//     each process's own peak and the largest process's;
//   - for reference, one run of the union of the 4 maps (every depot into
//     one target: the targets' part of the source read once, written once),
//     last in each round, and multi / union;
//   - sanity: every target of the multi run holds the files of the single
//     run of its map, byte for byte (db.upgrades: its records with the two
//     times of each masked, as a rebuild stamps them with the run's time);
//     the bench fails loudly when one differs.
// Usage: bench_split_targets [BINDIR] [FILES] [ROUNDS] [ROOT]
//   BINDIR  the directory of karvex and karvex-db (default: this program's)
//   FILES   files of the generated root, 10 revisions each (default 100000)
//   ROUNDS  rounds of both sides, alternating which goes first (default 1)
//   ROOT    the source root to generate, and keep, there; a later run given
//           the same ROOT reuses it when it was made with the same FILES,
//           depots and change order (recorded in ROOT.bench beside it)
// A bench that fails leaves its work directory (named in the message) for
// a look at the runs' logs and targets.
// KARVEX_BENCH_SCATTER=1 scatters the change numbers as bench_split does;
// KARVEX_BENCH_KEEP keeps the work directory (maps, targets, run logs).
// Pin it (taskset -c 0,1) for the figure of a machine with 2 processors:
// every karvex process sizes its workers by the processors it may use.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/split/bench_root.h"
#include "support/tunables.h"
#include "support/workers.h"

namespace {

namespace fs = std::filesystem;
using benchroot::Die;
using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

constexpr int kTargets = 4;

double Cpu(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// "VmRSS:" and "VmHWM:" of /proc/PID/status in KiB; false when the process
// is gone.
bool Memory(pid_t pid, long* rssKb, long* hwmKb) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) return false;
  *rssKb = *hwmKb = 0;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("VmRSS:", 0) == 0) *rssKb = std::atol(l.c_str() + 6);
    if (l.rfind("VmHWM:", 0) == 0) *hwmKb = std::atol(l.c_str() + 6);
  }
  return true;
}

// The parent of pid, from /proc/PID/stat ("PID (COMM) STATE PPID ..."), -1
// when it is gone.
pid_t ParentOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(in, s)) return -1;
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  char state;
  int ppid;
  if (std::sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return -1;
  return ppid;
}

// The memory of a process tree while it runs, sampled: the most its
// processes held at once (the sum of their VmRSS), and each process's own
// peak (VmHWM, as last seen: it only grows).
class TreeMemory {
 public:
  explicit TreeMemory(pid_t root) : root_(root) {}

  void Sample() {
    // Descendants of the root have higher numbers (no wrap-around of
    // process numbers in the few seconds of a run), which keeps the scan of
    // /proc short.
    std::set<pid_t> tree{root_};
    if (DIR* d = opendir("/proc")) {
      std::vector<pid_t> later;
      while (dirent* ent = readdir(d)) {
        pid_t p = static_cast<pid_t>(std::atol(ent->d_name));
        if (p > root_) later.push_back(p);
      }
      closedir(d);
      std::sort(later.begin(), later.end());
      for (pid_t p : later)
        if (tree.count(ParentOf(p))) tree.insert(p);
    }
    long sum = 0;
    for (pid_t p : tree) {
      long rss, hwm;
      if (!Memory(p, &rss, &hwm)) continue;
      sum += rss;
      hwm_[p] = std::max(hwm_[p], hwm);
    }
    peakKb_ = std::max(peakKb_, sum);
  }
  long PeakKb() const { return peakKb_; }
  long HwmSumKb() const {
    long s = 0;
    for (const auto& kv : hwm_) s += kv.second;
    return s;
  }
  int Processes() const { return static_cast<int>(hwm_.size()); }
  long RootHwmKb() const {
    auto it = hwm_.find(root_);
    return it == hwm_.end() ? 0 : it->second;
  }

 private:
  pid_t root_;
  long peakKb_ = 0;
  std::map<pid_t, long> hwm_;
};

struct Run {
  double seconds = 0, cpu = 0;
  long maxrssKb = 0;   // the largest process of the run (wait4's ru_maxrss)
  long treeKb = 0;     // the most its processes held at once, sampled
  long hwmSumKb = 0;   // the sum of each process's own peak, sampled
  long rootHwmKb = 0;  // the peak of the process started, sampled
  int processes = 0;
  int status = -1;
};

// Runs BINDIR/karvex with args, its output into log; samples its process
// tree's memory every 10 ms until it ends.
Run Karvex(const std::string& bin, const std::vector<std::string>& args, const std::string& log) {
  Run run;
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(127);
    std::vector<char*> argv{const_cast<char*>("karvex")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv((bin + "/karvex").c_str(), argv.data());
    _exit(127);
  }
  if (pid < 0) Die("fork");
  TreeMemory mem(pid);
  int st = 0;
  struct rusage ru;
  for (;;) {
    mem.Sample();
    pid_t w = wait4(pid, &st, WNOHANG, &ru);
    if (w == pid) break;
    if (w < 0) Die("wait4");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  run.seconds = Since(t);
  run.cpu = Cpu(ru);
  run.maxrssKb = ru.ru_maxrss;
  run.treeKb = mem.PeakKb();
  run.hwmSumKb = mem.HwmSumKb();
  run.processes = mem.Processes();
  run.rootHwmKb = mem.RootHwmKb();
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

void FailWithLog(const char* what, const std::string& log) {
  std::fprintf(stderr, "bench_split_targets: %s; its output (%s):\n", what, log.c_str());
  std::ifstream in(log);
  std::string l;
  while (std::getline(in, l)) std::fprintf(stderr, "  %s\n", l.c_str());
  std::exit(1);
}

// The standard output of a program (no shell between).
std::string Capture(const std::vector<std::string>& args) {
  int fd[2];
  if (pipe(fd) != 0) Die("pipe");
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(fd[1]);
  std::string out;
  char buf[65536];
  for (ssize_t n; (n = read(fd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) Die(("failed: " + args[0] + " " + args[1]).c_str());
  return out;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// db.upgrades of a root, dumped, with the start and end time of each record
// masked: "@pv@ 1 @db.upgrades@ SEQ @NAME@ STATE START END @INFO@".
std::string MaskedUpgrades(const std::string& bin, const std::string& root) {
  std::string dump = Capture({bin + "/karvex-db", "dump", root, "db.upgrades"});
  static const std::regex times("(@db.upgrades@ [0-9]+ @[^@]*@ [0-9]+) [0-9]+ [0-9]+");
  return std::regex_replace(dump, times, "$1 TIME TIME");
}

// Every file below a, by its path from a.
std::set<std::string> Files(const fs::path& a) {
  std::set<std::string> all;
  for (const auto& f : fs::recursive_directory_iterator(a))
    if (!f.is_directory()) all.insert(fs::relative(f.path(), a).string());
  return all;
}

// Dies unless the two targets hold the same files with the same bytes
// (db.upgrades: its records with their times masked). Returns the files
// compared.
size_t SameTarget(const std::string& bin, const std::string& single, const std::string& multi) {
  std::set<std::string> a = Files(single), b = Files(multi);
  for (const std::string& f : a)
    if (!b.count(f)) Die(("the multi run's " + multi + " lacks " + f + " of " + single).c_str());
  for (const std::string& f : b)
    if (!a.count(f)) Die(("the multi run's " + multi + " has " + f + ", the single run's does not").c_str());
  for (const std::string& f : a) {
    bool same = f == "db.upgrades" ? MaskedUpgrades(bin, single) == MaskedUpgrades(bin, multi)
                                   : ReadFile(fs::path(single) / f) == ReadFile(fs::path(multi) / f);
    if (!same) Die((f + " of the multi run's " + multi + " differs from the single run's " + single).c_str());
  }
  return a.size();
}

// A path as a field of the targets file: in double quotes, " and \ escaped.
std::string Quoted(const std::string& p) {
  std::string q = "\"";
  for (char c : p) {
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) Die(("can't write " + path).c_str());
}

// The generated root at src: made there, or reused when its stamp (written
// beside it after a complete generation) names the same parameters.
void SourceRoot(const std::string& src, int files, bool keep) {
  const char* s = std::getenv("KARVEX_BENCH_SCATTER");
  std::string params = "files=" + std::to_string(files) + " depots=" + std::to_string(kTargets) +
                       " scatter=" + std::to_string(s && std::atoi(s) != 0 ? 1 : 0) + "\n";
  std::string stamp = src + ".bench";
  if (keep && fs::exists(src) && !(fs::is_directory(src) && fs::is_empty(src))) {
    if (fs::exists(stamp) && ReadFile(stamp) == params) {
      std::printf("source: reused %s (%s)\n", src.c_str(), params.substr(0, params.size() - 1).c_str());
      return;
    }
    Die((src + " exists but was not generated with " + params.substr(0, params.size() - 1) +
         " (see " + stamp + "): give another directory or remove it")
            .c_str());
  }
  auto t = Clock::now();
  int64_t revs = benchroot::Generate(src, files, kTargets);
  if (keep) WriteFile(stamp, params);
  std::printf("source: %lld db.rev records in %d depots generated in %.1f s\n", static_cast<long long>(revs),
              kTargets, Since(t));
}

// Reads every file of the root once, so that neither side of the first
// round pays for reading it from the disk.
void Warm(const std::string& src) {
  char buf[1 << 16];
  for (const auto& f : fs::directory_iterator(src)) {
    std::ifstream in(f.path(), std::ios::binary);
    while (in.read(buf, sizeof buf)) {}
  }
}

void PrintRun(const char* name, const Run& r) {
  std::printf("  %-10s %6.2f s (CPU %6.2f s), peak RSS %ld KiB", (std::string(name) + ":").c_str(), r.seconds, r.cpu,
              r.maxrssKb);
  if (r.processes > 1)
    std::printf(" in its largest process; %ld KiB at once in its %d processes (the sum of each one's own "
                "peak %ld KiB, the parent's %ld KiB)",
                r.treeKb, r.processes, r.hwmSumKb, r.rootHwmKb);
  std::printf("\n");
}

// The multi run against one run of the union of the maps.
void PrintUnion(const Run& all, const Run& multi) {
  std::printf("  reference: one run of the union of the %d maps %.2f s (CPU %.2f s, peak RSS %ld KiB); "
              "multi/union %.2f, by CPU seconds %.2f\n",
              kTargets, all.seconds, all.cpu, all.maxrssKb, multi.seconds / all.seconds, multi.cpu / all.cpu);
}

// The single runs against the multi run: the time goal (the largest single
// run plus 25% of it per extra target) and the memory goal (the targets'
// count times the largest single run's peak).
void PrintRatios(const std::vector<Run>& single, const Run& multi) {
  double largest = 0, sum = 0, cpuLargest = 0, cpuSum = 0;
  long rss = 0;
  for (const Run& s : single) {
    largest = std::max(largest, s.seconds);
    sum += s.seconds;
    cpuLargest = std::max(cpuLargest, s.cpu);
    cpuSum += s.cpu;
    rss = std::max(rss, s.maxrssKb);
  }
  const double extra = 1 + 0.25 * (kTargets - 1);
  std::printf("  time: singles largest %.2f s, sum %.2f s; multi/(largest + 25%% per extra target) %.2f (goal <= "
              "1.0), multi/sum %.2f; by CPU seconds %.2f and %.2f\n",
              largest, sum, multi.seconds / (largest * extra), multi.seconds / sum, multi.cpu / (cpuLargest * extra),
              multi.cpu / cpuSum);
  std::printf("  memory: multi at once/(%d x largest single) %.2f (goal <= 1.0); the sum of each process's own "
              "peak/(%d x largest single) %.2f\n",
              kTargets, static_cast<double>(multi.treeKb) / (kTargets * rss), kTargets,
              static_cast<double>(multi.hwmSumKb) / (kTargets * rss));
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/'));
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
  if (files < kTargets) Die("FILES must be at least 4");
  Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
  setenv("QXDEBUG", "dbopen.nofsync=1", 1);
  // A kept root first: one that does not fit stops the bench before it
  // makes its work directory.
  std::string src = argc > 4 ? fs::absolute(argv[4]).string() : "";
  if (!src.empty()) SourceRoot(src, files, true);
  char tmpl[] = "/tmp/karvex-targets-bench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  std::string dir = tmpl;
  if (src.empty()) SourceRoot(src = dir + "/src", files, false);
  Warm(src);
  std::fflush(stdout);

  // Map i selects depot i; the targets file names the multi run's targets.
  std::string targets = "# The targets of bench_split_targets: one per depot.\n";
  std::vector<std::string> maps, singles, multis;
  fs::create_directories(dir + "/single");
  fs::create_directories(dir + "/multi");
  for (int i = 1; i <= kTargets; i++) {
    std::string n = std::string("t").append(std::to_string(i));
    maps.push_back(dir + "/" + n + ".map");
    singles.push_back(dir + "/single/" + n);
    multis.push_back(dir + "/multi/" + n);
    WriteFile(maps.back(), "//" + benchroot::DepotName(i, kTargets) + "/...\n");
    targets += Quoted(multis.back()) + " " + Quoted(maps.back()) + "\n";
  }
  std::string targetsFile = dir + "/targets";
  WriteFile(targetsFile, targets);
  std::string unionMap = dir + "/union.map", every;
  for (int i = 1; i <= kTargets; i++)
    every += std::string("//").append(benchroot::DepotName(i, kTargets)).append("/...\n");
  WriteFile(unionMap, every);

  std::printf("%d targets, map i selecting depot i; %d round(s), %d processors; each run: karvex -a\n", kTargets,
              rounds, RunProcessors());
  std::vector<Run> bestSingle(kTargets);
  Run bestMulti, bestUnion;
  for (int round = 0; round < rounds; round++) {
    std::vector<Run> single(kTargets);
    Run multi;
    auto runSingles = [&] {
      for (int i = 0; i < kTargets; i++) {
        fs::remove_all(singles[i]);
        std::string log = dir + "/single-t" + std::to_string(i + 1) + ".log";
        single[i] = Karvex(bin, {"-a", "-v", "0", "-r", src, "-t", singles[i], "-m", maps[i]}, log);
        if (single[i].status != 0) FailWithLog("a single run failed", log);
      }
    };
    auto runMulti = [&] {
      for (const std::string& t : multis) fs::remove_all(t);
      std::string log = dir + "/multi.log";
      multi = Karvex(bin, {"-a", "-v", "0", "-r", src, "--targets", targetsFile}, log);
      if (multi.status != 0) FailWithLog("the multi run failed", log);
    };
    // Alternating which side goes first: neither always finds the caches
    // the other left.
    if (round % 2 == 0) {
      runSingles();
      runMulti();
    } else {
      runMulti();
      runSingles();
    }
    // The reference, last in each round: one target of every depot, which
    // reads the four targets' part of the source once and writes it once.
    fs::remove_all(dir + "/union");
    Run all = Karvex(bin, {"-a", "-v", "0", "-r", src, "-t", dir + "/union", "-m", unionMap}, dir + "/union.log");
    if (all.status != 0) FailWithLog("the run of the union map failed", dir + "/union.log");
    size_t compared = 0;
    for (int i = 0; i < kTargets; i++) compared += SameTarget(bin, singles[i], multis[i]);

    std::printf("round %d:\n", round + 1);
    for (int i = 0; i < kTargets; i++) {
      PrintRun(("single t" + std::to_string(i + 1)).c_str(), single[i]);
      if (round == 0 || single[i].seconds < bestSingle[i].seconds) bestSingle[i] = single[i];
    }
    PrintRun("multi", multi);
    if (round == 0 || multi.seconds < bestMulti.seconds) bestMulti = multi;
    PrintRatios(single, multi);
    PrintUnion(all, multi);
    if (round == 0 || all.seconds < bestUnion.seconds) bestUnion = all;
    std::printf("  sanity: the %d targets of the multi run equal the single runs' (%zu files)\n", kTargets,
                compared);
    std::fflush(stdout);
  }
  if (rounds > 1) {
    std::printf("best of %d rounds (each single run's and the multi run's best time):\n", rounds);
    PrintRatios(bestSingle, bestMulti);
    PrintUnion(bestUnion, bestMulti);
  }
  if (std::getenv("KARVEX_BENCH_KEEP")) {
    std::printf("kept %s\n", dir.c_str());
    return 0;
  }
  fs::remove_all(dir);
  return 0;
}
