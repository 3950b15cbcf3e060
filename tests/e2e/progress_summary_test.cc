// The progress display and the run summary through the real karvex: the
// line drawn and erased on a terminal (standard error on a pseudo
// terminal), nothing of it when standard error is a pipe, plain progress
// lines with --progress=SECONDS, and the --summary JSON checked against its
// documented schema and against the target the run wrote. Standard output,
// the target's bytes and the exit status never depend on any of it, with
// one worker or many. KARVEX_PROGRESS_MS=1 makes the display draw every
// millisecond, so that a run of the small sample root draws it many times.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/json.h"
#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

const char kFast[] = "KARVEX_PROGRESS_MS=1";

// Standard output without its first line (the echo of the arguments,
// which name the target and the options).
std::string AfterEcho(const std::string& out) { return out.substr(out.find('\n') + 1); }
const char kErase[] = "\r\033[K";

class ProgressSummary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir;
    src = *dir / "source";
    ReplayFixtures(src, {"demo_source.jnl", "demo_archives.jnl"});
    MakeArchives(src);
    map = FixturePath("demo.map");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  // The split of the sample root with a change range (so that the
  // consistency checks run and write karvex.fix), into a fresh target.
  std::vector<std::string> Args(const std::string& target, std::vector<std::string> more = {}) {
    std::vector<std::string> a = {"-A", "3", "-r", src, "-t", target, "-m", map};
    a.insert(a.begin(), more.begin(), more.end());
    return a;
  }
  RunResult OnTerminal(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), BinPath("karvex"));
    env.push_back("QXDEBUG=dbopen.nofsync=1");
    return RunProgramOnTerminal(args, env);
  }
  static TempDir* dir;
  static std::string src, map;
  TempDir work;
};

TempDir* ProgressSummary::dir = nullptr;
std::string ProgressSummary::src, ProgressSummary::map;

// The target as a comparison of two runs sees it: every file but the
// tables byte for byte, and the tables as karvex-db dump prints them, the
// times the storage rebuild records (seconds of the run's clock) left out:
// the two of each db.upgrades record, the date that ends each db.storage
// and db.storagesh record.
std::map<std::string, std::string> Image(const std::string& target) {
  std::map<std::string, std::string> out;
  for (auto& [path, bytes] : Snapshot(target))
    if (path.rfind("db.", 0) != 0) out[path] = bytes;
  std::string dump = std::regex_replace(DumpRoot(target), std::regex("(@db.upgrades@ [0-9]+ @[^@]*@ [0-9]+) [0-9]+ [0-9]+"),
                                        "$1 TIME TIME");
  out["(dump)"] = std::regex_replace(dump, std::regex("(@db.storage(sh)?@ [^\n]*) [0-9]+ *\n"), "$1 DATE\n");
  return out;
}

// What a terminal shows once the progress line's draws ("\r" TEXT "\033[K")
// and erasures ("\r\033[K") are taken out; *draws counts the draws. Fails
// the test when a drawn line is followed by anything but another draw or
// an erasure (a line printed over it).
std::string WithoutLine(const std::string& err, int* draws) {
  std::string out;
  *draws = 0;
  size_t i = 0;
  while (i < err.size()) {
    if (err[i] != '\r' || (i + 1 < err.size() && err[i + 1] == '\n')) {
      out += err[i++];
      continue;
    }
    if (err.compare(i, 4, kErase) == 0) {
      i += 4;
      continue;
    }
    size_t end = err.find("\033[K", i);
    EXPECT_NE(end, std::string::npos) << "a carriage return that starts no progress line";
    if (end == std::string::npos) return out + err.substr(i);
    std::string line = err.substr(i + 1, end - i - 1);
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_EQ(line.rfind("[0:00:", 0), 0u) << line;
    (*draws)++;
    i = end + 3;
    EXPECT_TRUE(i < err.size() && err[i] == '\r') << "not erased before: " << err.substr(i, 80);
  }
  return out;
}

// The text summary at the end of err, and what comes before it.
void SplitSummary(const std::string& err, std::string* before, std::string* summary) {
  size_t at = err.rfind("karvex summary: ");
  ASSERT_NE(at, std::string::npos) << err;
  *before = err.substr(0, at);
  *summary = err.substr(at);
}

