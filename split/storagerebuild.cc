/*
 * Rebuilds a root's storage tables from its revision tables, in two recorded steps. StorageRebuild
 * attaches the tables and hands each step to RunStep, which notes its start and outcome in the
 * upgrades table. The first step empties the storage tables, then walks the revision tables and
 * counts one reference per qualifying revision, with shelved ones kept apart and indexed by
 * digest; the second step writes the index entries from the shelved storage records. The order
 * matters, since the second step reads what the first has written. Trouble with a single revision
 * becomes a line in an error file and the walk goes on, while a database failure travels in the
 * Error and ends the run.
 */
#include "split/storagerebuild.h"

#include <unistd.h>

#include <climits>
#include <ctime>
#include <memory>

#include "db/dbpipe.h"
#include "db/dbtable.h"
#include "lbr/lbrdigest.h"
#include "lbr/lbrnaming.h"
#include "lbr/lbrpath.h"
#include "lbr/msglibrarian.h"
#include "support/debug.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "support/tunables.h"

namespace {

// The number of references, or of index records, written before locks are let go, so that one long
// rebuild does not hold them throughout.
constexpr int kBatch = 1000;

int64_t Now() { return static_cast<int64_t>(::time(nullptr)); }

// True for an empty value as well as for one of zero bytes only, so both forms count as having no
// digest. The test is for the byte 0, not the character '0'.
bool IsZero(const StrPtr& v) {
  for (uint32_t i = 0; i < v.Length(); i++)
    if (v[i] != 0) return false;
  return true;
}

// "storage_upgrade_errors": opened for appending when the first line comes.
class ErrorFile {
 public:
  explicit ErrorFile(const StrPtr& root) : root_(root) {
    path_.Join(root, StrPtr("storage_upgrade_errors"));
  }
  ~ErrorFile() { Close(); }
  // Formats msg and resets it, so the caller can fill it again. Write errors are ignored, and the
  // line is counted even when it could not be written.
  void Line(Error* msg) {
    StrBuf text;
    msg->Format(&text, 0);
    msg->Reset();
    if (!file_) {
      file_.reset(FileSys::Create(FST_ATEXT | FST_L_LF));
      file_->Set(path_);
      // Appending follows a symbolic link: one in the file's place would
      // lead the lines out of the root. Refused, and said once.
      Error refused;
      // file_ is already set at this point and stays set after a refusal, which is what keeps the
      // refusal from being reported again for the next line.
      if (LbrPath::CheckInside("error file", StrPtr("storage_upgrade_errors"), root_, path_, true,
                               &refused)) {
        Error ignore;
        file_->Open(FOM_WRITE, &ignore);
      } else {
        Reporter().Report(&refused);
      }
    }
    text.Append("\n");
    Error ignore;
    file_->Write(text, &ignore);
    lines_++;
  }
  // Leaves lines_ as it is: BuildStorage191 asks for the count after closing.
  void Close() {
    if (!file_) return;
    Error ignore;
    file_->Close(&ignore);
    file_.reset();
  }
  int Lines() const { return lines_; }

 private:
  StrBuf root_;
  PathSys path_;
  std::unique_ptr<FileSys> file_;
  int lines_ = 0;
};

class Rebuild {
 public:
  Rebuild(DbTableSet* tables, const StrPtr& root)
      : tables_(tables), root_(root), errors_(root), naming_(root, true) {}

  void BuildStorage191(Error* e);
  void BuildShelfStorageIndex(Error* e);

 private:
  void Empty(int number, Error* e);
  void Walk(int number, Error* e);
  void Revision(int number, const DbRecord& l, const char* rec, Error* e);
  void AddReference(const DbRecord& l, const char* rec, bool shelved, bool keyword, Error* e);
  void KeywordDigest(const DbRecord& l, const char* rec, DbTable* st, char* srec, Error* e);
  void PutIndex(DbTable* st, const char* srec, Error* e);
  void SetStorageTop(Error* e);

