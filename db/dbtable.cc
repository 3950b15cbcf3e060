#include "db/dbtable.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "btree/msgbtree.h"
#include "db/msgdb.h"
#include "support/casemode.h"
#include "support/debug.h"
#include "support/filesys.h"
#include "support/runmeter.h"
#include "support/stopsignal.h"
#include "support/tunables.h"

namespace {

// Any stat failure counts as absent, including a path that may not be searched, and a directory
// counts as present.
bool FileExists(const StrPtr& path) {
  struct stat st;
  return ::stat(path.Text(), &st) == 0;
}

bool AllDigits(const StrPtr& s) {
  // An empty string is refused here, since the loop would accept it; OpenFile relies on this to
  // spot an unset partition.
  if (s.Empty()) return false;
  for (uint32_t i = 0; i < s.Length(); i++)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

void SleepMs(int ms) { ::usleep(static_cast<useconds_t>(ms) * 1000); }

// The writable databases still open, for the exit handler. A process that
// ends while one is open (a failure reported before exit, a fatal report)
// rolls back each table's change in progress, so that no table file is left
// in the middle of a change (writer recorded, rollback copy beside it).
// Never freed: the handler may run after static objects are destroyed.
std::vector<DbTableSet*>* openWritable = nullptr;
// Held while the list changes (worker threads open scratch tables of their
// own); never freed either.
std::mutex& OpenWritableMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

void AbandonAtExit() {
  if (!openWritable) return;
  // Walks a copy, because Abandon calls UntrackWritable, which erases from the list itself.
  std::vector<DbTableSet*> sets = *openWritable;
  for (DbTableSet* s : sets) s->Abandon();
}

void TrackWritable(DbTableSet* s) {
  std::lock_guard<std::mutex> hold(OpenWritableMutex());
  if (!openWritable) {
    openWritable = new std::vector<DbTableSet*>;
    std::atexit(AbandonAtExit);
  }
  openWritable->push_back(s);
}

void UntrackWritable(DbTableSet* s) {
  std::lock_guard<std::mutex> hold(OpenWritableMutex());
  if (!openWritable) return;
  openWritable->erase(std::remove(openWritable->begin(), openWritable->end(), s), openWritable->end());
}

}  // namespace

// ---- DbThang --------------------------------------------------------------------

int DbThang::Compare(const char* bytes, int length) const {
  // With a key description the bytes are ordered field by field in key order, so a descending
  // field sorts in reverse; without one they compare as a plain string.
  if (key_) return key_->Compare(buf_.Text(), buf_.Length(), bytes, static_cast<uint32_t>(length));
  return StrPtr(buf_).Compare(StrPtr(bytes, static_cast<uint32_t>(length)));
}

// ---- DbTable ----------------------------------------------------------------------

DbTable::DbTable(DbTableSet* set, int number, const StrPtr& partition)
    : set_(set),
      number_(number),
      desc_(DbCatalog::Table(number)),
      partition_(partition),
      display_(desc_.name),
      orderKey_(desc_.key),
      key_(desc_.key),
      retryLimit_(Tune("dbopen.retry")),
      retryDelay_(Tune("dbopen.mismatch.delay")) {
  if (!partition_.Empty()) {
    display_.Extend('%');
    display_.Append(partition_);
  }
}

// Also runs when DbTableSet::Close or Abandon resets the handle, after they have already closed or
// abandoned the file. A failure here has nobody to go to and is dropped.
DbTable::~DbTable() {
  if (file_) {
    Error e;
    file_->Close(&e);
  }
}

// Guards the public operations: an error left over from an earlier step stops the work, and
// ErrorAlreadySet is added to show that the failure came before this call.
bool DbTable::Check(Error* e) {
  if (!e->IsFailure()) return true;
  e->Add(MsgDb::ErrorAlreadySet);
  return false;
}

void DbTable::OpenFile(Error* e) {
  if (file_ || triedOpen_) return;
  triedOpen_ = true;
  StrBuf path(set_->root_);
  path.Extend('/');
  if (desc_.flags & DBF_PARTITIONED) {
    if (!AllDigits(partition_)) {
      if (DebugLevel(DT_DB) >= 1) DebugPrintf("Unset Partitioned directory found\n");
      return;
    }
    path.Append(partition_);
    path.Extend('/');
  }
  path.Append(desc_.name);
  if (set_->readOnly_ && !FileExists(path)) return;  // reads as an empty table
  if (!set_->readOnly_ && (desc_.flags & DBF_PARTITIONED)) {
    auto dir = FileSys::CreateUnique(FST_BINARY);
    dir->Set(path);
    dir->MkDir(e);
    if (e->IsFailure()) return;
  }
  BTOpenParams p;
  p.fileFlags = set_->readOnly_ ? BT_FILE_READ : (BT_FILE_WRITE | BT_FILE_CREATE);
  p.pageSize = Tune("dbopen.pagesize");
  int pages = desc_.cacheClass ? Tune("dbopen.cache.wide") : Tune("dbopen.cache");
  if (desc_.residentPages) pages = desc_.residentPages;
  p.cacheBytes = static_cast<int64_t>(pages) * p.pageSize;
  p.freePct = Tune("dbopen.freepct");
  // A new root is usable only once its writer has finished (until then it is
  // marked incomplete), so its files are synced once, when closed.
  p.syncOnClose = set_->newRoot_;
  p.tableFlags = BT_TABLE | ((desc_.flags & DBF_NOWRITER) ? BT_NOWRITER : 0);
  if (Tune("db.reorg.disable") == 0) {
    p.reorgMisorder = Tune("db.reorg.misorder");
    p.reorgOccup = Tune("db.reorg.occup");
  }
  auto bt = std::make_unique<BTree>();
  Error local;
  if (bt->Open(path, p, &local) != BT_OK) {
    e->Append(local);
    e->Add(MsgDb::OpenError) << display_;
    return;
  }
  file_ = std::move(bt);
  // Every page read is checked against the table's key order as well: a
  // table read by key ranges is never read whole, so its checksum cannot
  // speak for it, and a page out of order would make a range read stop
  // early or skip records. Not in a new root: its pages are the ones this
  // process wrote, read back.
  if (!set_->newRoot_) file_->SetKeyOrder(&orderKey_);
  CheckCaseOrder(e);
  if (e->IsFailure()) {
    Error ignore;
    file_->Close(&ignore);
    file_.reset();
    e->Add(MsgDb::OpenError) << display_;
  }
}

// The file records the case mode its keys were ordered by (mode + 1, or 0
// when never set); the first file opened fixes the process mode, later
// files must agree.
void DbTable::CheckCaseOrder(Error* e) {
  int order = file_->CaseOrder();
  if (order == 0) {
    // The mode can be recorded only under a write lock, so this leaves a note for LockFile. A
    // read-only set never writes it.
    caseOrderPending_ = !set_->readOnly_;
    return;
  }
  if (!CaseModeFixed()) {
    // The stored value is one higher than the mode: a stored 2 fixes mode 1, and a later file
    // storing 1 (mode 0) is a mismatch.
    SetCaseMode(order - 1, true);
  } else if (order - 1 != CaseMode()) {
    e->Add(MsgDb::CaseOrderMismatch);
  }
}

// Modes up to 0 take no file lock, 1 and 2 take the shared lock, and 3 or more the write lock.
// BT_NOTLOCKED is returned, with nothing added to e, when tryOnly is set and the file is busy.
int DbTable::LockFile(int mode, bool tryOnly, Error* e) {
  // Set while file_->Lock runs, so this catches a call that re-enters the same table from inside
  // the lock attempt.
  if (locking_) {
    e->Add(MsgDb::RecursiveLock) << display_;
    return BT_FAILED;
  }
  OpenFile(e);
  if (e->IsFailure()) return BT_FAILED;
  // A table without a file still records its mode, so Get and Next pass their lock checks and find
  // nothing instead of failing.
  if (!file_ || mode <= 0) {
    lockMode_ = mode;
    epoch_++;
    return BT_OK;
  }
  // Peek and read both take the shared file lock.
  locking_ = true;
  Error local;
  int st = file_->Lock(mode >= 3 ? BT_LOCK_WRITE : BT_LOCK_READ, tryOnly, &local);
  locking_ = false;
  if (st == BT_NOTLOCKED && tryOnly) return st;
  if (st != BT_OK) {
    e->Append(local);
    e->Add(MsgDb::LockError) << display_;
    return BT_FAILED;
  }
  lockMode_ = mode;
  // The file may have changed while it was unlocked, so cursors must find their place again.
  epoch_++;
  if ((desc_.flags & DBF_PARTITIONED) && set_->entityLocks_)
    set_->entityLocks_->Lock("db-pt", partition_, mode >= 3, e);
  // This is the first write lock since a file with no recorded mode was opened, so the process
  // mode is stored now, plus one to keep 0 meaning unset.
  if (mode >= 3 && caseOrderPending_) {
    caseOrderPending_ = false;
    file_->SetCaseOrder(CaseMode() + 1, e);
  }
  return e->IsFailure() ? BT_FAILED : BT_OK;
}

void DbTable::UnlockFile(Error* e) {
  // lockMode_ must still hold the old mode here, because it tells whether a file lock was taken at
  // all; it is cleared afterwards.
  if (file_ && lockMode_ >= 1) file_->Unlock(e);
  if (file_ && lockMode_ >= 1 && (desc_.flags & DBF_PARTITIONED) && set_->entityLocks_)
    set_->entityLocks_->Unlock("db-pt", partition_, e);
  lockMode_ = 0;
  epoch_++;
}

// A page newer than the meta page is one of a change still being written;
// only another process's commit can make it readable. While this handle
// holds the file lock (shared or exclusive), no other writer can commit,
// so waiting for one is useless.
bool DbTable::RetryHelps() const { return !file_ || file_->LockMode() < BT_LOCK_READ; }

template <typename Op>
int DbTable::WithRetry(const char* what, Op op, Error* e) {
  for (int attempt = 0;; attempt++) {
    Error local;
    int st = op(&local);
    if (st != BT_TOONEW) {
      if (local.IsFailure()) e->Append(local);
      return st;
    }
    if (attempt >= retryLimit_ || !RetryHelps()) {
      e->Add(MsgDb::RetryExhausted);
      return BT_FAILED;
    }
    if (attempt >= 1 && DebugLevel(DT_DB) >= 1)
      DebugPrintf("dbopen::%s multiple retrys %d\n", what, attempt);
    SleepMs(retryDelay_);
    Error r;
    if (file_->Refresh(false, &r) == BT_FAILED) {
      e->Append(r);
      return BT_FAILED;
    }
    epoch_++;
  }
}

// Turns the stored strings into a record of the current layout, whatever version they were written
// in. op only names the operation in the error text.
void DbTable::Decoded(const char* op, char* rec, const DbThang& key, const DbThang& data,
                      Error* e) {
  Layout().Decode(key.View().Text(), key.View().Length(), data.View().Text(),
                  data.View().Length(), Key().KeyCount(), rec, op, display_, e);
}

bool DbTable::Get(char* rec, Error* e) {
  if (!Check(e)) return false;
  if (lockMode_ < 1) {
    e->Add(MsgDb::GetNoLock) << display_;
    return false;
  }
  if (!file_) return false;
  counters_.gets++;
  Layout().EncodeKey(rec, Key().KeyCount(), key_.Buffer(), e);
  if (e->IsFailure()) return false;
  key_.SetWantsStoredKey(CaseMode() == 1);
  int st = WithRetry("get", [this](Error* le) { return file_->Get(&key_, &data_, le); }, e);
  if (st == BT_NOTFOUND) return false;
  if (st != BT_OK) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("dbopen::get status %d\n", st);
    e->Add(MsgDb::GetError) << display_;
    return false;
  }
  Decoded("get", rec, key_, data_, e);
  if (e->IsFailure()) return false;
  if (set_->meterRole_ == METER_SOURCE) RunMeter::Read(number_, desc_.name);
  if (DebugLevel(DT_DB) > 3) {
    StrBuf t;
    Layout().FormatRecord(rec, &t);
    DebugPrintf("dbget %s: %s\n", display_.Text(), t.Text());
  }
  return true;
}

