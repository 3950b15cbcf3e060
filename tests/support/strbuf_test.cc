/*
 * Checks how the string types parse numbers, grow, append and move, and how a bounded dictionary
 * treats overflow, duplicate names and removal. Each test builds its own objects, so none depends
 * on another.
 */
#include "support/strbuf.h"

#include <gtest/gtest.h>

#include "support/strdict.h"

namespace {

TEST(StrPtr, NumericHelpers) {
  EXPECT_EQ(StrPtr("  -42abc").Atoi64(), -42);
  EXPECT_EQ(StrPtr("abc").Atoi64(), 0);
  EXPECT_EQ(StrPtr("+7").Atoi64(), 7);

  // A fraction needs a digit before the point but none after it, so "1." passes and ".5" does not.
  struct {
    const char* text;
    bool numeric, fraction;
  } cases[] = {{"12", true, true},   {" -3", true, true}, {"1.5", false, true}, {"1.", false, true},
               {"", false, false},   {"-", false, false}, {"12x", false, false}, {".5", false, false}};
  for (auto& c : cases) {
    EXPECT_EQ(StrPtr(c.text).IsNumeric(false), c.numeric) << c.text;
    EXPECT_EQ(StrPtr(c.text).IsNumeric(true), c.fraction) << c.text;
  }
  int64_t v = 0;
  EXPECT_TRUE(StrPtr("9223372036854775807").StrictAtoi64(&v));
  EXPECT_EQ(v, INT64_MAX);
  EXPECT_TRUE(StrPtr("-9223372036854775808").StrictAtoi64(&v));
  EXPECT_EQ(v, INT64_MIN);
  // One above INT64_MAX must be refused, not wrapped; the strict form also refuses the trailing
  // blank below.
  EXPECT_FALSE(StrPtr("9223372036854775808").StrictAtoi64(&v));
  EXPECT_FALSE(StrPtr("12 ").StrictAtoi64(&v));
}

TEST(StrBuf, GrowthRule) {
  StrBuf b;
  EXPECT_EQ(b.Capacity(), 0u);  // empty: the shared empty text, nothing owned
  EXPECT_STREQ(b.Text(), "");
  b.Append("abcde");
  EXPECT_EQ(b.Capacity(), 7u);  // 5 + terminator, plus one spare byte when small
  b.Append("fgh");
  // Nine bytes are needed, eight characters and the terminator, but 7 are held; (27 + 90) / 2
  // gives 58.
  EXPECT_EQ(b.Capacity(), (3u * 9 + 90) / 2);
  EXPECT_EQ(b.String(), "abcdefgh");

  StrBuf big;
  big.Alloc(5000);
  EXPECT_EQ(big.Capacity(), 5001u);  // no spare byte at 4096 and above
  EXPECT_EQ(big.Text()[5000], 0);
}

TEST(StrBuf, AppendFromItselfAndNumbers) {
  StrBuf b("xy");
  // The source lies inside the buffer being grown, so it must stay readable until copied. Ten
  // doublings of 2 characters give 2048.
  for (int i = 0; i < 10; i++) b.Append(b.Text(), b.Length());
  EXPECT_EQ(b.Length(), 2u << 10);
  StrBuf n;
  n << -12 << " " << 0u << " " << INT64_MIN;
  EXPECT_EQ(n.String(), "-12 0 -9223372036854775808");
  StrBuf moved(std::move(n));
  EXPECT_EQ(n.Length(), 0u);
  EXPECT_EQ(moved.String(), "-12 0 -9223372036854775808");
}

TEST(BufferDict, BoundedFirstMatch) {
  BufferDict d;
  for (int i = 0; i < 25; i++) {
    StrBuf name("k");
    name << i;
    d.SetVar(name, StrPtr("v"));
  }
  EXPECT_EQ(d.Count(), BufferDict::kMaxPairs);
  EXPECT_EQ(d.GetVar("k19"), nullptr);  // overwritten by later pairs
  ASSERT_NE(d.GetVar("k24"), nullptr);
  d.SetVar("dup", StrPtr("one"));
  BufferDict e;
  e.SetVar("a", StrPtr("1"));
  e.SetVar("a", StrPtr("2"));
  EXPECT_EQ(e.GetVar("a")->String(), "1");
  e.RemoveVar(StrPtr("a"));
  // Both pairs named "a" were stored and one removal took one; the copy still finds "1", so the
  // first pair stayed.
  EXPECT_EQ(e.Count(), 1);
  BufferDict copy(e);
  EXPECT_EQ(copy.GetVar("a")->String(), "1");
}

}  // namespace
