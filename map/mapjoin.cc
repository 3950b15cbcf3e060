#include "map/mapjoin.h"

#include <algorithm>
#include <string>

#include "map/mapindex.h"
#include "map/msgmap.h"
#include "map/pathmap.h"
#include "support/debug.h"
#include "support/tunables.h"

MapJoinStats& MapJoinCounters() {
  static MapJoinStats stats;
  return stats;
}

namespace {

enum Action : uint8_t { OK, MISS, MATCH, LHS_WILD, RHS_WILD, BOTH_STAR, LHS_NEXT, RHS_NEXT,
                        LHS_STAR, RHS_STAR };

const char* const kActionName[] = {"OK", "MISS", "MATCH", "LHS-WILD", "RHS-WILD",
                                   "BOTH-STAR", "LHS-NEXT", "RHS-NEXT", "LHS-STAR", "RHS-STAR"};

// Rows: kind of P's cell, columns: kind of Q's cell, both in the order end,
// character, "/", "%%", "*", "...". State 0: no wildcard open.
const uint8_t kState0[6][6] = {
    {OK, MISS, MISS, RHS_WILD, RHS_WILD, RHS_WILD},
    {MISS, MATCH, MISS, RHS_WILD, RHS_WILD, RHS_WILD},
    {MISS, MISS, MATCH, RHS_WILD, RHS_WILD, RHS_WILD},
    {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
    {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
    {LHS_WILD, LHS_WILD, LHS_WILD, BOTH_STAR, BOTH_STAR, BOTH_STAR},
};
// State 1: the wildcard of P under P's position is open.
const uint8_t kState1[6][6] = {
    {OK, MISS, MISS, MISS, MISS, MISS},
    {MISS, MATCH, MISS, RHS_NEXT, RHS_NEXT, RHS_NEXT},
    {MISS, MISS, MATCH, MISS, MISS, RHS_NEXT},
    {MISS, LHS_NEXT, MISS, LHS_STAR, LHS_STAR, LHS_STAR},
    {MISS, LHS_NEXT, MISS, LHS_STAR, LHS_STAR, LHS_STAR},
    {MISS, LHS_NEXT, LHS_NEXT, LHS_STAR, LHS_STAR, LHS_STAR},
};
// State 2: the wildcard of Q under Q's position is open.
const uint8_t kState2[6][6] = {
    {OK, MISS, MISS, MISS, MISS, MISS},
    {MISS, MATCH, MISS, RHS_NEXT, RHS_NEXT, RHS_NEXT},
    {MISS, MISS, MATCH, MISS, MISS, RHS_NEXT},
    {MISS, LHS_NEXT, MISS, RHS_STAR, RHS_STAR, RHS_STAR},
    {MISS, LHS_NEXT, MISS, RHS_STAR, RHS_STAR, RHS_STAR},
    {MISS, LHS_NEXT, LHS_NEXT, RHS_STAR, RHS_STAR, RHS_STAR},
};

// Type of a joined line: rows A's type, columns B's type.
const int kJoinType[6][6] = {
    {0, 1, 2, 3, 4, 5}, {1, 1, 1, 1, 1, 1}, {2, 1, 2, 3, 4, 5},
    {3, 1, 3, 3, 3, 5}, {4, 1, 4, 3, 4, 5}, {5, 1, 5, 5, 4, 5},
};

// The backtrack frames of one intersection may hold at most this many
// capture records (each frame copies the records of both patterns).
constexpr size_t kPoolLimit = 1u << 20;

}  // namespace

// Runs the intersections of a join and collects the result.
//
// Intersecting P (a line of A) with Q (a line of B) walks both cell arrays
// together and builds the capture text: the text that the intersection's
// own wildcards and literals spell, recorded per wildcard of P and of Q as
// a (start, end) range in it. State 0 has no wildcard open; in state 1 P's
// position is on a wildcard that is still absorbing Q's cells, in state 2
// the same for Q. Each action that could have gone another way pushes a
// frame (positions, state, counter, capture length and a copy of the
// records); a MISS returns to the newest frame, so every wildcard first
// takes the empty string and grows one cell at a time. Where two wildcards
// meet, the capture text gets a new wildcard: "..." when both are "...",
// else "%%n" with n the count of new positional wildcards so far. Each
// complete alignment (both ended) emits one line; a line needing more new
// wildcards than map.maxwild, or a "%%n" past 9 (not a wildcard any more),
// fails the join.
class MapJoiner {
 public:
  enum Mode { kJoin, kCompose };

  MapJoiner(PathMap* result, Mode mode, uint64_t maxLines)
      : out_(result), mode_(mode), maxLines_(maxLines),
        maxWild_(Tune("map.maxwild")), trace_(DebugLevel(DT_MAP) >= 4) {}

  bool Failed() const { return failed_; }
  // Completes a join: on failure empties the result and sets its join error;
  // otherwise puts the line produced first at the head and takes the empty
  // reason from the first input that has no positive line but a reason.
  static void Finish(PathMap* result, bool failed, const PathMap& a, const PathMap& b);
  // Intersects a's pattern on sideA with b's on sideB; emits a line per
  // alignment. Does nothing once the join failed.
  void Pair(const PathMapEntry& a, int sideA, const PathMapEntry& b, int sideB);

 private:
  struct Frame {
    int pi, qi, state, counter;
    uint32_t capLen;
    size_t recOff;  // snapshot of the capture records in recPool_
  };

  bool QuickReject() const;
  void Push(int pi, int qi, int state);
  bool Pop();
  void Token(int pw, int qw, uint32_t start);
  void Emit();
  void Trace(int action) const;
  uint8_t ActionAt(int state, int pi, int qi) const;

  PathMap* out_;
  Mode mode_;
  uint64_t maxLines_;
  int maxWild_;
  bool trace_;
  bool failed_ = false;

  const PathMapEntry* a_ = nullptr;
  const PathMapEntry* b_ = nullptr;
  int sideA_ = 0, sideB_ = 0;
  const PathHalf* p_ = nullptr;
  const PathHalf* q_ = nullptr;
  bool fold_ = false;
  int pi_ = 0, qi_ = 0, state_ = 0, counter_ = 0;
  std::string cap_;
  std::vector<int> pOrd_, qOrd_;    // wildcard ordinal of each cell
  std::vector<uint32_t> rec_;       // P starts, P ends, Q starts, Q ends
  std::vector<uint32_t> recPool_;
  std::vector<Frame> frames_;
  StrBuf left_, right_;
};

bool MapJoiner::QuickReject() const {
  int n = std::min(p_->FixedLen(), q_->FixedLen());
  for (int i = n - 1; i >= 0; i--) {
    if (!MapCharEq(fold_, p_->Cell(i).ch, q_->Cell(i).ch)) return true;
  }
  return false;
}

uint8_t MapJoiner::ActionAt(int state, int pi, int qi) const {
  int pk = p_->Cell(pi).kind;
  int qk = q_->Cell(qi).kind;
  return state == 0 ? kState0[pk][qk] : state == 1 ? kState1[pk][qk] : kState2[pk][qk];
}

void MapJoiner::Push(int pi, int qi, int state) {
  if (recPool_.size() + rec_.size() > kPoolLimit) {
    failed_ = true;  // the pair loop stops at its next step
    return;
  }
  frames_.push_back(Frame{pi, qi, state, counter_, static_cast<uint32_t>(cap_.size()),
                          recPool_.size()});
  recPool_.insert(recPool_.end(), rec_.begin(), rec_.end());
}

bool MapJoiner::Pop() {
  if (frames_.empty()) return false;
  const Frame& f = frames_.back();
  pi_ = f.pi;
  qi_ = f.qi;
  state_ = f.state;
  counter_ = f.counter;
  cap_.resize(f.capLen);
  std::copy(recPool_.begin() + f.recOff, recPool_.begin() + f.recOff + rec_.size(), rec_.begin());
  recPool_.resize(f.recOff);
  frames_.pop_back();
  return true;
}

// Both wildcards (P's ordinal pw, Q's ordinal qw) meet: appends the new
// wildcard that stands for both and ends both captures after it. P's capture
// starts at its own start already; Q's starts at start.
void MapJoiner::Token(int pw, int qw, uint32_t start) {
  const int wp = p_->WildCount();
  const int wq = q_->WildCount();
  bool dots = p_->Cell(pi_).kind == kMapDots && q_->Cell(qi_).kind == kMapDots;
  if (dots) {
    cap_ += "...";
  } else {
    cap_ += "%%";
    cap_ += std::to_string(++counter_);
  }
  uint32_t end = static_cast<uint32_t>(cap_.size());
  rec_[wp + pw] = end;
  rec_[2 * wp + qw] = start;
  rec_[2 * wp + wq + qw] = end;
}

void MapJoiner::Emit() {
  const int wp = p_->WildCount();
  const uint32_t* pS = rec_.data();
  const uint32_t* pE = pS + wp;
  const uint32_t* qS = pE + wp;
  const uint32_t* qE = qS + q_->WildCount();
  left_.Clear();
  right_.Clear();
  if (mode_ == kJoin) {
    a_->Left().Expand(*p_, pS, pE, cap_.data(), &left_);
    a_->Right().Expand(*p_, pS, pE, cap_.data(), &right_);
  } else {
    a_->Half(1 - sideA_).Expand(*p_, pS, pE, cap_.data(), &left_);
    b_->Half(1 - sideB_).Expand(*q_, qS, qE, cap_.data(), &right_);
  }
  int type = kJoinType[a_->Type()][b_->Type()];
  if (out_->InsertNoDups(left_, right_, type) && static_cast<uint64_t>(out_->Count()) > maxLines_) {
    failed_ = true;
  }
}

void MapJoiner::Trace(int action) const {
  auto marked = [](const PathHalf* h, int cell) {
    static const int kWidth[6] = {0, 1, 1, 3, 1, 3};
    int off = 0;
    for (int i = 0; i < cell; i++) off += kWidth[h->Cell(i).kind];
    StrBuf s;
    s.Append(h->Text().Text(), static_cast<uint32_t>(off));
    s.Extend('|');
    s.Append(h->Text().Text() + off, h->Text().Length() - static_cast<uint32_t>(off));
    return s;
  };
  DebugPrintf("\t%s %s %d %s\n", marked(p_, pi_).Text(), marked(q_, qi_).Text(),
              static_cast<int>(frames_.size()), kActionName[action]);
}

void MapJoiner::Pair(const PathMapEntry& a, int sideA, const PathMapEntry& b, int sideB) {
  if (failed_) return;
  a_ = &a;
  b_ = &b;
  sideA_ = sideA;
  sideB_ = sideB;
  p_ = &a.Half(sideA);
  q_ = &b.Half(sideB);
  fold_ = MapFolds(p_->CaseMode());
  MapJoinStats& stats = MapJoinCounters();
  stats.considered++;
  if (QuickReject()) return;
  stats.pairs++;
  if (trace_) DebugPrintf("--- '%s','%s' ----\n", p_->Text().Text(), q_->Text().Text());

  auto ordinals = [](const PathHalf* h, std::vector<int>* ord) {
    ord->assign(h->CellCount() + 1, -1);
    for (int w = 0; w < h->WildCount(); w++) (*ord)[h->WildCell(w)] = w;
  };
  ordinals(p_, &pOrd_);
  ordinals(q_, &qOrd_);
  const int wp = p_->WildCount();
  const int wq = q_->WildCount();
  rec_.assign(2 * (wp + wq), 0);
  recPool_.clear();
  frames_.clear();
  cap_.clear();
  pi_ = qi_ = state_ = counter_ = 0;

  // Frames copy the capture records, so patterns with very many wildcards
  // get fewer steps.
  const uint64_t stepLimit = stats.stepLimit / std::max<size_t>(1, rec_.size() / 64);
  uint64_t steps = 0;
  for (;;) {
    if (++steps > stepLimit) failed_ = true;
    if (failed_) break;
    uint8_t act = ActionAt(state_, pi_, qi_);
    if (act == MATCH && !MapCharEq(fold_, p_->Cell(pi_).ch, q_->Cell(qi_).ch)) act = MISS;
    if (trace_) Trace(act);
    const uint32_t len = static_cast<uint32_t>(cap_.size());
    switch (act) {
      case MATCH:
        pi_++;
        qi_++;
        continue;
      case LHS_WILD:
        rec_[pOrd_[pi_]] = rec_[wp + pOrd_[pi_]] = len;
        Push(pi_, qi_, 1);
        pi_++;
        state_ = 0;
        continue;
      case RHS_WILD:
        rec_[2 * wp + qOrd_[qi_]] = rec_[2 * wp + wq + qOrd_[qi_]] = len;
        Push(pi_, qi_, 2);
        qi_++;
        state_ = 0;
        continue;
      case LHS_NEXT:
        cap_ += q_->Cell(qi_).ch;
        rec_[wp + pOrd_[pi_]] = len + 1;
        qi_++;
        if (ActionAt(1, pi_, qi_) == LHS_STAR) continue;
        Push(pi_, qi_, 1);
        pi_++;
        state_ = 0;
        continue;
      case RHS_NEXT:
        cap_ += p_->Cell(pi_).ch;
        rec_[2 * wp + wq + qOrd_[qi_]] = len + 1;
        pi_++;
        if (ActionAt(2, pi_, qi_) == RHS_STAR) continue;
        Push(pi_, qi_, 2);
        qi_++;
        state_ = 0;
        continue;
      case BOTH_STAR:
      case LHS_STAR:
      case RHS_STAR: {
        int pw = pOrd_[pi_], qw = qOrd_[qi_];
        if (act != LHS_STAR) rec_[pw] = len;  // P's wildcard starts here too
        if (act == RHS_STAR) {
          // Q's open wildcard keeps its start; P's starts at the token.
          uint32_t qStart = rec_[2 * wp + qw];
          Token(pw, qw, qStart);
        } else {
          Token(pw, qw, len);
        }
        Push(pi_, qi_ + 1, 1);
        Push(pi_ + 1, qi_, 2);
        pi_++;
        qi_++;
        state_ = 0;
        continue;
      }
      case OK:
        if (counter_ > maxWild_ || counter_ > 9) {
          failed_ = true;
          break;
        }
        Emit();
        if (failed_) break;
        [[fallthrough]];
      case MISS:
      default:
        if (Pop()) continue;
        break;
    }
    break;
  }
  stats.steps += steps;
}

namespace {

constexpr int kSmallSide = 256;

// Calls run(aPos, bPos) for the pairs of lines that can intersect, A's lines
// newest first and, for each, B's lines newest first.
template <typename Run>
void ForPairs(const PathMap& a, int sideA, const PathMap& b, int sideB, Run run) {
  bool indexed = MapJoinCounters().useIndex &&
                 MapFolds(a.CaseMode()) == MapFolds(b.CaseMode());
  std::vector<int> cand;
  if (indexed && a.Count() > b.Count() && b.Count() <= kSmallSide) {
    // A few lines of B against many of A: index A. For each line of B, the
    // lines of A whose prefix is compatible; then the pairs in A-major
    // order. (With B large too, the pair list could grow to the product, so
    // B's index is asked per line of A instead.)
    const MapIndex& idx = a.Index(sideA);
    std::vector<std::pair<int, int>> pairs;
    for (int j = 0; j < b.Count(); j++) {
      const PathHalf& h = b.Get(j)->Half(sideB);
      cand.clear();
      idx.Compatible(StrPtr(h.Text().Text(), h.FixedLen()), &cand);
      for (int ap : cand) pairs.emplace_back(ap, b.Get(j)->Position());
    }
    std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
      return x.first != y.first ? x.first > y.first : x.second > y.second;
    });
    for (const auto& pr : pairs) {
      if (!run(pr.first, pr.second)) return;
    }
    return;
  }
  for (int i = 0; i < a.Count(); i++) {
    const PathMapEntry* e = a.Get(i);
    if (indexed) {
      const PathHalf& h = e->Half(sideA);
      cand.clear();
      b.Index(sideB).Compatible(StrPtr(h.Text().Text(), h.FixedLen()), &cand);
      for (int bp : cand) {
        if (!run(e->Position(), bp)) return;
      }
    } else {
      for (int j = 0; j < b.Count(); j++) {
        if (!run(e->Position(), b.Get(j)->Position())) return;
      }
    }
  }
}

std::unique_ptr<PathMap> JoinMaps(const PathMap& a, int sideA, const PathMap& b, int sideB,
                                  MapJoiner::Mode mode) {
  sideA &= 1;
  sideB &= 1;
  auto result = std::make_unique<PathMap>();
  result->SetCaseMode(a.CaseMode());
  if (DebugLevel(DT_MAP) >= 3) {
    a.Dump("lhs");
    b.Dump("rhs");
  }
  uint64_t maxLines = std::min<uint64_t>(
      static_cast<uint64_t>(Tune("map.joinmax2")),
      static_cast<uint64_t>(a.Count()) + b.Count() + static_cast<uint64_t>(Tune("map.joinmax1")));
  MapJoiner joiner(result.get(), mode, maxLines);
  ForPairs(a, sideA, b, sideB, [&](int ap, int bp) {
    joiner.Pair(*a.AtPosition(ap), sideA, *b.AtPosition(bp), sideB);
    return !joiner.Failed();
  });
  MapJoiner::Finish(result.get(), joiner.Failed(), a, b);
  if (DebugLevel(DT_MAP) >= 3) result->Dump("map joined");
  return result;
}

}  // namespace

