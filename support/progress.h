// Progress lines on standard output, gated by one process-wide verbosity.
//
// Levels: 0 the command echo, banner and "Done."; 1 phase headings and
// notices; 3 pre-split check steps and per-table lines; 5 record counts, the
// split map dump and the depot list. A line is printed when the verbosity is
// at least its level.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

class ProgressLog {
 public:
  static int Verbosity();
  static void SetVerbosity(int level);
  static bool Enabled(int level) { return Verbosity() >= level; }

  // Prints text and a newline when the verbosity reaches level.
  static void Print(int level, const StrPtr& text);
  // A step heading: printed as Print prints it, and the start of a step of
  // the run meter (support/runmeter.h), whatever the verbosity. The step is
  // named by the text without its "-- " and " --" or "..." dressing, or by
  // name when given.
  static void Step(int level, const StrPtr& text, const char* name = nullptr);
  // When the verbosity reaches level: prints e formatted newest first as one
  // line and resets it. Otherwise leaves e untouched.
  static void Print(int level, Error* e);
};
