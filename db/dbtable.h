// Table access: an opened database (DbTableSet), its table handles
// (DbTable), cursors (DbCursor) and lock contexts (DbTransaction).
//
// A database is a root directory holding one B-tree file per catalogue
// table. Tables are asked for by number and lock mode (GetDb); LockAll takes
// the file locks of every pending request in one fixed order, the same for
// every process, so two processes cannot deadlock:
//   ascending table number, except db.exclg (49) and db.exclgx (50), which
//   come right after db.haveg (74).
// Modes: 1 peek (no lock; 2 when peeking is off), 2 read (shared file lock),
// 3 write (exclusive). UnlockAll releases what the context holds.
//
// Every operation takes an Error and does nothing (returns false) when that
// Error already fails ("Error object passed to database already set with an
// error" is added). Failures name the table by its display name.
//
// A table handle converts records to key and data strings with the
// catalogue layouts and hands them to its BTree; the handle's buffers are
// reused for every operation. One thread uses a database at a time.
#pragma once

#include <memory>
#include <vector>

#include "btree/btree.h"
#include "db/dbcatalog.h"
#include "db/dbjournal.h"

class DbTableSet;

// A byte string the B-tree reads and writes; as a key it orders by the
// table's key description (stored bytes, field by field).
class DbThang : public BTBytes {
 public:
  explicit DbThang(const DbRecordDb* key = nullptr) : key_(key) {}
  int Compare(const char* bytes, int length) const override;

  StrBuf* Buffer() { return &buf_; }
  const StrBuf& View() const { return buf_; }

 private:
  const DbRecordDb* key_;
};

// The journal (db/dbjournal.h) is told of every write of a journalled table
// through DbJournal::PutRecord: kind 0 new, 2 replaced, 3 deleted. The
// split's databases have none.

// Registry of entity locks, consulted for partitioned tables: resource
// "db-pt" named by the partition.
class DbEntityLocks {
 public:
  virtual ~DbEntityLocks() = default;
  virtual void Lock(const char* resource, const StrPtr& name, bool write, Error* e) = 0;
  virtual void Unlock(const char* resource, const StrPtr& name, Error* e) = 0;
};

class DbTable {
 public:
  ~DbTable();
  DbTable(const DbTable&) = delete;
  DbTable& operator=(const DbTable&) = delete;

  int Number() const { return number_; }
  const DbTableDesc& Desc() const { return desc_; }
  const DbRecordIo& Layout() const { return *desc_.layout; }
  const DbRecordDb& Key() const { return *desc_.key; }
  // The catalogue name, or "name%partition" for a partitioned table.
  const StrPtr& Name() const { return display_; }
  const StrPtr& Partition() const { return partition_; }
  // 0 none, 1 peek, 2 read, 3 write: the mode held.
  int LockMode() const { return lockMode_; }
  bool HasFile() const { return file_ != nullptr; }

  // A record of this table's layout; free it with FreeRecord.
  char* NewRecord() const { return Layout().NewRecord(); }
  void FreeRecord(char* rec) const { Layout().FreeRecord(rec); }

  // Fills rec from the stored record whose key equals rec's key fields.
  // False when not found (no error) or on error. REQUIRES: a lock.
  bool Get(char* rec, Error* e);
  // Inserts, or replaces the record with rec's key. REQUIRES: write lock.
  void Put(const char* rec, Error* e);
  // The same for a record already in its stored form: key and data bytes
  // as this table's current layout encodes them. REQUIRES: write lock.
  void PutStored(const StrPtr& key, const StrPtr& data, Error* e);
  // Whether a put touches nothing but this table's file: no journal entry,
  // no trace line (both shared by every table of the set), so that a
  // worker thread may put into it while other tables are used elsewhere.
  bool PutsAlone() const;
  // Removes the record with rec's key and fills rec from it. False when
  // none was stored (no error). REQUIRES: write lock.
  bool Delete(char* rec, Error* e);
  // Closes the table and removes its file.
  void Remove(Error* e);
  // The full structural check of the table's file (BTree::Check by the
  // table's key order; a table without a file is sound). 0 when sound, else
  // 1 with one line per problem in result->problems (or the failure in e).
  // REQUIRES: a lock.
  int CheckFile(BTCheckResult* result, Error* e);

  struct Counters {
    int64_t gets = 0, puts = 0, deletes = 0, scans = 0, positions = 0;
  };
  const Counters& Stats() const { return counters_; }

 private:
  friend class DbTableSet;
  friend class DbCursor;
  DbTable(DbTableSet* set, int number, const StrPtr& partition);

  bool Check(Error* e);
  // Opens the file when needed (creating it in a writable database).
  void OpenFile(Error* e);
  // 0 locked, BT_NOTLOCKED when tryOnly found it busy, 1 on failure.
  int LockFile(int mode, bool tryOnly, Error* e);
  void UnlockFile(Error* e);
  void CheckCaseOrder(Error* e);
  // Runs op until it returns something other than BT_TOONEW, refreshing
  // the file between tries; the retries used up fail e.
  template <typename Op>
  int WithRetry(const char* what, Op op, Error* e);
  // Whether waiting for another writer's commit can help: not while this
  // handle holds the file lock.
  bool RetryHelps() const;
  void Decoded(const char* op, char* rec, const DbThang& key, const DbThang& data, Error* e);
  void PutEncoded(const char* rec, Error* e);

  DbTableSet* set_;
  int number_;
  const DbTableDesc& desc_;
  StrBuf partition_;
  StrBuf display_;
  DbThang orderKey_;  // the key order by which the file checks each page read
  std::unique_ptr<BTree> file_;
  bool triedOpen_ = false;
  bool locking_ = false;
  bool caseOrderPending_ = false;
  DbThang key_;
  DbThang data_;
  int lockMode_ = 0;
  int retryLimit_;
  int retryDelay_;
  uint64_t epoch_ = 1;  // changes whenever cursors must re-seek
  Counters counters_;
};

