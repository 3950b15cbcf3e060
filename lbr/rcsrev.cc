/*
 * Handles revision numbers as text, group by group, without converting them to integers, so a
 * group may have any number of digits. RcsRevCmp walks both numbers with a Groups cursor each and
 * decides at the first group that differs. Hashing, counting and validating scan the bytes
 * directly.
 */
#include "lbr/rcsrev.h"

namespace {

// A cursor over the groups of a revision number.
struct Groups {
  const char* p;
  const char* end;
  int pos = 0;  // 1-based position of the group last taken

  explicit Groups(const StrPtr& s) : p(s.Text()), end(s.Text() + s.Length()) {}
  bool Done() const { return p >= end; }
  // Takes the next group: its digits without leading zeros.
  StrPtr Next() {
    const char* s = p;
    while (p < end && *p != '.') p++;
    const char* e = p;
    if (p < end) p++;  // the dot
    pos++;
    while (s + 1 < e && *s == '0') s++;
    return StrPtr(s, static_cast<uint32_t>(e - s));
  }
};

bool IsZero(const StrPtr& g) { return g.Length() == 0 || (g.Length() == 1 && g[0] == '0'); }

// Numeric comparison of two digit strings without leading zeros.
int CompareGroup(const StrPtr& a, const StrPtr& b) {
  // Without leading zeros the longer group is the larger number, so 10 sorts after 9; byte order
  // alone would put it before.
  if (a.Length() != b.Length()) return a.Length() < b.Length() ? -1 : 1;
  return a.Compare(b);
}

}  // namespace

const char* RcsRevRelName(RcsRevRel r) {
  static const char* const kNames[] = {"EQUAL", "MISMATCH", "DOWN", "UP",
                                       "ATBRANCH", "NUMBRANCH", "OUT", "IN"};
  return kNames[r];
}

RcsRevRel RcsRevCmp(const StrPtr& x, const StrPtr& y) {
  Groups gx(x), gy(y);
  int compared = 0;
  for (;;) {
    StrPtr b;
    bool yDone = true;
    while (!gy.Done()) {
      b = gy.Next();
      if (gy.pos % 2 == 1 && IsZero(b)) continue;  // skipped zero group
      yDone = false;
      break;
    }
    if (gx.Done()) return yDone ? RCS_EQUAL : RCS_MISMATCH;
    if (yDone) return compared % 2 == 0 ? RCS_ATBRANCH : RCS_NUMBRANCH;
    StrPtr a = gx.Next();
    compared++;
    int c = CompareGroup(a, b);
    if (c == 0) continue;
    if (compared <= 2) return c < 0 ? RCS_DOWN : RCS_UP;
    if (compared % 2 == 1) return RCS_MISMATCH;
    return c < 0 ? RCS_IN : RCS_OUT;
  }
}

uint32_t RcsRevHash(const StrPtr& rev) {
  uint32_t h = 0;
  for (uint32_t i = 0; i < rev.Length(); i++) h = (h << 4) ^ static_cast<unsigned char>(rev[i]);
  return h;
}

int RcsRevGroups(const StrPtr& rev) {
  if (rev.Empty()) return 0;
  int n = 1;
  for (uint32_t i = 0; i < rev.Length(); i++) n += rev[i] == '.';
  return n;
}

bool RcsRevValid(const StrPtr& rev) {
  if (rev.Empty()) return false;
  // True while the current group has a digit, which rejects ".1", "1..2" and "1.".
  bool digit = false;
  for (uint32_t i = 0; i < rev.Length(); i++) {
    char c = rev[i];
    if (c >= '0' && c <= '9') { digit = true; continue; }
    if (c != '.' || !digit) return false;
    digit = false;
  }
  return digit;
}
