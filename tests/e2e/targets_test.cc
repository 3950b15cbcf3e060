// Runs that write several targets from one source (karvex --targets FILE)
// through the real binaries, on the demo root with its archive tree: the
// targets file read (quotes, comments, every bad line with its number),
// each target byte for byte the target of a single run with its map and
// the same options (every table's records, every file), the refusals made
// before anything is written (targets that are one directory, lie inside
// each other or inside the source, bad lines in several maps, a target
// that fails the single run's checks), one target failing under a
// file-size limit while the others finish and a resume that completes it,
// a stop signal passed on to every target, and the lines: each target's
// own prefixed with its name, one end line per target in file order.
// Every test checks that the source root is left byte for byte.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;
using Files = std::map<std::string, std::string>;

// The short usage line, which every failure to parse the command line
// reports first.
constexpr char kUsage[] = "karvex error:\n\tUsage: karvex [ options ] [ -Sx ] -r source -t target -m smap\n\t";

// Each table's records in root (karvex-db dump), by table, with what differs
// between any two runs masked: the two times of each db.upgrades record and
// the date of each db.storagesh record, both set by the storage rebuild.
std::map<std::string, std::string> TableRecords(const std::string& root) {
  std::map<std::string, std::string> tables;
  std::istringstream in(DumpRoot(root));
  for (std::string l; std::getline(in, l);) {
    std::istringstream w(l);
    Strings f;
    for (std::string x; w >> x;) f.push_back(x);
    if (f.size() < 3) continue;
    const std::string& table = f[2];
    if (table == "@db.upgrades@" && f.size() >= 8) {
      // @pv@ 1 @db.upgrades@ SEQ @NAME@ STATE TIME TIME @TEXT@
      f[6] = f[7] = "TIME";
    } else if (table == "@db.storagesh@") {
      f.back() = "DATE";
    } else {
      tables[table] += l + "\n";
      continue;
    }
    std::string masked;
    for (const auto& x : f) masked += x + " ";
    tables[table] += masked + "\n";
  }
  return tables;
}

// Every file below root, byte for byte, but the two tables whose records
// TableRecords compares masked.
Files FilesOf(const std::string& root) {
  Files all = Snapshot(root);
  all.erase("db.upgrades");
  all.erase("db.storagesh");
  return all;
}

// got is byte for byte want: every table's records, then every file.
void ExpectSameTarget(const std::string& got, const std::string& want) {
  SCOPED_TRACE(got + " against " + want);
  auto gotTables = TableRecords(got), wantTables = TableRecords(want);
  EXPECT_FALSE(wantTables.empty());
  for (const auto& [table, records] : wantTables) EXPECT_EQ(gotTables[table], records) << table;
  for (const auto& [table, records] : gotTables) EXPECT_TRUE(wantTables.count(table)) << "extra records of " << table;
  Files gotFiles = FilesOf(got), wantFiles = FilesOf(want);
  for (const auto& [path, bytes] : wantFiles) {
    auto it = gotFiles.find(path);
    if (it == gotFiles.end()) {
      ADD_FAILURE() << "missing " << path;
    } else {
      EXPECT_TRUE(it->second == bytes) << "differs: " << path;
    }
  }
  for (const auto& [path, bytes] : gotFiles) EXPECT_TRUE(wantFiles.count(path)) << "extra " << path;
}

// path in double quotes, as a targets file writes a path that holds spaces.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

// The lines of text that start with prefix, without it.
Strings Prefixed(const std::string& text, const std::string& prefix) {
  Strings out;
  for (const std::string& l : Lines(text))
    if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
  return out;
}

// The lines of text that start with none of the prefixes.
Strings Unprefixed(const std::string& text, const Strings& prefixes) {
  Strings out;
  for (const std::string& l : Lines(text)) {
    bool any = false;
    for (const std::string& p : prefixes) any = any || l.rfind(p, 0) == 0;
    if (!any) out.push_back(l);
  }
  return out;
}

// Runs karvex as RunKarvex does, no file of it allowed to grow past fsize
// bytes: a write beyond fails (EFBIG, SIGXFSZ ignored) as on a full disk.
// The limit and the ignored signal pass on to every process it starts.
RunResult RunKarvexLimited(const std::vector<std::string>& args, rlim_t fsize, const std::string& scratch,
                           int resource = RLIMIT_FSIZE) {
  std::vector<std::string> argv = {BinPath("karvex")};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out = scratch + "/limited.out", err = scratch + "/limited.err";
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {fsize, fsize};
    setrlimit(resource, &rl);
    pid_t run = StartProgram(argv, {"QXDEBUG=dbopen.nofsync=1"}, out, err);
    int st = 0;
    if (run < 0 || waitpid(run, &st, 0) != run) _exit(126);
    _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 125);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  RunResult r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadFileText(out);
  r.err = ReadFileText(err);
  return r;
}

// The processes whose parent is pid, each with its state letter ('T':
// stopped), from /proc.
std::map<pid_t, char> ChildrenOf(pid_t pid) {
  std::map<pid_t, char> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFileText(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long parent = 0;
    rest >> state >> parent;
    if (parent == pid) out[static_cast<pid_t>(std::stol(name))] = state;
  }
  return out;
}

