// Streaming check of the record pipelines: a chain of table scan, map scan,
// map check, restriction and projection over a db.rev table of N records
// runs with memory independent of N. Prints, for N = 100,000 and 1,000,000,
// the chain's rate, its ratio to a plain scan of the same table measured in
// the same run, and the growth of peak RSS while the chain runs.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "db/dbpipe.h"
#include "support/tunables.h"

namespace {

long PeakRssKb() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Resets the peak to the current size, so that the next reading is the
// peak of what follows.
void ResetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

double Seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Load(DbTableSet* db, int n) {
  DbTable* t = db->GetDb(DBT_REV, 3);
  const DbRecord& l = t->Layout();
  char* r = l.NewRecord();
  char path[96];
  Error e;
  for (int i = 0; i < n; i++) {
    int file = i / 10;
    snprintf(path, sizeof path, "//depot/d%03d/sub%02d/file%06d.c", file % 1000, file % 37, file);
    l.SetText(r, 0, StrPtr(path));
    l.SetInt(r, 1, 10 - i % 10);
    l.SetInt(r, l.MustFind(StrPtr("REchange")), i + 1);
    t->Put(r, &e);
    if (e.IsFailure()) {
      std::fprintf(stderr, "%s\n", e.Text().Text());
      std::exit(1);
    }
  }
  l.FreeRecord(r);
}

void Run(int n) {
  char dir[] = "/tmp/karvex-pipe-bench-XXXXXX";
  if (!mkdtemp(dir)) return;
  DbTableSet db;
  Error e;
  db.Open(StrPtr(dir), DbTableSet::OPEN_NEW, &e);
  Load(&db, n);

  const DbRecord& rev = db.GetDb(DBT_REV, 2)->Layout();
  char* rec = rev.NewRecord();
  auto t0 = std::chrono::steady_clock::now();
  int64_t plain = 0;
  {
    DbPipeDb scan(&db, DBT_REV, 2);
    while (scan.Next(rec, &e)) plain++;
  }
  double plainSec = Seconds(t0);

  PathMap map;
  map.Insert(StrPtr("//depot/..."), StrPtr(), MapInclude);
  map.Insert(StrPtr("//depot/d00*/..."), StrPtr(), MapExclude);
  char* value = rev.NewRecord();
  rev.SetInt(value, rev.MustFind(StrPtr("REchange")), n / 2);

  ResetPeak();
  long rssBefore = PeakRssKb();
  t0 = std::chrono::steady_clock::now();
  int64_t passed = 0;
  {
    DbPipePtr p = std::make_unique<DbPipeDb>(&db, DBT_REV, 2);
    p = std::make_unique<DbPipeMapScan>(std::move(p), "REdfile", map, MapLeft);
    p = std::make_unique<DbPipeMapCheck>(std::move(p), "REdfile", map, MapLeft);
    p = std::make_unique<DbPipeRestrict>(std::move(p), rev, value, "REchange=G");
    DbPipeProject proj(std::move(p), "REdfile,REchange");
    char* out = proj.Layout().NewRecord();
    while (proj.Next(out, &e)) passed++;
    proj.Layout().FreeRecord(out);
  }
  double chainSec = Seconds(t0);
  long rssGrowth = PeakRssKb() - rssBefore;
  std::printf("%8d records: scan %.2fM rec/s, chain %.2fM rec/s (%lld passed), chain/scan time %.2f, "
              "peak RSS growth during the chain %ld KiB\n",
              n, plain / plainSec / 1e6, n / chainSec / 1e6, static_cast<long long>(passed),
              chainSec / plainSec, rssGrowth);
  rev.FreeRecord(rec);
  rev.FreeRecord(value);
  db.Close(&e);
  std::string rm = std::string("rm -rf ") + dir;
  if (std::system(rm.c_str()) != 0) {}
}

}  // namespace

int main() {
  Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
  Run(100000);
  Run(1000000);
  return 0;
}
