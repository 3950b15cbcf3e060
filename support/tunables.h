// The process-wide settings registry.
//
// 447 named integer settings in a fixed order (the first 47 are the debug
// categories, see debug.h) and 10 text settings. Values are given as text:
//
//   "3"                       every debug category set to 3
//   "db=2,map=5"              items name=value, applied in order
//   "dbopen.pagesize=16k"     k/K multiplies by the setting's unit, m/M by
//                             the unit squared
//   "rcs.nofsync"             a bare name is an item with an empty value (0)
//
// An item's value is raised to the minimum, lowered to the maximum and then
// raised to the next multiple of the step. Unknown names are ignored. Objects
// copy the values they need when they are created; a later change does not
// reach them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class Tunables {
 public:
  static constexpr int kDebugCount = 47;

  // The registry of this process.
  static Tunables& Get();

  int Count() const { return static_cast<int>(ints_.size()); }
  int Value(int index) const { return ints_[index].value; }
  // Value of a named integer setting; 0 for an unknown name.
  int Value(const char* name) const;
  // Text of a named string setting; empty when unset without a default.
  StrPtr Text(const char* name) const;
  bool WasSet(const char* name) const;
  // 0 no such setting, 1 integer, 2 text.
  int IsSetting(const char* name) const;
  // Index of an integer setting, or -1.
  int IndexOf(const char* name) const;
  const char* NameOf(int index) const { return ints_[index].name; }

  void Set(const StrPtr& text);
  // Applies one item "name=value" or "name".
  void SetItem(const StrPtr& item);
  // Sets one integer setting by index, with the bounds and step applied.
  void SetValue(int index, int64_t value);

  // Applies QXDEBUG from the environment: white-space separated words (at
  // most 50), each applied with Set.
  void LoadEnvironment();
  // Applies every line holding "=" of a settings file. Reports "open for
  // read" failures in e.
  void LoadFile(const char* path, Error* e);

  // Returns every setting to its default (for tests).
  void ResetAll();

 private:
  Tunables();
  struct IntSetting {
    const char* name;
    int def, minimum, maximum, step, unit;
    int value;
    int wasSet;
    int previous;
  };
  struct TextSetting {
    const char* name;
    const char* def;
    std::string value;
    bool wasSet;
  };
  std::vector<IntSetting> ints_;
  std::vector<TextSetting> texts_;
  // Sorted (name, index) pairs for look-up by name.
  std::vector<std::pair<const char*, int>> byName_;
};

// Inline: debug levels are read on every record compare.
inline Tunables& Tunables::Get() {
  static Tunables t;
  return t;
}

// Shorthand for Tunables::Get().Value(name).
inline int Tune(const char* name) { return Tunables::Get().Value(name); }
