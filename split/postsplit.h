// Post-split actions: after a split with a change range, a consistency
// check over the target whose repairs are written, not applied, to the
// journal "karvex.fix" in the target root, for the administrator to replay.
#pragma once

#include "split/splitroot.h"
#include "support/error.h"

constexpr int kConsistencyChecks = 27;

// The name of check id's table A (second false) or B (second true).
const char* ConsistencyCheckTable(int id, bool second);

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
// (may be null) receives the records passed over.
void ConsistencyCheck(SplitRoot* root, const StrPtr& fixPath, int64_t counts[kConsistencyChecks],
                      ConsistencyUnchecked* unchecked, Error* e);

// Runs the checks over the target and writes karvex.fix. The checks'
// findings are reported as notices and do not fail e; a target root that
// cannot be entered or a fix file that cannot be created does.
void PostSplitActions(SplitRoot* target, Error* e);
