// Benchmark of the archive extraction, measured against peers in the same
// run:
//   - the default mode (whole RCS archives, per-revision binary files),
//     with one copy worker and with one per core, against `cp -a` of the
//     same archive tree: the archive phase (the steps "Opening archive
//     roots", which builds the archive list, and "Extracting archives",
//     the copy, read from the run's --summary; the db.storage rebuild
//     after it reads and writes tables only and counts with the database
//     phase), and the whole run (database phase, process start and exit
//     included);
//   - the exact mode (-l: every revision rebuilt and checked in) in
//     revisions per second against GNU `ci` checking revisions in;
//   - the peak RSS added by building the archive list of a target holding
//     many revision records.
// Usage: bench_lbrsplit [ARCHIVES [AVG_KB [LIST_REVISIONS]]]
//   karvex runs with one copy worker and with one per core (-j), each
//   against cp -a in the same rounds. KARVEX_BENCH_DIR=DIR works in DIR
//   (bench/lbr/xfs_clone_bench.sh: an XFS image with reflink).
//   defaults 2000 archives of about 48 KB (mostly RCS with two revisions,
//   some gzip and plain binary revisions; KARVEX_BENCH_GZIP=19 makes 19 of
//   every 20 gzip revisions) and 1,000,000 list revisions;
//   0 archives measures the archive list alone. QXDEBUG=lbr.sort.memory=16M
//   (say) makes the list spill sorted runs to files.
// Needs karvex, karvex-db (replay), GNU ci and cp on the PATH or in the
// build's bin folder. KARVEX_BENCH_KEEP=1 keeps the generated roots.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "db/dbtable.h"
#include "lbr/lbr.h"
#include "lbr/lbrsplit.h"
#include "support/tunables.h"
#include "support/workers.h"

