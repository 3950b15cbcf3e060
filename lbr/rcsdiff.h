// Line difference and RCS edit scripts.
//
// RcsDiff compares two texts line by line (a line is its bytes up to and
// including "\n"; the last line may lack it) with Myers' linear-space
// algorithm: for a region of the two texts the middle snake is searched by
// extending furthest-reaching paths forward from the region's start and
// backward from its end, one edit cost at a time. The cost searched per
// region is limited to max(42, min(h, diff.slimit1 / h)), h being half the
// sum of the two line counts; past it the region is split at its midpoint.
// The matching runs found are then extended forward over equal lines and
// merged, and the gaps between them become the commands of an edit script.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

struct RcsMatch {
  int64_t x;  // first line of the run in the base text (0-based)
  int64_t y;  // first line of the run in the other text
  int64_t n;  // length of the run
};

class RcsDiff {
 public:
  // Compares base with other. Both views must stay valid until the script is
  // written.
  RcsDiff(const StrPtr& base, const StrPtr& other);

  // Computes the matching runs.
  void Compute();
  const std::vector<RcsMatch>& Matches() const { return matches_; }

  // Appends the edit script turning base into other to *out: per change
  // "d<first> <count>\n" for deleted base lines, then "a<after> <count>\n"
  // followed by the inserted lines. Returns the number of commands.
  // REQUIRES: Compute() was called.
  int WriteScript(StrBuf* out) const;

  // The lines of a text (views into it).
  static void SplitLines(const StrPtr& text, std::vector<StrPtr>* lines);

 private:
  void Compare(int64_t x0, int64_t x1, int64_t y0, int64_t y1);
  void Split(int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t* xm, int64_t* ym);
  void Record(int64_t x, int64_t y, int64_t n);
  void ExtendRuns();

  std::vector<StrPtr> a_, b_;      // lines
  std::vector<int32_t> ia_, ib_;  // line identities (equal lines, equal ids)
  std::vector<int64_t> fwd_, bwd_;
  int64_t diagOff_ = 0;
  int64_t maxCost_ = 0;
  std::vector<RcsMatch> matches_;
};

// Makes the edit script that turns base into other. Returns the number of
// commands (the change count). Never fails for texts in memory.
int RcsMakeScript(const StrPtr& base, const StrPtr& other, StrBuf* script);
