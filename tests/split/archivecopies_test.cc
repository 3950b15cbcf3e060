// The archived-copies lookup of the revision step against the plain map
// selection (the whole "//" range read and each record checked by the
// file's one-line map): random db.revbx tables in every case order, the
// same records in the same order; and how few records it reads.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "db/dbpipe.h"
#include "split/archivecopies.h"
#include "tests/split/scratchroot.h"

namespace {

using Strings = std::vector<std::string>;

// A scratch root holding db.revbx, made under a case order.
class Root : public ScratchRoot {
 public:
  explicit Root(int caseMode) : ScratchRoot(caseMode, {DBT_REVBX}) {}
  DbTable* Table() { return ScratchRoot::Table(DBT_REVBX); }
  DbPipePtr Scan() { return ScratchRoot::Scan(DBT_REVBX); }
  void Put(const std::string& path, int rev) {
    ScratchRoot::Put(DBT_REVBX, [&](const DbRecord& l, char* rec) {
      l.SetText(rec, l.MustFind("REdfile"), StrPtr(path));
      l.SetInt(rec, l.MustFind("RErev"), rev);
      l.SetText(rec, l.MustFind("REafile"), StrPtr(path));
    });
  }
};

// "path#rev" of every record a stage gives.
Strings Drain(DbPipe* p) {
  Strings out;
  const DbRecord& l = p->Layout();
  char* rec = l.NewRecord();
  Error e;
  while (p->Next(rec, &e))
    out.push_back(l.GetText(rec, l.MustFind("REdfile")).String() + "#" +
                  std::to_string(l.GetInt(rec, l.MustFind("RErev"))));
  EXPECT_FALSE(e.IsFailure());
  l.FreeRecord(rec);
  return out;
}

// The plain selection: the file's map, "//*" + dfile without its first
// character, through a map scan and a map check of the table.
Strings PlainSelection(Root* root, const std::string& dfile, int mapCaseMode) {
  PathMap map;
  map.SetCaseMode(mapCaseMode);
  map.Insert(StrPtr("//*" + (dfile.empty() ? std::string() : dfile.substr(1))), StrPtr(), MapInclude);
  auto scan = std::make_unique<DbPipeMapScan>(root->Scan(), "REdfile", map, MapLeft);
  DbPipeMapCheck check(std::move(scan), "REdfile", map, MapLeft);
  return Drain(&check);
}

// Names with the traps of a walk by first component: components that
// share a prefix, sort around "/" and "0" (the byte after it), differ only
// in letter case, are empty or are map syntax; names longer than a file's,
// below it, with wildcards; paths without a "/" after the first component
// and paths not under "//".
const char* const kComponents[] = {"arch", "Arch", "ARCH", "arch2", "arch-x", "arch0", "ARCH0", "arch.", "",
                                   "a*b", "%%1", "...", "depot", "ar", "archive", "x"};
const char* const kRests[] = {"/depot/a/f.c", "/DEPOT/A/F.C", "/depot/a/F.c", "/depot/a/f.c.bak", "/depot/a/f",
                              "/depot/a/f.c/x", "/depot/a/w...c", "/depot/a/wz/q.c", "/depot/a/wz/q.h",
                              "/depot/a/p%%1.c", "/depot/a/pX.c", "/depot/a/*.c", "/depot/b/f.c", "/Depot/b/F.c",
                              "/depot/a/g.c"};
const char* const kOddPaths[] = {"//archonly", "//", "///", "//arch0", "/arch/depot/a/f.c", "zz/depot/a/f.c",
                                 "!//arch/depot/a/f.c", "//ARCH"};
const char* const kFiles[] = {"//depot/a/f.c",  "//DEPOT/a/F.c",  "//depot/a/w...c", "//depot/a/p%%1.c",
                              "//depot/a/*.c",  "//depot/...",    "//depot/b/f.c",   "//depot/a/none.c",
                              "//depot/a/f",    "//Depot/B/F.C",  "/notroot",        "",
                              "//depot/a/g.c",  "//depot/a/f.c.bak"};

TEST(ArchiveCopies, SameRecordsInTheSameOrderAsThePlainSelection) {
  for (int order : {0, 1, 2}) {
    for (int seed = 1; seed <= 12; seed++) {
      SCOPED_TRACE("case order " + std::to_string(order) + ", seed " + std::to_string(seed));
      Root root(order);
      std::mt19937 rng(static_cast<uint32_t>(seed * 7919 + order));
      auto pick = [&rng](size_t n) { return static_cast<size_t>(rng() % n); };
      const int records = 20 + static_cast<int>(pick(200));
      for (int i = 0; i < records; i++) {
        std::string path = pick(12) == 0 ? kOddPaths[pick(std::size(kOddPaths))]
                                         : std::string("//") + kComponents[pick(std::size(kComponents))] +
                                               kRests[pick(std::size(kRests))];
        root.Put(path, 1 + static_cast<int>(pick(4)));
      }
      // The split map's case mode is the root's; also the modes that
      // differ from it, one of them folding over a byte-ordered root.
      for (int mapMode : {-1, 0, 1}) {
        ArchiveCopies copies(root.Scan(), "REdfile", mapMode);
        for (const char* file : kFiles) {
          SCOPED_TRACE(std::string("map mode ") + std::to_string(mapMode) + ", file " + file);
          copies.Select(StrPtr(file));
          EXPECT_EQ(Drain(&copies), PlainSelection(&root, file, mapMode));
        }
      }
    }
  }
}

// With many files under a few archive depots, a file's copies cost a few
// reads per depot, not a read of the table.
TEST(ArchiveCopies, ReadsAFewRecordsPerFirstComponent) {
  for (int order : {0, 1, 2}) {
    SCOPED_TRACE("case order " + std::to_string(order));
    Root root(order);
    for (const char* depot : {"arch", "arch2", "arch-x"})
      for (int f = 0; f < 300; f++)
        for (int rev = 1; rev <= 2; rev++)
          root.Put(std::string("//") + depot + "/depot/a/file" + std::to_string(f) + ".c", rev);
    ArchiveCopies copies(root.Scan(), "REdfile", -1);
    const int64_t before = root.Table()->Stats().scans;
    copies.Select(StrPtr("//depot/a/file150.c"));
    EXPECT_EQ(Drain(&copies), (Strings{"//arch-x/depot/a/file150.c#2", "//arch-x/depot/a/file150.c#1",
                                       "//arch/depot/a/file150.c#2", "//arch/depot/a/file150.c#1",
                                       "//arch2/depot/a/file150.c#2", "//arch2/depot/a/file150.c#1"}));
    EXPECT_TRUE(copies.Narrowed());
    // Per depot: its first record, the two copies and the record past
    // them; then the end of the table.
    EXPECT_LE(root.Table()->Stats().scans - before, 3 * 4 + 1);
  }
}

}  // namespace
