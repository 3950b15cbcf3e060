// Benchmark of the table layer: loads N db.rev records (default 1,000,000)
// in key order through DbTable::Put (record fields encoded with the db.rev
// layout, keys ordered by the table's key description on stored bytes) and,
// as the peer, loads the same key and data bytes straight into a BTree with
// byte-wise keys. Prints both times and their ratio; the table layer should
// cost less than 1.5 times the raw load.
//
//   bench_db [records] [dir]
//
// Each file's records use one revision so that the byte order of the raw
// keys and the db.rev order agree: both loads append in order. Each load
// runs twice and the faster run counts. dbopen.nofsync is on for both.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/dbtable.h"
#include "support/casemode.h"
#include "support/tunables.h"

namespace {

int64_t gRecords = 1000000;

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Depot path i, increasing with i, 35 to 50 bytes.
int MakePath(int64_t i, char* out) {
  return std::snprintf(out, 96, "//depot/main/d%06lld/src/component%lld/f%02lld.c",
                       static_cast<long long>(i / 64), static_cast<long long>(i % 7),
                       static_cast<long long>(i % 64));
}

void PutLe32(std::string* s, uint32_t v) {
  for (int k = 0; k < 4; k++) s->push_back(static_cast<char>(v >> (8 * k)));
}

// The stored data string of record i, built by hand as a raw user would.
void MakeData(int64_t i, const char* path, int n, std::string* d) {
  d->clear();
  d->push_back(10);                       // version
  PutLe32(d, 0x10003);                    // REtype
  d->push_back(1);                        // REaction
  PutLe32(d, static_cast<uint32_t>(i));   // REchange
  PutLe32(d, 1700000000);                 // REdate
  PutLe32(d, 1700000000);                 // REmodtime
  d->append(16, 'x');                     // REdigest
  PutLe32(d, 1000), PutLe32(d, 0);        // REsize
  PutLe32(d, 0);                          // REtraitlot
  PutLe32(d, 0);                          // REalazy
  d->append(path, n), d->push_back(0);    // REafile
  d->append("1.1", 4);                    // REarev
  PutLe32(d, 0x10003);                    // REatype
}

double RawLoad(const std::string& path) {
  BTree bt;
  BTOpenParams p;
  p.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
  Error e;
  if (bt.Open(StrPtr(path), p, &e) || bt.Lock(BT_LOCK_WRITE, false, &e)) {
    std::fprintf(stderr, "raw open: %s\n", e.Text().Text());
    std::exit(2);
  }
  double t0 = Now();
  char fileName[96];
  BTBytes key, data;
  std::string k, d;
  for (int64_t i = 0; i < gRecords; i++) {
    int n = MakePath(i, fileName);
    k.assign(fileName, n);
    k.push_back(0);
    PutLe32(&k, 1);
    MakeData(i, fileName, n, &d);
    key.Set(0, static_cast<int>(k.size()), k.data());
    data.Set(0, static_cast<int>(d.size()), d.data());
    int st = bt.Put(&key, &data, &e);
    if (st != BT_OK) {
      std::fprintf(stderr, "raw put %lld: %d %s\n", static_cast<long long>(i), st, e.Text().Text());
      std::exit(2);
    }
  }
  bt.Unlock(&e);
  double t = Now() - t0;
  bt.Close(&e);
  return t;
}

double TableLoad(const std::string& root) {
  DbTableSet db;
  Error e;
  db.Attach(StrPtr(root), DbTableSet::OPEN_NEW, &e);
  DbTable* t = db.GetDb(DBT_REV, 3);
  db.LockAll(&e);
  if (e.IsFailure()) {
    std::fprintf(stderr, "table open: %s\n", e.Text().Text());
    std::exit(2);
  }
  const DbRecordIo& l = t->Layout();
  int fChange = l.MustFind("REchange"), fAfile = l.MustFind("REafile");
  char* rec = t->NewRecord();
  l.SetInt(rec, 1, 1);
  l.SetInt(rec, l.MustFind("REtype"), 0x10003);
  l.SetInt(rec, l.MustFind("REaction"), 1);
  l.SetInt(rec, l.MustFind("REdate"), 1700000000);
  l.SetInt(rec, l.MustFind("REmodtime"), 1700000000);
  l.SetText(rec, l.MustFind("REdigest"), StrPtr("xxxxxxxxxxxxxxxx"));
  l.SetInt(rec, l.MustFind("REsize"), 1000);
  l.SetText(rec, l.MustFind("REarev"), StrPtr("1.1"));
  l.SetInt(rec, l.MustFind("REatype"), 0x10003);
  double t0 = Now();
  char fileName[96];
  for (int64_t i = 0; i < gRecords; i++) {
    int n = MakePath(i, fileName);
    l.SetText(rec, 0, StrPtr(fileName, n));
    l.SetText(rec, fAfile, StrPtr(fileName, n));
    l.SetInt(rec, fChange, i);
    t->Put(rec, &e);
    if (e.IsFailure()) {
      std::fprintf(stderr, "table put %lld: %s\n", static_cast<long long>(i), e.Text().Text());
      std::exit(2);
    }
  }
  db.UnlockAll();
  double s = Now() - t0;
  t->FreeRecord(rec);
  db.Close(&e);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRecords = std::atoll(argv[1]);
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  dir += "/karvex-bench-db-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  Tunables::Get().Set("dbopen.nofsync=1");
  SetCaseMode(1, true);  // the default: keys compared case-insensitively
  double raw = 1e9, table = 1e9;
  for (int run = 0; run < 2; run++) {
    std::string rawPath = dir + "/raw.db", root = dir + "/root" + std::to_string(run);
    raw = std::min(raw, RawLoad(rawPath));
    std::filesystem::remove(rawPath);
    table = std::min(table, TableLoad(root));
    std::filesystem::remove_all(root);
  }
  std::filesystem::remove_all(dir);
  double ratio = table / raw;
  std::printf("records %lld\n", static_cast<long long>(gRecords));
  std::printf("raw B-tree load      %8.3f s  %10.0f records/s\n", raw, gRecords / raw);
  std::printf("table layer load     %8.3f s  %10.0f records/s\n", table, gRecords / table);
  std::printf("ratio table/raw      %8.2f    (limit 1.50: %s)\n", ratio,
              ratio < 1.5 ? "within" : "over");
  return 0;
}