TEST_F(ProgressSummary, TerminalLineIsDrawnAndErasedAndChangesNothingElse) {
  // The run as a script sees it: standard error a pipe, nothing extra.
  RunResult plain = RunKarvex(Args(work / "plain"), {kFast});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find('\033'), std::string::npos);
  EXPECT_EQ(plain.err.find("karvex summary"), std::string::npos);
  EXPECT_EQ(plain.err.find("karvex progress"), std::string::npos);
  const auto want = Image(work / "plain");

  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("-j ") + jobs);
    // The same command line twice into the same target: piped, then on a
    // terminal.
    std::string target = work / (std::string("tty") + jobs);
    RunResult piped = RunKarvex(Args(target, {"-j", jobs}), {kFast});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(Image(target), want);
    RunProgram({"/bin/rm", "-rf", target});
    RunResult r = OnTerminal(Args(target, {"-j", jobs}), {kFast});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, piped.out);  // standard output byte for byte
    EXPECT_EQ(r.out.find('\033'), std::string::npos);
    int draws = 0;
    std::string shown = WithoutLine(r.err, &draws);
    EXPECT_GT(draws, 3);
    EXPECT_NE(r.err.find("Extracting archives: "), std::string::npos);
    std::string before, summary;
    SplitSummary(shown, &before, &summary);
    EXPECT_EQ(before, piped.err);  // every report as without the line
    EXPECT_EQ(summary.rfind("karvex summary: ok (exit status 0) in ", 0), 0u) << summary;
    // Every entry of the archive list done, out of the total the line showed.
    size_t at = summary.find("  Extracting archives: ");
    ASSERT_NE(at, std::string::npos) << summary;
    size_t files = summary.find(" files, ", at), comma = summary.find(", ", at);
    std::string done = summary.substr(comma + 2, files - comma - 2);  // "N/N"
    std::string n = done.substr(0, done.find('/'));
    EXPECT_EQ(done, n + "/" + n) << summary;
    EXPECT_NE(r.err.find("/" + n + " files"), std::string::npos);
    EXPECT_NE(summary.find("  repairs in karvex.fix: "), std::string::npos) << summary;
    EXPECT_EQ(Image(target), want);
  }

  // --no-progress: no line, the summary still (standard error is a terminal).
  RunResult quiet = OnTerminal(Args(work / "quiet", {"--no-progress"}), {kFast});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(AfterEcho(quiet.out), AfterEcho(plain.out));
  EXPECT_EQ(quiet.err.find('\033'), std::string::npos);
  std::string before, summary;
  SplitSummary(quiet.err, &before, &summary);
  EXPECT_EQ(before, plain.err);
  EXPECT_EQ(Image(work / "quiet"), want);
}