void DbTable::Put(const char* rec, Error* e) {
  if (!Check(e)) return;
  // A missing file is refused here, unlike in Get: reading nothing is a valid answer, but a write
  // would be lost.
  if (lockMode_ < 3 || !file_) {
    e->Add(MsgDb::PutNoLock) << display_;
    return;
  }
  int k = Key().KeyCount();
  Layout().EncodeKey(rec, k, key_.Buffer(), e);
  Layout().EncodeData(rec, k, data_.Buffer(), e);
  // One check covers both encodings; a negative value in a variable-length integer field stops the
  // write before the file is touched.
  if (e->IsFailure()) return;
  PutEncoded(rec, e);
}

void DbTable::PutStored(const StrPtr& key, const StrPtr& data, Error* e) {
  if (!Check(e)) return;
  if (lockMode_ < 3 || !file_) {
    e->Add(MsgDb::PutNoLock) << display_;
    return;
  }
  key_.Buffer()->Set(key);
  data_.Buffer()->Set(data);
  // With no journal to tell and a trace level of 2 or less, the bytes go in undecoded and
  // PutEncoded gets a null record.
  if (!(set_->journal_ && !(desc_.flags & DBF_NOJOURNAL)) && DebugLevel(DT_DB) <= 2) {
    PutEncoded(nullptr, e);
    return;
  }
  // The journal and the trace speak of records: decode the bytes once.
  char* rec = NewRecord();
  Decoded("put", rec, key_, data_, e);
  // On this path bytes that do not decode are not stored at all.
  if (!e->IsFailure()) PutEncoded(rec, e);
  FreeRecord(rec);
}

