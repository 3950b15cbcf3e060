#include "support/deflateblock.h"

#include <cstring>

namespace {

// The order in which a dynamic block sends the code-length code's lengths.
constexpr uint8_t kCodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// Bits are taken from the low end of buf, loaded a byte at a time; a take
// of more bits than the bytes hold fails.
struct Bits {
  const unsigned char* p;
  const unsigned char* end;
  uint64_t buf = 0;
  int bits = 0;

  bool Take(int n, uint32_t* v) {
    while (bits < n && p < end) {
      buf |= static_cast<uint64_t>(*p++) << bits;
      bits += 8;
    }
    if (bits < n) return false;
    *v = static_cast<uint32_t>(buf & ((uint64_t{1} << n) - 1));
    buf >>= n;
    bits -= n;
    return true;
  }
};

// Whether code lengths (0: no code) make a complete code: the codes fill
// the code space exactly, none left over and none over-subscribed.
bool Complete(const uint8_t* lens, int count, uint16_t* counts) {
  std::memset(counts, 0, 16 * sizeof *counts);
  for (int i = 0; i < count; i++) counts[lens[i]]++;
  counts[0] = 0;
  int left = 1;
  for (int len = 1; len < 16; len++) {
    left = (left << 1) - counts[len];
    if (left < 0) return false;
  }
  return left == 0;
}

// The next symbol of a complete code, a bit at a time: the canonical
// codes of each length are consecutive numbers, starting where the
// shorter ones left off, and go top bit first.
bool Symbol(Bits* b, const uint16_t* counts, const uint16_t* sorted, unsigned* sym) {
  int value = 0, first = 0, index = 0;
  for (int len = 1; len < 16; len++) {
    uint32_t bit = 0;
    if (!b->Take(1, &bit)) return false;
    value |= static_cast<int>(bit);
    int count = counts[len];
    if (value - first < count) {
      *sym = sorted[index + value - first];
      return true;
    }
    index += count;
    first = (first + count) << 1;
    value <<= 1;
  }
  return false;
}

}  // namespace

bool DeflateOneSoundBlock(const unsigned char* p, size_t n) {
  Bits b{p, p + n};
  uint32_t last = 0, type = 0;
  if (!b.Take(1, &last) || !b.Take(2, &type) || !last) return false;
  if (type == 0) {
    // To the byte boundary; LEN, NLEN, then LEN bytes.
    size_t at = static_cast<size_t>(b.p - p) - static_cast<size_t>(b.bits >> 3);
    if (n - at < 4) return false;
    uint32_t len = p[at] | p[at + 1] << 8, nlen = p[at + 2] | p[at + 3] << 8;
    return len == (~nlen & 0xffff);
  }
  if (type != 2) return false;
  uint32_t hlit = 0, hdist = 0, hclen = 0;
  if (!b.Take(5, &hlit) || !b.Take(5, &hdist) || !b.Take(4, &hclen)) return false;
  const int nlen = static_cast<int>(hlit) + 257, ndist = static_cast<int>(hdist) + 1;
  if (nlen > 286 || ndist > 30) return false;
  uint8_t pre[19] = {0};
  for (uint32_t i = 0; i < hclen + 4; i++) {
    uint32_t v = 0;
    if (!b.Take(3, &v)) return false;
    pre[kCodeOrder[i]] = static_cast<uint8_t>(v);
  }
  uint16_t counts[16], sorted[19];
  if (!Complete(pre, 19, counts)) return false;
  int offset[16] = {0};
  for (int len = 2; len < 16; len++) offset[len] = offset[len - 1] + counts[len - 1];
  for (int sym = 0; sym < 19; sym++)
    if (pre[sym]) sorted[offset[pre[sym]]++] = static_cast<uint16_t>(sym);
  uint8_t lens[286 + 30];
  int have = 0;
  while (have < nlen + ndist) {
    unsigned sym = 0;
    if (!Symbol(&b, counts, sorted, &sym)) return false;
    if (sym < 16) {
      lens[have++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint32_t extra = 0;
    uint8_t value = 0;
    int copy = 0;
    if (sym == 16) {
      if (have == 0 || !b.Take(2, &extra)) return false;
      value = lens[have - 1];
      copy = 3 + static_cast<int>(extra);
    } else if (sym == 17) {
      if (!b.Take(3, &extra)) return false;
      copy = 3 + static_cast<int>(extra);
    } else {
      if (!b.Take(7, &extra)) return false;
      copy = 11 + static_cast<int>(extra);
    }
    if (have + copy > nlen + ndist) return false;
    std::memset(lens + have, value, static_cast<size_t>(copy));
    have += copy;
  }
  return lens[256] != 0 && Complete(lens, nlen, counts) && Complete(lens + nlen, ndist, counts);
}
