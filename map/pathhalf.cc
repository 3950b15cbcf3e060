#include "map/pathhalf.h"

#include <algorithm>
#include <cstring>

#include "map/msgmap.h"
#include "support/casemode.h"
#include "support/debug.h"
#include "support/tunables.h"

// Modes other than 0 and 1 ask CaseMode() at each call, so the answer for them is not fixed when a
// pattern is parsed.
bool MapFolds(int caseMode) {
  if (caseMode == 0) return false;
  if (caseMode == 1) return true;
  return CaseMode() != 0;
}

// The arrays grow but never shrink, so one object can serve many matches without reallocating; old
// values stay until MatchWalk overwrites them.
void MapCaptures::Reset(int wildcards) {
  count_ = wildcards;
  if (start_.size() < static_cast<size_t>(wildcards)) {
    start_.resize(wildcards);
    end_.resize(wildcards);
  }
}

void PathHalf::Set(const StrPtr& text, int caseMode) {
  text_.Set(text);
  mode_ = caseMode;
  cells_.clear();
  wild_.clear();
  const char* t = text_.Text();
  uint32_t n = text_.Length();
  int stars = 0, dots = 0;
  for (uint32_t i = 0; i < n;) {
    MapCell c{t[i], kMapChar, static_cast<int8_t>(caseMode), -1};
    if (t[i] == '/') {
      c.kind = kMapSlash;
      i++;
    } else if (t[i] == '.' && i + 2 < n && t[i + 1] == '.' && t[i + 2] == '.') {
      c = MapCell{0, kMapDots, c.caseMode, 20 + dots++};
      i += 3;
    } else if (t[i] == '%' && i + 2 < n && t[i + 1] == '%' && t[i + 2] >= '0' && t[i + 2] <= '9') {
      c = MapCell{0, kMapPositional, c.caseMode, t[i + 2] - '0'};
      i += 3;
    } else if (t[i] == '*') {
      c = MapCell{0, kMapStar, c.caseMode, 10 + stars++};
      i++;
    } else {
      i++;
    }
    if (MapIsWild(c.kind)) wild_.push_back(static_cast<int>(cells_.size()));
    cells_.push_back(c);
  }
  cells_.push_back(MapCell{0, kMapEnd, static_cast<int8_t>(caseMode), -1});
  int count = CellCount();
  fixed_ = wild_.empty() ? count : wild_.front();
  tail_ = wild_.empty() ? count : wild_.back() + 1;
  dotsTail_ = wild_.size() == 1 && cells_[wild_[0]].kind == kMapDots && wild_[0] + 1 == count;
}

void PathHalf::SetCaseMode(int caseMode) {
  mode_ = caseMode;
  for (MapCell& c : cells_) c.caseMode = static_cast<int8_t>(caseMode);
}

int PathHalf::FindSlot(int slot) const {
  for (size_t w = 0; w < wild_.size(); w++) {
    if (cells_[wild_[w]].slot == slot) return static_cast<int>(w);
  }
  return -1;
}

bool PathHalf::SubdirAfterPrefix() const {
  for (int i = fixed_; i < CellCount(); i++) {
    if (cells_[i].kind == kMapSlash || cells_[i].kind == kMapDots) return true;
  }
  return false;
}

bool PathHalf::Match(const StrPtr& path, MapCaptures* caps) const {
  const bool fold = MapFolds(mode_);
  const uint32_t len = path.Length();
  const char* s = path.Text();
  if (len < static_cast<uint32_t>(fixed_)) return false;
  // The fixed prefix (the pattern's first bytes): the same bytes match in
  // any case mode; else, folding, from its end: paths under one directory
  // share their start, so the last bytes tell them apart soonest.
  if (std::memcmp(text_.Text(), s, static_cast<size_t>(fixed_)) != 0) {
    if (!fold) return false;
    for (int i = fixed_ - 1; i >= 0; i--) {
      if (!MapCharEq(fold, cells_[i].ch, s[i])) return false;
    }
  }
  if (dotsTail_ && DebugLevel(DT_MAP) < 6) {
    // "prefix...": the rest of the path, whatever it is, is the capture.
    caps->Reset(1);
    caps->start_[0] = static_cast<uint32_t>(fixed_);
    caps->end_[0] = len;
    return true;
  }
  if (!wild_.empty()) {
    // The literal tail must end the path: a cheap test that rejects most
    // paths before any wildcard is tried.
    uint32_t tailLen = static_cast<uint32_t>(CellCount() - tail_);
    if (len < tailLen + static_cast<uint32_t>(fixed_)) return false;
    for (uint32_t k = 1; k <= tailLen; k++) {
      if (!MapCharEq(fold, cells_[CellCount() - k].ch, s[len - k])) return false;
    }
  }
  return MatchWalk(path, fold, caps);
}

namespace {

// Bit set of (wildcard, path position) resume points known to fail. Used
// once a match has backtracked more than a few times, so that patterns with
// many wildcards stay polynomial: the remainder of a match depends only on
// the cell and the position it resumes at.
struct FailMemo {
  std::vector<uint8_t>* bits = nullptr;
  uint64_t stride = 0;
  bool on = false;

  bool Start(std::vector<uint8_t>* store, int wildcards, uint32_t len) {
    // One more than the length, because a wildcard may end at the very end of the path.
    stride = static_cast<uint64_t>(len) + 1;
    uint64_t n = (stride * static_cast<uint64_t>(wildcards) + 7) / 8;
    if (n > (64u << 20)) return false;  // too large to be worth it
    store->assign(n, 0);
    bits = store;
    on = true;
    return true;
  }
  void Mark(int w, uint32_t pos) {
    uint64_t b = static_cast<uint64_t>(w) * stride + pos;
    (*bits)[b >> 3] |= static_cast<uint8_t>(1u << (b & 7));
  }
  bool Failed(int w, uint32_t pos) const {
    uint64_t b = static_cast<uint64_t>(w) * stride + pos;
    return ((*bits)[b >> 3] >> (b & 7)) & 1;
  }
};

}  // namespace