namespace {

// False when the fixed prefixes of two patterns differ before the shorter
// one ends: such patterns have no path in common.
bool PrefixesAgree(const PathHalf& p, const PathHalf& q) {
  const bool fold = MapFolds(p.CaseMode());
  for (int i = std::min(p.FixedLen(), q.FixedLen()) - 1; i >= 0; i--) {
    if (!MapCharEq(fold, p.Cell(i).ch, q.Cell(i).ch)) return false;
  }
  return true;
}

}  // namespace

void MapJoiner::Finish(PathMap* result, bool failed, const PathMap& a, const PathMap& b) {
  if (failed) {
    result->FailJoin();
    return;
  }
  result->ReverseOrder();
  if (!a.HasPositive() && a.EmptyReason()) {
    result->emptyReason_ = a.EmptyReason();
  } else if (!b.HasPositive() && b.EmptyReason()) {
    result->emptyReason_ = b.EmptyReason();
  }
}

std::unique_ptr<PathMap> PathMap::Join(const PathMap& a, int sideA, const PathMap& b, int sideB) {
  return JoinMaps(a, sideA, b, sideB, MapJoiner::kJoin);
}

std::unique_ptr<PathMap> PathMap::Compose(const PathMap& a, int sideA, const PathMap& b,
                                          int sideB) {
  return JoinMaps(a, sideA, b, sideB, MapJoiner::kCompose);
}

