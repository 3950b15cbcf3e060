#include "lbr/lbrsplit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "db/dbpipe.h"
#include "db/dmvtype.h"
#include "lbr/lbrpath.h"
#include "lbr/msglibrarian.h"
#include "support/casemode.h"
#include "support/debug.h"
#include "support/gzipcheck.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "support/runmeter.h"
#include "support/tunables.h"

namespace {

const char* const kActionNames[] = {"add",   "edit",  "delete",      "branch",   "integrate",
                                    "import", "purge", "move/delete", "move/add", "archive"};

const char* ActionName(int64_t a) { return a >= 0 && a < 10 ? kActionNames[a] : "unknown"; }

// Archive and depot file names are equal as the revision tables order them
// (the process case mode): in a case-insensitive root //depot/README.txt and
// //depot/Readme.txt name one file and one archive.
bool SameFile(const StrPtr& a, const StrPtr& b) {
  return DbCompareKeyText(a.Text(), a.Length(), b.Text(), b.Length(), CaseMode()) == 0;
}

StrBuf Joined(const StrPtr& dir, const StrPtr& name) {
  if (name.Length() && name[0] == '/') return StrBuf(name);
  PathSys p;
  p.Join(dir, name);
  return StrBuf(p);
}

}  // namespace

// ---------------------------------------------------------------- ArchiveRoot

ArchiveRoot::ArchiveRoot(const StrPtr& root, const StrPtr& depotRoot, bool isTarget, Error* e) {
  // Absolute names, so that nothing depends on the working directory.
  char cwd[PATH_MAX];
  PathSys abs;
  abs.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), root);
  root_.Set(abs);
  list_ = std::make_unique<LbrArchiveList>(root_, Tune("lbr.sort.memory"));  // the source's stays empty
  bool ownRoot = depotRoot.Empty() || depotRoot == root;
  naming_ = std::make_unique<LbrNaming>(ownRoot ? StrBuf(root_) : Joined(root_, depotRoot), isTarget);
  if (e->IsFailure()) return;

  struct stat st;
  if (::stat(root_.Text(), &st) != 0) {
    e->AddSystemError("chdir", root);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    e->AddSystemError(ENOTDIR, "chdir", root);
    return;
  }
  StrBuf counters = Joined(root_, StrPtr("db.counters"));
  if (::stat(counters.Text(), &st) != 0) {
    e->Add(MsgKarvex::SourceEmpty) << root;
    return;
  }
  tables_.Attach(root_, DbTableSet::OPEN_READ, e);
  naming_->Load(&tables_, e);
  // The target is this run's own (claimed before the archive copy).
  if (isTarget) naming_->RememberWalkedDirs();
  if (isTarget) BuildList(e);
  if (!e->IsFailure() && ProgressLog::Enabled(5)) naming_->Dump();
}

ArchiveRoot::~ArchiveRoot() {
  Error e;
  tables_.Close(&e);
}

void ArchiveRoot::BuildList(Error* e) {
  if (e->IsFailure()) return;
  // Made now that the tables are open: their case order is the process's.
  list_ = std::make_unique<LbrArchiveList>(root_, Tune("lbr.sort.memory"));
  const int tables[] = {DBT_REV, DBT_REVSX, DBT_REVSH, DBT_REVBX};
  std::unique_ptr<DbPipeDb> scans[4];
  for (int i = 0; i < 4; i++) scans[i] = std::make_unique<DbPipeDb>(&tables_, tables[i], 2);
  tables_.LockAll(e);
  for (auto& scan : scans) {
    if (e->IsFailure()) break;
    const DbRecord& l = scan->Layout();
    int afile = l.MustFind(StrPtr("REafile")), arev = l.MustFind(StrPtr("REarev")),
        atype = l.MustFind(StrPtr("REatype")), action = l.MustFind(StrPtr("REaction")),
        dfile = l.MustFind(StrPtr("REdfile"));
    char* rec = l.NewRecord();
    LbrListEntry x;
    while (!e->IsFailure() && scan->Next(rec, e)) {
      x.afile = l.GetText(rec, afile);
      x.arev = l.GetText(rec, arev);
      x.atype = static_cast<int>(l.GetInt(rec, atype));
      x.action = static_cast<int>(l.GetInt(rec, action));
      x.dfile = l.GetText(rec, dfile);
      list_->Add(x, e);
    }
    l.FreeRecord(rec);
    scan->Release();
  }
  tables_.UnlockAll();
  list_->Finish(e);
  if (!e->IsFailure() && DebugLevel(DT_LBR) >= 1) {
    DebugPrintf("archive list: %lld entries, %d run files\n", static_cast<long long>(list_->Count()),
                list_->RunsWritten());
  }
}