// Whether signal sig is pending for process pid (its shared pending set).
bool Pending(pid_t pid, int sig) {
  std::istringstream in(ReadFileText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string l; std::getline(in, l);)
    if (l.rfind("ShdPnd:", 0) == 0) return (std::stoull(l.substr(7), nullptr, 16) >> (sig - 1)) & 1;
  return false;
}

void Rename(const std::string& from, const std::string& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  ASSERT_FALSE(ec) << from << " -> " << to << ": " << ec.message();
}

// Whether dir exists and holds nothing.
bool EmptyDirectory(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_directory(dir, ec) && std::filesystem::is_empty(dir, ec);
}

// The demo root (case-insensitive, with its extended and review data) and
// an archive file for every stored revision, made once for the suite.
class DemoTargets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    shared = new TempDir;
    ReplayFixtures(*shared / "src", {"demo_source.jnl", "demo_archives.jnl", "demo_extended.jnl", "demo_vantle.jnl"});
    MakeArchives(*shared / "src");
  }
  static void TearDownTestSuite() {
    delete shared;
    shared = nullptr;
  }
  void SetUp() override {
    src = *shared / "src";
    before = Snapshot(src);
    // The three maps overlap (the core module, the documentation) and
    // differ; two name their paths in another case than the source does,
    // which a case-insensitive root matches.
    maps = {FixturePath("demo.map"), dir / "core db and assets.map", dir / "docs.map"};
    WriteFileText(maps[1], "//depot/main/src/Core/...\n//depot/main/src/db/...\n//depot/main/assets/...\n");
    WriteFileText(maps[2], "//depot/main/DOC/...\n//depot/main/src/ui/...\n\"//streams/dev/...\"\n");
  }
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  std::string TargetsFile(const std::string& text) {
    std::string path = dir / "targets";
    WriteFileText(path, text);
    return path;
  }
  RunResult RunTargets(const std::string& file, std::vector<std::string> extra = {"-a"}) {
    std::vector<std::string> args = {"-r", src, "--targets", file};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKarvex(args);
  }

  static TempDir* shared;
  TempDir dir;
  std::string src;
  Strings maps;
  Files before;
};
TempDir* DemoTargets::shared = nullptr;

// ---- the targets file --------------------------------------------------------------

TEST_F(DemoTargets, TargetsFileWithQuotesCommentsAndBlankLines) {
  // A quoted target root holding a space and a "#", a quoted map whose name
  // holds spaces, an escaped quote, comment lines, a comment after a line,
  // blank lines and a CR LF end. The end lines name each target as written.
  const std::string a = dir / "./one # and a half", b = dir / "two \"quoted\"";
  std::string file = TargetsFile("# target root   split map\n\n   \t\n\"" + a + "\" \"" + maps[1] +
                                 "\"\t# the core team\n  # an indented comment\n\"" + dir.path() + "/two \\\"quoted\\\"\"\t" +
                                 maps[2] + "\r\n");
  RunResult r = RunTargets(file);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.out, "\nTarget '" + a + "': done.\nTarget '" + b + "': done.\nDone.\n")) << r.out;
  EXPECT_TRUE(Exists(dir / "one # and a half/db.rev"));
  EXPECT_TRUE(Exists(b + "/db.rev"));
  EXPECT_FALSE(Exists(dir / "one"));
  EXPECT_FALSE(Exists(dir / "two"));
}

TEST_F(DemoTargets, EveryBadLineOfTheTargetsFileIsReportedWithItsNumber) {
  // Good lines among the bad: nothing is written, not even their targets.
  const std::string good = dir / "good";
  const std::string file =
      TargetsFile("# targets\n" + good + " " + maps[0] + "\n\"" + dir.path() + "/open " + maps[1] + "\n\n" + dir.path() +
                  "/lonely   # a root without its map\n" + dir.path() + "/three " + maps[1] + " " + maps[2] + "\n" + dir.path() +
                  "/fine " + maps[2] + "\n");
  RunResult r = RunTargets(file);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  for (int line : {3, 5, 6})
    EXPECT_TRUE(Contains(r.err, "Bad target on line " + std::to_string(line) + " of targets file '" + file + "':\n\t"))
        << line << "\n" << r.err;
  for (int line : {1, 2, 4, 7})
    EXPECT_FALSE(Contains(r.err, "Bad target on line " + std::to_string(line) + " ")) << line << "\n" << r.err;
  EXPECT_FALSE(Contains(r.out, "Target '")) << r.out;
  for (const char* name : {"good", "open", "lonely", "three", "fine"}) EXPECT_FALSE(Exists(dir / name)) << name;

  struct Case {
    std::string text, message;
  } const cases[] = {
      {"", "Targets file '" + dir / "targets" + "' names no target!"},
      {"# only a comment\n\n  \t\n", "Targets file '" + dir / "targets" + "' names no target!"},
  };
  for (const Case& c : cases) {
    RunResult e = RunTargets(TargetsFile(c.text));
    EXPECT_NE(e.status, 0) << c.text;
    EXPECT_TRUE(Contains(e.err, c.message)) << c.text << "\n" << e.err;
  }
  RunResult missing = RunTargets(dir / "no such file");
  EXPECT_NE(missing.status, 0);
  EXPECT_TRUE(Contains(missing.err, "Can't find targets file '" + dir / "no such file" + "'!")) << missing.err;
}