bool DbTable::PutsAlone() const {
  return !(set_->journal_ && !(desc_.flags & DBF_NOJOURNAL)) && DebugLevel(DT_DB) <= 2;
}

// Stores key_ and data_; rec (the same record, or null when neither the
// journal nor the trace needs it) is what they are told of.
void DbTable::PutEncoded(const char* rec, Error* e) {
  counters_.puts++;
  key_.SetWantsStoredKey(false);
  int st = WithRetry("put", [this](Error* le) { return file_->Put(&key_, &data_, le); }, e);
  epoch_++;
  if (st == BT_KEYTOOLONG) e->Add(MsgDb::KeyTooLong);
  else if (st == BT_NOTLOCKED) e->Add(MsgDb::PutNoLock) << display_;
  else if (st != BT_OK && st != BT_REPLACED) e->Add(MsgDb::WriteError) << display_;
  // A record the put added (one it replaced is in the table already).
  if (st == BT_OK && !e->IsFailure() && set_->meterRole_ == METER_TARGET) RunMeter::Written(number_, desc_.name);
  if (e->IsFailure() || !rec) return;
  if (set_->journal_ && !(desc_.flags & DBF_NOJOURNAL))
    set_->journal_->PutRecord(display_, Layout(), st == BT_REPLACED ? 2 : 0, rec, e);
  if (DebugLevel(DT_DB) > 2) {
    StrBuf t;
    Layout().FormatRecord(rec, &t);
    DebugPrintf("dbput %s: %s\n", display_.Text(), t.Text());
  }
}

