/*
 * Keeps an ordered list of pattern pairs and answers which pair decides a path and what the path
 * becomes on the other side. Lines enter through Add, which compiles both patterns, numbers the
 * entry and drops the two per-side indexes; Index rebuilds one when a lookup next needs it. Lookup
 * takes candidates from that index, confirms them with PathHalf::Match and leaves the winner's
 * captures in caps_, which Translate then expands through the opposite pattern. Plain inserts do
 * no validation; the checked ones run it first.
 */
#include "map/pathmap.h"

#include <algorithm>

#include "map/mapindex.h"
#include "map/msgmap.h"
#include "support/debug.h"

char PathMapEntry::Symbol() const { return " -+$@&"[type_ >= 0 && type_ <= 5 ? type_ : 0]; }

PathMap::PathMap() = default;
PathMap::~PathMap() = default;
PathMap::PathMap(const PathMap& o) { Copy(o); }
PathMap& PathMap::operator=(const PathMap& o) {
  // Copy clears this map before it reads o, so assigning a map to itself would otherwise lose its
  // lines.
  if (this != &o) Copy(o);
  return *this;
}

void PathMap::Changed() {
  index_[0].reset();
  index_[1].reset();
}

void PathMap::Clear() {
  lines_.clear();
  // SetFlags only turns flags on, so they have to be reset by hand whenever the lines go.
  hasPositive_ = hasOverlay_ = hasDollar_ = hasAnds_ = false;
  joinError_ = false;
  emptyReason_ = nullptr;
  Changed();
}

void PathMap::Copy(const PathMap& o) {
  Clear();
  // The case mode has to be in place before the lines are added, because Add compiles patterns
  // with it.
  caseMode_ = o.caseMode_;
  dupWindow_ = o.dupWindow_;
  for (const auto& e : o.lines_) Add(e->half_[0].Text(), e->half_[1].Text(), e->type_);
  joinError_ = o.joinError_;
  emptyReason_ = o.emptyReason_;
}

void PathMap::SetFlags(int type) {
  if (type != MapExclude) hasPositive_ = true;
  if (type == MapOverlay || type == MapDollar) hasOverlay_ = true;
  if (type == MapDollar) hasDollar_ = true;
  if (type == MapAnd) hasAnds_ = true;
}

PathMapEntry* PathMap::Add(const StrPtr& left, const StrPtr& right, int type) {
  if (type < MapInclude || type > MapAnd) type = MapInclude;
  auto e = std::make_unique<PathMapEntry>();
  e->type_ = type;
  // Count() is read before the push, so the position equals the entry's index in lines_;
  // renumbering in ReverseOrder keeps the same rule.
  e->position_ = Count();
  e->half_[0].Set(left, caseMode_);
  e->half_[1].Set(right, caseMode_);
  SetFlags(type);
  lines_.push_back(std::move(e));
  Changed();
  return lines_.back().get();
}

void PathMap::Insert(const StrPtr& left, const StrPtr& right, int type) { Add(left, right, type); }

bool PathMap::ValidateLine(const StrPtr& left, const StrPtr& right, Error* e) {
  PathHalf l(left, -1), r(right, -1);
  if (!l.Validate(e) || !r.Validate(e)) return false;
  if (!l.SameSlots(r)) {
    e->Add(MsgMap::Incompatible) << left << right;
    return false;
  }
  return true;
}

bool PathMap::InsertChecked(const StrPtr& left, const StrPtr& right, int type, Error* e) {
  if (e->IsFailure() || !ValidateLine(left, right, e)) return false;
  Add(left, right, type);
  return true;
}

bool PathMap::InsertCheckedLeft(const StrPtr& left, int type, Error* e) {
  if (e->IsFailure() || !PathHalf(left, -1).Validate(e)) return false;
  Add(left, StrPtr(), type);
  return true;
}

bool PathMap::InsertNoDups(const StrPtr& left, const StrPtr& right, int type) {
  if (type < MapInclude || type > MapAnd) type = MapInclude;
  PathHalf l(left, caseMode_), r(right, caseMode_);
  bool byText = type == MapOverlay || type == MapDollar;
  int n = Count();
  // Walks back from the newest line. With 10 lines and a window of 8 it looks at positions 9 down
  // to 2. Lines of other types are skipped but still use up the window, and a window of 0 turns
  // the check off.
  for (int i = 0; i < dupWindow_ && i < n; i++) {
    const PathMapEntry& e = *lines_[n - 1 - i];
    if (e.type_ != type) continue;
    bool same = byText ? (e.half_[0].Text() == left && e.half_[1].Text() == right)
                       : (e.half_[0].SameCells(l) && e.half_[1].SameCells(r));
    if (same) return false;
  }
  Add(left, right, type);
  return true;
}

void PathMap::SetCaseMode(int mode) {
  caseMode_ = mode;
  for (auto& e : lines_) {
    e->half_[0].SetCaseMode(mode);
    e->half_[1].SetCaseMode(mode);
  }
  Changed();
}

const PathMapEntry* PathMap::Get(int i) const {
  if (i < 0 || i >= Count()) return nullptr;
  return lines_[Count() - 1 - i].get();
}

const PathMapEntry* PathMap::AtPosition(int position) const {
  if (position < 0 || position >= Count()) return nullptr;
  return lines_[position].get();
}

std::unique_ptr<PathMap> PathMap::Reverse() const {
  auto m = std::make_unique<PathMap>();
  m->caseMode_ = caseMode_;
  m->dupWindow_ = dupWindow_;
  for (const auto& e : lines_) m->Add(e->half_[1].Text(), e->half_[0].Text(), e->type_);
  m->joinError_ = joinError_;
  m->emptyReason_ = emptyReason_;
  return m;
}

