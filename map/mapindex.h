// The per-side search index of a PathMap.
//
// The lines are sorted by their fixed prefix on the side (the literal cells
// before the first wildcard; compared byte by byte under the map's case
// rules, a prefix that ends sorts before one that goes on) and, for equal
// prefixes, newer first. The distinct prefixes ("keys", folded to lower case
// when the map compares without case) form a sorted array in which every key
// points to its parent: the longest other key that is a prefix of it.
//
// A line can match a path only when its fixed prefix is a prefix of the
// path. Lookups find the keys that are prefixes of a path through a hash
// table of the keys: one pass over the path computes the hash of each of its
// prefixes whose length is the length of some key, and each such prefix is
// probed once. The cost is bounded by the path's length and the number of
// distinct key lengths, not by the number of lines. The lookup then visits
// only the lines of the keys found, newest first, and stops at the line that
// decides the path: the precedence rule applied to every line gives the same
// answer, because every skipped line cannot match.
//
// Joins ask for the lines whose prefix is compatible with a pattern's prefix
// (one a prefix of the other). Those are found in the sorted key array: the
// keys that are prefixes of a text are the key s found by binary search (the
// greatest key not after the text) and those of its ancestors no longer than
// the common prefix of s and the text (any key that is a prefix of the text
// lies between itself and the text in the order, so it is a prefix of s as
// well); the keys that extend the text follow it in one run.
//
// An index is built for one state of its map and must be dropped on any
// change of the map's lines or case mode (PathMap does this).
#pragma once

#include <cstdint>
#include <vector>

#include "support/strbuf.h"

class PathMap;
class PathMapEntry;

class MapIndex {
 public:
  // Builds the index of map's side (0 left, 1 right). map must outlive it.
  MapIndex(const PathMap& map, int side);

  int Side() const { return side_; }
  // The fold flag the keys were built with; an index whose fold differs
  // from the map's current one is stale.
  bool Fold() const { return fold_; }
  // Lines in sorted order.
  const std::vector<const PathMapEntry*>& Sorted() const { return sorted_; }

  // Iteration, newest first, over the positions of the lines whose fixed
  // prefix is a prefix of path. Seek starts it (the index keeps the cursor:
  // one iteration at a time); Next returns -1 when done.
  void Seek(const StrPtr& path) const;
  int Next() const;

  // Appends the positions of every line whose fixed prefix is a prefix of
  // text or has text as a prefix (the lines a pattern with this fixed prefix
  // could intersect), newest first.
  void Compatible(const StrPtr& text, std::vector<int>* out) const;

 private:
  struct Key {
    uint32_t off, len;   // text in keys_
    int parent;          // index of the longest key that is a prefix, or -1
    uint32_t first, end; // its line positions in byKey_ (newest first)
  };
  int Compare(const Key& k, const char* s, uint32_t n) const;
  uint32_t CommonLen(const Key& k, const char* s, uint32_t n) const;
  int Floor(const char* s, uint32_t n) const;
  void Probe(uint32_t len, uint64_t hash, const char* s) const;
  void BuildHash();
  void AncestorsOf(const StrPtr& text, bool properOnly, std::vector<int>* keys) const;

  struct Run {
    const int* at;
    const int* end;
  };
  mutable std::vector<Run> runs_;
  // The last Seek: the start of its path that decided which keys are its
  // prefixes (its first bytes up to the longest key length) and the runs
  // found, before Next moved them. Lookups of paths in key order mostly
  // share that start, and then the same keys.
  mutable StrBuf soughtHead_;
  mutable std::vector<Run> sought_;
  mutable bool hasSought_ = false;
  mutable std::vector<int> scratchKeys_;
  int side_;
  bool fold_;
  std::vector<const PathMapEntry*> sorted_;
  StrBuf keys_;
  std::vector<Key> keyList_;
  std::vector<int> byKey_;
  std::vector<uint64_t> keyHash_;   // per key
  std::vector<uint32_t> lengths_;   // distinct key lengths, ascending
  std::vector<int32_t> table_;      // open addressing: key index or -1
  uint64_t mask_ = 0;
};

// Orders two lines by their fixed prefix on a side (the sort order above,
// position aside): <0, 0 or >0.
int MapComparePrefix(const PathMapEntry& a, const PathMapEntry& b, int side, bool fold);