bool PathHalf::MatchWalk(const StrPtr& path, bool fold, MapCaptures* caps) const {
  const uint32_t len = path.Length();
  const char* s = path.Text();
  const int wildcards = static_cast<int>(wild_.size());
  caps->Reset(wildcards);
  uint32_t* st = caps->start_.data();
  uint32_t* en = caps->end_.data();
  const bool trace = DebugLevel(DT_MAP) >= 6;
  FailMemo memo;
  uint64_t backtracks = 0;
  const uint64_t budget = 2 * static_cast<uint64_t>(len) + 64;
  int i = 0, k = 0;
  uint32_t pos = 0;
  // Match has compared the fixed prefix; only the trace walks it again, to
  // show every step.
  if (!trace) i = fixed_, pos = static_cast<uint32_t>(fixed_);
  for (;;) {
    const MapCell& c = cells_[i];
    if (trace) {
      DebugPrintf("matching %c vs %.*s\n", c.kind == kMapChar || c.kind == kMapSlash ? c.ch : '*',
                  static_cast<int>(len - pos), s + pos);
    }
    if (c.kind == kMapEnd) {
      if (pos == len) return true;
    } else if (c.kind == kMapChar || c.kind == kMapSlash) {
      if (pos < len && MapCharEq(fold, c.ch, s[pos])) {
        i++;
        pos++;
        continue;
      }
    } else {
      uint32_t e = len;
      if (c.kind != kMapDots) {
        e = pos;
        while (e < len && s[e] != '/') e++;
      }
      st[k] = pos;
      en[k] = e;
      pos = e;
      k++;
      i++;
      continue;
    }
    // Mismatch: shorten the most recent wildcard by one; drop it when it
    // cannot get shorter and shorten the one before.
    for (;;) {
      if (k == 0) return false;
      int w = k - 1;
      if (!memo.on && ++backtracks > budget) memo.Start(&caps->failed_, wildcards, len);
      if (memo.on) memo.Mark(w, en[w]);
      if (en[w] == st[w]) {
        k--;
        continue;
      }
      en[w]--;
      if (memo.on && memo.Failed(w, en[w])) continue;
      pos = en[w];
      i = wild_[w] + 1;
      break;
    }
  }
}

void PathHalf::Expand(const PathHalf& from, const uint32_t* starts, const uint32_t* ends,
                      const char* text, StrBuf* out) const {
  const bool trace = DebugLevel(DT_MAP) >= 6;
  if (trace) DebugPrintf("Expand %s\n", text_.Text());
  uint32_t first = out->Length();
  for (int i = 0; i < CellCount(); i++) {
    const MapCell& c = cells_[i];
    if (!MapIsWild(c.kind)) {
      out->Extend(c.ch);
      continue;
    }
    int w = from.FindSlot(c.slot);
    if (w < 0) continue;
    uint32_t n = ends[w] - starts[w];
    if (trace) {
      DebugPrintf("... %d %p to '%.*s'\n", c.slot, static_cast<const void*>(&c),
                  static_cast<int>(n), text + starts[w]);
    }
    out->Append(text + starts[w], n);
  }
  if (trace) DebugPrintf("Expanded to %s\n", out->Text() + first);
}

bool PathHalf::Validate(Error* e) const {
  uint64_t seen = 0;
  int prevKind = kMapEnd;
  for (int i = 0; i < CellCount(); i++) {
    const MapCell& c = cells_[i];
    int kind = c.kind;
    if (MapIsWild(kind)) {
      // The slot limits come before the shift below, which would be undefined for slots of 64 and
      // up. Slot 23 is a fourth "...", slot 20 an eleventh "*".
      if (kind == kMapDots && c.slot > 22) {
        e->Add(MsgMap::TooManyDots) << text_;
        return false;
      }
      if (kind == kMapStar && c.slot >= 20) {
        e->Add(MsgMap::TooManyStars) << text_;
        return false;
      }
      uint64_t bit = 1ull << c.slot;  // slots are below 23 here
      // Stars and dots are numbered apart, so only a repeated "%%n" can get here.
      if (seen & bit) {
        e->Add(MsgMap::DuplicateWild) << text_;
        return false;
      }
      seen |= bit;
      if (MapIsWild(prevKind)) {
        e->Add(MsgMap::Juxtaposed) << text_;
        return false;
      }
    }
    prevKind = kind;
  }
  if (WildCount() > Tune("map.maxwild")) {
    e->Add(MsgMap::TooManyWild);
    return false;
  }
  return true;
}

namespace {
std::vector<int> SlotSet(const PathHalf& h) {
  std::vector<int> v;
  for (int w = 0; w < h.WildCount(); w++) v.push_back(h.Cell(h.WildCell(w)).slot);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}
}  // namespace

bool PathHalf::SameSlots(const PathHalf& o) const { return SlotSet(*this) == SlotSet(o); }

// Compares literals byte for byte and ignores the case mode, so "A" and "a" differ even where
// matching would fold them.
bool PathHalf::SameCells(const PathHalf& o) const {
  if (cells_.size() != o.cells_.size()) return false;
  for (size_t i = 0; i < cells_.size(); i++) {
    const MapCell& a = cells_[i];
    const MapCell& b = o.cells_[i];
    if (a.kind != b.kind || a.ch != b.ch || a.slot != b.slot) return false;
  }
  return true;
}
