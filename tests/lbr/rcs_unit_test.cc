// Revision numbers, the lexer, the piece-list reader and the line difference.
#include <gtest/gtest.h>

#include <random>

#include "lbr/msglbr.h"
#include "lbr/rcsdiff.h"
#include "lbr/rcslex.h"
#include "lbr/rcsreader.h"
#include "lbr/rcsrev.h"
#include "support/debug.h"
#include "rcs_test_util.h"

namespace {

// Runs revision comparison, the lexer, the piece-list reader and the line difference on small
// texts held in memory, with no archive on disk. Src turns a text into a source, which goes to a
// lexer or, wrapped by Whole as one string, to a reader. A reader starts from a full text, takes
// edit scripts through ApplyScript, and ReadIn then drains the result. CheckScript joins the two
// halves: a script made by RcsMakeScript must, once applied by the reader, turn the first text
// into the second.
TEST(RcsRev, RelationTable) {
  struct Case { const char* x; const char* y; RcsRevRel want; };
  const Case cases[] = {
      {"1.1", "1.1", RCS_EQUAL},
      {"1.1", "1.2", RCS_DOWN},
      {"1.3", "1.2", RCS_UP},
      {"1.9", "1.10", RCS_DOWN},      // numeric, not textual
      {"2.1", "1.10", RCS_UP},
      {"1.10", "2.1", RCS_DOWN},
      {"1.2.1.1", "1.2", RCS_ATBRANCH},
      {"1.2.1", "1.2", RCS_ATBRANCH},
      {"1.2.1.1", "1.2.1", RCS_NUMBRANCH},
      {"1.2", "1.2.1.1", RCS_MISMATCH},
      {"1.2.1.3", "1.2.1.1", RCS_OUT},
      {"1.2.1.1", "1.2.1.3", RCS_IN},
      {"1.2.2.1", "1.2.1.1", RCS_MISMATCH},
      {"1.2.1.1.1.1", "1.2.1.1", RCS_ATBRANCH},
      {"1.2.1.2.1.1", "1.2.1.1", RCS_OUT},
      {"1.3.2.1", "1.3.0.2", RCS_NUMBRANCH},  // zero group of y at position 3 skipped
      {"01.2", "1.2", RCS_EQUAL},
      {"1.1", "1.1.1.1", RCS_MISMATCH},
      {"12345678901234567890.1", "12345678901234567891.1", RCS_DOWN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RcsRevCmp(c.x, c.y), c.want) << c.x << " vs " << c.y << ": got "
                                           << RcsRevRelName(RcsRevCmp(c.x, c.y));
  }
  // The hash shifts the value so far left by four bits and XORs in the next character: '1' is
  // 0x31, then 0x310 ^ 0x2E = 0x33E, then 0x33E0 ^ 0x32 = 0x33D2.
  EXPECT_EQ(RcsRevHash("1.2"), ((('1' << 4) ^ '.') << 4) ^ '2');
  EXPECT_TRUE(RcsRevValid("1.2.3.4"));
  for (const char* bad : {"", ".1", "1.", "1..2", "1.a", "1 2"}) EXPECT_FALSE(RcsRevValid(bad)) << bad;
}

std::shared_ptr<RcsSource> Src(const std::string& text) {
  StrBuf b{StrPtr(text)};
  return RcsSource::FromBuffer(&b, "src");
}

TEST(RcsLexer, TokensOfEveryKind) {
  // The control characters after "head" act as plain separators. "%6" and a newline announce six
  // bytes taken as they stand, so the lone @ and both newlines of "ab@d\n\n" belong to the string.
  RcsLexer lex(Src("head\b\t\v\f\r 1.2;x:,@a@@b@ %6\nab@d\n\n tok.9 1.2.3 strict\nexpand  comment1"));
  Error e;
  struct Want { int tok; const char* text; };
  const Want want[] = {{RT_HEAD, "head"}, {RT_REV, "1.2"}, {RT_SEMI, nullptr}, {RT_NAME, "x"},
                       {RT_COLON, nullptr}, {RT_COMMA, nullptr}, {RT_STRING, "a@b"},
                       {RT_STRING, "ab@d\n\n"}, {RT_NAME, "tok.9"}, {RT_REV, "1.2.3"},
                       {RT_STRICT, "strict"}, {RT_EXPAND, "expand"}, {RT_NAME, "comment1"},
                       {RT_EOF, nullptr}};
  for (const Want& w : want) {
    int t = lex.Next(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    ASSERT_EQ(t, w.tok) << RcsTokenName(t);
    // Value() undoes the escaping, so the stored a@@b compares equal to a@b.
    if (t == RT_STRING) { EXPECT_EQ(lex.String().Value().String(), w.text); }
    else if (w.text) { EXPECT_EQ(lex.Word().String(), w.text); }
  }
  // Lines inside strings count only at rcs debug level 2 or more.
  EXPECT_EQ(lex.Line(), 3);
  // The override is back at -1 before a token is read, so the exact count depends on the level in
  // force while the lexer is constructed. The input has five newlines, four of them inside
  // strings, and counting starts at 1, which gives 6.
  SetDebugOverride(DT_RCS, 2);
  RcsLexer exact(Src("@a\nb@ %3\n\n\n\n x"));
  SetDebugOverride(DT_RCS, -1);
  while (exact.Next(&e) != RT_EOF) {}
  EXPECT_EQ(exact.Line(), 6);
}

TEST(RcsLexer, StringEscapeModes) {
  Error e;
  RcsLexer a(Src("@plain@ @dou@@ble@ %3\nx@y"));
  a.Next(&e);
  EXPECT_EQ(a.String().escape, RCS_ESC_NONE);
  a.Next(&e);
  EXPECT_EQ(a.String().escape, RCS_ESC_AT);
  a.Next(&e);
  // A counted string holding "@" must have it doubled when written.
  EXPECT_EQ(a.String().escape, RCS_ESC_RAW);
  // The count of 3 ends the string, not the @ in the middle, and Value() leaves that @ alone.
  EXPECT_EQ(a.String().Value().String(), "x@y");
}

TEST(RcsLexer, Errors) {
  struct Case { std::string text; MessageDef msg; };
  // In "@ends@@" the last two signs are one escaped @, so the string is still open when the input
  // stops. "%10" promises ten bytes where five remain.
  const Case cases[] = {
      {"@never ends", MsgLbr::EofInString},
      {"@ends@@", MsgLbr::EofInString},
      {std::string(129, 'w'), MsgLbr::TokenTooBig},
      {"%10\nshort", MsgLbr::EofInString},
      {"%" + std::string(40, '1') + "\nx", MsgLbr::TokenTooBig},
      {"%18446744073709551617\nx", MsgLbr::EofInString},  // would wrap to 1
  };
  for (const Case& c : cases) {
    RcsLexer lex(Src(c.text));
    Error e;
    EXPECT_EQ(lex.Next(&e), RT_EOF);
    EXPECT_TRUE(e.Contains(c.msg)) << c.text.substr(0, 20) << ": " << e.Text().Text();
  }
  // 128 characters is the longest word accepted; the case above with 129 fails.
  RcsLexer ok(Src(std::string(128, 'w')));
  Error e;
  EXPECT_EQ(ok.Next(&e), RT_NAME);
}

TEST(RcsLexer, TokenNames) {
  EXPECT_STREQ(RcsTokenName(RT_EOF), "EOF");
  EXPECT_STREQ(RcsTokenName(RT_AT), "@");
  EXPECT_STREQ(RcsTokenName(RT_NAME), "name");
  EXPECT_STREQ(RcsTokenName(RT_STRING), "<string>");
  EXPECT_STREQ(RcsTokenName(RT_REV), "<rev>");
  EXPECT_STREQ(RcsTokenName(RT_EXT), "ext");
}

// Presents a complete source as one string in the given escape mode, so that a reader can be
// tested without a lexer or an archive.
RcsString Whole(const std::shared_ptr<RcsSource>& s, int escape) {
  RcsString r;
  r.src = s;
  r.length = s->Size();
  r.escape = escape;
  return r;
}

std::string ReadIn(RcsReader* r, int bufSize) {
  std::string out;
  Error e;
  std::vector<char> buf(static_cast<size_t>(bufSize));
  // A failed read may end this loop just as the end of the text does, so the error is checked
  // afterwards.
  for (int n; (n = r->Read(buf.data(), bufSize, &e)) > 0;) out.append(buf.data(), static_cast<size_t>(n));
  EXPECT_FALSE(e.IsFailure());
  return out;
}

TEST(RcsReader, CrLfAndDoubledAtAcrossEveryBufferSize) {
  const std::string stored = "a\r\nb@@c\r\n@@@@\r\n\r\nlast\r";
  const std::string want = "a\nb@c\n@@\n\nlast\r";
  auto src = Src(stored);
  // Small buffers put the boundary inside the CR LF and @@ pairs; at size 1 every pair is split
  // between output positions of separate calls. The final CR has no LF after it and must be kept.
  for (int size = 1; size <= 9; size++) {
    RcsReader r(Whole(src, RCS_ESC_AT));
    EXPECT_EQ(ReadIn(&r, size), want) << "buffer " << size;
  }
  // Raw mode keeps both @ signs but still turns CR LF into LF.
  RcsReader raw(Whole(Src("x@@y\r\n"), RCS_ESC_RAW));
  EXPECT_EQ(ReadIn(&raw, 3), "x@@y\n");
}

TEST(RcsReader, ScriptsEditThePieceList) {
  auto head = Src("1\n2\n3\n4\n5\n");
  RcsReader r(Whole(head, RCS_ESC_NONE));
  Error e;
  r.ApplyScript(Whole(Src("d1 1\na2 2\nx\ny\nd4 2\na5 1\nz"), RCS_ESC_NONE), "1.1", &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  r.ApplyScript(Whole(Src("a0 1\ntop\n"), RCS_ESC_NONE), "1.0", &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  EXPECT_EQ(ReadIn(&r, 4), "top\n2\nx\ny\n3\nz");
}

TEST(RcsReader, BadScripts) {
  struct Case { const char* script; MessageDef msg; };
  // Commands must move forward through the text, so d1 after d2 is refused, and lines count from
  // 1, so d0 is too. A missing count, trailing words or a number too large make the command itself
  // malformed.
  const Case cases[] = {
      {"d2 1\nd1 1\n", MsgLbr::LineNumberPast},
      {"d0 1\n", MsgLbr::LineNumberPast},
      {"x1 1\n", MsgLbr::EditLineBogus},
      {"d1\n", MsgLbr::EditLineBogus},
      {"a1 1 junk\n", MsgLbr::EditLineBogus},
      {"d1 9999999999999999999999999999\n", MsgLbr::EditLineBogus},
  };
  for (const Case& c : cases) {
    RcsReader r(Whole(Src("1\n2\n3\n"), RCS_ESC_NONE));
    Error e;
    r.ApplyScript(Whole(Src(c.script), RCS_ESC_NONE), "1.1", &e);
    EXPECT_TRUE(e.Contains(c.msg)) << c.script << ": " << e.Text().Text();
  }
  // Deleting past the end of a text that is itself a script's insertion.
  RcsReader r(Whole(Src("1\n"), RCS_ESC_NONE));
  Error e;
  // The oversized delete is accepted and removes the one original line, leaving the inserted x and
  // y. Deleting three lines from those two must then fail.
  r.ApplyScript(Whole(Src("a0 2\nx\ny\nd1 999999999\n"), RCS_ESC_NONE), "1.2", &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
  r.ApplyScript(Whole(Src("d1 3\n"), RCS_ESC_NONE), "1.1", &e);
  EXPECT_TRUE(e.Contains(MsgLbr::PieceDeleteBogus)) << e.Text().Text();
  EXPECT_EQ(std::string(MsgLbr::EditLineBogus.fmt), "RCS editLine '%line%' bogus!");
}

// Applies the script made for (a, b) to a and checks the result is b.
void CheckScript(const std::string& a, const std::string& b) {
  StrBuf script;
  int commands = RcsMakeScript(StrPtr(a), StrPtr(b), &script);
  // No commands must mean identical bytes, so even a missing final newline has to produce a
  // script.
  EXPECT_EQ(commands == 0, a == b);
  RcsReader r(Whole(Src(a), RCS_ESC_NONE));
  Error e;
  r.ApplyScript(Whole(Src(script.String()), RCS_ESC_NONE), "x", &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().Text() << "\n" << script.Text();
  // The reader delivers CR LF as LF, so the expected text is converted the same way.
  EXPECT_EQ(ReadIn(&r, 4096), rcstest::CrLfToLf(b));
}


// A random text built from a few distinct lines, so that texts share lines.
std::string RandomText(std::mt19937* rng, int maxLines) {
  static const char* const kLines[] = {"a\n", "b\n", "c\n", "@@\n", "x@y\r\n", "\n", "\r\n",
                                       std::string("\0\x01\xff\n", 4).c_str(), "long line of text\n"};
  std::string t;
  int n = static_cast<int>((*rng)() % static_cast<unsigned>(maxLines + 1));
  for (int i = 0; i < n; i++) {
    unsigned k = (*rng)() % 9;
    t += k == 7 ? std::string("\0\x01\xff\n", 4) : std::string(kLines[k]);
  }
  // About one text in four lacks a final newline, which covers an incomplete last line on either
  // side.
  if ((*rng)() % 4 == 0) t += "no newline";
  return t;
}

// Length of the longest common subsequence of lines (for minimality).
size_t Lcs(const std::string& a, const std::string& b) {
  std::vector<StrPtr> x, y;
  RcsDiff::SplitLines(StrPtr(a), &x);
  RcsDiff::SplitLines(StrPtr(b), &y);
  // d[i][j] is the longest match between the first i lines of a and the first j lines of b. The
  // extra row and column of zeros stand for an empty prefix. Lines a, b, c against a, c give 2.
  std::vector<std::vector<size_t>> d(x.size() + 1, std::vector<size_t>(y.size() + 1, 0));
  for (size_t i = 1; i <= x.size(); i++)
    for (size_t j = 1; j <= y.size(); j++)
      d[i][j] = x[i - 1] == y[j - 1] ? d[i - 1][j - 1] + 1 : std::max(d[i - 1][j], d[i][j - 1]);
  return d[x.size()][y.size()];
}

TEST(RcsDiff, RandomPairsRoundTripAndAreMinimal) {
  unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int i = 0; i < 300; i++) {
    std::string a = RandomText(&rng, 40), b = RandomText(&rng, 40);
    CheckScript(a, b);
    RcsDiff d{StrPtr(a), StrPtr(b)};
    d.Compute();
    size_t matched = 0;
    // Lines outside the matches are deleted or added, so a script is shortest when the matched
    // runs add up to the longest common subsequence.
    for (const RcsMatch& m : d.Matches()) matched += static_cast<size_t>(m.n);
    EXPECT_EQ(matched, Lcs(a, b)) << "case " << i;
  }
  CheckScript("", "");
  CheckScript("", "x\n");
  CheckScript("x\n", "");
  CheckScript("x", "x\n");
}

TEST(RcsDiff, CostLimitStillGivesAValidScript) {
  rcstest::TunablesGuard guard;
  Tunables::Get().Set("diff.slimit1=1");
  std::mt19937 rng(7);
  std::string a, b;
  for (int i = 0; i < 3000; i++) {
    a += std::to_string(rng() % 50) + "\n";
    b += std::to_string(rng() % 50) + "\n";
  }
  // Just the round trip is checked here: under the limit the script must be correct but need not
  // be minimal.
  CheckScript(a, b);
}

TEST(RcsDiff, ScriptFormat) {
  StrBuf s;
  EXPECT_EQ(RcsMakeScript("1\n2\n3\n4\n", "1\nX\n3\n4\nY\n", &s), 3);
  EXPECT_EQ(s.String(), "d2 1\na2 1\nX\na4 1\nY\n");
}

}  // namespace
