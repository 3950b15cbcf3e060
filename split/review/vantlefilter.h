// The review-data filter: slicing the records that the Vantle code-review
// product keeps in the server database down to those that concern the
// changes a split extracted.
//
// Vantle keeps each review, comment, activity, user, group, project and
// workflow as a db.nameval record whose key begins with "vantle-" and whose
// value is a JSON text, and indexes them in db.ixtext under attributes 1001
// to 1801. The filter
//   1. collects the extracted changes (the changelists step: submitted or
//      pending; the shelved-files step of the extended run: shelved),
//   2. builds the review set from the source's "vantle-review-" records
//      (BuildReviewSet), collecting the users, groups and projects of the
//      kept reviews,
//   3. writes the Vantle keys that concern kept data to the target
//      (ExtractKeys), collecting the workflows of kept projects,
//   4. writes the Vantle index entries that concern kept data to the target
//      (ExtractIndexes), collecting the activities,
// and then writes the change list, the summary and the statistics.
//
// Every operation that takes an Error does nothing when it already fails.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "db/dbtable.h"
#include "split/review/numberset.h"
#include "support/error.h"
#include "support/strbuf.h"

struct MsgVantle {
  static constexpr MessageDef ChangeListOpen =
      MakeMessage(E_FAILED, EV_EMPTY, 4, 225, "Failed to open change list file");
};

// How a change reached the target.
enum VantleChangeKind {
  VANTLE_SUBMITTED,  // a changelist with status bit 0x1
  VANTLE_PENDING,    // any other changelist
  VANTLE_SHELVED,    // a change of a map-selected db.revsh record
};

// What the index extraction does with one entry.
enum VantleIndexDecision {
  VANTLE_INDEX_SKIP = 0,
  VANTLE_INDEX_KEEP = 1,
  VANTLE_INDEX_DEFER = 2,  // decided after the scan, by the activities noted
};

class VantleFilter {
 public:
  struct Counters {
    int64_t processed = 0, kept = 0, skipped = 0;
  };

  // Names compare under the process case mode as it is when the filter is
  // made (ASCII letters without case in mode 1).
  VantleFilter();
  VantleFilter(const VantleFilter&) = delete;
  VantleFilter& operator=(const VantleFilter&) = delete;

  // Settings, from -v, --vantle-progress and --vantle-log.
  void SetVerbose(bool verbose) { verbose_ = verbose; }
  // Applied only when n is above 0.
  void SetProgressInterval(int64_t n) {
    if (n > 0) progress_ = n;
  }
  void SetLogFile(const StrPtr& path) { logPath_.Set(path); }
  bool Verbose() const { return verbose_; }
  int64_t ProgressInterval() const { return progress_; }

  // Collecting the extracted changes. Changes at or below 0 are ignored.
  // The changelists step calls AddChange(change, status & 1 ? submitted :
  // pending) for every changelist it writes; the shelved-files step of the
  // extended run calls AddChange(REchange, VANTLE_SHELVED) for every
  // map-selected db.revsh record.
  void AddChange(int64_t change, VantleChangeKind kind);
  void AddSubmittedChange(int64_t change) { AddChange(change, VANTLE_SUBMITTED); }
  void AddPendingChange(int64_t change) { AddChange(change, VANTLE_PENDING); }
  void AddShelvedChange(int64_t change) { AddChange(change, VANTLE_SHELVED); }

  // One review record: keeps the review when its changes array names an
  // extracted change, and collects its author, participants, groups and
  // projects. Returns whether it was kept.
  bool ProcessReview(int64_t id, std::string_view value);
  // Writes the review set's closing line to the filter log.
  void FinishReviewSet();

  // Whether one source db.nameval record with a "vantle-" key is kept;
  // collects the workflow of a kept project. Does not count.
  bool KeepKey(std::string_view key, std::string_view value);
  // The decision for one db.ixtext entry whose attribute is within 1001 to
  // 1801; notes the activity of a kept 1003 entry. Does not count.
  VantleIndexDecision DecideIndex(int64_t attr, std::string_view word, std::string_view value);
  void NoteActivity(std::string_view key) { activities_.Insert(key); }

  // The steps of a split run. source and target are the split's opened
  // databases.
  void BuildReviewSet(DbTableSet* source, Error* e);
  void ExtractKeys(DbTableSet* source, DbTableSet* target, Error* e);
  void ExtractIndexes(DbTableSet* source, DbTableSet* target, Error* e);

  // The reports.
  // Replaces path with the list of collected changes; fails with
  // "Failed to open change list file" when it cannot be opened.
  void WriteChangeList(const StrPtr& path, Error* e);
  // Appends the summary to the log file, when one is set; a file that
  // cannot be opened loses it silently.
  void AppendSummary();
  // The "Vantle slice complete" report and the counters on standard error.
  void PrintStatistics();

  // A line of the filter log: on standard error when verbose, appended to
  // the log file when one is set.
  void Log(const StrPtr& line);

  // Membership.
  bool HasChange(int64_t n) const { return changes_.Contains(n); }
  bool HasPending(int64_t n) const { return pending_.Contains(n); }
  bool HasShelved(int64_t n) const { return shelved_.Contains(n); }
  bool HasReview(int64_t n) const { return reviews_.Contains(n); }
  bool HasUser(std::string_view s) const { return users_.Contains(s); }
  bool HasGroup(std::string_view s) const { return groups_.Contains(s); }
  bool HasProject(std::string_view s) const { return projects_.Contains(s); }
  bool HasWorkflow(std::string_view s) const { return workflows_.Contains(s); }
  bool HasActivity(std::string_view s) const { return activities_.Contains(s); }

  size_t ChangeCount() const { return changes_.Size(); }
  size_t PendingCount() const { return pending_.Size(); }
  size_t ShelvedCount() const { return shelved_.Size(); }
  size_t ReviewCount() const { return reviews_.Size(); }
  size_t UserCount() const { return users_.Size(); }
  size_t GroupCount() const { return groups_.Size(); }
  size_t ProjectCount() const { return projects_.Size(); }
  size_t WorkflowCount() const { return workflows_.Size(); }
  size_t ActivityCount() const { return activities_.Size(); }
  const Counters& Reviews() const { return reviewCount_; }
  const Counters& Keys() const { return keyCount_; }
  const Counters& Indexes() const { return indexCount_; }
  int64_t BadRecords() const { return badRecords_; }
  // Bytes held by the change and review sets.
  size_t NumberSetBytes() const;

 private:
  // "VantleFilter: %zu <what> collected (estimated memory: %zu MB)" when
  // the set's size is one of the marks.
  void MemoryNote(const NumberSet& set, const uint64_t* marks, const char* what);
  void ReviewProgress();

  NumberSet changes_, pending_, shelved_, reviews_;
  StringSet users_, groups_, projects_, workflows_, activities_;
  Counters reviewCount_, keyCount_, indexCount_;
  int64_t badRecords_ = 0;  // kept for the summary; no step counts one
  int64_t progress_ = 10000;
  bool verbose_ = false;
  StrBuf logPath_;
};
