// karvex-db plan: what a split map would select, before the split.
//
//   plan SOURCE -m MAP [-A n] [-B n] [-Sletters] [--json]
//       (karvex's options, read as karvex reads them: tools/tooloptions.h)
//       Reads SOURCE read-only and writes nothing. Reports, per map line
//       (numbered from 1 like the split numbers them, comment and blank
//       lines counted), the files, revisions and archive bytes the line
//       decides (the newest matching line decides), lines that decide
//       nothing and lines shadowed by later lines; totals per depot; the
//       tables the -S letters add with their source record counts; with a
//       change range, the references the cut leaves dangling (a preview of
//       karvex.fix); every refusal the split would make, all at once; and an
//       estimate of the target's size. Text, or JSON with --json.
//       Status 0 when the split would accept the map, 1 when it would refuse
//       it (or on failure), 2 for a usage error.
//
//   plan SOURCE --targets FILE [karvex's options] [--json]
//       FILE: a targets file (app/targetsfile.h). Every map is loaded first
//       and every problem of every map reported at once. Then each target's
//       plan, in file order, and the depot files more than one target
//       selects: per pair of targets the count and the first files, in key
//       order. Status 0 when the split would accept every map, else 1.
//
// Each table is read once, in key order, and only counted: memory does not
// grow with the source.
#pragma once

#include "support/error.h"

int DbPlanCommand(char** args, Error* e);
