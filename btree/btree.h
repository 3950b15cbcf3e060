// The B-tree storage engine: one table file, one tree of variable-length keys
// and data, ordered by the caller's comparison.
//
// How a table layer uses it
// -------------------------
//   1. Implement BTKey (key bytes plus the table's comparison) and BTData (a
//      growable byte string) on the record buffers, or use BTBytes.
//   2. BTree::Open(path, params, e): read-only, or read-write with
//      BT_FILE_CREATE to create a missing file. Check CaseOrder() against the
//      process case mode; on a writable file with CaseOrder() == 0 call
//      SetCaseOrder(mode + 1, e).
//   3. Lock(BT_LOCK_READ or BT_LOCK_WRITE, tryOnly, e) before any operation
//      (BT_LOCK_PEEK takes no lock). Locks are whole-file locks between
//      processes; a try that finds the file busy returns BT_NOTLOCKED (8).
//   4. Get / Put / Delete, or a cursor (CreateCursor, Rewind/Seek, Next).
//      Statuses: BT_OK 0, BT_FAILED 1 (e says why), BT_NOTFOUND 5,
//      BT_KEYTOOLONG 6, BT_READONLY 7, BT_NOTLOCKED 8, BT_REPLACED 11,
//      BT_TOONEW 15. On BT_TOONEW (another process is committing) wait
//      dbopen.mismatch.delay ms, call Refresh(false, e) and retry the whole
//      operation, at most dbopen.retry times.
//   5. Commit(e) writes a unit of work (the meta page last); Unlock(e)
//      commits pending changes before it releases the lock; Close (and the
//      destructor) commit too.
//
// Every function taking an Error* does nothing (returns BT_FAILED) when e
// already fails. One BTree is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

// Statuses of table-file and cursor operations.
enum BTStatus {
  BT_OK = 0,
  BT_FAILED = 1,      // an error; the Error says which
  BT_NOTFOUND = 5,    // key not found, or a cursor at the end
  BT_KEYTOOLONG = 6,  // key longer than MaxKeyLength()
  BT_READONLY = 7,    // table opened read-only
  BT_NOTLOCKED = 8,   // not locked for writing, or a try lock found it busy
  BT_REPLACED = 11,   // put replaced an existing entry
  BT_TOONEW = 15,     // a page was newer than the meta page: Refresh and retry
};

// A value the tree reads and writes. The tree never interprets the bytes.
class BTData {
 public:
  virtual ~BTData() = default;
  // The value's length in bytes.
  virtual int Length() const = 0;
  // Makes the value equal to the length bytes; copies them when copy is
  // non-zero, else may refer to them (they then must outlive the use).
  virtual bool Set(int copy, int length, const char* bytes) = 0;
  // Makes room for a value of length bytes, filled later with Put.
  virtual bool Reserve(int length) = 0;
  // Copies a chunk into the value at offset; false when it would not fit.
  virtual bool Put(int offset, int length, const char* bytes) = 0;
  // Copies length bytes from offset into out; false when out of range.
  virtual bool Get(int offset, int length, char* out) const = 0;
  // The value's bytes (Length() of them).
  virtual const char* Bytes() const = 0;
};

// A key: a value plus the caller's total order.
class BTKey : public BTData {
 public:
  // Negative when this key sorts before the stored key, 0 when equal,
  // positive when after. Must be a total order, stable over time.
  virtual int Compare(const char* bytes, int length) const = 0;
  // When true, a successful Get also copies the stored key into this key
  // (for comparisons under which distinct byte strings are equal, as in
  // case-insensitive mode).
  virtual bool WantsStoredKey() const { return false; }
};

// An owned byte string usable as key or data; compares bytes unsigned, a
// prefix first.
class BTBytes : public BTKey {
 public:
  BTBytes() = default;
  explicit BTBytes(const StrPtr& s) { buf_.Set(s); }
  int Length() const override { return static_cast<int>(buf_.Length()); }
  bool Set(int copy, int length, const char* bytes) override;
  bool Reserve(int length) override;
  bool Put(int offset, int length, const char* bytes) override;
  bool Get(int offset, int length, char* out) const override;
  const char* Bytes() const override { return buf_.Text(); }
  int Compare(const char* bytes, int length) const override;
  bool WantsStoredKey() const override { return wantsStored_; }

