// The splitter: the database part of a split.
//
// Construction opens the source (read-only) and loads the split map; Run()
// makes the pre-split checks (the source's upgrade level, the depots the map
// names, map lines that select nothing), and only when they pass creates the
// target database and runs the extraction (CoreSplit): a run that cannot
// start writes nothing into the target. Both databases stay open, and
// locked, until the splitter is destroyed.
#pragma once

#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "map/pathmap.h"
#include "split/review/vantlefilter.h"
#include "split/splitmap.h"
#include "split/splitroot.h"
#include "support/error.h"
#include "support/rootclaim.h"

class Splitter {
 public:
  // The upgrade level this program splits.
  static constexpr int kUpgradeLevel = 60;

  Splitter(const StrPtr& source, const StrPtr& target, const StrPtr& mapFile, int64_t after,
           int64_t upto, int flags, Error* e);
  virtual ~Splitter();
  Splitter(const Splitter&) = delete;
  Splitter& operator=(const Splitter&) = delete;

  // Pre-split checks, then the split. Stops at the first failure.
  void Run(Error* e);
  // Closes both databases, committing the target's tables; fails e when a
  // target table cannot be committed. The destructor closes them too, but
  // cannot report.
  void Close(Error* e);
  virtual void Split(Error* e) = 0;

  bool PlusXSeen() const { return plusXSeen_ != 0; }
  const StrPtr& DepotRoot() const { return depotRoot_; }
  // The opened source (read-locked), for the checks made before the run.
  SplitRoot* Source() const { return source_.get(); }
  void SetChangeListFile(const StrPtr& f) { changeListFile_.Set(f); }
  // The review-data filter; the splitter owns it from here on. With a
  // filter the run collects the extracted changes, filters the review keys
  // and index entries, and writes the change list (when a file is set).
  void SetReviewFilter(std::unique_ptr<VantleFilter> f) { reviewFilter_ = std::move(f); }
  VantleFilter* ReviewFilter() const { return reviewFilter_.get(); }
  // The claim of the target root (not owned): told when the target is about
  // to be written.
  void SetTargetClaim(RootClaim* claim) { claim_ = claim; }

  // The pre-split checks alone (the run calls them first).
  void PreSplitChecks(Error* e);
  // The pre-split checks with their progress line, made now instead of by
  // Run (which then goes straight to the split): for a run that must know
  // before it claims its target that the split would start.
  void CheckBeforeRun(Error* e);
  // The source tables a run reads (catalogue numbers, in any order, maybe
  // repeated), the review product's with reviewTables.
  virtual std::vector<int> SourceTables(bool reviewTables) const;
  // The full structural check (BTree::Check, as `karvex-db verify` makes
  // it) of every source table a run reads: fails e listing the problems
  // when one is not sound. Writes nothing; does nothing when e fails.
  void VerifySource(bool reviewTables, Error* e);

  // Copies every record of pipe into target; returns the count. Stops when
  // e fails. The caller destroys the pipe.
  static int64_t Copy(DbPipe* pipe, DbTable* target, Error* e);
  // "  Split %name%." at level 3 and "    %count% records copied." at 5.
  static void ReportTable(const char* name, int64_t count, Error* e);
  static void ReportTable(int number, int64_t count, Error* e);

 protected:
  int flags_;
  std::unique_ptr<SplitRoot> source_;
  std::unique_ptr<SplitRoot> target_;
  std::unique_ptr<SplitMap> map_;
  std::unique_ptr<DbRecord> depotLayout_;  // "DmpDepotResults": DOname, DOtype
  std::unique_ptr<DbArray> depots_;
  std::unique_ptr<PathMap> streamsMap_;
  bool streamDepotSeen_ = false;
  int plusXSeen_ = 0;
  StrBuf specDepot_;
  int64_t after_, upto_;
  StrBuf depotRoot_;
  StrBuf changeListFile_;
  std::unique_ptr<VantleFilter> reviewFilter_;  // may be null

  // The review steps, when a filter is attached (both do nothing without
  // one): the review set build, right after the changelists step; the key
  // and index extractions, as the last steps of a run.
  void ReviewSetStep(Error* e);
  void ReviewExtractStep(Error* e);
  StrBuf targetPath_;
  RootClaim* claim_ = nullptr;
  bool checked_ = false;  // the pre-split checks were made by CheckBeforeRun
};
