/*
 * Takes a split from opening the source root to the post-split actions, and leaves the extraction
 * itself to the virtual Split of a derived class. Construction opens the source and loads the map;
 * the pre-split checks read the source and note the depots they find; Run then creates the target
 * and calls Split. What the checks leave in depots_, streamDepotSeen_ and streamsMap_ is there for
 * Split to use. Failures travel in the caller's Error, which each stage tests before going on, so
 * the same Error has to be passed from construction through Run.
 */
#include "split/splitter.h"

#include <algorithm>

#include "db/dmvtype.h"
#include "split/chgfilter.h"
#include "split/postsplit.h"
#include "support/msgkarvex.h"
#include "support/progress.h"

// When e fails here, source_ or map_ can be left null. Run and CheckBeforeRun return at once on a
// failed e and so do not touch them; a direct call of PreSplitChecks needs a construction that
// succeeded.
Splitter::Splitter(const StrPtr& source, const StrPtr& target, const StrPtr& mapFile, int64_t after,
                   int64_t upto, int flags, Error* e)
    : flags_(flags), after_(after), upto_(upto) {
  depotLayout_ = std::make_unique<DbRecord>("DmpDepotResults");
  depotLayout_->AddField("DOname", DmvTypeDomain::Get());
  depotLayout_->AddField("DOtype", DmvTypeDepotType::Get());
  depotLayout_->SetOffsets();
  depots_ = std::make_unique<DbArray>(*depotLayout_);
  if (e->IsFailure()) return;

  ProgressLog::Step(1, StrPtr("Opening root directories..."));
  source_ = std::make_unique<SplitRoot>(source, false, after, upto, e);
  if (e->IsFailure()) return;
  source_->SourceSetup(e);
  if (e->IsFailure()) return;
  // Copied after SourceSetup, because that step can replace the depot root with the configured
  // server.depot.root.
  depotRoot_.Set(source_->DepotRoot());
  // The target is opened (and its tables created) by Run, once the
  // pre-split checks have passed.
  targetPath_.Set(target);
  ProgressLog::Print(1, StrPtr("Loading splitmap..."));
  map_ = std::make_unique<SplitMap>();
  map_->Load(mapFile, e);
}

// depots_ was built over *depotLayout_, so it goes in this body, while the layout is destroyed
// with the other members afterwards.
Splitter::~Splitter() {
  reviewFilter_.reset();
  streamsMap_.reset();
  depots_.reset();
  map_.reset();
  source_.reset();
  target_.reset();
}

// Either root can be missing: target_ is null until Run gets as far as creating it. A commit
// failure of the target goes to e, and the source is still closed.
void Splitter::Close(Error* e) {
  if (target_) target_->Close(e);
  Error ignore;  // the source is only read
  if (source_) source_->Close(&ignore);
}

void Splitter::CheckBeforeRun(Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("Running pre-split checks..."));
  PreSplitChecks(e);
  // Says that the checks were made, not that they passed. The outcome is in e alone, so Run must
  // be given the same Error.
  checked_ = true;
}

void Splitter::Run(Error* e) {
  if (!checked_) CheckBeforeRun(e);
  if (e->IsFailure()) return;
  // Must come before the target is constructed, since the SplitRoot constructor already creates
  // the directory and the tables.
  if (claim_) claim_->MarkWriting();
  target_ = std::make_unique<SplitRoot>(targetPath_, true, 0, 0, e);
  if (e->IsFailure()) return;
  ProgressLog::Print(1, StrPtr("Splitting database..."));
  Split(e);
  if (e->IsFailure()) return;
  if (reviewFilter_ && !changeListFile_.Empty()) {
    reviewFilter_->WriteChangeList(changeListFile_, e);
    if (e->IsFailure()) return;
  }
  // With both bounds zero no range was given and there are no post-split actions; one nonzero
  // bound is enough to run them.
  if (after_ != 0 || upto_ != 0) {
    ProgressLog::Step(1, StrPtr("Running post-split actions..."));
    PostSplitActions(target_.get(), e);
  }
}

std::vector<int> Splitter::SourceTables(bool reviewTables) const {
  // Those of the setup and the pre-split checks.
  std::vector<int> t = {DBT_CONFIG, DBT_COUNTERS, DBT_DEPOT, DBT_REV, DBT_REVSX};
  if (reviewTables) t.insert(t.end(), {DBT_NAMEVAL, DBT_IXTEXT});
  return t;
}