  void SetWantsStoredKey(bool on) { wantsStored_ = on; }
  const StrBuf& Buffer() const { return buf_; }
  StrPtr View() const { return buf_; }

 protected:
  StrBuf buf_;
  bool wantsStored_ = false;
};

// Open arguments.
enum BTFileFlags {
  BT_FILE_READ = 0,        // read-only: the file is never written
  BT_FILE_WRITE = 2,       // read-write
  BT_FILE_CREATE = 0x100,  // with BT_FILE_WRITE: create the file when missing
};
enum BTTableFlags {
  BT_TABLE = 1,      // must be set
  BT_NOWRITER = 4,   // writer tracking off (meta writer field 0xFFFFFFFF)
};
struct BTOpenParams {
  int fileFlags = BT_FILE_READ;
  int64_t cacheBytes = 96 * 8192;  // page-cache budget in bytes
  int pageSize = 8192;             // for a new file; an existing file keeps its own
  int tableFlags = BT_TABLE;
  int freePct = 0;                 // dbopen.freepct: room kept free by in-order loads
  int reorgMisorder = -1;          // db.reorg.misorder, -1: no reordering
  int reorgOccup = -1;             // db.reorg.occup
  int permissions = 0666;          // for a created file (before the umask)
  // For a file that nobody uses before its writer closes it (a table of a
  // new root, marked incomplete until the run ends): no sync at creation or
  // commit, and no rollback copies made durable; one sync at close. A crash
  // leaves the file unusable, as the incomplete root already says.
  bool syncOnClose = false;
};

// Lock modes (those of the table layer).
enum BTLockMode {
  BT_LOCK_NONE = 0,
  BT_LOCK_PEEK = 1,   // read without taking a lock
  BT_LOCK_READ = 2,   // shared
  BT_LOCK_WRITE = 3,  // exclusive
};

// Result of the structural check of a whole file.
struct BTCheckResult {
  int64_t pages = 0;          // pages in the file
  int64_t leafPages = 0;
  int64_t internalPages = 0;
  int64_t overflowPages = 0;
  int64_t freeTreePages = 0;  // pages of the free-page tree
  int64_t freePages = 0;      // pages recorded in free runs
  int64_t entries = 0;        // entries of the data tree
  int depth = 0;              // levels of the data tree
  uint32_t checksum = 0;      // XOR of entry CRCs, as computed
  StrBuf problems;            // one line per problem found; empty when sound
};

// Counters kept per open file (statistics).
struct BTStats {
  int64_t leafSplits = 0, internalSplits = 0, merges = 0, reorders = 0;
  int64_t lookups = 0, reads = 0, writes = 0;
  int64_t tornRereads = 0;  // page reads made again because a page was torn
};

class BTree;

// A cursor handle: walks the data tree in key order, or the leaf pages in
// page order (physical order, BTSeqCursor underneath: only Rewind and Next).
// Created by BTree::CreateCursor; must be destroyed before its BTree.
// After the tree is changed through the BTree (Put/Delete) a key-order handle
// must be rewound or sought again; Next until then fails with "Internal BTree
// usage is not supported!".
class BTreeCursor {
 public:
  virtual ~BTreeCursor() = default;
  // Positions before the first entry. Returns 0, 1 or 15.
  virtual int Rewind(Error* e) = 0;
  // Positions before the first entry whose key is >= key (key order only).
  // Returns 0, 1 or 15.
  virtual int Seek(const BTKey* key, Error* e) = 0;
  // Moves to the next entry and copies its key and data (key may be null).
  // Returns 0, BT_NOTFOUND at the end, 1 or 15.
  virtual int Next(BTData* key, BTData* data, Error* e) = 0;
  // Whole-table reads: when on, a walk from Rewind to the end with no Seek
  // in between sums the CRC-32 of every entry returned, and the Next that
  // reaches the end compares the sum with the table checksum of the meta
  // page. A mismatch fails that Next with "BTree is corrupt!" naming the
  // file, page 0 and both values. Off by default; a table whose meta page
  // keeps no checksum, or a walk without a read or write lock, is not checked.
  virtual void CheckWholeTable(bool on) = 0;
  // The page of the entry Next returned last (0 before the first), for
  // reports that name where a record lies.
  virtual int64_t Page() const = 0;
};

