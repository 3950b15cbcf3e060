// The core split on a generated source root of 1,000,000 db.rev records
// (100,000 files of 10 revisions, 100,000 changelists with descriptions,
// 100,000 integration records), run through the real karvex with -a:
//   - a map selecting about 10% of the files, and one selecting everything;
//   - records written per second (the entries of every target table file)
//     and the db.rev rate;
//   - peers measured in the same run on the same db.rev records, table to
//     table: our own table-file engine (cursor into Put), SQLite's
//     INSERT INTO b SELECT * FROM a between two WITHOUT ROWID tables keyed
//     like db.rev, and LMDB (MDB_APPEND); and cp of the source's db.* files
//     (the physical floor);
//   - the ratios that the split is held to, and peak RSS of karvex.
// Usage: bench_split [BINDIR] [FILES]   (defaults: the directory of this
// program, 100000 files). With a third argument, only generates the source
// root into that directory (for profiling and the bench scripts) and exits;
// then KARVEX_BENCH_DEPOTS=N in the environment gives it N depots, and
// KARVEX_BENCH_ARCHIVED=N N files with archived revisions and their copies
// under KARVEX_BENCH_ARCHDEPOTS archive depots (default 3; see
// bench_root.h). With KARVEX_BENCH_SCATTER=1 in the environment the change
// numbers of a file's revisions are scattered over the whole history, as on
// a real server, instead of rising with the file (which makes db.revcx,
// keyed by change, arrive nearly in key order).
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/split/bench_peers.h"
#include "bench/split/bench_root.h"
#include "btree/btree.h"
#include "db/dbtable.h"
#include "support/tunables.h"
#include "support/workers.h"

namespace {

using benchpeers::EachEntry;
using benchpeers::LmdbCopy;
using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// User plus system CPU seconds of a rusage: on a shared machine the wall
// clock also counts other processes, so the ratios are given both ways.
double Cpu(const struct rusage& ru) {
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}
double CpuSelf() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return Cpu(ru);
}

void Die(const char* what) {
  std::fprintf(stderr, "bench_split: %s\n", what);
  std::exit(1);
}

using benchroot::ChangeOf;
using benchroot::FileName;
using benchroot::Generate;

struct Run {
  double seconds = 0;
  double cpu = 0;
  long peakKb = 0;
  int status = -1;
};

