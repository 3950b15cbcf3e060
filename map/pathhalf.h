// One side of a map line: a path pattern compiled into cells.
//
// A pattern is a path with three kinds of wildcard:
//   "..."          any string, "/" included (slots 20, 21, 22 by order)
//   "*"            any string without "/" (slots 10, 11, ... by order)
//   "%%d"          any string without "/", positional: slot d (0 to 9)
// Every other byte is a literal cell ("/" has a kind of its own). The text is
// compiled into an array of cells ending with an end cell. Compilation never
// fails: any byte string gives cells; Validate() says whether the pattern is
// acceptable as a map line.
//
// Character comparison follows the pattern's case mode: 0 exact, 1 ASCII
// case-insensitive, -1 (or any other value) case-insensitive exactly when the
// process case mode (support/casemode.h) is not 0.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

enum MapCellKind : uint8_t {
  kMapEnd = 0,
  kMapChar = 1,
  kMapSlash = 2,
  kMapPositional = 3,
  kMapStar = 4,
  kMapDots = 5,
};

inline bool MapIsWild(int kind) { return kind >= kMapPositional; }

struct MapCell {
  char ch;          // the byte of a literal cell, '/' for a slash cell, 0 otherwise
  uint8_t kind;     // MapCellKind
  int8_t caseMode;  // the map's case mode when the cell was compiled
  int32_t slot;     // wildcard slot; -1 for cells that are not wildcards
};

// True when comparisons under caseMode fold ASCII letters.
bool MapFolds(int caseMode);

inline unsigned char MapFold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}
inline bool MapCharEq(bool fold, char a, char b) {
  return a == b || (fold && MapFold(static_cast<unsigned char>(a)) ==
                                MapFold(static_cast<unsigned char>(b)));
}

// What a match captured: for each wildcard of the matched pattern, in cell
// order, the half-open byte range [start, end) of the path. Also holds the
// scratch space of the matcher, so one object reused across matches makes
// them allocation-free.
class MapCaptures {
 public:
  int Count() const { return count_; }
  uint32_t Start(int w) const { return start_[w]; }
  uint32_t End(int w) const { return end_[w]; }
  const uint32_t* Starts() const { return start_.data(); }
  const uint32_t* Ends() const { return end_.data(); }

 private:
  friend class PathHalf;
  void Reset(int wildcards);
  int count_ = 0;
  std::vector<uint32_t> start_, end_;
  std::vector<uint8_t> failed_;  // (wildcard, position) pairs known to fail
};

class PathHalf {
 public:
  PathHalf() { Set(StrPtr(), -1); }
  PathHalf(const StrPtr& text, int caseMode) { Set(text, caseMode); }

  // Compiles text; any bytes are accepted.
  void Set(const StrPtr& text, int caseMode);
  // Re-stamps every cell with a new case mode.
  void SetCaseMode(int caseMode);

  const StrBuf& Text() const { return text_; }
  int CaseMode() const { return mode_; }
  // Cells 0 .. CellCount(); the last one is the end cell.
  int CellCount() const { return static_cast<int>(cells_.size()) - 1; }
  const MapCell& Cell(int i) const { return cells_[i]; }
  const MapCell* Cells() const { return cells_.data(); }

  // Number of cells (equally, of bytes) before the first wildcard.
  int FixedLen() const { return fixed_; }
  bool HasWild() const { return !wild_.empty(); }
  int WildCount() const { return static_cast<int>(wild_.size()); }
  // The first cell of the literal tail after the last wildcard.
  int TailStart() const { return tail_; }
  // Cell index of wildcard w (cell order).
  int WildCell(int w) const { return wild_[w]; }
  // Ordinal of the first wildcard with this slot, or -1.
  int FindSlot(int slot) const;
  // True when a "/" or "..." follows the fixed prefix before the end.
  bool SubdirAfterPrefix() const;

  // True iff path matches. On a match caps holds what each wildcard
  // captured: earlier wildcards take as much as they can. caps must not be
  // shared with a match still in use.
  bool Match(const StrPtr& path, MapCaptures* caps) const;

  // Appends to out this pattern with each wildcard replaced by the text that
  // the wildcard of the same slot in `from` captured: wildcard w of `from`
  // captured text[starts[w], ends[w]). A slot that `from` lacks expands to
  // nothing.
  void Expand(const PathHalf& from, const uint32_t* starts, const uint32_t* ends,
              const char* text, StrBuf* out) const;

  // Checks the pattern on its own (wildcard counts, duplicates,
  // juxtaposition, map.maxwild). Adds the first error found to e and returns
  // false; returns true and leaves e alone when the pattern is good.
  bool Validate(Error* e) const;
  // True iff both patterns use the same set of wildcard slots.
  bool SameSlots(const PathHalf& o) const;
  // True iff both compiled to the same cells (case mode ignored).
  bool SameCells(const PathHalf& o) const;

 private:
  bool MatchWalk(const StrPtr& path, bool fold, MapCaptures* caps) const;

  StrBuf text_;
  std::vector<MapCell> cells_;
  std::vector<int> wild_;
  int fixed_ = 0;
  int tail_ = 0;
  int mode_ = -1;
  bool dotsTail_ = false;  // the fixed prefix, then "..." and nothing more
};
