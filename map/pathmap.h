// Path maps: ordered lists of pattern pairs that decide whether a path is
// mapped and what it maps to.
//
// A map relates paths on its left side (0) to paths on its right side (1)
// through lines, each a pair of patterns (see pathhalf.h) and a type:
//
//   type  symbol  meaning
//   0     ' '     include
//   1     '-'     exclude: paths it matches are unmapped
//   2     '+'     overlay; an include for single-result lookup
//   3     '$'     as type 2; duplicate detection compares its text
//   4     '@'     an include for single-result lookup
//   5     '&'     matches without hiding older lines
//
// Lines are kept newest first: index 0 of Get() is the line inserted last.
// Each line carries its position, 0 for the first line inserted, counting
// up. Among the lines whose pattern on a side matches a path, the newest
// decides (see Check()).
//
// Lifetimes: entries returned by Get/Check/Translate stay valid until the
// map is next changed. Lookups are const but build the per-side index on
// first use; a map must not be used from two threads at once.
#pragma once

#include <memory>
#include <vector>

#include "map/pathhalf.h"
#include "support/error.h"
#include "support/strbuf.h"

enum MapType {
  MapInclude = 0,
  MapExclude = 1,
  MapOverlay = 2,
  MapDollar = 3,
  MapAt = 4,
  MapAnd = 5,
};

enum MapSide { MapLeft = 0, MapRight = 1 };

class MapIndex;

class PathMapEntry {
 public:
  int Type() const { return type_; }
  int Position() const { return position_; }
  const PathHalf& Half(int side) const { return half_[side & 1]; }
  const PathHalf& Left() const { return half_[0]; }
  const PathHalf& Right() const { return half_[1]; }
  // The type's dump symbol, one of " -+$@&".
  char Symbol() const;

 private:
  friend class PathMap;
  int type_ = MapInclude;
  int position_ = 0;
  PathHalf half_[2];
};

class PathMap {
 public:
  static constexpr int kDefaultDupWindow = 8;

  PathMap();
  ~PathMap();
  PathMap(const PathMap& o);
  PathMap& operator=(const PathMap& o);

  // Removes every line and the join state; keeps the case mode.
  void Clear();
  // Makes this map a copy of o (lines, case mode, flags, join state).
  void Copy(const PathMap& o);

  // Adds a line as the newest. Patterns are not validated: any bytes are
  // accepted and lookups stay safe, but a bad pattern may never match as
  // its author meant. Types outside 0..5 are taken as 0.
  void Insert(const StrPtr& left, const StrPtr& right, int type = MapInclude);
  // Validates both patterns and their wildcard slots (ValidateLine), then
  // inserts. On a bad pattern adds the error to e, returns false and leaves
  // the map unchanged. Does nothing and returns false when e already fails.
  bool InsertChecked(const StrPtr& left, const StrPtr& right, int type, Error* e);
  // The same for a one-sided map: validates left alone and inserts it with
  // an empty right side.
  bool InsertCheckedLeft(const StrPtr& left, int type, Error* e);
  // Inserts unless one of the newest DupWindow() lines has the same type and
  // the same compiled patterns on both sides (for types 2 and 3: the same
  // texts). Returns true when the line was added.
  bool InsertNoDups(const StrPtr& left, const StrPtr& right, int type = MapInclude);
  // Derives a line from two concrete paths that name the same file on both
  // sides (their longest common tail becomes a wildcard) and inserts it
  // unless duplicate.
  void InsertByExample(const StrPtr& leftPath, const StrPtr& rightPath);

  // 0 case-sensitive, 1 ASCII case-insensitive, -1 follow the process case
  // mode (the default). Applies to every line, present and future.
  void SetCaseMode(int mode);
  int CaseMode() const { return caseMode_; }
  void SetDupWindow(int lines) { dupWindow_ = lines < 0 ? 0 : lines; }
  int DupWindow() const { return dupWindow_; }

  int Count() const { return static_cast<int>(lines_.size()); }
  // Line i, 0 the newest; nullptr when i is out of range.
  const PathMapEntry* Get(int i) const;
  // Line by position (0 the oldest); nullptr when out of range.
  const PathMapEntry* AtPosition(int position) const;

  // A new map with left and right of every line swapped.
  std::unique_ptr<PathMap> Reverse() const;
  // A new map without the lines of the given type.
  std::unique_ptr<PathMap> CopyWithout(int type) const;

