#include "support/hugealloc.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// Containers on the allocator behave as on std::allocator across the 2 MiB
// line (growth copies from small blocks into mapped ones and between mapped
// ones); mapped blocks start on a 2 MiB boundary.
TEST(HugeAllocTest, ContainersGrowAcrossTheMappedSizeAndKeepTheirContents) {
  std::vector<uint32_t, HugeAllocator<uint32_t>> v;
  for (uint32_t i = 0; i < 3'000'000; i++) {
    v.push_back(i * 2654435761u);
    if (v.capacity() * sizeof(uint32_t) >= (size_t{2} << 20)) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(v.data()) % (size_t{2} << 20), 0u);
    }
  }
  for (uint32_t i = 0; i < v.size(); i += 9973) EXPECT_EQ(v[i], i * 2654435761u);
  std::basic_string<char, std::char_traits<char>, HugeAllocator<char>> s;
  s.reserve(3 << 20);
  s.append(5 << 20, 'x');
  s.append("end");
  EXPECT_EQ(s.size(), (5u << 20) + 3);
  EXPECT_EQ(s.substr(s.size() - 4), "xend");
  v.clear();
  v.shrink_to_fit();
}

}  // namespace
