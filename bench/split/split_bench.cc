// The core split on a generated source root of 1,000,000 db.rev records
// (100,000 files of 10 revisions, 100,000 changelists with descriptions,
// 100,000 integration records), run through the real karvex with -a:
//   - a map selecting about 10% of the files, and one selecting everything;
//   - records written per second;
//   - ratios, from the same run, to a table-to-table copy of the same
//     number of records in SQLite and in LMDB, and to copying the source's
//     db.* files with cp (the physical floor);
//   - peak RSS of the karvex process.
// Usage: bench_split [BINDIR] [FILES]   (defaults: the directory of this
// program, 100000 files). With a third argument, only generates the source
// root into that directory (for profiling) and exits.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/dbtable.h"
#include "support/tunables.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void Die(const char* what) {
  std::fprintf(stderr, "bench_split: %s\n", what);
  std::exit(1);
}

void Put(DbTable* t, char* rec) {
  Error e;
  t->Put(rec, &e);
  if (e.IsFailure()) Die(e.Text().Text());
}

std::string FileName(int f) {
  char b[80];
  std::snprintf(b, sizeof b, "//depot/d%02d/module%02d/src/file%06d.c", f % 100, (f / 100) % 50, f);
  return b;
}

// Returns the number of db.rev records written.
int64_t Generate(const std::string& root, int files) {
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root.c_str()), DbTableSet::OPEN_NEW, &e);
  if (e.IsFailure()) Die(e.Text().Text());
  auto table = [&](int n) { return db.GetDb(n, 3); };

  DbTable* counters = table(DBT_COUNTERS);
  char* r = counters->NewRecord();
  const DbRecord* l = &counters->Layout();
  for (auto kv : {std::pair<const char*, const char*>{"upgrade", "60"}, {"change", "100000"}}) {
    l->SetText(r, 0, StrPtr(kv.first));
    l->SetText(r, 1, StrPtr(kv.second));
    Put(counters, r);
  }
  counters->FreeRecord(r);
  DbTable* depot = table(DBT_DEPOT);
  r = depot->NewRecord();
  depot->Layout().SetText(r, 0, StrPtr("depot"));
  depot->Layout().SetText(r, depot->Layout().MustFind(StrPtr("DPmap")), StrPtr("depot/..."));
  Put(depot, r);
  depot->FreeRecord(r);
  DbTable* domain = table(DBT_DOMAIN);
  r = domain->NewRecord();
  domain->Layout().SetText(r, 0, StrPtr("depot"));
  domain->Layout().SetInt(r, 1, 'd');
  Put(domain, r);
  domain->FreeRecord(r);

  DbTable* rev = table(DBT_REV);
  l = &rev->Layout();
  r = rev->NewRecord();
  const int fChange = l->MustFind(StrPtr("REchange")), fAction = l->MustFind(StrPtr("REaction"));
  const int fAfile = l->MustFind(StrPtr("REafile")), fArev = l->MustFind(StrPtr("REarev"));
  const int fDate = l->MustFind(StrPtr("REdate")), fSize = l->MustFind(StrPtr("REsize"));
  int64_t n = 0;
  for (int f = 0; f < files; f++) {
    std::string name = FileName(f);
    for (int v = 10; v >= 1; v--) {
      l->SetText(r, 0, StrPtr(name.c_str()));
      l->SetInt(r, 1, v);
      l->SetInt(r, fAction, v == 1 ? 0 : 1);
      l->SetInt(r, fChange, (f % 10000) * 10 + v);
      l->SetInt(r, fDate, 1700000000 + f);
      l->SetInt(r, fSize, 1000 + v);
      l->SetText(r, fAfile, StrPtr(name.c_str()));
      char arev[16];
      std::snprintf(arev, sizeof arev, "1.%d", v);
      l->SetText(r, fArev, StrPtr(arev));
      Put(rev, r);
      n++;
    }
  }
  rev->FreeRecord(r);

  DbTable* change = table(DBT_CHANGE);
  DbTable* desc = table(DBT_DESC);
  l = &change->Layout();
  r = change->NewRecord();
  char* d = desc->NewRecord();
  for (int c = 1; c <= files; c++) {
    l->SetInt(r, 0, c);
    l->SetInt(r, 1, c);
    l->SetText(r, l->MustFind(StrPtr("CHclient")), StrPtr("ws1"));
    l->SetText(r, l->MustFind(StrPtr("CHuser")), StrPtr("alice"));
    l->SetInt(r, l->MustFind(StrPtr("CHstatus")), 1);
    l->SetText(r, l->MustFind(StrPtr("CHdesc")), StrPtr("a change of the benchmark"));
    Put(change, r);
    desc->Layout().SetInt(d, 0, c);
    desc->Layout().SetText(d, 1, StrPtr("a change of the benchmark\nwith a longer description\n"));
    Put(desc, d);
  }
  change->FreeRecord(r);
  desc->FreeRecord(d);

  DbTable* integ = table(DBT_INTEGED);
  l = &integ->Layout();
  r = integ->NewRecord();
  for (int f = 0; f + 1 < files; f += 1) {
    l->SetText(r, 0, StrPtr(FileName(f).c_str()));
    l->SetText(r, 1, StrPtr(FileName(f + 1).c_str()));
    l->SetInt(r, l->MustFind(StrPtr("INchange")), (f % 10000) * 10 + 2);
    Put(integ, r);
  }
  integ->FreeRecord(r);
  db.Close(&e);
  if (e.IsFailure()) Die(e.Text().Text());
  return n;
}

