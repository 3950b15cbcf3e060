// The archive extraction: copies the archives that the target's revision
// records name from the source root's archive tree into the target root,
// then writes the target's revision list (oblitlist.txt).
//
// Construction opens both roots (ArchiveRoot): each must hold db.counters;
// their db.depot records give the depot map and the archive-depot map
// (lbr/lbrnaming.h). The target's archive list is built there from table
// scans of db.rev, db.revsx, db.revsh and db.revbx (never by lookups): one
// entry (REafile, REarev, REatype, REaction, REdfile) per revision record,
// in (REafile, REarev) order, equal keys in the order of the tables and of
// their records. It is sorted within the memory of "lbr.sort.memory",
// spilling sorted runs to files in the target root beyond it
// (lbr/lbrlist.h), and streamed to Run().
//
// Run() walks the list once. Deleted, purged, moved-away and archived
// revisions (actions 2, 6, 7, 9) and trigger-held content (kind 8) are
// skipped, as is a repeat of the (lbrFile, lbrRev) just handled. An RCS
// archive that belongs to its own depot file is copied whole, once, in the
// default mode; every other revision is copied through a pair of
// librarians (read from the source, check-in into the target), so target
// RCS archives of -l hold exactly the extracted revisions; the kinds that
// keep one plain or gzip file per revision have that file copied as it is
// stored, the gzip files of kinds 3 and 6 checked on the way as their
// librarian would read them (support/gzipcheck.h). A failed copy leaves no
// partial file; the source root is only read.
//
// Every archive name is checked by the naming layer before anything is
// opened (lbr/lbrnaming.h, lbr/lbrpath.h): a name from a record that could
// lead out of the source's depot root or out of the target (a ".."
// component, an absolute or empty part, a NUL byte, a symbolic link in the
// target tree) is refused like a missing archive.
//
// Copies run on a fixed pool of worker threads (RunWorkers(): the setting karvex.jobs,
// set by -j; 0: one per core). The list is cut into tasks, each the consecutive
// entries of one archive (or a share of them, for kinds that keep one file
// per revision), so that the revisions checked into one RCS archive are
// checked in by one worker in list order; a task holding a tiny.db
// revision runs alone, as the records of one tiny.db file are written one
// at a time. A task's lines (progress, skipped failures, debug output) are
// held until every task before it has printed its own, so the output, the
// target, the counts and the status are those of a run on one thread. A
// failure that stops the run stops the tasks after it; those before it
// finish and print. A process whose fault layer or kill point is armed
// (support/faultfs.h) copies on one thread, in list order.
//
// Failures: a missing, unmappable, refused or damaged (gzip that does not
// check) source archive may be skipped when the force bit is set or the
// file lies in an archive depot;
// a refused target name may be skipped when the force bit is set; skipped
// errors are printed at verbose level 1 and counted in Failures(). Any
// other failure stops the run before oblitlist.txt is written. A failure
// to write into the target (a full disk, say) is never skipped, force or
// not: it is reported with a line naming the archive revision and the
// target file.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "db/dbtable.h"
#include "lbr/lbrlist.h"
#include "lbr/lbrnaming.h"
#include "support/error.h"

class GzipCheck;

enum LbrSplitMode {
  LBRSPLIT_FORCE = 1,  // -f: skip archive files with errors
  LBRSPLIT_EXACT = 2,  // -l: copy every revision through librarians
};

// What a run remembers of its archive copy, so that an interrupted run can
// go on where it stopped (app/runrecord.h).
class LbrResume {
 public:
  virtual ~LbrResume() = default;
  // Asked for every entry of the list that is extracted, in list order:
  // true when an earlier run completed the entry's file.
  virtual bool Finished(const StrPtr& afile, const StrPtr& arev) = 0;
  // The entries whose files this run completed, in list order, on the
  // thread that calls Run.
  virtual void Completed(const StrPtr& afile, const StrPtr& arev, Error* e) = 0;
  // Every entry given to Completed is recorded.
  virtual void Flush(Error* e) = 0;
  // An earlier run copied archives: a file it may have left half made is
  // removed before it is made again.
  virtual bool Resumed() const = 0;
};

// One server root as the archive extraction sees it.
class ArchiveRoot {
 public:
  // Opens root (read-only tables). depotRoot is the directory relative
  // archive paths are resolved against (relative: against root). The
  // target (isTarget) refuses absolute archive paths and builds the
  // archive list.
  ArchiveRoot(const StrPtr& root, const StrPtr& depotRoot, bool isTarget, Error* e);
  ~ArchiveRoot();

