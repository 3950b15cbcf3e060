// Record fields that would make the archive extraction read or write
// outside its roots, through the real karvex. Each case builds a source
// root from a journal holding one hostile revision (and one sound one),
// plants files where the hostile names lead (beside the source, inside it,
// in a sibling "victim" directory), and runs karvex twice: without -f the
// run stops before oblitlist.txt with a message naming the field and the
// path; with -f the revision is reported, counted and skipped and the
// sound one is copied. Either way no file outside the target changes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>

#include "tests/e2e/e2e.h"

namespace {

void MakeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); i++)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

void Write(const std::string& path, const std::string& text) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}

std::string Rev(const std::string& dfile, int type, const std::string& afile, const std::string& arev,
                int atype, const std::string& table = "db.rev") {
  return "@pv@ 10 @" + table + "@ @" + dfile + "@ 1 " + std::to_string(type) +
         " 0 1 1700000000 1700000000 @00000000000000000000000000000000@ -1 0 0 @" + afile + "@ @" +
         arev + "@ " + std::to_string(atype) + " \n";
}

std::string Depot(const std::string& name, const std::string& map) {
  return "@pv@ 2 @db.depot@ @" + name + "@ 0 @@ @" + map + "@ @@ \n" + "@pv@ 8 @db.domain@ @" + name +
         "@ 100 @@ @@ @@ @@ @admin@ 1700000000 1700000000 0 @@ @@ @@ 0 \n";
}

// Every file below base, except those of the two targets.
std::map<std::string, std::string> Outside(const std::string& base) {
  std::map<std::string, std::string> all = Snapshot(base);
  std::map<std::string, std::string> out;
  for (const auto& kv : all)
    if (kv.first.rfind("tgt/", 0) != 0 && kv.first.rfind("tgt2/", 0) != 0) out.insert(kv);
  return out;
}

struct Case {
  const char* what;
  // The journal's depots and hostile revision; "$B" stands for the base
  // directory.
  std::string records;
  // Files made below the base directory ("a/src" is the source root).
  std::vector<std::pair<std::string, std::string>> files;
  // Made in each target directory once the run has claimed it, as another
  // process might while the run is under way (a target that holds
  // anything before the run is refused).
  std::function<void(const std::string& tgt, const std::string& base)> plant;
  // Parts of the message expected on standard error ("$T" the target).
  std::vector<std::string> message;
  bool forceSkips = true;  // false: -f stops the run as well
  bool insensitive = false;  // the source is case-insensitive (else sensitive)
};

