// Post-split actions: after a split with a change range, a consistency
// check over the target whose repairs are written, not applied, to the
// journal "karvex.fix" in the target root, for the administrator to replay.
#pragma once

#include "split/splitroot.h"
#include "support/error.h"

constexpr int kConsistencyChecks = 27;

// The name of check id's table A (second false) or B (second true).
const char* ConsistencyCheckTable(int id, bool second);

// Runs the consistency checks, in order, over the tables of root (a split's
// target, or any root opened read-only), with the root as the working
// directory while they run. counts[id] receives check id's number of
// inconsistencies, or -1 when its table A has no file and it did not run.
// With a fix path (relative to the root, or absolute) the repairs are
// written there as a journal with its header; without one they are only
// counted. The checks' findings are reported as notices and do not fail e;
// a root that cannot be entered or a fix file that cannot be created does.
// sink, when given, is told of every repair record as it is written.
class RepairSink {
 public:
  virtual ~RepairSink() = default;
  // check: the check's id; kind: 0 put, 3 delete; rec: a record of layout.
  virtual void Repair(int check, int table, int kind, const DbRecordIo& layout, const char* rec) = 0;
};
void ConsistencyCheck(SplitRoot* root, const StrPtr& fixPath, int64_t counts[kConsistencyChecks], Error* e,
                      RepairSink* sink = nullptr);

// Runs the checks over the target and writes karvex.fix. The checks'
// findings are reported as notices and do not fail e; a target root that
// cannot be entered or a fix file that cannot be created does.
void PostSplitActions(SplitRoot* target, Error* e);
