// Post-split actions: after a split with a change range, a consistency
// check over the target whose repairs are written, not applied, to the
// journal "karvex.fix" in the target root, for the administrator to replay.
#pragma once

#include "split/splitroot.h"
#include "support/error.h"

// Runs the checks over the target and writes karvex.fix. The checks'
// findings are reported as notices and do not fail e; a target root that
// cannot be entered or a fix file that cannot be created does.
void PostSplitActions(SplitRoot* target, Error* e);