// Needs only the key fields of rec. On success rec holds the removed record in full, which is what
// the journal is given. False without a failure means the record was not there.
bool DbTable::Delete(char* rec, Error* e) {
  if (!Check(e)) return false;
  if (lockMode_ < 3 || !file_) {
    e->Add(MsgDb::DelNoLock) << display_;
    return false;
  }
  counters_.deletes++;
  Layout().EncodeKey(rec, Key().KeyCount(), key_.Buffer(), e);
  if (e->IsFailure()) return false;
  int st = WithRetry("del", [this](Error* le) { return file_->Delete(&key_, &data_, le); }, e);
  epoch_++;
  if (st == BT_NOTFOUND) return false;
  if (st == BT_NOTLOCKED) e->Add(MsgDb::DelNoLock) << display_;
  else if (st != BT_OK) e->Add(MsgDb::DeleteError) << display_;
  if (e->IsFailure()) return false;
  Decoded("del", rec, key_, data_, e);
  if (!e->IsFailure() && set_->journal_ && !(desc_.flags & DBF_NOJOURNAL))
    set_->journal_->PutRecord(display_, Layout(), 3, rec, e);
  if (DebugLevel(DT_DB) >= 3) {
    StrBuf t;
    Layout().FormatRecord(rec, &t);
    DebugPrintf("dbdel %s: %s\n", display_.Text(), t.Text());
  }
  return !e->IsFailure();
}

