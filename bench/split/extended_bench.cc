// The extended split's have step on generated source roots, run through the
// real karvex with -a -Sh:
//   - a root of FILES * 10 db.rev records (default 1,000,000) and CLIENTS
//     clients (default 500), each viewing 10 of the 100 top directories and
//     having every file there (default 5,000,000 db.have records);
//   - have records written per second, against the db.rev records written
//     per second by the core revision step of the same karvex run (both
//     timed from the progress lines as they arrive);
//   - have records read per client (the db debug category's per-client
//     line) against the client's own records: its key ranges only;
//   - peak RSS of the karvex process, and of the same split of a root with a
//     tenth of the have records (one directory per client);
//   - the have rate with one worker and with one per processor side by
//     side, and against LMDB copying the same db.have entries table to
//     table in the same run (the goal: at least LMDB's rate).
// Usage: bench_split_extended [BINDIR] [FILES] [CLIENTS]; with
// KARVEX_BENCH_KEEP in the environment the roots are kept (for profiling).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/split/bench_peers.h"
#include "db/dbtable.h"
#include "support/tunables.h"
#include "support/workers.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void Die(const char* what) {
  std::fprintf(stderr, "bench_split_extended: %s\n", what);
  std::exit(1);
}

void Put(DbTable* t, const char* rec) {
  Error e;
  t->Put(rec, &e);
  if (e.IsFailure()) Die(e.Text().Text());
}

// File f lives in top directory f % 100.
std::string FileTail(int f) {
  char b[80];
  std::snprintf(b, sizeof b, "d%02d/module%02d/src/file%06d.c", f % 100, (f / 100) % 50, f);
  return b;
}
std::string ClientName(int c) {
  char b[16];
  std::snprintf(b, sizeof b, "ws%04d", c);
  return b;
}

class Root {
 public:
  explicit Root(const std::string& root) {
    Error e;
    db_.Open(StrPtr(root.c_str()), DbTableSet::OPEN_NEW, &e);
    if (e.IsFailure()) Die(e.Text().Text());
  }
  ~Root() {
    Error e;
    db_.Close(&e);
  }
  DbTable* Table(int n) { return db_.GetDb(n, 3); }

 private:
  DbTableSet db_;
};

// Revisions, depot and changelists: the core split's part of the root.
int64_t GenerateHistory(Root* root, int files) {
  DbTable* counters = root->Table(DBT_COUNTERS);
  const DbRecord& cl = counters->Layout();
  char* r = cl.NewRecord();
  for (auto kv : {std::pair<const char*, const char*>{"upgrade", "60"}, {"change", "100000"}}) {
    cl.SetText(r, 0, StrPtr(kv.first));
    cl.SetText(r, 1, StrPtr(kv.second));
    Put(counters, r);
  }
  cl.FreeRecord(r);
  DbTable* depot = root->Table(DBT_DEPOT);
  r = depot->NewRecord();
  depot->Layout().SetText(r, 0, StrPtr("depot"));
  depot->Layout().SetText(r, depot->Layout().MustFind(StrPtr("DPmap")), StrPtr("depot/..."));
  Put(depot, r);
  depot->FreeRecord(r);
  DbTable* domain = root->Table(DBT_DOMAIN);
  r = domain->NewRecord();
  domain->Layout().SetText(r, 0, StrPtr("depot"));
  domain->Layout().SetInt(r, 1, 'd');
  Put(domain, r);
  domain->FreeRecord(r);

  DbTable* rev = root->Table(DBT_REV);
  const DbRecord& l = rev->Layout();
  r = l.NewRecord();
  const int fChange = l.MustFind(StrPtr("REchange")), fAction = l.MustFind(StrPtr("REaction"));
  const int fAfile = l.MustFind(StrPtr("REafile")), fArev = l.MustFind(StrPtr("REarev"));
  int64_t n = 0;
  for (int f = 0; f < files; f++) {
    std::string name = "//depot/" + FileTail(f);
    for (int v = 10; v >= 1; v--) {
      l.SetText(r, 0, StrPtr(name.c_str()));
      l.SetInt(r, 1, v);
      l.SetInt(r, fAction, v == 1 ? 0 : 1);
      l.SetInt(r, fChange, (f % 10000) * 10 + v);
      l.SetText(r, fAfile, StrPtr(name.c_str()));
      char arev[16];
      std::snprintf(arev, sizeof arev, "1.%d", v);
      l.SetText(r, fArev, StrPtr(arev));
      Put(rev, r);
      n++;
    }
  }
  l.FreeRecord(r);
  DbTable* change = root->Table(DBT_CHANGE);
  DbTable* desc = root->Table(DBT_DESC);
  r = change->NewRecord();
  char* d = desc->NewRecord();
  for (int c = 1; c <= 100000; c++) {
    change->Layout().SetInt(r, 0, c);
    change->Layout().SetInt(r, 1, c);
    change->Layout().SetInt(r, change->Layout().MustFind(StrPtr("CHstatus")), 1);
    Put(change, r);
    desc->Layout().SetInt(d, 0, c);
    desc->Layout().SetText(d, 1, StrPtr("a change of the benchmark"));
    Put(desc, d);
  }
  change->FreeRecord(r);
  desc->FreeRecord(d);
  return n;
}