struct Run {
  double seconds = 0;
  long peakKb = 0;
  int status = -1;
};

Run Karvex(const std::string& bin, const std::string& src, const std::string& tgt, const std::string& map) {
  Run run;
  auto t = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(127);
    execl((bin + "/karvex").c_str(), "karvex", "-a", "-v", "0", "-r", src.c_str(), "-t", tgt.c_str(), "-m",
          map.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  run.seconds = Since(t);
  run.peakKb = ru.ru_maxrss;
  run.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return run;
}

// Table-to-table copy of n records of db.rev's size in SQLite (WITHOUT ROWID,
// BLOB key, journal off, synchronous off, one transaction, 8192-byte pages).
double SqliteCopy(const std::string& dir, int64_t n) {
  sqlite3* db;
  std::string path = dir + "/peer.sqlite";
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Die("sqlite open");
  sqlite3_exec(db,
               "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
               "CREATE TABLE a(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;"
               "CREATE TABLE b(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins;
  sqlite3_prepare_v2(db, "INSERT INTO a VALUES(?,?)", -1, &ins, nullptr);
  std::string value(80, 'v');
  for (int64_t i = 0; i < n; i++) {
    std::string key = FileName(static_cast<int>(i / 10)) + static_cast<char>('0' + i % 10);
    sqlite3_bind_blob(ins, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  auto t = Clock::now();
  sqlite3_exec(db, "BEGIN; INSERT INTO b SELECT k, v FROM a ORDER BY k; COMMIT;", nullptr, nullptr, nullptr);
  double s = Since(t);
  sqlite3_close(db);
  return s;
}

// The same copy in LMDB (MDB_APPEND into a second database).
double LmdbCopy(const std::string& dir, int64_t n) {
  MDB_env* env;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t(4) << 30);
  mdb_env_set_maxdbs(env, 4);
  std::string path = dir + "/peer.lmdb";
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_WRITEMAP, 0644)) Die("lmdb open");
  MDB_txn* txn;
  MDB_dbi a, b;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "a", MDB_CREATE, &a);
  mdb_dbi_open(txn, "b", MDB_CREATE, &b);
  std::string value(80, 'v');
  for (int64_t i = 0; i < n; i++) {
    std::string key = FileName(static_cast<int>(i / 10)) + static_cast<char>('0' + i % 10);
    MDB_val k{key.size(), key.data()}, v{value.size(), value.data()};
    mdb_put(txn, a, &k, &v, 0);
  }
  mdb_txn_commit(txn);
  auto t = Clock::now();
  mdb_txn_begin(env, nullptr, 0, &txn);
  MDB_cursor* c;
  mdb_cursor_open(txn, a, &c);
  MDB_val k, v;
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT))
    mdb_put(txn, b, &k, &v, MDB_APPEND);
  mdb_cursor_close(c);
  mdb_txn_commit(txn);
  double s = Since(t);
  mdb_env_close(env);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin = argc > 1 ? argv[1] : std::string(argv[0]).substr(0, std::string(argv[0]).rfind('/'));
  int files = argc > 2 ? std::atoi(argv[2]) : 100000;
  Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
  setenv("QXDEBUG", "dbopen.nofsync=1", 1);
  if (argc > 3) {
    int64_t n = Generate(argv[3], files);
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

  Run all = Karvex(bin, src, dir + "/tgt-all", dir + "/all.map");
  Run ten = Karvex(bin, src, dir + "/tgt-ten", dir + "/ten.map");
  if (all.status != 0 || ten.status != 0) Die("karvex failed");
  double sqlite = SqliteCopy(dir, revs);
  double lmdb = LmdbCopy(dir, revs);

  // Records written by the full split: db.rev, db.revcx, db.revhx (one per
  // file), changes and descriptions, integration records.
  double written = static_cast<double>(revs) * 2 + files + 2.0 * files + (files - 1);
  std::printf("full map:  %.2f s, %.2fM records written/s, db.rev %.2fM rec/s, peak RSS %ld KiB\n", all.seconds,
              written / all.seconds / 1e6, revs / all.seconds / 1e6, all.peakKb);
  std::printf("10%% map:   %.2f s (%.2f of the full map's time), peak RSS %ld KiB\n", ten.seconds,
              ten.seconds / all.seconds, ten.peakKb);
  std::printf("peers, same run, %lld records: SQLite copy %.2fM rec/s, LMDB copy %.2fM rec/s\n",
              static_cast<long long>(revs), revs / sqlite / 1e6, revs / lmdb / 1e6);
  std::printf("ratios (db.rev rate of the full split / peer): SQLite %.2f, LMDB %.2f; cp of the db.* files "
              "%.2f s (split/cp time %.1f)\n",
              (revs / all.seconds) / (revs / sqlite), (revs / all.seconds) / (revs / lmdb), cpSec,
              all.seconds / cpSec);
  std::string rm = "rm -rf " + dir;
  if (std::system(rm.c_str()) != 0) {}
  return 0;
}
