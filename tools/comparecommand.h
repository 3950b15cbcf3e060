// karvex-db compare: proves a finished split target against its source.
//
//   compare SOURCE TARGET -m MAP [-A n] [-B n] [-C n] [-S letters] [-z] [--manifest FILE]
//       Reads SOURCE and TARGET read-only. The records the source and map
//       select are derived by running the split itself (karvex -a, from the
//       directory of this program) into a temporary root made with mkdtemp
//       under TMPDIR; then, table by table, that root's records are set
//       against the target's: counts and the first differences. Every
//       revision of the target with stored content must have its archive in
//       the target, read through the librarian of its kind, with the MD5 of
//       the source archive's content and, where the record carries one and
//       the type expands no keywords, of REdigest. With a change range the
//       target's karvex.fix must bring it to a state the consistency checks
//       accept (replayed into a temporary copy of the target's tables). The
//       temporary root is removed at the end. --manifest writes every
//       table's record count and digest and every archive file's digest.
//       Status 0 when everything matches, 1 otherwise (with a report) or on
//       failure, 2 for a usage error.
#pragma once

#include "support/error.h"

int DbCompareCommand(char** args, Error* e);
