// The record of a split in its target's marker, which lets a run that was
// interrupted (a failure, a signal, a kill, a crash) be resumed with
// --resume instead of started over.
//
// After the marker's three lines of text (support/rootclaim.h) karvex
// writes, in the claim's one write, the options that decide what the
// target holds, and appends what it finished as it goes. Each line is a
// word and fields separated by single spaces; a text field is
// percent-encoded (bytes up to 0x20, 0x7f and '%' as "%XX"):
//   option source PATH        the source root as the file system resolves it
//   option source-tables LIST each table file of the source as NAME:SIZE:MTIME
//                             (nanoseconds), so that a source written since
//                             the interrupted run is not taken for the same
//   option map SHA256         the digest of the split map's content
//   option after N            -A (0: none)
//   option upto N             -B (0: none)
//   option letters BITS TEXT  the split flag bits of -S, and the letters as given
//   option case N             -C (-1: not given)
//   option skip-archive 0|1   -a; likewise exact-archive (-l), force (-f),
//                             vantle-slice (-z)
//   resumed WHO               a resumed run took the target over ("karvex
//                             process 12 on host")
//   database done PLUSX       the database phase finished: every table closed
//                             and every file of the target synced
//   file NAME SIZE CRC32      a file of the target root as the phase before
//                             it left it (after "database done" and
//                             "archives done")
//   archives begin            a run starts the archive copy (again): the
//                             "archive" lines up to the next "archives begin"
//                             come in the order of the archive list
//   archive AFILE AREV        an entry of the archive list whose file in the
//                             target is complete and synced; appended in
//                             batches, each after a sync of the target
//   archives done             the archive copy and oblitlist.txt are complete
//   storage begin NAME...     the storage rebuild starts; the tables it
//                             writes were saved as "karvex#storage.NAME"
//                             (a name "-NAME": the table did not exist)
//   storage done              the storage rebuild finished
//
// A resumed run must be given the source, map and options of the first
// one (the worker count, verbosity, --verify-source and the review outputs
// may differ): the database phase is redone into fresh tables unless it
// finished, in which case its files are kept once their recorded sizes and
// checksums agree; the archive copy skips the entries recorded complete
// and redoes the rest (an RCS archive checked in revision by revision is
// removed and redone whole); the storage rebuild starts again from the
// saved tables. What the resumed run leaves is what an uninterrupted run
// writes, but for the times in db.upgrades (those of the run that rebuilt
// the storage records).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/runoptions.h"
#include "lbr/lbrsplit.h"
#include "support/error.h"
#include "support/rootclaim.h"
#include "support/strbuf.h"

struct MsgResume {
  static constexpr int kSub = 4;
  static constexpr MessageDef NotInterrupted = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 921, "Target directory '%target%' holds no interrupted run to resume: %reason%.");
  static constexpr MessageDef OtherOptions = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 917,
      "Target directory '%target%' was written by a run with other options, so it is not resumed:\n"
      "\t%differences%\n"
      "\tGive the options of that run, or remove the directory and run again.");
  static constexpr MessageDef NoRecord = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 918,
      "Target directory '%target%' holds no record of the run that left it incomplete, so it is not resumed.\n"
      "\tRemove the directory before running again.");
  static constexpr MessageDef Changed = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 919,
      "Target directory '%target%' was changed since the interrupted run wrote it: %what%.\n"
      "\tIt is not resumed; remove the directory before running again.");
};

struct FileSum {
  std::string name;
  int64_t size = 0;
  uint32_t crc = 0;
};

// What a target's marker records.
struct RunRecord {
  std::string firstLine;  // "karvex process 12 on host"
  std::vector<std::pair<std::string, std::string>> options;  // name, value as written
  std::vector<long> writers;  // the process ids of every run that wrote the target
  bool databaseDone = false;
  bool plusX = false;
  std::vector<FileSum> databaseFiles;
  bool archivesBegun = false;
  bool archivesDone = false;
  std::vector<FileSum> archiveFiles;
  // [begin, end) offsets in the marker of each run's "archive" lines.
  std::vector<std::pair<off_t, off_t>> archiveSegments;
  int64_t archivesRecorded = 0;
  bool storageBegun = false;
  bool storageDone = false;
  std::vector<std::string> storageSaved, storageAbsent;
};

// The "option" lines of a run (see above). sourceReal: the source root as
// the file system resolves it; mapDigest: the map's digest (MapDigest).
StrBuf RunRecordOptions(const RunOptions& opts, const StrPtr& sourceReal, const StrPtr& mapDigest);

// The SHA-256 of the file's content in hex; false with the system error
// in e when it cannot be read.
bool MapDigest(const StrPtr& path, StrBuf* hex, Error* e);

// The source root as the file system resolves it (the path as given when
// it cannot be resolved).
StrBuf RealSource(const StrPtr& path);

// Reads the marker (through fd, the claim's descriptor). False when the
// marker holds no option lines (it was not written by a split that
// records them).
bool ReadRunRecord(int fd, off_t size, RunRecord* r);

// Appends to *differences a line for each recorded option that the new
// options do not match ("-m: the split map's content differs"). True when
// they all match.
bool SameOptions(const RunRecord& r, const StrBuf& newOptions, StrBuf* differences);

// The sizes and checksums of the regular files in the target root, but for
// its marker and the saved storage tables. False with the system error in e.
bool SumTopFiles(const StrPtr& root, std::vector<FileSum>* files, Error* e);
StrBuf FileLines(const std::vector<FileSum>& files);
// The size and checksum of one file of the target root.
bool SumTopFile(const StrPtr& root, const std::string& name, FileSum* sum, Error* e);

// Saves the tables the storage rebuild writes as "karvex#storage.NAME" and
// returns the "storage begin" line that names them.
StrBuf SaveStorageTables(const StrPtr& root, Error* e);
// Removes the saved tables.
void RemoveSavedStorageTables(const StrPtr& root);

// The tables the storage rebuild writes.
const std::vector<std::string>& StorageTables();

// The archive copy's side of a run's record: the entries recorded complete
// (matched in list order against each run's "archive" lines) and the
// entries this run completes (appended in batches, each after a sync of
// the target).
class ArchiveRecord : public LbrResume {
 public:
  // With r (a resumed run), the entries it recorded are Finished.
  ArchiveRecord(RootClaim* claim, const RunRecord* r);
  ~ArchiveRecord() override;
  bool Finished(const StrPtr& afile, const StrPtr& arev) override;
  void Completed(const StrPtr& afile, const StrPtr& arev, Error* e) override;
  void Flush(Error* e) override;
  bool Resumed() const override { return resumed_; }

 private:
  class Cursor;
  RootClaim* claim_;
  bool resumed_ = false;  // an earlier run began the archive copy
  std::vector<std::unique_ptr<Cursor>> cursors_;
  StrBuf pending_;
  int64_t pendingCount_ = 0;
  int64_t lastFlush_ = 0;  // monotonic ms
};

// Before a resumed run writes: makes the target what the phases recorded
// finished left (see above), removing what an unfinished phase wrote and
// restoring the tables the storage rebuild had started on. Fails e
// (MsgResume::Changed) when a file a finished phase recorded differs or
// the target holds an entry no run writes.
void PrepareResume(const StrPtr& root, const RunRecord& r, bool skipArchive, Error* e);
