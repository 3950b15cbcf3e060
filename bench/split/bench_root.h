// The generated source root of the split benches: FILES files of 10
// revisions each (1,000,000 db.rev records for the default 100,000 files),
// FILES changelists with descriptions and FILES - 1 integration records.
//   - Depots: one, "depot", by default; with DEPOTS > 1 they are depot1 to
//     depotDEPOTS, and the files are dealt to them in consecutive blocks of
//     about FILES / DEPOTS (file f in depot 1 + f * DEPOTS / FILES), so an
//     integration (file f into file f + 1) crosses a depot only at a block's
//     end. Every depot has the same 100 top directories dNN.
//   - Archived files: none by default; with ARCHIVED > 0, ARCHIVED files
//     spread evenly over the root have revisions 1 and 2 archived (action
//     9) and their copies of those revisions in db.revbx under each of
//     ARCHDEPOTS archive depots, arch1 to archARCHDEPOTS (//arch2/depot/...).
//   - Change numbers: by default those of a file's revisions rise with the
//     file; with KARVEX_BENCH_SCATTER=1 in the environment they are
//     scattered over the whole history, as on a real server (with rising
//     numbers db.revcx, keyed by change, arrives nearly in key order).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "db/dbtable.h"

namespace benchroot {

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::exit(1);
}

inline void Put(DbTable* t, char* rec) {
  Error e;
  t->Put(rec, &e);
  if (e.IsFailure()) Die(e.Text().Text());
}

// The change of revision v of file f.
inline int ChangeOf(int f, int v) {
  static const bool scatter = [] {
    const char* s = std::getenv("KARVEX_BENCH_SCATTER");
    return s && std::atoi(s) != 0;
  }();
  if (!scatter) return (f % 10000) * 10 + v;
  uint32_t h = static_cast<uint32_t>(f) * 2654435761u + static_cast<uint32_t>(v) * 40503u;
  return static_cast<int>(h % 100000u) + 1;
}

// The name of depot d (from 1) of a root of depots depots.
inline std::string DepotName(int d, int depots) { return depots == 1 ? "depot" : "depot" + std::to_string(d); }

// The depot (from 1) that holds file f.
inline int DepotOf(int f, int files, int depots) {
  return 1 + static_cast<int>(static_cast<int64_t>(f) * depots / files);
}

inline std::string FileName(int f, int files = 1, int depots = 1) {
  char b[96];
  std::snprintf(b, sizeof b, "//%s/d%02d/module%02d/src/file%06d.c",
                DepotName(DepotOf(f, files, depots), depots).c_str(), f % 100, (f / 100) % 50, f);
  return b;
}

// The name of archive depot k (from 1).
inline std::string ArchiveDepotName(int k) { return "arch" + std::to_string(k); }

// Whether file f of files has archived revisions when archived of them do.
inline bool Archived(int f, int files, int archived) {
  if (archived <= 0) return false;
  if (archived >= files) return true;
  // Spread evenly: the files where floor(f * archived / files) steps up.
  return f == 0 || static_cast<int64_t>(f) * archived / files != static_cast<int64_t>(f - 1) * archived / files;
}

// Writes the root into the directory root (created); returns the number of
// db.rev records written.
inline int64_t Generate(const std::string& root, int files, int depots = 1, int archived = 0,
                        int archDepots = 3) {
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
  DbTable* domain = table(DBT_DOMAIN);
  r = depot->NewRecord();
  char* dr = domain->NewRecord();
  const int archives = archived > 0 ? archDepots : 0;
  for (int d = 1; d <= depots + archives; d++) {
    std::string name = d <= depots ? DepotName(d, depots) : ArchiveDepotName(d - depots);
    depot->Layout().SetText(r, 0, StrPtr(name.c_str()));
    depot->Layout().SetInt(r, 1, d <= depots ? 0 : 4);  // local, archive
    depot->Layout().SetText(r, depot->Layout().MustFind(StrPtr("DPmap")), StrPtr((name + "/...").c_str()));
    Put(depot, r);
    domain->Layout().SetText(dr, 0, StrPtr(name.c_str()));
    domain->Layout().SetInt(dr, 1, 'd');
    Put(domain, dr);
  }
  depot->FreeRecord(r);
  domain->FreeRecord(dr);

  DbTable* rev = table(DBT_REV);
  l = &rev->Layout();
  r = rev->NewRecord();
  const int fChange = l->MustFind(StrPtr("REchange")), fAction = l->MustFind(StrPtr("REaction"));
  const int fAfile = l->MustFind(StrPtr("REafile")), fArev = l->MustFind(StrPtr("REarev"));
  const int fDate = l->MustFind(StrPtr("REdate")), fSize = l->MustFind(StrPtr("REsize"));
  // Revision v of file f named name into t (db.rev or db.revbx), its
  // archive the file's own RCS file.
  auto revision = [&](DbTable* t, const std::string& name, int f, int v, int action) {
    l->SetText(r, 0, StrPtr(name.c_str()));
    l->SetInt(r, 1, v);
    l->SetInt(r, fAction, action);
    l->SetInt(r, fChange, ChangeOf(f, v));
    l->SetInt(r, fDate, 1700000000 + f);
    l->SetInt(r, fSize, 1000 + v);
    l->SetText(r, fAfile, StrPtr(name.c_str()));
    char arev[16];
    std::snprintf(arev, sizeof arev, "1.%d", v);
    l->SetText(r, fArev, StrPtr(arev));
    Put(t, r);
  };
  int64_t n = 0;
  for (int f = 0; f < files; f++) {
    std::string name = FileName(f, files, depots);
    const bool isArchived = Archived(f, files, archived);
    for (int v = 10; v >= 1; v--) {
      revision(rev, name, f, v, isArchived && v <= 2 ? 9 : v == 1 ? 0 : 1);
      n++;
    }
  }

  // The archived revisions' copies: //archK/depot/... for every archive
  // depot K, revisions 2 and 1, in db.rev's layout (the same record
  // serves). The puts need not follow the table's key order.
  DbTable* revbx = table(DBT_REVBX);
  for (int k = 1; k <= archives; k++) {
    for (int f = 0; f < files; f++) {
      if (!Archived(f, files, archived)) continue;
      std::string name = "//" + ArchiveDepotName(k) + FileName(f, files, depots).substr(1);
      for (int v = 2; v >= 1; v--) revision(revbx, name, f, v, v == 1 ? 0 : 1);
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
    l->SetText(r, 0, StrPtr(FileName(f, files, depots).c_str()));
    l->SetText(r, 1, StrPtr(FileName(f + 1, files, depots).c_str()));
    l->SetInt(r, l->MustFind(StrPtr("INchange")), ChangeOf(f, 2));
    Put(integ, r);
  }
  integ->FreeRecord(r);
  db.Close(&e);
  if (e.IsFailure()) Die(e.Text().Text());
  return n;
}

}  // namespace benchroot
