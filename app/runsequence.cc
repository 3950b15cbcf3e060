#include "app/runsequence.h"

#include "support/msgkarvex.h"

int RunSequence(const RunOptions& opts, Error* e) {
  // The database split engine has not landed in this build: say so and fail
  // rather than print "Done." over an empty target.
  e->Add(MsgKarvex::SplitUnavailable) << opts.targetRoot;
  Reporter().ReportAndExit(e);
  return -1;
}