bool PathMap::Intersects(const PathMap& m, int side, const StrPtr& pattern) {
  PathMap one;
  one.SetCaseMode(m.CaseMode());
  one.Insert(pattern, pattern, MapInclude);
  return Join(one, MapLeft, m, side)->HasPositive();
}

bool PathMap::Intersects(const PathMap& a, int sideA, const PathMap& b, int sideB) {
  return Join(a, sideA, b, sideB)->HasPositive();
}

namespace {

// A pattern's text with every positional wildcard written as "*": the two
// match the same strings, and a join renames and renumbers them.
std::string WildcardsAsStars(const StrPtr& t) {
  std::string out;
  const char* p = t.Text();
  for (uint32_t i = 0; i < t.Length(); i++) {
    if (p[i] == '%' && i + 2 < t.Length() && p[i + 1] == '%' && p[i + 2] >= '0' && p[i + 2] <= '9') {
      out += '*';
      i += 2;
    } else {
      out += p[i];
    }
  }
  return out;
}

// Whether every path inner matches, outer matches too: some alignment of
// the two reproduces inner whole (the joined line is inner expanded with
// what its wildcards captured, so it is inner itself only when outer took
// each of them in whole). Answers false when it cannot tell.
bool Within(const PathHalf& inner, const PathHalf& outer, int caseMode) {
  PathMap a, b;
  a.SetCaseMode(caseMode);
  b.SetCaseMode(caseMode);
  a.Insert(inner.Text(), StrPtr(), MapInclude);
  b.Insert(outer.Text(), StrPtr(), MapInclude);
  std::unique_ptr<PathMap> j = PathMap::Join(a, MapLeft, b, MapLeft);
  if (j->JoinError()) return false;
  const std::string want = WildcardsAsStars(inner.Text());
  for (int i = 0; i < j->Count(); i++)
    if (WildcardsAsStars(j->Get(i)->Left().Text()) == want) return true;
  return false;
}

}  // namespace

