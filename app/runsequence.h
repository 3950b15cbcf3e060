// The run sequence: the phases of a split, in order, after the command line
// has been validated.
#pragma once

#include "app/runoptions.h"
#include "support/error.h"

// Runs the split described by opts and returns the process exit status: 0
// after "Done.", -1 when a phase failed (its report is already written).
int RunSequence(const RunOptions& opts, Error* e);