// ---------------------------------------------------------------- LbrSplit

LbrSplit::LbrSplit(const StrPtr& source, const StrPtr& target, const StrPtr& sourceDepotRoot,
                   int mode, Error* e)
    : mode_(mode) {
  // Every RCS archive written from here on is synced at commit.
  Tunables::Get().Set(StrPtr("rcs.nofsync"));
  ProgressLog::Step(1, StrPtr("Opening root directories..."), "Opening archive roots");
  source_ = std::make_unique<ArchiveRoot>(source, sourceDepotRoot, false, e);
  if (e->IsFailure()) return;
  target_ = std::make_unique<ArchiveRoot>(target, target, true, e);
}

LbrSplit::~LbrSplit() = default;

bool LbrSplit::Skippable(const StrPtr& afile) const {
  return (mode_ & LBRSPLIT_FORCE) || source_->Naming().InArchiveDepot(afile);
}

void LbrSplit::Run(Error* e) {
  if (e->IsFailure() || !target_) return;
  ProgressLog::Step(1, StrPtr("Extracting archives..."));
  LbrArchiveList& list = target_->List();
  RunMeter::FilesTotal(list.Count());
  StrBuf prevFile, prevRev, lastWhole;
  bool havePrev = false;
  LbrListEntry x;
  while (!e->IsFailure() && list.Next(&x, e)) {
    const StrPtr& afile = x.afile;
    const StrPtr& arev = x.arev;
    int atype = x.atype;
    int64_t action = x.action;
    const StrPtr& dfile = x.dfile;
    int kind = atype & LBR_KIND_MASK;
    RunMeter::FileDone();

    if (action == 2 || action == 6 || action == 7 || action == 9 || kind == LBR_SCRIPT) continue;
    bool sameArchive = havePrev && SameFile(afile, prevFile);
    if (sameArchive && arev == prevRev) continue;
    prevFile.Set(afile);
    prevRev.Set(arev);
    havePrev = true;
    if (ProgressLog::Enabled(5)) {
      Error line;
      line.Add(MsgKarvex::Extracting) << afile << arev << ActionName(action);
      ProgressLog::Print(5, &line);
    }
    if (sameArchive && kind == LBR_RCS && SameFile(afile, lastWhole)) continue;

    bool skippable;
    if ((mode_ & LBRSPLIT_EXACT) || kind != LBR_RCS || !SameFile(afile, dfile)) {
      skippable = RevisionCopy(afile, arev, atype, e);
    } else {
      lastWhole.Set(afile);
      skippable = WholeCopy(afile, arev, e);
    }
    if (!e->IsFailure()) continue;
    if (!skippable) return;
    ProgressLog::Print(1, e);
    e->Reset();
    failures_++;
  }
  WriteList(e);
}

namespace {

// The copy buffer, reused for every file.
char* CopyBuffer(int* size) {
  static thread_local std::unique_ptr<char[]> buf;
  static thread_local int have = 0;
  int want = Tune("filesys.bufsize");
  if (want != have) {
    buf.reset(new char[want]);
    have = want;
  }
  *size = have;
  return buf.get();
}

}  // namespace

void LbrCopyFile(const StrPtr& from, const StrPtr& to, bool viaTemp, Error* e, bool* targetFailed) {
  if (e->IsFailure()) return;
  if (targetFailed) *targetFailed = false;
  auto in = FileSys::CreateUnique(FST_BINARY);
  in->Set(from);
  in->Open(FOM_READ, e);
  if (e->IsFailure()) return;
  LbrCopyOpenFile(in.get(), to, viaTemp, e, targetFailed);
}