  const StrPtr& Root() const { return root_; }
  const LbrNaming& Naming() const { return *naming_; }
  DbTableSet* Tables() { return &tables_; }
  // The archive list, read once with Next() (target only; empty for the
  // source).
  LbrArchiveList& List() { return *list_; }

 private:
  void BuildList(Error* e);

  StrBuf root_;
  DbTableSet tables_;
  std::unique_ptr<LbrNaming> naming_;
  std::unique_ptr<LbrArchiveList> list_;
};

class LbrSplit {
 public:
  // mode: LbrSplitMode bits. sourceDepotRoot: the source's depot root
  // (its server.depot.root, or the source root).
  LbrSplit(const StrPtr& source, const StrPtr& target, const StrPtr& sourceDepotRoot, int mode,
           Error* e);
  ~LbrSplit();
  LbrSplit(const LbrSplit&) = delete;
  LbrSplit& operator=(const LbrSplit&) = delete;

  // With resume, entries it finds finished are skipped and the entries
  // completed are handed to it (see LbrResume). An entry counts as
  // completed once its file is whole; the revisions of an RCS archive that
  // is checked in revision by revision count only once all of them are
  // in, and such an archive is removed before it is made again. Not owned.
  void SetResume(LbrResume* resume) { resume_ = resume; }
  void Run(Error* e);
  // The number of copy workers Run uses.
  static int Workers();
  // Archive revisions that failed and were skipped.
  int64_t Failures() const { return failures_; }
  // Revisions copied through librarians, and whole archives copied.
  int64_t RevisionCopies() const { return revisionCopies_; }
  int64_t WholeCopies() const { return wholeCopies_; }

 private:
  struct Step;
  struct Task;
  struct Worker;
  class Pool;
  // Runs the steps of t on w's state; direct: prints as it goes (else
  // keeps the lines in t).
  void RunTask(Task* t, Worker* w, bool direct);
  // Each returns true when a failure it leaves in e may be skipped.
  bool WholeCopy(Worker* w, Task* t, const StrPtr& afile, const StrPtr& arev, Error* e);
  bool RevisionCopy(Worker* w, Task* t, const StrPtr& afile, const StrPtr& arev, int atype, Error* e);
  bool Skippable(const Worker* w, const StrPtr& afile) const;
  std::unique_ptr<Worker> NewWorker() const;
  // Kinds whose stored file is copied as it is (see StoredCopy).
  static bool StoredAsIs(int atype);
  // Kinds whose stored file is gzip that the librarian expands (3, 6):
  // checked while it is copied.
  static bool ChecksGzip(int atype);
  bool StoredCopy(Worker* w, Task* t, Lbr* src, const StrPtr& afile, const StrPtr& arev, int atype, Error* e);
  // Makes the parent directories of file (once per directory in a row).
  static void MakeParent(Worker* w, const StrPtr& file, Error* e);
  // Adds the line naming the archive revision whose target file (to)
  // could not be written.
  static void TargetFailed(const StrPtr& afile, const StrPtr& arev, const StrPtr& to, Error* e);
  void WriteList(Error* e);

  // Hands the completed entries of a finished task to resume_.
  void Record(const Task* t, Error* e);

  int mode_;
  LbrResume* resume_ = nullptr;
  std::unique_ptr<ArchiveRoot> source_;
  std::unique_ptr<ArchiveRoot> target_;
  int64_t failures_ = 0;
  int64_t revisionCopies_ = 0;
  int64_t wholeCopies_ = 0;
  // The index of the first task whose failure stops the run.
  std::atomic<int64_t> stopAt_{INT64_MAX};
};

// Copies the file at from onto to (binary, filesys.bufsize buffers); to
// gets the writable permission mode. With viaTemp the bytes go to a
// temporary next to to, renamed into place only when the whole copy
// succeeded (an existing to is never damaged); without it to is created or
// truncated and written directly, and removed again when the copy fails.
// When the copy fails and targetFailed is given, *targetFailed tells
// whether the failure was in making or writing to (rather than in opening
// or reading from). Returns the bytes of the file written, -1 when the copy
// failed. With clones, what the thread learnt of clones between file
// systems (see CloneRefusals).
int64_t LbrCopyFile(const StrPtr& from, const StrPtr& to, bool viaTemp, Error* e, bool* targetFailed = nullptr,
                    CloneRefusals* clones = nullptr);
// The same from in, a file opened for reading, which it closes (also when
// e already fails on entry; then nothing else is done). With check (started
// on the file), every byte read passes through it and the copy fails as
// the check does (check->Failed() then tells it apart from a failed read).
int64_t LbrCopyOpenFile(FileSys* in, const StrPtr& to, bool viaTemp, Error* e, bool* targetFailed = nullptr,
                     GzipCheck* check = nullptr, CloneRefusals* clones = nullptr);