std::string Fill(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

void RunCase(const Case& c) {
  SCOPED_TRACE(c.what);
  TempDir dir;
  const std::string base = dir.path();
  const std::string src = base + "/a/src";
  std::string journal =
      "@pv@ 1 @db.counters@ @change@ @1@ \n@pv@ 1 @db.counters@ @upgrade@ @60@ \n" +
      Rev("//depot/ok.bin", 65537, "//depot/ok.bin", "1.1", 65537) + Fill(c.records, "$B", base);
  if (c.records.find("@db.depot@ @depot@") == std::string::npos) journal += Depot("depot", "depot/...");
  Write(base + "/j.jnl", journal);
  std::vector<std::string> replayArgs = {BinPath("karvex-db"), "replay", src, base + "/j.jnl"};
  replayArgs.insert(replayArgs.begin() + 2, {"-C", c.insensitive ? "1" : "0"});
  RunResult replay = RunProgram(replayArgs, "", {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  Write(src + "/depot/ok.bin,d/1.1", "sound\n");
  // What the hostile names could reach: a file beside the source, a file
  // of the source root, a sibling directory.
  Write(base + "/a/a/src/victim", "outside the source\n");
  Write(src + "/victim", "a file of the source root\n");
  Write(base + "/victim/x", "victim\n");
  Write(base + "/victim/t.c,v", "victim archive\n");
  for (const auto& f : c.files) {
    if (f.first.back() == '/') MakeDirs(base + "/" + f.first);
    else Write(base + "/" + f.first, f.second);
  }
  Write(base + "/m.map", "//depot/...\n");

  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "with -f" : "without -f");
    const std::string tgt = base + (force ? "/tgt2" : "/tgt");
    std::map<std::string, std::string> before = Outside(base);
    std::vector<std::string> args = {"-r", src, "-t", tgt, "-m", base + "/m.map"};
    if (force) args.insert(args.begin(), "-f");
    bool planted = false;
    RunResult r = c.plant ? RunKarvexStopped(args, [&] {
      c.plant(tgt, base);
      planted = true;
    })
                          : RunKarvex(args);
    EXPECT_EQ(planted, c.plant != nullptr);
    // A stopping error is reported on standard error; a skipped one is
    // printed with the progress, on standard output.
    const std::string& said = force && c.forceSkips ? r.out : r.err;
    for (const std::string& m : c.message)
      EXPECT_NE(said.find(Fill(Fill(m, "$T", tgt), "$B", base)), std::string::npos)
          << Fill(Fill(m, "$T", tgt), "$B", base) << "\n" << r.out << r.err;
    if (force && c.forceSkips) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_NE(r.err.find("Skipped 1 file(s) with errors"), std::string::npos) << r.err;
      EXPECT_TRUE(Exists(tgt + "/oblitlist.txt"));
      EXPECT_EQ(ReadFileText(tgt + "/depot/ok.bin,d/1.1"), "sound\n");
      struct stat st;
      ASSERT_EQ(::stat((tgt + "/depot/ok.bin,d/1.1").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << "the writable mode";
    } else {
      EXPECT_EQ(r.status, 255) << r.out << r.err;
      EXPECT_FALSE(Exists(tgt + "/oblitlist.txt") && !c.plant);
    }
    EXPECT_TRUE(Outside(base) == before) << "a file outside the target changed";
    EXPECT_EQ(ReadFileText(src + "/victim"), "a file of the source root\n");
  }
}

TEST(LbrPaths, HostileRevisionNames) {
  const Case cases[] = {
      {"the reported case: lbrRev climbing out of a ,d directory",
       Rev("//depot/f.bin", 65537, "//depot/f.bin", "1.1/../../../../a/src/victim", 65537),
       {{"a/src/depot/f.bin,d/1.1/", ""}},
       nullptr,
       {"lbrRev '1.1/../../../../a/src/victim' gives the path '1.1/../../../../a/src/victim', which "
        "has a '..' component; refused."}},
      {"a gzip revision climbing into a sibling",
       Rev("//depot/g.bin", 65539, "//depot/g.bin", "../../../../victim/x", 65539),
       {{"a/src/depot/g.bin,d/", ""}},
       nullptr,
       {"lbrRev '../../../../victim/x'", "has a '..' component"}},
      {"an absolute revision name", Rev("//depot/f.bin", 65537, "//depot/f.bin", "$B/victim/x", 65537),
       {},
       nullptr,
       {"lbrRev '$B/victim/x'", "is absolute"}},
      {"a revision named ..", Rev("//depot/u.bin", 65543, "//depot/u.bin", "..", 65543),
       {},
       nullptr,
       {"lbrRev '..'"}},
      {"a revision name of two components",
       Rev("//depot/f.bin", 65537, "//depot/f.bin", "1.1/x", 65537),
       {{"a/src/depot/f.bin,d/1.1/x", "nested\n"}},
       nullptr,
       {"lbrRev '1.1/x'", "is not a single file name"}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(LbrPaths, HostileArchiveFileNames) {
  const Case cases[] = {
      {"an RCS archive named out of the depot",
       Rev("//depot/t.c", 0, "//depot/../../../victim/t.c", "1.1", 0),
       {},
       nullptr,
       {"lbrFile '//depot/../../../victim/t.c' gives the path", "has a '..' component"}},
      {"a per-revision archive named out of the depot",
       Rev("//depot/f.bin", 65537, "//depot/a/../../../victim/f.bin", "1.1", 65537),
       {{"victim/f.bin,d/1.1", "victim revision\n"}},
       nullptr,
       {"lbrFile '//depot/a/../../../victim/f.bin'"}},
      {"an empty component", Rev("//depot/f.bin", 65537, "//depot//f.bin", "1.1", 65537),
       {},
       nullptr,
       {"lbrFile '//depot//f.bin'", "has an empty component"}},
      {"a depot named ..",
       Depot("..", "../...") + Rev("//depot/f.bin", 65537, "//../victim/x", "1.1", 65537),
       {},
       nullptr,
       {"lbrFile '//../victim/x'"}},
  };
  for (const Case& c : cases) RunCase(c);
}

// A depot of the source whose archive map leads out of its depot root;
// the revision of //depot is a lazy copy of an archive in that depot.
TEST(LbrPaths, HostileSourceDepotMaps) {
  const Case cases[] = {
      {"a depot map leading above the depot root",
       Depot("evil", "../../victim/...") + Rev("//depot/f.bin", 65537, "//evil/f.bin", "1.1", 65537),
       {{"victim/f.bin,d/1.1", "victim revision\n"}},
       nullptr,
       {"depot map of lbrFile '//evil/f.bin' gives the path '../../victim/f.bin'"}},
      {"a depot map with .. inside",
       Depot("evil", "evil/../../../victim/...") + Rev("//depot/t.c", 0, "//evil/t.c", "1.1", 0),
       {},
       nullptr,
       {"depot map of lbrFile '//evil/t.c'", "has a '..' component"}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(LbrPaths, SymbolicLinksInTheTargetAreNotFollowed) {
  const Case cases[] = {
      {"a directory link on the way to a revision file",
       Rev("//depot/f.bin", 65537, "//depot/f.bin", "1.1", 65537),
       {{"a/src/depot/f.bin,d/1.1", "revision\n"}},
       [](const std::string& tgt, const std::string& base) {
         MakeDirs(tgt + "/depot");
         ASSERT_EQ(::symlink((base + "/victim").c_str(), (tgt + "/depot/f.bin,d").c_str()), 0);
       },
       {"lbrFile#lbrRev '//depot/f.bin#1.1' gives the path '$T/depot/f.bin,d/1.1', which passes "
        "through the symbolic link $T/depot/f.bin,d; refused."}},
      {"a link in place of a whole RCS archive", Rev("//depot/t.c", 0, "//depot/t.c", "1.1", 0),
       {{"a/src/depot/t.c,v", "head 1.1;\n"}},
       [](const std::string& tgt, const std::string& base) {
         MakeDirs(tgt + "/depot");
         ASSERT_EQ(::symlink((base + "/victim/t.c,v").c_str(), (tgt + "/depot/t.c,v").c_str()), 0);
       },
       {"passes through the symbolic link $T/depot/t.c,v"}},
      {"a link in place of the list file", Rev("//depot/f.bin", 65537, "//depot/f.bin", "1.1", 65537),
       {{"a/src/depot/f.bin,d/1.1", "revision\n"}},
       [](const std::string& tgt, const std::string& base) {
         ASSERT_EQ(::symlink((base + "/victim/x").c_str(), (tgt + "/oblitlist.txt").c_str()), 0);
       },
       {"list file 'oblitlist.txt' gives the path '$T/oblitlist.txt', which passes through the "
        "symbolic link $T/oblitlist.txt"},
       false},
  };
  for (const Case& c : cases) RunCase(c);
}

// A source depot map may name an archive tree of its own, outside the
// source root: read from there, written below the target as usual.
TEST(LbrPaths, AbsoluteSourceDepotMapIsRead) {
  TempDir dir;
  const std::string base = dir.path(), src = base + "/a/src", tgt = base + "/tgt";
  Write(base + "/j.jnl", "@pv@ 1 @db.counters@ @change@ @1@ \n@pv@ 1 @db.counters@ @upgrade@ @60@ \n" +
                             Depot("depot", base + "/arch/...") +
                             Rev("//depot/f.bin", 65537, "//depot/f.bin", "1.1", 65537));
  // Case-sensitive: a case-insensitive server folds the whole mapped name,
  // and the temporary directory's name may hold capitals.
  RunResult replay = RunProgram({BinPath("karvex-db"), "replay", "-C", "0", src, base + "/j.jnl"}, "",
                                {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  Write(base + "/arch/f.bin,d/1.1", "kept elsewhere\n");
  Write(base + "/m.map", "//depot/...\n");
  std::map<std::string, std::string> before = Outside(base);
  RunResult r = RunKarvex({"-r", src, "-t", tgt, "-m", base + "/m.map"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFileText(tgt + "/depot/f.bin,d/1.1"), "kept elsewhere\n");
  EXPECT_TRUE(Outside(base) == before) << "a file outside the target changed";
}

// On a case-insensitive root archive names are folded to lower case
// before use; the check sees the folded name, the one that is opened.
TEST(LbrPaths, CaseInsensitiveRoot) {
  Case cases[] = {
      {"the reported case, in capitals",
       Rev("//depot/F.bin", 65537, "//DEPOT/F.BIN", "1.1/../../../../a/src/victim", 65537),
       {{"a/src/depot/f.bin,d/1.1/", ""}},
       nullptr,
       {"lbrRev '1.1/../../../../a/src/victim'", "has a '..' component"}},
      {"a link at the folded name", Rev("//depot/F.bin", 65537, "//depot/F.BIN", "1.1", 65537),
       {{"a/src/depot/f.bin,d/1.1", "revision\n"}},
       [](const std::string& tgt, const std::string& base) {
         MakeDirs(tgt + "/depot");
         ASSERT_EQ(::symlink((base + "/victim").c_str(), (tgt + "/depot/f.bin,d").c_str()), 0);
       },
       {"lbrFile#lbrRev '//depot/F.BIN#1.1' gives the path '$T/depot/f.bin,d/1.1', which passes "
        "through the symbolic link $T/depot/f.bin,d"}},
  };
  for (Case& c : cases) {
    c.insensitive = true;
    RunCase(c);
  }
}

// The storage rebuild appends to "storage_upgrade_errors" in the target
// root; a link in its place is refused and said, and the run goes on.
TEST(LbrPaths, StorageErrorFileIsNotWrittenThroughALink) {
  TempDir dir;
  const std::string base = dir.path(), src = base + "/a/src", tgt = base + "/tgt";
  Write(base + "/j.jnl", "@pv@ 1 @db.counters@ @change@ @1@ \n@pv@ 1 @db.counters@ @upgrade@ @60@ \n" +
                             Depot("depot", "depot/...") +
                             Rev("//depot/s.c", 0, "//depot/s.c", "", 0, "db.revsx"));
  RunResult replay = RunProgram({BinPath("karvex-db"), "replay", src, base + "/j.jnl"}, "",
                                {"QXDEBUG=dbopen.nofsync=1"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  Write(src + "/depot/s.c,v", "head 1.1;\n");
  Write(base + "/victim/x", "victim\n");
  Write(base + "/m.map", "//depot/...\n");
  std::map<std::string, std::string> before = Outside(base);
  // Planted once the run has claimed the target (before, it is refused).
  bool planted = false;
  RunResult r = RunKarvexStopped({"-r", src, "-t", tgt, "-m", base + "/m.map"}, [&] {
    ASSERT_EQ(::symlink((base + "/victim/x").c_str(), (tgt + "/storage_upgrade_errors").c_str()), 0);
    planted = true;
  });
  EXPECT_TRUE(planted);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("error file 'storage_upgrade_errors' gives the path '" + tgt +
                       "/storage_upgrade_errors', which passes through the symbolic link"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("The storage upgrade phase one has detected a problem."), std::string::npos) << r.err;
  EXPECT_TRUE(Outside(base) == before) << "a file outside the target changed";
  EXPECT_EQ(ReadFileText(base + "/victim/x"), "victim\n");
}

}  // namespace
