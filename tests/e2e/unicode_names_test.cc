// Archive names of a server in Unicode mode, through the real karvex and
// karvex-db. A case-insensitive server folds an archive's name to lower
// case: in Unicode mode by a UTF-8 aware lower-casing (//depot/ÜBER/Bin.dat
// is kept in depot/über/bin.dat,d), otherwise only A to Z (depot/Über/...).
// The mode is the source server's: "unicode" of its db.config records of
// server "any", overridden by those of the server's own name (server.id).
// A run names the archives of both roots under that one mode, also with -S
// letters, which give the target no db.config at all, and also when it is
// resumed or is one target of several.
//
// The source, tests/fixtures/unicode_names.jnl, holds an RCS archive, a
// per-revision file, a gzip file and a shelved keyword-expanded revision,
// whose digest the storage rebuild reads from the target's archive.
#include <gtest/gtest.h>

#include <cstdio>

#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;

// MD5 of "key $Id$\n", the text of //depot/ÜBER/Kw.c#1.
const char kKeywordDigest[] = "921EC44BC3DC8D079B74DFF52B7A3589";

RunResult Db(const Strings& args) {
  Strings argv = {BinPath("karvex-db")};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, "", {"QXDEBUG=dbopen.nofsync=1"});
}

// The archive files of the fixture's revisions, below a depot root, as a
// server of the mode names them.
Strings ArchiveFiles(bool unicode) {
  const std::string a = unicode ? "ärger.txt" : "Ärger.txt", u = unicode ? "über" : "Über";
  return {"depot/" + a + ",v", "depot/" + u + "/kw.c,v", "depot/" + u + "/bin.dat,d/1.1",
          "depot/" + u + "/zip.bin,d/1.1.gz"};
}

// A source root at dir/src from the fixture and the configuration records
// config (journal lines), with server.id holding serverId when it is not
// empty, and the archives where a server of the mode keeps them.
void MakeSource(const TempDir& dir, const std::string& config, const std::string& serverId, bool unicode) {
  const std::string src = dir / "src";
  WriteFileText(dir / "config.jnl", config);
  RunResult r = Db({"replay", src, FixturePath("unicode_names.jnl"), dir / "config.jnl"});
  ASSERT_EQ(r.status, 0) << r.err;
  if (!serverId.empty()) WriteFileText(src + "/server.id", serverId + "\n");
  const Strings files = ArchiveFiles(unicode);
  WriteFileText(dir / "v1", "ärger\n");
  WriteFileText(dir / "v2", "key $Id$\n");
  ASSERT_EQ(Db({"rcs-checkin", src + "/" + files[0], "1.1", dir / "v1"}).status, 0);
  ASSERT_EQ(Db({"rcs-checkin", src + "/" + files[1], "1.1", dir / "v2"}).status, 0);
  RunResult mk = RunProgram({"/bin/mkdir", "-p", src + "/" + files[2].substr(0, files[2].rfind('/')),
                             src + "/" + files[3].substr(0, files[3].rfind('/'))});
  ASSERT_EQ(mk.status, 0) << mk.err;
  WriteFileText(src + "/" + files[2], "bin\n");
  WriteFileText(dir / "zip", "zip\n");
  RunResult gz = RunProgram({"/usr/bin/gzip", "-n", "-c", dir / "zip"});
  ASSERT_EQ(gz.status, 0) << gz.err;
  WriteFileText(src + "/" + files[3], gz.out);
  WriteFileText(dir / "map", "//depot/...\n");
}