TEST_F(DemoTargets, AStrayBackslashIsKeptAndANulByteRefused) {
  // Inside quotes only \" and \\ are escapes: "a\new" names a\new, not
  // anew. A NUL would cut the path short where the system reads it.
  const std::string kept = dir / "a\\new";
  RunResult r = RunTargets(TargetsFile("\"" + dir.path() + "/a\\new\" " + maps[0] + "\n"));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Exists(dir / "a\\new/db.rev"));
  EXPECT_FALSE(Exists(dir / "anew"));
  const std::string file = TargetsFile(dir.path() + "/b" + std::string(1, '\0') + "c " + maps[0] + "\n");
  RunResult n = RunTargets(file);
  EXPECT_NE(n.status, 0);
  EXPECT_TRUE(Contains(n.err, "Bad target on line 1 of targets file '" + file + "':\n\ta NUL byte in the line"))
      << n.err;
  EXPECT_FALSE(Exists(dir / "b"));
}

TEST_F(DemoTargets, OptionsThatNameOneTargetAreUsageErrors) {
  const std::string file = TargetsFile(dir / "t1 " + maps[0] + "\n");
  // Reported as every other failure to parse the command line: the usage
  // line, then what is wrong.
  const std::string both =
      "Option: --targets names every target root and its split map: -t and -m cannot be given with it.\n";
  struct Case {
    Strings args;
    std::string message;
  } const cases[] = {
      {{"-t", dir / "t2"}, both},
      {{"-m", maps[1]}, both},
      {{"-t", dir / "t2", "-m", maps[1]}, both},
      {{"--target=" + dir / "t2"}, both},
      {{"--resume", "-t", dir / "t2"}, both},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-r", src, "--targets", file, "-a"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = RunKarvex(args);
    EXPECT_EQ(r.status, 255) << c.args[0] << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, kUsage + c.message)) << c.args[0] << "\n" << r.err;
    EXPECT_FALSE(Exists(dir / "t1")) << c.args[0];
    EXPECT_FALSE(Exists(dir / "t2")) << c.args[0];
  }
}

// ---- each target is a single run's target ---------------------------------------

TEST_F(DemoTargets, EachTargetIsTheTargetOfASingleRunWithItsMap) {
  // A range that makes the post-split checks write karvex.fix, every -S
  // letter, the review slicing with its change list and log (a file of
  // each per target, the name given then ".N").
  const Strings opts = {"-A", "2", "-B", "20", "-SA", "-z", "--vantle-stats"};
  const Strings outputs = {"--vantle-changes", "changes", "--vantle-log", "log"};
  const Strings targets = {dir / "one", dir / "two sites", dir / "three"};

  // The single runs first, at the paths the targets run then writes: each
  // target and its review files are moved aside, so that the runs' lines
  // name the same files.
  RunResult single[3];
  for (int i = 0; i < 3; i++) {
    const std::string n = std::to_string(i + 1);
    std::vector<std::string> args = {"-r", src, "-t", targets[i], "-m", maps[i]};
    args.insert(args.end(), opts.begin(), opts.end());
    for (size_t k = 0; k < outputs.size(); k += 2) args.insert(args.end(), {outputs[k], dir / (outputs[k + 1] + "." + n)});
    single[i] = RunKarvex(args);
    ASSERT_EQ(single[i].status, 0) << single[i].out << single[i].err;
    Rename(targets[i], dir / ("ref" + n));
    for (const char* f : {"changes.", "log."}) Rename(dir / (f + n), dir / ("ref-" + std::string(f) + n));
  }
  ASSERT_TRUE(Exists(dir / "ref1/karvex.fix"));

  const std::string file = TargetsFile("# the three sites\n" + targets[0] + " " + maps[0] + "\n\n\"" + targets[1] +
                                       "\" \"" + maps[1] + "\"   # names with spaces\n" + targets[2] + "\t" +
                                       maps[2] + "\n");
  Strings all = opts;
  for (size_t k = 0; k < outputs.size(); k += 2) all.insert(all.end(), {outputs[k], dir / outputs[k + 1]});
  RunResult r = RunTargets(file, all);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  for (int i = 0; i < 3; i++) {
    std::string n = std::to_string(i + 1);
    ExpectSameTarget(targets[i], dir / ("ref" + n));
    EXPECT_FALSE(Exists(targets[i] + "/karvex.incomplete"));
    for (const char* f : {"changes.", "log."}) {
      EXPECT_TRUE(Exists(dir / (f + n))) << f << n;
      EXPECT_EQ(ReadFileText(dir / (f + n)), ReadFileText(dir / ("ref-" + std::string(f) + n))) << f << n;
    }
  }
  EXPECT_FALSE(Exists(dir / "changes"));
  EXPECT_FALSE(Exists(dir / "log"));
  // The targets overlap and differ: the core module in the first two (the
  // second names it in another case), the guides the first leaves out in
  // the third, the assets in the second only.
  auto revs = [](const std::string& root) { return TableRecords(root)["@db.rev@"]; };
  std::string one = revs(targets[0]), two = revs(targets[1]), three = revs(targets[2]);
  EXPECT_TRUE(Contains(one, "@//depot/main/src/core/file05.c@") && Contains(two, "@//depot/main/src/core/file05.c@"));
  EXPECT_TRUE(Contains(three, "@//depot/main/doc/guide0") && !Contains(one, "@//depot/main/doc/guide0"));
  EXPECT_TRUE(Contains(two, "@//depot/main/assets/") && !Contains(one, "@//depot/main/assets/") &&
              !Contains(three, "@//depot/main/assets/"));

  // The echo and the banner once; then each target's lines, prefixed with
  // its name as the targets file writes it, are the lines of its single
  // run on the same stream, in the same order; then one end line per
  // target, in file order.
  Strings prefixes;
  for (const std::string& t : targets) prefixes.push_back("[" + t + "] ");
  Strings out = Lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].rfind("Running: ", 0), 0u) << out[0];
  EXPECT_TRUE(Contains(out[0], " --targets " + file)) << out[0];
  size_t banner = 1;
  while (banner < out.size() && out[banner].rfind("[", 0) != 0) banner++;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(targets[i]);
    Strings own = Lines(single[i].out);
    ASSERT_GE(own.size(), banner);
    EXPECT_EQ(Strings(own.begin() + 1, own.begin() + banner), Strings(out.begin() + 1, out.begin() + banner));
    EXPECT_EQ(Prefixed(r.out, prefixes[i]), Strings(own.begin() + banner, own.end()));
    EXPECT_EQ(Prefixed(r.err, prefixes[i]), Lines(single[i].err));
    EXPECT_EQ(Prefixed(r.out, prefixes[i]).back(), "Done.");
  }
  Strings rest = Unprefixed(r.out, prefixes);
  EXPECT_EQ(Strings(rest.begin() + banner, rest.end()),
            (Strings{"Target '" + targets[0] + "': done.", "Target '" + targets[1] + "': done.",
                     "Target '" + targets[2] + "': done.", "Done."}));
  EXPECT_TRUE(Unprefixed(r.err, prefixes).empty()) << r.err;
}

