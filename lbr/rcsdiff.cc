/*
 * Turns two texts into an RCS edit script. Lines are first replaced by integer ids, so the search
 * compares ints; Compare then trims the equal ends off a region, has Split choose a point in it
 * and recurses on both parts. The runs gather in matches_ in rising order of both texts,
 * ExtendRuns lengthens and merges them, and WriteScript turns the gaps between them into commands.
 * Without a prior Compute the run list is empty, and the script would replace the whole base.
 */
#include "lbr/rcsdiff.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "support/tunables.h"

// "a\nb" gives "a\n" and "b"; a final newline adds no empty line, and an empty text gives no
// lines.
void RcsDiff::SplitLines(const StrPtr& text, std::vector<StrPtr>* lines) {
  const char* p = text.Text();
  const char* end = text.End();
  while (p < end) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl + 1 : end;
    lines->emplace_back(p, static_cast<uint32_t>(stop - p));
    p = stop;
  }
}

RcsDiff::RcsDiff(const StrPtr& base, const StrPtr& other) {
  SplitLines(base, &a_);
  SplitLines(other, &b_);
  std::unordered_map<std::string_view, int32_t> ids;
  ids.reserve(a_.size() + b_.size());
  // Both texts draw ids from one map, so base "x\ny\n" becomes 0, 1 and other "y\n" becomes 1. A
  // last line lacking its newline gets a different id from the same line with one.
  auto idOf = [&ids](const StrPtr& l) {
    auto it = ids.emplace(l.View(), static_cast<int32_t>(ids.size()));
    return it.first->second;
  };
  ia_.reserve(a_.size());
  ib_.reserve(b_.size());
  for (const StrPtr& l : a_) ia_.push_back(idOf(l));
  for (const StrPtr& l : b_) ib_.push_back(idOf(l));
}

void RcsDiff::Compute() {
  int64_t n = static_cast<int64_t>(ia_.size());
  int64_t m = static_cast<int64_t>(ib_.size());
  int64_t h = (n + m) / 2;
  // With a limit of 1000000 and 5000 lines on each side, h is 5000 and the bound min(5000, 200) =
  // 200.
  int64_t limit = Tune("diff.slimit1");
  int64_t bound = h > 0 ? std::min<int64_t>(h, limit / h) : 0;
  maxCost_ = std::max<int64_t>(42, bound);
  // Diagonals run from -m to n; one spare on each side.
  fwd_.assign(static_cast<size_t>(n + m + 3), 0);
  bwd_.assign(static_cast<size_t>(n + m + 3), 0);
  // Puts diagonal -m-1, the lower spare, at index 0 and n+1 at the last index, n+m+2.
  diagOff_ = m + 1;
  matches_.clear();
  Compare(0, n, 0, m);
  ExtendRuns();
}

void RcsDiff::Record(int64_t x, int64_t y, int64_t n) {
  if (n <= 0) return;
  if (!matches_.empty()) {
    RcsMatch& last = matches_.back();
    if (last.x + last.n == x && last.y + last.n == y) {
      last.n += n;
      return;
    }
  }
  matches_.push_back(RcsMatch{x, y, n});
}

// The tail run is recorded after the recursion, which keeps matches_ sorted. For A B C against A X
// C it records (0,0,1), finds nothing in the middle, then records (2,2,1).
void RcsDiff::Compare(int64_t x0, int64_t x1, int64_t y0, int64_t y1) {
  // The common lines at the start and end of the region.
  int64_t s = 0;
  while (x0 + s < x1 && y0 + s < y1 && ia_[x0 + s] == ib_[y0 + s]) s++;
  Record(x0, y0, s);
  x0 += s;
  y0 += s;
  int64_t t = 0;
  while (x1 - t > x0 && y1 - t > y0 && ia_[x1 - t - 1] == ib_[y1 - t - 1]) t++;
  x1 -= t;
  y1 -= t;
  if (x0 < x1 && y0 < y1) {
    int64_t xm, ym;
    Split(x0, x1, y0, y1, &xm, &ym);
    Compare(x0, xm, y0, ym);
    Compare(xm, x1, ym, y1);
  }
  Record(x1, y1, t);
}

