// Benchmark of the RCS engine against GNU RCS, measured in the same run:
//   - rebuilding the head and revision 1.1 of a 1,000-revision archive of a
//     2,000-line file: `karvex-db rcs-cat` against `co -p`;
//   - checking in one more revision: `karvex-db rcs-checkin` against `ci`
//     (with the archive's flush to disk at commit, and without it);
//   - the line difference of two 100,000-line texts against `diff -n`.
// Prints each median time and the ratio ours / theirs (below 1 is faster).
// Needs the GNU RCS tools (`co`, `ci`) and `diff` on the PATH.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string>
#include <vector>

#include "lbr/rcsarchive.h"
#include "lbr/rcsdiff.h"
#include "support/tunables.h"

extern char** environ;

namespace {

double Now() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv with stdout and stderr to /dev/null; returns milliseconds.
double RunMs(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  double t0 = Now();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    fprintf(stderr, "cannot run %s\n", argv[0]);
    exit(1);
  }
  int st;
  waitpid(pid, &st, 0);
  double ms = Now() - t0;
  posix_spawn_file_actions_destroy(&fa);
  return ms;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double MedianOf(int n, const std::vector<std::string>& args, const char* setup = nullptr) {
  std::vector<double> t;
  for (int i = 0; i < n; i++) {
    if (setup && std::system(setup) != 0) exit(1);
    t.push_back(RunMs(args));
  }
  return Median(t);
}

std::string Text(std::mt19937* rng, int lines) {
  std::string t;
  for (int i = 0; i < lines; i++) t += "line " + std::to_string((*rng)() % 100000) + " of the benchmark text\n";
  return t;
}

void Report(const char* what, double ours, double theirs, const char* peer) {
  printf("%-44s ours %8.2f ms  %-10s %8.2f ms  ratio %.2f\n", what, ours, peer, theirs, ours / theirs);
}

}  // namespace

int main() {
  Tunables::Get().Set("rcs.nofsync=1");
  char tmpl[] = "/tmp/karvex-rcs-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string base = dir + "/file";
  std::string archive = base + ",v";
  std::mt19937 rng(42);
  // 1,000 revisions of a 2,000-line file, each changing a few lines.
  std::string text = Text(&rng, 2000);
  {
    RcsArchive a;
    Error e;
    a.Open(base.c_str(), RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
    for (int r = 1; r <= 1000 && !e.IsFailure(); r++) {
      std::vector<StrPtr> lines;
      RcsDiff::SplitLines(StrPtr(text), &lines);
      std::string next;
      for (size_t i = 0; i < lines.size(); i++) {
        next += rng() % 400 == 0 ? "edited " + std::to_string(r) + "\n" : lines[i].String();
      }
      text = next;
      std::string rev = "1." + std::to_string(r);
      a.CheckinText(StrPtr(rev.c_str()), StrPtr(text), "bench", "qx", "Exp", 0, &e);
    }
    a.Write(&e);
    a.Commit(&e);
    if (e.IsFailure()) {
      fprintf(stderr, "%s", e.Text().Text());
      return 1;
    }
  }
  std::string db = std::string(KARVEX_BIN_DIR) + "/karvex-db";
  const int n = 15;
  Report("rebuild head (1.1000) of 1,000 revisions", MedianOf(n, {db, "rcs-cat", archive, "1.1000"}),
         MedianOf(n, {"co", "-q", "-p1.1000", archive}), "co -p");
  Report("rebuild oldest (1.1) of 1,000 revisions", MedianOf(n, {db, "rcs-cat", archive, "1.1"}),
         MedianOf(n, {"co", "-q", "-p1.1", archive}), "co -p");
  // One more revision, on a fresh copy each time.
  std::string work = dir + "/w";
  std::string content = work + "/file";
  std::string prep = "rm -rf " + work + " && mkdir " + work + " && cp " + archive + " " + work +
                     "/file,v && chmod u+w " + work + "/file,v && cp " + archive + " " + content +
                     " && echo change >> " + content;
  Report("check in one more revision", MedianOf(7, {db, "rcs-checkin", content + ",v", "1.1001", content}, prep.c_str()),
         MedianOf(7, {"ci", "-q", "-f", "-mm", "-r1.1001", content, content + ",v"},
                  (prep + " && rcs -q -U " + content + ",v").c_str()),
         "ci");
  // The same without the flush to disk at commit (ci does not flush).
  setenv("QXDEBUG", "rcs.nofsync=1", 1);
  Report("check in one more revision, rcs.nofsync=1",
         MedianOf(7, {db, "rcs-checkin", content + ",v", "1.1001", content}, prep.c_str()),
         MedianOf(7, {"ci", "-q", "-f", "-mm", "-r1.1001", content, content + ",v"},
                  (prep + " && rcs -q -U " + content + ",v").c_str()),
         "ci");
  unsetenv("QXDEBUG");
  // Line difference of two 100,000-line texts.
  std::string a = Text(&rng, 100000), b;
  {
    std::vector<StrPtr> lines;
    RcsDiff::SplitLines(StrPtr(a), &lines);
    for (size_t i = 0; i < lines.size(); i++) b += rng() % 100 == 0 ? "changed\n" : lines[i].String();
  }
  FILE* fa = fopen((dir + "/a").c_str(), "w");
  FILE* fb = fopen((dir + "/b").c_str(), "w");
  fwrite(a.data(), 1, a.size(), fa);
  fwrite(b.data(), 1, b.size(), fb);
  fclose(fa);
  fclose(fb);
  std::vector<double> ours;
  for (int i = 0; i < 5; i++) {
    double t0 = Now();
    StrBuf script;
    RcsMakeScript(StrPtr(a), StrPtr(b), &script);
    ours.push_back(Now() - t0);
  }
  Report("line difference of two 100,000-line texts", Median(ours),
         MedianOf(5, {"diff", "-n", dir + "/a", dir + "/b"}), "diff -n");
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