// ---- refusals before anything is written ------------------------------------------

TEST_F(DemoTargets, OverlappingTargetsAndBadMapsAreRefusedBeforeAnythingIsWritten) {
  const std::string one = dir / "one";
  std::string bad2 = dir / "bad second.map", bad3 = dir / "bad third.map";
  WriteFileText(bad2, "//depot/main/doc/...\n//depot\n");
  WriteFileText(bad3, "# the ui\n//depot/main/src/ui/...\n//depot/.../.../.../.../x\n");
  struct Case {
    std::string name, text;
    Strings messages;
    std::string created = "";  // a target root made empty before the run
  } const cases[] = {
      {"the same directory, with a trailing slash",
       one + " " + maps[0] + "\n" + dir / "two" + " " + Quoted(maps[1]) + "\n" + one + "/ " + maps[2] + "\n",
       {"Targets '" + one + "' (line 1) and '" + one + "/' (line 3) of the targets file are the same directory!"}},
      {"the same directory, spelled with ./ and ..",
       "# first\n" + one + " " + maps[0] + "\n" + dir.path() + "/./one " + Quoted(maps[1]) + "\n" + dir.path() + "/x/../one " + maps[2] + "\n",
       {"Targets '" + one + "' (line 2) and '" + dir.path() + "/./one' (line 3) of the targets file are the same directory!",
        "Targets '" + one + "' (line 2) and '" + dir.path() + "/x/../one' (line 4) of the targets file are the same directory!"}},
      {"one inside another",
       one + "/inner " + maps[0] + "\n" + dir / "two" + " " + Quoted(maps[1]) + "\n" + one + " " + maps[2] + "\n",
       {"Target '" + one + "/inner' (line 1) lies inside target '" + one + "' (line 3) of the targets file!"}},
      {"one inside the source",
       one + " " + maps[0] + "\n" + src + "/new " + Quoted(maps[1]) + "\n",
       {"Target directory '" + src + "/new' lies inside the source root '" + src + "'!"}},
      {"the source itself",
       one + " " + maps[0] + "\n" + src + " " + Quoted(maps[1]) + "\n",
       {"Target directory '" + src + "' is the source root '" + src + "'!"}},
      {"bad lines in the second and the third map",
       one + " " + maps[0] + "\n\"" + dir / "two" + "\" \"" + bad2 + "\"\n\"" + dir / "three" + "\" \"" + bad3 + "\"\n",
       {"Bad mapping on line 2 of split map '" + bad2 + "':\n\tIncomplete mapping!\n",
        "Bad mapping on line 3 of split map '" + bad3 + "':\n\tOnly three ... permitted in '//depot/.../.../.../.../x'.\n"}},
      {"a missing map", one + " " + maps[0] + "\n" + dir / "two" + " " + dir / "none.map" + "\n", {"none.map"}},
      {"same directories while the first target exists empty",
       one + " " + maps[0] + "\n" + one + "/. " + Quoted(maps[1]) + "\n",
       {"Targets '" + one + "' (line 1) and '" + one + "/.' (line 2) of the targets file are the same directory!"},
       one},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.created.empty()) {
      ASSERT_EQ(mkdir(c.created.c_str(), 0755), 0);
    }
    std::string file = TargetsFile(c.text);
    Files outside = Snapshot(dir.path());
    RunResult r = RunTargets(file, {});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    for (const std::string& m : c.messages) EXPECT_TRUE(Contains(r.err, m)) << m << "\n" << r.err;
    EXPECT_FALSE(Contains(r.out, "Target '")) << r.out;
    EXPECT_TRUE(Snapshot(dir.path()) == outside) << "a refused run wrote something";
    for (const char* name : {"one", "two", "three"}) {
      if (c.created != dir / name) {
        EXPECT_FALSE(Exists(dir / name)) << name;
      }
    }
    if (!c.created.empty()) {
      EXPECT_TRUE(EmptyDirectory(c.created));
      std::filesystem::remove_all(c.created);
    }
    EXPECT_FALSE(Exists(src + "/new"));
  }
}

