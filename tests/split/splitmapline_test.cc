/*
 * Runs ParseSplitMapLine over a table of single lines and compares either the error text or the
 * parsed kind, exclusion flag, path and depot. No file or map is involved.
 */
#include "split/splitmapline.h"

#include <gtest/gtest.h>

namespace {

// The fields after error count only for a line that parses, and those after kind only for a path
// line.
struct LineCase {
  const char* line;
  const char* error;  // nullptr when the line parses
  SplitMapLine::Kind kind = SplitMapLine::kEmpty;
  bool exclude = false;
  const char* path = nullptr;
  const char* depot = nullptr;
};

TEST(SplitMapLine, Forms) {
  // Quoting decides several cases. Unquoted, "# note" is read as more words, while text after a
  // closing quote is ignored. The minus belongs inside the quotes. A depot name needs its closing
  // slash: "//depot/" parses, "//depot" does not.
  const LineCase cases[] = {
      {"//depot/a/...", nullptr, SplitMapLine::kPath, false, "//depot/a/...", "depot"},
      {"  //depot/a/...  \t", nullptr, SplitMapLine::kPath, false, "//depot/a/...", "depot"},
      {"//depot/a/... # note", "Wrong number of words."},
      {"\"//depot/a b/...\" # note", nullptr, SplitMapLine::kPath, false, "//depot/a b/...", "depot"},
      {"//depot", "Incomplete mapping!"},
      {"//depot/", nullptr, SplitMapLine::kPath, false, "//depot/", "depot"},
      {"-//depot/x/...", nullptr, SplitMapLine::kPath, true, "//depot/x/...", "depot"},
      {"\"-//depot/x y/...\"", nullptr, SplitMapLine::kPath, true, "//depot/x y/...", "depot"},
      {"-\"//depot/x/...\"", "Path does not start with '//'!"},
      {"- //depot/x/...", "Path does not start with '//'!"},
      {"-", "No matching end quote."},
      {"\"", "No matching end quote."},
      {"/", "Path does not start with '//'!"},
      {"\"//depot/x/...", "No matching end quote."},
      {"   ", "Invalid character at start of line!"},
      {"depot/x", "Invalid character at start of line!"},
      {"  # a comment", nullptr, SplitMapLine::kComment},
      {"", nullptr, SplitMapLine::kEmpty},
      {"///x/...", nullptr, SplitMapLine::kPath, false, "///x/...", ""},
      {"\"//d/x\"trailing", nullptr, SplitMapLine::kPath, false, "//d/x", "d"},
  };
  for (const auto& c : cases) {
    SplitMapLine l;
    const char* err = ParseSplitMapLine(StrPtr(c.line), &l);
    if (c.error) {
      ASSERT_NE(err, nullptr) << c.line;
      EXPECT_STREQ(err, c.error) << c.line;
      continue;
    }
    // The message is built only when the check fails, so err is never streamed as a null pointer.
    ASSERT_EQ(err, nullptr) << c.line << ": " << err;
    EXPECT_EQ(l.kind, c.kind) << c.line;
    // Comment and empty lines leave path and depot null in the table, and a std::string must not
    // be compared with a null pointer.
    if (c.kind != SplitMapLine::kPath) continue;
    EXPECT_EQ(l.exclude, c.exclude) << c.line;
    EXPECT_EQ(l.path.String(), c.path) << c.line;
    EXPECT_EQ(l.depot.String(), c.depot) << c.line;
  }
}

}  // namespace
