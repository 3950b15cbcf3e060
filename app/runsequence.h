// The run sequence: the phases of a split, in order, after the command line
// has been validated.
#pragma once

#include "app/runoptions.h"
#include "support/error.h"
#include "support/rootclaim.h"

// Runs the split described by opts into the target that claim holds, and
// returns the process exit status: 0 after "Done." (the claim finished: the
// target is complete and synced), 1 when the source's depot root overlaps
// the target, -1 when a phase failed (its report is already written). A
// failure before the target's tables are created leaves the target as the
// claim found it; a later one leaves it marked incomplete.
int RunSequence(const RunOptions& opts, RootClaim* claim, Error* e);
