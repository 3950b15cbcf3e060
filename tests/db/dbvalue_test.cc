// Value types: stored encodings, comparisons, display forms, portable form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "db/dmvtype.h"
#include "tests/db/dbtest_util.h"

namespace {

// Without an Error from the caller, a failed encoding is dropped and shows only in the bytes
// returned, so a test that expects a failure has to pass its own.
std::string Encode(const DbvType& t, const void* v, Error* e = nullptr) {
  StrBuf out;
  Error local;
  t.Encode(v, &out, e ? e : &local);
  return out.String();
}

// Values up to 0x7FFFFFFF take one little-endian word. Larger ones put their low 31 bits in the
// first word with its top bit set as a flag, and the rest, value >> 31, in a second word. For
// 0x123456789A the words are 0xB456789A and 0x24. INT64_MAX fills both words, as 31 + 32 bits make
// up its 63.
TEST(DbValue, IntVStoredForm) {
  struct Case {
    int64_t value;
    std::string bytes;
  } cases[] = {
      {0, Le32(0)},
      {0x7FFFFFFF, Le32(0x7FFFFFFF)},
      {0x80000000LL, Le32(0x80000000) + Le32(1)},
      {0x123456789ALL, Le32((0x123456789ALL & 0x7FFFFFFF) | 0x80000000) + Le32(0x123456789ALL >> 31)},
      {INT64_MAX, Le32(0xFFFFFFFF) + Le32(0xFFFFFFFF)},
  };
  const DbvType& t = DbvTypeIntV::Get();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Encode(t, &c.value), c.bytes);
    EXPECT_EQ(t.StoredSize(c.bytes.data(), c.bytes.size()), static_cast<int>(c.bytes.size()));
    // No case holds -1, so a Decode that leaves the value unwritten fails the comparison below.
    int64_t back = -1;
    EXPECT_EQ(t.Decode(c.bytes.data(), c.bytes.size(), &back), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(back, c.value);
  }
  // Numeric order holds across the 4- and 8-byte forms.
  std::string a = Le32(0x7FFFFFFF), b = Le32(0x80000000) + Le32(1);
  // A plain byte comparison would get this wrong: a starts with FF and b with 00, since the lowest
  // byte comes first. The stored forms have to be compared as numbers.
  EXPECT_LT(t.CompareStored(a.data(), a.size(), b.data(), b.size()), 0);
  EXPECT_GT(t.CompareStored(b.data(), b.size(), a.data(), a.size()), 0);
  // An 8-byte form cut after 4 bytes is not read.
  EXPECT_EQ(t.StoredSize(b.data(), 7), -1);
}

// The 63 bits of the stored form leave no room for a sign. Encode has to notice this before it
// appends anything, or the output would hold part of a field.
TEST(DbValue, IntVNegativeFailsAndWritesNothing) {
  int64_t v = -5;
  Error e;
  StrBuf out;
  DbvTypeIntV::Get().Encode(&v, &out, &e);
  EXPECT_TRUE(e.IsFailure());
  EXPECT_STREQ(e.Text().Text(), "High order bit set in IntV database field.");
  EXPECT_EQ(out.Length(), 0u);
}

// The older type has no second word: a set top bit makes the whole value 0, not 5, and the 4 bytes
// still count as read. Starting v at 7 proves that the 0 was written.
TEST(DbValue, IntVOldReadsHighBitAsZero) {
  std::string w = Le32(0x80000005);
  int64_t v = 7;
  EXPECT_EQ(DbvTypeIntVOld::Get().Decode(w.data(), 4, &v), 4);
  EXPECT_EQ(v, 0);
}

// Text and keys end in a zero byte, so an empty one is stored as that byte alone. Octets carry a
// 4-byte length in front instead, which is 0 here.
TEST(DbValue, EmptyByteStrings) {
  StrBuf empty;
  EXPECT_EQ(Encode(DbvTypeText::Get(), &empty), std::string(1, '\0'));
  EXPECT_EQ(Encode(DbvTypeKey::Get(), &empty), std::string(1, '\0'));
  EXPECT_EQ(Encode(DbvTypeOctets::Get(), &empty), std::string(4, '\0'));
  // Starts non-empty, so that decoding a zero length must clear the old content.
  StrBuf back("x");
  EXPECT_EQ(DbvTypeOctets::Get().Decode(std::string(4, '\0').data(), 4, &back), 4);
  EXPECT_EQ(back.Length(), 0u);
}