void DbTable::Remove(Error* e) {
  if (!Check(e)) return;
  StrBuf path;
  if (file_) {
    // Copied first, because the path belongs to the file object that is about to be destroyed.
    path.Set(file_->Path());
    file_->Close(e);
    file_.reset();
  }
  lockMode_ = 0;
  // Puts the handle back to its unopened state, so a later lock tries to open the file again,
  // creating it in a writable set.
  triedOpen_ = false;
  epoch_++;
  // A handle that never opened a file has no path and deletes nothing.
  if (path.Empty()) return;
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(path);
  f->Unlink(e);
}

int DbTable::CheckFile(BTCheckResult* result, Error* e) {
  *result = BTCheckResult();
  if (!Check(e)) return BT_FAILED;
  if (lockMode_ < 1) {
    e->Add(MsgDb::ScanNoLock) << display_;
    return BT_FAILED;
  }
  if (!file_) return BT_OK;
  DbThang order(desc_.key);
  return file_->Check(&order, result, e);
}

// ---- DbCursor ---------------------------------------------------------------------

DbCursor::DbCursor(DbTable* table)
    : table_(table), key_(&table->Key()), saved_(&table->Key()) {}

DbCursor::~DbCursor() = default;

// Only notes where to start; the file is not touched until Next, so no lock is needed yet. state_
// is 0 for the first record, 2 for the sought key and 1 once Next has returned a record. A null
// rec means the start.
void DbCursor::Seek(const char* rec) {
  table_->counters_.positions++;
  state_ = 0;
  if (!rec) return;
  Error ignore;  // key fields never fail to encode but a negative IntV
  table_->Layout().EncodeKey(rec, table_->Key().KeyCount(), saved_.Buffer(), &ignore);
  state_ = 2;
  if (DebugLevel(DT_DB) > 4) {
    StrBuf t;
    table_->Layout().FormatRecord(rec, &t);
    DebugPrintf("dbpos %s: %s\n", table_->Name().Text(), t.Text());
  }
}

int DbCursor::Position(Error* e) {
  if (state_ == 0) return bt_->Rewind(e);
  return bt_->Seek(&saved_, e);
}

bool DbCursor::Next(char* rec, Error* e) {
  if (!table_->Check(e)) return false;
  // Between two records: where a signal stops the walk of a table.
  if (StopPoint(e)) return false;
  if (table_->lockMode_ < 1) {
    e->Add(MsgDb::ScanNoLock) << table_->Name();
    return false;
  }
  if (!table_->file_) return false;
  table_->counters_.scans++;
  if (!bt_) {
    bt_ = table_->file_->CreateCursor(false);
    // A walk from the first record to the end reads the whole table: its
    // records must sum to the table checksum, or a damaged record would be
    // passed on as if it were sound.
    bt_->CheckWholeTable(true);
  }
  for (int attempt = 0;; attempt++) {
    Error local;
    bool reposition = state_ != 1 || epoch_ != table_->epoch_;
    int st = reposition ? Position(&local) : BT_OK;
    if (st == BT_OK) st = bt_->Next(&key_, &data_, &local);
    // Back at the last returned key: it is still there, step past it.
    if (st == BT_OK && reposition && state_ == 1 &&
        saved_.Compare(key_.View().Text(), key_.Length()) == 0)
      st = bt_->Next(&key_, &data_, &local);
    if (st == BT_TOONEW) {
      if (DebugLevel(DT_DB) >= 1) DebugPrintf("Retry - %d position %d\n", attempt, state_);
      if (attempt >= table_->retryLimit_ || !table_->RetryHelps()) {
        e->Add(MsgDb::RetryExhausted);
        return false;
      }
      SleepMs(table_->retryDelay_);
      Error r;
      table_->file_->Refresh(false, &r);
      table_->epoch_++;
      continue;
    }
    epoch_ = table_->epoch_;
    if (st == BT_NOTFOUND) return false;
    if (st != BT_OK) {
      if (DebugLevel(DT_DB) >= 1) DebugPrintf("cursor next next status %d\n", st);
      e->Append(local);
      e->Add(MsgDb::ScanError) << table_->Name();
      return false;
    }
    break;
  }
  state_ = 1;
  saved_.Buffer()->Set(key_.View());
  table_->Decoded("scan", rec, key_, data_, e);
  if (e->IsFailure()) {
    // Where the record lies: a damaged page decodes as garbage.
    e->Add(MsgBTree::CorruptAt) << table_->file_->Path() << static_cast<long long>(bt_->Page())
                                << "a record that does not decode";
    return false;
  }
  if (table_->set_->MeterRole() == METER_SOURCE) RunMeter::Read(table_->number_, table_->desc_.name);
  if (DebugLevel(DT_DB) > 4) {
    StrBuf t;
    table_->Layout().FormatRecord(rec, &t);
    DebugPrintf("dbscan %s: %s\n", table_->Name().Text(), t.Text());
  }
  return true;
}