// Add renumbers the kept lines, so dropping position 1 of three moves position 2 to 1. The join
// error and empty reason start out unset in the result.
std::unique_ptr<PathMap> PathMap::CopyWithout(int type) const {
  auto m = std::make_unique<PathMap>();
  m->caseMode_ = caseMode_;
  m->dupWindow_ = dupWindow_;
  for (const auto& e : lines_) {
    if (e->type_ != type) m->Add(e->half_[0].Text(), e->half_[1].Text(), e->type_);
  }
  return m;
}

bool PathMap::ValidateSide(int side, Error* e) const {
  for (const auto& l : lines_) {
    if (!l->half_[side & 1].Validate(e)) return false;
  }
  return true;
}

const MapIndex& PathMap::Index(int side) const {
  side &= 1;
  auto& idx = index_[side];
  // The process case mode may have changed since a mode -1 index was built.
  if (!idx || idx->Fold() != MapFolds(caseMode_)) idx = std::make_unique<MapIndex>(*this, side);
  return *idx;
}

const PathMapEntry* PathMap::Lookup(int side, const StrPtr& path) const {
  side &= 1;
  const MapIndex& idx = Index(side);
  const PathMapEntry* firstAnd = nullptr;
  idx.Seek(path);
  for (int pos; (pos = idx.Next()) >= 0;) {
    const PathMapEntry* e = lines_[pos].get();
    if (!e->half_[side].Match(path, &caps_)) continue;
    if (e->type_ == MapAnd) {
      if (!firstAnd) firstAnd = e;
      continue;
    }
    if (e->type_ != MapExclude) return e;
    break;
  }
  // An exclude (or no line) after leading '&' matches: the first '&' line
  // decides. Its captures were overwritten by the later tries.
  if (firstAnd) firstAnd->half_[side].Match(path, &caps_);
  return firstAnd;
}

const PathMapEntry* PathMap::Check(int side, const StrPtr& path) const {
  return Lookup(side, path);
}

// The path must not point into out, which is cleared before Expand copies captured pieces of path.
// No other lookup may come between Lookup and Expand, because they share caps_.
const PathMapEntry* PathMap::Translate(int side, const StrPtr& path, StrBuf* out) const {
  side &= 1;
  const PathMapEntry* e = Lookup(side, path);
  if (e) {
    out->Clear();
    e->half_[1 - side].Expand(e->half_[side], caps_.Starts(), caps_.Ends(), path.Text(), out);
  }
  if (DebugLevel(DT_MAP) >= 5) {
    DebugPrintf("MapTrans: %.*s (%d) -> %s\n", static_cast<int>(path.Length()), path.Text(),
                e ? e->position_ : -1, e ? out->Text() : "(unmapped)");
  }
  return e;
}

void PathMap::ReverseOrder() {
  std::reverse(lines_.begin(), lines_.end());
  for (size_t i = 0; i < lines_.size(); i++) lines_[i]->position_ = static_cast<int>(i);
  Changed();
}

void PathMap::FailJoin() {
  lines_.clear();
  hasPositive_ = hasOverlay_ = hasDollar_ = hasAnds_ = false;
  joinError_ = true;
  emptyReason_ = &MsgMap::JoinTooBig;
  Changed();
}

void PathMap::DumpTo(const char* title, bool unordered, StrBuf* out) const {
  *out << "map " << title << ": " << Count() << " items, joinError " << (joinError_ ? 1 : 0)
       << ", emptyReason " << (emptyReason_ ? emptyReason_->SubCode() : 0) << "\n";
  for (int i = 0; i < Count(); i++) {
    const PathMapEntry& e = unordered ? *lines_[i] : *Get(i);
    out->Extend('\t');
    out->Extend(e.Symbol());
    *out << " " << e.half_[0].Text() << " -> " << e.half_[1].Text() << "\n";
  }
}

void PathMap::Dump(const char* title, bool unordered) const {
  StrBuf text;
  DumpTo(title, unordered, &text);
  // The text goes in as an argument, not as the format, because positional wildcards contain
  // percent signs.
  DebugPrintf("%s", text.Text());
}

namespace {

// Index of the third "/" of a path (where its fourth part starts), or its
// length when it has fewer: a common tail may not reach into the depot and
// top directory names.
uint32_t TailLimit(const StrPtr& p) {
  int slashes = 0;
  // For //depot/main/a.c the slashes sit at 0, 1 and 7, so the result is 7.
  for (uint32_t i = 0; i < p.Length(); i++) {
    if (p[i] == '/' && ++slashes == 3) return i;
  }
  return p.Length();
}

}  // namespace

void PathMap::InsertByExample(const StrPtr& a, const StrPtr& b) {
  const bool fold = MapFolds(-1);
  const uint32_t ma = TailLimit(a), mb = TailLimit(b);
  uint32_t i = a.Length(), j = b.Length();
  while (i > ma && j > mb && MapCharEq(fold, a[i - 1], b[j - 1])) {
    i--;
    j--;
  }
  StrBuf left, right;
  uint32_t slash = i;
  while (slash < a.Length() && a[slash] != '/') slash++;
  if (slash < a.Length()) {
    // The common tail holds a directory boundary: map everything below it.
    left.Append(a.Text(), slash);
    left.Append("/...");
    // When the tail begins inside a name, slash is ahead of i, and the right path must be cut the
    // same distance past j so that both sides end at the same boundary.
    right.Append(b.Text(), j + (slash - i));
    right.Append("/...");
  } else if (i < a.Length()) {
    left.Append(a.Text(), i);
    left.Extend('*');
    right.Append(b.Text(), j);
    right.Extend('*');
  } else {
    left.Set(a);
    right.Set(b);
  }
  InsertNoDups(left, right, MapInclude);
}