// Each input falls short of what its type needs: 3 of 4 bytes, 7 of 8, text with no zero byte, a
// length of 10 followed by 5 bytes, and 15 of 16. StoredSize must answer -1 and not a size that
// reaches past the data.
TEST(DbValue, TruncatedEncodingsAreNotRead) {
  struct Case {
    const DbvType* type;
    std::string bytes;
  } cases[] = {
      {&DbvTypeInt::Get(), "abc"},
      {&DbvTypeInt64::Get(), "1234567"},
      {&DbvTypeText::Get(), "no terminator"},
      {&DbvTypeOctets::Get(), Le32(10) + "short"},
      {&DbvTypeOctet::Get(), "fifteen bytes.."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->TypeName());
    EXPECT_EQ(c.type->StoredSize(c.bytes.data(), c.bytes.size()), -1);
  }
}

// Mode 0 orders by bytes, mode 1 by lower-cased bytes, and mode 2 falls back to the bytes when the
// lower-cased keys tie. The pair "[" and "a" pins the direction of folding: 0x5B sorts before 'a'
// (0x61) but would sort after 'A' (0x41).
TEST(DbValue, KeyComparisonUnderTheThreeCaseModes) {
  struct Case {
    int mode;
    const char *a, *b;
    int sign;
  } cases[] = {
      {0, "Z", "a", -1},     {0, "ABC", "abc", -1}, {0, "abc", "abc", 0},
      {1, "ABC", "abc", 0},  {1, "Z", "a", 1},      {1, "abc", "abd", -1},
      {2, "ABC", "abc", -1}, {2, "abc", "ABC", 1},  {2, "Abc", "abD", -1},
      {1, "ab", "ABC", -1},  {2, "//A/x", "//a/x", -1}, {1, "[", "a", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + c.a + " " + c.b);
    // The case mode belongs to the whole process; the scope puts it back at the end of each pass,
    // so no case affects the next.
    CaseModeScope scope(c.mode);
    StrBuf a(c.a), b(c.b);
    int r = DbvTypeKey::Get().Compare(&a, &b);
    // Only the sign of a comparison has a meaning, so both sides are reduced to -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    // The stored form with its terminator must give the same order as the values in memory.
    std::string sa = Z(c.a), sb = Z(c.b);
    r = DbvTypeKey::Get().CompareStored(sa.data(), sa.size(), sb.data(), sb.size());
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
  // Text ignores the case mode.
  CaseModeScope scope(1);
  StrBuf a("ABC"), b("abc");
  EXPECT_LT(DbvTypeText::Get().Compare(&a, &b), 0);
}

// The key comparison against a byte-by-byte model of its rule, on keys
// that share long starts and differ (in case or in letter) at every
// position of the first 40 bytes, in every alignment: bytes past a key's
// end count as 0; mode 1 compares folded bytes; mode 2 breaks a folded tie
// by the first differing byte.
TEST(DbValue, KeyComparisonMatchesItsByteModel) {
  // For "ABC" against "abc", exact is 'A' - 'a' = -32 and no folded byte differs, so mode 0 and
  // mode 2 return -32 and mode 1 returns 0.
  auto model = [](const std::string& a, const std::string& b, int mode) {
    auto at = [](const std::string& s, size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
    auto fold = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    size_t n = std::max(a.size(), b.size());
    int exact = 0;
    // Stops at the first difference, so exact keeps the sign of that byte and later bytes cannot
    // change it.
    for (size_t i = 0; i <= n && !exact; i++) exact = at(a, i) - at(b, i);
    if (mode == 0) return exact;
    for (size_t i = 0; i <= n; i++)
      if (int d = fold(at(a, i)) - fold(at(b, i))) return d;
    return mode == 1 ? 0 : exact;
  };
  // The fixed seed makes a failing round come up again on the next run.
  std::mt19937 rng(7);
  const std::string base = "//depot/Main/module07/src/file000123.cc/extra";
  for (int round = 0; round < 4000; round++) {
    size_t off = rng() % 8;
    std::string a = base.substr(0, rng() % (base.size() + 1)), b = a;
    // About one round in four leaves b equal to a, so ties are tested too.
    if (!b.empty() && rng() % 4 != 0) {
      size_t at = rng() % b.size();
      char c = b[at];
      // Half of the changes switch the case of a letter, which leaves digits and punctuation as
      // they are; the others raise the byte by 1 to 3.
      b[at] = rng() % 2 ? static_cast<char>(std::isupper(static_cast<unsigned char>(c)) ? c + 32 : std::toupper(c))
                        : static_cast<char>(c + 1 + rng() % 3);
    }
    // The cut may fall before the changed byte, which makes b a plain prefix of a.
    if (rng() % 3 == 0) b.resize(rng() % (b.size() + 1));
    // Unaligned copies, as keys lie at any offset inside a page.
    std::string pa(off, 'x'), pb(7 - off, 'y');
    // The two offsets add up to 7, so the keys never start at the same one: with off 2, a lies at
    // 2 and b at 5. A comparison that works in whole words cannot count on both sides being
    // aligned alike.
    pa += a;
    pb += b;
    for (int mode = 0; mode < 3; mode++) {
      int got = DbCompareKeyText(pa.data() + off, static_cast<uint32_t>(a.size()), pb.data() + 7 - off,
                                 static_cast<uint32_t>(b.size()), mode);
      int want = model(a, b, mode);
      ASSERT_EQ((got > 0) - (got < 0), (want > 0) - (want < 0)) << mode << " '" << a << "' '" << b << "'";
    }
  }
}

// Revisions compare number by number, so 1.10 comes after 1.9 and 2.1 before 10.1. Natural order
// also reads digit runs as numbers, skips the space in "a 1", and still puts "x01" before "x1"
// where the numbers are equal.
TEST(DbValue, RevisionNaturalAndNoCaseOrders) {
  struct Case {
    int which;  // 0 RCS, 1 natural, 2 no-case
    const char *a, *b;
    int sign;
  } cases[] = {
      {0, "1.10", "1.9", 1},  {0, "1.2", "1.2.1", -1}, {0, "1.2", "1.2", 0},
      {0, "2.1", "10.1", -1}, {1, "file9", "file10", -1}, {1, "a 1", "a1", 0},
      {1, "x01", "x1", -1},   {1, "ABC", "abd", -1},  {2, "ABC", "abc", 0},
      {2, "abc", "ABD", -1},  {2, "ab", "abc", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    StrBuf a(c.a), b(c.b);
    int r = c.which == 0 ? DbvTypeRCS::Get().Compare(&a, &b)
            : c.which == 1 ? DbvTypeText::Get().CompareNatural(&a, &b)
                           : DbvTypeText::Get().CompareNoCase(&a, &b);
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
  }
}

TEST(DbValue, MinimumAndMaximum) {
  int32_t i;
  DbvTypeInt::Get().SetMax(&i);
  EXPECT_EQ(i, 0x7FFFFFFF);
  int64_t l;
  DbvTypeIntV::Get().SetMax(&l);
  EXPECT_EQ(l, INT64_MAX);
  // SetMax must replace the old content, not append to it.
  StrBuf s("x");
  DbvTypeText::Get().SetMax(&s);
  EXPECT_EQ(s.String(), "\x1f");
  unsigned char o[16];
  DbvTypeOctet::Get().SetMax(o);
  EXPECT_EQ(o[15], 0xFF);
}

// Numbers outside a type's list have a display form too, and it differs by type: "invalid" for an
// action, "?" for a map flag. Flag values are built up from parts, as in "validated forced", where
// two bits give two words.
TEST(DbValue, DisplayForms) {
  struct Case {
    const DbvType* type;
    int64_t value;
    const char* text;
  } cases[] = {
      {&DmvTypeAction::Get(), 7, "move/delete"},
      {&DmvTypeAction::Get(), 10, "invalid"},
      {&DmvTypeDepotType::Get(), 3, "stream"},
      {&DmvTypeIntegHow::Get(), 25, "moved into/undone"},
      {&DmvTypeJobStat::Get(), 2, "suspended"},
      {&DmvTypeMapFlag::Get(), 0, ""},
      {&DmvTypeMapFlag::Get(), 9, "?"},
      {&DmvTypeObjectType::Get(), 4, "blob"},
      {&DmvTypeRunState::Get(), 5, "P"},
      {&DmvTypeChange::Get(), 0, "default"},
      {&DmvTypeChange::Get(), INT64_MAX - 1, "now"},
      {&DmvTypeChange::Get(), 1234, "1234"},
      {&DmvTypeRev::Get(), -1, "#unset"},
      {&DmvTypeRev::Get(), 0, "#none"},
      {&DmvTypeRev::Get(), 4, "#4"},
      {&DmvTypeMaxResult::Get(), -1, "unlimited"},
      {&DmvTypeMaxResult::Get(), 0, "unset"},
      {&DmvTypeTimeout::Get(), 60, "60"},
      {&DmvType2FAState::Get(), 0x100 | 0x400, "validated forced"},
      {&DmvType2FAState::Get(), 0x2000, "required token"},
      {&DmvTypeFileType::Get(), 0x10003, "binary"},
      {&DmvTypeFileType::Get(), 0xFFFF, "unset"},
      {&DmvTypeFileType::Get(), 0x1010005, "auto"},
      {&DmvTypeFileType::Get(), 0x20003 | 0x40, "text+Clx"},
      {&DmvTypeFileType::Get(), 0x10003 | 0x80 | (3 << 8), "binary+S4"},
      {&DmvTypeFileType::Get(), 0x10 | 0x200000, "text+kom"},
      {&DmvTypeFileType::Get(), 0x10001 | 0x80, "binary+FS"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type->DomainName()) + " " + std::to_string(c.value));
    // Eight zeroed bytes are room enough for the integer types listed, whatever their width;
    // SetInt64 stores the value in the width of the type.
    char v[8] = {};
    c.type->SetInt64(v, c.value);
    StrBuf out;
    c.type->Display(v, &out);
    EXPECT_EQ(out.String(), c.text);
    // DisplayVar must file the same text under the given name as Display writes out.
    StrBufDict dict;
    c.type->DisplayVar(v, &dict, "f");
    EXPECT_EQ(dict.GetVar("f")->String(), c.text);
  }
  // The bytes not listed are zero. Each byte gives two upper-case digits, so 16 bytes make 32.
  unsigned char digest[16] = {0xAB, 0x01};
  StrBuf hex;
  DmvTypeDigest::Get().Display(digest, &hex);
  EXPECT_EQ(hex.String().substr(0, 4), "AB01");
  EXPECT_EQ(hex.Length(), 32u);
}

// The type name tells how a value is stored, the domain name what it stands for and the format
// name how it is shown. An action is therefore an int8 with the format "string".
TEST(DbValue, NamesAndFormats) {
  EXPECT_STREQ(DmvTypeFile::Get().TypeName(), "key");
  EXPECT_STREQ(DmvTypeFile::Get().DomainName(), "file");
  EXPECT_STREQ(DmvTypeMapping::Get().DomainName(), "mapping");
  EXPECT_STREQ(DmvTypeKey::Get().DomainName(), "key");
  EXPECT_STREQ(DmvTypeAction::Get().TypeName(), "int8");
  EXPECT_STREQ(DmvTypeAction::Get().FormatName(), "string");
  EXPECT_STREQ(DmvTypeFileSize::Get().FormatName(), "integer");
  EXPECT_STREQ(DmvTypeSHA1::Get().FormatName(), "hex");
  EXPECT_EQ(DmvTypeSHA1::Get().Size(), 20);
  EXPECT_TRUE(DmvTypeLbrRev::Get().IsText());
  EXPECT_FALSE(DmvTypeTraitValue::Get().IsText());
}

// A typed value stream kept in memory.
class ValueList : public DbValueSink, public DbValueSource {
 public:
  // Both integer widths share one list, and GetInt narrows again on the way out.
  void PutInt(int32_t v) override { ints.push_back(v); }
  void PutInt64(int64_t v) override { ints.push_back(v); }
  void PutBytes(const StrPtr& v) override { strs.push_back(v.String()); }
  void PutString(const StrPtr& v) override { strs.push_back(v.String()); }
  int32_t GetInt() override { return static_cast<int32_t>(ints[ni++]); }
  int64_t GetInt64() override { return ints[ni++]; }
  // Numbers and strings are kept apart, each with its own read position. Values must be read back
  // in the order put within each list, and no more of them than were put, as nothing checks the
  // end.
  void GetBytes(StrBuf* out) override { out->Set(StrPtr(strs[ns++])); }
  void GetString(StrBuf* out) override { out->Set(StrPtr(strs[ns++])); }
  std::vector<int64_t> ints;
  std::vector<std::string> strs;
  size_t ni = 0, ns = 0;
};

TEST(DbValue, MarshalAndValueStreamsRoundTrip) {
  const DbvType* types[] = {&DbvTypeInt::Get(),   &DbvTypeInt8::Get(),   &DbvTypeInt64::Get(),
                            &DbvTypeIntV::Get(),  &DbvTypeOctet::Get(),  &DbvTypeOctet20::Get(),
                            &DbvTypeOctets::Get(), &DbvTypeText::Get(),  &DbvTypeRCS::Get()};
  for (const DbvType* t : types) {
    SCOPED_TRACE(t->TypeName());
    // Raw storage for a value of any of these types. Init must come before the first use and
    // Release after the last, since the text types keep a buffer object in it.
    alignas(8) char a[32], b[32];
    t->Init(a);
    t->Init(b);
    // 200 fits one byte only when it is taken as unsigned; 0x7FFFFFF0 still fits the 4-byte types.
    if (t->IsInteger()) t->SetInt64(a, t->Size() == 1 ? 200 : 0x7FFFFFF0);
    else t->SetText(a, StrPtr("1.2.3 and more bytes"));
    StrBuf m;
    t->Marshal(&m, a);
    DbReader r{m.Text(), m.Text() + m.Length()};
    t->Unmarshal(&r, b);
    // Unmarshal must use up exactly what Marshal wrote, or the next field in a stream would be
    // read from the wrong place.
    EXPECT_EQ(r.p, r.end);
    EXPECT_EQ(t->Compare(a, b), 0);
    ValueList list;
    // Starts b afresh, so the second comparison cannot pass on the value that Unmarshal left
    // there.
    t->Release(b);
    t->Init(b);
    t->PutValue(a, &list);
    t->GetValue(&list, b);
    EXPECT_EQ(t->Compare(a, b), 0);
    // A short reader yields what remains, without reading past the end.
    DbReader shortR{m.Text(), m.Text() + 2};
    t->Unmarshal(&shortR, b);
    EXPECT_EQ(shortR.p, shortR.end);
    t->Release(a);
    t->Release(b);
  }
  StrBuf m;
  int32_t i = 3;
  // A one-byte integer is widened to 4 bytes in the portable form. The int that follows is
  // appended, which gives 8 bytes in all.
  DbvTypeInt8::Get().Marshal(&m, "\x03");
  EXPECT_EQ(m.String(), Le32(3));
  DbvTypeInt::Get().Marshal(&m, &i);
  EXPECT_EQ(m.Length(), 8u);
}

TEST(DbValueDeathTest, OperationMissingFromTheTypeIsFatal) {
  int32_t v = 0;
  // The call ends the process, so it runs in a child, whose exit code and error output are checked
  // here.
  EXPECT_EXIT(DbvTypeInt::Get().GetText(&v), testing::ExitedWithCode(255),
              "DbvType int has no GetText operation!");
}

// The fused size-and-compare of a key comparison against its two parts,
// for every stored type, on random short byte strings (cut encodings,
// missing terminators, IntV with and without its high word, empty ones),
// under each case mode.
TEST(DbValue, CompareSizedMatchesStoredSizeAndCompareStored) {
  const DbvType* types[] = {&DbvTypeInt::Get(),    &DbvTypeInt8::Get(),   &DbvTypeInt64::Get(),
                            &DbvTypeIntV::Get(),   &DbvTypeIntVOld::Get(), &DbvTypeOctets::Get(),
                            &DbvTypeText::Get(),   &DbvTypeKey::Get(),    &DbvTypeRCS::Get()};
  std::mt19937 rng(7);
  // The zero byte ends texts early, and \x80 or \xff as the fourth byte sets the IntV flag that
  // calls for a second word.
  const char alphabet[] = {'\0', 'a', 'A', 'b', 'Z', '.', '1', '/', '\x80', '\xff'};
  auto bytes = [&] {
    std::string s(rng() % 10, '\0');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    return s;
  };
  for (int mode = 0; mode < 3; mode++) {
    CaseModeScope scope(mode);
    for (const DbvType* t : types) {
      SCOPED_TRACE(std::string(t->TypeName()) + " mode " + std::to_string(mode));
      for (int i = 0; i < 3000; i++) {
        std::string a = bytes(), b = bytes();
        // Neither size can be -2, so a CompareSized that leaves one of them unset is caught.
        int sa = -2, sb = -2;
        int r = t->CompareSized(a.data(), a.size(), b.data(), b.size(), &sa, &sb);
        // An empty string counts as unreadable, and StoredSize is not asked about it.
        int wa = a.empty() ? -1 : t->StoredSize(a.data(), a.size());
        int wb = b.empty() ? -1 : t->StoredSize(b.data(), b.size());
        ASSERT_EQ(sa, wa);
        ASSERT_EQ(sb, wb);
        // With a side that cannot be read only the sizes are compared; the result r has no order
        // to match.
        if (wa < 0 || wb < 0) continue;
        int w = t->CompareStored(a.data(), a.size(), b.data(), b.size());
        ASSERT_EQ((r > 0) - (r < 0), (w > 0) - (w < 0));
      }
    }
  }
}

}  // namespace