void LbrCopyOpenFile(FileSys* in, const StrPtr& to, bool viaTemp, Error* e, bool* targetFailed,
                     GzipCheck* check) {
  bool outFailed = false;
  if (!targetFailed) targetFailed = &outFailed;
  *targetFailed = false;
  if (e->IsFailure()) {
    Error ce;
    in->Close(&ce);
    return;
  }
  // A temporary is created exclusively: a file or link already at its
  // name is never written through.
  auto out = FileSys::CreateUnique(viaTemp ? (FST_BINARY | FST_M_EXCL) : FST_BINARY);
  if (viaTemp) {
    // Made with its final mode: nothing to change before the rename.
    out->MakeLocalTemp(to);
    out->SetCreatePerm(FPM_RW);
  } else {
    out->Set(to);
  }
  // A failed copy never leaves a partial file behind.
  out->SetDeleteOnClose();
  out->Open(FOM_WRITE, e);
  // From here on, a failure is the target's unless the read failed.
  *targetFailed = e->IsFailure();
  int size = 0;
  char* buf = CopyBuffer(&size);
  while (!e->IsFailure()) {
    int n = in->Read(buf, size, e);
    if (n <= 0) break;
    if (check) {
      check->Update(buf, n);
      if (check->Failed()) break;
    }
    out->Write(buf, n, e);
    *targetFailed = e->IsFailure();
    if (!*targetFailed) RunMeter::Bytes(n);
  }
  if (check && !e->IsFailure()) check->Finish(e);
  Error ce;
  in->Close(&ce);
  if (!e->IsFailure()) {
    out->Close(e);
    *targetFailed = e->IsFailure();
  } else {
    out->Close(&ce);
  }
  if (e->IsFailure()) return;  // the file goes with out
  *targetFailed = true;
  if (viaTemp) {
    auto final = FileSys::CreateUnique(FST_BINARY);
    final->Set(to);
    out->Rename(final.get(), e);  // keeps the writable mode
    if (e->IsFailure()) return;
  } else {
    out->Chmod(FPM_RW, e);
    if (e->IsFailure()) return;
  }
  out->ClearDeleteOnClose();
  *targetFailed = false;
}

void LbrSplit::TargetFailed(const StrPtr& afile, const StrPtr& arev, const StrPtr& to, Error* e) {
  e->Add(MsgKarvex::ArchiveWriteFailed) << afile << arev << to;
}

void LbrSplit::MakeParent(const StrPtr& file, Error* e) {
  PathSys dir(file);
  if (!dir.ToParent() || dir == lastDir_) return;
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(file);
  f->MkDir(e);
  if (!e->IsFailure()) lastDir_.Set(dir);
}

bool LbrSplit::WholeCopy(const StrPtr& afile, const StrPtr& arev, Error* e) {
  // Librarians of the RCS kind name the two ",v" files; nothing is opened
  // through them, but making them checks every name on the way.
  std::unique_ptr<Lbr> src = source_->Naming().Make(afile, arev, LBR_RCS, e);
  if (!src) return Skippable(afile);
  std::unique_ptr<Lbr> dst = target_->Naming().Make(afile, arev, LBR_RCS, e);
  if (!dst) return (mode_ & LBRSPLIT_FORCE) != 0;
  StrBuf from = src->FileName();
  StrBuf to = dst->FileName();
  MakeParent(to, e);
  if (e->IsFailure()) {
    TargetFailed(afile, arev, to, e);
    return false;
  }
  // Through a temporary renamed into place: a file already at the target
  // name (a hard link, say) is replaced, never written through.
  bool targetFailed = false;
  LbrCopyFile(from, to, true, e, &targetFailed);
  if (!e->IsFailure()) {
    wholeCopies_++;
    return false;
  }
  // Only the source's failures may be skipped: a target that cannot be
  // written (a full disk) would lose every later archive the same way.
  if (!targetFailed) return Skippable(afile);
  TargetFailed(afile, arev, to, e);
  return false;
}

bool LbrSplit::RevisionCopy(const StrPtr& afile, const StrPtr& arev, int atype, Error* e) {
  std::unique_ptr<Lbr> src = source_->Naming().Make(afile, arev, atype, e);
  if (src && StoredAsIs(atype)) return StoredCopy(src.get(), afile, arev, atype, e);
  if (src) src->Open(LBR_OPEN_READ, e);
  if (e->IsFailure()) return Skippable(afile);
  std::unique_ptr<Lbr> dst = target_->Naming().Make(afile, arev, atype, e);
  if (!dst) {
    Error ce;
    src->Close(&ce);
    return (mode_ & LBRSPLIT_FORCE) != 0;
  }
  dst->Open(LBR_OPEN_WRITE, e);
  if (e->IsFailure()) {
    Error ce;
    src->Close(&ce);
    TargetFailed(afile, arev, dst->FileName(), e);
    return false;
  }
  int size = Tune("lbr.bufsize");
  if (size < 1) size = 1;
  std::unique_ptr<char[]> buf(new char[size]);
  bool targetFailed = false;
  while (!e->IsFailure()) {
    int n = src->Read(buf.get(), size, e);
    if (n <= 0 || e->IsFailure()) break;
    dst->Write(buf.get(), n, e);
    targetFailed = e->IsFailure();
    if (!targetFailed) RunMeter::Bytes(n);
  }
  Error ce;
  if (!e->IsFailure()) {
    dst->Close(e);
    targetFailed = e->IsFailure();
  } else {
    dst->Close(&ce);
  }
  src->Close(e->IsFailure() ? &ce : e);
  if (!e->IsFailure()) {
    dst->Checkin(e);
    targetFailed = e->IsFailure();
  }
  if (!e->IsFailure()) revisionCopies_++;
  if (targetFailed) TargetFailed(afile, arev, dst->FileName(), e);
  return false;
}

