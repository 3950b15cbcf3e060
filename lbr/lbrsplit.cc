#include "lbr/lbrsplit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "db/dbpipe.h"
#include "db/dmvtype.h"
#include "lbr/lbrpath.h"
#include "lbr/msglibrarian.h"
#include "support/beneath.h"
#include "support/casemode.h"
#include "support/debug.h"
#include "support/faultfs.h"
#include "support/workers.h"
#include "support/gzipcheck.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "support/runmeter.h"
#include "support/stopsignal.h"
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

// ---------------------------------------------------------------- copy tasks

namespace {

enum StepOp { STEP_LINE, STEP_WHOLE, STEP_REVISION };

// Entries of one archive that a task may hold when they are not RCS
// revisions (one file each): bounds a task's memory and spreads the
// revision files of a long history over the workers.
constexpr size_t kStepsPerTask = 256;
// Tasks in flight per worker: queued, running, or done and waiting for
// the tasks before them to print.
constexpr size_t kTasksPerWorker = 4;

}  // namespace

// One entry of the list that is extracted: its "Extracting" line, then the
// copy (none for a revision of an archive already copied whole).
struct LbrSplit::Step {
  StrBuf afile, arev;
  int atype = 0;
  int action = 0;
  StepOp op = STEP_LINE;
  bool finished = false;  // completed by an earlier run: nothing to do
};

struct LbrSplit::Task {
  int64_t index = 0;
  std::vector<Step> steps;
  bool hasRcs = false;     // holds a revision of an RCS archive
  bool exclusive = false;  // holds a tiny.db revision
  // Holds RCS revisions checked in one by one: its entries are complete
  // only together, and a resumed run makes the archive again from nothing.
  bool whole = false;
  size_t completed = 0;  // the leading steps that are done
  // Filled by the run: the lines to print (level; -1 a debug line), the
  // counts, and the failure that stops the run.
  std::vector<std::pair<int, StrBuf>> lines;
  int64_t failures = 0, revisionCopies = 0, wholeCopies = 0;
  bool failed = false;
  Error error;
  bool done = false;  // guarded by the pool's lock
};

// The state of one thread of copies.
struct LbrSplit::Worker {
  // Copies of the roots' naming: a depot map keeps look-up state, and the
  // target's remembers the directories it walked.
  std::unique_ptr<LbrNaming> source, target;
  StrBuf lastDir;
  // The file system of lastDir is clones.targetDev.
  CloneRefusals clones;
  std::unique_ptr<GzipCheck> gzipCheck;  // reused for every gzip revision
  Task* current = nullptr;               // whose lines the debug channel feeds
};