extern char** environ;

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs argv with output to /dev/null; returns milliseconds (negative on a
// non-zero exit).
double RunMs(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/tmp/bench_lbrsplit.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  double start = NowMs();
  pid_t pid;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  posix_spawn_file_actions_destroy(&fa);
  double ms = NowMs() - start;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -ms;
}

// The milliseconds of the archive phase in a --summary file: its steps
// "Opening archive roots" and "Extracting archives"; -1 when either is
// missing.
double ArchivePhaseMs(const std::string& summary) {
  std::ifstream in(summary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double total = 0;
  for (const char* step : {"Opening archive roots", "Extracting archives"}) {
    std::string key = std::string("{\"name\": \"") + step + "\", \"ms\": ";
    size_t at = text.find(key);
    if (at == std::string::npos) return -1;
    total += std::atof(text.c_str() + at + key.size());
  }
  return total;
}

std::string Bin(const char* name) { return std::string(KARVEX_BIN_DIR) + "/" + name; }

void MkDirs(const std::string& file) {
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(StrPtr(file));
  Error e;
  f->MkDir(&e);
}

void WriteFile(const std::string& path, const std::string& bytes) {
  MkDirs(path);
  std::ofstream(path, std::ios::binary) << bytes;
}

// Text of about kb kilobytes with no "@".
std::string Text(std::mt19937& rng, int kb) {
  std::string s;
  while (static_cast<int>(s.size()) < kb * 1024) {
    s += "line " + std::to_string(rng()) + " of some source text, padded to a typical width\n";
  }
  return s;
}

// An RCS archive with two revisions: 1.2 = "head\n" + body, 1.1 = body.
std::string RcsFile(const std::string& body) {
  std::string s =
      "head\t1.2;\naccess;\nsymbols;\nlocks; strict;\ncomment\t@# @;\n\n\n"
      "1.2\ndate\t2024.01.02.00.00.00;\tauthor qx;\tstate Exp;\nbranches;\nnext\t1.1;\n\n"
      "1.1\ndate\t2024.01.01.00.00.00;\tauthor qx;\tstate Exp;\nbranches;\nnext\t;\n\n\n"
      "desc\n@@\n\n\n1.2\nlog\n@@\ntext\n@head\n";
  s += body;
  s += "@\n\n\n1.1\nlog\n@@\ntext\n@d1 1\n@\n";
  return s;
}

// Of every 20 archives, KARVEX_BENCH_GZIP (default 2, at most 19) are
// gzip revisions (kind 3), one a plain binary revision and the rest RCS
// archives of two revisions.
int GzipShare() {
  const char* v = std::getenv("KARVEX_BENCH_GZIP");
  int n = v && *v ? std::atoi(v) : 2;
  return std::clamp(n, 0, 19);
}

// The file type of archive i.
int ArchiveType(int i) {
  int pick = i % 20, rcs = 19 - GzipShare();
  return pick < rcs ? 0 : pick < 19 ? 0x10003 : 0x10001;
}

struct Source {
  int64_t files = 0, revisions = 0, bytes = 0;
};

// The source root: a journal replayed by karvex-db, and the archive tree.
Source MakeSource(const std::string& root, int archives, int avgKb) {
  std::mt19937 rng(12345);
  Source s;
  std::string jnl =
      "@pv@ 1 @db.counters@ @change@ @2@ \n@pv@ 1 @db.counters@ @upgrade@ @60@ \n"
      "@pv@ 1 @db.counters@ @journal@ @1@ \n"
      "@pv@ 2 @db.depot@ @depot@ 0 @@ @depot/...@ @@ \n"
      "@pv@ 8 @db.domain@ @depot@ 100 @@ @@ @@ @@ @admin@ 1700000000 1700000000 0 @@ @@ @@ 0 \n"
      "@pv@ 8 @db.domain@ @ws1@ 99 @@ @/home/ws1@ @@ @@ @alice@ 1700000000 1700000000 0 @@ @@ @@ 0 \n"
      "@pv@ 7 @db.change@ 1 1 @ws1@ @alice@ 1700000001 1 @add@ @//depot/...@ @@ @@ 1700000001 1700000001 @@ \n"
      "@pv@ 7 @db.change@ 2 2 @ws1@ @alice@ 1700000002 1 @edit@ @//depot/...@ @@ @@ 1700000002 1700000002 @@ \n";
  const std::string z(32, '0');
  for (int i = 0; i < archives; i++) {
    std::string path = "depot/d" + std::to_string(i % 50) + "/f" + std::to_string(i);
    std::string dfile = "//" + path;
    int kb = static_cast<int>(rng() % (2 * avgKb)) + 1;
    std::string body = Text(rng, kb);
    int type = ArchiveType(i);
    int revs = type == 0 ? 2 : 1;
    for (int r = revs; r >= 1; r--) {
      jnl += "@pv@ 10 @db.rev@ @" + dfile + "@ " + std::to_string(r) + " " + std::to_string(type) + " " +
             (r == 1 ? "0" : "1") + " " + std::to_string(r) + " 1700000000 1700000000 @" + z + "@ -1 0 0 @" +
             dfile + "@ @1." + std::to_string(r) + "@ " + std::to_string(type) + " \n";
    }
    s.revisions += revs;
    s.files++;
    if (type == 0) {
      std::string f = RcsFile(body);
      WriteFile(root + "/" + path + ",v", f);
      s.bytes += static_cast<int64_t>(f.size());
    } else {
      Error e;
      auto l = Lbr::Create(type, StrPtr(dfile), StrPtr(root), StrPtr(path), StrPtr("1.1"), &e);
      l->Open(LBR_OPEN_WRITE, &e);
      l->Write(body.data(), static_cast<int>(body.size()), &e);
      l->Close(&e);
      l->Checkin(&e);
      if (e.IsFailure()) std::fprintf(stderr, "%s\n", e.Text().Text());
      struct stat st;
      s.bytes += ::stat(l->FileName().Text(), &st) == 0 ? st.st_size : 0;
    }
  }
  std::string jpath = root + ".jnl";
  WriteFile(jpath, jnl);
  if (RunMs({Bin("karvex-db"), "replay", root, jpath}) < 0) std::fprintf(stderr, "replay failed\n");
  return s;
}

// Revisions per second of GNU ci checking in count revisions of one file.
double CiRate(const std::string& dir, int count) {
  std::mt19937 rng(7);
  std::string work = dir + "/ci-work.c";  // GNU ci pairs it with ci-work.c,v
  std::string body = Text(rng, 8);
  double total = 0;
  for (int r = 1; r <= count; r++) {
    WriteFile(work, "rev " + std::to_string(r) + "\n" + body);
    double ms = RunMs({"ci", "-q", "-l", "-r1." + std::to_string(r), "-t-x", "-mx", work, work + ",v"});
    if (ms < 0) return -1;
    total += ms;
  }
  return count / (total / 1000);
}

long MaxRssKb() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A target root holding count db.rev records, for the archive list.
void MakeListRoot(const std::string& root, int64_t count) {
  Error e;
  DbTableSet t;
  t.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
  DbTable* rev = t.GetDb(DBT_REV, 3);
  t.LockAll(&e);
  const DbRecord& l = rev->Layout();
  char* rec = l.NewRecord();
  int dfile = l.MustFind("REdfile"), rn = l.MustFind("RErev"), afile = l.MustFind("REafile"),
      arev = l.MustFind("REarev");
  for (int64_t i = 0; i < count && !e.IsFailure(); i++) {
    char name[64];
    std::snprintf(name, sizeof name, "//depot/d%03d/file%07lld.c", static_cast<int>(i % 1000),
                  static_cast<long long>(i / 4));
    int r = static_cast<int>(i % 4) + 1;
    l.ClearRecord(rec);
    l.SetText(rec, dfile, name);
    l.SetInt(rec, rn, r);
    l.SetText(rec, afile, name);
    l.SetText(rec, arev, ("1." + std::to_string(r)).c_str());
    rev->Put(rec, &e);
  }
  l.FreeRecord(rec);
  t.Close(&e);
  if (e.IsFailure()) std::fprintf(stderr, "%s\n", e.Text().Text());
}

// The default mode against cp -a, the exact mode against GNU ci.
void RunArchives(const std::string& dir, int archives, int avgKb) {
  std::string src = dir + "/src";
  std::string map = dir + "/split.map";
  WriteFile(map, "//depot/...\n");

  std::printf("generating %d archives (avg %d KB)...\n", archives, avgKb);
  Source s = MakeSource(src, archives, avgKb);
  std::printf("source: %lld archive files, %lld revisions, %.1f MB\n", static_cast<long long>(s.files),
              static_cast<long long>(s.revisions), s.bytes / 1048576.0);

  // Warm the cache; each timed run starts with no dirty pages left by the
  // one before (sync), and the best of five alternating rounds counts (one
  // round swings by half on a shared machine).
  RunMs({"cp", "-a", src + "/depot", dir + "/warm"});
  RunMs({"rm", "-rf", dir + "/warm"});
  std::string env = "QXDEBUG=dbopen.nofsync=1";
  putenv(env.data());
  // One copy worker and one per core, each against the same cp -a.
  const int cores = RunProcessors();
  const std::string jobs[2] = {"1", std::to_string(cores)};
  // The best of the rounds of each figure on its own (whole run and
  // archive phase may come from different rounds).
  const std::string summary = dir + "/summary.json";
  double cp = 1e18, def[2] = {1e18, 1e18}, phase[2] = {1e18, 1e18};
  for (int round = 0; round < 5; round++) {
    RunMs({"rm", "-rf", dir + "/cp", dir + "/t1"});
    RunMs({"sync"});
    cp = std::min(cp, RunMs({"cp", "-a", src + "/depot", dir + "/cp"}));
    for (int j = 0; j < 2; j++) {
      RunMs({"rm", "-rf", dir + "/t1"});
      RunMs({"sync"});
      double d = RunMs({Bin("karvex"), "-v", "0", "-j", jobs[j], "--summary", summary, "-r", src, "-t",
                        dir + "/t1", "-m", map});
      def[j] = d < 0 || def[j] < 0 ? -std::abs(d) : std::min(def[j], d);
      double a = ArchivePhaseMs(summary);
      phase[j] = a < 0 || phase[j] < 0 ? -1 : std::min(phase[j], a);
    }
    if (def[0] < 0 || def[1] < 0) break;
  }
  std::printf("cp -a:                       %8.1f ms  (%.0f MB/s, %.0f files/s)\n", cp,
              s.bytes / 1048576.0 / (cp / 1000), s.files / (cp / 1000));
  for (int j = 0; j < 2; j++) {
    double d = std::abs(def[j]);
    std::printf("karvex -j %-4s archive phase %8.1f ms  (%.0f MB/s, %.0f files/s)\n", jobs[j].c_str(), phase[j],
                s.bytes / 1048576.0 / (phase[j] / 1000), s.files / (phase[j] / 1000));
    std::printf("karvex -j %-4s whole run     %8.1f ms%s\n", jobs[j].c_str(), d,
                def[j] < 0 ? "  FAILED, see /tmp/bench_lbrsplit.err" : "");
  }
  std::printf("ratio archive phase / cp -a: -j 1 %.2f, -j %d %.2f (goal: at most 0.8 with workers; "
              "where both clone, at most 1.1)\n",
              phase[0] / cp, cores, phase[1] / cp);
  std::printf("ratio whole run / cp -a:     -j 1 %.2f, -j %d %.2f\n", std::abs(def[0]) / cp, cores,
              std::abs(def[1]) / cp);

  // Exact mode against GNU ci, on the archives of two of the 50
  // directories (every check-in is synced, so this is slow by design).
  std::string exactMap = dir + "/exact.map";
  WriteFile(exactMap, "//depot/d0/...\n//depot/d1/...\n");
  int64_t exactRevs = 0;
  for (int i = 0; i < archives; i++)
    if (i % 50 < 2) exactRevs += ArchiveType(i) == 0 ? 2 : 1;
  RunMs({"sync"});
  double exact = RunMs({Bin("karvex"), "-v", "0", "-l", "-r", src, "-t", dir + "/t2", "-m", exactMap});
  double ours = exactRevs / (std::abs(exact) / 1000);
  double ci = CiRate(dir, 200);
  std::printf("karvex -l:      %8.1f ms  (%lld revisions, %.0f revisions/s)%s\n", std::abs(exact),
              static_cast<long long>(exactRevs), ours,
              exact < 0 ? "  FAILED, see /tmp/bench_lbrsplit.err" : "");
  std::printf("GNU ci:         %.0f revisions/s (200 check-ins, one process each)\n", ci);
  std::printf("ratio -l / ci in revisions per second: %.2f (above 1 is faster)\n", ours / ci);

}

}  // namespace

int main(int argc, char** argv) {
  Tunables::Get().Set("dbopen.nofsync=1");
  if (const char* d = std::getenv("QXDEBUG")) Tunables::Get().Set(StrPtr(d));
  int archives = argc > 1 ? std::atoi(argv[1]) : 2000;
  int avgKb = argc > 2 ? std::atoi(argv[2]) : 48;
  int64_t listRevs = argc > 3 ? std::atoll(argv[3]) : 1000000;
  // KARVEX_BENCH_DIR: the directory to work in (a file system of its
  // own, say one that can share extents); default /tmp.
  const char* parent = std::getenv("KARVEX_BENCH_DIR");
  std::string tmpl = std::string(parent && *parent ? parent : "/tmp") + "/bench_lbrsplit.XXXXXX";
  std::string dir = mkdtemp(tmpl.data());
  if (archives > 0) RunArchives(dir, archives, avgKb);

  // Peak RSS of the archive list.
  std::string listRoot = dir + "/list";
  double t0 = NowMs();
  MakeListRoot(listRoot, listRevs);
  std::printf("list root of %lld revisions made in %.1f s\n", static_cast<long long>(listRevs),
              (NowMs() - t0) / 1000);
  long before = MaxRssKb();
  {
    Error e;
    t0 = NowMs();
    StrPtr lr(listRoot);
    ArchiveRoot root(lr, lr, true, &e);
    // Built, sorted and read through once, as the extraction reads it.
    int64_t read = 0;
    LbrListEntry x;
    while (root.List().Next(&x, &e)) read++;
    if (e.IsFailure()) std::fprintf(stderr, "%s\n", e.Text().Text());
    std::printf("archive list (lbr.sort.memory=%d): %lld records (%lld read, %d run files) in %.1f s; "
                "peak RSS %ld MB (+%ld MB, %.0f bytes per revision)\n",
                Tune("lbr.sort.memory"), static_cast<long long>(root.List().Count()),
                static_cast<long long>(read), root.List().RunsWritten(), (NowMs() - t0) / 1000,
                MaxRssKb() / 1024, (MaxRssKb() - before) / 1024,
                (MaxRssKb() - before) * 1024.0 / std::max<int64_t>(1, listRevs));
  }
  if (std::getenv("KARVEX_BENCH_KEEP")) std::printf("kept %s\n", dir.c_str());
  else RunMs({"rm", "-rf", dir});
  return 0;
}