// ---- DbTableSet ---------------------------------------------------------------------

const int* DbTableSet::LockOrder() {
  // Tables are locked in number order, except that DBT_EXCLG and DBT_EXCLGX come right after
  // DBT_HAVEG. Each number must appear exactly once, since LockPass reads DBT_COUNT entries. Built
  // once, on the first call.
  static const std::vector<int> order = [] {
    std::vector<int> o;
    for (int n = 0; n < DBT_COUNT; n++) {
      if (n == DBT_EXCLG || n == DBT_EXCLGX) continue;
      o.push_back(n);
      if (n == DBT_HAVEG) {
        o.push_back(DBT_EXCLG);
        o.push_back(DBT_EXCLGX);
      }
    }
    return o;
  }();
  return order.data();
}

DbTableSet::DbTableSet() : slots_(DBT_COUNT) {}

// A failure to close is lost here; a caller that needs to know must call Close first, which makes
// this one do nothing.
DbTableSet::~DbTableSet() {
  Error e;
  Close(&e);
}

void DbTableSet::Attach(const StrPtr& root, int mode, Error* e) {
  if (e->IsFailure()) return;
  DbCatalog::Build();
  root_.Set(root);
  meterRole_ = RunMeter::RoleOf(std::string(root.Text(), root.Length()));
  readOnly_ = mode == OPEN_READ;
  newRoot_ = mode == OPEN_NEW;
  if (!readOnly_) {
    StrBuf counters(root_);
    counters.Append("/db.counters");
    if (mode == OPEN_NEW && FileExists(counters)) {
      e->Add(MsgDb::TargetHasDb) << root_;
      return;
    }
    auto dir = FileSys::CreateUnique(FST_DIRECTORY);
    dir->Set(root_);
    if (!(dir->Stat() & FSF_DIRECTORY)) dir->MkDirAll(e);
    if (e->IsFailure()) return;
    TrackWritable(this);
  }
  open_ = true;
}

void DbTableSet::Open(const StrPtr& root, int mode, Error* e) {
  Attach(root, mode, e);
  if (e->IsFailure()) return;
  // These calls only register requests, for reading (2) or writing (3); LockAll then takes them in
  // lock order.
  for (int n = 0; n < DBT_COUNT; n++)
    if (!(DbCatalog::Table(n).flags & DBF_NOLOCKALL)) GetDb(n, readOnly_ ? 2 : 3);
  LockAll(e);
}

void DbTableSet::Close(Error* e) {
  if (!open_) return;
  // Flushed before the tables are closed, while their locks are still held.
  if (journal_) journal_->Flush(e);
  for (int n = 0; n < DBT_COUNT; n++) {
    TableSlot& ts = slots_[n];
    if (!ts.handle) continue;
    if (DebugLevel(DT_DB) > 1)
      DebugPrintf("Table %s maxdepth %d maxlocklevel %d\n", ts.handle->Name().Text(), ts.maxDepth,
                  ts.maxMode);
    // Each table is closed (its change committed) whatever happened to the
    // others; the first failure is the one reported.
    Error te;
    if (ts.handle->lockMode_) ts.handle->UnlockFile(&te);
    if (ts.handle->file_) ts.handle->file_->Close(&te);
    if (te.IsFailure() && !e->IsFailure()) e->Append(te);
    ts.handle.reset();
    ts.holders = 0;
    own_.At(n) = DbTransaction::Slot();
  }
  open_ = false;
  if (!readOnly_) UntrackWritable(this);
}

