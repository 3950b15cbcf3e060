// karvex-db check: the consistency checks of a ranged split, on any root.
//
//   check ROOT [--fix FILE]
//       Opens ROOT read-only and runs the 27 cross-table checks over it,
//       with the same repairs and messages as after a ranged split. Prints
//       one line per check with its count of inconsistencies, and the
//       opened files of partitioned clients it could not check, counted
//       apart from them. With --fix,
//       writes the repairs to FILE as a journal (header included) for
//       replay. Status 0 when no check finds anything, 1 when one does or
//       on failure, 2 for a usage error.
#pragma once

#include "support/error.h"

int DbCheckCommand(char** args, Error* e);
