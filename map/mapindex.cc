/*
 * Builds a sorted, hashed index of the fixed prefixes on one side of a map and answers two kinds
 * of lookup from it. The constructor sorts the lines, groups equal prefixes into keys with parent
 * links, then fills the hash table; after that these arrays stay fixed, so the runs can point
 * straight into byKey_. Seek selects the runs of matching positions and Next merges them, both
 * through mutable cursor state. Compatible uses binary search and parent links instead, and leaves
 * that cursor alone.
 */
#include "map/mapindex.h"

#include <algorithm>
#include <cstring>

#include "map/pathmap.h"

namespace {

inline unsigned char KeyByte(bool fold, char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return fold ? MapFold(u) : u;
}

constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;

inline uint64_t HashStep(uint64_t h, unsigned char c) { return (h ^ c) * kFnvPrime; }

}  // namespace

// Bytes are folded and compared unsigned, the same order Compare uses, because Floor's binary
// search depends on the two agreeing. Only the sign of the result has meaning: the last return is
// a length difference.
int MapComparePrefix(const PathMapEntry& a, const PathMapEntry& b, int side, bool fold) {
  const PathHalf& x = a.Half(side);
  const PathHalf& y = b.Half(side);
  int n = std::min(x.FixedLen(), y.FixedLen());
  for (int i = 0; i < n; i++) {
    unsigned char p = KeyByte(fold, x.Cell(i).ch);
    unsigned char q = KeyByte(fold, y.Cell(i).ch);
    if (p != q) return p < q ? -1 : 1;
  }
  // The prefix that ends first sorts first.
  return x.FixedLen() - y.FixedLen();
}

MapIndex::MapIndex(const PathMap& map, int side) : side_(side), fold_(MapFolds(map.CaseMode())) {
  int count = map.Count();
  sorted_.reserve(count);
  for (int pos = 0; pos < count; pos++) sorted_.push_back(map.AtPosition(pos));
  std::sort(sorted_.begin(), sorted_.end(), [&](const PathMapEntry* a, const PathMapEntry* b) {
    int c = MapComparePrefix(*a, *b, side, fold_);
    if (c != 0) return c < 0;
    // Descending positions within a prefix make each key's run descending, which the merge in Next
    // relies on.
    return a->Position() > b->Position();
  });
  byKey_.reserve(count);
  std::vector<int> stack;  // chain of keys that are prefixes of the last one
  for (int i = 0; i < count; i++) {
    const PathMapEntry* e = sorted_[i];
    if (i == 0 || MapComparePrefix(*sorted_[i - 1], *e, side, fold_) != 0) {
      const PathHalf& h = e->Half(side);
      // The text is kept as an offset because Alloc may move the buffer as later keys are added.
      // The end of 0 is a placeholder, set once the key's first line is appended below.
      Key k{keys_.Length(), static_cast<uint32_t>(h.FixedLen()), -1,
            static_cast<uint32_t>(byKey_.size()), 0};
      char* dst = keys_.Alloc(k.len);
      for (uint32_t j = 0; j < k.len; j++) dst[j] = static_cast<char>(KeyByte(fold_, h.Cell(j).ch));
      // Keys arrive sorted, so a key's ancestors are on the stack.
      while (!stack.empty()) {
        const Key& top = keyList_[stack.back()];
        // With keys "//a", "//a/b" and "//a/c", the third pops "//a/b" (4 bytes in common, not 5)
        // and stops at "//a", its parent.
        if (top.len <= k.len && CommonLen(top, keys_.Text() + k.off, k.len) == top.len) break;
        stack.pop_back();
      }
      k.parent = stack.empty() ? -1 : stack.back();
      stack.push_back(static_cast<int>(keyList_.size()));
      keyList_.push_back(k);
    }
    byKey_.push_back(e->Position());
    keyList_.back().end = static_cast<uint32_t>(byKey_.size());
  }
  BuildHash();
}

void MapIndex::BuildHash() {
  // The size is a power of two so that mask_ can replace a modulo, and at least twice the key
  // count so that an empty slot exists to end every probe. Nine keys give 32 slots.
  size_t size = 16;
  while (size < 2 * keyList_.size()) size *= 2;
  table_.assign(size, -1);
  mask_ = size - 1;
  keyHash_.resize(keyList_.size());
  for (size_t k = 0; k < keyList_.size(); k++) {
    const Key& key = keyList_[k];
    uint64_t h = kFnvOffset;
    const char* t = keys_.Text() + key.off;
    for (uint32_t i = 0; i < key.len; i++) h = HashStep(h, static_cast<unsigned char>(t[i]));
    keyHash_[k] = h;
    uint64_t slot = h & mask_;
    while (table_[slot] >= 0) slot = (slot + 1) & mask_;
    table_[slot] = static_cast<int32_t>(k);
    lengths_.push_back(key.len);
  }
  std::sort(lengths_.begin(), lengths_.end());
  lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());
}

