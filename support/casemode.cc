/*
 * Keeps the process-wide mode and its fixed flag, which SetCaseMode replaces together.
 */
#include "support/casemode.h"

namespace {
int caseMode = 1;
bool caseFixed = false;
}  // namespace

int CaseMode() { return caseMode; }
bool CaseModeFixed() { return caseFixed; }
void SetCaseMode(int mode, bool fixed) {
  caseMode = mode;
  caseFixed = fixed;
}
