// A scratch root for the tests of the split's routines: the named tables,
// made and write-locked under a case order (a table's file records the
// order it was made with). The process case mode is set back at the end.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>

#include "db/dbpipe.h"
#include "db/dbtable.h"
#include "support/casemode.h"
#include "support/tunables.h"
#include "tests/common/run.h"

class ScratchRoot {
 public:
  ScratchRoot(int caseMode, std::initializer_list<int> tables)
      : savedMode_(CaseMode()), savedFixed_(CaseModeFixed()) {
    SetCaseMode(caseMode, true);
    Tunables::Get().Set("dbopen.nofsync=1");
    Error e;
    db_.Attach(StrPtr(dir_ / "root"), DbTableSet::OPEN_NEW, &e);
    for (int t : tables) db_.GetDb(t, 3);
    db_.LockAll(&e);
    EXPECT_FALSE(e.IsFailure());
  }
  ~ScratchRoot() {
    Error e;
    db_.Close(&e);
    SetCaseMode(savedMode_, savedFixed_);
  }
  ScratchRoot(const ScratchRoot&) = delete;
  ScratchRoot& operator=(const ScratchRoot&) = delete;

  DbTable* Table(int t) { return db_.GetDb(t, 3); }
  // Table t read in key order.
  DbPipePtr Scan(int t) { return std::make_unique<DbPipeDb>(&db_, t, 3); }

  // Puts into table t a new record whose fields fill(layout, record) sets.
  template <typename Fill>
  void Put(int t, Fill fill) {
    DbTable* table = Table(t);
    const DbRecord& l = table->Layout();
    char* rec = l.NewRecord();
    fill(l, rec);
    Error e;
    table->Put(rec, &e);
    EXPECT_FALSE(e.IsFailure());
    l.FreeRecord(rec);
  }

 private:
  TempDir dir_;
  DbTableSet db_;
  int savedMode_;
  bool savedFixed_;
};