void MapIndex::Probe(uint32_t len, uint64_t hash, const char* s) const {
  // Different prefixes can share a slot or even a full hash, so a hit also needs equal length and
  // equal bytes.
  for (uint64_t slot = hash & mask_; table_[slot] >= 0; slot = (slot + 1) & mask_) {
    const Key& key = keyList_[table_[slot]];
    if (keyHash_[table_[slot]] != hash || key.len != len || CommonLen(key, s, len) != len) continue;
    runs_.push_back(Run{byKey_.data() + key.first, byKey_.data() + key.end});
    return;  // keys are distinct
  }
}

int MapIndex::Compare(const Key& k, const char* s, uint32_t n) const {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(keys_.Text()) + k.off;
  uint32_t m = std::min(k.len, n);
  for (uint32_t i = 0; i < m; i++) {
    unsigned char c = KeyByte(fold_, s[i]);
    if (t[i] != c) return t[i] < c ? -1 : 1;
  }
  return k.len < n ? -1 : (k.len > n ? 1 : 0);
}

uint32_t MapIndex::CommonLen(const Key& k, const char* s, uint32_t n) const {
  const unsigned char* t = reinterpret_cast<const unsigned char*>(keys_.Text()) + k.off;
  uint32_t m = std::min(k.len, n);
  uint32_t i = 0;
  while (i < m && t[i] == KeyByte(fold_, s[i])) i++;
  return i;
}

// Keys below lo are not after s and keys from hi on are after it. The result is -1 when every key
// is after s or there are none.
int MapIndex::Floor(const char* s, uint32_t n) const {
  // The last key that is not after s.
  int lo = 0, hi = static_cast<int>(keyList_.size());
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (Compare(keyList_[mid], s, n) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo - 1;
}

void MapIndex::AncestorsOf(const StrPtr& text, bool properOnly, std::vector<int>* keys) const {
  int k = Floor(text.Text(), text.Length());
  if (k < 0) return;
  uint32_t common = CommonLen(keyList_[k], text.Text(), text.Length());
  for (; k >= 0; k = keyList_[k].parent) {
    const Key& key = keyList_[k];
    // For text "//a/bb" and keys "//a", "//a/b", "//a/ba", Floor gives "//a/ba" with 5 bytes in
    // common; its length 6 rules it out, and the parent links then yield "//a/b" and "//a".
    if (key.len > common) continue;
    if (properOnly && key.len == text.Length()) continue;
    keys->push_back(k);
  }
}

void MapIndex::Seek(const StrPtr& path) const {
  const char* s = path.Text();
  const uint32_t n = path.Length();
  // Which keys are prefixes of the path depends only on its bytes up to
  // the longest key length (fewer when the path is shorter).
  const uint32_t head = lengths_.empty() ? 0 : std::min(n, lengths_.back());
  // The comparison is on raw bytes, so a path differing only in case is looked up again even when
  // the index folds.
  if (hasSought_ && soughtHead_.Length() == head && std::memcmp(soughtHead_.Text(), s, head) == 0) {
    runs_ = sought_;
    return;
  }
  runs_.clear();
  size_t li = 0;
  uint64_t h = kFnvOffset;
  // The loop first tests length 1, so an empty key, whose hash is the bare offset basis, must be
  // probed here.
  if (li < lengths_.size() && lengths_[li] == 0) Probe(0, h, s), li++;
  for (uint32_t i = 0; i < n && li < lengths_.size(); i++) {
    h = HashStep(h, KeyByte(fold_, s[i]));
    if (lengths_[li] == i + 1) {
      Probe(i + 1, h, s);
      li++;
    }
  }
  // Saved before Next advances the runs, so a repeated Seek restarts from their beginnings.
  soughtHead_.Set(s, head);
  sought_ = runs_;
  hasSought_ = true;
}

// Takes the largest head among the runs: {7, 2} and {5} give 7, 5, 2, then -1. A position belongs
// to one key, so none comes twice.
int MapIndex::Next() const {
  Run* best = nullptr;
  for (Run& r : runs_) {
    if (r.at != r.end && (!best || *r.at > *best->at)) best = &r;
  }
  if (!best) return -1;
  return *best->at++;
}

void MapIndex::Compatible(const StrPtr& text, std::vector<int>* out) const {
  size_t first = out->size();
  scratchKeys_.clear();
  // A key equal to text is left out here because the forward scan below adds it; otherwise its
  // lines would appear twice.
  AncestorsOf(text, true, &scratchKeys_);
  for (int k : scratchKeys_) {
    const Key& key = keyList_[k];
    out->insert(out->end(), byKey_.begin() + key.first, byKey_.begin() + key.end);
  }
  // Keys that start with text follow the first key not before it.
  int k = Floor(text.Text(), text.Length());
  // Starts at the key equal to text if there is one, else at the next; a Floor of -1 becomes 0.
  if (k < 0 || Compare(keyList_[k], text.Text(), text.Length()) != 0) k++;
  for (; k < static_cast<int>(keyList_.size()); k++) {
    const Key& key = keyList_[k];
    if (key.len < text.Length() || CommonLen(key, text.Text(), text.Length()) != text.Length()) break;
    out->insert(out->end(), byKey_.begin() + key.first, byKey_.begin() + key.end);
  }
  // Sorts only what this call appended, leaving earlier entries of *out in place.
  std::sort(out->begin() + first, out->end(), std::greater<int>());
}
