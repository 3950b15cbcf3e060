// Post-split actions: after a split with a change range, a consistency
// check over the target whose repairs are written, not applied, to the
// journal "karvex.fix" in the target root, for the administrator to replay.
#pragma once

#include <cstdint>

#include "split/splitroot.h"
#include "support/error.h"
#include "support/strbuf.h"

constexpr int kConsistencyChecks = 27;

// The name of check id's table A (second false) or B (second true).
const char* ConsistencyCheckTable(int id, bool second);

// What decides whether a record's end at a file revision stands: the
// revision, and the type of the file's depot. The checks look in the root
// they check (with their repairs so far); a preview of a split looks in the
// source for what the split will write.
class RevisionEnds {
 public:
  // Whether revision rev of file is in db.rev or db.revtx.
  virtual bool HasRevision(const StrPtr& file, int64_t rev, Error* e) = 0;
  // The type of the depot named, or -1 when there is no such depot.
  virtual int64_t DepotType(const StrPtr& depot, Error* e) = 0;

 protected:
  ~RevisionEnds() = default;
};

// Whether a record's end at file#rev dangles: no such revision, and the
// file outside remote and forms (type 2) depots, whose files have none to
// stand on. The checks of have and integration records (3 to 7) delete a
// record whose checked end dangles.
bool EndDangles(const StrPtr& file, int64_t rev, RevisionEnds* ends, Error* e);

// The check that deletes a db.integed record from ffile#frev into
// tfile#trev: 4 when its source end dangles, else 5 when its target end
// does, else -1. Check 5 reads the table with check 4's deletes applied, so
// a record with both ends dangling is deleted, and counted, once.
int DanglingIntegrationCheck(const StrPtr& ffile, int64_t frev, const StrPtr& tfile, int64_t trev,
                             RevisionEnds* ends, Error* e);

// Records a check had to pass over without checking them: the opened files
// of clients whose have list is partitioned (check 12), when the partition
// holding that list cannot be located. They are neither faults nor
// repaired, and counted apart.
struct ConsistencyUnchecked {
  int64_t records = 0;
  int64_t clients = 0;
};

// Runs the consistency checks, in order, over the tables of root (a split's
// target, or any root opened read-only), with the root as the working
// directory while they run. counts[id] receives check id's number of
// inconsistencies, or -1 when its table A has no file and it did not run.
// With a fix path (relative to the root, or absolute) the repairs are
// written there as a journal with its header; without one they are only
// counted. The checks' findings, and each client whose opened files could
// not be checked, are reported as notices and do not fail e; a root that
// cannot be entered or a fix file that cannot be created does. unchecked
// (may be null) receives the records passed over; sink (may be null) is
// told of every repair record as it is written.
class RepairSink {
 public:
  virtual ~RepairSink() = default;
  // check: the check's id; kind: 0 put, 3 delete; rec: a record of layout.
  virtual void Repair(int check, int table, int kind, const DbRecordIo& layout, const char* rec) = 0;
};
void ConsistencyCheck(SplitRoot* root, const StrPtr& fixPath, int64_t counts[kConsistencyChecks],
                      ConsistencyUnchecked* unchecked, RepairSink* sink, Error* e);

// Runs the checks over the target and writes karvex.fix. The checks'
// findings are reported as notices and do not fail e; a target root that
// cannot be entered or a fix file that cannot be created does.
void PostSplitActions(SplitRoot* target, Error* e);