RunResult Split(const TempDir& dir, const std::string& target, const Strings& extra, const std::string& debug = "") {
  Strings argv = {BinPath("karvex"), "-r", dir / "src", "-t", target, "-m", dir / "map"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return RunProgram(argv, "", {"QXDEBUG=dbopen.nofsync=1" + debug});
}

// Every archive of the mode is in target, and none of the other spelling.
void ExpectArchives(const std::string& target, bool unicode) {
  for (const std::string& f : ArchiveFiles(unicode)) EXPECT_TRUE(Exists(target + "/" + f)) << f;
  const Strings other = ArchiveFiles(!unicode);
  for (const std::string& f : other) EXPECT_FALSE(Exists(target + "/" + f)) << f;
}

// karvex-db compare of the target against the source, by the same letters.
void ExpectMatches(const TempDir& dir, const std::string& target, const Strings& extra) {
  Strings args = {"compare", dir / "src", target, "-m", dir / "map"};
  for (const std::string& x : extra)
    if (x.rfind("-S", 0) == 0) args.push_back(x);
  RunResult c = Db(args);
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  EXPECT_TRUE(Contains(c.out, "Archives: 4 revisions with content checked, 0 problems")) << c.out;
}

const char kAnyOn[] = "@pv@ 1 @db.config@ @any@ @unicode@ @1@ \n";
const char kOwnOn[] =
    "@pv@ 1 @db.config@ @any@ @unicode@ @0@ \n"
    "@pv@ 1 @db.config@ @edge@ @unicode@ @1@ \n";
const char kOwnOff[] =
    "@pv@ 1 @db.config@ @any@ @unicode@ @1@ \n"
    "@pv@ 1 @db.config@ @edge@ @unicode@ @0@ \n";

TEST(UnicodeNames, BothRootsAreNamedUnderTheSourceServersMode) {
  struct Case {
    const char* name;
    const char* config;
    const char* serverId;
    Strings extra;
    bool unicode;
  };
  const Case cases[] = {
      {"any on", kAnyOn, "", {}, true},
      {"any on, -SA", kAnyOn, "", {"-SA"}, true},
      {"any on, -SA -l", kAnyOn, "", {"-SA", "-l"}, true},
      {"own name on", kOwnOn, "edge", {}, true},
      {"own name on, -Su", kOwnOn, "edge", {"-Su"}, true},
      {"own name on, -SA -l", kOwnOn, "edge", {"-SA", "-l"}, true},
      {"own name off, -SA", kOwnOff, "edge", {"-SA"}, false},
      {"own name off, other server", kOwnOff, "", {"-SA"}, true},
      {"not set, -SA", "", "", {"-SA"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    MakeSource(dir, c.config, c.serverId, c.unicode);
    Strings extra = c.extra;
    extra.insert(extra.end(), {"-v", "1"});
    RunResult r = Split(dir, dir / "tgt", extra);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Contains(r.out, "Notice: Unicode mode enabled"), c.unicode) << r.out;
    ExpectArchives(dir / "tgt", c.unicode);
    ExpectMatches(dir, dir / "tgt", c.extra);

    // The storage rebuild reads the keyword-expanded revision from the
    // target's archive, under the same names.
    RunResult k = Split(dir, dir / "keyed", c.extra, " lbr.storage.skipkeyed=0");
    ASSERT_EQ(k.status, 0) << k.out << k.err;
    EXPECT_FALSE(Exists(dir / "keyed/storage_upgrade_errors")) << ReadFileText(dir / "keyed/storage_upgrade_errors");
    Strings storage = DumpLines(DumpRoot(dir / "keyed"), "db.storage");
    ASSERT_EQ(storage.size(), 1u);
    EXPECT_TRUE(Contains(storage[0], kKeywordDigest)) << storage[0];

    // A server configured as the source's finds every archive of the
    // target: the tools name a root's archives by its own configuration.
    const std::string tgt = dir / "tgt";
    bool letters = !c.extra.empty() && c.extra[0].rfind("-S", 0) == 0;
    // As the run left it, the target's server (without the source's
    // server.id, and with -S letters without any configuration) may be in
    // another mode, under which the archives are not found.
    bool ownMode = !letters && Contains(c.config, "@any@ @unicode@ @1@");
    RunResult asIs = Db({"verify", "--archives", tgt});
    EXPECT_EQ(asIs.status, ownMode == c.unicode ? 0 : 1) << asIs.out;
    if (*c.serverId) WriteFileText(tgt + "/server.id", std::string(c.serverId) + "\n");
    if (letters && *c.config) {
      ASSERT_EQ(Db({"replay", tgt, dir / "config.jnl"}).status, 0);
    }
    RunResult v = Db({"verify", "--archives", tgt});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_TRUE(Contains(v.out, "archives: 4 revision(s) checked, 0 problem(s)")) << v.out;
  }
}

// A run that stopped in the archive copy and is resumed skips the database
// phase, which read the source's configuration the first time; one target
// of a --targets run is split by a process of its own. Both name the
// archives under the source's mode.
TEST(UnicodeNames, AResumedRunAndATargetOfSeveralKeepTheMode) {
  TempDir dir;
  MakeSource(dir, kOwnOn, "edge", true);
  const std::string gz = dir / ("src/" + ArchiveFiles(true)[3]);
  ASSERT_EQ(std::rename(gz.c_str(), (dir / "aside").c_str()), 0);
  RunResult stopped = Split(dir, dir / "tgt", {"-SA"});
  ASSERT_NE(stopped.status, 0) << stopped.out;
  ASSERT_EQ(std::rename((dir / "aside").c_str(), gz.c_str()), 0);
  RunResult resumed = Split(dir, dir / "tgt", {"-SA", "--resume"});
  ASSERT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(Contains(resumed.out, "Resuming: the database split is done")) << resumed.out;
  ExpectArchives(dir / "tgt", true);
  ExpectMatches(dir, dir / "tgt", {"-SA"});

  WriteFileText(dir / "targets", dir / "one" + " " + dir / "map" + "\n");
  RunResult several = RunProgram({BinPath("karvex"), "-r", dir / "src", "--targets", dir / "targets", "-SA"}, "",
                                 {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(several.status, 0) << several.out << several.err;
  ExpectArchives(dir / "one", true);
  ExpectMatches(dir, dir / "one", {"-SA"});
}

// The tools that read one root name its archives as a server on it would:
// under the mode of its own configuration, the override of its own name
// included.
TEST(UnicodeNames, ToolsReadARootsArchivesUnderItsOwnServersMode) {
  TempDir dir;
  MakeSource(dir, kOwnOn, "edge", true);
  RunResult v = Db({"verify", "--archives", dir / "src"});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_TRUE(Contains(v.out, "archives: 4 revision(s) checked, 0 problem(s)")) << v.out;
  RunResult p = Db({"print", dir / "src", "//depot/ÜBER/Bin.dat#1"});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "bin\n");
  RunResult plan = Db({"plan", dir / "src", "-m", dir / "map"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_TRUE(Contains(plan.out, "archive files 3, archive bytes ")) << plan.out;
  EXPECT_FALSE(Contains(plan.out, "archive bytes 0")) << plan.out;
}

}  // namespace