// The fixed pool: threads that take tasks in the order they are queued.
class LbrSplit::Pool {
 public:
  Pool(LbrSplit* split, int threads) : split_(split) {
    for (int i = 0; i < threads; i++) workers_.push_back(split->NewWorker());
    for (auto& w : workers_) threads_.emplace_back([this, w = w.get()] { Loop(w); });
  }
  ~Pool() {
    {
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  void Push(Task* t) {
    {
      std::lock_guard<std::mutex> g(mu_);
      queue_.push_back(t);
    }
    work_.notify_one();
  }
  void Wait(Task* t) {
    std::unique_lock<std::mutex> g(mu_);
    finished_.wait(g, [t] { return t->done; });
  }

 private:
  static void Capture(void* user, const StrPtr& line) {
    Worker* w = static_cast<Worker*>(user);
    if (w->current) w->current->lines.emplace_back(-1, StrBuf(line));
  }
  void Loop(Worker* wp) {
    Worker& w = *wp;
    QXDebugConfig debug;
    debug.SetCallback(Capture, &w);
    QXDebugConfig::Install(&debug);
    for (;;) {
      Task* t;
      {
        std::unique_lock<std::mutex> g(mu_);
        work_.wait(g, [this] { return quit_ || !queue_.empty(); });
        if (queue_.empty()) break;
        t = queue_.front();
        queue_.pop_front();
      }
      w.current = t;
      split_->RunTask(t, &w, false);
      w.current = nullptr;
      {
        std::lock_guard<std::mutex> g(mu_);
        t->done = true;
      }
      finished_.notify_all();
    }
    QXDebugConfig::Install(nullptr);
  }

  LbrSplit* split_;
  std::mutex mu_;
  std::condition_variable work_, finished_;
  std::deque<Task*> queue_;
  bool quit_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::thread> threads_;
};

bool LbrSplit::Skippable(const Worker* w, const StrPtr& afile) const {
  return (mode_ & LBRSPLIT_FORCE) || w->source->InArchiveDepot(afile);
}

std::unique_ptr<LbrSplit::Worker> LbrSplit::NewWorker() const {
  auto w = std::make_unique<Worker>();
  w->source = std::make_unique<LbrNaming>(source_->Naming());
  w->target = std::make_unique<LbrNaming>(target_->Naming());
  return w;
}

int LbrSplit::Workers() { return RunWorkers(); }

namespace {

// Prints err (formatted as one line) at level, or keeps the line in lines.
void Emit(int level, Error* err, bool direct, std::vector<std::pair<int, StrBuf>>* lines) {
  if (!ProgressLog::Enabled(level)) return;
  if (direct) {
    ProgressLog::Print(level, err);
    return;
  }
  StrBuf b;
  err->Format(&b, 0);
  lines->emplace_back(level, std::move(b));
}

}  // namespace

void LbrSplit::RunTask(Task* t, Worker* w, bool direct) {
  // An archive that an interrupted run was checking revisions into holds
  // some of them: it is made again from its first revision.
  if (t->whole && resume_ && resume_->Resumed() && !t->steps.empty() && !t->steps.front().finished) {
    for (const Step& s : t->steps) {
      if (s.op != STEP_REVISION || (s.atype & LBR_KIND_MASK) != LBR_RCS) continue;
      Error ignore;
      std::unique_ptr<Lbr> dst = w->target->Make(s.afile, s.arev, s.atype, &ignore);
      if (dst) WriteUnlink(dst->FileName().Text());
      break;
    }
  }
  for (Step& s : t->steps) {
    // A failure before this task stops it: its lines are never printed.
    if (t->index > stopAt_.load(std::memory_order_relaxed)) return;
    // A signal: the run stops once the tasks under way have (see Run).
    if (StopSignal()) return;
    if (s.finished) {  // copied by the run this one resumes
      RunMeter::FilesDone(1);
      t->completed++;
      continue;
    }
    if (ProgressLog::Enabled(5)) {
      Error line;
      line.Add(MsgKarvex::Extracting) << s.afile << s.arev << ActionName(s.action);
      Emit(5, &line, direct, &t->lines);
    }
    if (s.op == STEP_LINE) {
      RunMeter::FilesDone(1);
      t->completed++;
      continue;
    }
    Error e;
    bool skippable = s.op == STEP_WHOLE ? WholeCopy(w, t, s.afile, s.arev, &e)
                                        : RevisionCopy(w, t, s.afile, s.arev, s.atype, &e);
    if (!e.IsFailure()) {
      RunMeter::FilesDone(1);
      t->completed++;
      continue;
    }
    if (!skippable) {
      t->failed = true;
      t->error = e;
      int64_t at = stopAt_.load();
      while (t->index < at && !stopAt_.compare_exchange_weak(at, t->index)) {
      }
      return;
    }
    Emit(1, &e, direct, &t->lines);
    t->failures++;
    RunMeter::FilesDone(1);
    t->completed++;
  }
}

void LbrSplit::Record(const Task* t, Error* e) {
  if (!resume_) return;
  size_t n = t->completed;
  if (t->whole && n < t->steps.size()) n = 0;
  for (size_t i = 0; i < n; i++) {
    const Step& s = t->steps[i];
    if (!s.finished) resume_->Completed(s.afile, s.arev, e);
  }
}

void LbrSplit::Run(Error* e) {
  if (e->IsFailure() || !target_) return;
  ProgressLog::Step(1, StrPtr("Extracting archives..."));
  const int workers = Workers();
  stopAt_.store(INT64_MAX);
  std::unique_ptr<Pool> pool;
  if (workers > 1) pool = std::make_unique<Pool>(this, workers);
  std::unique_ptr<Worker> self = NewWorker();  // the main thread's copies: every task with one worker, tiny.db tasks with more
  std::deque<std::unique_ptr<Task>> inFlight;
  bool stopped = false;
  Error recordError;  // the first failure to record completed entries

  // The oldest task in flight: waited for, printed, counted.
  // A task that ran, in list order: its entries recorded, its counts added,
  // its failure taken over.
  auto settle = [&](const Task* t) {
    Record(t, &recordError);
    failures_ += t->failures;
    revisionCopies_ += t->revisionCopies;
    wholeCopies_ += t->wholeCopies;
    if (t->failed) {
      stopped = true;
      e->Append(t->error);
    }
  };
  auto retire = [&] {
    std::unique_ptr<Task> t = std::move(inFlight.front());
    inFlight.pop_front();
    pool->Wait(t.get());
    if (stopped) return;
    for (auto& [level, text] : t->lines) {
      if (level < 0) DebugPrintf("%s", text.Text());
      else ProgressLog::Print(level, text);
    }
    settle(t.get());
  };
  auto drain = [&] {
    while (!inFlight.empty()) retire();
  };
  auto runHere = [&](std::unique_ptr<Task> t) {
    RunTask(t.get(), self.get(), true);
    settle(t.get());
  };
  auto submit = [&](std::unique_ptr<Task> t) {
    if (!t || t->steps.empty() || stopped) return;
    // An archive checked in revision by revision is skipped only when an
    // earlier run completed all of it (it records all or nothing).
    bool all = true;
    for (const Step& s : t->steps) all = all && s.finished;
    if (all) return;
    if (t->whole)
      for (Step& s : t->steps) s.finished = false;
    if (!pool || t->exclusive) {
      drain();
      if (!stopped) runHere(std::move(t));
      return;
    }
    pool->Push(t.get());
    inFlight.push_back(std::move(t));
    while (inFlight.size() >= kTasksPerWorker * static_cast<size_t>(workers)) retire();
  };

  LbrArchiveList& list = target_->List();
  RunMeter::FilesTotal(list.Count());
  StrBuf prevFile, prevRev, lastWhole;
  bool havePrev = false;
  int64_t tasks = 0;
  std::unique_ptr<Task> cur;
  Error listError;
  LbrListEntry x;
  // Between two archive files a signal stops the copy (never skipped, with
  // -f or without): no task is started after it, and the tasks under way
  // stop before their next file.
  while (!stopped && !StopSignal() && list.Next(&x, &listError)) {
    const StrPtr& afile = x.afile;
    const StrPtr& arev = x.arev;
    int atype = x.atype;
    int64_t action = x.action;
    const StrPtr& dfile = x.dfile;
    int kind = atype & LBR_KIND_MASK;

    // Entries with nothing to copy are done here; the others when their
    // task has run them.
    if (action == 2 || action == 6 || action == 7 || action == 9 || kind == LBR_SCRIPT) {
      RunMeter::FilesDone(1);
      continue;
    }
    bool sameArchive = havePrev && SameFile(afile, prevFile);
    if (sameArchive && arev == prevRev) {
      RunMeter::FilesDone(1);
      continue;
    }
    prevFile.Set(afile);
    prevRev.Set(arev);
    havePrev = true;

    Step step;
    step.afile.Set(afile);
    step.arev.Set(arev);
    step.atype = atype;
    step.action = static_cast<int>(action);
    if (sameArchive && kind == LBR_RCS && SameFile(afile, lastWhole)) {
      step.op = STEP_LINE;
    } else if ((mode_ & LBRSPLIT_EXACT) || kind != LBR_RCS || !SameFile(afile, dfile)) {
      step.op = STEP_REVISION;
    } else {
      lastWhole.Set(afile);
      step.op = STEP_WHOLE;
    }
    // A new archive starts a new task; so does a full task of files that
    // are one per revision.
    if (cur && (!sameArchive || (cur->steps.size() >= kStepsPerTask && !cur->hasRcs && kind != LBR_RCS)))
      submit(std::move(cur));
    if (!cur) {
      cur = std::make_unique<Task>();
      cur->index = tasks++;
    }
    if (kind == LBR_RCS) cur->hasRcs = true;
    if (kind == LBR_RCS && step.op == STEP_REVISION) cur->whole = true;
    step.finished = resume_ && resume_->Finished(afile, arev);
    if (kind == LBR_DB) cur->exclusive = true;
    cur->steps.push_back(std::move(step));
  }
  submit(std::move(cur));
  drain();
  pool.reset();
  // What was completed is recorded, also when the run stops here.
  if (resume_) {
    if (recordError.IsFailure() || stopped) resume_->Flush(&recordError);
    else resume_->Flush(e);
  }
  if (stopped) return;
  if (recordError.IsFailure()) {
    e->Append(recordError);
    return;
  }
  if (StopPoint(e)) return;
  if (listError.IsFailure()) {
    e->Append(listError);
    return;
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

int64_t LbrCopyFile(const StrPtr& from, const StrPtr& to, bool viaTemp, Error* e, bool* targetFailed,
                    CloneRefusals* clones) {
  if (e->IsFailure()) return -1;
  if (targetFailed) *targetFailed = false;
  auto in = FileSys::CreateUnique(FST_BINARY);
  in->Set(from);
  in->Open(FOM_READ, e);
  if (e->IsFailure()) return -1;
  return LbrCopyOpenFile(in.get(), to, viaTemp, e, targetFailed, nullptr, clones);
}

int64_t LbrCopyOpenFile(FileSys* in, const StrPtr& to, bool viaTemp, Error* e, bool* targetFailed,
                     GzipCheck* check, CloneRefusals* clones) {
  bool outFailed = false;
  bool inKernel = false;
  // The bytes written, counted rather than asked of the file after it is
  // closed (a stat of its path per file).
  int64_t written = 0;
  if (!targetFailed) targetFailed = &outFailed;
  *targetFailed = false;
  if (e->IsFailure()) {
    Error ce;
    in->Close(&ce);
    return -1;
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
  // Without a check nothing needs the bytes: the kernel clones or copies
  // them where it can, and the loop below copies what it leaves.
  if (!check && !e->IsFailure()) {
    bool readFailed = false;
    int moved = out->CopyInKernel(in, true, &readFailed, e, clones, &written);
    if (moved < 0) *targetFailed = !readFailed;
    inKernel = moved > 0;
  }
  int size = 0;
  char* buf = CopyBuffer(&size);
  // A checked file is read into the check's larger buffer, so that one
  // that fits comes in one piece and its members can be checked at once.
  if (check && size < GzipCheck::kWholeIn) {
    buf = check->Buffer();
    size = GzipCheck::kWholeIn;
  }
  while (!e->IsFailure() && !inKernel) {
    int n = in->Read(buf, size, e);
    if (n <= 0) break;
    if (check) {
      check->Update(buf, n);
      if (check->Failed()) break;
    }
    out->Write(buf, n, e);
    *targetFailed = e->IsFailure();
    written += n;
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
  if (e->IsFailure()) return -1;  // the file goes with out
  *targetFailed = true;
  if (viaTemp) {
    auto final = FileSys::CreateUnique(FST_BINARY);
    final->Set(to);
    out->Rename(final.get(), e);  // keeps the writable mode
    if (e->IsFailure()) return -1;
  } else {
    out->Chmod(FPM_RW, e);
    if (e->IsFailure()) return -1;
  }
  out->ClearDeleteOnClose();
  *targetFailed = false;
  return written < 0 ? 0 : written;
}

void LbrSplit::TargetFailed(const StrPtr& afile, const StrPtr& arev, const StrPtr& to, Error* e) {
  e->Add(MsgKarvex::ArchiveWriteFailed) << afile << arev << to;
}

void LbrSplit::MakeParent(Worker* w, const StrPtr& file, Error* e) {
  PathSys dir(file);
  if (!dir.ToParent() || dir == w->lastDir) return;
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(file);
  f->MkDir(e);
  if (e->IsFailure()) return;
  w->lastDir.Set(dir);
  struct stat st;
  w->clones.targetKnown = ::stat(w->lastDir.Text(), &st) == 0;
  w->clones.targetDev = st.st_dev;
}

bool LbrSplit::WholeCopy(Worker* w, Task* t, const StrPtr& afile, const StrPtr& arev, Error* e) {
  // Librarians of the RCS kind name the two ",v" files; nothing is opened
  // through them, but making them checks every name on the way.
  std::unique_ptr<Lbr> src = w->source->Make(afile, arev, LBR_RCS, e);
  if (!src) return Skippable(w, afile);
  std::unique_ptr<Lbr> dst = w->target->Make(afile, arev, LBR_RCS, e);
  if (!dst) return (mode_ & LBRSPLIT_FORCE) != 0;
  StrBuf from = src->FileName();
  StrBuf to = dst->FileName();
  MakeParent(w, to, e);
  if (e->IsFailure()) {
    TargetFailed(afile, arev, to, e);
    return false;
  }
  // Through a temporary renamed into place: a file already at the target
  // name (a hard link, say) is replaced, never written through.
  bool targetFailed = false;
  int64_t bytes = LbrCopyFile(from, to, true, e, &targetFailed, &w->clones);
  if (!e->IsFailure()) {
    t->wholeCopies++;
    RunMeter::Bytes(bytes);
    return false;
  }
  // Only the source's failures may be skipped: a target that cannot be
  // written (a full disk) would lose every later archive the same way.
  if (!targetFailed) return Skippable(w, afile);
  TargetFailed(afile, arev, to, e);
  return false;
}

bool LbrSplit::RevisionCopy(Worker* w, Task* t, const StrPtr& afile, const StrPtr& arev, int atype, Error* e) {
  std::unique_ptr<Lbr> src = w->source->Make(afile, arev, atype, e);
  if (src && StoredAsIs(atype)) return StoredCopy(w, t, src.get(), afile, arev, atype, e);
  if (src) src->Open(LBR_OPEN_READ, e);
  if (e->IsFailure()) return Skippable(w, afile);
  std::unique_ptr<Lbr> dst = w->target->Make(afile, arev, atype, e);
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
  int64_t bytes = 0;
  while (!e->IsFailure()) {
    int n = src->Read(buf.get(), size, e);
    if (n <= 0 || e->IsFailure()) break;
    dst->Write(buf.get(), n, e);
    targetFailed = e->IsFailure();
    bytes += n;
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
  if (!e->IsFailure()) {
    t->revisionCopies++;
    RunMeter::Bytes(bytes);
  }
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
bool LbrSplit::StoredCopy(Worker* w, Task* t, Lbr* src, const StrPtr& afile, const StrPtr& arev, int atype,
                          Error* e) {
  std::unique_ptr<Lbr> dst = w->target->Make(afile, arev, atype, e);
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
    return Skippable(w, afile);
  }
  MakeParent(w, to, e);
  bool targetFailed = e->IsFailure();
  // A gzip revision is checked as it passes (each member's data, CRC-32
  // and length), so that the copy refuses what reading it would refuse.
  GzipCheck* check = nullptr;
  if (ChecksGzip(atype)) {
    if (!w->gzipCheck) w->gzipCheck = std::make_unique<GzipCheck>();
    check = w->gzipCheck.get();
    check->Start(from);
  }
  int64_t bytes =
      LbrCopyOpenFile(in.get(), to, true, e, targetFailed ? nullptr : &targetFailed, check, &w->clones);
  if (!e->IsFailure()) {
    t->revisionCopies++;
    RunMeter::Bytes(bytes);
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
  return Skippable(w, afile);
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
