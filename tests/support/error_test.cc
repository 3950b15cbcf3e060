/*
 * Checks how messages are coded, collected in an Error, expanded into text and finally reported.
 * Add puts a message into the list, the values streamed after it fill its placeholders, and Format
 * prints the list with the newest first. ExpandFormat is also tested alone with a dictionary of
 * values, and ErrorReporter adds the header and ends the process on failure.
 */
#include "support/error.h"

#include <gtest/gtest.h>

#include "support/msgkarvex.h"
#include "support/msgsupport.h"

namespace {

// The arguments are severity, generic code, subsystem, code within the subsystem and format text.
// The number of placeholders is counted from the text.
constexpr MessageDef kInfo = MakeMessage(E_INFO, 0, 1, 1, "note %what%");
constexpr MessageDef kWarn = MakeMessage(E_WARN, 0, 1, 2, "careful with %what%");
constexpr MessageDef kFail = MakeMessage(E_FAILED, 7, 1, 3, "broken %thing% at %where%");
constexpr MessageDef kNeedsArg = MakeMessage(E_FAILED, 1, 1, 4, "Option: -%option% needs argument.");

std::string Fmt(const Error& e, int opts = 0) {
  StrBuf b;
  e.Format(&b, opts);
  return b.String();
}

TEST(MessageDef, CodePacking) {
  constexpr MessageDef d = MakeMessage(E_FATAL, 17, 11, 301, "%a% %b% %a% %%x%'lit%'%");
  EXPECT_EQ(d.Severity(), 4);
  EXPECT_EQ(d.ArgCount(), 2);  // distinct names; "%%" and "%'...'%" are not placeholders
  EXPECT_EQ(d.Generic(), 17);
  EXPECT_EQ(d.Subsystem(), 11);
  EXPECT_EQ(d.SubCode(), 301);
  EXPECT_EQ(d.UniqueCode(), (11 << 10) | 301);
  // From the top: severity 4, two arguments, generic 17 as 0x11, then the 16-bit unique code, 11 *
  // 1024 + 301 = 11565 = 0x2d2d.
  EXPECT_EQ(d.code, 0x42112d2du);
}

TEST(Error, SeverityRules) {
  Error e;
  EXPECT_FALSE(e.IsFailure());
  e.Add(kInfo) << "x";
  EXPECT_FALSE(e.IsFailure());
  EXPECT_EQ(e.Severity(), E_INFO);

  Error w;
  w.Add(kWarn) << "y";
  EXPECT_TRUE(w.IsFailure());

  // A failure followed by information keeps severity 3 and prints both, the
  // information first.
  Error f;
  f.Add(kFail) << "pipe" << "end";
  f.Add(kInfo) << "later";
  EXPECT_EQ(f.Severity(), E_FAILED);
  // The generic code stays with the failure as well: the later information, whose own is 0, does
  // not overwrite the 7.
  EXPECT_EQ(f.Generic(), 7);
  EXPECT_EQ(Fmt(f), "note later\nbroken pipe at end");
}

TEST(Error, ResetStartsAFreshList) {
  Error e;
  e.Add(kFail) << "a" << "b";
  e.Reset();
  EXPECT_EQ(e.MessageCount(), 0);
  e.Add(kWarn) << "c";
  EXPECT_EQ(Fmt(e), "careful with c");
}

TEST(Error, ValuesByPositionAndName) {
  Error e;
  // The format has one placeholder, so the second value has nowhere to go and is ignored.
  e.Add(kNeedsArg) << "r" << "dropped";
  EXPECT_EQ(Fmt(e), "Option: -r needs argument.");
  // Two messages with the same placeholder both show the value stored first.
  Error two;
  two.Add(kInfo) << "first";
  two.Add(kInfo) << "second";
  EXPECT_EQ(Fmt(two), "note first\nnote first");
  // Integers, negative ones too.
  Error n;
  n.Add(kFail) << -42 << 7u;
  EXPECT_EQ(Fmt(n), "broken -42 at 7");
}

TEST(Error, TwentyOneMessagesKeepTwenty) {
  Error e;
  for (int i = 1; i <= 21; i++) e.Add(MakeMessage(E_FAILED, 0, 1, 9, i == 21 ? "last" : "m"));
  EXPECT_EQ(e.MessageCount(), 20);
  std::string t = Fmt(e);
  EXPECT_EQ(t.substr(0, 5), "last\n");  // newest first: the 21st replaced the 20th
}

TEST(Error, FormatOptionsAndAppendMode) {
  Error e;
  e.Add(kFail) << "a" << "b";
  // The number is the unique code of kFail: subsystem 1 and code 3 give 1024 + 3 = 1027.
  EXPECT_EQ(Fmt(e, EF_INDENT | EF_NEWLINE | EF_CODE), "1027:\tbroken a at b\n");

  // Information appends to what the buffer holds; other severities replace it.
  Error info;
  info.Add(kInfo) << "x";
  StrBuf b("keep ");
  info.Format(&b);
  EXPECT_EQ(b.String(), "keep note x");
  StrBuf c("gone ");
  e.Format(&c);
  EXPECT_EQ(c.String(), "broken a at b");
  // An empty Error leaves the buffer untouched.
  Error empty;
  empty.Format(&c);
  EXPECT_EQ(c.String(), "broken a at b");
}

struct ExpandCase {
  const char* fmt;
  const char* argc;  // value of %argc%, or nullptr for none
  const char* want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ExpandCase. Without it a failing parameter would be printed as raw bytes.
void PrintTo(const ExpandCase& c, std::ostream* os) { *os << '"' << c.fmt << '"'; }

class ExpandTest : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(ExpandTest, Expands) {
  const ExpandCase& c = GetParam();
  StrBufDict d;
  // A null argc leaves the variable unset, while "" sets it to an empty value. The table expects
  // the same text for both.
  if (c.argc) d.SetVar("argc", StrPtr(c.argc));
  StrBuf out;
  ExpandFormat(c.fmt, d, &out);
  EXPECT_EQ(out.String(), c.want) << c.fmt;
}

// A bracket group with a placeholder prints its first part when the value is non-empty, otherwise
// the part after the bar, or nothing if there is no bar. Brackets without a placeholder are plain
// text, as in the usage line. An unclosed group or placeholder ends the output there, but an
// unclosed %' is printed as it stands.
INSTANTIATE_TEST_SUITE_P(
    Formats, ExpandTest,
    ::testing::Values(
        ExpandCase{"[%argc% - no|No] such file(s).", "3", "3 - no such file(s)."},
        ExpandCase{"[%argc% - no|No] such file(s).", nullptr, "No such file(s)."},
        ExpandCase{"[%argc% - no|No] such file(s).", "", "No such file(s)."},
        ExpandCase{"x [a %argc% b] y", nullptr, "x  y"},
        ExpandCase{"%'--help (-h)'%: provides help.", nullptr, "--help (-h): provides help."},
        ExpandCase{"100%% of %argc%", "it", "100% of it"},
        ExpandCase{"%'50%'%", nullptr, "50%"},
        ExpandCase{"open %'quote", nullptr, "open %'quote"},
        ExpandCase{"before [%argc% after", "1", "before "},
        ExpandCase{"stop %here", nullptr, "stop "},
        ExpandCase{"%missing% stays empty", nullptr, " stays empty"},
        ExpandCase{"[ options ] [ -Sx ] -r", nullptr, "[ options ] [ -Sx ] -r"}));

TEST(Error, LongPlaceholderNamesAreCut) {
  std::string name(70, 'n');
  std::string fmt = "<%" + name + "%>";
  // The name is cut to 63 characters both when the value is stored and when the text is expanded,
  // so the two still meet.
  MessageDef d{MessageCode(E_FAILED, 1, 0, 1, 1), fmt.c_str()};
  Error e;
  e.Add(d) << "v";
  EXPECT_EQ(Fmt(e), "<v>");
  ASSERT_NE(e.GetValue(std::string(63, 'n').c_str()), nullptr);
}

TEST(Error, BangPlaceholdersConsumeWithoutStoring) {
  constexpr MessageDef d = MakeMessage(E_FAILED, 0, 1, 5, "%!skip% then %kept%");
  Error e;
  // "a" goes to the skipped placeholder and prints nothing, which leaves "b" for the next one.
  e.Add(d) << "a" << "b";
  EXPECT_EQ(Fmt(e), " then b");
}

TEST(Error, CopyTakesPrivateFormatsAndAppendSkipsDuplicates) {
  Error copy;
  {
    std::string dynamic = "dynamic %v%";
    MessageDef d{MessageCode(E_FAILED, 1, 0, 1, 7), dynamic.c_str()};
    Error src;
    src.Add(d) << "value";
    copy = src;
    // The text is overwritten and then destroyed together with src, so a copy that still pointed
    // at it could not print the right message.
    dynamic.assign("overwritten!");
  }
  EXPECT_EQ(Fmt(copy), "dynamic value");  // the copy owns its format text

  Error a, b;
  a.Add(kFail) << "x" << "y";
  b.Add(kFail) << "x" << "y";
  b.Add(kWarn) << "z";
  // With true, the kFail message that a already holds is passed over and only the warning is
  // added: two messages, not three.
  a.Append(b, true);
  EXPECT_EQ(a.MessageCount(), 2);
  EXPECT_TRUE(a.Contains(kWarn));
  Error c;
  c.Append(copy);
  EXPECT_EQ(Fmt(c), "dynamic value");
}

TEST(Error, SystemError) {
  Error e;
  e.AddSystemError(2, "chdir", StrPtr("/no/such"));
  EXPECT_EQ(Fmt(e), "chdir: /no/such: No such file or directory");
  EXPECT_EQ(e.Generic(), EV_CLIENT);
  EXPECT_TRUE(e.Contains(MsgSupport::SystemError));
}

TEST(ErrorReporter, HeaderAndIndent) {
  ErrorReporter r;
  r.SetTag("karvex");
  Error e;
  e.Add(kFail) << "a" << "b";
  e.Add(MsgKarvex::UsageShort);
  StrBuf out;
  // The usage message was added last and therefore prints first. Render replaces what out holds,
  // which lets the calls below reuse the buffer.
  r.Render(&e, REPORT_ALL, &out);
  EXPECT_EQ(out.String(),
            "karvex error:\n\tUsage: karvex [ options ] [ -Sx ] -r source -t target -m smap\n"
            "\tbroken a at b\n");
  Error w;
  w.Add(kWarn) << "it";
  r.Render(&w, REPORT_HEADER, &out);
  EXPECT_EQ(out.String(), "karvex warning:\n\tcareful with it\n");
  r.Render(&w, 0, &out);
  EXPECT_EQ(out.String(), "careful with it\n");
}

TEST(ErrorReporter, ReportAndExitEndsWithStatusMinusOne) {
  Error e;
  e.Add(kFail) << "a" << "b";
  // The block runs in a child process, so the exit does not end the test run. A status of -1
  // arrives as 255 because only its low eight bits are passed on.
  EXPECT_EXIT(
      {
        Reporter().SetTag("karvex");
        Reporter().ReportAndExit(&e);
      },
      ::testing::ExitedWithCode(255), "karvex error:\n\tbroken a at b\n");
  Error info;
  info.Add(kInfo) << "fine";
  Reporter().ReportAndExit(&info);  // returns: information does not fail
  SUCCEED();
}

}  // namespace
