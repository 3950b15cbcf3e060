// Benchmark of reading older records: scans N db.rev records (default
// 1,000,000) through the table layer twice, once stored in the current
// version 10 and once in version 9, whose change, date, modification time
// and trait lot use the old 4-byte forms. Each version-9 record costs a
// lookup in the version chain and a decode by the older layout. Prints both
// times and their ratio; the goal is at most 1.3 times the version-10 scan.
//
//   bench_older [records] [dir]
//
// Both files hold the same key and data bytes but for the version byte:
// every value stays below 2^31, where the old and current forms agree. The
// files are loaded straight into the table-file engine (the program never
// writes version 9). Each scan runs three times, alternating, and the
// fastest run of each counts.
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

int MakePath(int64_t i, char* out) {
  return std::snprintf(out, 96, "//depot/main/d%06lld/src/component%lld/f%02lld.c",
                       static_cast<long long>(i / 64), static_cast<long long>(i % 7),
                       static_cast<long long>(i % 64));
}

void PutLe32(std::string* s, uint32_t v) {
  for (int k = 0; k < 4; k++) s->push_back(static_cast<char>(v >> (8 * k)));
}

void MakeData(int version, int64_t i, const char* path, int n, std::string* d) {
  d->clear();
  d->push_back(static_cast<char>(version));
  PutLe32(d, 0x10003);                                // REtype
  d->push_back(1);                                    // REaction
  PutLe32(d, static_cast<uint32_t>(i));               // REchange
  PutLe32(d, 1700000000);                             // REdate
  PutLe32(d, 1700000000);                             // REmodtime
  d->append(16, 'x');                                 // REdigest
  PutLe32(d, 1000), PutLe32(d, 0);                    // REsize
  PutLe32(d, static_cast<uint32_t>(i % 5));           // REtraitlot
  PutLe32(d, 0);                                      // REalazy
  d->append(path, n), d->push_back(0);                // REafile
  d->append("1.1", 4);                                // REarev
  PutLe32(d, 0x10003);                                // REatype
}

// One revision per file: the byte order of the keys is the db.rev order.
void Load(const std::string& root, int version) {
  std::filesystem::create_directories(root);
  BTree bt;
  BTOpenParams p;
  p.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
  Error e;
  std::string path = root + "/db.rev";
  if (bt.Open(StrPtr(path), p, &e) || bt.Lock(BT_LOCK_WRITE, false, &e)) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), e.Text().Text());
    std::exit(2);
  }
  char fileName[96];
  BTBytes key, data;
  std::string k, d;
  for (int64_t i = 0; i < gRecords; i++) {
    int n = MakePath(i, fileName);
    k.assign(fileName, n);
    k.push_back(0);
    PutLe32(&k, 1);
    MakeData(version, i, fileName, n, &d);
    key.Set(0, static_cast<int>(k.size()), k.data());
    data.Set(0, static_cast<int>(d.size()), d.data());
    if (bt.Put(&key, &data, &e) != BT_OK) {
      std::fprintf(stderr, "put %lld: %s\n", static_cast<long long>(i), e.Text().Text());
      std::exit(2);
    }
  }
  bt.Unlock(&e);
  bt.Close(&e);
}

// Scans the whole table; returns the time and checks every record.
double Scan(const std::string& root) {
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root), DbTableSet::OPEN_READ, &e);
  DbTable* t = db.GetDb(DBT_REV, 2);
  db.LockAll(&e);
  const DbRecordIo& l = t->Layout();
  int fChange = l.MustFind("REchange"), fDate = l.MustFind("REdate");
  char* rec = t->NewRecord();
  int64_t count = 0, sum = 0;
  double t0 = Now();
  {
    DbCursor c(t);
    while (c.Next(rec, &e)) {
      count++;
      sum += l.GetInt(rec, fChange) + (l.GetInt(rec, fDate) == 1700000000);
    }
  }
  double s = Now() - t0;
  if (e.IsFailure() || count != gRecords || sum != gRecords * (gRecords - 1) / 2 + gRecords) {
    std::fprintf(stderr, "scan %s: %lld records, %s\n", root.c_str(), static_cast<long long>(count),
                 e.Text().Text());
    std::exit(2);
  }
  t->FreeRecord(rec);
  db.UnlockAll();
  db.Close(&e);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gRecords = std::atoll(argv[1]);
  std::string dir = argc > 2 ? argv[2] : "/tmp";
  dir += "/karvex-bench-older-" + std::to_string(getpid());
  Tunables::Get().Set("dbopen.nofsync=1");
  SetCaseMode(1, true);
  Load(dir + "/v10", 10);
  Load(dir + "/v9", 9);
  double cur = 1e9, old = 1e9;
  for (int run = 0; run < 3; run++) {
    cur = std::min(cur, Scan(dir + "/v10"));
    old = std::min(old, Scan(dir + "/v9"));
  }
  std::filesystem::remove_all(dir);
  double ratio = old / cur;
  std::printf("records %lld\n", static_cast<long long>(gRecords));
  std::printf("scan of version 10   %8.3f s  %10.0f records/s\n", cur, gRecords / cur);
  std::printf("scan of version 9    %8.3f s  %10.0f records/s\n", old, gRecords / old);
  std::printf("ratio 9/10           %8.2f    (goal 1.30: %s)\n", ratio, ratio <= 1.3 ? "within" : "over");
  return 0;
}