  // Not owned; it must outlive this object.
  DbTableSet* tables_;
  StrBuf root_;
  ErrorFile errors_;
  LbrNaming naming_;
  // Walk compares this before and after a record to learn whether the record added a reference.
  int64_t counted_ = 0;  // references added
  // Handles of the storage tables, requested with the walk's locks.
  DbTable* storage_ = nullptr;
  DbTable* storagesh_ = nullptr;
  // Also set by BuildShelfStorageIndex, because PutIndex writes through it.
  DbTable* storagesx_ = nullptr;
};

void Rebuild::Empty(int number, Error* e) {
  if (e->IsFailure()) return;
  DbTable* t = tables_->GetDb(number, 3);
  tables_->LockAll(e);
  {
    // The inner block ends the cursor before the locks are released. rec serves both as the buffer
    // the cursor fills and as the record to delete.
    DbCursor c(t);
    char* rec = t->NewRecord();
    while (c.Next(rec, e)) t->Delete(rec, e);
    t->FreeRecord(rec);
  }
  tables_->UnlockAll();
}

// The storage tables must be emptied before the walks, because AddReference raises the count of a
// record it finds: on a second run a count of 3 would otherwise become 6. The names are loaded
// first since KeywordDigest needs them to reach archives. The steps test e themselves, so a
// failure passes through to the end.
void Rebuild::BuildStorage191(Error* e) {
  naming_.Load(tables_, e);
  Empty(DBT_STORAGESH, e);
  Empty(DBT_STORAGESX, e);
  Empty(DBT_STORAGE, e);
  const int walked[] = {DBT_REVSH, DBT_REVTX, DBT_REVSX, DBT_REVUX};
  for (int t : walked) Walk(t, e);
  Empty(DBT_REVSTG, e);
  SetStorageTop(e);
  errors_.Close();
  if (errors_.Lines() > 0) {
    Error n;
    // Logged revisions are reported through a separate Error and do not fail the step.
    n.Add(MsgLibrarian::StoragePhaseProblem) << "one" << "storage_upgrade_errors";
    Reporter().Report(&n, REPORT_HEADER | REPORT_HOOK);
  }
}

// Walks one revision table in key order, in batches of kBatch records
// that added a reference; between batches every lock is released and the
// walk resumes after the last record handled.
void Rebuild::Walk(int number, Error* e) {
  if (e->IsFailure()) return;
  const DbRecordDb& key = *DbCatalog::Table(number).key;
  const DbRecord& l = *DbCatalog::Table(number).layout;
  char* last = l.NewRecord();
  char* rec = l.NewRecord();
  bool resume = false;
  for (;;) {
    auto pipe = std::make_unique<DbPipeDb>(tables_, number, 2);
    // All three handles are requested before LockAll, so that one call takes their locks together
    // with that of the table being read. They are fetched anew for each batch, as the locks were
    // released in between.
    storage_ = tables_->GetDb(DBT_STORAGE, 3);
    storagesh_ = tables_->GetDb(DBT_STORAGESH, 3);
    storagesx_ = tables_->GetDb(DBT_STORAGESX, 3);
    tables_->LockAll(e);
    if (resume) pipe->Position(last);
    int added = 0;
    bool more = false;
    while (!e->IsFailure() && pipe->Next(rec, e)) {
      // Positioning can land on the record handled last, which would then be counted twice. If
      // that record has gone in the meantime, the first one read differs from it and is handled.
      // Either way, resume is dropped at the first different record and the comparison ends there.
      if (resume && key.Compare(rec, last, key, nullptr, DB_CMP_PLAIN) == 0) continue;
      resume = false;
      int before = counted_;
      Revision(number, l, rec, e);
      if (counted_ == before) continue;
      // With 2500 references the batches add 1000, 1000 and 500. With exactly 1000, a second batch
      // starts, adds nothing and ends the walk, because more stays false.
      if (++added == kBatch) {
        // The position has to be copied out, since the pipe is destroyed before the locks are
        // released.
        l.CopyRecord(last, rec);
        resume = more = true;
        break;
      }
    }
    pipe.reset();
    tables_->UnlockAll();
    if (!more || e->IsFailure()) break;
  }
  l.FreeRecord(last);
  l.FreeRecord(rec);
}

// Field indexes of the revision layout.
struct RevFields {
  // The indexes are looked up by name in the layout passed in, so the same code serves each of the
  // walked tables.
  explicit RevFields(const DbRecord& l)
      : dfile(l.MustFind(StrPtr("REdfile"))), rev(l.MustFind(StrPtr("RErev"))),
        type(l.MustFind(StrPtr("REtype"))), action(l.MustFind(StrPtr("REaction"))),
        digest(l.MustFind(StrPtr("REdigest"))), size(l.MustFind(StrPtr("REsize"))),
        afile(l.MustFind(StrPtr("REafile"))), arev(l.MustFind(StrPtr("REarev"))),
        atype(l.MustFind(StrPtr("REatype"))) {}
  int dfile, rev, type, action, digest, size, afile, arev, atype;
};

// Field indexes of the storage layouts.
enum { SR_FILE, SR_REV, SR_TYPE, SR_REFCOUNT, SR_DIGEST, SR_SIZE, SR_SERVERSZ, SR_COMPCKSUM, SR_DATE };
// Positions in the layout of db.storagesx, where digest and size come before the file. The SR_
// positions above are used for db.storage and db.storagesh alike.
enum { SH_DIGEST, SH_SIZE, SH_FILE, SH_REV, SH_TYPE };

StrBuf RevText(int64_t rev) {
  StrBuf b;
  b << static_cast<long long>(rev);
  return b;
}

}  // namespace

