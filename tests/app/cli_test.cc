// The karvex command line, run as a user would run it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/options.h"
#include "app/runoptions.h"
#include "support/msgkarvex.h"
#include "tests/common/run.h"

namespace {

// Runs the built karvex program as a child process and compares its exit status, standard output
// and standard error with expected text, then tests the option parser and the split letter decoder
// directly in this process. The process tests go through Karvex(), which puts the program's path
// in front of the arguments and returns a RunResult. Tests that need real directories make their
// own TempDir, so no state passes from one test to another. The parser tests go through Parsed,
// which keeps the argument strings alive next to the OptionSet that read them.
const std::string kKarvex = std::string(KARVEX_BIN_DIR) + "/karvex";
const std::string kUsageLine = "\tUsage: karvex [ options ] [ -Sx ] -r source -t target -m smap\n";

// Takes the list by value because the program path is inserted into it; the caller's list stays as
// it was and can still be printed in a failure message.
RunResult Karvex(std::vector<std::string> args) {
  args.insert(args.begin(), kKarvex);
  return RunProgram(args);
}

TEST(KarvexCli, HelpPrintsTheUsageTextAndAnExtraNewline) {
  RunResult r = Karvex({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, ReadFileText(std::string(KARVEX_SOURCE_DIR) + "/tests/app/usage.golden"));  // the text and one more newline
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Karvex({"--help"}).out, r.out);
}

TEST(KarvexCli, VersionWinsOverHelp) {
  // Only the first list names its type, since a bare braced list gives the loop nothing to deduce
  // from. Both orders of the two options are tried.
  for (auto args : {std::vector<std::string>{"-V"}, {"-h", "-V"}, {"--version", "--help"}}) {
    RunResult r = Karvex(args);
    EXPECT_EQ(r.status, 0);
    // The match stops at the open bracket, so the text that follows it may change without failing
    // the test.
    EXPECT_NE(r.out.find("This product includes software developed by the OpenSSL Project\n"
                         "for use in the OpenSSL Toolkit ("),
              std::string::npos);
    EXPECT_NE(r.out.find("\nVersion of OpenSSL Libraries: OpenSSL "), std::string::npos);
    EXPECT_NE(r.out.find("\nSee 'qx help [ -l ] legal' for additional license information on\n"
                         "these licenses and others.\nParallel sync threading built-in.\nRev. KARVEX/"),
              std::string::npos);
    EXPECT_NE(r.out.find("/2026.1/3112262 (2026/10/21).\n"), std::string::npos);
    EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
  }
}

// One refused command line; err is the whole of standard error, not a part of it.
struct FailCase {
  std::vector<std::string> args;
  int status;
  std::string err;
};

TEST(KarvexCli, RefusalsHaveTheirMessagesAndStatuses) {
  const std::string head = "karvex error:\n" + kUsageLine;
  // An unknown letter in a group is reported with the rest of its word (-aqz gives -qz), but a bad
  // split letter alone (-Sbq gives -Sq). The letters of -S must be attached, so in "-S b" the b is
  // a stray argument. The twenty-digit --upto value exceeds 64 bits and gets the same message as
  // text that is no number. Missing required options end with 1, the other refusals here with 255.
  const FailCase cases[] = {
      {{"-r", "s", "-t", "t", "-m", "m", "extra"}, 255, head + "\tUnexpected arguments.\n"},
      {{"-S", "b", "-r", "s"}, 255, head + "\tUnexpected arguments.\n"},
      {{"-q"}, 255, head + "\tInvalid option: -q.\n"},
      {{"-aqz"}, 255, head + "\tInvalid option: -qz.\n"},
      {{"--nosuch=1"}, 255, head + "\tInvalid option: --nosuch.\n"},
      {{"--force=1"}, 255, head + "\tUnexpected arguments.\n"},
      {{"-r"}, 255, head + "\tOption: -r needs argument.\n"},
      {{"--root"}, 255, head + "\tOption: --root needs argument.\n"},
      {{"-A", "-5"}, 255, head + "\tOption: -A needs a non-negative integer argument.\n"},
      {{"-B", "12x"}, 255, head + "\tOption: -B needs a non-negative integer argument.\n"},
      {{"--upto=99999999999999999999"}, 255, head + "\tOption: --upto needs a non-negative integer argument.\n"},
      {{"-Sz"}, 255, "karvex error:\n" + kUsageLine + "\tInvalid Option: -Sz\n"},
      {{"-Sbq", "-r", "s"}, 255, "karvex error:\n" + kUsageLine + "\tInvalid Option: -Sq\n"},
      {{"--explain", "--force"}, 255, head + "\t--force (-f): overrides the normal safety checks.\n"},
      {{"--explain", "-A"}, 255, head + "\t--after (-A): restrict history to changes strictly after the selected value.\n"},
      {{"--explain", "-j"}, 255, head + "\t--jobs (-j): worker threads of the run (default: one per processor).\n"},
      {{"-j", "many"}, 255, head + "\tOption: -j needs a non-negative integer argument.\n"},
      {{"-r", "s", "-t", "t"}, 1, "Missing/wrong number of arguments\nkarvex error:\n" + kUsageLine},
      {{}, 1, "Missing/wrong number of arguments\nkarvex error:\n" + kUsageLine},
  };
  for (const auto& c : cases) {
    RunResult r = Karvex(c.args);
    // Names the failing row; the row without arguments shows as an empty string.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, "") << shown;  // nothing printed before the run starts
  }
}

TEST(KarvexCli, ExplainAloneListsEveryOption) {
  RunResult r = Karvex({"--explain"});
  EXPECT_EQ(r.status, 255);
  // Position 0 pins the start of the list; the next check finds one more entry anywhere in it.
  EXPECT_EQ(r.err.find("karvex error:\n" + kUsageLine + "\t--vantle-stats: print summary"), 0u);
  EXPECT_NE(r.err.find("\t--force (-f): overrides the normal safety checks.\n"), std::string::npos);
}

TEST(KarvexCli, CaseValueMustBeZeroOrOne) {
  RunResult r = Karvex({"-C", "2", "-r", "s", "-t", "t", "-m", "m"});
  EXPECT_EQ(r.status, 1);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test and
  // later text is not compared.
  EXPECT_EQ(r.err.rfind("Invalid command line syntax.\n-C<n> must be set to '0' or '1'\n\nkarvex info:\n\t\n"
                        "Usage: karvex [ options ] [ -Sx ] -r source -t target -m smap\n",
                        0),
            0u);
}

TEST(KarvexCli, OccupiedTargetIsRefusedBeforeAnythingIsWritten) {
  TempDir d;
  mkdir((d / "tgt").c_str(), 0755);
  // An empty db.counters is enough for the refusal. The source directory is never created, yet the
  // message is about the target.
  WriteFileText(d / "tgt/db.counters", "");
  RunResult r = Karvex({"-r", d / "src", "-t", d / "tgt", "-m", d / "map"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "karvex error:\n\tTarget directory '" + d / "tgt" + "' already contains a database!\n");
  EXPECT_EQ(r.out, "");
}

TEST(KarvexCli, ValidCommandEchoesAndDoesNotPretendSuccess) {
  TempDir d;
  mkdir((d / "tgt").c_str(), 0755);
  RunResult r = Karvex({"-v", "0", "-r", d / "src", "-t", d / "tgt", "-m", d / "map"});
  // The echo puts a space after each argument, the last one included, hence the space before the
  // newline.
  EXPECT_EQ(r.out.rfind("Running: " + kKarvex + " -v 0 -r " + d / "src" + " -t " + d / "tgt" + " -m " +
                            d / "map" + " \nkarvex - ",
                        0),
            0u);
  // The source does not exist, so the run starts, echoes its command and then has to fail without
  // the closing word.
  EXPECT_EQ(r.out.find("Done."), std::string::npos);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("karvex error:\n"), std::string::npos);
  EXPECT_EQ(ReadFileText(d / "tgt/db.counters"), "");
}

// Parser behaviour below the process level.
struct Parsed {
  OptionSet set;
  Error e;
  explicit Parsed(std::vector<std::string> args) {
    // The parser gets the layout main() gets, with the program name in argv[0].
    args.insert(args.begin(), "karvex");
    for (auto& a : args) argv.push_back(a.data());
    storage = std::move(args);
    argv.clear();
    // The pointers must lead into storage, which lives as long as this object, while args ends
    // with the constructor. The argv of a copied Parsed would still point into the original's
    // strings.
    for (auto& a : storage) argv.push_back(a.data());
    set.Parse(static_cast<int>(argv.size()), argv.data(), &e);
  }
  std::vector<std::string> storage;
  std::vector<char*> argv;
};

TEST(OptionSet, FirstOccurrenceWinsAndFlagsShareAnArgument) {
  Parsed p({"-r", "first", "-r", "second", "-af", "-rinline", "--target=t", "-S", "-Sbj", "-Sl"});
  ASSERT_FALSE(p.e.IsFailure()) << p.e.Text().String();
  EXPECT_EQ(p.set.Get('r')->String(), "first");
  // Occurrences count from 0 in command line order: "first", "second", then the attached "inline".
  EXPECT_EQ(p.set.Get('r', 2)->String(), "inline");
  EXPECT_TRUE(p.set.Has('a'));
  EXPECT_TRUE(p.set.Has('f'));
  EXPECT_EQ(p.set.Get('t')->String(), "t");
  EXPECT_EQ(p.set.Get('S', 0)->String(), "");
  EXPECT_EQ(p.set.Get('S', 1)->String(), "bj");
  int flags = 0;
  char bad = 0;
  // The loop ends when Get returns null past the last -S. flags is not cleared between calls, so
  // the words "", "bj" and "l" add up to 0x80 | 0x40 | 0x20.
  for (int n = 0; const StrPtr* s = p.set.Get('S', n); n++) ASSERT_TRUE(DecodeSplitFlags(*s, &flags, &bad));
  EXPECT_EQ(flags, 0x80 | 0x40 | 0x20);
}

TEST(OptionSet, TooManyOptions) {
  // The limit is 256 options and the program name does not count: 256 options pass with an argv of
  // 257 entries, one more option fails.
  std::vector<std::string> args(257, "-a");
  Parsed p(args);
  EXPECT_TRUE(p.e.Contains(MsgOptions::TooManyOptions));
  Parsed ok(std::vector<std::string>(256, "-a"));
  EXPECT_FALSE(ok.e.IsFailure());
}

TEST(SplitFlags, Letters) {
  struct {
    const char* letters;
    // The expected bits, or -1 for a word that must be refused. Letters may share bits: h (0x7)
    // contains those of u (0x1) and c (0x2), and A already holds those of b, so "Ab" stays 0xffff.
    int want;
  } cases[] = {{"", 0},         {"b", 0x80},       {"c", 0x2},     {"d", 0x500},  {"h", 0x7},
               {"j", 0x40},     {"l", 0x20},       {"p", 0x200},   {"r", 0x800},  {"s", 0x53},
               {"u", 0x1},      {"w", 0x4f},       {"x", 0x1000},  {"A", 0xffff}, {"SbA", -1},
               {"bA", 0xffff},  {"Ab", 0xffff},    {"z", -1},      {"bq", -1}};
  for (const auto& c : cases) {
    // Cleared for each row because the decoder adds to the bits already there.
    int flags = 0;
    char bad = 0;
    bool ok = DecodeSplitFlags(StrPtr(c.letters), &flags, &bad);
    // A refused row checks the return value alone; what flags holds then is left open.
    if (c.want < 0) EXPECT_FALSE(ok) << c.letters;
    else EXPECT_EQ(flags, c.want) << c.letters;
  }
}

}  // namespace