bool LbrSplit::ChecksGzip(int atype) {
  int kind = atype & LBR_KIND_MASK;
  return kind == LBR_COMPRESS || kind == LBR_COMPTEMPOBJ;
}

bool LbrSplit::StoredAsIs(int atype) {
  switch (atype & LBR_KIND_MASK) {
    case LBR_BINARY:
    case LBR_COMPRESS:
    case LBR_TEMPOBJ:
    case LBR_COMPTEMPOBJ:
    case LBR_UNCOMPRESS:
    case LBR_GRAPHPACKRAW: return true;
    default: return false;
  }
}

// A plain-file kind names one file per revision (or per archive) the same
// way in both roots, and a librarian of the same kind would write the
// content exactly as it reads it; copying the stored bytes gives the same
// content without expanding and compressing gzip files again.
bool LbrSplit::StoredCopy(Lbr* src, const StrPtr& afile, const StrPtr& arev, int atype, Error* e) {
  std::unique_ptr<Lbr> dst = target_->Naming().Make(afile, arev, atype, e);
  if (!dst) return (mode_ & LBRSPLIT_FORCE) != 0;
  StrBuf from = src->FileName();
  StrBuf to = dst->FileName();
  // The source must be there and readable: a failure here is the source
  // open's, which may be skipped. It is opened before anything is made in
  // the target, and copied from as it is.
  auto in = FileSys::CreateUnique(FST_BINARY);
  in->Set(from);
  in->Open(FOM_READ, e);
  if (e->IsFailure()) {
    e->Add(MsgLibrarian::OpenError) << afile << arev;
    return Skippable(afile);
  }
  MakeParent(to, e);
  bool targetFailed = e->IsFailure();
  // A gzip revision is checked as it passes (each member's data, CRC-32
  // and length), so that the copy refuses what reading it would refuse.
  GzipCheck* check = nullptr;
  if (ChecksGzip(atype)) {
    if (!gzipCheck_) gzipCheck_ = std::make_unique<GzipCheck>();
    check = gzipCheck_.get();
    check->Start(from);
  }
  LbrCopyOpenFile(in.get(), to, true, e, targetFailed ? nullptr : &targetFailed, check);
  if (!e->IsFailure()) {
    revisionCopies_++;
    return false;
  }
  if (targetFailed) {
    TargetFailed(afile, arev, to, e);
    return false;
  }
  // A damaged source revision fails as a missing one does; any other
  // failure to read the source stops the run.
  if (!check || !check->Failed()) return false;
  e->Add(MsgLibrarian::OpenError) << afile << arev;
  return Skippable(afile);
}

void LbrSplit::WriteList(Error* e) {
  if (e->IsFailure()) return;
  DbTableSet* tables = target_->Tables();
  DbPipePtr rev = std::make_unique<DbPipeDb>(tables, DBT_REV, 2);
  DbPipePtr revsx = std::make_unique<DbPipeDb>(tables, DBT_REVSX, 2);
  DbPipeMerge merged(std::move(rev), std::move(revsx), "REdfile", 2);
  tables->LockAll(e);

  StrBuf name = Joined(target_->Root(), StrPtr("oblitlist.txt"));
  // A symbolic link in its place would lead the list out of the target.
  if (!LbrPath::CheckInside("list file", StrPtr("oblitlist.txt"), target_->Root(), name, true, e)) {
    tables->UnlockAll();
    return;
  }
  auto f = FileSys::CreateUnique(FST_TEXT | FST_L_LF);
  f->Set(name);
  if (f->Stat() & FSF_EXISTS) {
    Error w;
    w.Add(MsgKarvex::ReopenOverwrite) << StrPtr("oblitlist.txt");
    Reporter().Report(&w);
    Error ignore;
    f->Chmod(FPM_RW, &ignore);
  }
  f->Open(FOM_WRITE, e);
  const DbRecord& l = merged.Layout();
  int dfile = l.MustFind(StrPtr("REdfile"));
  int revNo = l.MustFind(StrPtr("RErev"));
  char* rec = l.NewRecord();
  StrBuf line;
  while (!e->IsFailure() && merged.Next(rec, e)) {
    line.Clear();
    line << l.GetText(rec, dfile) << "#" << static_cast<long long>(l.GetInt(rec, revNo)) << "\n";
    f->Write(line, e);
  }
  l.FreeRecord(rec);
  f->Close(e);
  tables->UnlockAll();
}