TEST_F(DemoTargets, ATargetFailingTheChecksOfASingleRunStopsEveryTarget) {
  // Each target's process makes the checks of a single run and waits: the
  // second target is refused by them (it holds a file; it holds the
  // database of an earlier run), so none is written: the first (an empty
  // directory) is left empty, the third not made, and the end lines say
  // that none was written.
  const std::string one = dir / "one", two = dir / "two", three = dir / "three";
  struct Case {
    std::string name, message;
    std::function<void()> make;  // makes the second target
  } const cases[] = {
      {"a target holding a file", "' is not empty: it holds 'notes.txt'.\n",
       [&] {
         ASSERT_EQ(mkdir(two.c_str(), 0755), 0);
         WriteFileText(two + "/notes.txt", "kept\n");
       }},
      {"a target holding a database", "' already contains a database!\n",
       [&] { ASSERT_EQ(RunKarvex({"-r", src, "-t", two, "-m", maps[1], "-a"}).status, 0); }},
  };
  std::string file = TargetsFile(one + " " + maps[0] + "\n" + two + " " + Quoted(maps[1]) + "\n" + three + " " + maps[2] + "\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
    c.make();
    RunResult single = RunKarvex({"-r", src, "-t", two, "-m", maps[1]});
    ASSERT_NE(single.status, 0);
    EXPECT_TRUE(Contains(single.err, c.message)) << single.err;
    Files outside = Snapshot(dir.path());
    for (const Strings& extra : {Strings{}, Strings{"-a"}}) {
      RunResult r = RunTargets(file, extra);
      EXPECT_EQ(r.status, single.status) << r.out << r.err;
      // The refused target's lines are its single run's.
      EXPECT_EQ(Prefixed(r.err, "[" + two + "] "), Lines(single.err)) << r.err;
      EXPECT_TRUE(Contains(r.err, "No target was written: every target must pass its checks first.")) << r.err;
      EXPECT_TRUE(Contains(r.err, "3 of 3 targets are not done.")) << r.err;
      const std::string status = std::to_string(single.status);
      EXPECT_TRUE(Contains(r.out, "Target '" + two + "': not written (status " + status + ").\n")) << r.out;
      for (const std::string& t : {one, three}) {
        EXPECT_TRUE(Contains(r.out, "Target '" + t +
                                        "': not written (stopped before writing: another target failed its checks).\n"))
            << t << "\n" << r.out;
      }
      EXPECT_FALSE(Contains(r.out, "Done.")) << r.out;
      EXPECT_TRUE(Snapshot(dir.path()) == outside) << "a refused run wrote something";
      EXPECT_TRUE(EmptyDirectory(one));
      EXPECT_FALSE(Exists(three));
    }
    std::filesystem::remove_all(one);
    std::filesystem::remove_all(two);
  }
}

TEST_F(DemoTargets, APreSplitCheckOfOneTargetStopsEveryTargetBeforeAnythingIsWritten) {
  // A line of the second map selects nothing: that target's pre-split
  // checks refuse it, and the first target, which would pass, is not
  // written either.
  const std::string nothing = dir / "nothing.map";
  WriteFileText(nothing, "//depot/main/doc/...\n//depot/main/no/such/dir/...\n");
  const std::string one = dir / "one", two = dir / "two";
  RunResult r = RunTargets(TargetsFile(one + " " + maps[0] + "\n" + two + " " + nothing + "\n"));
  EXPECT_EQ(r.status, 255) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "[" + two + "] \t//depot/main/no/such/dir/... - no such file(s).")) << r.err;
  EXPECT_TRUE(Contains(r.out, "Target '" + one +
                                  "': not written (stopped before writing: another target failed its checks).\n"
                                  "Target '" + two + "': not written (status 255).\n"))
      << r.out;
  EXPECT_FALSE(Exists(one));
  EXPECT_FALSE(Exists(two));
}