// Finds the point where the region is split: on the middle snake of an
// optimal path, or at the region's midpoint when the cost limit is reached.
void RcsDiff::Split(int64_t x0, int64_t x1, int64_t y0, int64_t y1, int64_t* xm, int64_t* ym) {
  int64_t* fd = fwd_.data() + diagOff_;
  int64_t* bd = bwd_.data() + diagOff_;
  const int32_t* xv = ia_.data();
  const int32_t* yv = ib_.data();
  const int64_t dmin = x0 - y1, dmax = x1 - y0;
  const int64_t fmid = x0 - y0, bmid = x1 - y1;
  int64_t fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
  // The parity of the edit cost equals that of the diagonal difference, so the two searches first
  // meet in the forward pass when it is odd and in the backward pass when even.
  const bool odd = ((fmid - bmid) & 1) != 0;
  fd[fmid] = x0;
  bd[bmid] = x1;
  for (int64_t c = 1;; ++c) {
    // The -1 makes the neighbour not yet reached lose the comparison below. At the region's edge
    // the range shrinks instead, which keeps d on diagonals of the right parity.
    if (fmin > dmin) fd[--fmin - 1] = -1; else ++fmin;
    if (fmax < dmax) fd[++fmax + 1] = -1; else --fmax;
    for (int64_t d = fmax; d >= fmin; d -= 2) {
      int64_t tlo = fd[d - 1], thi = fd[d + 1];
      int64_t x = tlo >= thi ? tlo + 1 : thi;
      int64_t y = x - d;
      while (x < x1 && y < y1 && xv[x] == yv[y]) { x++; y++; }
      fd[d] = x;
      if (odd && bmin <= d && d <= bmax && bd[d] <= x) { *xm = x; *ym = y; return; }
    }
    if (bmin > dmin) bd[--bmin - 1] = INT64_MAX; else ++bmin;
    if (bmax < dmax) bd[++bmax + 1] = INT64_MAX; else --bmax;
    for (int64_t d = bmax; d >= bmin; d -= 2) {
      int64_t tlo = bd[d - 1], thi = bd[d + 1];
      // Mirror of the forward step: the smaller x is the further one here, hence INT64_MAX as the
      // filler.
      int64_t x = tlo < thi ? tlo : thi - 1;
      int64_t y = x - d;
      while (x > x0 && y > y0 && xv[x - 1] == yv[y - 1]) { x--; y--; }
      bd[d] = x;
      if (!odd && fmin <= d && d <= fmax && x <= fd[d]) { *xm = x; *ym = y; return; }
    }
    if (c >= maxCost_) {
      // Too expensive: split the region in the middle.
      *xm = x0 + (x1 - x0) / 2;
      *ym = y0 + (y1 - y0) / 2;
      return;
    }
  }
}

void RcsDiff::ExtendRuns() {
  const int64_t n = static_cast<int64_t>(ia_.size());
  const int64_t m = static_cast<int64_t>(ib_.size());
  std::vector<RcsMatch> out;
  out.reserve(matches_.size());
  size_t i = 0;
  while (i < matches_.size()) {
    RcsMatch run = matches_[i++];
    for (;;) {
      int64_t xl = i < matches_.size() ? matches_[i].x : n;
      int64_t yl = i < matches_.size() ? matches_[i].y : m;
      while (run.x + run.n < xl && run.y + run.n < yl &&
             ia_[run.x + run.n] == ib_[run.y + run.n]) {
        run.n++;
      }
      if (i < matches_.size() && run.x + run.n == xl && run.y + run.n == yl) {
        run.n += matches_[i++].n;  // reached the next run: merge it
        continue;
      }
      break;
    }
    out.push_back(run);
  }
  matches_.swap(out);
}

int RcsDiff::WriteScript(StrBuf* out) const {
  const int64_t n = static_cast<int64_t>(ia_.size());
  const int64_t m = static_cast<int64_t>(ib_.size());
  int commands = 0;
  int64_t xa = 0, ya = 0;  // end of the previous run
  // The extra pass past the last run uses the text ends as its limit and so writes the trailing
  // gap.
  for (size_t i = 0; i <= matches_.size(); i++) {
    int64_t xb = i < matches_.size() ? matches_[i].x : n;
    int64_t yb = i < matches_.size() ? matches_[i].y : m;
    // Positions count base lines, unshifted by earlier commands: A B C to A X C gives "d2 1", then
    // "a2 1" with X.
    if (xb > xa) {
      *out << "d" << static_cast<long long>(xa + 1) << " " << static_cast<long long>(xb - xa) << "\n";
      commands++;
    }
    if (yb > ya) {
      *out << "a" << static_cast<long long>(xb) << " " << static_cast<long long>(yb - ya) << "\n";
      for (int64_t k = ya; k < yb; k++) out->Append(b_[k]);
      commands++;
    }
    if (i < matches_.size()) {
      xa = matches_[i].x + matches_[i].n;
      ya = matches_[i].y + matches_[i].n;
    }
  }
  return commands;
}

// Equal texts append nothing and return 0; RcsArchive::MakeScript relies on an empty script going
// with a zero count.
int RcsMakeScript(const StrPtr& base, const StrPtr& other, StrBuf* script) {
  RcsDiff d(base, other);
  d.Compute();
  return d.WriteScript(script);
}
