// Benchmark of journal replay and dump: writes a journal of N db.rev records
// (default 1,000,000), runs the real `karvex-db replay` and `karvex-db dump`
// on it as child processes (time and peak resident memory from wait4), and,
// as the peer, loads the same N records straight through the table layer
// (DbTable::Put) in this process. Prints records per second, each child's
// peak RSS, and the ratio replay time / table-layer load time.
//
//   bench_journal [records] [dir]
//
// Run it with 100000 and 1000000 to see that peak RSS does not grow with the
// record count. dbopen.nofsync is on everywhere.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "db/dbjournal.h"
#include "db/dbtable.h"
#include "support/tunables.h"

namespace {

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Fills rec with db.rev record i (depot paths increase with i, so the
// journal is in key order).
void MakeRev(const DbRecordIo& l, char* rec, int64_t i) {
  char path[96];
  std::snprintf(path, sizeof path, "//depot/main/d%06lld/src/component/f%02lld.c",
                static_cast<long long>(i / 64), static_cast<long long>(i % 64));
  l.SetText(rec, 0, path);
  l.SetInt(rec, 1, 1);
  l.SetInt(rec, l.MustFind("REtype"), 0x10003);
  l.SetInt(rec, l.MustFind("REaction"), 1);
  l.SetInt(rec, l.MustFind("REchange"), i);
  l.SetInt(rec, l.MustFind("REdate"), 1700000000);
  l.SetInt(rec, l.MustFind("REmodtime"), 1700000000);
  l.SetText(rec, l.MustFind("REdigest"), "0123456789abcdef");
  l.SetInt(rec, l.MustFind("REsize"), 1000);
  l.SetText(rec, l.MustFind("REafile"), path);
  l.SetText(rec, l.MustFind("REarev"), "1.1");
  l.SetInt(rec, l.MustFind("REatype"), 0x10003);
}

struct Child {
  double seconds = 0;
  long maxRssKb = 0;
  int status = -1;
};

Child Run(const std::string& cmd) {
  Child c;
  double t0 = Now();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("QXDEBUG", "dbopen.nofsync=1", 1);
    execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  struct rusage ru;
  wait4(pid, &st, 0, &ru);
  c.seconds = Now() - t0;
  c.maxRssKb = ru.ru_maxrss;
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t n = argc > 1 ? std::atoll(argv[1]) : 1000000;
  std::string dir = argc > 2 ? argv[2] : "/tmp/karvex-bench-journal";
  std::string bin = std::filesystem::absolute(argv[0]).parent_path().string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Tunables::Get().Set("dbopen.nofsync=1");
  DbCatalog::Build();
  const DbTableDesc& d = DbCatalog::Table(DBT_REV);
  char* rec = d.layout->NewRecord();

  // The journal.
  Error e;
  std::string jnl = dir + "/rev.jnl";
  {
    DbJournalFile j;
    j.Open(StrPtr(jnl), &e);
    for (int64_t i = 0; i < n && !e.IsFailure(); i++) {
      MakeRev(*d.layout, rec, i);
      j.PutRecord(d.name, *d.layout, DBJ_PV, rec, &e);
    }
    j.Close(&e);
  }

  // The peer: the same records through the table layer.
  double t0 = Now();
  {
    DbTableSet db;
    db.Attach(StrPtr(dir + "/peer"), DbTableSet::OPEN_NEW, &e);
    DbTable* t = db.GetDb(DBT_REV, 3);
    db.LockAll(&e);
    for (int64_t i = 0; i < n && !e.IsFailure(); i++) {
      MakeRev(*d.layout, rec, i);
      t->Put(rec, &e);
    }
    db.UnlockAll();
    db.Close(&e);
  }
  double load = Now() - t0;
  d.layout->FreeRecord(rec);
  if (e.IsFailure()) {
    std::fprintf(stderr, "%s\n", e.Text().Text());
    return 1;
  }

  Child replay = Run(bin + "/karvex-db replay " + dir + "/root " + jnl + " >/dev/null");
  Child dump = Run(bin + "/karvex-db dump " + dir + "/root >" + dir + "/dump.jnl");
  Child verify = Run(bin + "/karvex-db verify " + dir + "/root >/dev/null");
  // The journal was written in key order, so the dump must repeat it.
  bool same = replay.status == 0 && dump.status == 0 &&
              std::system(("cmp -s " + jnl + " " + dir + "/dump.jnl").c_str()) == 0;

  std::printf("records                 %lld (journal %.1f MB)\n", static_cast<long long>(n),
              std::filesystem::file_size(jnl) / 1e6);
  std::printf("table-layer load        %.2f s  %.0f records/s\n", load, n / load);
  std::printf("karvex-db replay        %.2f s  %.0f records/s  peak RSS %ld kB  (status %d)\n",
              replay.seconds, n / replay.seconds, replay.maxRssKb, replay.status);
  std::printf("karvex-db dump          %.2f s  %.0f records/s  peak RSS %ld kB  (status %d)\n",
              dump.seconds, n / dump.seconds, dump.maxRssKb, dump.status);
  std::printf("karvex-db verify        %.2f s  peak RSS %ld kB  (status %d)\n", verify.seconds,
              verify.maxRssKb, verify.status);
  std::printf("replay / load ratio     %.2f\n", replay.seconds / load);
  std::printf("dump equals the journal byte for byte: %s\n", same ? "yes" : "NO");
  std::filesystem::remove_all(dir);
  return same ? 0 : 1;
}
