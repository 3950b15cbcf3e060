// The fixed strings of one side of a map.
//
// Every path that a line can match starts with the line's fixed prefix (the
// literal text before its first wildcard). MapStrings reduces the prefixes of
// a side's lines that are not excludes to a short sorted list in which no
// string is a prefix of a later one: a table whose keys are paths need only
// be read in the key ranges that start with one of the strings. Each string
// carries a flag: true when, in some line it stands for, a "/" or "..."
// follows the prefix, i.e. the line can reach below the string's directory.
//
// Strings come in the side's sort order (the map's case rules; under a
// case-insensitive map, a string stands for every spelling that folds to
// it). A map with no line other than excludes has no strings.
#pragma once

#include <vector>

#include "support/strbuf.h"

class PathMap;

class MapStrings {
 public:
  MapStrings() = default;
  MapStrings(const PathMap& map, int side) { Build(map, side); }

  // Computes the strings of map's side (0 left, 1 right), replacing any
  // held before. map is not referenced afterwards.
  void Build(const PathMap& map, int side);

  int Count() const { return static_cast<int>(items_.size()); }
  // String i (0 <= i < Count()); valid until the next Build or the
  // object's end. Its Text() is NUL-terminated.
  StrPtr Get(int i) const { return StrPtr(text_.Text() + items_[i].off, items_[i].len); }
  // True when a "/" or "..." follows string i in some line of its group.
  bool HasSubdirs(int i) const { return items_[i].subdirs; }
  // True when the map's comparisons fold ASCII case.
  bool Folded() const { return fold_; }

 private:
  struct Item {
    uint32_t off, len;
    bool subdirs;
  };
  StrBuf text_;
  std::vector<Item> items_;
  bool fold_ = false;
};
