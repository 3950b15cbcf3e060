/*
 * Stores and fetches single revisions of files, with one class per storage kind behind a common
 * interface. Create picks the class from the kind bits; a caller then opens for reading, reads and
 * closes, or opens for writing, writes, closes and checks in. Written content goes to a temporary
 * file for the file and archive kinds and to memory for the tiny.db kind, and the store itself
 * changes only at Checkin, which demands a completed Close. One Error travels through the calls,
 * and most steps do nothing once it holds a failure. Operations are counted per kind and per
 * thread, including those that fail.
 */
#include "lbr/lbr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <thread>

#include "btree/btree.h"
#include "lbr/msglbr.h"
#include "lbr/msglibrarian.h"
#include "lbr/rcsarchive.h"
#include "support/debug.h"
#include "support/pathsys.h"
#include "support/tunables.h"

namespace {

// Indexed by kind, then by operation. Being thread-local it needs no lock, but each thread sees
// only its own counts.
thread_local int64_t tCounters[10][LBO_COUNT];

// Folds only the ASCII letters A to Z; every other byte, including those of multi-byte characters,
// stays as it is.
StrBuf Lowered(const StrPtr& s) {
  StrBuf out(s);
  for (uint32_t i = 0; i < out.Length(); i++) {
    char c = out.Value()[i];
    if (c >= 'A' && c <= 'Z') out.Value()[i] = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The path without a leading "//".
StrPtr Undoubled(const StrPtr& path) {
  // Stripping the slashes turns "//depot/a.c" into the relative "depot/a.c", which InDir() can
  // place under the root. Left in place, the leading slash would make InDir() take the name as
  // absolute.
  if (path.Length() >= 2 && path[0] == '/' && path[1] == '/')
    return StrPtr(path.Text() + 2, path.Length() - 2);
  return path;
}

}  // namespace

// ---------------------------------------------------------------- Lbr

Lbr::Lbr(int kind, const StrPtr& depotName, const StrPtr& dir, const StrPtr& path,
         const StrPtr& rev)
    : kind_(kind), path_(path), depotName_(depotName), dir_(dir), rev_(rev) {}

Lbr::~Lbr() = default;

std::unique_ptr<Lbr> Lbr::Create(int lbrType, const StrPtr& depotName, const StrPtr& dir,
                                 const StrPtr& path, const StrPtr& rev, Error* e) {
  if (e->IsFailure()) return nullptr;
  // Bits outside the kind mask do not affect the choice of class. The error for an unknown kind
  // still reports the full lbrType, with those bits.
  int kind = lbrType & LBR_KIND_MASK;
  std::unique_ptr<Lbr> l;
  switch (kind) {
    case LBR_RCS: l = std::make_unique<LbrRcs>(depotName, dir, path, rev); break;
    case LBR_BINARY: l = std::make_unique<LbrBinary>(depotName, dir, path, rev); break;
    case LBR_DB: l = std::make_unique<LbrDb>(depotName, dir, path, rev); break;
    case LBR_COMPRESS: l = std::make_unique<LbrCompress>(depotName, dir, path, rev); break;
    case LBR_TEMPOBJ: l = std::make_unique<LbrTempobj>(depotName, dir, path, rev); break;
    case LBR_PURGED: l = std::make_unique<LbrPurged>(depotName, dir, path, rev); break;
    case LBR_COMPTEMPOBJ: l = std::make_unique<LbrCompTempobj>(depotName, dir, path, rev); break;
    case LBR_UNCOMPRESS: l = std::make_unique<LbrUncompress>(depotName, dir, path, rev); break;
    case LBR_SCRIPT: l = std::make_unique<LbrScript>(depotName, dir, path, rev); break;
    case LBR_GRAPHPACKRAW: l = std::make_unique<LbrGraphPackRaw>(depotName, dir, path, rev); break;
    default: {
      StrBuf t;
      t.AppendInt(lbrType);
      e->Add(MsgLibrarian::UnsupportedType) << t;
      e->Add(MsgLibrarian::OpenError) << depotName << rev;
      return nullptr;
    }
  }
  // Counted only once an object exists, so rejected kinds leave no trace in the counters.
  l->Count(LBO_CREATE);
  return l;
}

// Gives the name relative to the root; the caller joins the directory. For "//depot/f.c" at
// revision "1.4" the results are "depot/f.c,v" for RCS, "depot/f.c,d/1.4" for binary and
// "depot/f.c,d/1.4.gz" for both compressed kinds. Other kinds get an empty string, so callers must
// be ready for that.
StrBuf Lbr::RevisionFileName(const StrPtr& path, const StrPtr& rev, int kind) {
  StrBuf out;
  StrPtr p = Undoubled(path);
  switch (kind & LBR_KIND_MASK) {
    case LBR_RCS: out << p << ",v"; break;
    case LBR_BINARY: out << p << ",d/" << rev; break;
    case LBR_COMPRESS:
    case LBR_UNCOMPRESS: out << p << ",d/" << rev << ".gz"; break;
    default: break;
  }
  return out;
}

// Reads the calling thread's counts only. An index out of range yields 0, the same as an operation
// that never ran.
int64_t Lbr::Counter(int kind, int op) {
  if (kind < 0 || kind >= 10 || op < 0 || op >= LBO_COUNT) return 0;
  return tCounters[kind][op];
}

void Lbr::Count(int op) const {
  // The guard keeps kinds beyond the table's ten rows from writing outside it; their operations go
  // uncounted.
  if (kind_ >= 0 && kind_ < 10) tCounters[kind_][op]++;
}

// An absolute name, or an object without a directory, bypasses the join.
StrBuf Lbr::InDir(const StrPtr& name) const {
  if (dir_.Empty() || (name.Length() && name[0] == '/')) return StrBuf(name);
  PathSys p;
  p.Join(dir_, name);
  return StrBuf(p);
}

// Added on top of the error that caused the failure, so the report names the depot and revision as
// well as the low-level reason.
void Lbr::AddOpenError(Error* e) const { e->Add(MsgLibrarian::OpenError) << depotName_ << rev_; }

// An earlier failure in e is left alone and simply stops the caller; NotOpen is added only when
// the closed state is itself the problem.
bool Lbr::CheckOpen(const char* op, Error* e) const {
  if (e->IsFailure()) return false;
  if (open_) return true;
  e->Add(MsgLibrarian::NotOpen) << op << path_;
  return false;
}

// The default for kinds without random access: it always ends in a failure. LbrBinary overrides
// it.
void Lbr::Seek(int64_t, Error* e) {
  Count(LBO_SEEK);
  if (e->IsFailure()) return;
  e->Add(MsgLibrarian::NotSeekable) << path_;
}

bool Lbr::Exists(Error*) {
  Count(LBO_EXISTS);
  return false;
}

int64_t Lbr::ModTime(Error*) {
  Count(LBO_MODTIME);
  return 0;
}

void Lbr::SetModTime(int64_t, Error*) { Count(LBO_SETMODTIME); }
void Lbr::Delete(Error*) { Count(LBO_DELETE); }
void Lbr::DeleteVFile(Error*) { Count(LBO_DELETEVFILE); }

StrBuf Lbr::FileName() const {
  Count(LBO_FILENAME);
  return StrBuf();
}

// -1 means the size is not known, which keeps it apart from an empty revision of size 0.
int64_t Lbr::Size(Error*) {
  Count(LBO_SIZE);
  return -1;
}

// Built on the virtual FileName(), so a kind that names no file has no map either. The nested call
// also raises the LBO_FILENAME count. An archive "a,v" gives "a,v.map".
StrBuf Lbr::MapFileName() const {
  Count(LBO_MAPFILE);
  StrBuf n = FileName();
  if (!n.Empty()) n.Append(".map");
  return n;
}

bool Lbr::MapFileExists() const {
  StrBuf n = MapFileName();
  struct stat st;
  return !n.Empty() && ::stat(n.Text(), &st) == 0;
}

void Lbr::Copy(Lbr* from, Error* e) {
  Count(LBO_COPY);
  if (e->IsFailure()) return;
  // All four parts must match for a refusal; the same path and revision in another kind or under
  // another root is a legitimate copy, such as a conversion between kinds.
  if (from->path_ == path_ && from->dir_ == dir_ && from->rev_ == rev_ && from->kind_ == kind_) {
    e->Add(MsgLibrarian::BothTargetAndSource) << path_ << rev_ << kind_;
    return;
  }
  // The source is opened first, so a missing source fails before the target has created any
  // temporary.
  from->Open(LBR_OPEN_READ, e);
  if (e->IsFailure()) return;
  Open(LBR_OPEN_WRITE, e);
  // The size is raised to at least 1, because a zero-length buffer would make the first Read
  // return 0 and look like the end of the content.
  int size = Tune("lbr.bufsize");
  if (size < 1) size = 1;
  std::unique_ptr<char[]> buf(new char[size]);
  while (!e->IsFailure()) {
    int n = from->Read(buf.get(), size, e);
    // Read returns 0 both at the end and on an error, so e has to be checked to tell a complete
    // copy from a broken one.
    if (n <= 0 || e->IsFailure()) break;
    Write(buf.get(), n, e);
  }
  Error ce;
  // Both sides are closed even after a failure, including a failed Open of the target. Errors from
  // that clean-up go to a scratch object so that e keeps the first cause; on the good path a
  // failing Close does count, since it can mean that content was not fully written.
  Close(e->IsFailure() ? &ce : e);
  Error se;
  from->Close(&se);
  // This is the step that publishes the target. Skipping it after any failure leaves the stored
  // revision as it was.
  if (!e->IsFailure()) Checkin(e);
}

// ---------------------------------------------------------------- LbrFile

LbrFile::LbrFile(int kind, const StrPtr& depotName, const StrPtr& dir, const StrPtr& path,
                 const StrPtr& rev)
    : Lbr(kind, depotName, dir, path, rev) {}

LbrFile::~LbrFile() {
  // A temporary that was never checked in is removed with its object.
  if (file_) file_->Cleanup();
}

StrBuf LbrFile::FileName() const {
  Count(LBO_FILENAME);
  return InDir(LocalName());
}

// Reading opens the stored file directly. Any other mode writes to a temporary derived from the
// target's name, which Checkin() later renames over the target, so readers never meet a
// half-written file. A temporary left from an earlier Open is cleaned up first.
void LbrFile::Open(int mode, Error* e) {
  Count(LBO_OPEN);
  if (e->IsFailure()) return;
  if (file_) file_->Cleanup();
  file_.reset();
  final_.reset();
  written_ = false;
  StrBuf name = InDir(LocalName());
  if (mode == LBR_OPEN_READ) {
    file_.reset(FileSys::Create(FileType()));
    file_->Set(name);
    file_->Open(FOM_READ, e);
    if (e->IsFailure()) {
      AddOpenError(e);
      file_.reset();
      return;
    }
    writing_ = false;
    open_ = true;
    return;
  }
  final_.reset(FileSys::Create(FileType()));
  final_->Set(name);
  Error last;
  for (int attempt = 0; attempt < 6; attempt++) {
    // Each attempt starts with a clean error, so only the last of the six failures is reported,
    // and a success after some failures reports none.
    last.Reset();
    // Created exclusively: a file or link already at the temporary's name
    // is never written through (the next attempt takes another name).
    file_.reset(FileSys::Create(FileType() | FST_M_EXCL));
    file_->MakeLocalTemp(name);
    // Set before the file is created, so that a temporary abandoned at any later point is marked
    // for removal.
    file_->SetDeleteOnClose();
    file_->MkDir(&last);
    if (!last.IsFailure()) file_->Open(FOM_WRITE, &last);
    if (!last.IsFailure()) break;
    file_->Cleanup();
  }
  if (last.IsFailure()) {
    e->Append(last);
    e->Add(MsgLibrarian::TempFileFailed) << name;
    file_.reset();
    final_.reset();
    return;
  }
  Error ignore;
  file_->Chmod(FPM_RW, &ignore);
  writing_ = true;
  open_ = true;
}

void LbrFile::Write(const char* buf, int len, Error* e) {
  Count(LBO_WRITE);
  if (!CheckOpen("Write", e)) return;
  // Digested before the write, so the digest follows what the caller handed over even if the disk
  // write then fails.
  Digest(buf, len);
  file_->Write(buf, len, e);
}

int LbrFile::Read(char* buf, int size, Error* e) {
  Count(LBO_READ);
  if (!CheckOpen("Read", e)) return 0;
  int n = file_->Read(buf, size, e);
  if (n < 0 || e->IsFailure()) return 0;
  // Only the n bytes actually read are digested, not the whole buffer.
  Digest(buf, n);
  return n;
}

void LbrFile::Close(Error* e) {
  Count(LBO_CLOSE);
  // Closing an object that is not open is silently accepted here; LbrRcs::Close() reports it
  // instead.
  if (!open_) return;
  open_ = false;
  if (!file_) return;
  file_->Close(e);
  // A close can fail while flushing the last data. Checkin() insists on written_, so such a
  // temporary never replaces the target.
  if (writing_) written_ = !e->IsFailure();
}

// Needs a successful Close() after an Open for writing, and works once per such round: success
// drops both file objects and clears written_.
void LbrFile::Checkin(Error* e) {
  Count(LBO_CHECKIN);
  if (e->IsFailure()) return;
  if (!written_ || !file_ || !final_) {
    e->Add(MsgLibrarian::NotOpen) << "Checkin" << path_;
    return;
  }
  file_->Rename(final_.get(), e);
  if (e->IsFailure()) return;
  // The delete mark is removed only after the rename has succeeded. If the rename fails, the mark
  // stays and the destructor's Cleanup() still deals with the temporary.
  file_->ClearDeleteOnClose();
  written_ = false;
  file_.reset();
  Error ignore;
  // The content is already in place by now, so a failure to change its permissions does not fail
  // the check-in.
  final_->Chmod(FPM_RW, &ignore);
  final_.reset();
}

bool LbrFile::Exists(Error*) {
  Count(LBO_EXISTS);
  struct stat st;
  // stat() follows links, so a link whose target is gone counts as missing.
  return ::stat(InDir(LocalName()).Text(), &st) == 0;
}

int64_t LbrFile::ModTime(Error*) {
  Count(LBO_MODTIME);
  auto f = FileSys::CreateUnique(FileType());
  f->Set(InDir(LocalName()));
  return f->StatModTime();
}

void LbrFile::SetModTime(int64_t t, Error* e) {
  Count(LBO_SETMODTIME);
  if (e->IsFailure()) return;
  auto f = FileSys::CreateUnique(FileType());
  f->Set(InDir(LocalName()));
  f->ChmodTime(t, e);
}

void LbrFile::Delete(Error* e) {
  Count(LBO_DELETE);
  if (e->IsFailure()) return;
  auto f = FileSys::CreateUnique(FileType());
  f->Set(InDir(LocalName()));
  f->Unlink(e);
}

int64_t LbrFile::Size(Error*) {
  Count(LBO_SIZE);
  struct stat st;
  if (::stat(InDir(LocalName()).Text(), &st) != 0) return -1;
  // This is the length of the file as stored; for the ".gz" names it is not the length of the
  // content.
  return st.st_size;
}

void LbrBinary::Seek(int64_t offset, Error* e) {
  Count(LBO_SEEK);
  if (!CheckOpen("Seek", e)) return;
  file_->Seek(offset, e);
}

StrBuf LbrBinary::LocalName() const { return RevisionFileName(path_, rev_, LBR_BINARY); }
StrBuf LbrCompress::LocalName() const { return RevisionFileName(path_, rev_, LBR_COMPRESS); }
StrBuf LbrUncompress::LocalName() const { return RevisionFileName(path_, rev_, LBR_UNCOMPRESS); }

LbrTempobj::LbrTempobj(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path,
                       const StrPtr& rev)
    : LbrFile(LBR_TEMPOBJ, depotName, dir, path, rev) {}

void LbrTempobj::Open(int mode, Error* e) {
  if (mode == LBR_OPEN_WRITE && !e->IsFailure()) {
    // The ",t" file is rewritten in place by the server: make it writable
    // (a failure here is ignored). Only when writing, so that reading a
    // root never changes it.
    auto f = FileSys::CreateUnique(FST_BINARY);
    f->Set(InDir(LocalName()));
    if (f->Stat() & FSF_EXISTS) {
      Error ignore;
      f->Chmod(FPM_RW, &ignore);
    }
  }
  LbrFile::Open(mode, e);
}

// The revision is not part of the name, so all revisions of one path share a single file and a
// later check-in replaces the earlier content.
StrBuf LbrTempobj::LocalName() const {
  StrBuf n(Undoubled(path_));
  n.Append(",t");
  return n;
}

StrBuf LbrCompTempobj::LocalName() const {
  StrBuf n(Undoubled(path_));
  n.Append(".gz");
  return n;
}

StrBuf LbrGraphPackRaw::LocalName() const { return StrBuf(Undoubled(path_)); }

// ---------------------------------------------------------------- LbrRcs

LbrRcs::LbrRcs(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
    : Lbr(LBR_RCS, depotName, dir, path, rev) {}

LbrRcs::~LbrRcs() {
  // The reader was handed out by the archive, so it goes first; Open() and Close() keep the same
  // order.
  reader_.reset();
  archive_.reset();
  if (temp_) temp_->Cleanup();
}

// With the case flag the lower-cased archive name is tried first. Only
// the archive's own name is folded, never the directory it lies in: a
// folded root could name another tree. A name that folding leaves as it
// is (the naming layer folds every mapped name already) needs no look.
StrBuf LbrRcs::ArchiveBase() const {
  StrPtr name = Undoubled(path_);
  if (caseFold_) {
    StrBuf folded = Lowered(name);
    if (folded != name) {
      StrBuf lower = InDir(folded);
      StrBuf v(lower);
      v.Append(",v");
      struct stat st;
      // Returns the base name without ",v", the form RcsArchive::Open() is given. With the case
      // flag, "Main.c" resolves to "main.c" if "main.c,v" is there and otherwise stays "Main.c",
      // which is therefore also the name a new archive gets. lstat() looks at the entry itself, so
      // a dangling link counts as present.
      if (::lstat(v.Text(), &st) == 0) return lower;
    }
  }
  return InDir(name);
}

StrBuf LbrRcs::FileName() const {
  Count(LBO_FILENAME);
  StrBuf n = ArchiveBase();
  n.Append(",v");
  return n;
}

namespace {

// The directory for temporary content files: TEMP, else TMP, else /tmp.
StrBuf TempDir() {
  for (const char* var : {"TEMP", "TMP"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty is treated like an unset one.
    if (v && *v) return StrBuf(v);
  }
  return StrBuf("/tmp");
}

}  // namespace

// Reading holds the archive open together with a reader for the one revision. Writing only fills a
// temporary text file and does not touch the archive, which is opened for change in Checkin().
void LbrRcs::Open(int mode, Error* e) {
  Count(LBO_OPEN);
  if (e->IsFailure()) return;
  reader_.reset();
  archive_.reset();
  if (mode == LBR_OPEN_READ) {
    archive_ = std::make_unique<RcsArchive>();
    archive_->Open(ArchiveBase(), RCS_OPEN_READ, e, rev_, nullptr, false);
    if (!e->IsFailure()) reader_ = archive_->ReadRevision(rev_, e);
    // A null reader without an error is also a failure; AddOpenError() then supplies the only
    // message.
    if (e->IsFailure() || !reader_) {
      AddOpenError(e);
      reader_.reset();
      archive_.reset();
      return;
    }
    writing_ = false;
    open_ = true;
    return;
  }
  if (temp_) temp_->Cleanup();
  temp_.reset();
  written_ = false;
  StrBuf dir = TempDir();
  // One generator per thread, so drawing numbers needs no lock.
  static thread_local std::mt19937 rng(std::random_device{}());
  size_t tid = std::hash<std::thread::id>()(std::this_thread::get_id());
  for (int attempt = 0; attempt < 10; attempt++) {
    StrBuf name;
    name << "lbr." << static_cast<long long>(::getpid()) << "."
         << static_cast<unsigned long long>(tid % 1000000) << "." << static_cast<unsigned>(rng() % 1000000000);
    PathSys p;
    p.Join(dir, name);
    struct stat st;
    if (::stat(p.Text(), &st) == 0) continue;
    // Text with LF line ends: the content is checked in exactly as written.
    temp_.reset(FileSys::Create(FST_TEXT | FST_L_LF));
    temp_->Set(p);
    break;
  }
  if (!temp_) {
    e->Add(MsgLibrarian::TempFileFailed) << path_;
    return;
  }
  temp_->SetDeleteOnClose();
  temp_->Open(FOM_WRITE, e);
  if (e->IsFailure()) {
    temp_->Cleanup();
    temp_.reset();
    e->Add(MsgLibrarian::TempFileFailed) << path_;
    return;
  }
  Error ignore;
  temp_->Chmod(FPM_RW, &ignore);
  writing_ = true;
  open_ = true;
}

void LbrRcs::Write(const char* buf, int len, Error* e) {
  Count(LBO_WRITE);
  if (!CheckOpen("Write", e)) return;
  // CheckOpen() also passes for an object opened for reading, so the mode needs its own test.
  if (!writing_ || !temp_) {
    e->Add(MsgLibrarian::NotOpen) << "Write" << path_;
    return;
  }
  Digest(buf, len);
  temp_->Write(buf, len, e);
}

int LbrRcs::Read(char* buf, int size, Error* e) {
  Count(LBO_READ);
  if (!CheckOpen("Read", e)) return 0;
  if (!reader_) {
    e->Add(MsgLibrarian::NotOpen) << "Read" << path_;
    return 0;
  }
  int n = reader_->Read(buf, size, e);
  if (n < 0 || e->IsFailure()) return 0;
  Digest(buf, n);
  return n;
}

void LbrRcs::Close(Error* e) {
  Count(LBO_CLOSE);
  if (!open_) {
    // Lbr::Copy() closes its target even when opening it failed; it then passes a scratch error,
    // and the message from here is dropped.
    if (!e->IsFailure()) e->Add(MsgLibrarian::NotOpen) << "Close" << path_;
    return;
  }
  open_ = false;
  reader_.reset();
  archive_.reset();
  if (writing_ && temp_) {
    temp_->Close(e);
    written_ = !e->IsFailure();
  }
}

// Opens the archive and looks the revision up, so an existing ",v" file is not enough. Any trouble
// reading the archive yields false and is not reported to the caller.
bool LbrRcs::Exists(Error*) {
  Count(LBO_EXISTS);
  Error ignore;
  RcsArchive a;
  a.Open(ArchiveBase(), RCS_OPEN_READ, &ignore, StrPtr(), nullptr, false);
  return !ignore.IsFailure() && a.Find(rev_) != nullptr;
}

void LbrRcs::Checkin(Error* e) {
  Count(LBO_CHECKIN);
  if (e->IsFailure()) return;
  if (!written_ || !temp_) {
    e->Add(MsgLibrarian::NotOpen) << "Checkin" << path_;
    return;
  }
  RcsArchive a;
  a.Open(ArchiveBase(), RCS_OPEN_READ | RCS_OPEN_WRITE | RCS_OPEN_WRITABLE, e, StrPtr(), nullptr, false);
  a.Checkin(rev_, temp_->Name(), StrPtr("qx"), StrPtr("Exp"), 0, e);
  a.Write(e);
  a.Commit(e);
  a.Close();
  // On failure the temporary and written_ are kept, so the content is not lost and the check-in
  // can be tried again. The temporary goes only once the archive has been committed.
  if (e->IsFailure()) return;
  temp_->Cleanup();
  temp_.reset();
  written_ = false;
}

// Takes one revision out of the archive and rewrites the rest; DeleteVFile() is the call that
// removes the whole file.
void LbrRcs::Delete(Error* e) {
  Count(LBO_DELETE);
  if (e->IsFailure()) return;
  RcsArchive a;
  a.Open(ArchiveBase(), RCS_OPEN_READ | RCS_OPEN_WRITE | RCS_OPEN_WRITABLE, e, StrPtr(), nullptr, false);
  a.Remove(rev_, e);
  a.Write(e);
  a.Commit(e);
}

// Unlinks the archive itself, and with it every revision it holds, not just rev_.
void LbrRcs::DeleteVFile(Error* e) {
  Count(LBO_DELETEVFILE);
  if (e->IsFailure()) return;
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(FileName());
  f->Unlink(e);
}

// ---------------------------------------------------------------- LbrDb

StrBuf LbrDb::Key() const {
  StrBuf k(Undoubled(path_));
  k << "/" << rev_;
  return k;
}

StrBuf LbrDb::FileName() const {
  Count(LBO_FILENAME);
  return InDir(StrPtr("tiny.db"));
}

namespace {

// Reads key from tiny.db into *out. False when the file or key is missing.
bool TinyGet(const StrPtr& file, const StrPtr& key, StrBuf* out, Error* e) {
  struct stat st;
  // Checked before opening, so that a database not yet created is an ordinary "not found" and not
  // an open error.
  if (::stat(file.Text(), &st) != 0) return false;
  BTree t;
  BTOpenParams params;
  params.fileFlags = BT_FILE_READ;
  t.Open(file, params, e);
  if (e->IsFailure()) return false;
  t.Lock(BT_LOCK_READ, false, e);
  BTBytes k(key);
  BTBytes d;
  int status = e->IsFailure() ? BT_FAILED : t.Get(&k, &d, e);
  // Clean-up errors are kept apart, so they neither spoil a successful read nor hide the real
  // cause. On false, the caller looks at e to tell a missing key from a failure; *out is then
  // unchanged.
  Error ue;
  t.Unlock(&ue);
  t.Close(&ue);
  if (status != BT_OK) return false;
  out->Set(d.View());
  return true;
}

}  // namespace

// Reading loads the whole record into memory at once and closes the database again, so no lock is
// held between Read() calls. Writing starts an empty buffer and touches no file until Checkin().
void LbrDb::Open(int mode, Error* e) {
  Count(LBO_OPEN);
  if (e->IsFailure()) return;
  content_.Clear();
  pos_ = 0;
  written_ = false;
  if (mode == LBR_OPEN_WRITE) {
    writing_ = true;
    open_ = true;
    return;
  }
  StrBuf file = FileName();
  StrBuf key = Key();
  bool found = false;
  if (caseFold_) found = TinyGet(file, Lowered(key), &content_, e);
  // The exact key is the fallback for records stored without folding. A failed first lookup stops
  // here, so that an error is not mistaken for a missing record.
  if (!found && !e->IsFailure()) found = TinyGet(file, key, &content_, e);
  if (e->IsFailure() || !found) {
    if (!e->IsFailure()) e->Add(MsgLbr::CheckoutFailed) << key;
    return;
  }
  writing_ = false;
  open_ = true;
}

void LbrDb::Write(const char* buf, int len, Error* e) {
  Count(LBO_WRITE);
  if (!CheckOpen("Write", e)) return;
  Digest(buf, len);
  content_.Append(buf, static_cast<uint32_t>(len));
}

int LbrDb::Read(char* buf, int size, Error* e) {
  Count(LBO_READ);
  if (!CheckOpen("Read", e)) return 0;
  // pos_ never passes the length, because n is capped by what is left, so the unsigned subtraction
  // cannot wrap. With 10 bytes, pos_ 8 and size 4, left is 2: the call returns 2 and the next one
  // returns 0.
  uint32_t left = content_.Length() - pos_;
  uint32_t n = left < static_cast<uint32_t>(size) ? left : static_cast<uint32_t>(size);
  std::memcpy(buf, content_.Text() + pos_, n);
  pos_ += n;
  Digest(buf, static_cast<int>(n));
  return static_cast<int>(n);
}

void LbrDb::Close(Error*) {
  Count(LBO_CLOSE);
  // There is nothing to flush, so closing a buffer opened for writing always makes it ready for
  // Checkin().
  if (open_ && writing_) written_ = true;
  open_ = false;
}

void LbrDb::Checkin(Error* e) {
  Count(LBO_CHECKIN);
  if (e->IsFailure()) return;
  if (!written_) {
    e->Add(MsgLibrarian::NotOpen) << "Checkin" << path_;
    return;
  }
  StrBuf file = FileName();
  {
    // Creates the directory that will hold tiny.db, which may not exist yet for the first revision
    // stored under a root.
    auto d = FileSys::CreateUnique(FST_BINARY);
    d->Set(file);
    d->MkDir(e);
    if (e->IsFailure()) return;
  }
  BTree t;
  BTOpenParams params;
  params.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
  t.Open(file, params, e);
  if (!e->IsFailure()) t.Lock(BT_LOCK_WRITE, false, e);
  BTBytes k(caseFold_ ? StrPtr(Lowered(Key())) : StrPtr(Key()));
  BTBytes d(content_);
  // A record that holds this content already (stored again by a copy that
  // resumes an interrupted one) is left as it is: a put would change
  // nothing but the file's count of commits.
  bool same = false;
  if (!e->IsFailure()) {
    BTBytes old;
    // The lookup has its own error object: a missing key or a failed read only means "not the
    // same" and must not fail the check-in.
    Error ge;
    same = t.Get(&k, &old, &ge) == 0 && !ge.IsFailure() &&
           StrPtr(old.Bytes(), static_cast<uint32_t>(old.Length())) == StrPtr(content_);
  }
  if (!e->IsFailure() && !same) t.Put(&k, &d, e);
  if (!e->IsFailure() && !same) t.Commit(e);
  Error ue;
  // Unlock and close errors count only if nothing failed before them, so e keeps the first cause.
  // A failing Unlock thus sends the error of Close to ue.
  t.Unlock(e->IsFailure() ? &ue : e);
  t.Close(e->IsFailure() ? &ue : e);
  if (!e->IsFailure()) written_ = false;
}

void LbrDb::Delete(Error* e) {
  Count(LBO_DELETE);
  if (e->IsFailure()) return;
  StrBuf file = FileName();
  struct stat st;
  // Without a database there is nothing to delete, and that is not an error.
  if (::stat(file.Text(), &st) != 0) return;
  BTree t;
  BTOpenParams params;
  params.fileFlags = BT_FILE_WRITE;
  t.Open(file, params, e);
  if (!e->IsFailure()) t.Lock(BT_LOCK_WRITE, false, e);
  BTBytes k(Key());
  BTBytes old;
  if (!e->IsFailure()) t.Delete(&k, &old, e);
  Error ue;
  t.Unlock(e->IsFailure() ? &ue : e);
  t.Close(e->IsFailure() ? &ue : e);
}

// Fetches the whole record to measure it, so the cost grows with the content. -1 stands for a
// missing record or a failure.
int64_t LbrDb::Size(Error* e) {
  Count(LBO_SIZE);
  StrBuf c;
  if (!TinyGet(FileName(), Key(), &c, e)) return -1;
  return c.Length();
}

// ---------------------------------------------------------------- LbrPurged

void LbrPurged::Open(int, Error* e) {
  Count(LBO_OPEN);
  if (e->IsFailure()) return;
  e->Add(MsgLibrarian::Purged) << rev_ << depotName_;
}

void LbrPurged::Write(const char*, int, Error* e) {
  Count(LBO_WRITE);
  CheckOpen("Write", e);
}

void LbrPurged::Checkin(Error* e) {
  Count(LBO_CHECKIN);
  if (e->IsFailure()) return;
  e->Add(MsgLibrarian::Purged) << rev_ << depotName_;
}

// ---------------------------------------------------------------- LbrScript

void LbrScript::SetTrigger(const StrPtr& name, const StrPtr& command) {
  trigger_.Set(name);
  command_.Set(command);
}

// Expands the variables in a single pass; inserted values are not scanned again, so a revision
// containing "%op%" stays literal. With op "read", "pass %op%" becomes "pass read". Note that
// %file% yields depotName_, not path_.
StrBuf LbrScript::Filled(const char* op) const {
  StrBuf out;
  const char* p = command_.Text();
  const char* end = command_.End();
  while (p < end) {
    const char* q = p;
    if (*p == '%') {
      struct Var {
        const char* name;
        StrPtr value;
      } const vars[] = {{"%file%", depotName_}, {"%rev%", rev_}, {"%op%", StrPtr(op)}};
      bool done = false;
      for (const Var& v : vars) {
        StrPtr name(v.name);
        // The length test comes first so that the comparison never reads past the end of the
        // command.
        if (static_cast<uint32_t>(end - p) >= name.Length() &&
            StrPtr(p, name.Length()) == name) {
          out.Append(v.value);
          p += name.Length();
          done = true;
          break;
        }
      }
      if (done) continue;
    }
    // A "%" that starts no known variable is copied like any other character, so unknown names
    // pass through unchanged.
    out.Extend(*q);
    p = q + 1;
  }
  return out;
}

void LbrScript::RunOp(const char* op, Error* e) {
  Count(LBO_SCRIPT);
  if (e->IsFailure()) return;
  StrBuf filled = Filled(op);
  // The decision is a prefix test on the expanded text: "pass..." succeeds, and "fail..." reports
  // that text, so "fail %rev%" at revision 1.2 gives "fail 1.2".
  if (filled.StartsWith("pass")) return;
  if (filled.StartsWith("fail")) {
    e->Add(MsgLibrarian::ScriptFailed) << trigger_ << op << filled;
    return;
  }
  // Running a trigger command is not part of this program.
  e->Add(MsgLibrarian::NoScriptSupport);
}

void LbrScript::Open(int mode, Error* e) {
  Count(LBO_OPEN);
  if (e->IsFailure()) return;
  // The script runs at open time, and the object counts as open only if the operation passed.
  RunOp(mode == LBR_OPEN_READ ? "read" : "write", e);
  if (e->IsFailure()) return;
  writing_ = mode == LBR_OPEN_WRITE;
  open_ = true;
}

// The content is only digested; nothing is stored here.
void LbrScript::Write(const char* buf, int len, Error* e) {
  Count(LBO_WRITE);
  if (!CheckOpen("Write", e)) return;
  Digest(buf, len);
}

// Nothing is left to do, because the "write" operation already ran in Open().
void LbrScript::Checkin(Error* e) { Count(LBO_CHECKIN); (void)e; }

void LbrScript::Delete(Error* e) {
  Count(LBO_DELETE);
  RunOp("delete", e);
}