// Walks a table in key order. Survives changes to the table between calls
// (puts and deletes through the handle, locks released and taken again,
// another process's commits): it then resumes after the last key it
// returned. A walk from the beginning to the end without a Seek or a
// resume in between checks the table checksum at the end: a mismatch is a
// scan error with "BTree is corrupt!" naming the file and both values.
// REQUIRES: destroyed before its table's file is closed
// (DbTable::Remove, DbTableSet::Close); the table must outlive it.
class DbCursor {
 public:
  explicit DbCursor(DbTable* table);
  ~DbCursor();

  // Positions at the first record whose key is not less than rec's key
  // fields, or at the beginning when rec is null.
  void Seek(const char* rec);
  // The next record in key order into rec; false at the end or on error.
  bool Next(char* rec, Error* e);

 private:
  int Position(Error* e);

  DbTable* table_;
  std::unique_ptr<BTreeCursor> bt_;
  DbThang key_;
  DbThang data_;
  DbThang saved_;
  int state_ = 0;  // 0 beginning, 1 after a returned record, 2 sought
  uint64_t epoch_ = 0;
};

// A hook a long-running user installs on its lock context: told the table
// it waits for while a lock is busy, and told (with an empty name) when all
// requested locks are taken.
class DbQueryKeepAlive {
 public:
  virtual ~DbQueryKeepAlive() = default;
  virtual void Poll(const StrPtr& table) = 0;
};

// A lock context: the tables requested since the last LockAll and the ones
// it holds.
class DbTransaction {
 public:
  DbQueryKeepAlive* whileWaiting = nullptr;  // not owned
  DbQueryKeepAlive* afterLocking = nullptr;  // not owned

  struct Slot {
    int requests = 0;
    bool pending = false;
    int mode = 0;   // requested mode
    int held = 0;   // holds counted by this context
  };
  Slot& At(int number) { return slots_[number]; }

 private:
  Slot slots_[DBT_COUNT];
};

class DbTableSet {
 public:
  DbTableSet();
  ~DbTableSet();
  DbTableSet(const DbTableSet&) = delete;
  DbTableSet& operator=(const DbTableSet&) = delete;

  // How a root is opened.
  enum OpenMode {
    OPEN_READ = 0,    // read-only; missing table files read as empty tables
    OPEN_NEW = 1,     // writable; the root must not hold a database yet
    OPEN_UPDATE = 2,  // writable; an existing database is opened as it is
  };
  // Opens a root. A writable root is created when missing; OPEN_NEW refuses
  // a root that already holds db.counters ("Target directory '%path%'
  // already contains a database!") and creates nothing. Then every table
  // without flag 0x08 is requested and locked: read for OPEN_READ, write
  // otherwise (creating the missing table files).
  void Open(const StrPtr& root, int mode, Error* e);
  // Opens a root as Open does without requesting any table (for callers
  // that lock only what they use).
  void Attach(const StrPtr& root, int mode, Error* e);
  // Which root of a run the run meter counts this database's records as
  // (a MeterRole of support/runmeter.h), decided when it is opened.
  int MeterRole() const { return meterRole_; }
  // Releases every lock, closes every file and frees the handles.
  void Close(Error* e);
  // Closes as Close does, but rolls back each table's change in progress
  // instead of committing it: every table file is left at its last commit,
  // with no rollback copy. The process's exit handler calls it for every
  // writable database still open, so that a run that stops (a failure, a
  // fatal report) never leaves a table in the middle of a change.
  void Abandon();

  // The handle of table number (created on first use) and a lock request of
  // mode in tx (the set's own context by default). A partition is allowed
  // for partitioned tables only; a new one rebuilds the handle.
  DbTable* GetDb(int number, int mode, const StrPtr& partition = StrPtr(),
                 DbTransaction* tx = nullptr);
  // The same by name ("db.rev", "db.have.pt%ws1"); nullptr with the
  // catalogue's message when the name is unknown.
  DbTable* GetDb(const StrPtr& name, int mode, Error* e, DbTransaction* tx = nullptr);

  // Locks every pending request of tx in lock order.
  void LockAll(Error* e, DbTransaction* tx = nullptr);
  // Releases every lock tx holds. Failures are fatal.
  void UnlockAll(DbTransaction* tx = nullptr);
  // Releases one table early. Failures are fatal.
  void Release(int number, DbTransaction* tx = nullptr);

  bool ReadOnly() const { return readOnly_; }
  const StrPtr& Root() const { return root_; }
  void SetJournal(DbJournal* j) { journal_ = j; }
  void SetEntityLocks(DbEntityLocks* l) { entityLocks_ = l; }
  // The lock order: position i holds the table locked i-th.
  static const int* LockOrder();

 private:
  friend class DbTable;
  struct TableSlot {
    std::unique_ptr<DbTable> handle;
    int holders = 0;
    int maxMode = 0;
    int maxDepth = 0;
  };
  bool LockPass(DbTransaction* tx, bool wait, int* busy, Error* e);
  void UnlockSlot(int number, DbTransaction::Slot& s, const char* note);

  std::vector<TableSlot> slots_;
  DbTransaction own_;
  StrBuf root_;
  bool open_ = false;
  bool readOnly_ = true;
  bool newRoot_ = false;  // opened OPEN_NEW
  DbJournal* journal_ = nullptr;
  DbEntityLocks* entityLocks_ = nullptr;
  int meterRole_ = -1;  // what the run meter counts here (support/runmeter.h)
};
