/*
 * Implements a set of numbers in 65536-wide blocks and a set of strings in a linearly probed
 * table. NumberSet's Insert creates missing blocks through Get, while Contains uses Find, which
 * creates nothing; a block turns from array to bitmap once and never back. StringSet's Insert and
 * Contains share Slot, whose loop ends only because Insert grows the table before it can fill up.
 */
#include "split/review/numberset.h"

#include <cstring>

NumberSet::Block* NumberSet::Find(uint64_t high) const {
  if (high < kMaxDirectBlocks) return high < direct_.size() ? direct_[high].get() : nullptr;
  auto it = far_.find(high);
  return it == far_.end() ? nullptr : it->second.get();
}

NumberSet::Block* NumberSet::Get(uint64_t high) {
  std::unique_ptr<Block>* slot;
  if (high < kMaxDirectBlocks) {
    // Growing the index moves only the pointers, so blocks stay where they are. The limit on
    // direct blocks keeps one huge number from forcing a huge index.
    if (high >= direct_.size()) direct_.resize(high + 1);
    slot = &direct_[high];
  } else {
    slot = &far_[high];
  }
  if (!*slot) *slot = std::make_unique<Block>();
  return slot->get();
}

bool NumberSet::BlockInsert(Block* b, uint16_t low) {
  if (b->bits) {
    // Low part 200 is word 3, bit 8, as 200 = 3 * 64 + 8.
    uint64_t& word = b->bits[low >> 6];
    uint64_t bit = uint64_t{1} << (low & 63);
    if (word & bit) return false;
    word |= bit;
    b->count++;
    return true;
  }
  auto it = std::lower_bound(b->array.begin(), b->array.end(), low);
  if (it != b->array.end() && *it == low) return false;
  if (b->array.size() < kArrayMax) {
    b->array.insert(it, low);
    b->count++;
    return true;
  }
  // The array is full: from here on a bitmap is smaller.
  b->bits = std::make_unique<uint64_t[]>(1024);
  std::memset(b->bits.get(), 0, 1024 * sizeof(uint64_t));
  for (uint16_t v : b->array) b->bits[v >> 6] |= uint64_t{1} << (v & 63);
  // Swapping with an empty vector releases the array's memory, which clear() would keep.
  std::vector<uint16_t>().swap(b->array);
  b->bits[low >> 6] |= uint64_t{1} << (low & 63);
  b->count++;
  return true;
}

bool NumberSet::BlockContains(const Block* b, uint16_t low) {
  if (b->bits) return (b->bits[low >> 6] >> (low & 63)) & 1;
  return std::binary_search(b->array.begin(), b->array.end(), low);
}

bool NumberSet::Insert(int64_t n) {
  uint64_t u = static_cast<uint64_t>(n);
  // For example, 196613 = 3 * 65536 + 5 goes to block 3 as low part 5.
  if (!BlockInsert(Get(u >> 16), static_cast<uint16_t>(u & 0xffff))) return false;
  size_++;
  return true;
}

bool NumberSet::Contains(int64_t n) const {
  if (n < 0) return false;
  uint64_t u = static_cast<uint64_t>(n);
  const Block* b = Find(u >> 16);
  return b && BlockContains(b, static_cast<uint16_t>(u & 0xffff));
}

size_t NumberSet::MemoryBytes() const {
  // Capacities are counted rather than sizes, since spare room is held too. The map's overhead per
  // node is approximated by two pointers.
  size_t bytes = direct_.capacity() * sizeof(direct_[0]);
  auto block = [](const Block& b) {
    return sizeof(Block) + b.array.capacity() * sizeof(uint16_t) + (b.bits ? 1024 * sizeof(uint64_t) : 0);
  };
  for (const auto& b : direct_) {
    if (b) bytes += block(*b);
  }
  for (const auto& [h, b] : far_) bytes += block(*b) + sizeof(h) + 2 * sizeof(void*);
  return bytes;
}

namespace {

char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

}  // namespace

uint64_t StringSet::Hash(std::string_view s) const {
  // FNV-1a over the bytes as compared.
  uint64_t h = 14695981039346656037ull;
  for (char c : s) {
    // Must fold just as Equal does, or two spellings of one name would start probing at different
    // slots and both be stored.
    h ^= static_cast<unsigned char>(fold_ ? Fold(c) : c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string_view StringSet::At(uint64_t offset) const {
  uint32_t len;
  // Lengths lie at arbitrary offsets in the arena, hence memcpy instead of a cast. The returned
  // view is good until an Insert resizes the arena.
  std::memcpy(&len, arena_.data() + offset, sizeof len);
  return std::string_view(arena_.data() + offset + sizeof len, len);
}

bool StringSet::Equal(uint64_t offset, std::string_view s) const {
  std::string_view t = At(offset);
  if (t.size() != s.size()) return false;
  if (!fold_) return t == s;
  for (size_t i = 0; i < s.size(); i++) {
    if (Fold(t[i]) != Fold(s[i])) return false;
  }
  return true;
}

size_t StringSet::Slot(std::string_view s, uint64_t hash) const {
  // The mask works because the table size is a power of two: 16, then doubled.
  size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0 || Equal(slots_[i] - 1, s)) return i;
  }
}

void StringSet::Grow() {
  std::vector<uint64_t> old;
  old.swap(slots_);
  slots_.assign(old.empty() ? 16 : old.size() * 2, 0);
  for (uint64_t v : old) {
    if (v == 0) continue;
    std::string_view s = At(v - 1);
    size_t mask = slots_.size() - 1;
    // Hashes are not stored, so each is computed again from the arena. The members are distinct,
    // so the first empty slot will do without a comparison.
    size_t i = Hash(s) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = v;
  }
}

bool StringSet::Insert(std::string_view s) {
  // The table is kept at most half full, so a probe always meets an empty
  // slot.
  if ((size_ + 1) * 2 > slots_.size()) Grow();
  // Growth has to come before Slot, as it moves the entries. The first insert makes 16 slots, and
  // the ninth member doubles them, since 9 * 2 > 16.
  uint64_t h = Hash(s);
  size_t i = Slot(s, h);
  if (slots_[i] != 0) return false;
  uint64_t offset = arena_.size();
  uint32_t len = static_cast<uint32_t>(s.size());
  arena_.resize(offset + sizeof len + s.size());
  std::memcpy(arena_.data() + offset, &len, sizeof len);
  if (!s.empty()) std::memcpy(arena_.data() + offset + sizeof len, s.data(), s.size());
  slots_[i] = offset + 1;
  size_++;
  return true;
}

bool StringSet::Contains(std::string_view s) const {
  // Before the first insert there are no slots at all, and Slot would index an empty vector.
  if (size_ == 0) return false;
  return slots_[Slot(s, Hash(s))] != 0;
}
