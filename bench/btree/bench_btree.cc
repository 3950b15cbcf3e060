// Benchmark of the table-file engine against SQLite and LMDB on a db.rev
// shaped workload: 1,000,000 records (a 30 to 60 byte depot path plus a
// 4-byte revision as key, 80 bytes of data) loaded in key order and in
// random order, scanned in key order, read by 1,000,000 random gets, and
// copied record by record into a new file in key order.
//
//   bench_btree [records] [cache-bytes] [dir] [karvex-only]
//
// Every phase runs twice for each engine, interleaved; the best rate counts.
//
// Each engine runs in a child process of its own so that its peak resident
// memory can be reported. The peers are set up as a user would for a bulk
// job: SQLite with a WITHOUT ROWID table keyed by a BLOB, journal and
// synchronous off, one transaction, 8192-byte pages; LMDB with MDB_NOSYNC and
// MDB_APPEND for in-order loads. Our engine runs with dbopen.nofsync on.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "btree/btree.h"
#include "support/tunables.h"

namespace {

// Settings shared by all phases. main settles them before the first fork, so each child process
// inherits the same values.
int64_t gRecords = 1000000;
int64_t gCache = 96 * 8192;
int gRounds = 2;
std::string gDir;

// A fixed mixing function rather than a random generator: the same index gives the same result in
// every process, so a reading phase can rebuild the keys that a loading phase wrote.
uint32_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  return static_cast<uint32_t>(x);
}

// Key i, increasing with i: a depot path of 30 to 60 bytes and a revision.
int MakeKey(int64_t i, char* out) {
  // 64 files share a directory, and with it the same filler: i = 130 gives directory 000002 and
  // file f02.c. The zero-padded numbers make byte order follow i as long as the directory number
  // fits six digits, that is below 64,000,000 records. The in-order loads depend on this, above
  // all LMDB's append mode.
  int64_t dir = i / 64;
  uint32_t h = Mix(static_cast<uint64_t>(dir));
  int fill = static_cast<int>(h % 26);  // path length 34..59 with the rest
  int n = std::snprintf(out, 80, "//depot/main/d%06lld/", static_cast<long long>(dir));
  for (int k = 0; k < fill; k++) out[n++] = static_cast<char>('a' + (h >> (k % 24)) % 26);
  n += std::snprintf(out + n, 20, "/f%02lld.c", static_cast<long long>(i % 64));
  uint32_t rev = 1 + Mix(static_cast<uint64_t>(i)) % 1000;
  // Written high byte first, so that comparing bytes also compares the revision numbers. These
  // bytes may be 0, so the key is not a C string and its length must travel with it.
  out[n++] = static_cast<char>(rev >> 24);
  out[n++] = static_cast<char>(rev >> 16);
  out[n++] = static_cast<char>(rev >> 8);
  out[n++] = static_cast<char>(rev);
  return n;
}

void MakeData(int64_t i, char* out) {
  // Cycles through the 43 characters from '0' to 'Z', starting at a place that depends on i, so
  // neighbouring records differ.
  for (int k = 0; k < 80; k++) out[k] = static_cast<char>('0' + (i + k) % 43);
}

// A bijection of 0..n-1 for the random orders.
int64_t Shuffle(int64_t i) { return (i * 7919 + 104729) % gRecords; }

double Now() {
  // The steady clock cannot jump when the system time is adjusted, which would spoil a rate.
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Rates in records per second, the best over the rounds, and the highest memory peak over all
// phases. The zero start values let std::max take the first measurement.
struct Rates {
  double inorder = 0, random = 0, scan = 0, get = 0, copy = 0;
  long rssKb = 0;
};

void Fail(const char* what, const char* detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail);
  // Leaves without running exit handlers or flushing stdio buffers, because this is mostly called
  // in a forked child, which holds copies of the parent's.
  _exit(2);
}

// ---------------------------------------------------------------------------
// Our engine.

