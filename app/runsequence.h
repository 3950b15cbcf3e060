// The run sequence: the phases of a split, in order, after the command line
// has been validated.
#pragma once

#include "app/runoptions.h"
#include "support/error.h"

// Runs the split described by opts and returns the process exit status: 0
// after "Done." (the target is complete and synced); 1 when the target turns
// out to be taken (the source's depot root or the archive tree of one of
// its depots overlaps it, another run claimed it, it holds a database or
// any other entry); -1 when a phase failed (its report is already
// written). The target is claimed (support/rootclaim.h) once the source is
// open and the map loaded, before anything is written to it: a failure
// before the target's tables are created leaves the target as it was, a
// later one leaves it marked incomplete. The marker records the options
// and the phases finished (app/runrecord.h); with opts.resume the run takes
// over a target that a run with the same options left incomplete and goes
// on from what it finished, returning 1 when the target holds no such run.
int RunSequence(const RunOptions& opts, Error* e);

// True, with "Target directory '%path%' already contains a database!" in e,
// when target holds db.counters.
bool TargetHasDatabase(const StrPtr& target, Error* e);

// True, with "Target directory '%target%' is not empty: ..." (naming a few
// of its entries) in e, when the directory target holds any entry but the
// claim's marker; true with the system error when it cannot be listed.
// False for a target that does not exist or is no directory.
bool TargetNotEmpty(const StrPtr& target, Error* e);