// jobs: the run's worker count (karvex.jobs), 0 one per processor.
Run Karvex(const std::string& bin, const std::string& src, const std::string& tgt, const std::string& map,
           int jobs = 0) {
  Run run;
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    setenv("QXDEBUG", ("dbopen.nofsync=1,karvex.jobs=" + std::to_string(jobs)).c_str(), 1);
    execl((bin + "/karvex").c_str(), "karvex", "-a", "-v", "0", "-r", src.c_str(), "-t", tgt.c_str(), "-m",
          map.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  run.seconds = Since(t);
  run.cpu = Cpu(ru);
  run.peakKb = ru.ru_maxrss;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// SQLite's own copy of the same records, done the way a SQLite user would:
// two WITHOUT ROWID tables keyed like db.rev (depot file ascending, revision
// descending, then the other fields), 8192-byte pages, journal and
// synchronous off, and one statement, INSERT INTO b SELECT * FROM a.
double SqliteCopy(const std::string& dir, int files, int64_t* copied, double* cpu) {
  sqlite3* db;
  std::string path = dir + "/peer.sqlite";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  const char* cols =
      "(dfile TEXT, rev INTEGER, type INTEGER, action INTEGER, change INTEGER, date INTEGER,"
      " modtime INTEGER, digest TEXT, size INTEGER, traitlot INTEGER, alazy INTEGER, afile TEXT,"
      " arev TEXT, atype INTEGER, PRIMARY KEY(dfile, rev DESC)) WITHOUT ROWID;";
  std::string ddl = std::string("PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;") +
                    "CREATE TABLE a" + cols + "CREATE TABLE b" + cols;
  if (sqlite3_exec(db, ddl.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Die(sqlite3_errmsg(db));
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO a VALUES(?,?,0,?,?,?,0,'',?,0,0,?,?,0)", -1, &ins, nullptr);
  for (int f = 0; f < files; f++) {
    std::string name = FileName(f);
    for (int v = 10; v >= 1; v--) {
      char arev[16];
      std::snprintf(arev, sizeof arev, "1.%d", v);
      sqlite3_bind_text(ins, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_int(ins, 2, v);
      sqlite3_bind_int(ins, 3, v == 1 ? 0 : 1);
      sqlite3_bind_int(ins, 4, ChangeOf(f, v));
      sqlite3_bind_int(ins, 5, 1700000000 + f);
      sqlite3_bind_int(ins, 6, 1000 + v);
      sqlite3_bind_text(ins, 7, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
      sqlite3_bind_text(ins, 8, arev, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins) != SQLITE_DONE) Die(sqlite3_errmsg(db));
      sqlite3_reset(ins);
    }
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  auto t = Clock::now();
  double c0 = CpuSelf();
  if (sqlite3_exec(db, "INSERT INTO b SELECT * FROM a;", nullptr, nullptr, nullptr) != SQLITE_OK)
    Die(sqlite3_errmsg(db));
  double s = Since(t);
  *cpu = CpuSelf() - c0;
  *copied = sqlite3_changes64(db);
  sqlite3_close(db);
  return s;
}

// Our own table-file engine copying the source's db.rev entry by entry into
// a new file, with the cache a table of the split gets.
double BTreeCopy(const std::string& dir, const std::string& from, int64_t* copied, double* cpu) {
  auto t = Clock::now();
  double c0 = CpuSelf();
  BTree dst;
  BTOpenParams p;
  p.cacheBytes = static_cast<int64_t>(Tune("dbopen.cache")) * 8192;
  p.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
  Error e;
  if (dst.Open(StrPtr((dir + "/peer.btree").c_str()), p, &e) || dst.Lock(BT_LOCK_WRITE, false, &e))
    Die(e.Text().Text());
  int64_t n = 0;
  EachEntry(from, [&](BTBytes& k, BTBytes& d) {
    if (dst.Put(&k, &d, &e) != BT_OK) Die(e.Text().Text());
    n++;
  });
  dst.Close(&e);
  if (e.Test()) Die(e.Text().Text());
  *copied = n;
  *cpu = CpuSelf() - c0;
  return Since(t);
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/'));
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
  setenv("QXDEBUG", "dbopen.nofsync=1", 1);
  if (argc > 3) {
    auto env = [](const char* name, int dflt, int least) {
      const char* v = std::getenv(name);
      return v ? std::max(least, std::atoi(v)) : dflt;
    };
    int64_t n = Generate(argv[3], files, env("KARVEX_BENCH_DEPOTS", 1, 1), env("KARVEX_BENCH_ARCHIVED", 0, 0),
                         env("KARVEX_BENCH_ARCHDEPOTS", 3, 1));
    std::printf("%lld db.rev records generated in %s\n", static_cast<long long>(n), argv[3]);
    return 0;
  }
  char tmpl[] = "/tmp/karvex-split-bench-XXXXXX";
  if (!mkdtemp(tmpl)) Die("mkdtemp");
  std::string dir = tmpl;
  std::string src = dir + "/src";

  auto t = Clock::now();
  int64_t revs = Generate(src, files);
  std::printf("source: %lld db.rev records generated in %.1f s\n", static_cast<long long>(revs), Since(t));

  FILE* m = std::fopen((dir + "/all.map").c_str(), "w");
  std::fputs("//depot/...\n", m);
  std::fclose(m);
  m = std::fopen((dir + "/ten.map").c_str(), "w");
  std::fputs("//depot/d0*/...\n", m);  // 10 of the 100 top directories
  std::fclose(m);

  t = Clock::now();
  std::string cp = "cp -r " + src + " " + dir + "/copy";
  if (std::system(cp.c_str()) != 0) Die("cp");
  double cpSec = Since(t);

  // The full map with 1 worker and with one per processor, alternately, the
  // best of two rounds each (this machine is shared: one run swings).
  Run one, all;
  for (int round = 0; round < 2; round++) {
    std::string rm = "rm -rf " + dir + "/tgt-one " + dir + "/tgt-all";
    if (std::system(rm.c_str()) != 0) {}
    Run o = Karvex(bin, src, dir + "/tgt-one", dir + "/all.map", 1);
    Run a = Karvex(bin, src, dir + "/tgt-all", dir + "/all.map");
    if (o.status != 0 || a.status != 0) Die("karvex failed");
    if (round == 0 || o.seconds < one.seconds) one = o;
    if (round == 0 || a.seconds < all.seconds) all = a;
  }
  Run ten = Karvex(bin, src, dir + "/tgt-ten", dir + "/ten.map");
  if (ten.status != 0) Die("karvex failed");
  // Printed before the peers run, so a peer that fails leaves these behind.
  std::printf("karvex: full map %.2f s (CPU %.2f s), 10%% map %.2f s (CPU %.2f s)\n", all.seconds, all.cpu,
              ten.seconds, ten.cpu);
  std::fflush(stdout);
  int64_t nSql = 0, nOurs = 0, nLmdb = 0;
  double sqlCpu = 0, oursCpu = 0, lmdbCpu = 0;
  double sqlite = SqliteCopy(dir, files, &nSql, &sqlCpu);
  double ours = BTreeCopy(dir, src + "/db.rev", &nOurs, &oursCpu);
  double lmdb = LmdbCopy(dir, src + "/db.rev", revs, &nLmdb, &lmdbCpu);
  if (nSql != revs || nOurs != revs || nLmdb != revs) Die("a peer copied another number of records");

  // Records written by the full split: the entries of every table file of
  // its target.
  double written = 0;
  for (const auto& f : std::filesystem::directory_iterator(dir + "/tgt-all"))
    if (f.path().filename().string().rfind("db.", 0) == 0)
      EachEntry(f.path().string(), [&](BTBytes&, BTBytes&) { written++; });
  double allRate = written / all.seconds, revRate = revs / all.seconds;
  double sqlRate = revs / sqlite, oursRate = revs / ours, lmdbRate = revs / lmdb;
  std::printf("full map:  %.2f s, %.2fM records written/s, db.rev %.2fM rec/s, peak RSS %ld KiB\n", all.seconds,
              allRate / 1e6, revRate / 1e6, all.peakKb);
  std::printf("10%% map:   %.2f s (%.3f of the full map's time), peak RSS %ld KiB\n", ten.seconds,
              ten.seconds / all.seconds, ten.peakKb);
  unsigned cores = static_cast<unsigned>(RunProcessors());
  std::printf("workers:   full map with 1 worker %.2f s (CPU %.2f s, peak RSS %ld KiB), with %u (one per "
              "processor) %.2f s: %.2f of the 1-worker time (goal <= 0.6)\n",
              one.seconds, one.cpu, one.peakKb, cores, all.seconds, all.seconds / one.seconds);
  std::printf("peers, same run, %lld db.rev records table to table: our B-tree %.2fM rec/s, "
              "SQLite INSERT..SELECT %.2fM rec/s, LMDB %.2fM rec/s; cp of the db.* files %.2f s\n",
              static_cast<long long>(revs), oursRate / 1e6, sqlRate / 1e6, lmdbRate / 1e6, cpSec);
  std::printf("ratios: written/LMDB %.2f (goal >= 1), written/our B-tree %.2f (goal >= 0.5), "
              "db.rev/SQLite %.2f (goal >= 1), 10%%/full time %.3f (goal <= 0.1), split/cp time %.1f "
              "(goal <= 2.5; 1 worker %.1f), written/LMDB with 1 worker %.2f\n",
              allRate / lmdbRate, allRate / oursRate, revRate / sqlRate, ten.seconds / all.seconds,
              all.seconds / cpSec, one.seconds / cpSec, (written / one.seconds) / lmdbRate);
  std::printf("CPU seconds: full map %.2f, 10%% map %.2f, our B-tree %.2f, SQLite %.2f, LMDB %.2f\n", all.cpu,
              ten.cpu, oursCpu, sqlCpu, lmdbCpu);
  std::printf("ratios by CPU time: written/LMDB %.2f, written/our B-tree %.2f, db.rev/SQLite %.2f, "
              "10%%/full %.3f\n",
              (written / all.cpu) / (revs / lmdbCpu), (written / all.cpu) / (revs / oursCpu),
              (revs / all.cpu) / (revs / sqlCpu), ten.cpu / all.cpu);
  std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) {}
  return 0;
}