class BTreeImpl;

class BTree {
 public:
  BTree();
  BTree(const BTree&) = delete;
  BTree& operator=(const BTree&) = delete;
  // Commits pending changes ("Error during dirty btree destructor!" on the
  // debug channel when that fails), unlocks and closes.
  ~BTree();

  // Opens (and with BT_FILE_WRITE|BT_FILE_CREATE creates) a table file.
  // Returns 0, or 1 with the reason in e; a failed open leaves the object
  // closed. An existing file keeps its own page size (up to 65536).
  int Open(const StrPtr& path, const BTOpenParams& params, Error* e);
  // Commits pending changes, unlocks and closes. Safe when not open. A
  // change that cannot be committed (a write of it failed) is rolled back
  // from its rollback copy instead, so the file is left at its last commit.
  void Close(Error* e);
  // Closes without committing: the pending change is rolled back, leaving
  // the file at its last commit with no rollback copy. For a process that
  // gives up in the middle of a unit of work. Safe when not open.
  void Abandon(Error* e);
  bool IsOpen() const;
  const StrPtr& Path() const;

  // Case order recorded in the meta page: case mode + 1, 0 = not recorded.
  int CaseOrder() const;
  // Records it (part of the current unit of work). REQUIRES: write lock.
  int SetCaseOrder(int value, Error* e);

  // Takes the file lock (BTLockMode). Returns 0, 8 (tryOnly and busy), 7
  // (BT_LOCK_WRITE on a read-only table) or 1. REQUIRES: not locked. After
  // locking, the meta page is read again and the cache dropped when another
  // writer changed the file; a write lock first puts back the pages of a
  // writer that was killed in the middle of a change (see btjournal.h).
  int Lock(int mode, bool tryOnly, Error* e);
  // Commits pending changes, then releases the lock.
  int Unlock(Error* e);
  int LockMode() const;

  // Data of key. 0, 5, 1 or 15. Copies the stored key into key too when
  // key->WantsStoredKey().
  int Get(BTKey* key, BTData* data, Error* e);
  // Inserts or replaces. 0 (inserted), 11 (replaced), 6, 7, 8, 1 or 15.
  int Put(BTKey* key, BTData* data, Error* e);
  // Removes key; its data goes to oldData unless null. 0, 5, 7, 8, 1, 15.
  int Delete(BTKey* key, BTData* oldData, Error* e);

  // Writes the current unit of work, the meta page last. 0, 1 or 8.
  int Commit(Error* e);
  // After BT_TOONEW: drops all cursor positions and cached pages, re-locks
  // when relock, and re-reads the meta page. Returns 15 when the committed
  // generation did not advance, else 0 (or 1).
  int Refresh(bool relock, Error* e);

  // A cursor handle in key order, or in physical (page) order.
  std::unique_ptr<BTreeCursor> CreateCursor(bool physicalOrder);

  // Checks the whole file: every page reached exactly once, page
  // invariants, keys in order by orderKey's comparison (orderKey is used as
  // scratch: it is set to stored keys), the table checksum. Returns 0 when
  // sound, 1 with "BTree is corrupt!" in e and details in result->problems.
  int Check(BTKey* orderKey, BTCheckResult* result, Error* e);
  // The key order by which every page read is checked as well: its keys
  // in order, and within the separators that led to it (a page that fails
  // is reported as corrupt with the file and the page). orderKey is used
  // as scratch (set to stored keys); not owned, it must outlive the use of
  // the file. Without one (the default) a page read is checked for its
  // layout only.
  void SetKeyOrder(BTKey* orderKey);

  int PageSize() const;
  // Longest key accepted by Put: ((pagesize - 24) / 2 - 11) - 12.
  int MaxKeyLength() const;
  // Committed generation as last read from the meta page.
  uint64_t Generation() const;
  BTStats Stats() const;

  BTreeImpl* Impl() { return impl_.get(); }

 private:
  std::unique_ptr<BTreeImpl> impl_;
};