// Clients with their views and have lists; returns the have records.
int64_t GenerateClients(Root* root, int files, int clients, int dirsPerClient) {
  DbTable* domain = root->Table(DBT_DOMAIN);
  DbTable* view = root->Table(DBT_VIEW);
  DbTable* have = root->Table(DBT_HAVE);
  const DbRecord& dl = domain->Layout();
  const DbRecord& vl = view->Layout();
  const DbRecord& hl = have->Layout();
  char* dr = dl.NewRecord();
  char* vr = vl.NewRecord();
  char* hr = hl.NewRecord();
  // The files of each top directory, in path order.
  std::map<int, std::vector<std::string>> byDir;
  for (int f = 0; f < files; f++) byDir[f % 100].push_back(FileTail(f));
  for (auto& kv : byDir) std::sort(kv.second.begin(), kv.second.end());
  int64_t n = 0;
  for (int c = 0; c < clients; c++) {
    std::string name = ClientName(c);
    dl.ClearRecord(dr);
    dl.SetText(dr, 0, StrPtr(name.c_str()));
    dl.SetInt(dr, 1, 'c');
    Put(domain, dr);
    std::vector<int> dirs;
    for (int j = 0; j < dirsPerClient; j++) dirs.push_back((c * 7 + j * 10) % 100);
    std::sort(dirs.begin(), dirs.end());
    for (size_t j = 0; j < dirs.size(); j++) {
      char dir[8];
      std::snprintf(dir, sizeof dir, "d%02d", dirs[j]);
      vl.ClearRecord(vr);
      vl.SetText(vr, 0, StrPtr(name.c_str()));
      vl.SetInt(vr, 1, static_cast<int64_t>(j));
      vl.SetText(vr, vl.MustFind(StrPtr("VIvfile")), StrPtr(("//" + name + "/" + dir + "/...").c_str()));
      vl.SetText(vr, vl.MustFind(StrPtr("VIdfile")), StrPtr((std::string("//depot/") + dir + "/...").c_str()));
      Put(view, vr);
      for (const std::string& tail : byDir[dirs[j]]) {
        hl.ClearRecord(hr);
        hl.SetText(hr, 0, StrPtr(("//" + name + "/" + tail).c_str()));
        hl.SetText(hr, 1, StrPtr(("//depot/" + tail).c_str()));
        hl.SetInt(hr, 2, 10);
        Put(have, hr);
        n++;
      }
    }
  }
  dl.FreeRecord(dr);
  vl.FreeRecord(vr);
  hl.FreeRecord(hr);
  return n;
}

struct Run {
  double seconds = 0, revSeconds = 0, haveSeconds = 0;
  long peakKb = 0;
  int status = -1;
  std::map<std::string, long long> read;  // client -> have records read
};