// Decides whether a revision counts as a reference, and to which table it goes. Archive file and
// archive revision are part of the storage record's key, so a revision lacking either is logged
// and passed over.
void Rebuild::Revision(int number, const DbRecord& l, const char* rec, Error* e) {
  RevFields f(l);
  StrPtr afile = l.GetText(rec, f.afile);
  StrPtr arev = l.GetText(rec, f.arev);
  if (afile.Empty() || arev.Empty()) {
    Error line;
    line.Add(MsgLibrarian::InvalidLbrFields) << l.GetText(rec, f.dfile) << RevText(l.GetInt(rec, f.rev))
                                            << DbCatalog::Table(number).name;
    errors_.Line(&line);
    return;
  }
  int64_t action = l.GetInt(rec, f.action);
  // Revisions with these actions add no reference. The test comes after the one for empty fields,
  // so such a revision is still logged when its fields are empty.
  if (action == 2 || action == 6 || action == 7 || action == 9) return;
  int64_t type = l.GetInt(rec, f.type);
  // Either bit is enough: 0x10, 0x20 and 0x30 all give true. The bits come from REtype, whereas
  // the storage key is made with REatype.
  AddReference(l, rec, number == DBT_REVSH, (type & 0x30) != 0, e);
}

// Adds one reference to the storage record of the revision's archive file, archive revision and
// archive type. Three revisions sharing these give one record whose count goes 1, 2, 3; its digest
// and size stay those set for the first.
void Rebuild::AddReference(const DbRecord& l, const char* rec, bool shelved, bool keyword, Error* e) {
  if (e->IsFailure()) return;
  RevFields f(l);
  DbTable* st = shelved ? storagesh_ : storage_;
  const DbRecord& sl = st->Layout();
  char* srec = sl.NewRecord();
  sl.SetText(srec, SR_FILE, l.GetText(rec, f.afile));
  sl.SetText(srec, SR_REV, l.GetText(rec, f.arev));
  sl.SetInt(srec, SR_TYPE, l.GetInt(rec, f.atype));
  bool found = st->Get(srec, e);
  if (found) {
    // A record that exists but has no references yet takes its digest and size from this revision.
    // One already counted keeps what it has.
    if (!keyword && sl.GetInt(srec, SR_REFCOUNT) == 0) {
      sl.SetText(srec, SR_DIGEST, l.GetText(rec, f.digest));
      sl.SetInt(srec, SR_SIZE, l.GetInt(rec, f.size));
    }
    sl.SetInt(srec, SR_REFCOUNT, sl.GetInt(srec, SR_REFCOUNT) + 1);
  } else if (!e->IsFailure()) {
    sl.SetInt(srec, SR_REFCOUNT, 1);
    // Neither this size nor the checksum after it is worked out here; they are stored as -1 and
    // empty.
    sl.SetInt(srec, SR_SERVERSZ, -1);
    sl.SetText(srec, SR_COMPCKSUM, StrPtr());
    if (keyword) {
      KeywordDigest(l, rec, st, srec, e);
    } else {
      sl.SetText(srec, SR_DIGEST, l.GetText(rec, f.digest));
      sl.SetInt(srec, SR_SIZE, l.GetInt(rec, f.size));
    }
  }
  sl.SetInt(srec, SR_DATE, Now());
  if (!e->IsFailure()) st->Put(srec, e);
  if (shelved) PutIndex(st, srec, e);
  // Reached without failure only when the storage record, and for a shelved revision its index
  // record, have been put.
  if (!e->IsFailure()) counted_++;
  if (DebugLevel(DT_STG) >= 3) {
    StrBuf t;
    t << static_cast<long long>(l.GetInt(rec, f.atype));
    DebugPrintf("NewRev %s %s %s %s\n", l.GetText(rec, f.afile).Text(), l.GetText(rec, f.arev).Text(),
                t.Text(), shelved ? "storagesh" : "storage");
  }
  sl.FreeRecord(srec);
}

