// End-to-end: the real bin/karvex-db, its RCS subcommands and its errors.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

// A file that cannot be opened reads as an empty string, so a caller that needs the file must
// expect some text in it.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class KarvexDbTest : public ::testing::Test {
 protected:
  // mkdtemp writes the chosen name over the X characters, so the template must be a writable array
  // and not a pointer to a literal. Every test gets its own directory, removed in TearDown.
  void SetUp() override {
    char tmpl[] = "/tmp/karvex-db-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + Quote(dir_)).c_str()); }
  std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  void Write(const std::string& leaf, const std::string& text) {
    std::ofstream(Path(leaf), std::ios::binary) << text;
  }
  // Runs the tool through the shell. The arguments go in as they stand, so callers must Quote each
  // path. Output is captured in the files out and err of the test directory, which the next call
  // overwrites; they are read back at once into the Result. Input comes from /dev/null, so a
  // command can never wait for a terminal.
  Result Db(const std::string& args) {
    std::string cmd = std::string(KARVEX_BIN_DIR) + "/karvex-db " + args + " >" + Quote(Path("out")) +
                      " 2>" + Quote(Path("err")) + " </dev/null";
    int st = std::system(cmd.c_str());
    // A status of -1 means the shell did not exit normally; it differs from every real exit status
    // and so fails each status check below.
    return Result{WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(Path("out")), Slurp(Path("err"))};
  }
  std::string dir_;
};

TEST_F(KarvexDbTest, CheckinThenCat) {
  // The texts cover the awkward cases: an @, which RCS must double inside its strings, a CR before
  // a newline, and in v2 a last line without a newline.
  Write("v1", "hello @ world\r\nsecond\n");
  Write("v2", "hello @ world\r\nchanged\nlast");
  // The test does not create deep/dir, so the first check-in has to.
  std::string archive = Quote(Path("deep/dir/file,v"));
  Result r = Db("rcs-checkin " + archive + " 1.1 " + Quote(Path("v1")));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Db("rcs-checkin " + archive + " 1.2 " + Quote(Path("v2")));
  ASSERT_EQ(r.status, 0) << r.err;
  // A branch revision off 1.1, added once 1.2 is there, so the archive holds a trunk and a branch
  // at the same time.
  r = Db("rcs-checkin " + archive + " 1.1.1.1 " + Quote(Path("v2")));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Db("rcs-cat " + archive + " 1.1");
  EXPECT_EQ(r.status, 0);
  // rcs-cat gives the line without the CR that v1 had. The co check below gets the same revision
  // with its CR, so the CR is kept in the archive and dropped on reading.
  EXPECT_EQ(r.out, "hello @ world\nsecond\n");
  r = Db("rcs-cat " + archive + " 1.2");
  EXPECT_EQ(r.out, "hello @ world\nchanged\nlast");
  r = Db("rcs-cat " + archive + " 1.1.1.1");
  EXPECT_EQ(r.out, "hello @ world\nchanged\nlast");
  EXPECT_NE(Slurp(Path("deep/dir/file,v")).find("author qx;  state Exp;"), std::string::npos);
  // The cross-check with the RCS program co runs only where co is installed; elsewhere the test
  // passes without it.
  if (std::system("command -v co >/dev/null 2>&1") == 0) {
    std::string cmd = "co -q -p -r1.1 " + archive + " >" + Quote(Path("co")) + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(Slurp(Path("co")), "hello @ world\r\nsecond\n");
  }
}