// The counterpart of Close for giving up: changes in progress are rolled back and the journal is
// not flushed. Clearing open_ makes a later Close or destructor do nothing.
void DbTableSet::Abandon() {
  if (!open_) return;
  for (int n = 0; n < DBT_COUNT; n++) {
    TableSlot& ts = slots_[n];
    if (!ts.handle) continue;
    Error ignore;  // nothing more can be done about a failure here
    if (ts.handle->file_) ts.handle->file_->Abandon(&ignore);
    ts.handle->lockMode_ = 0;
    ts.handle.reset();
    ts.holders = 0;
    own_.At(n) = DbTransaction::Slot();
  }
  open_ = false;
  if (!readOnly_) UntrackWritable(this);
}

// Registers a request and returns the shared handle; nothing is locked until LockAll. A null tx
// means the set's own transaction.
DbTable* DbTableSet::GetDb(int number, int mode, const StrPtr& partition, DbTransaction* tx) {
  if (!tx) tx = &own_;
  const DbTableDesc& d = DbCatalog::Table(number);
  if (!partition.Empty() && !(d.flags & DBF_PARTITIONED)) {
    Error e;
    e.Add(MsgDb::NotPartitioned) << d.name;
    DbFatal(&e);
  }
  // With peeking switched off, a peek request becomes an ordinary read request.
  if (mode == 1 && Tune("db.peeking") == 0) mode = 2;
  if (DebugLevel(DT_DB) > 1) DebugPrintf("GetDb %s mode %d\n", d.name, mode);
  TableSlot& ts = slots_[number];
  // There is one handle per table number, so asking for another partition unlocks and destroys the
  // current handle. Pointers and cursors to the old one must not be used afterwards.
  if (ts.handle && (d.flags & DBF_PARTITIONED) && ts.handle->partition_ != partition) {
    if (ts.handle->lockMode_) {
      Error e;
      ts.handle->UnlockFile(&e);
      if (e.IsFailure()) DbFatal(&e);
    }
    ts.handle.reset();
    ts.holders = 0;
  }
  if (!ts.handle) ts.handle.reset(new DbTable(this, number, partition));
  DbTransaction::Slot& s = tx->At(number);
  s.requests++;
  s.pending = true;
  // Repeated requests keep the strongest mode: 2 followed by 3 is locked once, in mode 3.
  s.mode = std::max(s.mode, mode);
  return ts.handle.get();
}

DbTable* DbTableSet::GetDb(const StrPtr& name, int mode, Error* e, DbTransaction* tx) {
  if (e->IsFailure()) return nullptr;
  StrBuf partition;
  int n = DbCatalog::FindTable(name, e, &partition);
  return n < 0 ? nullptr : GetDb(n, mode, partition, tx);
}