// The digest and size of a new storage record of a keyword-expanded
// revision, by lbr.storage.skipkeyed.
void Rebuild::KeywordDigest(const DbRecord& l, const char* rec, DbTable* st, char* srec, Error* e) {
  RevFields f(l);
  const DbRecord& sl = st->Layout();
  // Set first, so that each early return below leaves a record without a digest but still fit to
  // be put and counted.
  sl.SetText(srec, SR_DIGEST, StrPtr());
  sl.SetInt(srec, SR_SIZE, -1);
  StrPtr dfile = l.GetText(rec, f.dfile);
  StrBuf rev = RevText(l.GetInt(rec, f.rev));
  // 2 leaves the digest out silently, 1 leaves it out and logs the revision, and other values have
  // it computed from the archive.
  int skip = Tune("lbr.storage.skipkeyed");
  if (skip == 2) return;
  Error line;
  if (skip == 1) {
    line.Add(MsgLibrarian::SkippedDigest) << dfile << rev;
    errors_.Line(&line);
    return;
  }
  // Archive trouble goes to this local Error and into the log, not to e: an unreadable archive
  // costs the digest, not the rebuild.
  Error le;
  std::unique_ptr<Lbr> lbr = naming_.Make(l.GetText(rec, f.afile), l.GetText(rec, f.arev),
                                          static_cast<int>(l.GetInt(rec, f.atype)), &le);
  if (!lbr) {
    line.Add(MsgLibrarian::NoLibrarian) << dfile << rev;
    errors_.Line(&line);
    return;
  }
  StrBuf md5;
  int64_t size = 0;
  if (!LbrContentDigest(lbr.get(), &md5, &size, &le)) {
    line.Add(MsgLibrarian::NoDigest) << dfile << rev << l.GetText(rec, f.afile) << l.GetText(rec, f.arev);
    errors_.Line(&line);
    return;
  }
  (void)e;
  sl.SetText(srec, SR_DIGEST, md5);
  sl.SetInt(srec, SR_SIZE, size);
}

// Writes the index record for one storage record; st is used for its layout only. The caller must
// have storagesx_ fetched and write-locked.
void Rebuild::PutIndex(DbTable* st, const char* srec, Error* e) {
  if (e->IsFailure()) return;
  const DbRecord& sl = st->Layout();
  // Without a digest there is nothing to index the record by, so it is left out.
  if (IsZero(sl.GetText(srec, SR_DIGEST))) return;
  DbTable* sx = storagesx_;
  const DbRecord& xl = sx->Layout();
  char* x = xl.NewRecord();
  xl.SetText(x, SH_DIGEST, sl.GetText(srec, SR_DIGEST));
  xl.SetInt(x, SH_SIZE, sl.GetInt(srec, SR_SIZE));
  xl.SetText(x, SH_FILE, sl.GetText(srec, SR_FILE));
  xl.SetText(x, SH_REV, sl.GetText(srec, SR_REV));
  xl.SetInt(x, SH_TYPE, sl.GetInt(srec, SR_TYPE));
  sx->Put(x, e);
  xl.FreeRecord(x);
}

// Copies the value of the "change" counter to "storage_top", as text. When the counter is missing
// or 0, nothing is written.
void Rebuild::SetStorageTop(Error* e) {
  if (e->IsFailure()) return;
  DbTable* c = tables_->GetDb(DBT_COUNTERS, 3);
  tables_->LockAll(e);
  if (e->IsFailure()) {
    DebugPrintf("Failed to lock db\n");
    return;
  }
  const DbRecord& l = c->Layout();
  char* rec = l.NewRecord();
  l.SetText(rec, 0, StrPtr("change"));
  int64_t change = 0;
  if (c->Get(rec, e)) change = l.GetText(rec, 1).Atoi64();
  if (e->IsFailure()) {
    DebugPrintf("Failed to get change counter\n");
  } else if (change != 0) {
    StrBuf v;
    v << static_cast<long long>(change);
    // The same record is reused: its key is changed from "change" to "storage_top" before the put.
    l.SetText(rec, 0, StrPtr("storage_top"));
    l.SetText(rec, 1, v);
    c->Put(rec, e);
    if (e->IsFailure()) DebugPrintf("Failed to write the start current record\n");
  }
  l.FreeRecord(rec);
  tables_->UnlockAll();
}

