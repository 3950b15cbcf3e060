/*
 * Writes lines to standard output when the process-wide verbosity reaches their level; errors are
 * formatted first, then printed as text.
 */
#include "support/progress.h"

#include <cstdio>

namespace {
int verbosity = 1;
}

int ProgressLog::Verbosity() { return verbosity; }
void ProgressLog::SetVerbosity(int level) { verbosity = level; }

void ProgressLog::Print(int level, const StrPtr& text) {
  if (verbosity < level) return;
  std::fwrite(text.Text(), 1, text.Length(), stdout);
  std::fputc('\n', stdout);
  // Flushed per line, so output shows promptly even through a pipe.
  std::fflush(stdout);
}

void ProgressLog::Print(int level, Error* e) {
  if (verbosity < level) return;
  StrBuf b;
  e->Format(&b, 0);
  Print(level, b);
  e->Reset();
}
