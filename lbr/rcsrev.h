// RCS revision numbers: dot-separated decimal groups.
//
// Trunk revisions have two groups ("1.5"); a branch number has an odd count
// of groups and the revisions on it one more ("1.5.1" holds "1.5.1.3").
#pragma once

#include <cstdint>

#include "support/strbuf.h"

// How revision x relates to revision y (RcsRevCmp(x, y)).
enum RcsRevRel {
  RCS_EQUAL,      // same number
  RCS_MISMATCH,   // different branches, or y longer than x
  RCS_DOWN,       // x below y on the trunk (first or second group smaller)
  RCS_UP,         // x above y on the trunk
  RCS_ATBRANCH,   // x lies on a branch sprouting at y (even groups compared)
  RCS_NUMBRANCH,  // as ATBRANCH with an odd count of compared groups
  RCS_OUT,        // same branch, x further out (newer) than y
  RCS_IN,         // same branch, x nearer the trunk than y
};

// The name of a relation ("EQUAL", "MISMATCH", ...), for traces.
const char* RcsRevRelName(RcsRevRel r);

// Compares x with y group by group as decimal numbers (of any length). A zero
// group of y at an odd position (1st, 3rd, ...) is skipped. At the first group
// i (counted from 1 over x's groups) that differs: i <= 2 gives DOWN/UP,
// odd i > 2 MISMATCH, even i > 2 IN/OUT (x smaller/greater). When none
// differs: EQUAL if both end, MISMATCH if y has more groups, else ATBRANCH or
// NUMBRANCH for an even or odd count of compared groups.
RcsRevRel RcsRevCmp(const StrPtr& x, const StrPtr& y);

// The lookup hash of a revision number: per byte, h = (h << 4) ^ byte.
uint32_t RcsRevHash(const StrPtr& rev);

// Number of groups in a revision number ("1.2.3.4" has 4).
int RcsRevGroups(const StrPtr& rev);

// True iff rev is one or more non-empty decimal groups separated by dots.
bool RcsRevValid(const StrPtr& rev);