TEST_F(DemoTargets, OutputFilesMayNotLandInARootOrReplaceWhatTheRunReads) {
  // The summary and the review outputs (F.N per target) against the
  // targets file, the maps, each other and the roots: each refused with
  // exit status 1, nothing written, the file named left as it was.
  const std::string one = dir / "one", two = dir / "two";
  const std::string file = TargetsFile(one + " " + Quoted(maps[1]) + "\n" + two + " " + maps[2] + "\n");
  const std::string vc = dir / "vc";
  WriteFileText(vc + ".2", "kept\n");
  struct Case {
    Strings args;
    std::string message;
  } const cases[] = {
      {{"--summary", file}, "The summary file '" + file + "' is the targets file '" + file + "'!"},
      {{"--summary", maps[2]}, "The summary file '" + maps[2] + "' is the split map '" + maps[2] + "'!"},
      {{"-z", "--vantle-changes", vc, "--summary", vc + ".2"},
       "The --vantle-changes file '" + vc + ".2' is the summary file '" + vc + ".2'!"},
      {{"-z", "--vantle-changes", two + "/vc"},
       "The --vantle-changes file '" + two + "/vc.1' lies inside the target root '" + two + "'!"},
      {{"-z", "--vantle-log", src + "/log"},
       "The --vantle-log file '" + src + "/log.1' lies inside the source root '" + src + "'!"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra = {"-a"};
    extra.insert(extra.end(), c.args.begin(), c.args.end());
    RunResult r = RunTargets(file, extra);
    EXPECT_EQ(r.status, 1) << c.message << "\n" << r.out << r.err;
    EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    EXPECT_FALSE(Exists(one)) << c.message;
    EXPECT_FALSE(Exists(two)) << c.message;
  }
  EXPECT_EQ(ReadFileText(vc + ".2"), "kept\n");
  EXPECT_FALSE(Exists(src + "/log.1"));

  // A single run refuses a review output in its source root or over its map.
  for (const Strings& args : {Strings{"--vantle-changes", src + "/vc"}, Strings{"--vantle-log", maps[1]}}) {
    std::vector<std::string> single = {"-r", src, "-t", one, "-m", maps[1], "-a", "-z"};
    single.insert(single.end(), args.begin(), args.end());
    RunResult r = RunKarvex(single);
    EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.err;
    EXPECT_TRUE(Contains(r.err, "The " + args[0] + " file '" + args[1] + "'")) << r.err;
    EXPECT_FALSE(Exists(one));
  }
}

TEST_F(DemoTargets, TheSummaryGathersEveryTargetsOwnAndIsWrittenWhenTheRunIsRefused) {
  const std::string one = dir / "one", two = dir / "two", summary = dir / "run.json";
  RunResult r = RunTargets(TargetsFile(one + " " + Quoted(maps[1]) + "\n" + two + " " + maps[2] + "\n"),
                           {"-a", "--summary", summary});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string doc = ReadFileText(summary);
  EXPECT_TRUE(Contains(doc, "\"status\": \"ok\",\n\"exitStatus\": 0,\n\"targets\": [")) << doc;
  EXPECT_TRUE(Contains(doc, "{\"target\": \"" + two + "\", \"map\": \"" + maps[2] +
                                "\", \"line\": 2, \"status\": \"ok\", \"exitStatus\": 0, \"summary\": {"))
      << doc;
  // Refused by the targets' checks (one inside the other): a summary that
  // says so replaces the earlier one.
  RunResult refused = RunTargets(TargetsFile(one + "x " + Quoted(maps[1]) + "\n" + one + "x/in " + maps[2] + "\n"),
                                 {"-a", "--summary", summary});
  EXPECT_EQ(refused.status, 1) << refused.err;
  const std::string again = ReadFileText(summary);
  EXPECT_TRUE(Contains(again, "\"status\": \"refused\",\n\"exitStatus\": 1,")) << again;
  EXPECT_TRUE(Contains(again, "\"status\": null, \"exitStatus\": null, \"summary\": null}")) << again;
  EXPECT_FALSE(Exists(one + "x"));
}

TEST_F(DemoTargets, TargetsThatRunOutOfDescriptorsAreNotWrittenAndSaySo) {
  // Each running target holds four pipe ends in karvex, and each target's
  // run opens its tables: under a limit of 48 descriptors that no process
  // can raise, 20 targets cannot all be started or checked. The failure is
  // reported (not left silent), and no target is written.
  std::string text;
  for (int i = 0; i < 20; i++) text += dir / ("t" + std::to_string(i)) + " " + maps[0] + "\n";
  RunResult r = RunKarvexLimited({"-r", src, "--targets", TargetsFile(text), "-a"}, 48, dir.path(), RLIMIT_NOFILE);
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(Contains(r.err, "Too many open files")) << r.err;
  EXPECT_TRUE(Contains(r.err, "No target was written: every target must pass its checks first.")) << r.err;
  for (int i = 0; i < 20; i++) EXPECT_FALSE(Exists(dir / ("t" + std::to_string(i)) + "/db.rev")) << i;
}

TEST_F(DemoTargets, ALinkToATargetNotMadeYetNamesTheSameDirectory) {
  // The second target is a symbolic link to the first. When the first
  // exists they are one directory; when it does not exist yet the link
  // leads nowhere and cannot be told apart from another target: refused
  // as such. Either way before anything is written.
  const std::string one = dir / "one", alias = dir / "alias";
  ASSERT_EQ(symlink(one.c_str(), alias.c_str()), 0);
  std::string file = TargetsFile(one + " " + maps[0] + "\n" + alias + " " + Quoted(maps[1]) + "\n");
  for (bool made : {true, false}) {
    SCOPED_TRACE(made ? "the first exists" : "the first is not made yet");
    if (made) {
      ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
    }
    RunResult r = RunTargets(file);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    if (made)
      EXPECT_TRUE(Contains(r.err, "Targets '" + one + "' (line 1) and '" + alias +
                                      "' (line 2) of the targets file are the same directory!"))
          << r.out << r.err;
    else
      EXPECT_TRUE(Contains(r.err, "Target '" + alias + "': '" + alias + "' is a symbolic link to nothing"))
          << r.out << r.err;
    EXPECT_EQ(Exists(one), made) << r.out;
    if (made) {
      EXPECT_TRUE(EmptyDirectory(one));
      std::filesystem::remove_all(one);
    }
  }
}

// ---- a stop signal -------------------------------------------------------------------

TEST_F(DemoTargets, AStopSignalIsPassedOnToEveryTarget) {
  // Every target's process stops itself where its target is claimed and
  // about to be written (KARVEX_STOP_AT=writing); SIGTERM to karvex then
  // reaches each, which stops as a single run does once it goes on: its
  // target closed and marked incomplete.
  const Strings targets = {dir / "one", dir / "two", dir / "three"};
  std::string file = TargetsFile(targets[0] + " " + maps[0] + "\n" + targets[1] + " " + Quoted(maps[1]) + "\n" +
                                 targets[2] + " " + maps[2] + "\n");
  const std::string out = dir / "run.out", err = dir / "run.err";
  pid_t pid = StartProgram({BinPath("karvex"), "-r", src, "--targets", file, "-a"},
                           {"QXDEBUG=dbopen.nofsync=1", "KARVEX_STOP_AT=writing"}, out, err);
  ASSERT_GT(pid, 0);
  std::map<pid_t, char> children;
  for (int i = 0; i < 3000; i++) {
    children = ChildrenOf(pid);
    size_t stopped = 0;
    for (const auto& [child, state] : children) stopped += state == 'T';
    if (children.size() == 3 && stopped == 3) break;
    usleep(10000);
  }
  ASSERT_EQ(children.size(), 3u);
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  for (int i = 0; i < 3000; i++) {
    bool all = true;
    for (const auto& [child, state] : children) all = all && Pending(child, SIGTERM);
    if (all) break;
    usleep(10000);
  }
  for (const auto& [child, state] : children) {
    EXPECT_TRUE(Pending(child, SIGTERM)) << child;
    kill(child, SIGCONT);
  }
  Ended r = WaitProgram(pid, out, err);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.status, 128 + SIGTERM) << r.out << r.err;
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    EXPECT_TRUE(Contains(r.err, "[" + t + "] \tkarvex stopped by SIGTERM; the target '" + t + "' is incomplete.\n"))
        << r.err;
    EXPECT_TRUE(Contains(r.out, "Target '" + t + "': incomplete (status 143).\n")) << r.out;
    EXPECT_TRUE(Exists(t + "/karvex.incomplete"));
  }
  EXPECT_TRUE(Contains(r.err, "3 of 3 targets are not done.")) << r.err;
  EXPECT_FALSE(Contains(r.out, "\nDone.\n")) << r.out;
}

