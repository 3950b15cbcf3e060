// The installed form of the programs: manual pages and bash completions
// generated from the programs' help texts, and the files `make install`
// puts below DESTDIR.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

// Compares the generated manual pages and completions with what the built programs print, then
// checks the file set an install leaves in a temporary directory. Generated() reads a file from
// the share directory beside KARVEX_BIN_DIR, and Verbatim() turns a page back into its printed
// blocks. The expected help texts come from running the programs, so a page that lags behind them
// fails. Nothing here generates the files: they must exist before the tests run.
std::string BuildDir() { return std::filesystem::path(KARVEX_BIN_DIR).parent_path().string(); }
std::string Generated(const char* name) { return ReadFileText(BuildDir() + "/share/" + name); }

// The lines between ".nf" and ".fi" of a page, roff escapes undone: the
// texts the page shows as printed.
std::vector<std::vector<std::string>> Verbatim(const std::string& page) {
  std::vector<std::vector<std::string>> blocks;
  bool in = false;
  for (std::string l : Lines(page)) {
    if (l == ".nf") {
      // Blocks keep the page's order, which the karvex-db comparison relies on; an empty .nf/.fi
      // pair still counts as a block.
      blocks.emplace_back();
      in = true;
      continue;
    }
    if (l == ".fi") {
      in = false;
      continue;
    }
    if (!in) continue;
    // In roff, \& prints nothing and keeps a leading dot from being read as a request. The markers
    // were compared with the raw line, so "\&.nf" stays text and becomes ".nf".
    if (l.rfind("\\&", 0) == 0) l.erase(0, 2);
    std::string out;
    for (size_t i = 0; i < l.size(); i++) {
      // The extra i++ consumes the escape's second character: "a\-b" gives "a-b". Other escapes
      // stay as they are and show up as a mismatch.
      if (l[i] == '\\' && i + 1 < l.size() && l[i + 1] == 'e') out += '\\', i++;
      else if (l[i] == '\\' && i + 1 < l.size() && l[i + 1] == '-') out += '-', i++;
      else out += l[i];
    }
    blocks.back().push_back(out);
  }
  return blocks;
}

TEST(ManPages, ShowTheHelpTextsAsPrinted) {
  auto karvex = Verbatim(Generated("karvex.1"));
  ASSERT_EQ(karvex.size(), 1u);
  EXPECT_EQ(karvex[0], Lines(RunProgram({BinPath("karvex"), "-h"}).out));
  // Every option's help line, each once.
  std::string page = Generated("karvex.1");
  RunResult explain = RunProgram({BinPath("karvex"), "--explain"});
  int options = 0;
  for (const std::string& l : Lines(explain.err)) {
    if (l.rfind("\t--", 0) != 0) continue;
    options++;
    // Takes what follows the first ": " and escapes its hyphens, as this search runs on the raw
    // page: "read-only" is looked for as "read\-only".
    std::string text = l.substr(l.find(": ") + 2), escaped;
    for (char c : text) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(Contains(page, "\n" + escaped + "\n")) << text;
  }
  // Without a minimum, the loop would pass on output in which no line matched.
  EXPECT_GE(options, 10);

  // karvex-db: the command list, then each command's help in that order.
  auto db = Verbatim(Generated("karvex-db.1"));
  std::vector<std::string> list = Lines(RunProgram({BinPath("karvex-db"), "--help"}).out);
  ASSERT_FALSE(db.empty());
  EXPECT_EQ(db[0], list);
  // Block 0 is the command list, so the commands' own help starts at 1.
  size_t n = 1;
  for (const std::string& l : list) {
    if (l.size() < 3 || l.compare(0, 2, "  ") != 0) continue;
    // For "  info  text" the next blank is at 6, and 6 - 2 gives the four characters of "info".
    std::string command = l.substr(2, l.find(' ', 2) - 2);
    ASSERT_LT(n, db.size()) << command;
    EXPECT_EQ(db[n++], Lines(RunProgram({BinPath("karvex-db"), command, "--help"}).out)) << command;
  }
  // A leftover block would be help for a command the list does not name.
  EXPECT_EQ(n, db.size());
}

TEST(ManPages, CompletionsKnowEveryCommandAndOption) {
  std::string db = Generated("karvex-db.bash");
  std::string karvex = Generated("karvex.bash");
  for (const char* c : {"info", "verify", "check", "plan", "compare", "replay", "dump"})
    EXPECT_TRUE(Contains(db, std::string("\n    ") + c + ") opts=\"")) << c;
  EXPECT_TRUE(Contains(db, "verify) opts=\"--archives --json --manifest --help\"")) << db;
  for (const char* o : {"--root", "--target", "--mapfile", "--split-flags", "--vantle-stats", "-f", "-C"})
    EXPECT_TRUE(Contains(karvex, std::string(" ") + o + " ")) << o;
  // Both are sound bash.
  for (const char* f : {"karvex.bash", "karvex-db.bash"})
    EXPECT_EQ(RunProgram({"/bin/bash", "-n", BuildDir() + "/share/" + f}).status, 0) << f;
}

TEST(Install, PutsTheFilesBelowDestdirAndPrefix) {
  TempDir dir;
  // DESTDIR is put in front of the prefix, so the files land in the temporary directory's opt/kx
  // and not in /opt/kx.
  RunResult r = RunProgram({"/usr/bin/cmake", "--install", BuildDir(), "--prefix", "/opt/kx"}, "",
                           {"DESTDIR=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> files;
  for (auto& f : std::filesystem::recursive_directory_iterator(dir.path()))
    if (f.is_regular_file()) files.insert(f.path().string().substr(dir.path().size()));
  // Comparing whole sets makes an unexpected file fail as well as a missing one.
  EXPECT_EQ(files, (std::set<std::string>{
                       "/opt/kx/bin/karvex",
                       "/opt/kx/bin/karvex-db",
                       "/opt/kx/share/bash-completion/completions/karvex",
                       "/opt/kx/share/bash-completion/completions/karvex-db",
                       "/opt/kx/share/doc/karvex/README.md",
                       "/opt/kx/share/doc/karvex/splitting-a-server.md",
                       "/opt/kx/share/doc/karvex/step-graph.md",
                       "/opt/kx/share/man/man1/karvex-db.1",
                       "/opt/kx/share/man/man1/karvex.1",
                   }));
  RunResult v = RunProgram({dir.path() + "/opt/kx/bin/karvex", "-h"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, RunProgram({BinPath("karvex"), "-h"}).out);
}

}  // namespace