TEST_F(KarvexDbTest, ErrorsGoToStandardErrorWithAFailureStatus) {
  Write("v1", "x\n");
  ASSERT_EQ(Db("rcs-checkin " + Quote(Path("a,v")) + " 1.1 " + Quote(Path("v1"))).status, 0);
  const std::string before = Slurp(Path("a,v"));
  struct Case { std::string args; std::string message; };
  // Each case is one command line and one text its error output must contain. The first two run
  // the same command because a single failure has to report both the missing revision and the
  // failed checkout. Revision 1.2.3 is refused because RCS revision numbers have an even number of
  // parts. The last case passes no command at all and expects the usage text.
  const Case cases[] = {
      {"rcs-cat " + Quote(Path("a,v")) + " 1.5", "RCS no such revision 1.5!"},
      {"rcs-cat " + Quote(Path("a,v")) + " 1.5", "RCS checkout " + Path("a,v") + " failed!"},
      {"rcs-cat " + Quote(Path("none,v")) + " 1.1", "open for read: " + Path("none,v")},
      {"rcs-checkin " + Quote(Path("a,v")) + " 1.2 " + Quote(Path("missing")),
       "RCS checkin " + Path("missing") + "#1.2 failed!"},
      {"rcs-checkin " + Quote(Path("a,v")) + " 1.2.3 " + Quote(Path("v1")),
       "RCS revision 1.2.3 does not fit the revision tree!"},
      {"rcs-cat " + Quote(Path("a,v")), "Usage: karvex-db rcs-cat ARCHIVE,v REV"},
      {"frobnicate", "Unknown karvex-db command 'frobnicate'."},
      {"", "rcs-checkin ARCHIVE,v REV FILE"},
  };
  for (const Case& c : cases) {
    Result r = Db(c.args);
    EXPECT_NE(r.status, 0) << c.args;
    EXPECT_TRUE(r.out.empty()) << c.args;
    EXPECT_NE(r.err.find("karvex-db error:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
  }
  EXPECT_EQ(Slurp(Path("a,v")), before);  // failed check-ins left it alone
}

}  // namespace

namespace {

// The archive commands read and write below the root's depot root
// (server.depot.root), as the split does; they used to take the root.
TEST_F(KarvexDbTest, ArchiveCommandsUseTheDepotRoot) {
  // The depot root is a sibling of the root and not below it, so an archive written to the wrong
  // one of the two shows up.
  std::string dr = Path("archives");
  // Three journal records make the smallest root for this test: a depot, the server.depot.root
  // setting and one revision of a.bin.
  Write("root.jnl", "@pv@ 2 @db.depot@ @depot@ 0 @@ @depot/...@ @@ \n"
                    "@pv@ 1 @db.config@ @any@ @server.depot.root@ @" + dr + "@ \n"
                    "@pv@ 10 @db.rev@ @//depot/a.bin@ 1 65539 0 1 1760000060 1760000060 "
                    "@00000000000000000000000000000000@ -1 0 0 @//depot/a.bin@ @1.1@ 65539 \n");
  ASSERT_EQ(Db("replay " + Quote(Path("root")) + " " + Quote(Path("root.jnl"))).status, 0);
  Write("content", "the content of a.bin\n");
  // The revision 1.1 and type 65539 are those of the db.rev record above, so that print and verify
  // look for the archive that is stored here.
  Result r = Db("lbr-put " + Quote(Path("root")) + " //depot/a.bin 1.1 65539 " + Quote(Path("content")));
  ASSERT_EQ(r.status, 0) << r.err;
  // Succeeds only if the depot directory exists below the depot root and nothing was made for it
  // below the root itself.
  EXPECT_EQ(std::system(("test -d " + Quote(dr + "/depot") + " && test ! -e " + Quote(Path("root/depot"))).c_str()), 0);
  r = Db("print " + Quote(Path("root")) + " //depot/a.bin#1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the content of a.bin\n");
  r = Db("verify --archives " + Quote(Path("root")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("1 revision(s) checked, 0 problem(s)"), std::string::npos) << r.out;
  // A damaged archive under the depot root is found.
  ASSERT_EQ(std::system(("for f in $(find " + Quote(dr) + " -type f); do printf 'xx' | dd of=$f bs=1 seek=12 conv=notrunc 2>/dev/null; done").c_str()), 0);
  r = Db("verify --archives " + Quote(Path("root")));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find(dr + "/depot/"), std::string::npos) << r.out;
}

}  // namespace
