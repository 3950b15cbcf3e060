// Helpers shared by the database layer tests.
#pragma once

#include <string>

#include "support/casemode.h"

// Little-endian and stored-text builders for expected byte strings.
inline std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; i++) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}
inline std::string Z(const std::string& text) { return text + std::string(1, '\0'); }

// Sets the process case mode for one scope and restores it afterwards.
class CaseModeScope {
 public:
  explicit CaseModeScope(int mode) : mode_(CaseMode()), fixed_(CaseModeFixed()) {
    SetCaseMode(mode, false);
  }
  ~CaseModeScope() { SetCaseMode(mode_, fixed_); }

 private:
  int mode_;
  bool fixed_;
};
