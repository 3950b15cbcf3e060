/*
 * Presents a root's tables as if the repairs recorded so far had been applied, without writing to
 * them. Put and Delete file each repair in one of two scratch table sets, records put and keys
 * deleted, and Get and Scan lay these over the root's own tables. A key's latest repair wins,
 * because recording it in one set takes it out of the other. Until Open has made the sets, Put and
 * Delete record nothing.
 */
#include "split/repairview.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "db/dbcatalog.h"
#include "support/beneath.h"

namespace {

// A table's records merged with the records put into it, less the records
// deleted from it, in key order. A put and a table record of the same key
// give the put.
class DbPipeRepaired : public DbPipe {
 public:
  DbPipeRepaired(RepairView* view, int table)
      : DbPipe(nullptr), view_(view), table_(table), real_(view->Root(), table, view->Mode()) {
    layout_ = &real_.Layout();
    key_ = &real_.Table()->Key();
    if (view->HasPuts(table)) puts_ = std::make_unique<DbPipeDb>(view->Puts(), table, 3);
    realRec_ = layout_->NewRecord();
    putRec_ = layout_->NewRecord();
    scratch_ = layout_->NewRecord();
  }
  ~DbPipeRepaired() override {
    layout_->FreeRecord(realRec_);
    layout_->FreeRecord(putRec_);
    layout_->FreeRecord(scratch_);
  }

  // Holds one record read ahead from each side and gives out the smaller key, refilling a side
  // only once its record is used. With table keys 1, 2 and 4, a delete of 4 and puts of 2 and 3,
  // it gives 1, the put 2, then the put 3. False means the end or a failure; e tells which.
  bool Next(char* rec, Error* e) override {
    if (e->IsFailure()) return false;
    if (!haveReal_ && !realDone_) FetchReal(e);
    if (!havePut_ && !putDone_) FetchPut(e);
    if (e->IsFailure()) return false;
    const char* out;
    if (haveReal_ && havePut_) {
      int c = key_->Compare(realRec_, putRec_, *key_, nullptr, DB_CMP_PLAIN);
      if (c < 0) {
        out = realRec_, haveReal_ = false;
      } else {
        if (c == 0) haveReal_ = false;  // replaced by the put
        out = putRec_, havePut_ = false;
      }
    } else if (haveReal_) {
      out = realRec_, haveReal_ = false;
    } else if (havePut_) {
      out = putRec_, havePut_ = false;
    } else {
      return false;
    }
    layout_->CopyRecord(rec, out);
    count_++;
    return true;
  }

  void Position(const char* rec) override {
    real_.Position(rec);
    if (puts_) puts_->Position(rec);
    // The records read ahead belong to the old position, and a side that had run out may have
    // records again.
    haveReal_ = havePut_ = false;
    realDone_ = false;
    putDone_ = !puts_;
  }

 private:
  void FetchReal(Error* e) {
    while (real_.Next(realRec_, e)) {
      if (!view_->HasDeletes(table_) || !view_->Deleted(table_, realRec_, scratch_, e)) {
        // When the delete lookup fails, the record is not offered, since it may be a deleted one;
        // Next then sees e and stops.
        haveReal_ = !e->IsFailure();
        return;
      }
    }
    realDone_ = true;
  }
  void FetchPut(Error* e) {
    if (puts_ && puts_->Next(putRec_, e)) havePut_ = true;
    else putDone_ = true;
  }

  RepairView* view_;
  int table_;
  DbPipeDb real_;
  std::unique_ptr<DbPipeDb> puts_;
  const DbRecordDb* key_;
  char* realRec_;
  char* putRec_;
  char* scratch_;
  bool haveReal_ = false, havePut_ = false;
  bool realDone_ = false, putDone_ = false;
};

// Removes the files of a scratch directory (it holds no directories of
// its own) and the directory.
void RemoveScratch(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    WriteUnlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
  WriteRmdir(dir.c_str());
}

}  // namespace

RepairView::RepairView(DbTableSet* root, int mode) : root_(root), mode_(mode) {}

RepairView::~RepairView() {
  Error ignored;
  if (puts_) puts_->Close(&ignored);
  if (deletes_) deletes_->Close(&ignored);
  puts_.reset();
  deletes_.reset();
  if (!dir_.Empty()) {
    RemoveScratch(std::string(dir_.Text()) + "/put");
    RemoveScratch(std::string(dir_.Text()) + "/del");
    WriteRmdir(dir_.Text());
  }
}