void Splitter::VerifySource(bool reviewTables, Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Print(1, StrPtr("Checking source tables..."));
  std::vector<int> tables = SourceTables(reviewTables);
  // unique removes adjacent repeats only, so the sort has to come first: 5, 3, 5 becomes 3, 5, 5
  // and then 3, 5.
  std::sort(tables.begin(), tables.end());
  tables.erase(std::unique(tables.begin(), tables.end()), tables.end());
  // The first problems are listed, in the order found; the rest counted.
  constexpr int64_t kListed = 20;
  StrBuf listed;
  int64_t problems = 0;
  int damaged = 0;
  for (int n : tables) {
    DbTable* t = source_->Table(n);
    BTCheckResult r;
    // Each table gets its own Error, so damage in one does not end the loop. e is failed once,
    // after the last table, with the combined list.
    Error ce;
    ProgressLog::Print(3, StrBuf() << "  Checking " << t->Name() << ".");
    if (t->CheckFile(&r, &ce) == BT_OK && !ce.IsFailure()) continue;
    damaged++;
    // The checker's problem list is preferred; when it is empty, the text of the error stands in
    // for it. Either may hold several lines, which are split up below.
    StrBuf text(r.problems.Empty() ? ce.Text() : r.problems);
    const char* p = text.Text();
    const char* end = p + text.Length();
    while (p < end) {
      const char* nl = p;
      while (nl < end && *nl != '\n') nl++;
      while (p < nl && (*p == '\t' || *p == ' ')) p++;
      // A line of white space only has been trimmed to nothing (p equals nl) and is not counted.
      // Past the limit the count still goes on: with 23 problems, 20 are listed and "... and 3
      // more" follows.
      if (nl > p && problems++ < kListed) {
        if (!listed.Empty()) listed.Append("\n\t");
        listed << t->Name() << ": " << StrPtr(p, static_cast<uint32_t>(nl - p));
      }
      p = nl + 1;
    }
  }
  // Tests the tables, not the problems: a failed check whose text has no lines leaves problems at
  // 0 but must still fail e.
  if (!damaged) return;
  if (problems > kListed) listed << "\n\t... and " << (problems - kListed) << " more";
  e->Add(MsgKarvex::SourceCheckFailed) << static_cast<long long>(problems) << damaged << listed;
}

void Splitter::ReviewSetStep(Error* e) {
  if (reviewFilter_ && !e->IsFailure()) reviewFilter_->BuildReviewSet(source_->Tables(), e);
}

// Uses target_, so it can be called only once Run has opened the target, that is from within
// Split.
void Splitter::ReviewExtractStep(Error* e) {
  if (!reviewFilter_ || e->IsFailure()) return;
  reviewFilter_->ExtractKeys(source_->Tables(), target_->Tables(), e);
  reviewFilter_->ExtractIndexes(source_->Tables(), target_->Tables(), e);
}