bool PathMap::MapsAnyPath(int side) const {
  // Newest first: a line can only be hidden by the excludes before it.
  for (int i = 0; i < Count(); i++) {
    const PathMapEntry& line = *Get(i);
    if (line.Type() == MapExclude) continue;
    bool hidden = false;
    for (int k = 0; k < i && !hidden; k++) {
      const PathMapEntry& newer = *Get(k);
      hidden = newer.Type() == MapExclude && Within(line.Half(side), newer.Half(side), caseMode_);
    }
    if (!hidden) return true;
  }
  return false;
}

void PathMap::Disambiguate() {
  PathMap result;
  result.SetCaseMode(caseMode_);
  result.dupWindow_ = dupWindow_;
  for (size_t i = 0; i < lines_.size(); i++) {
    const PathMapEntry& line = *lines_[i];
    result.Add(line.half_[0].Text(), line.half_[1].Text(), line.type_);
    if (line.type_ == MapExclude) continue;
    PathMap self;
    self.SetCaseMode(caseMode_);
    self.Add(line.half_[0].Text(), line.half_[1].Text(), MapInclude);
    for (size_t j = i + 1; j < lines_.size(); j++) {
      const PathMapEntry& newer = *lines_[j];
      int t = newer.type_;
      if (t != MapInclude && t != MapExclude && t != MapAt && t != MapAnd) continue;
      const PathHalf& newerLeft = t == MapAnd ? newer.half_[1] : newer.half_[0];
      if (!PrefixesAgree(line.half_[0], newerLeft) ||
          !PrefixesAgree(line.half_[1], newer.half_[1])) {
        continue;  // the intersection is empty on one side
      }
      // What the newer line also covers, on both sides, becomes an exclude
      // just above the line. Such an exclude is older than the newer line,
      // so every lookup still ends where it ended before.
      PathMap other;
      other.SetCaseMode(caseMode_);
      other.Add(newerLeft.Text(), newer.half_[1].Text(), MapInclude);
      std::unique_ptr<PathMap> onLeft = Join(self, MapLeft, other, MapLeft);
      std::unique_ptr<PathMap> both = Join(*onLeft, MapRight, other, MapRight);
      for (int k = both->Count() - 1; k >= 0; k--) {
        const PathMapEntry& x = *both->Get(k);
        result.Add(x.half_[0].Text(), x.half_[1].Text(), MapExclude);
      }
    }
  }
  lines_ = std::move(result.lines_);
  hasPositive_ = result.hasPositive_;
  hasOverlay_ = result.hasOverlay_;
  hasDollar_ = result.hasDollar_;
  hasAnds_ = result.hasAnds_;
  Changed();
}
