// The summary of a run: what each step took and did (from the run meter,
// support/runmeter.h), the archives copied and skipped, the fix file's
// repairs, the peak memory and the target's size.
//
// Armed once the run starts; written when it ends, however it ends: by
// Finish with the status the run returns, or, when the process exits from
// inside the run (a failure or a signal reported and ended there by
// ReportAndExit), with the status it exits with. Written once.
//   text  on standard error, after everything else the run printed
//   JSON  into the --summary file, the document the README describes
#pragma once

#include <string>

#include "support/error.h"

struct SummaryOptions {
  bool text = false;     // the text summary on standard error
  std::string jsonFile;  // empty: none
  std::string target;    // the target root, as given
};

class RunSummary {
 public:
  // Opens (creates or truncates) the JSON file now, so that a file that
  // cannot be written stops the run before it starts: false with the
  // system error in e. Makes ReportAndExit write the summary before the
  // process ends.
  static bool Arm(const SummaryOptions& options, Error* e);
  // Stops the progress display and writes the summary of a run that ends
  // with status; writes nothing when not armed or already written.
  static void Finish(int status);
};