void OursLoad(const std::string& path, bool inOrder) {
  BTree bt;
  BTOpenParams p;
  p.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
  p.cacheBytes = gCache;
  Error e;
  // These calls return nonzero on failure, so || stops at the first that fails and e describes
  // that one.
  if (bt.Open(path.c_str(), p, &e) || bt.Lock(BT_LOCK_WRITE, false, &e)) Fail("open", e.Text().Text());
  char k[80], d[80];
  BTBytes key, data;
  for (int64_t i = 0; i < gRecords; i++) {
    int64_t r = inOrder ? i : Shuffle(i);
    int kl = MakeKey(r, k);
    MakeData(r, d);
    key.Set(1, kl, k);
    data.Set(1, 80, d);
    if (bt.Put(&key, &data, &e) != BT_OK) Fail("put", e.Text().Text());
  }
  // Unlock is checked like a write, since an error in committing the load would otherwise go
  // unnoticed. It lies inside the timed part.
  if (bt.Unlock(&e)) Fail("commit", e.Text().Text());
}

int64_t OursScan(const std::string& path) {
  BTree bt;
  BTOpenParams p;
  p.cacheBytes = gCache;
  Error e;
  if (bt.Open(path.c_str(), p, &e) || bt.Lock(BT_LOCK_READ, false, &e)) Fail("open", e.Text().Text());
  auto c = bt.CreateCursor(false);
  BTBytes k, d;
  int64_t n = 0;
  c->Rewind(&e);
  while (c->Next(&k, &d, &e) == BT_OK) n++;
  // The loop ends both at the end of the table and on an error; only e tells them apart.
  if (e.Test()) Fail("scan", e.Text().Text());
  return n;
}

void OursGets(const std::string& path) {
  BTree bt;
  BTOpenParams p;
  p.cacheBytes = gCache;
  Error e;
  if (bt.Open(path.c_str(), p, &e) || bt.Lock(BT_LOCK_READ, false, &e)) Fail("open", e.Text().Text());
  char k[80];
  BTBytes key, data;
  for (int64_t i = 0; i < gRecords; i++) {
    key.Set(1, MakeKey(Shuffle(i), k), k);
    // The length test also catches a record that is found but has the wrong data size.
    if (bt.Get(&key, &data, &e) != BT_OK || data.Length() != 80) Fail("get", e.Text().Text());
  }
}

void OursCopy(const std::string& from, const std::string& to) {
  BTree src, dst;
  BTOpenParams p;
  p.cacheBytes = gCache;
  Error e;
  if (src.Open(from.c_str(), p, &e) || src.Lock(BT_LOCK_READ, false, &e)) Fail("open", e.Text().Text());
  // p is reused: the source was opened with the default flags, and only the target gets write and
  // create.
  p.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
  if (dst.Open(to.c_str(), p, &e) || dst.Lock(BT_LOCK_WRITE, false, &e)) Fail("open", e.Text().Text());
  auto c = src.CreateCursor(false);
  BTBytes k, d;
  c->Rewind(&e);
  while (c->Next(&k, &d, &e) == BT_OK)
    if (dst.Put(&k, &d, &e) != BT_OK) Fail("copy", e.Text().Text());
  // First rules out that the scan of the source stopped on an error, then commits the target.
  if (e.Test() || dst.Unlock(&e)) Fail("copy", e.Text().Text());
}

// ---------------------------------------------------------------------------
// SQLite.

sqlite3* SqlOpen(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) Fail("sqlite open", path.c_str());
  // The page size must be set before the table is created, as it has no effect on a database that
  // already has content. Synchronous mode belongs to the connection and so is set at every open.
  // IF NOT EXISTS lets the loading and reading phases share this function.
  sqlite3_exec(db,
               "PRAGMA page_size=8192; PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
               "CREATE TABLE IF NOT EXISTS rev(k BLOB PRIMARY KEY, v BLOB) WITHOUT ROWID;",
               nullptr, nullptr, nullptr);
  return db;
}

