/*
 * Writes progress lines to standard output when the verbosity reaches their level, and starts a
 * run meter step for a heading even when nothing is printed. Each line goes out under a
 * RunMeter::Printing guard, which keeps it apart from the meter's status line.
 */
#include "support/progress.h"

#include <cstdio>
#include <string>

#include "support/runmeter.h"

namespace {
int verbosity = 1;
}

int ProgressLog::Verbosity() { return verbosity; }
void ProgressLog::SetVerbosity(int level) { verbosity = level; }

void ProgressLog::Print(int level, const StrPtr& text) {
  if (verbosity < level) return;
  RunMeter::Printing p;
  std::fwrite(text.Text(), 1, text.Length(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void ProgressLog::Step(int level, const StrPtr& text, const char* name) {
  std::string n = name ? name : std::string(text.Text(), text.Length());
  if (!name) {
    // The size tests keep the name from coming out empty: "-- x --" has 7 characters and gives
    // "x", while "-- --" stays whole.
    if (n.size() > 6 && n.compare(0, 3, "-- ") == 0 && n.compare(n.size() - 3, 3, " --") == 0)
      n = n.substr(3, n.size() - 6);
    else if (n.size() > 3 && n.compare(n.size() - 3, 3, "...") == 0)
      n.resize(n.size() - 3);
  }
  RunMeter::Step(n);
  Print(level, text);
}

void ProgressLog::Print(int level, Error* e) {
  if (verbosity < level) return;
  StrBuf b;
  e->Format(&b, 0);
  Print(level, b);
  e->Reset();
}
