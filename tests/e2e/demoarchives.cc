/*
 * Collects file, revision and type from two tables into memory, sorts and thins that list, then
 * checks in one made-up archive revision per entry. The tables are closed before the first archive
 * is written. The fixture replays its journals before it calls this, since the revision rows come
 * from them.
 */
#include "tests/e2e/demoarchives.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "db/dbtable.h"
#include "lbr/lbrnaming.h"
#include "tests/e2e/e2e.h"

void MakeArchives(const std::string& root) {
  DbCatalog::Build();
  StrBuf r(root.c_str());
  struct Rev {
    std::string file, rev;
    int type;
  };
  std::vector<Rev> revs;
  Error e;
  {
    DbTableSet db;
    db.Attach(r, DbTableSet::OPEN_READ, &e);
    DbTable* tables[] = {db.GetDb(DBT_REV, 2), db.GetDb(DBT_REVSH, 2)};
    db.LockAll(&e);
    for (DbTable* t : tables) {
      const DbRecord& l = t->Layout();
      int action = l.MustFind(StrPtr("REaction")), afile = l.MustFind(StrPtr("REafile")),
          arev = l.MustFind(StrPtr("REarev")), atype = l.MustFind(StrPtr("REatype"));
      char* rec = t->NewRecord();
      DbCursor c(t);
      while (c.Next(rec, &e)) {
        int64_t a = l.GetInt(rec, action);
        if (a == 2 || a == 6 || a == 7 || a == 9) continue;  // delete, purge, move/delete, archive
        // The row buffer is reused by the next read, so the strings kept here are copies of their
        // own.
        revs.push_back({l.GetText(rec, afile).Text(), l.GetText(rec, arev).Text(), static_cast<int>(l.GetInt(rec, atype))});
      }
      t->FreeRecord(rec);
    }
    db.UnlockAll();
    db.Close(&e);
  }
  // Checked only after the block, because a failed assertion returns at once and would skip the
  // unlock and close.
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  // Oldest revision of an archive first (1.2 before 1.10).
  auto key = [](const Rev& v) {
    std::vector<long> parts;
    std::istringstream in(v.rev);
    // Numbers compare part by part: 1.10 gives {1, 10}, after {1, 2}, while as text it would come
    // first.
    for (std::string n; std::getline(in, n, '.');) parts.push_back(std::atol(n.c_str()));
    return std::make_pair(v.file, parts);
  };
  std::sort(revs.begin(), revs.end(), [&](const Rev& a, const Rev& b) { return key(a) < key(b); });
  // Drops only neighbouring repeats, so it relies on the sort; rows sharing one archive revision
  // then lead to a single checkin.
  revs.erase(std::unique(revs.begin(), revs.end(),
                         [](const Rev& a, const Rev& b) { return a.file == b.file && a.rev == b.rev; }),
             revs.end());
  DbTableSet db;
  db.Attach(r, DbTableSet::OPEN_READ, &e);
  LbrNaming naming(r, true);
  naming.Load(&db, &e);
  db.Close(&e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  for (const Rev& v : revs) {
    auto lbr = naming.Make(StrPtr(v.file.c_str()), StrPtr(v.rev.c_str()), v.type, &e);
    ASSERT_TRUE(lbr) << v.file << e.Text().Text();
    std::string content = "content of " + v.file + " revision " + v.rev + "\nline two\n";
    lbr->Open(LBR_OPEN_WRITE, &e);
    lbr->Write(content.data(), static_cast<int>(content.size()), &e);
    lbr->Close(&e);
    lbr->Checkin(&e);
    ASSERT_FALSE(e.IsFailure()) << v.file << "#" << v.rev << ": " << e.Text().Text();
  }
}

void DemoArchiveTest::SetUp() {
  src = dir / "src";
  ReplayFixtures(src, {"demo_source.jnl", "demo_archives.jnl"});
  MakeArchives(src);
  map = FixturePath("demo.map");
  tgt = dir / "tgt";
}