// Runs the checks in order and returns at the first failure. A depot is appended to depots_ each
// time its check passes, so calling this twice would list the depots twice.
void Splitter::PreSplitChecks(Error* e) {
  // 1. The source's upgrade level.
  ProgressLog::Print(3, StrPtr("  Checking source database version."));
  {
    DbTable* t = source_->Table(DBT_COUNTERS);
    const DbRecord& l = t->Layout();
    char* rec = l.NewRecord();
    {
      // db.counters is small and decides whether the split runs at all:
      // read it whole first (checking its table checksum), so that a
      // damaged record is reported as damage, not as a version mismatch.
      DbCursor all(t);
      while (all.Next(rec, e)) {
      }
    }
    if (e->IsFailure()) {
      l.FreeRecord(rec);
      return;
    }
    // rec still holds what the scan read last, so it is cleared before it serves as the key.
    l.ClearRecord(rec);
    l.SetText(rec, 0, StrPtr("upgrade"));
    StrBuf value;
    if (t->Get(rec, e)) value.Set(l.GetText(rec, 1));
    l.FreeRecord(rec);
    if (e->IsFailure()) return;
    // The level must match exactly: 59 and 61 are both refused. A missing counter leaves value
    // empty and is reported as a mismatch too.
    if (value.Atoi64() != kUpgradeLevel) {
      e->Add(MsgKarvex::VersionMismatch) << value << kUpgradeLevel;
      return;
    }
  }

  // 2. Every depot the map names must exist and be extractable.
  ProgressLog::Print(3, StrPtr("  Checking depots."));
  {
    DbTable* t = source_->Table(DBT_DEPOT);
    const DbRecord& l = t->Layout();
    char* rec = l.NewRecord();
    int typeField = l.MustFind(StrPtr("DPtype"));
    for (int i = 0; i < map_->DepotCount() && !e->IsFailure(); i++) {
      StrPtr name = map_->Depot(i);
      l.ClearRecord(rec);
      l.SetText(rec, 0, name);
      if (!t->Get(rec, e)) {
        // Get returns false both for a missing record and for a read error; only the first is an
        // unknown depot. The breaks in this loop, unlike a return, still reach FreeRecord.
        if (!e->IsFailure()) e->Add(MsgKarvex::UnknownDepot) << name;
        break;
      }
      int64_t type = l.GetInt(rec, typeField);
      if (type == 1) {
        e->Add(MsgKarvex::RemoteDepot) << name;
        break;
      }
      if (type == 4) {
        e->Add(MsgKarvex::ArchiveDepot) << name;
        break;
      }
      if (type == 3) streamDepotSeen_ = true;
      char* d = depots_->NewSlot(e);
      if (!d) break;
      depotLayout_->SetText(d, 0, name);
      depotLayout_->SetInt(d, 1, type);
    }
    l.FreeRecord(rec);
    if (e->IsFailure()) return;
  }

  // 3. Each of the last mapLimit lines of the map must select a revision.
  ProgressLog::Print(3, StrPtr("  Checking map."));
  // The smaller of the two counts: with the default limit of 1000, a map of 1500 lines has 1000
  // checked and the notice below printed, while a map of 40 lines is checked whole.
  int n = map_->LineCount() < source_->MapLimit() ? map_->LineCount() : source_->MapLimit();
  for (int i = 0; i < n && !e->IsFailure(); i++) {
    std::unique_ptr<PathMap> line = map_->LineMap(i);
    bool found = false;
    for (int table : {DBT_REV, DBT_REVSX}) {
      DbPipePtr p = source_->MapSelect(table, "REdfile", *line);
      char* rec = p->Layout().NewRecord();
      // One record is enough to show that the line selects something, so the pipe is not read
      // further, and the second table is tried only when the first gave nothing.
      found = p->Next(rec, e);
      p->Layout().FreeRecord(rec);
      if (found || e->IsFailure()) break;
    }
    if (!found && !e->IsFailure()) {
      e->Add(MsgKarvex::NoSuchFiles) << map_->LinePath(i);
    }
  }
  if (map_->LineCount() > n) {
    Error notice;
    notice.Add(MsgKarvex::MapCheckSkipped) << n;
    ProgressLog::Print(1, &notice);
  }
  if (e->IsFailure()) return;

  // A range past the source's changes is no error, but a target without
  // history is rarely what was meant.
  if (after_ != 0 || upto_ != 0) {
    int64_t highest = 0;
    bool holds = RangeHoldsChange(source_->Table(DBT_CHANGE), after_, upto_, &highest, e);
    if (e->IsFailure()) return;
    if (!holds && highest != 0) {
      // The warning has its own Error, so e does not fail and the split goes on.
      Error warning;
      warning.Add(MsgKarvex::RangeSelectsNoChange) << RangeText(after_, upto_) << static_cast<long long>(highest);
      Reporter().Report(&warning, REPORT_HEADER | REPORT_HOOK);
    }
  }

  // 4. The stream depots the map names, as one map.
  if (streamDepotSeen_) {
    ProgressLog::Print(3, StrPtr("  Building streams map."));
    streamsMap_ = std::make_unique<PathMap>();
    // Set before the first Insert, so that the depot lines are held under the same case rule as
    // the split map. streamsMap_ stays null when no stream depot was seen.
    streamsMap_->SetCaseMode(map_->Map().CaseMode());
    for (int i = 0; i < depots_->Count(); i++) {
      const char* d = depots_->Item(i);
      if (depotLayout_->GetInt(d, 1) != 3) continue;
      StrBuf line("//");
      line.Append(depotLayout_->GetText(d, 0));
      line.Append("/...");
      streamsMap_->Insert(line, StrPtr(), MapInclude);
    }
  }
}

// The pipe must deliver records in the target's layout: the one buffer is allocated from that
// layout, filled by the pipe and put unconverted. A record whose Put fails is not counted.
int64_t Splitter::Copy(DbPipe* pipe, DbTable* target, Error* e) {
  char* rec = target->Layout().NewRecord();
  int64_t n = 0;
  while (!e->IsFailure() && pipe->Next(rec, e)) {
    target->Put(rec, e);
    if (e->IsFailure()) break;
    n++;
  }
  target->Layout().FreeRecord(rec);
  return n;
}

void Splitter::ReportTable(const char* name, int64_t count, Error* e) {
  if (e->IsFailure()) return;
  // The messages are built only when they will be shown: verbosity 3 or 4 prints the table name, 5
  // and above the count as well.
  if (ProgressLog::Verbosity() > 2) {
    Error msg;
    msg.Add(MsgKarvex::SplitTable) << name;
    ProgressLog::Print(3, &msg);
  }
  if (ProgressLog::Verbosity() > 4) {
    Error msg;
    msg.Add(MsgKarvex::RecordsCopied) << static_cast<long long>(count);
    ProgressLog::Print(5, &msg);
  }
}

void Splitter::ReportTable(int number, int64_t count, Error* e) {
  ReportTable(DbCatalog::Table(number).name, count, e);
}