// Runs karvex -a -Sh -v 1 with the db debug category at 2 and times the
// revision and have steps from the progress lines as they arrive. jobs:
// the run's worker count (karvex.jobs), 0 one per processor.
Run Karvex(const std::string& bin, const std::string& src, const std::string& tgt, const std::string& map,
           int jobs = 0) {
  Run run;
  int fd[2];
  if (pipe(fd) != 0) Die("pipe");
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd[1], 1);
    close(fd[0]);
    close(fd[1]);
    setenv("QXDEBUG", ("dbopen.nofsync=1,karvex.jobs=" + std::to_string(jobs) + " db=2").c_str(), 1);
    execl((bin + "/karvex").c_str(), "karvex", "-a", "-Sh", "-v", "1", "-r", src.c_str(), "-t", tgt.c_str(),
          "-m", map.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fd[1]);
  FILE* in = fdopen(fd[0], "r");
  char line[4096];
  std::string step;
  Clock::time_point stepStart = Clock::now();
  while (std::fgets(line, sizeof line, in)) {
    if (std::strncmp(line, "-- ", 3) == 0 || std::strncmp(line, "Done.", 5) == 0) {
      double s = Since(stepStart);
      if (step == "-- Extracting revisions --\n") run.revSeconds = s;
      if (step == "-- Extracting have records --\n") run.haveSeconds = s;
      step = line;
      stepStart = Clock::now();
    }
    char client[64];
    long long read = 0, copied = 0;
    if (std::sscanf(line, "have %63[^:]: %lld records read, %lld copied", client, &read, &copied) == 3)
      run.read[client] = read;
  }
  std::fclose(in);
  int st = 0;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  run.seconds = Since(t);
  run.peakKb = ru.ru_maxrss;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/'));
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  int clients = argc > 3 ? std::atoi(argv[3]) : 500;
  Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
  char tmpl[] = "/tmp/karvex-extended-bench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  std::string dir = tmpl;

  // Two roots: ten directories per client, and one.
  int64_t revs = 0, haves[2] = {0, 0};
  const int dirs[2] = {10, 1};
  for (int i = 0; i < 2; i++) {
    auto t = Clock::now();
    Root root(dir + "/src" + std::to_string(i));
    revs = GenerateHistory(&root, files);
    haves[i] = GenerateClients(&root, files, clients, dirs[i]);
    std::printf("source %d: %lld db.rev, %lld db.have records (%d clients) generated in %.1f s\n", i,
                static_cast<long long>(revs), static_cast<long long>(haves[i]), clients, Since(t));
    std::fflush(stdout);
  }
  FILE* m = std::fopen((dir + "/all.map").c_str(), "w");
  std::fputs("//depot/...\n", m);
  std::fclose(m);
  Run runs[2];
  for (int i = 0; i < 2; i++) {
    runs[i] = Karvex(bin, dir + "/src" + std::to_string(i), dir + "/tgt" + std::to_string(i), dir + "/all.map");
    if (runs[i].status != 0) Die("karvex failed");
  }
  // The have-heavy root once more with one worker.
  Run one = Karvex(bin, dir + "/src0", dir + "/tgt-one", dir + "/all.map", 1);
  if (one.status != 0) Die("karvex failed");
  int64_t nLmdb = 0;
  double lmdbCpu = 0;
  double lmdb = benchpeers::LmdbCopy(dir, dir + "/src0/db.have", haves[0], &nLmdb, &lmdbCpu);
  if (nLmdb != haves[0]) Die("LMDB copied another number of have records");
  const Run& big = runs[0];
  double revRate = revs / big.revSeconds, haveRate = haves[0] / big.haveSeconds;
  std::printf("split -Sh: %.2f s; revision step %.2f s: db.rev %.2fM rec/s; have step %.2f s: db.have %.2fM "
              "rec/s; ratio have/rev rate %.2f\n",
              big.seconds, big.revSeconds, revRate / 1e6, big.haveSeconds, haveRate / 1e6, haveRate / revRate);
  double lmdbRate = haves[0] / lmdb, oneRate = haves[0] / one.haveSeconds;
  std::printf("workers: have step with 1 worker %.2f s (%.2fM rec/s, split %.2f s), with %d (one per processor) "
              "%.2f s: %.2f of the 1-worker time\n",
              one.haveSeconds, oneRate / 1e6, one.seconds, RunProcessors(), big.haveSeconds,
              big.haveSeconds / one.haveSeconds);
  std::printf("peer, same run: LMDB copies the %lld db.have records table to table at %.2fM rec/s; ratio have "
              "written/LMDB %.2f (goal >= 1; 1 worker %.2f)\n",
              static_cast<long long>(haves[0]), lmdbRate / 1e6, haveRate / lmdbRate, oneRate / lmdbRate);
  // A client's own records are files/100 per directory; its ranges end
  // with one more record each at most.
  long long most = 0, total = 0;
  for (const auto& kv : big.read) {
    most = std::max(most, kv.second);
    total += kv.second;
  }
  long long own = static_cast<long long>(files / 100) * dirs[0];
  std::printf("have records read: %lld in all (%lld in the table), at most %lld per client (own %lld + %d "
              "range ends)\n",
              total, static_cast<long long>(haves[0]), most, own, dirs[0]);
  std::printf("peak RSS: %ld KiB with %lld have records, %ld KiB with %lld (ratio %.2f)\n", big.peakKb,
              static_cast<long long>(haves[0]), runs[1].peakKb, static_cast<long long>(haves[1]),
              static_cast<double>(big.peakKb) / runs[1].peakKb);
  if (std::getenv("KARVEX_BENCH_KEEP")) {
    std::printf("kept %s\n", dir.c_str());
    return 0;
  }
  std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) {}
  return 0;
}