TEST_F(DemoTargets, ATargetWhoseRunIsKilledStopsInsteadOfWritingOnUnseen) {
  // The second target's process held before its first archive
  // (KARVEX_GAP) while karvex is killed: nobody would see its lines or its
  // end, so once let go it stops as on SIGTERM, its target closed and
  // marked incomplete. The others finished or were stopped in the same way.
  const Strings targets = {dir / "one", dir / "two", dir / "three"};
  std::string file = TargetsFile(targets[0] + " " + maps[0] + "\n" + targets[1] + " " + Quoted(maps[1]) + "\n" +
                                 targets[2] + " " + maps[2] + "\n");
  const std::string hand = dir / "hand", out = dir / "run.out";
  ASSERT_EQ(mkdir(hand.c_str(), 0755), 0);
  pid_t pid = StartProgram({BinPath("karvex"), "-r", src, "--targets", file},
                           {"QXDEBUG=dbopen.nofsync=1", "KARVEX_GAP=" + targets[1] + "/depot/:" + hand}, out, out);
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 3000 && !Exists(hand + "/at"); i++) usleep(10000);
  ASSERT_TRUE(Exists(hand + "/at")) << ReadFileText(out);
  std::map<pid_t, char> children = ChildrenOf(pid);
  ASSERT_GE(children.size(), 1u);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  waitpid(pid, nullptr, 0);
  usleep(100000);
  WriteFileText(hand + "/go", "");
  // The orphans end (reaped by another process, or left as zombies).
  for (const auto& [child, state] : children) {
    for (int i = 0; i < 3000; i++) {
      std::string stat = ReadFileText("/proc/" + std::to_string(child) + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0) break;
      usleep(10000);
    }
  }
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    RunResult v = RunProgram({BinPath("karvex-db"), "verify", t});
    if (t == targets[1] || Exists(t + "/karvex.incomplete")) {
      EXPECT_TRUE(Exists(t + "/karvex.incomplete"));
      EXPECT_EQ(v.status, 1) << v.out;
      EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex process ")) << v.out;
      EXPECT_FALSE(Contains(v.out, " is still writing it;")) << v.out;
      // Stopped, not killed: every table file at a commit, no rollback copy.
      for (const std::string& l : Lines(v.out)) {
        if (l.rfind("db.", 0) == 0 && l.find(':') < l.find(' ')) {
          EXPECT_TRUE(Contains(l, ", ok")) << l;
        }
      }
    } else {
      EXPECT_EQ(v.status, 0) << v.out;
    }
  }
}

// ---- one target failing --------------------------------------------------------------

