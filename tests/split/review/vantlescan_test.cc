// The scanning rules for review values: where they read differently from a
// JSON parser, and that no value, however cut short, is read past its end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "split/review/vantlescan.h"

namespace {

using Names = std::vector<std::string>;
using Scanner = void (*)(const char*, const char*, const vantle::NameSink&);

Names Collect(Scanner scan, const std::string& v) {
  Names out;
  scan(v.data(), v.data() + v.size(), [&](std::string_view s) { out.emplace_back(s); });
  return out;
}

int Changes(const std::string& v, std::set<int64_t> extracted) {
  return vantle::ScanChanges(v.data(), v.data() + v.size(),
                             [&](int64_t n) { return extracted.count(n) > 0; });
}

TEST(VantleScan, ReadNumberIsLenient) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"12", 12},   {" \t\n-12x", -12}, {"+7", 7}, {"", 0}, {"abc", 0}, {"0012", 12},
      {"99999999999999999999", INT64_MAX},  // held at the top, never wrapped to a small number
  };
  for (const Case& c : cases) EXPECT_EQ(vantle::ReadNumber(c.text), c.want) << c.text;
}

TEST(VantleScan, ChangesArray) {
  struct Case {
    const char* value;
    std::set<int64_t> extracted;
    int want;
  } cases[] = {
      {R"({"changes":[12,"13"]})", {13}, 1},  // quoted numbers are read too
      {R"({"changes":[12,"13"]})", {14}, 0},
      {R"({"changes":["abc13"]})", {13}, 1},  // other bytes skipped one at a time
      {R"({"changes":[-13]})", {13}, 1},      // the sign is such a byte
      {R"({"changes":[1.5]})", {5}, 1},
      {R"({"changes":[0]})", {0}, 0},         // 0 is never a change
      {R"({"changes":[]})", {1}, 0},
      {R"({"changes":[12],"x":[13]})", {13}, 0},  // "]" ends the array
      {R"({"changes" [12]})", {12}, 1},           // no colon needed
      {R"({"changes":5,"other":[12]})", {12}, 1},  // the next "[" anywhere after the key
      {R"({"change":[12]})", {12}, -1},
      {R"({"changes":"12"})", {12}, -1},  // no "[" after the key
      // The first occurrence of the quoted key wins, even as a value: the
      // next "[" is then another array's.
      {R"({"kind":"changes","list":[4],"changes":[9]})", {9}, 0},
      {R"({"changes":[12)", {12}, 1},  // cut short: read to the end
      {R"({"changes":[1)", {12}, 0},
      {R"({"changes":)", {12}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(Changes(c.value, c.extracted), c.want) << c.value;
}

TEST(VantleScan, NamesOfAReview) {
  struct Case {
    Scanner scan;
    const char* value;
    Names want;
  } cases[] = {
      {vantle::ScanAuthor, R"({"author":"bob"})", {"bob"}},
      {vantle::ScanAuthor, R"({"author" :: "bob"})", {"bob"}},
      {vantle::ScanAuthor, R"({"author":"bo\"b"})", {"bo\\"}},  // escapes are not read
      {vantle::ScanAuthor, R"({"author":""})", {}},
      {vantle::ScanAuthor, R"({"author":null})", {}},
      {vantle::ScanAuthor, R"({"author":"bob)", {}},  // unterminated: no string
      {vantle::ScanParticipants, R"({"participants":{"carol":{"vote":1},"dave":["a",["b"]],"erin":true}})",
       {"carol", "dave", "erin"}},
      {vantle::ScanParticipants, R"({"participants":{"a":[["x"],"y"],"b":1}})", {"a", "b"}},
      {vantle::ScanParticipants, R"({"participants":{"a":{"inner":"x","deep":{"z":1}},"b":2}})", {"a", "b"}},
      {vantle::ScanParticipants, R"({"participants":{"a":1,"":2,"b":3}})", {"a"}},  // an empty key ends it
      // A comma inside a value ends the value's skip: the quote after it
      // opens a key, as the rules read it.
      {vantle::ScanParticipants, R"({"participants":{"a":"x,y","b":1}})", {"a", ","}},
      {vantle::ScanParticipants, R"({"participants":{"a":{"x":1},"b)", {"a"}},
      {vantle::ScanParticipants, R"({"participants":{"a":[1,2)", {"a"}},
      {vantle::ScanParticipants, R"({"participants":[]})", {}},
      {vantle::ScanGroups, R"({"groups":["devs", "ops"]})", {"devs", "ops"}},
      {vantle::ScanGroups, R"({"groups":["devs","","ops"]})", {"devs"}},
      {vantle::ScanGroups, R"({"groups":["a" "b"],"x":["c"]})", {"a", "b"}},
      {vantle::ScanGroups, R"({"groups":["devs","op)", {"devs"}},
      {vantle::ScanProjects, R"({"projects":["p1"]})", {}},  // an array names no project
      {vantle::ScanProjects, R"({"projects":{"p1":{"branches":["main"]},"p2":1}})", {"p1", "p2"}},
      {vantle::ScanProjects, R"({"projects":null,"x":{"q":1}})", {"q"}},  // the first "{" or "["
      {vantle::ScanWorkflow, R"({"workflow":"wf1"})", {"wf1"}},
      {vantle::ScanWorkflow, R"({"workflow":null})", {}},
      {vantle::ScanWorkflow, R"({"workflow": "null-ish"})", {"null-ish"}},
      {vantle::ScanWorkflow, R"({"workflow":7})", {}},
      {vantle::ScanWorkflow, R"({"workflow":"wf)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Collect(c.scan, c.value), c.want) << c.value;
}

TEST(VantleScan, ActivityAndCommentValues) {
  int64_t n = -1;
  std::string v = R"({"change": 12})";
  EXPECT_TRUE(vantle::ScanActivityChange(v.data(), v.data() + v.size(), &n));
  EXPECT_EQ(n, 12);
  v = R"({"change":"12"})";  // a quoted number reads as 0
  EXPECT_TRUE(vantle::ScanActivityChange(v.data(), v.data() + v.size(), &n));
  EXPECT_EQ(n, 0);
  for (std::string bad : {R"({"changes":12})", R"({"change" 12})", R"({"change")"}) {
    EXPECT_FALSE(vantle::ScanActivityChange(bad.data(), bad.data() + bad.size(), &n)) << bad;
  }

  auto topic = [](const std::string& s) {
    return vantle::ScanCommentTopic(
        s.data(), s.data() + s.size(), [](int64_t r) { return r == 7; }, [](int64_t c) { return c == 9; });
  };
  EXPECT_TRUE(topic(R"({"topic":"reviews/7"})"));
  EXPECT_TRUE(topic(R"({"topic":"reviews/8 changes/9"})"));
  EXPECT_FALSE(topic(R"({"topic":"reviews/8"})"));
  EXPECT_FALSE(topic(R"({"topic":"changes/8"})"));
  EXPECT_FALSE(topic(R"({"changes/9":"reviews/7"})"));  // no topic key
  EXPECT_FALSE(topic(R"({"note":"changes/9","topic":"x"})"));  // only text after the key counts
}

// Every scanner over every prefix of a value, each copied into a buffer of
// exactly its length: a read past the end is caught by the sanitizers.
void ScanAll(const std::string& v) {
  for (size_t n = 0; n <= v.size(); n++) {
    std::unique_ptr<char[]> buf(new char[n == 0 ? 1 : n]);
    std::memcpy(buf.get(), v.data(), n);
    const char* p = buf.get();
    const char* end = p + n;
    auto sink = [](std::string_view s) { ASSERT_LE(s.size(), 1u << 20); };
    vantle::ScanChanges(p, end, [](int64_t) { return false; });
    vantle::ScanAuthor(p, end, sink);
    vantle::ScanParticipants(p, end, sink);
    vantle::ScanGroups(p, end, sink);
    vantle::ScanProjects(p, end, sink);
    vantle::ScanWorkflow(p, end, sink);
    int64_t c;
    vantle::ScanActivityChange(p, end, &c);
    vantle::ScanCommentTopic(p, end, [](int64_t) { return false; }, [](int64_t) { return false; });
    vantle::ReadNumber(p, end);
  }
}

TEST(VantleScan, TruncatedValuesEndTheScan) {
  ScanAll(R"({"changes":[12,"13"],"author":"bob","participants":{"carol":{"v":[1,[2]]},"dave":1},)"
          R"("groups":["devs","ops"],"projects":{"p1":{"x":1}},"workflow":"wf1","change": 12,)"
          R"("topic":"reviews/7 changes/9"})");
}

TEST(VantleScan, RandomValues) {
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  static const char* const kPieces[] = {
      "\"changes\"", "\"author\"", "\"participants\"", "\"groups\"", "\"projects\"", "\"workflow\"",
      "\"change\"",  "\"topic\"",  "reviews/",         "changes/",   "null",         "{",
      "}",           "[",          "]",                ":",          ",",            "\"",
      "12",          "-",          " ",                "\t",         "\n",           "\\\"",
      "a",           "\"\"",
  };
  for (int i = 0; i < 3000; i++) {
    std::string v;
    int pieces = static_cast<int>(rng() % 40);
    for (int j = 0; j < pieces; j++) v += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
    ScanAll(v);
  }
}

}  // namespace
