// One server root opened as a database for a split: the source (read-only,
// every table read-locked) or the target (new, every table created and
// write-locked).
#pragma once

#include <memory>

#include "db/dbpipe.h"
#include "db/dbtable.h"
#include "support/error.h"
#include "support/strbuf.h"

// The value of the server setting name in a root's db.config (the entry of
// the server named by the root's server.id file, else that of "any"); false
// when neither is set. mode: the DbTableSet open mode of db.config.
bool ReadRootConfig(DbTableSet* tables, int mode, const StrPtr& absRoot, const char* name, StrBuf* value,
                    Error* e);
// The directory the archive paths of a root are relative to: its
// server.depot.root (absolute, or relative to the root) when set, else the
// root itself. tables: the root's tables, attached for reading.
StrBuf RootDepotDirectory(DbTableSet* tables, const StrPtr& absRoot, Error* e);

// Sets the process's character set (support/charset.h) from the "unicode"
// setting of a root's own configuration, read as ReadRootConfig reads it:
// for the tools that name the archives of one root without a split. tables:
// the root's tables, attached for reading.
void SetRootCharSet(DbTableSet* tables, const StrPtr& absRoot, Error* e);

class SplitRoot {
 public:
  // Opens root. The target's directory is created with its parents when
  // missing; a target that already holds db.counters is refused. The
  // working directory is the same on return as on entry.
  SplitRoot(const StrPtr& root, bool isTarget, int64_t after, int64_t upto, Error* e);
  // Closes the tables as the destructor does, committing the target's
  // changes; fails e when a commit fails (the destructor cannot say so).
  void Close(Error* e) { tables_.Close(e); }
  ~SplitRoot();

  // The source's environment limit and configuration: KARVEX_MAPLIMIT,
  // "unicode" (which sets the process's character set, support/charset.h)
  // and "server.depot.root".
  void SourceSetup(Error* e);

  const StrPtr& Root() const { return root_; }
  const StrPtr& DepotRoot() const { return depotRoot_; }
  int MapLimit() const { return mapLimit_; }
  int64_t After() const { return after_; }
  int64_t Upto() const { return upto_; }
  DbTableSet* Tables() { return &tables_; }
  // The handle of a catalogue table, locked as the root was opened.
  DbTable* Table(int number) { return tables_.GetDb(number, isTarget_ ? 3 : 2); }

  // Pipeline builders over this root's tables.
  // The table read in key order, then a map scan and a map check on field.
  DbPipePtr MapSelect(int number, const char* field, const PathMap& map);
  // The table read in key order.
  DbPipePtr Scan(int number);
  // Every change number of db.rev, db.revsh ("REchange") and db.locks
  // ("LOchange") once, highest first, in a one-field layout "REchange".
  // Those of db.rev are read from db.revcx: REQUIRES db.revcx to hold a
  // record for every change and file of db.rev (as the revision step
  // writes them). revChanges, when given, stands for db.revcx: the change
  // numbers of its records, each once, highest first, in ChangeLayout().
  DbPipePtr Changes(DbPipePtr revChanges = nullptr);
  const DbRecord& ChangeLayout() const { return changeLayout_; }
  // Every trait lot of db.rev, db.revstg, db.revtx, db.revsh, db.revpx
  // ("REtraitlot") and db.working, db.workingx ("WOtraitlot") once, lowest
  // first, in a one-field layout "REtraitlot". revLots, when given, stands
  // for db.rev: the lots of the revisions as they were written (in
  // LotLayout(), any order, repeats allowed), so the table is not read again.
  DbPipePtr TraitLots(DbPipePtr revLots = nullptr);
  const DbRecord& LotLayout() const { return lotLayout_; }

  // The server configuration value of name, as the server loads it: the
  // db.config record of server "any", overridden by that of the server's
  // own name (the first line of the root's "server.id" file, when there is
  // one). False when neither is set.
  bool Config(const char* name, StrBuf* value, Error* e);

 private:

  StrBuf root_;
  StrBuf absRoot_;  // root_ resolved against the working directory at open
  StrBuf depotRoot_;
  bool isTarget_;
  int mapLimit_ = 1000;
  int64_t after_, upto_;
  DbTableSet tables_;
  DbRecord changeLayout_;
  DbRecord lotLayout_;
};