void SqlLoad(const std::string& path, bool inOrder) {
  sqlite3* db = SqlOpen(path);
  // One transaction around the whole load; without it each insert would be a transaction of its
  // own and the rate would measure commits.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO rev VALUES(?1, ?2)", -1, &st, nullptr);
  char k[80], d[80];
  for (int64_t i = 0; i < gRecords; i++) {
    int64_t r = inOrder ? i : Shuffle(i);
    int kl = MakeKey(r, k);
    MakeData(r, d);
    // SQLITE_STATIC makes SQLite use the buffers in place, so k and d must not change until the
    // step has run. They are refilled only in the next pass, after the reset.
    sqlite3_bind_blob(st, 1, k, kl, SQLITE_STATIC);
    sqlite3_bind_blob(st, 2, d, 80, SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) Fail("sqlite insert", sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

void SqlScan(const std::string& path) {
  sqlite3* db = SqlOpen(path);
  sqlite3_stmt* st = nullptr;
  // The table is stored in primary key order, so ORDER BY needs no sorting step.
  sqlite3_prepare_v2(db, "SELECT k, v FROM rev ORDER BY k", -1, &st, nullptr);
  std::string k, v;
  int64_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // Copies each key and value out, so that the scan pays for reading the bytes and not just for
    // moving to the row. The LMDB scan does the same.
    k.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    v.assign(static_cast<const char*>(sqlite3_column_blob(st, 1)), static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    n++;
  }
  // An error also ends the loop, and the count reveals it.
  if (n != gRecords) Fail("sqlite scan", "count");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void SqlGets(const std::string& path) {
  sqlite3* db = SqlOpen(path);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM rev WHERE k = ?1", -1, &st, nullptr);
  char k[80];
  std::string v;
  for (int64_t i = 0; i < gRecords; i++) {
    sqlite3_bind_blob(st, 1, k, MakeKey(Shuffle(i), k), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_ROW) Fail("sqlite get", "missing");
    v.assign(static_cast<const char*>(sqlite3_column_blob(st, 0)), static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
}

void SqlCopy(const std::string& from, const std::string& to) {
  sqlite3* src = SqlOpen(from);
  sqlite3* dst = SqlOpen(to);
  sqlite3_exec(dst, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt *sel = nullptr, *ins = nullptr;
  sqlite3_prepare_v2(src, "SELECT k, v FROM rev ORDER BY k", -1, &sel, nullptr);
  sqlite3_prepare_v2(dst, "INSERT INTO rev VALUES(?1, ?2)", -1, &ins, nullptr);
  while (sqlite3_step(sel) == SQLITE_ROW) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, because the column pointers belong to sel
    // and last only until it steps again.
    sqlite3_bind_blob(ins, 1, sqlite3_column_blob(sel, 0), sqlite3_column_bytes(sel, 0), SQLITE_TRANSIENT);
    sqlite3_bind_blob(ins, 2, sqlite3_column_blob(sel, 1), sqlite3_column_bytes(sel, 1), SQLITE_TRANSIENT);
    if (sqlite3_step(ins) != SQLITE_DONE) Fail("sqlite copy", sqlite3_errmsg(dst));
    sqlite3_reset(ins);
  }
  sqlite3_finalize(sel);
  sqlite3_finalize(ins);
  sqlite3_exec(dst, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(src);
  sqlite3_close(dst);
}

// ---------------------------------------------------------------------------
// LMDB.

struct Lmdb {
  // Opens an environment with one transaction that lasts as long as the object, so a whole phase
  // runs in a single transaction. The destructor commits before closing the environment, an order
  // LMDB requires. Cursors have to be closed before the object goes out of scope.
  MDB_env* env = nullptr;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  Lmdb(const std::string& path, bool write) {
    mdb_env_create(&env);
    // The map size is the upper limit of the database, here 8 GiB of address space, not memory
    // used at once. size_t makes the shift 64 bits wide; as an int, 8 << 30 would overflow.
    mdb_env_set_mapsize(env, size_t{8} << 30);
    // MDB_NOSUBDIR makes the path the data file itself, with its lock file beside it under the
    // same name plus "-lock". RunPhase removes both.
    if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | (write ? 0 : MDB_RDONLY), 0644))
      Fail("lmdb open", path.c_str());
    mdb_txn_begin(env, nullptr, write ? 0 : MDB_RDONLY, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
  }
  ~Lmdb() {
    mdb_txn_commit(txn);
    mdb_env_close(env);
  }
};

void LmdbLoad(const std::string& path, bool inOrder) {
  Lmdb db(path, true);
  char k[80], d[80];
  for (int64_t i = 0; i < gRecords; i++) {
    int64_t r = inOrder ? i : Shuffle(i);
    // val only points at d, so filling d on the next line is early enough: mdb_put reads it after
    // that.
    MDB_val key{static_cast<size_t>(MakeKey(r, k)), k}, val{80, d};
    MakeData(r, d);
    // MDB_APPEND skips the search for the position and returns an error if a key is not greater
    // than the last one, so it is used only for the ordered load.
    if (mdb_put(db.txn, db.dbi, &key, &val, inOrder ? MDB_APPEND : 0)) Fail("lmdb put", "");
  }
}

void LmdbScan(const std::string& path) {
  Lmdb db(path, false);
  MDB_cursor* c = nullptr;
  mdb_cursor_open(db.txn, db.dbi, &c);
  MDB_val k, v;
  std::string ks, vs;
  int64_t n = 0;
  // The first call positions at the start and later ones advance. The loop ends on any nonzero
  // result, so the count below separates the normal end from an error.
  for (int op = MDB_FIRST; mdb_cursor_get(c, &k, &v, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT) {
    ks.assign(static_cast<const char*>(k.mv_data), k.mv_size);
    vs.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    n++;
  }
  if (n != gRecords) Fail("lmdb scan", "count");
  mdb_cursor_close(c);
}

void LmdbGets(const std::string& path) {
  Lmdb db(path, false);
  char k[80];
  std::string vs;
  for (int64_t i = 0; i < gRecords; i++) {
    MDB_val key{static_cast<size_t>(MakeKey(Shuffle(i), k)), k}, v;
    if (mdb_get(db.txn, db.dbi, &key, &v)) Fail("lmdb get", "missing");
    // mdb_get returns a pointer into the memory map; without the copy the value bytes would never
    // be read.
    vs.assign(static_cast<const char*>(v.mv_data), v.mv_size);
  }
}

void LmdbCopy(const std::string& from, const std::string& to) {
  // Destroyed in reverse order: dst commits and closes first, then src.
  Lmdb src(from, false), dst(to, true);
  MDB_cursor* c = nullptr;
  mdb_cursor_open(src.txn, src.dbi, &c);
  MDB_val k, v;
  for (int op = MDB_FIRST; mdb_cursor_get(c, &k, &v, static_cast<MDB_cursor_op>(op)) == 0; op = MDB_NEXT)
    if (mdb_put(dst.txn, dst.dbi, &k, &v, MDB_APPEND)) Fail("lmdb copy", "");
  mdb_cursor_close(c);
}

// ---------------------------------------------------------------------------

struct Engine {
  // Also the stem of the engine's file names, such as "sqlite.inorder", so it must be unique in
  // the table.
  const char* name;
  // The functions return nothing: a failure ends the child process through Fail, and RunPhase
  // notices the missing rate.
  void (*load)(const std::string&, bool);
  void (*scan)(const std::string&);
  void (*gets)(const std::string&);
  void (*copy)(const std::string&, const std::string&);
};

// Runs one phase of one engine in a child process; the rate comes back
// through a pipe, the peak RSS from wait4. Phases: 0 load in key order,
// 1 load in random order, 2 scan, 3 random gets, 4 copy.
double RunPhase(const Engine& en, int phase, long* rssKb) {
  std::string base = gDir + "/" + en.name;
  // The writing phases start without an old file, as a second round would otherwise load into a
  // full table. Phases 2 to 4 read the ".inorder" file, so phase 0 must have run before them.
  if (phase == 0 || phase == 1 || phase == 4) {
    const char* file = phase == 0 ? ".inorder" : phase == 1 ? ".random" : ".copy";
    std::filesystem::remove(base + file);
    std::filesystem::remove(base + file + "-lock");
  }
  int fds[2];
  if (pipe(fds)) Fail("pipe", "");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The clock starts in the child, so the fork is not counted, while opening, committing and
    // closing are.
    double t = Now();
    switch (phase) {
      case 0: en.load(base + ".inorder", true); break;
      case 1: en.load(base + ".random", false); break;
      case 2: en.scan(base + ".inorder"); break;
      case 3: en.gets(base + ".inorder"); break;
      default: en.copy(base + ".inorder", base + ".copy"); break;
    }
    double rate = static_cast<double>(gRecords) / (Now() - t);
    if (write(fds[1], &rate, sizeof rate) != sizeof rate) _exit(3);
    // Skips the exit handlers and buffers inherited from the parent, which would otherwise be run
    // or written twice.
    _exit(0);
  }
  // The parent has to give up its write end: with it open, read would wait forever for a child
  // that died without writing.
  close(fds[1]);
  double rate = 0;
  if (read(fds[0], &rate, sizeof rate) != sizeof rate) Fail(en.name, "child failed");
  close(fds[0]);
  int status = 0;
  struct rusage ru = {};
  // Reaps the child and yields the resource use of this child alone. On Linux ru_maxrss is in KiB,
  // as the printed unit assumes.
  wait4(pid, &status, 0, &ru);
  *rssKb = std::max(*rssKb, static_cast<long>(ru.ru_maxrss));
  return rate;
}

// Every phase runs for each engine in turn, and the whole sequence is
// repeated; the best rate of each counts, so that a burst of load from other
// work on the machine hits all engines alike rather than one.
void RunAll(const Engine* engines, int count, int rounds, Rates* r) {
  // Indexed by phase number, so the order must match the cases in RunPhase.
  double Rates::*field[5] = {&Rates::inorder, &Rates::random, &Rates::scan, &Rates::get, &Rates::copy};
  for (int round = 0; round < rounds; round++)
    for (int phase = 0; phase < 5; phase++)
      for (int i = 0; i < count; i++)
        r[i].*field[phase] = std::max(r[i].*field[phase], RunPhase(engines[i], phase, &r[i].rssKb));
}

void OursScanV(const std::string& p) {
  // Gives OursScan the signature the Engine table needs and checks the count, as the other two
  // scans do themselves.
  if (OursScan(p) != gRecords) Fail("scan", "count");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRecords = std::atoll(argv[1]);
  if (argc > 2) gCache = std::atoll(argv[2]);
  std::string dir = argc > 3 ? argv[3] : std::filesystem::temp_directory_path().string();
  // The process id keeps simultaneous runs apart, and the directory can be removed as a whole at
  // the end.
  gDir = dir + "/karvex-bench-btree-" + std::to_string(getpid());
  std::filesystem::create_directories(gDir);
  // Set before any fork, so that the children of our engine inherit it.
  Tunables::Get().Set("dbopen.nofsync=1");
  Engine engines[] = {
      {"karvex", OursLoad, OursScanV, OursGets, OursCopy},
      {"sqlite", SqlLoad, SqlScan, SqlGets, SqlCopy},
      {"lmdb", LmdbLoad, LmdbScan, LmdbGets, LmdbCopy},
  };
  Rates r[3];
  // The mere presence of a fourth argument counts; its text is not looked at.
  bool onlyOurs = argc > 4;
  RunAll(engines, onlyOurs ? 1 : 3, gRounds, r);
  if (onlyOurs) {
    std::printf("karvex only: load %.0f, random load %.0f, scan %.0f, gets %.0f, copy %.0f records/s, %ld KiB\n",
                r[0].inorder, r[0].random, r[0].scan, r[0].get, r[0].copy, r[0].rssKb);
    std::filesystem::remove_all(gDir);
    return 0;
  }
  std::printf("%lld db.rev-shaped records; karvex page cache %lld bytes (%lld pages of 8192)\n",
              static_cast<long long>(gRecords), static_cast<long long>(gCache),
              static_cast<long long>(gCache / 8192));
  std::printf("%-22s %12s %12s %12s %10s %10s\n", "records/s", "karvex", "sqlite", "lmdb", "vs sqlite", "vs lmdb");
  // Prints one rate for the three engines and the ratio of ours to each peer: 300000 against
  // 200000 shows as 1.50x, so above 1 means ours is faster.
  auto row = [&](const char* name, double Rates::*f) {
    std::printf("%-22s %12.0f %12.0f %12.0f %9.2fx %9.2fx\n", name, r[0].*f, r[1].*f, r[2].*f,
                r[0].*f / r[1].*f, r[0].*f / r[2].*f);
  };
  row("load in key order", &Rates::inorder);
  row("load in random order", &Rates::random);
  row("scan in key order", &Rates::scan);
  row("random gets", &Rates::get);
  row("copy table to table", &Rates::copy);
  // Memory gets no ratio columns, since lower is better here and the ratio would read the other
  // way round.
  std::printf("%-22s %12ld %12ld %12ld\n", "peak RSS (KiB)", r[0].rssKb, r[1].rssKb, r[2].rssKb);
  std::filesystem::remove_all(gDir);
  return 0;
}