// One pass over the pending requests in lock order. Returns false when a
// table was busy (its number in *busy; this pass's locks are released
// again), true when done or failed.
bool DbTableSet::LockPass(DbTransaction* tx, bool wait, int* busy, Error* e) {
  const int* order = LockOrder();
  std::vector<int> taken, counted;
  int peeked = -1;
  // Undoes this pass only and marks its requests pending again so that the next pass retries them.
  // Counted tables were already locked, so just their counts drop; taken ones are really unlocked.
  auto rollback = [&] {
    for (int n : counted) slots_[n].holders--, tx->At(n).held--, tx->At(n).pending = true;
    for (int n : taken) {
      if (DebugLevel(DT_DB) >= 1) DebugPrintf("Blocked! free up lock on '%s'\n", slots_[n].handle->Name().Text());
      Error u;
      slots_[n].handle->UnlockFile(&u);
      slots_[n].holders = 0;
      tx->At(n).held--;
      tx->At(n).pending = true;
    }
  };
  for (int i = 0; i < DBT_COUNT; i++) {
    int n = order[i];
    DbTransaction::Slot& s = tx->At(n);
    if (!s.pending) continue;
    TableSlot& ts = slots_[n];
    DbTable* t = ts.handle.get();
    if (ts.holders > 0) {
      // A table that is already held must not turn up after one locked in this pass, as that would
      // break the lock order. Holding a later table and requesting it again with an earlier one
      // fails this way. A held table cannot be raised to a stronger mode either.
      if (!taken.empty()) e->Add(MsgDb::LockedAfter) << t->Name() << slots_[taken.back()].handle->Name();
      else if (t->lockMode_ < s.mode) e->Add(MsgDb::NoUpgrade) << t->Name();
      if (e->IsFailure()) { rollback(); return true; }
      ts.holders++, s.held++, s.pending = false;
      counted.push_back(n);
      ts.maxDepth = std::max(ts.maxDepth, ts.holders);
      continue;
    }
    int st = t->LockFile(s.mode, !wait, e);
    if (st == BT_NOTLOCKED) {
      // Giving up this pass's locks means that none of them is held while the caller waits, so two
      // processes do not block each other through them.
      rollback();
      *busy = n;
      return false;
    }
    if (st != BT_OK) { rollback(); return true; }
    if (s.mode >= 3 && peeked >= 0 && DebugLevel(DT_DB) >= 1)
      DebugPrintf("Locking %s after Peeking %s\n", t->Name().Text(), slots_[peeked].handle->Name().Text());
    if (s.mode == 1) peeked = n;
    ts.holders = 1, s.held++, s.pending = false;
    ts.maxMode = std::max(ts.maxMode, s.mode);
    ts.maxDepth = std::max(ts.maxDepth, 1);
    taken.push_back(n);
  }
  return true;
}

// The first db.trylock passes never wait inside a pass. With a value of 3, passes 0 to 2 back off
// when a table is busy, and pass 3 waits at each table in lock order.
void DbTableSet::LockAll(Error* e, DbTransaction* tx) {
  if (e->IsFailure()) return;
  if (!tx) tx = &own_;
  int tries = Tune("db.trylock");
  for (int pass = 0;; pass++) {
    int busy = -1;
    if (LockPass(tx, pass >= tries, &busy, e)) {
      if (!e->IsFailure() && tx->afterLocking) tx->afterLocking->Poll(StrPtr());
      return;
    }
    DbTable* t = slots_[busy].handle.get();
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("Blocking... wait for lock on '%s'\n", t->Name().Text());
    if (tx->whileWaiting) tx->whileWaiting->Poll(t->Name());
    // Waits until the busy table is free, then lets it go at once: the lock only shows that a new
    // pass is worthwhile, and that pass must take all tables in order.
    if (t->LockFile(tx->At(busy).mode, false, e) != BT_OK) return;
    t->UnlockFile(e);
    if (e->IsFailure()) return;
  }
}

void DbTableSet::UnlockSlot(int number, DbTransaction::Slot& s, const char* note) {
  TableSlot& ts = slots_[number];
  // Drops all of this transaction's holds, but unlocks the file only when no holder is left. With
  // 3 holders of which 2 are its own, one remains and the table stays locked.
  while (s.held > 0 && ts.holders > 0) {
    s.held--;
    if (--ts.holders > 0) continue;
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("Unlocking %s%s.\n", ts.handle->Name().Text(), note);
    Error e;
    ts.handle->UnlockFile(&e);
    if (e.IsFailure()) {
      e.Add(MsgDb::UnlockFailed) << ts.handle->Name();
      DbFatal(&e);
    }
  }
  // Also forgets requests that were registered but never locked.
  s = DbTransaction::Slot();
}

void DbTableSet::UnlockAll(DbTransaction* tx) {
  if (!tx) tx = &own_;
  // The journal is flushed while the tables are still locked; a failure is fatal before any lock
  // is released.
  if (journal_) {
    Error e;
    journal_->Flush(&e);
    if (e.IsFailure()) DbFatal(&e);
  }
  for (int n = 0; n < DBT_COUNT; n++)
    if (tx->At(n).held || tx->At(n).pending) UnlockSlot(n, tx->At(n), "");
}

// Frees one table ahead of the rest. The journal is not flushed here; UnlockAll or Close does
// that.
void DbTableSet::Release(int number, DbTransaction* tx) {
  if (!tx) tx = &own_;
  UnlockSlot(number, tx->At(number), " (early release)");
}
