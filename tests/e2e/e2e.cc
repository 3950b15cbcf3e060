/*
 * Runs the karvex and karvex-db programs as child processes and turns what they leave on disk into
 * values a test can compare. A test replays fixtures into a root, takes a Snapshot of it, runs
 * karvex, then reads the target back through DumpRoot, DumpLines and DumpWords. Runs that are
 * stopped or interrupted start through StartProgram, whose output goes to files that are read once
 * the child has ended. SeededPoints and FirstWhere pick call numbers for such runs. The functions
 * share no state except the file system.
 */
#include "tests/e2e/e2e.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

std::string BinPath(const char* name) {
  std::string path = KARVEX_BIN_DIR "/";
  path += name;
  return path;
}

std::string FixturePath(const char* name) {
  std::string path = KARVEX_SOURCE_DIR "/tests/fixtures/";
  path += name;
  return path;
}

// A failed ASSERT_EQ returns from this function only, so the calling test carries on unless it
// checks for a fatal failure itself.
void ReplayFixtures(const std::string& root, const std::vector<std::string>& fixtures) {
  std::vector<std::string> args = {BinPath("karvex-db"), "replay", root};
  for (const auto& f : fixtures) args.push_back(FixturePath(f.c_str()));
  RunResult r = RunProgram(args, "", {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(r.status, 0) << r.err;
}

std::string DumpRoot(const std::string& root) {
  RunResult r = RunProgram({BinPath("karvex-db"), "dump", root});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::vector<std::string> DumpLines(const std::string& dump, const std::string& table) {
  std::vector<std::string> out;
  std::istringstream in(dump);
  std::string line;
  // The table name is the third field of a dump line, hence the two searches for a space below.
  // The closing "@ " in the tag keeps "db.rev" from also matching "db.revsh".
  std::string tag = "@" + table + "@ ";
  while (std::getline(in, line)) {
    size_t at = line.find(' ');
    if (at == std::string::npos) continue;
    at = line.find(' ', at + 1);
    if (at != std::string::npos && line.compare(at + 1, tag.size(), tag) == 0) out.push_back(line);
  }
  return out;
}

// Keys are paths relative to the top directory, such as "depot/main/a". An empty directory leaves
// no entry, and one that cannot be opened is skipped silently.
static void Walk(const std::string& dir, const std::string& rel, std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string p = dir + "/" + n;
    struct stat st;
    // lstat keeps a symbolic link to a directory from being descended into.
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) Walk(p, rel + n + "/", out);
    else (*out)[rel + n] = ReadFileText(p);
  }
  closedir(d);
}

std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  Walk(dir, "", &out);
  return out;
}

RunResult RunKarvex(std::vector<std::string> args, const std::vector<std::string>& env) {
  args.insert(args.begin(), BinPath("karvex"));
  std::vector<std::string> full = env;
  full.push_back("QXDEBUG=dbopen.nofsync=1");
  return RunProgram(args, "", full);
}

RunResult RunKarvexStopped(std::vector<std::string> args, const std::function<void()>& between) {
  args.insert(args.begin(), BinPath("karvex"));
  // Standard output and error go to files: a stopped process reads nothing.
  TempDir files;
  const std::string out = files / "out", err = files / "err";
  pid_t pid = StartProgram(args, {"QXDEBUG=dbopen.nofsync=1", "KARVEX_STOP_AT=writing"}, out, err);
  RunResult r;
  bool called = false;
  int st = 0;
  for (;;) {
    // WUNTRACED makes waitpid return for a stopped child too; without it the wait would never end,
    // as nothing else sends SIGCONT.
    if (waitpid(pid, &st, WUNTRACED) != pid) break;
    if (!WIFSTOPPED(st)) {
      r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      break;
    }
    // Only the first stop calls between(), but each stop is continued.
    if (!called) between();
    called = true;
    kill(pid, SIGCONT);
  }
  r.out = ReadFileText(out);
  r.err = ReadFileText(err);
  return r;
}

// The line must hold the table's tag, as those from DumpLines for the same table do. For the rest
// "@a@@b@ 5 " the words are "a@b" and "5"; the trailing space adds no empty word.
std::vector<std::string> DumpWords(const std::string& line, const std::string& table) {
  std::string tag = "@" + table + "@ ";
  std::string rest = line.substr(line.find(tag) + tag.size());
  std::vector<std::string> words;
  size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == '@') {
      std::string w;
      size_t j = i + 1;
      for (; j < rest.size(); j++) {
        if (rest[j] == '@' && j + 1 < rest.size() && rest[j + 1] == '@') {
          w += '@';
          j++;
        } else if (rest[j] == '@') {
          break;
        } else {
          w += rest[j];
        }
      }
      words.push_back(w);
      // Steps over the closing "@" and the space after it.
      i = j + 2;
    } else {
      size_t j = rest.find(' ', i);
      words.push_back(rest.substr(i, j - i));
      i = j == std::string::npos ? rest.size() : j + 1;
    }
  }
  return words;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::set<int64_t> SeededPoints(const char* what, const char* seedVar, const RunPhase* phases, size_t n,
                               int64_t total, int perPhase, uint64_t* seedUsed) {
  uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  if (const char* s = std::getenv(seedVar)) seed = std::strtoull(s, nullptr, 10);
  *seedUsed = seed;
  std::mt19937_64 rng(seed);
  std::set<int64_t> points;
  std::ostringstream plan;
  for (size_t i = 0; i < n; i++) {
    // With phases starting at 1 and 101 and a total of 150, the ranges are 1 to 100 and 101 to
    // 150, both ends included.
    int64_t a = phases[i].first, b = i + 1 < n ? phases[i + 1].first - 1 : total;
    plan << "  " << phases[i].name << ": calls " << a << " to " << b << "\n";
    // At least half of a phase is still undrawn at every draw, so the loop that rejects duplicates
    // ends quickly.
    if (b - a + 1 < 2 * perPhase) {
      ADD_FAILURE() << phases[i].name << " holds " << b - a + 1 << " calls";
      return {};
    }
    std::set<int64_t> chosen;
    while (static_cast<int>(chosen.size()) < perPhase) chosen.insert(std::uniform_int_distribution<int64_t>(a, b)(rng));
    points.insert(chosen.begin(), chosen.end());
  }
  std::printf("%s: seed %llu (repeat with %s=%llu), %lld calls that change files\n%s ", what,
              static_cast<unsigned long long>(seed), seedVar, static_cast<unsigned long long>(seed),
              static_cast<long long>(total), plan.str().c_str());
  for (int64_t p : points) std::printf(" %lld", static_cast<long long>(p));
  std::printf("\n");
  std::fflush(stdout);
  return points;
}

pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath) {
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Opening one path twice would give two file offsets, and the streams would overwrite each
    // other.
    int e = errPath == outPath ? o : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    ExecProgram(argv, env);
  }
  return pid;
}

Ended WaitProgram(pid_t pid, const std::string& outPath, const std::string& errPath) {
  Ended r;
  r.pid = pid;
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  r.out = ReadFileText(outPath);
  if (errPath != outPath) r.err = ReadFileText(errPath);
  return r;
}

Ended RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outPath, const std::string& errPath) {
  return WaitProgram(StartProgram(argv, env, outPath, errPath), outPath, errPath);
}

// hi itself is never tested. For lo 1, hi 9 and a first true value of 6, it tries 5, 7 and 6, then
// returns 6.
int64_t FirstWhere(int64_t lo, int64_t hi, const std::function<bool(int64_t)>& done) {
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (done(mid)) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}
