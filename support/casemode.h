// The process-wide case mode of key comparison.
//
//   0  case-sensitive
//   1  case-insensitive (the default)
//   2  case-insensitive, with a case-sensitive tie-break
//
// Without -C the mode starts as 1 and the first table opened whose file
// records a case order decides it; with -C it is fixed, and a table whose
// stored order differs fails to open.
#pragma once

int CaseMode();
bool CaseModeFixed();
// Sets the mode; `fixed` marks it as given on the command line.
void SetCaseMode(int mode, bool fixed);
