// GNU RCS as the oracle: archives made by ci read back by us byte for byte,
// and archives we write read by co and rlog with the same texts.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "rcs_test_util.h"

namespace {

using rcstest::CoText;
using rcstest::OurText;
using rcstest::Quote;
using rcstest::WriteFile;

// A random line: plain words, "@" signs, binary bytes, CR LF ends, long runs.
std::string RandomLine(std::mt19937* rng) {
  switch ((*rng)() % 8) {
    case 0: return "@\n";
    case 1: return "x@@y @ z\n";
    case 2: return std::string("\0\x01\x7f\xfe\n", 5);
    case 3: return "crlf line\r\n";
    case 4: return std::string(300 + (*rng)() % 2000, 'L') + "\n";
    case 5: return "\n";
    default: return "line " + std::to_string((*rng)() % 30) + "\n";
  }
}

// Edits text at random: inserts, deletes and changes lines; sometimes empty,
// sometimes without a final newline.
std::string Edit(const std::string& text, std::mt19937* rng) {
  if ((*rng)() % 12 == 0) return "";
  std::vector<std::string> lines;
  size_t p = 0;
  while (p < text.size()) {
    size_t nl = text.find('\n', p);
    size_t stop = nl == std::string::npos ? text.size() : nl + 1;
    std::string l = text.substr(p, stop - p);
    if (l.back() != '\n') l += '\n';
    lines.push_back(l);
    p = stop;
  }
  int edits = 1 + static_cast<int>((*rng)() % 5);
  for (int i = 0; i < edits; i++) {
    size_t at = lines.empty() ? 0 : (*rng)() % (lines.size() + 1);
    switch ((*rng)() % 3) {
      case 0: lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), RandomLine(rng)); break;
      case 1: if (at < lines.size()) lines.erase(lines.begin() + static_cast<ptrdiff_t>(at)); break;
      default: if (at < lines.size()) lines[at] = RandomLine(rng); break;
    }
  }
  std::string out;
  for (auto& l : lines) out += l;
  if (!out.empty() && (*rng)() % 5 == 0) out.pop_back();  // no final newline
  return out;
}

class RcsOracleTest : public ::testing::Test {
 protected:
  void SetUp() override { Tunables::Get().Set("rcs.nofsync=1"); }
  void TearDown() override { Tunables::Get().ResetAll(); }
  rcstest::ScratchDir dir_;
};

TEST_F(RcsOracleTest, ArchivesMadeByCiReadBackExactly) {
  SKIP_WITHOUT_RCS();
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string work = dir_ / "f";
  const std::string archive = work + ",v";
  std::map<std::string, std::string> texts;
  auto ci = [&](const std::string& rev, const std::string& text) {
    WriteFile(work, text);
    ASSERT_EQ(rcstest::Run("ci -q -f -mm -t-desc -r" + rev + " " + Quote(work) + " " + Quote(archive)), 0) << rev;
    texts[rev] = text;
  };
  std::string t = "first\nline @ two\n";
  ci("1.1", t);
  ASSERT_EQ(rcstest::Run("rcs -q -U " + Quote(archive)), 0);
  // Each ci runs a shell wrapper and diff (~70 ms): keep the tree small.
  for (int i = 2; i <= 12; i++) {
    t = Edit(t, &rng);
    ci("1." + std::to_string(i), t);
  }
  ci("1.13", "");  // an empty revision
  ci("1.14", "no newline at all");
  for (int from : {3, 7}) {
    std::string b = texts["1." + std::to_string(from)];
    for (int k = 1; k <= 2; k++) {
      b = Edit(b, &rng);
      ci("1." + std::to_string(from) + ".1." + std::to_string(k), b);
    }
  }
  ci("1.7.2.1", "second branch\r\n");
  ci("1.7.1.2.1.1", "branch of a branch\n");
  for (auto& [rev, text] : texts) {
    std::string co;
    ASSERT_TRUE(CoText(archive, rev, &co)) << rev;
    ASSERT_EQ(co, rcstest::CrLfToLf(text)) << "oracle disagrees with itself at " << rev;
    EXPECT_EQ(OurText(work, rev), co) << rev;
  }
  // Rewriting the archive unchanged keeps every text.
  RcsArchive a;
  Error e;
  a.Open(StrPtr(work.c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
  a.Write(&e);
  a.Commit(&e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  for (auto& [rev, text] : texts) {
    std::string co;
    ASSERT_TRUE(CoText(archive, rev, &co)) << rev;
    EXPECT_EQ(co, rcstest::CrLfToLf(text)) << rev;
  }
}

// Random edit sequences through our check-in, at the head, below it and on
// branches, into a new archive and then an existing one; co and rlog read
// the result, and every text matches the model.
TEST_F(RcsOracleTest, OurCheckinsReadByCoAndRlog) {
  SKIP_WITHOUT_RCS();
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const std::string base = dir_ / "sub/g";
  std::map<std::string, std::string> model;
  auto checkin = [&](const std::string& rev, const std::string& text) {
    Error e;
    ASSERT_TRUE(rcstest::CheckinFile(base, rev, text, &e)) << rev << ": " << e.Text().Text();
    model[rev] = text;
  };
  // Trunk at the head, then revisions below the head (a gap left at even
  // numbers is filled afterwards).
  std::string t;
  for (int i = 1; i <= 20; i += 2) {
    t = Edit(t, &rng);
    checkin("1." + std::to_string(i), t);
  }
  for (int i = 2; i <= 20; i += 2) checkin("1." + std::to_string(i), Edit(model["1." + std::to_string(i - 1)], &rng));
  for (int from : {1, 10, 19}) {
    std::string b = model["1." + std::to_string(from)];
    for (int k = 1; k <= 3; k++) {
      b = Edit(b, &rng);
      checkin("1." + std::to_string(from) + ".1." + std::to_string(k), b);
    }
  }
  checkin("1.10.1.2", "replaced on a branch\n");
  checkin("1.21", "@@@\n");
  const std::string archive = base + ",v";
  for (auto& [rev, text] : model) {
    // co delivers the stored bytes: CR LF ends of every revision survive
    // the check-ins of its neighbours.
    std::string co;
    ASSERT_EQ(rcstest::Run("co -q -p -r" + rev + " " + Quote(archive), &co), 0) << rev;
    EXPECT_EQ(co, text) << rev;
    EXPECT_EQ(OurText(base, rev), rcstest::CrLfToLf(text)) << rev;
  }
  std::string log;
  EXPECT_EQ(rcstest::Run("rlog " + Quote(archive), &log), 0);
  EXPECT_NE(log.find("total revisions: " + std::to_string(model.size())), std::string::npos) << log;
  EXPECT_NE(log.find("revision 1.10.1.2\ndate: "), std::string::npos);
  EXPECT_NE(log.find("author: qx;  state: Exp;"), std::string::npos);
}

}  // namespace
