// Sets of numbers and of short names for the review-data filter.
//
// Change and review numbers are dense positive integers, so NumberSet keeps
// them the way a compressed bitmap does: the numbers are split by their high
// 48 bits into blocks of 65536, and each block holds its low 16 bits as a
// sorted array while it has at most kArrayMax members (2 bytes each) and as
// a 65536-bit bitmap (8 KiB) above that. A dense run of changes costs about
// 1 bit each; a sparse one about 2 bytes each plus the block's header.
// Blocks above kMaxDirectBlocks (numbers of 2^32 and more, which change
// numbers never reach) are found through a hash map.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

class NumberSet {
 public:
  NumberSet() = default;
  NumberSet(const NumberSet&) = delete;
  NumberSet& operator=(const NumberSet&) = delete;

  // Inserts n; true when it was not a member. REQUIRES: n >= 0.
  bool Insert(int64_t n);
  // Whether n is a member; false for negative n.
  bool Contains(int64_t n) const;
  size_t Size() const { return size_; }
  // Bytes held by the set (its blocks and their index).
  size_t MemoryBytes() const;
  // Calls f(n) for every member in ascending order.
  template <typename F>
  void ForEach(F f) const;

 private:
  static constexpr uint32_t kArrayMax = 4096;
  static constexpr uint64_t kMaxDirectBlocks = 65536;  // numbers below 2^32
  struct Block {
    std::vector<uint16_t> array;       // sorted, while bits is null
    std::unique_ptr<uint64_t[]> bits;  // 1024 words once the array is full
    uint32_t count = 0;
  };
  Block* Find(uint64_t high) const;
  Block* Get(uint64_t high);
  static bool BlockInsert(Block* b, uint16_t low);
  static bool BlockContains(const Block* b, uint16_t low);
  template <typename F>
  static void BlockForEach(const Block* b, uint64_t base, F& f);

  std::vector<std::unique_ptr<Block>> direct_;  // indexed by n >> 16
  std::unordered_map<uint64_t, std::unique_ptr<Block>> far_;
  size_t size_ = 0;
};

template <typename F>
void NumberSet::BlockForEach(const Block* b, uint64_t base, F& f) {
  if (!b->bits) {
    for (uint16_t low : b->array) f(static_cast<int64_t>(base | low));
    return;
  }
  for (uint32_t w = 0; w < 1024; w++) {
    for (uint64_t word = b->bits[w]; word != 0; word &= word - 1) {
      f(static_cast<int64_t>(base | (w * 64 + static_cast<uint32_t>(__builtin_ctzll(word)))));
    }
  }
}

template <typename F>
void NumberSet::ForEach(F f) const {
  for (uint64_t h = 0; h < direct_.size(); h++) {
    if (direct_[h]) BlockForEach(direct_[h].get(), h << 16, f);
  }
  if (far_.empty()) return;
  std::vector<uint64_t> highs;
  for (const auto& [h, b] : far_) highs.push_back(h);
  std::sort(highs.begin(), highs.end());
  for (uint64_t h : highs) BlockForEach(far_.at(h).get(), h << 16, f);
}

// A hash set of byte strings. Under case folding, ASCII letters compare
// without case (the first spelling inserted is the one kept). Strings are
// packed in one arena behind a 4-byte length; the table holds arena offsets
// with open addressing.
class StringSet {
 public:
  explicit StringSet(bool fold = false) : fold_(fold) {}
  StringSet(const StringSet&) = delete;
  StringSet& operator=(const StringSet&) = delete;

  // REQUIRES: the set is empty.
  void SetFold(bool fold) { fold_ = fold; }
  // Inserts s; true when it was not a member.
  bool Insert(std::string_view s);
  bool Contains(std::string_view s) const;
  size_t Size() const { return size_; }
  size_t MemoryBytes() const { return arena_.capacity() + slots_.capacity() * sizeof(uint64_t); }

 private:
  uint64_t Hash(std::string_view s) const;
  bool Equal(uint64_t offset, std::string_view s) const;
  std::string_view At(uint64_t offset) const;
  // The slot that holds s or the empty slot where it belongs.
  size_t Slot(std::string_view s, uint64_t hash) const;
  void Grow();

  bool fold_;
  std::vector<char> arena_;
  std::vector<uint64_t> slots_;  // arena offset + 1; 0 is empty
  size_t size_ = 0;
};