  // Checks every pattern of a side on its own (PathHalf::Validate). Returns
  // false with the first error added to e.
  bool ValidateSide(int side, Error* e) const;
  // Checks both patterns of a line and that they use the same wildcard
  // slots. Returns false with the first error added to e.
  static bool ValidateLine(const StrPtr& left, const StrPtr& right, Error* e);

  // The line that decides path on side, or nullptr when path is unmapped.
  // The newest matching line decides; an exclude unmaps. '&' lines do not
  // end the search: leading '&' matches are passed over, the first later
  // match decides unless it is an exclude, in which case (or when there is
  // none) the first '&' match does.
  const PathMapEntry* Check(int side, const StrPtr& path) const;
  // As Check; on a mapped path also sets *out to the path translated to the
  // other side (the winning line's other pattern with each wildcard replaced
  // by what the same slot captured). *out is left alone when unmapped.
  const PathMapEntry* Translate(int side, const StrPtr& path, StrBuf* out) const;

  // The paths selected by both a (on sideA) and b (on sideB), keeping a's
  // two sides. On overflow the result is empty with JoinError() set.
  static std::unique_ptr<PathMap> Join(const PathMap& a, int sideA, const PathMap& b, int sideB);
  // A map from a's other side to b's other side through the paths that
  // a's sideA and b's sideB have in common.
  static std::unique_ptr<PathMap> Compose(const PathMap& a, int sideA, const PathMap& b,
                                          int sideB);
  // Whether a one-line include map of pattern, joined with m on side, holds
  // a line that is not an exclude.
  static bool Intersects(const PathMap& m, int side, const StrPtr& pattern);
  // Whether a joined with b (a on sideA, b on sideB) holds such a line.
  static bool Intersects(const PathMap& a, int sideA, const PathMap& b, int sideB);
  // Whether some path is mapped on side: some line that is not an exclude
  // lies not wholly under one newer exclude. A line that only several
  // excludes hide together counts as mapping a path, as one whose cover
  // cannot be told (a join that overflows).
  bool MapsAnyPath(int side) const;
  // Rewrites the map so that overlapping positive lines no longer overlap:
  // for each line that is not an exclude, every newer line of type 0, 1, 4
  // or 5 is intersected with it on both sides (for a newer '&' line, its
  // right side stands for its left) and the intersections are inserted as
  // excludes right above the line. Every other line stays, in its order, so
  // single-result lookups of maps without '&' lines give what they gave.
  void Disambiguate();

  // Appends the dump: "map <title>: <n> items, joinError <0|1>, emptyReason
  // <code>" and one "\t<symbol> <left> -> <right>" line per line, newest
  // first, or oldest first when unordered.
  void DumpTo(const char* title, bool unordered, StrBuf* out) const;
  // The same through the debug channel.
  void Dump(const char* title, bool unordered = false) const;

  bool HasPositive() const { return hasPositive_; }
  bool HasOverlay() const { return hasOverlay_; }
  bool HasDollar() const { return hasDollar_; }
  bool HasAnds() const { return hasAnds_; }
  bool JoinError() const { return joinError_; }
  // The message explaining why a joined map came out empty, or nullptr.
  const MessageDef* EmptyReason() const { return emptyReason_; }
  void SetEmptyReason(const MessageDef* reason) { emptyReason_ = reason; }

  // The index of a side, built when missing or stale.
  const MapIndex& Index(int side) const;

 private:
  friend class MapJoiner;
  PathMapEntry* Add(const StrPtr& left, const StrPtr& right, int type);
  void Changed();
  void SetFlags(int type);
  // The deciding line; caps then hold its captures.
  const PathMapEntry* Lookup(int side, const StrPtr& path) const;
  // Reverses the line order and renumbers positions.
  void ReverseOrder();
  // Sets the join error: empties the map and sets the reason.
  void FailJoin();

  std::vector<std::unique_ptr<PathMapEntry>> lines_;  // oldest first
  int caseMode_ = -1;
  int dupWindow_ = kDefaultDupWindow;
  bool hasPositive_ = false;
  bool hasOverlay_ = false;
  bool hasDollar_ = false;
  bool hasAnds_ = false;
  bool joinError_ = false;
  const MessageDef* emptyReason_ = nullptr;
  mutable std::unique_ptr<MapIndex> index_[2];
  mutable MapCaptures caps_;
  mutable std::vector<int> scratch_;
};