TEST_F(ProgressSummary, ProgressLinesGoToStandardErrorForALog) {
  RunResult plain = RunKarvex(Args(work / "plain"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  RunResult r = RunKarvex(Args(work / "logged", {"--progress=1", "-j", "3"}), {kFast});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(AfterEcho(r.out), AfterEcho(plain.out));
  EXPECT_EQ(r.err.find('\033'), std::string::npos);
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  std::string rest;
  int lines = 0;
  bool archives = false;
  for (const std::string& l : Lines(r.err)) {
    if (l.rfind("karvex progress: [0:00:", 0) == 0) {
      lines++;
      archives = archives || Contains(l, "] Extracting archives: ");
      continue;
    }
    rest += l + "\n";
  }
  EXPECT_GT(lines, 3);
  EXPECT_TRUE(archives) << r.err;
  std::string before, summary;
  SplitSummary(rest, &before, &summary);
  EXPECT_EQ(before, plain.err);
  EXPECT_EQ(Image(work / "logged"), Image(work / "plain"));

  // A period below one second is refused, as a bad option value is.
  RunResult zero = RunKarvex(Args(work / "zero", {"--progress=0"}));
  EXPECT_EQ(zero.status, 255);
  EXPECT_TRUE(Contains(zero.err, "Option: --progress needs a number of seconds of at least 1.")) << zero.err;
  EXPECT_FALSE(Exists(work / "zero"));
}

// The members of an object, in order.
std::vector<std::string> NamesOf(const Json& j) { return j.Names(); }

void ExpectTableList(const Json& list) {
  ASSERT_TRUE(list.IsArray());
  for (const Json& t : list.items) {
    EXPECT_EQ(NamesOf(t), (std::vector<std::string>{"table", "read", "written"}));
    EXPECT_TRUE(t["table"].IsString());
    EXPECT_TRUE(t["read"].IsInt() && t["read"].whole >= 0);
    EXPECT_TRUE(t["written"].IsInt() && t["written"].whole >= 0);
  }
}

// The document against the schema the README gives.
void ExpectSchema(const Json& s) {
  ASSERT_TRUE(s.IsObject());
  EXPECT_EQ(NamesOf(s), (std::vector<std::string>{"status", "exitStatus", "resumed", "ms", "steps", "tables",
                                                  "archives", "repairs", "peakMemoryBytes", "target"}));
  EXPECT_TRUE(s["status"].IsString());
  EXPECT_TRUE(s["exitStatus"].IsInt());
  EXPECT_TRUE(s["resumed"].IsBool());
  EXPECT_TRUE(s["ms"].IsInt());
  ASSERT_TRUE(s["steps"].IsArray());
  for (const Json& st : s["steps"].items) {
    EXPECT_EQ(NamesOf(st), (std::vector<std::string>{"name", "ms", "tables", "files", "filesTotal", "bytes"}));
    EXPECT_TRUE(st["name"].IsString());
    EXPECT_TRUE(st["ms"].IsInt());
    ExpectTableList(st["tables"]);
    EXPECT_TRUE(st["files"].IsInt());
    EXPECT_TRUE(st["filesTotal"].IsNull() || st["filesTotal"].IsInt());
    EXPECT_TRUE(st["bytes"].IsInt());
  }
  ExpectTableList(s["tables"]);
  if (!s["archives"].IsNull()) {
    EXPECT_EQ(NamesOf(s["archives"]), (std::vector<std::string>{"wholeCopies", "revisionCopies", "bytes", "skipped"}));
    for (const std::string& n : NamesOf(s["archives"])) EXPECT_TRUE(s["archives"][n].IsInt()) << n;
  }
  ASSERT_TRUE(s["repairs"].IsArray());
  for (const Json& r : s["repairs"].items) {
    EXPECT_EQ(NamesOf(r), (std::vector<std::string>{"check", "table", "repairs"}));
    EXPECT_TRUE(r["check"].IsInt() && r["table"].IsString() && r["repairs"].IsInt());
  }
  EXPECT_TRUE(s["peakMemoryBytes"].IsInt() && s["peakMemoryBytes"].whole > 0);
  EXPECT_EQ(NamesOf(s["target"]), (std::vector<std::string>{"path", "bytes", "files"}));
  EXPECT_TRUE(s["target"]["path"].IsString());
}

Json ReadSummary(const std::string& path) {
  Json j;
  std::string why;
  EXPECT_TRUE(ParseJson(ReadFileText(path), &j, &why)) << why << "\n" << ReadFileText(path);
  ExpectSchema(j);
  return j;
}

TEST_F(ProgressSummary, SummaryFileHoldsWhatTheRunDid) {
  RunResult plain = RunKarvex(Args(work / "plain"));
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string target = work / "t";
  RunResult r = RunKarvex(Args(target, {"--summary", work / "s.json", "-j", "2"}));
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard output and error as without it: the JSON goes to its file.
  EXPECT_EQ(AfterEcho(r.out), AfterEcho(plain.out));
  EXPECT_EQ(r.err, plain.err);
  EXPECT_EQ(Image(target), Image(work / "plain"));

  Json s = ReadSummary(work / "s.json");
  EXPECT_EQ(s["status"].text, "ok");
  EXPECT_EQ(s["exitStatus"].whole, 0);
  EXPECT_FALSE(s["resumed"].boolean);
  std::set<std::string> steps;
  int64_t stepMs = 0;
  for (const Json& st : s["steps"].items) {
    steps.insert(st["name"].text);
    stepMs += st["ms"].whole;
  }
  EXPECT_LE(stepMs, s["ms"].whole);
  for (const char* name : {"Opening root directories", "Running pre-split checks", "Extracting revisions",
                           "Running post-split actions", "Extracting archives"})
    EXPECT_EQ(steps.count(name), 1u) << name;

  // Records written per table: the records each table of the target holds.
  std::map<std::string, int64_t> held;
  for (const std::string& line : Lines(DumpRoot(target))) {
    std::vector<std::string> w;
    size_t a = line.find('@', 5), b = a == std::string::npos ? a : line.find('@', a + 1);
    if (line.rfind("@pv@ ", 0) == 0 && b != std::string::npos) held[line.substr(a + 1, b - a - 1)]++;
  }
  std::map<std::string, int64_t> written;
  for (const Json& t : s["tables"].items) {
    written[t["table"].text] = t["written"].whole;
    EXPECT_EQ(t["written"].whole, held[t["table"].text]) << t["table"].text;
  }
  for (const auto& [table, n] : held) EXPECT_EQ(written[table], n) << table;
  EXPECT_GT(written["db.rev"], 0);

  // The archives: every one copied, their bytes those of the target's
  // archive files, none skipped.
  const Json& a = s["archives"];
  EXPECT_EQ(a["skipped"].whole, 0);
  EXPECT_GT(a["wholeCopies"].whole + a["revisionCopies"].whole, 0);
  int64_t archiveBytes = 0, allBytes = 0, allFiles = 0;
  for (const auto& [path, content] : Snapshot(target)) {
    allBytes += static_cast<int64_t>(content.size());
    allFiles++;
    std::string name = path.substr(path.rfind('/') + 1);
    bool table = name.rfind("db.", 0) == 0;
    if (!table && name != "karvex.fix" && name != "oblitlist.txt") archiveBytes += static_cast<int64_t>(content.size());
  }
  EXPECT_EQ(a["bytes"].whole, archiveBytes);
  EXPECT_EQ(s["target"]["bytes"].whole, allBytes);
  EXPECT_EQ(s["target"]["files"].whole, allFiles);

  // The repairs: one journal line of karvex.fix each, after its header.
  int64_t repairs = 0;
  for (const Json& c : s["repairs"].items) repairs += c["repairs"].whole;
  EXPECT_EQ(s["repairs"].items.size(), 27u);
  EXPECT_EQ(repairs + 1, static_cast<int64_t>(Lines(ReadFileText(target + "/karvex.fix")).size()));
}

TEST_F(ProgressSummary, SummaryOfRunsThatDoNotFinish) {
  // A run that fails from inside (a split map that does not parse) still
  // writes its summary, with the status it exits with.
  WriteFileText(work / "bad.map", "this is not a map line\n");
  RunResult bad = RunKarvex({"-r", src, "-t", work / "bad", "-m", work / "bad.map", "--summary", work / "bad.json"});
  EXPECT_EQ(bad.status, 255);
  Json s = ReadSummary(work / "bad.json");
  EXPECT_EQ(s["status"].text, "failed");
  EXPECT_EQ(s["exitStatus"].whole, 255);
  EXPECT_TRUE(s["archives"].IsNull());

  // A run stopped by a signal at a safe point: 128 + the signal.
  RunResult term = RunKarvex(Args(work / "term", {"--summary", work / "term.json"}), {"KARVEX_SIGNAL_AT=40:TERM"});
  EXPECT_EQ(term.status, 143) << term.err;
  Json t = ReadSummary(work / "term.json");
  EXPECT_EQ(t["status"].text, "stopped");
  EXPECT_EQ(t["exitStatus"].whole, 143);

  // A refused target: status 1.
  std::filesystem::create_directories(work / "full");
  WriteFileText(work / "full/x", "x");
  RunResult refused = RunKarvex(Args(work / "full", {"--summary", work / "refused.json"}));
  EXPECT_EQ(refused.status, 1);
  Json f = ReadSummary(work / "refused.json");
  EXPECT_EQ(f["status"].text, "refused");
  EXPECT_EQ(f["exitStatus"].whole, 1);

  // The summary file is never written into either root.
  for (const std::string& inside : {work / "in/s.json", src + "/s.json"}) {
    RunResult r = RunKarvex(Args(work / "in", {"--summary", inside}));
    EXPECT_EQ(r.status, 1) << inside;
    EXPECT_TRUE(Contains(r.err, "The summary file '" + inside + "' lies inside the ")) << r.err;
    EXPECT_FALSE(Exists(inside));
  }
  EXPECT_FALSE(Exists(work / "in"));
}

TEST_F(ProgressSummary, SummaryFileIsNeverAFileOfTheRun) {
  // The summary may not name the split map or a review output, however
  // spelt: refused before anything is written, every file as it was.
  const std::string mine = work / "my.map", changes = work / "vc.txt", log = work / "vl.txt";
  WriteFileText(mine, ReadFileText(map));
  WriteFileText(changes, "12\n");
  std::filesystem::create_directories(work / "sub");
  std::filesystem::create_symlink(mine, work / "link.map");
  ASSERT_EQ(::link(changes.c_str(), (work / "hard.txt").c_str()), 0);
  const std::string target = work / "t";
  const struct {
    std::vector<std::string> args;
    std::string said;
  } cases[] = {
      {{"-m", mine, "--summary", mine}, "is the split map '" + mine + "'!"},
      {{"-m", mine, "--summary", work / "sub/../my.map"}, "is the split map"},
      {{"-m", mine, "--summary", work / "link.map"}, "is the split map"},
      {{"-m", mine, "-z", "--vantle-changes=" + changes, "--summary", changes}, "is the --vantle-changes file"},
      {{"-m", mine, "-z", "--vantle-changes=" + changes, "--summary", work / "hard.txt"},
       "is the --vantle-changes file"},
      // Files that do not exist yet: the same name in the same directory.
      {{"-m", mine, "-z", "--vantle-log=" + log, "--summary", work / "sub/../vl.txt"}, "is the --vantle-log file"},
      // Names the summary cannot be renamed to.
      {{"-m", mine, "--summary", work / "sub"}, "cannot be written: it is a directory."},
      {{"-m", mine, "--summary", work / "none/s.json"}, "cannot be written: its directory '" + work / "none" + "' does not exist."},
      {{"-m", mine, "--summary", "/dev/full"}, "cannot be written: it is not a regular file"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-A", "3", "-r", src, "-t", target};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.args.back());
    RunResult r = RunKarvex(args);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(Contains(r.err, "The summary file '" + c.args.back() + "' " + c.said)) << r.err;
    EXPECT_EQ(ReadFileText(mine), ReadFileText(map));
    EXPECT_EQ(ReadFileText(changes), "12\n");
    EXPECT_FALSE(Exists(log));
    EXPECT_FALSE(Exists(target));
  }
  struct stat st;
  ASSERT_EQ(::lstat((work / "link.map").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A summary that exists is replaced only by a whole one, at the end: a
  // command line refused before the summary is armed leaves it as it was.
  const std::string kept = work / "kept.json";
  WriteFileText(kept, "earlier\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-A", "x", "-r", src, "-t", target, "-m", map, "--summary", kept},
        std::vector<std::string>{"-r", src, "-t", target, "--summary", kept}}) {
    RunResult r = RunKarvex(args);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(ReadFileText(kept), "earlier\n");
  }
  RunResult r = RunKarvex(Args(target, {"--summary", kept}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadSummary(kept)["status"].text, "ok");
  for (const auto& entry : std::filesystem::directory_iterator(work.path()))
    EXPECT_EQ(entry.path().filename().string().find(".karvex-"), std::string::npos) << entry.path();
}

TEST_F(ProgressSummary, ASummaryThatCannotBeWrittenFailsTheRun) {
  // The summary's rename is the run's last: made to fail, the target is
  // complete, the earlier summary kept, and the exit status says it.
  RunResult counted = RunKarvex(Args(work / "counted", {"--summary", work / "c.json"}), {"KARVEX_FAULT=count"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(counted.err, m, std::regex("rename=([0-9]+)"))) << counted.err;
  const std::string target = work / "t", summary = work / "s.json";
  WriteFileText(summary, "earlier\n");
  for (const char* fault : {"rename:", "write:"}) {
    SCOPED_TRACE(fault);
    std::string item = std::string("KARVEX_FAULT=") + fault;
    if (fault[0] == 'r') {
      item += m[1].str();
    } else {
      std::smatch w;
      ASSERT_TRUE(std::regex_search(counted.err, w, std::regex("write=([0-9]+)")));
      item += w[1].str() + ":enospc";  // the summary's content is the last write
    }
    std::filesystem::remove_all(target);
    RunResult r = RunKarvex(Args(target, {"--summary", summary}), {item});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(Contains(r.out, "Done.")) << r.out;
    EXPECT_TRUE(Contains(r.err, std::string(fault[0] == 'r' ? "rename" : "write") + ": " + summary + ": ")) << r.err;
    EXPECT_FALSE(Exists(target + "/karvex.incomplete"));
    RunResult v = RunProgram({BinPath("karvex-db"), "verify", target});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(ReadFileText(summary), "earlier\n");
    for (const auto& entry : std::filesystem::directory_iterator(work.path()))
      EXPECT_EQ(entry.path().filename().string().find(".karvex-"), std::string::npos) << entry.path();
  }
}

TEST_F(ProgressSummary, StoppedAndResumedRunsCountTheirOwnWork) {
  // A run held at its first archive below //depot/main/src/core and stopped
  // there: its summary counts the archives it copied before.
  RunResult whole = RunKarvex(Args(work / "whole", {"--summary", work / "whole.json"}));
  ASSERT_EQ(whole.status, 0) << whole.err;
  Json all = ReadSummary(work / "whole.json");
  const std::string target = work / "t", hand = work / "hand", out = work / "out";
  std::filesystem::create_directory(hand);
  std::string gap = "KARVEX_GAP=" + target + "/depot/main/src/core/:" + hand;
  std::vector<std::string> args = {BinPath("karvex")};
  for (const std::string& a : Args(target, {"-j", "1", "--summary", work / "stopped.json"})) args.push_back(a);
  pid_t pid = StartProgram(args, {"QXDEBUG=dbopen.nofsync=1", gap}, out, out);
  for (int i = 0; i < 2000 && !Exists(hand + "/at"); i++) ::usleep(10000);
  EXPECT_TRUE(Exists(hand + "/at"));
  ::kill(pid, SIGTERM);
  std::fclose(std::fopen((hand + "/go").c_str(), "w"));
  Ended run = WaitProgram(pid, out, out);
  ASSERT_EQ(run.status, 143) << run.signal << "\n" << run.out;
  Json stopped = ReadSummary(work / "stopped.json");
  EXPECT_EQ(stopped["status"].text, "stopped");
  EXPECT_FALSE(stopped["resumed"].boolean);
  ASSERT_TRUE(stopped["archives"].IsObject()) << ReadFileText(work / "stopped.json");
  int64_t copied = stopped["archives"]["wholeCopies"].whole + stopped["archives"]["revisionCopies"].whole;
  EXPECT_GT(copied, 0);
  int64_t bytes = 0;
  for (const Json& step : stopped["steps"].items)
    if (step["name"].text == "Extracting archives") bytes = step["bytes"].whole;
  EXPECT_GT(bytes, 0);
  EXPECT_EQ(stopped["archives"]["bytes"].whole, bytes);

  // The resumed run says it is one, and counts only what it did: with the
  // stopped run's, the archives of an uninterrupted run.
  RunResult resumed = RunKarvex(Args(target, {"--resume", "-j", "1", "--summary", work / "resumed.json"}));
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  Json again = ReadSummary(work / "resumed.json");
  EXPECT_TRUE(again["resumed"].boolean);
  EXPECT_EQ(again["archives"]["wholeCopies"].whole + again["archives"]["revisionCopies"].whole + copied,
            all["archives"]["wholeCopies"].whole + all["archives"]["revisionCopies"].whole);
  // The database phase was done before the stop: the resumed run wrote no
  // db.rev record.
  for (const Json& t : again["tables"].items) EXPECT_NE(t["table"].text, "db.rev");
}

TEST_F(ProgressSummary, SkippedArchivesAreCounted) {
  // A source whose one archive is missing: -f skips it and says so.
  TempDir other;
  std::string copy = other / "source";
  std::filesystem::copy(src, copy, std::filesystem::copy_options::recursive);
  // An archive the split copies: one that a first split's target holds.
  RunResult first = RunKarvex({"-r", src, "-t", other / "first", "-m", map});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string victim;
  for (const auto& [path, content] : Snapshot(other / "first"))
    if (path.size() > 2 && path.compare(path.size() - 2, 2, ",v") == 0) {
      victim = path;
      break;
    }
  ASSERT_FALSE(victim.empty());
  ASSERT_TRUE(std::filesystem::remove(copy + "/" + victim)) << victim;
  RunResult r = RunKarvex({"-f", "-r", copy, "-t", other / "t", "-m", map, "--summary", other / "s.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Contains(r.err, "Skipped 1 file(s) with errors")) << r.err;
  Json s = ReadSummary(other / "s.json");
  EXPECT_EQ(s["archives"]["skipped"].whole, 1);
  EXPECT_TRUE(s["repairs"].items.empty());  // no change range: no checks
}

}  // namespace
