// The tables of a root as they will read once a fix journal written so far
// is replayed: each table's records, less those the journal deletes, with
// the records it puts (a put replaces a record of the same key).
//
// The consistency checks write their repairs to a journal instead of
// applying them. A check that reads a table another check has repaired
// must see the repair, or the replayed root holds faults the checks never
// found (a working record deleted by one check orphans the resolve records
// another one already passed). The view keeps the repairs in two scratch
// databases, the records put and the keys deleted, so that their size is
// bounded by disk, not memory; the tables themselves are only read.
#pragma once

#include <memory>

#include "db/dbpipe.h"
#include "db/dbtable.h"
#include "support/error.h"
#include "support/strbuf.h"

class RepairView {
 public:
  // Reads root's tables with lock mode `mode`, as they are already locked.
  RepairView(DbTableSet* root, int mode);
  // Removes the scratch databases.
  ~RepairView();
  RepairView(const RepairView&) = delete;
  RepairView& operator=(const RepairView&) = delete;

  // Makes the scratch directory, a fresh name below `parent`.
  void Open(const StrPtr& parent, Error* e);

  // Records a repair of the journal: a put of rec, or a delete of the
  // record with rec's key. rec has table's layout.
  void Put(int table, const char* rec, Error* e);
  void Delete(int table, const char* rec, Error* e);

  // Whether table has been repaired since the last ClearTouched.
  bool Touched(int table) const { return touched_[table]; }
  void ClearTouched();

  // The table's records in key order, repairs applied; the pipe
  // positions and probes as a table's does.
  DbPipePtr Scan(int table);
  // Fills rec from the record with rec's key, repairs applied.
  bool Get(int table, char* rec, Error* e);

  // For the merged pipe.
  DbTableSet* Root() const { return root_; }
  int Mode() const { return mode_; }
  bool HasPuts(int table) const { return hasPuts_[table]; }
  bool HasDeletes(int table) const { return hasDeletes_[table]; }
  DbTableSet* Puts() { return puts_.get(); }
  // Whether the record with rec's key is deleted.
  bool Deleted(int table, const char* rec, char* scratch, Error* e);

 private:
  DbTable* Scratch(bool puts, int table, Error* e);

  DbTableSet* root_;
  int mode_;
  StrBuf dir_;
  std::unique_ptr<DbTableSet> puts_;
  std::unique_ptr<DbTableSet> deletes_;
  DbTransaction putTx_, deleteTx_;
  DbTable* putTable_[DBT_COUNT] = {};
  DbTable* deleteTable_[DBT_COUNT] = {};
  bool touched_[DBT_COUNT] = {};
  bool hasPuts_[DBT_COUNT] = {};
  bool hasDeletes_[DBT_COUNT] = {};
};
