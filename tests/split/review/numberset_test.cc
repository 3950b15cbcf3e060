// The review filter's sets against std::set models.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "split/review/numberset.h"

namespace {

// Random inserts in dense runs (bitmap blocks), sparse spreads (array
// blocks), descending runs (inserted at the front of arrays) and numbers of
// 2^32 and above; compared with a model every 5000 steps.
TEST(NumberSet, MatchesAModel) {
  // The seed differs from run to run, and the trace prints it on a failure so that the same
  // sequence can be replayed.
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  NumberSet set;
  std::set<int64_t> model;
  // ForEach must give ascending numbers without repeats, since the model is read out that way. An
  // ASSERT in the lambda leaves only the lambda, so the steps after a mismatch still run.
  auto check = [&] {
    ASSERT_EQ(set.Size(), model.size());
    std::vector<int64_t> got;
    set.ForEach([&](int64_t n) { got.push_back(n); });
    ASSERT_EQ(got, std::vector<int64_t>(model.begin(), model.end()));
  };
  for (int step = 1; step <= 60000; step++) {
    int64_t n;
    switch (rng() % 4) {
      case 0: n = static_cast<int64_t>(rng() % 20000); break;                 // dense
      case 1: n = static_cast<int64_t>(rng() % 4000000000u); break;          // sparse
      // Over the whole loop this falls from 299999 to 240000, with gaps, as only about a quarter
      // of the steps land here.
      case 2: n = 300000 - step; break;                                       // descending
      default: n = static_cast<int64_t>((uint64_t{1} << 32) + rng() % 100000000); break;
    }
    ASSERT_EQ(set.Insert(n), model.insert(n).second) << n;
    int64_t probe = static_cast<int64_t>(rng() % 4000000000u);
    ASSERT_EQ(set.Contains(probe), model.count(probe) > 0) << probe;
    if (step % 5000 == 0) check();
  }
  check();
  EXPECT_FALSE(set.Contains(-1));
  EXPECT_FALSE(NumberSet().Contains(5));
}

// A dense run of changes costs about one bit each.
TEST(NumberSet, DenseRunsAreBitmaps) {
  NumberSet set;
  for (int64_t n = 1000000; n > 0; n--) set.Insert(n);
  EXPECT_EQ(set.Size(), 1000000u);
  // 250000 bytes is two bits per number: a plain bitmap needs 125000, while 8-byte entries would
  // take 8000000.
  EXPECT_LT(set.MemoryBytes(), 1000000u / 4);
  EXPECT_TRUE(set.Contains(1) && set.Contains(1000000) && !set.Contains(0) && !set.Contains(1000001));
}

TEST(StringSet, MatchesAModelWithAndWithoutCase) {
  for (bool fold : {false, true}) {
    StringSet set(fold);
    std::set<std::string> model;
    auto key = [fold](std::string s) {
      if (fold) {
        for (char& c : s) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
      }
      return s;
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
      std::string s;
      int len = static_cast<int>(rng() % 6);
      // Index 5 picks the NUL written in the literal, so strings must be compared by length and
      // not up to a terminator; a len of 0 covers the empty string.
      for (int j = 0; j < len; j++) s += "aAbB-\0"[rng() % 6];
      ASSERT_EQ(set.Insert(s), model.insert(key(s)).second) << s;
      // Inserted strings have at most 5 bytes, so probes of 6 or 7 must miss, while shorter ones
      // can hit.
      std::string probe = "bA" + s;
      ASSERT_EQ(set.Contains(probe), model.count(key(probe)) > 0);
    }
    EXPECT_EQ(set.Size(), model.size());
  }
  StringSet exact(false);
  exact.Insert("Alice");
  EXPECT_FALSE(exact.Contains("alice"));
  StringSet folded(true);
  folded.Insert("Alice");
  EXPECT_TRUE(folded.Contains("ALICE"));
  EXPECT_FALSE(folded.Contains("Alic"));
}

}  // namespace