// Reads db.storagesh under one lock from start to end and puts an index record for each entry with
// a digest. The index is not emptied here, so entries already in it are written over or stay.
void Rebuild::BuildShelfStorageIndex(Error* e) {
  if (e->IsFailure()) return;
  DbTable* sh = tables_->GetDb(DBT_STORAGESH, 2);
  storagesx_ = tables_->GetDb(DBT_STORAGESX, 3);
  tables_->LockAll(e);
  {
    DbCursor c(sh);
    char* rec = sh->NewRecord();
    int64_t put = 1;
    while (c.Next(rec, e)) {
      if (IsZero(sh->Layout().GetText(rec, SR_DIGEST))) continue;
      PutIndex(sh, rec, e);
      if (e->IsFailure()) break;
      // put starts at 1, so the first release comes after 999 records and the later ones after
      // each further 1000.
      if (++put % kBatch == 0) {
        // Let go of the write table and take it again.
        tables_->Release(DBT_STORAGESX);
        // The handle must be fetched again, as PutIndex writes through it. Only the index table
        // was released, so the cursor on db.storagesh keeps its place.
        storagesx_ = tables_->GetDb(DBT_STORAGESX, 3);
        tables_->LockAll(e);
      }
    }
    sh->FreeRecord(rec);
  }
  tables_->UnlockAll();
}

namespace {

// Takes and releases the locks itself, so it is called outside a step, when the step's own locks
// are gone.
void PutUpgrade(DbTableSet* tables, int seq, const char* name, int state, int64_t start,
                int64_t end, const StrPtr& info, Error* e) {
  DbTable* t = tables->GetDb(DBT_UPGRADES, 3);
  tables->LockAll(e);
  if (!e->IsFailure()) {
    const DbRecord& l = t->Layout();
    char* rec = l.NewRecord();
    l.SetInt(rec, 0, seq);
    l.SetText(rec, 1, StrPtr(name));
    l.SetInt(rec, 2, state);
    l.SetInt(rec, 3, start);
    l.SetInt(rec, 4, end);
    l.SetText(rec, 5, info);
    t->Put(rec, e);
    l.FreeRecord(rec);
  }
  tables->UnlockAll();
}

// Records state 2 with end time 0 before the step, then 3 for success or 5 for failure, with the
// error text. A run cut short therefore leaves state 2 behind. A step whose start cannot be
// recorded is not run.
void RunStep(DbTableSet* tables, Rebuild* r, int seq, const char* name, const char* desc,
             void (Rebuild::*step)(Error*), Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Step(0, StrPtr(desc));
  int64_t start = Now();
  PutUpgrade(tables, seq, name, 2, start, 0, StrPtr(), e);
  if (e->IsFailure()) return;
  // The step fails its own Error, so that e is still usable for recording the outcome. Appending
  // to e afterwards is what makes the next RunStep return at once.
  Error se;
  (r->*step)(&se);
  StrBuf info;
  if (se.IsFailure()) se.Format(&info, 0);
  PutUpgrade(tables, seq, name, se.IsFailure() ? 5 : 3, start, Now(), info, e);
  if (se.IsFailure()) e->Append(se);
}

}  // namespace

void StorageRebuild(const StrPtr& root, Error* e) {
  if (e->IsFailure()) return;
  char cwd[PATH_MAX];
  // An empty cwd marks that the old directory is unknown, and the change back at the end is then
  // skipped.
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  if (::chdir(root.Text()) != 0) {
    e->AddSystemError("chdir", root);
    return;
  }
  PathSys abs;
  // root is resolved against the old directory, because the process has already moved: "srv" given
  // in /data must become /data/srv.
  abs.Resolve(StrPtr(cwd), root);
  {
    DbTableSet tables;
    tables.Attach(abs, DbTableSet::OPEN_UPDATE, e);
    Rebuild r(&tables, abs);
    RunStep(&tables, &r, kBuildStorage191Seq, "BuildStorage191",
            "2019.1: building db.storage from db.rev, db.revsh and db.revtx", &Rebuild::BuildStorage191, e);
    RunStep(&tables, &r, kBuildShelfStorageIndexSeq, "BuildShelfStorageIndex",
            "2020.2: building db.storagesx index from db.storagesh", &Rebuild::BuildShelfStorageIndex, e);
    Error ce;
    // A failure to close is passed on only when nothing failed before; otherwise the earlier error
    // is kept.
    tables.Close(e->IsFailure() ? &ce : e);
  }
  if (cwd[0] && ::chdir(cwd) != 0) {
    // The caller's paths are absolute; nothing more to do.
  }
}