void RepairView::Open(const StrPtr& parent, Error* e) {
  if (e->IsFailure()) return;
  std::string tmpl = std::string(parent.Text()) + "/karvex.repairs.XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    e->AddSystemError("mkdtemp", StrPtr(tmpl.c_str()));
    return;
  }
  // mkdtemp has replaced the X's in tmpl with the name it made. It is stored before the sets are
  // attached, so that the destructor removes the directory even if attaching fails.
  dir_.Set(StrPtr(tmpl.c_str()));
  puts_ = std::make_unique<DbTableSet>();
  deletes_ = std::make_unique<DbTableSet>();
  puts_->Attach(StrPtr((tmpl + "/put").c_str()), DbTableSet::OPEN_NEW, e);
  deletes_->Attach(StrPtr((tmpl + "/del").c_str()), DbTableSet::OPEN_NEW, e);
}

// The scratch tables are locked one by one as the repairs first reach
// them, each in a lock context of its own request, and their handles kept.
DbTable* RepairView::Scratch(bool puts, int table, Error* e) {
  DbTable*& t = puts ? putTable_[table] : deleteTable_[table];
  if (!t) {
    DbTableSet* set = puts ? puts_.get() : deletes_.get();
    DbTransaction& tx = puts ? putTx_ : deleteTx_;
    t = set->GetDb(table, 3, StrPtr(), &tx);
    set->LockAll(e, &tx);
  }
  return t;
}

void RepairView::Put(int table, const char* rec, Error* e) {
  if (e->IsFailure() || !puts_) return;
  touched_[table] = true;
  // A key deleted earlier and now put leaves the delete set, so that it stands in one set at most.
  if (hasDeletes_[table]) {
    const DbRecordIo& l = *DbCatalog::Table(table).layout;
    char* copy = l.NewRecord();
    l.CopyRecord(copy, rec);
    Scratch(false, table, e)->Delete(copy, e);
    l.FreeRecord(copy);
  }
  Scratch(true, table, e)->Put(rec, e);
  hasPuts_[table] = true;
}

void RepairView::Delete(int table, const char* rec, Error* e) {
  if (e->IsFailure() || !deletes_) return;
  touched_[table] = true;
  const DbRecordIo& l = *DbCatalog::Table(table).layout;
  char* copy = l.NewRecord();
  // Without this an earlier put would outlive the delete, since Get and the merged pipe take puts
  // without asking the delete set.
  if (hasPuts_[table]) {
    l.CopyRecord(copy, rec);
    Scratch(true, table, e)->Delete(copy, e);
  }
  Scratch(false, table, e)->Put(rec, e);
  // Raised after Scratch has filled deleteTable_, which Deleted uses without a null test. It stays
  // up even if later puts empty the scratch table.
  hasDeletes_[table] = true;
  l.FreeRecord(copy);
}

void RepairView::ClearTouched() {
  for (bool& t : touched_) t = false;
}

bool RepairView::Deleted(int table, const char* rec, char* scratch, Error* e) {
  const DbRecordIo& l = *DbCatalog::Table(table).layout;
  l.CopyRecord(scratch, rec);
  return deleteTable_[table]->Get(scratch, e);
}

DbPipePtr RepairView::Scan(int table) {
  // A table without repairs is read directly; a pipe opened this way does not pick up repairs
  // recorded later.
  if (!hasPuts_[table] && !hasDeletes_[table]) return std::make_unique<DbPipeDb>(root_, table, mode_);
  return std::make_unique<DbPipeRepaired>(this, table);
}

// Looks in the puts, then the deletes, then the root's table. decided without found means the key
// was deleted, so the root's record must not be read. The probes work on scratch, which leaves
// rec's key intact for the next step.
bool RepairView::Get(int table, char* rec, Error* e) {
  const DbRecordIo& l = *DbCatalog::Table(table).layout;
  char* scratch = l.NewRecord();
  bool found = false, decided = false;
  if (hasPuts_[table]) {
    l.CopyRecord(scratch, rec);
    if (putTable_[table]->Get(scratch, e)) {
      l.CopyRecord(rec, scratch);
      found = decided = true;
    }
  }
  if (!decided && !e->IsFailure() && hasDeletes_[table]) decided = Deleted(table, rec, scratch, e);
  l.FreeRecord(scratch);
  if (decided || e->IsFailure()) return found;
  return root_->GetDb(table, mode_)->Get(rec, e);
}