TEST(TargetsFileSizeLimit, OneTargetFailsWhileTheOthersFinishAndAResumeCompletesIt) {
  // The demo root whose archive of //depot/main/assets/logo0.bin is a
  // compressed file of 1 MiB: under a limit of 256 KiB per file (far above
  // any table file of these targets) the target whose map selects it fails
  // in its archive copy; the other two maps select none of the assets.
  TempDir dir;
  const std::string src = dir / "src";
  ReplayFixtures(src, {"demo_source.jnl", "demo_archives.jnl"});
  MakeArchives(src);
  std::string noise(1 << 20, '\0');
  std::mt19937 rng(32);
  for (char& c : noise) c = static_cast<char>(rng());
  WriteFileText(dir / "noise", noise);
  RunResult gz = RunProgram({"/usr/bin/gzip", "-n", "-c", dir / "noise"});
  ASSERT_EQ(gz.status, 0) << gz.err;
  ASSERT_GT(gz.out.size(), 1u << 20);
  const std::string big = src + "/depot/main/assets/logo0.bin,d/1.1.gz";
  ASSERT_TRUE(Exists(big));
  WriteFileText(big, gz.out);
  std::filesystem::remove(dir / "noise");
  const Files before = Snapshot(src);

  const Strings maps = {FixturePath("demo.map"), dir / "assets.map", dir / "ui.map"};
  WriteFileText(maps[1], "//depot/main/src/db/...\n//depot/main/assets/...\n");
  WriteFileText(maps[2], "//depot/main/src/ui/...\n\"//streams/dev/...\"\n");
  const Strings targets = {dir / "one", dir / "two", dir / "three"};
  const Strings opts = {"-B", "20"};
  const rlim_t limit = 256 * 1024;

  // The single runs, moved aside; the second's under the same limit fails
  // as it then does.
  for (int i : {0, 1, 2}) {
    std::vector<std::string> args = {"-r", src, "-t", targets[i], "-m", maps[i]};
    args.insert(args.end(), opts.begin(), opts.end());
    RunResult r = RunKarvex(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Rename(targets[i], dir / ("ref" + std::to_string(i + 1)));
  }
  std::vector<std::string> args = {"-r", src, "-t", targets[1], "-m", maps[1]};
  args.insert(args.end(), opts.begin(), opts.end());
  RunResult failing = RunKarvexLimited(args, limit, dir.path());
  ASSERT_NE(failing.status, 0) << failing.out << failing.err;
  ASSERT_TRUE(Contains(failing.err, "File too large")) << failing.err;
  std::filesystem::remove_all(targets[1]);

  std::string file = dir / "targets";
  WriteFileText(file, targets[0] + " " + maps[0] + "\n" + targets[1] + " " + Quoted(maps[1]) + "\n" + targets[2] + " " +
                          maps[2] + "\n");
  args = {"-r", src, "--targets", file};
  args.insert(args.end(), opts.begin(), opts.end());
  RunResult r = RunKarvexLimited(args, limit, dir.path());
  EXPECT_EQ(r.status, failing.status) << r.out << r.err;
  const std::string two = "[" + targets[1] + "] ";
  EXPECT_TRUE(Contains(r.err, two + "karvex error:\n")) << r.err;
  EXPECT_TRUE(Contains(r.err, ": File too large\n")) << r.err;
  EXPECT_TRUE(Contains(r.err, two + "\tRoot '" + targets[1] + "' is incomplete: karvex stopped before it finished.\n"))
      << r.err;
  EXPECT_TRUE(Contains(r.err, "1 of 3 targets are not done.")) << r.err;
  EXPECT_TRUE(Contains(r.out, "\nTarget '" + targets[0] + "': done.\nTarget '" + targets[1] + "': incomplete (status " +
                                  std::to_string(failing.status) + ").\nTarget '" + targets[2] + "': done.\n"))
      << r.out;
  EXPECT_FALSE(Contains(r.out, "\nDone.\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "[" + targets[0] + "] Done.\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "[" + targets[2] + "] Done.\n")) << r.out;

  // The failed target is closed and marked; the others are their single
  // runs' targets.
  EXPECT_TRUE(Exists(targets[1] + "/karvex.incomplete"));
  RunResult v = RunProgram({BinPath("karvex-db"), "verify", targets[1]});
  EXPECT_EQ(v.status, 1) << v.out;
  EXPECT_TRUE(Contains(v.out, "karvex.incomplete: the root is incomplete: karvex process ")) << v.out;
  ExpectSameTarget(targets[0], dir / "ref1");
  ExpectSameTarget(targets[2], dir / "ref3");

  // Resumed without the limit, with a fourth target added to the file: the
  // incomplete target goes on, the finished ones stay as they are, the one
  // never written is split; each is then its single run's target.
  const std::string four = dir / "four";
  WriteFileText(file, ReadFileText(file) + four + " " + maps[2] + "\n");
  const Files finished[2] = {Snapshot(targets[0]), Snapshot(targets[2])};
  args.push_back("--resume");
  RunResult resumed = RunKarvex(args);
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  EXPECT_TRUE(Contains(resumed.out, "\nTarget '" + targets[0] + "': done (by an earlier run).\nTarget '" + targets[1] +
                                        "': done.\nTarget '" + targets[2] + "': done (by an earlier run).\nTarget '" +
                                        four + "': done.\nDone.\n"))
      << resumed.out << resumed.err;
  EXPECT_FALSE(Contains(resumed.out, "[" + targets[0] + "] ")) << resumed.out;
  EXPECT_TRUE(Snapshot(targets[0]) == finished[0]);
  EXPECT_TRUE(Snapshot(targets[2]) == finished[1]);
  EXPECT_FALSE(Exists(targets[1] + "/karvex.incomplete"));
  ExpectSameTarget(targets[1], dir / "ref2");
  ExpectSameTarget(four, dir / "ref3");
  EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified";
}

}  // namespace
