#include "support/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

uint32_t Zlib(uint32_t crc, const uint8_t* p, size_t n) {
  return static_cast<uint32_t>(crc32(crc, p, static_cast<uInt>(n)));
}

// Table checksums on disk hold zlib's values: the fast CRC must give the same
// value for every length and alignment, from zero and when continued.
TEST(Crc32Test, SameValuesAsZlibOnRandomBuffers) {
  std::mt19937 rng(20261214);
  std::vector<uint8_t> buf(70000);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  EXPECT_EQ(Crc32(0, buf.data(), 0), 0u);
  for (size_t len : {1, 2, 3, 7, 8, 15, 16, 31, 63, 64, 65, 110, 150, 255, 4096, 8184, 65536}) {
    for (size_t off : {0, 1, 3, 8}) {
      EXPECT_EQ(Crc32(0, buf.data() + off, len), Zlib(0, buf.data() + off, len)) << len << " at " << off;
    }
  }
  for (int i = 0; i < 2000; i++) {
    size_t off = rng() % 1000, len = rng() % 3000;
    uint32_t seed = static_cast<uint32_t>(rng());
    ASSERT_EQ(Crc32(seed, buf.data() + off, len), Zlib(seed, buf.data() + off, len)) << len << " at " << off;
  }
}

// An entry's checksum is its key's CRC continued over its data.
TEST(Crc32Test, ContinuedOverTwoPiecesAsOne) {
  std::mt19937 rng(7);
  std::vector<uint8_t> buf(300);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());
  for (size_t k : {0, 1, 40, 299}) {
    uint32_t two = Crc32(Crc32(0, buf.data(), k), buf.data() + k, buf.size() - k);
    EXPECT_EQ(two, Zlib(0, buf.data(), buf.size())) << k;
  }
}

}  // namespace
