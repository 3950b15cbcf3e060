// karvex-db info through the real binary: every figure it prints is set
// against what the root holds (dump lines, file sizes, the archive files
// on disk).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

// Runs karvex-db info on roots built in temporary directories and works out the expected figures
// by another route: record counts from a dump, sizes from stat, archive totals from a directory
// walk. LineStarting() picks out single lines of the output, while table lines are parsed with a
// regular expression and summed to check the totals line. The later tests cover recorded settings
// and roots that make info exit with 1.
RunResult Info(const std::string& root) { return RunProgram({BinPath("karvex-db"), "info", root}); }

// A failed stat gives -1, which can't equal a size parsed from the output, since the table pattern
// admits digits only.
int64_t FileSize(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// Regular files below dir and their total size.
std::pair<int64_t, int64_t> TreeFigures(const std::string& dir) {
  int64_t files = 0, bytes = 0;
  for (auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    // is_regular_file() follows links, so a link to a file has to be excluded separately or its
    // target would be counted again.
    if (!f.is_regular_file() || f.is_symlink()) continue;
    files++;
    bytes += static_cast<int64_t>(f.file_size());
  }
  return {files, bytes};
}

// Gives the first matching line whole, so callers also check what follows the head; with no match
// the empty string makes their comparison fail.
std::string LineStarting(const std::string& out, const std::string& head) {
  for (const std::string& l : Lines(out))
    if (l.compare(0, head.size(), head) == 0) return l;
  return "";
}

TEST(KarvexDbInfo, FiguresMatchTheRoot) {
  TempDir dir;
  std::string root = dir / "src";
  ReplayFixtures(root, {"demo_source.jnl", "demo_archives.jnl"});
  MakeArchives(root);
  RunResult r = Info(root);
  ASSERT_EQ(r.status, 0) << r.err;
  // A complete root must produce no warnings either.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(LineStarting(r.out, "case order: "), "case order: 1 (case-insensitive)");
  EXPECT_EQ(LineStarting(r.out, "upgrade level: "), "upgrade level: 60 (karvex splits level 60)");
  EXPECT_EQ(LineStarting(r.out, "setting server.depot.root: "), "setting server.depot.root: not set");

  // Every table file once, with its dump's record count and its size.
  std::string dump = DumpRoot(root);
  // Groups are name, records and bytes: "  db.have 3 records, 100 bytes" gives db.have, 3 and 100.
  // The whole line has to match, so a table reported as unreadable is not counted as listed.
  std::regex tableLine("  (db\\.[a-z]+) ([0-9]+) records, ([0-9]+) bytes");
  int listed = 0;
  int64_t records = 0, bytes = 0;
  for (const std::string& l : Lines(r.out)) {
    std::smatch m;
    if (!std::regex_match(l, m, tableLine)) continue;
    listed++;
    EXPECT_EQ(std::stoll(m[2]), static_cast<int64_t>(DumpLines(dump, m[1]).size())) << l;
    EXPECT_EQ(std::stoll(m[3]), FileSize(root + "/" + std::string(m[1]))) << l;
    records += std::stoll(m[2]);
    bytes += std::stoll(m[3]);
  }
  int files = 0;
  // Each comparison adds 0 or 1, counting the names that begin with "db."; a table info leaves out
  // makes the two counts differ.
  for (auto& f : std::filesystem::directory_iterator(root))
    files += f.path().filename().string().rfind("db.", 0) == 0;
  EXPECT_EQ(listed, files);
  // The sums come from lines already checked against the dump and the disk, so this ties the
  // totals to them.
  EXPECT_EQ(LineStarting(r.out, "tables: "), "tables: " + std::to_string(files) + " files, " +
                                                 std::to_string(records) + " records, " + std::to_string(bytes) +
                                                 " bytes");

  // Depots as db.depot holds them, with type names and maps.
  std::vector<std::string> depots = DumpLines(dump, "db.depot");
  EXPECT_EQ(LineStarting(r.out, "depots: "), "depots: " + std::to_string(depots.size()));
  for (const std::string& d : depots) {
    std::vector<std::string> w = DumpWords(d, "db.depot");  // name type extra map ...
    static const char* const kTypes[] = {"local", "remote", "spec", "stream"};
    // The type number indexes kTypes, so 1 prints as "remote"; the fixtures' depots must stay
    // within 0 to 3. Word 2, the extra field, is not part of the line.
    std::string line = "  " + w[0] + " " + kTypes[std::stoi(w[1])] + " " + w[3];
    EXPECT_TRUE(Contains(r.out, line + "\n")) << line << "\n" << r.out;
  }
  // The archive tree of the local depot, counted on disk; the remote depot
  // has none.
  auto [treeFiles, treeBytes] = TreeFigures(root + "/depot");
  // An empty tree would let the next check pass on zeros without testing the count.
  ASSERT_GT(treeFiles, 0);
  EXPECT_TRUE(Contains(r.out, "  " + root + "/depot (depot): " + std::to_string(treeFiles) + " files, " +
                                  std::to_string(treeBytes) + " bytes\n"))
      << r.out;
  // Parentheses mark an archive tree line; the depot list prints the type without them, so its
  // "remote" does not match.
  EXPECT_FALSE(Contains(r.out, "(remote)")) << r.out;
}

TEST(KarvexDbInfo, CaseOrderAndDepotRootAsRecorded) {
  TempDir dir;
  std::string root = dir / "src";
  ASSERT_EQ(RunProgram({BinPath("karvex-db"), "replay", "-C", "0", root, FixturePath("demo_source.jnl")}).status, 0);
  // The value is a relative path; the tree lines expected below show it resolved against the root.
  WriteFileText(dir / "config.jnl", "@pv@ 1 @db.config@ @any@ @server.depot.root@ @archives@ \n");
  // This replay gives no -C, and the case order expected below is still the 0 set by the first
  // one.
  ASSERT_EQ(RunProgram({BinPath("karvex-db"), "replay", root, dir / "config.jnl"}).status, 0);
  WriteFileText(root + "/server.id", "edge7\n");
  ASSERT_EQ(mkdir((root + "/archives").c_str(), 0755), 0);
  // Only the depot's directory is made, so that the spec depot's is reported as missing.
  ASSERT_EQ(mkdir((root + "/archives/depot").c_str(), 0755), 0);
  WriteFileText(root + "/archives/depot/a.c,v", "12345");
  RunResult r = Info(root);
  // A missing archive directory is reported in the output but does not change the status.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LineStarting(r.out, "case order: "), "case order: 0 (case-sensitive)");
  EXPECT_EQ(LineStarting(r.out, "server id: "), "server id: edge7");
  EXPECT_EQ(LineStarting(r.out, "setting server.depot.root: "), "setting server.depot.root: archives");
  EXPECT_TRUE(Contains(r.out, "  " + root + "/archives/depot (depot): 1 files, 5 bytes\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "  " + root + "/archives/spec (spec): missing\n")) << r.out;
}

// Roots that info cannot describe in full: the status says so, and what
// can be read is still shown.
TEST(KarvexDbInfo, BrokenRoots) {
  TempDir dir;
  RunResult r = Info(dir / "nosuch");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "is not a directory")) << r.err;

  ASSERT_EQ(mkdir((dir / "empty").c_str(), 0755), 0);
  r = Info(dir / "empty");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "holds no table file")) << r.err;

  std::string root = dir / "src";
  ReplayFixtures(root, {"demo_source.jnl"});
  // Overwriting one table leaves the others readable, so the upgrade level must still appear. The
  // size comes from the file itself and is shown even though its records can't be read.
  WriteFileText(root + "/db.have", std::string(100, 'x'));  // not a table file
  r = Info(root);
  EXPECT_EQ(r.status, 1);
  // Some reason has to follow the size, but its wording is left open.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("\n  db\\.have unreadable, 100 bytes: .+\n"))) << r.out;
  EXPECT_TRUE(Contains(r.out, "\nupgrade level: 60")) << r.out;
  ::unlink((root + "/db.have").c_str());

  // The damaged db.have is removed first, so the status 1 here comes from this marker. Its text is
  // expected within the message, without the newline.
  WriteFileText(root + "/karvex.incomplete", "karvex process 1 on host\n");
  r = Info(root);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.out, "incomplete: karvex process 1 on host did not finish writing it\n")) << r.out;
  // An empty ROOT argument is a failure of the command, status 1; leaving the argument out is a
  // usage error, status 2.
  EXPECT_EQ(Info("").status, 1);
  EXPECT_EQ(RunProgram({BinPath("karvex-db"), "info"}).status, 2);
}

}  // namespace
