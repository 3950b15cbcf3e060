// The --json reports of karvex-db verify, check and compare through the real
// binary: each parsed with a validating reader, held to its documented
// members, and set against the text report of the same run (same figures,
// same exit status).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/json.h"
#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;

// The arguments come in by value, so putting the program's path in front leaves the caller's list
// alone. The tests rely on this: they run a list once for the text report, add --json to it and
// run it again.
RunResult Db(Strings args) {
  args.insert(args.begin(), BinPath("karvex-db"));
  return RunProgram(args, "", {"QXDEBUG=dbopen.nofsync=1"});
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. After a parse failure
// the caller therefore goes on with whatever j holds, and the first message, which shows the
// reason and the output, is the one to read.
Json Parse(const RunResult& r) {
  Json j;
  std::string why;
  EXPECT_TRUE(ParseJson(r.out, &j, &why)) << why << "\n" << r.out;
  return j;
}

// Every problem has exactly the five documented members, of their types.
void ExpectProblems(const Json& problems, const std::set<std::string>& rules) {
  // An ASSERT that fails here leaves only this helper. The calling test goes on, so callers still
  // check the size themselves before they index into the problems.
  ASSERT_TRUE(problems.IsArray());
  for (const Json& p : problems.items) {
    // A comparison of vectors, so a renamed, added, dropped or reordered member fails, not just a
    // missing one.
    ASSERT_EQ(p.Names(), (Strings{"table", "page", "record", "rule", "message"}));
    EXPECT_TRUE(p["table"].IsString() || p["table"].IsNull());
    EXPECT_TRUE(p["page"].IsInt() || p["page"].IsNull());
    EXPECT_TRUE(p["record"].IsString() || p["record"].IsNull());
    EXPECT_TRUE(p["rule"].IsString());
    EXPECT_TRUE(p["message"].IsString());
    // "check N" in the rules is a pattern, not a literal name: it admits "check " followed by
    // digits. regex_match must cover the whole text, so "check 12" passes and "check 12a" does
    // not.
    bool known = rules.count(p["rule"].text) ||
                 (rules.count("check N") && std::regex_match(p["rule"].text, std::regex("check [0-9]+")));
    EXPECT_TRUE(known) << p["rule"].text;
  }
}

// Overwrites page n (of 8 KiB) of a table file with zeros.
void ZeroPage(const std::string& file, int n) {
  // Opening with both in and out keeps the existing content; out alone would truncate the file and
  // lose the other pages. It also doesn't create a missing file: the open fails, and the failed
  // state lasts until the check at the end.
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  // Pages count from 0, so page 3 starts at byte 24576.
  f.seekp(8192 * n);
  std::string zeros(8192, '\0');
  f.write(zeros.data(), 8192);
  ASSERT_TRUE(f.good()) << file;
}

TEST(JsonReader, AcceptsJsonAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {
      {R"({"a": [1, -2.5e3, true, false, null], "b": "x\"\\\/\n\u00e9\ud83d\ude00"})", true},
      {" [] ", true},
      {"0", true},
      {"{\"a\": 1,}", false},
      {"[1 2]", false},
      {"{\"a\" 1}", false},
      {"\"tab\there\"", false},
      {"\"\\x\"", false},
      {"\"\\ud800\"", false},
      {"01", false},
      {"1.", false},
      {"{} {}", false},
      {"{\"a\": 1, \"a\": 2}", false},
      {"nul", false},
      {"", false},
  };
  // The reader has to be strict, since the other tests take a successful parse as proof that the
  // report is valid JSON. That is why near misses such as a trailing comma, a leading zero, a
  // repeated member name and a lone surrogate are in the table.
  for (const Case& c : cases) {
    Json j;
    std::string why;
    EXPECT_EQ(ParseJson(c.text, &j, &why), c.ok) << c.text << " " << why;
  }
  Json j;
  // Takes the first case by position, so that case must stay first in the table. No reason string
  // is asked for here.
  ASSERT_TRUE(ParseJson(cases[0].text, &j, nullptr));
  EXPECT_EQ(j["b"].text, "x\"\\/\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(j["a"].items[1].number, -2500);
  EXPECT_TRUE(j["a"].items[0].IsInt());
}

// verify: the tables and problems of the text report, one by one.
TEST(VerifyJson, SoundAndDamagedRoots) {
  // One root serves the whole test and its damage adds up: first sound, then short of one archive,
  // then with damaged tables and stray files. The steps can't be reordered, because the middle one
  // expects exactly one problem.
  TempDir dir;
  std::string root = dir / "r";
  ReplayFixtures(root, {"demo_source.jnl", "demo_archives.jnl"});
  MakeArchives(root);
  for (bool archives : {false, true}) {
    Strings args = {"verify"};
    if (archives) args.push_back("--archives");
    args.push_back(root);
    RunResult text = Db(args);
    // Goes in right after the command, giving verify --json [--archives] root. The text run must
    // come first, while the list is still without it.
    args.insert(args.begin() + 1, "--json");
    RunResult r = Db(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text.status, 0) << text.out;
    Json j = Parse(r);
    EXPECT_EQ(j.Names(), (Strings{"command", "root", "archives", "ok", "tables", "archive_revisions_checked",
                                  "manifest", "manifest_tables_checked", "manifest_files_checked", "problems"}));
    EXPECT_TRUE(j["manifest"].IsNull());
    EXPECT_TRUE(j["manifest_tables_checked"].IsNull());
    EXPECT_TRUE(j["manifest_files_checked"].IsNull());
    EXPECT_EQ(j["command"].text, "verify");
    EXPECT_EQ(j["root"].text, root);
    EXPECT_EQ(j["archives"].boolean, archives);
    EXPECT_TRUE(j["ok"].boolean);
    EXPECT_TRUE(j["problems"].items.empty());
    // Each table line of the text, "db.rev: 513 records, 17 pages, ok".
    Strings lines;
    // Rebuilds the text report's table lines from the JSON figures, so one comparison of the two
    // lists covers names, counts and order.
    for (const Json& t : j["tables"].items) {
      ASSERT_EQ(t.Names(), (Strings{"file", "records", "pages", "ok"}));
      lines.push_back(t["file"].text + ": " + std::to_string(t["records"].whole) + " records, " +
                      std::to_string(t["pages"].whole) + " pages, ok");
    }
    Strings textLines = Lines(text.out);
    if (archives) {
      ASSERT_TRUE(j["archive_revisions_checked"].IsInt());
      EXPECT_EQ(textLines.back(), "archives: " + std::to_string(j["archive_revisions_checked"].whole) +
                                      " revision(s) checked, 0 problem(s)");
      // Guards against an empty pass: zero revisions checked with zero problems would satisfy the
      // summary line as well.
      EXPECT_GT(j["archive_revisions_checked"].whole, 0);
      // Drops the archive summary, so that only table lines are left. The comparison below then
      // also shows that the text report holds no further line.
      textLines.pop_back();
    } else {
      // Null, not 0, tells a check that was not asked for from one that found nothing to check.
      EXPECT_TRUE(j["archive_revisions_checked"].IsNull());
    }
    EXPECT_EQ(lines, textLines);
  }

  // A missing archive: its revision is named.
  ASSERT_EQ(::unlink((root + "/depot/main/src/core/file00.c,v").c_str()), 0);
  {
    RunResult r = Db({"verify", "--json", "--archives", root});
    EXPECT_EQ(r.status, 1);
    Json j = Parse(r);
    ExpectProblems(j["problems"], {"archive"});
    // Has to be an ASSERT, as the next lines read the first item.
    ASSERT_EQ(j["problems"].items.size(), 1u) << r.out;
    EXPECT_EQ(j["problems"].items[0]["table"].text, "db.rev");
    EXPECT_EQ(j["problems"].items[0]["record"].text, "//depot/main/src/core/file00.c#1");
  }

  // Damage: a zeroed page of db.rev, a rollback copy, a file no table
  // owns, a marker of an unfinished run.
  ZeroPage(root + "/db.rev", 3);
  WriteFileText(root + "/db.change-rollback", "x");
  WriteFileText(root + "/db.nosuch", "x");
  WriteFileText(root + "/karvex.incomplete", "karvex process 1 on host\n");
  RunResult text = Db({"verify", "--archives", root});
  // The options stand in the other order than in the run above, so --json is tried both before and
  // after --archives.
  RunResult r = Db({"verify", "--archives", "--json", root});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(text.status, 1);
  Json j = Parse(r);
  EXPECT_FALSE(j["ok"].boolean);
  // This is the set of rules that may appear. The five that must appear are demanded after the
  // loop, through the names gathered in seen.
  ExpectProblems(j["problems"], {"incomplete", "rollback", "not-a-table", "structure", "checksum", "decode", "read",
                                 "open", "archive", "digest", "case-order", "failure"});
  std::set<std::string> seen;
  for (const Json& p : j["problems"].items) {
    seen.insert(p["rule"].text);
    // Each problem's text is in the text report, on its table's line.
    if (p["table"].IsString() && p["record"].IsNull()) {
      EXPECT_TRUE(Contains(text.out, p["table"].text + ": ")) << p["table"].text;
    }
    // The archive check stops at the damaged db.rev: that failure is
    // reported on standard error.
    if (p["rule"].text == "failure") {
      EXPECT_TRUE(Contains(text.err, "Database scan error on db.rev!")) << text.err;
    } else if (p["rule"].text != "incomplete") {
      // The message must be found word for word in the text report. An "incomplete" problem is
      // left out of this comparison; for that rule only its presence is checked.
      EXPECT_TRUE(Contains(text.out, p["message"].text)) << p["message"].text;
    }
    if (p["rule"].text == "archive") {
      EXPECT_TRUE(std::regex_match(p["record"].text, std::regex("//.*#[0-9]+")));
    }
  }
  for (const char* rule : {"incomplete", "rollback", "not-a-table", "structure", "failure"})
    EXPECT_TRUE(seen.count(rule)) << rule;
  // Naming db.rev is not enough to prove that the zeroed page was noticed, because the archive
  // deleted earlier is also reported against db.rev, with a record. Only a problem without a
  // record, or a decode problem, counts.
  bool revDamage = false;
  for (const Json& p : j["problems"].items)
    if (p["table"].text == "db.rev") revDamage = revDamage || p["record"].IsNull() || p["rule"].text == "decode";
  EXPECT_TRUE(revDamage) << r.out;
  for (const Json& t : j["tables"].items)
    if (t["file"].text == "db.rev" || t["file"].text == "db.nosuch") {
      EXPECT_FALSE(t["ok"].boolean);
    }

  // No root and two roots are both usage errors, with status 2, apart from the status 1 of a run
  // that finds problems.
  EXPECT_EQ(Db({"verify", "--json"}).status, 2);
  EXPECT_EQ(Db({"verify", "--json", root, root}).status, 2);
}

// The structural problems name their page.
TEST(VerifyJson, StructureProblemsNameTheirPage) {
  TempDir dir;
  std::string root = dir / "r";
  ReplayFixtures(root, {"demo_source.jnl"});
  // The only damage in this root, which is why each problem below must name db.integed.
  ZeroPage(root + "/db.integed", 4);
  RunResult r = Db({"verify", "--json", root});
  EXPECT_EQ(r.status, 1);
  Json j = Parse(r);
  ExpectProblems(j["problems"], {"structure", "checksum", "open", "read"});
  // Without this flag a report whose pages were all null would pass, as the check in the loop
  // would never run.
  bool paged = false;
  for (const Json& p : j["problems"].items) {
    EXPECT_EQ(p["table"].text, "db.integed");
    if (p["page"].IsInt()) {
      paged = true;
      EXPECT_TRUE(Contains(p["message"].text, "page " + std::to_string(p["page"].whole) + ": ")) << p["message"].text;
    }
  }
  EXPECT_TRUE(paged) << r.out;
}

// check: the counts of the text lines, and the repair records of --fix.
TEST(CheckJson, CountsAndRepairsAsTheTextAndTheFixFile) {
  TempDir dir;
  std::string root = dir / "r";
  ASSERT_EQ(Db({"replay", "-C", "1", root, FixturePath("consistency_faults.jnl")}).status, 0);
  std::string fix = dir / "repairs.fix";
  // Only the text run writes a fix file. The JSON run goes without --fix, so its "fix" is null,
  // yet its problems must still carry the same repair records.
  RunResult text = Db({"check", root, "--fix", fix});
  RunResult r = Db({"check", root, "--json"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(r.err, text.err);  // the checks' notices stay on standard error
  Json j = Parse(r);
  EXPECT_EQ(j.Names(), (Strings{"command", "root", "fix", "ok", "checks_run", "inconsistencies", "not_checked",
                                "checks", "problems"}));
  EXPECT_EQ(j["command"].text, "check");
  EXPECT_TRUE(j["fix"].IsNull());
  EXPECT_FALSE(j["ok"].boolean);
  Strings lines;
  for (const Json& c : j["checks"].items) {
    ASSERT_EQ(c.Names(), (Strings{"check", "tables", "ran", "inconsistencies", "not_checked"}));
    ASSERT_TRUE(c["ran"].boolean);
    int64_t n = c["inconsistencies"].whole, passed = c["not_checked"].whole;
    // One inconsistency reads "1 inconsistency", while 0 or 2 take the plural. The "not checked"
    // part is added only when its count isn't zero, as in "3 inconsistencies, 1 not checked".
    lines.push_back("check " + std::to_string(c["check"].whole) + " " + c["tables"].items[0].text + "/" +
                    c["tables"].items[1].text + ": " + std::to_string(n) +
                    (n == 1 ? " inconsistency" : " inconsistencies") +
                    (passed ? ", " + std::to_string(passed) + " not checked" : ""));
  }
  // The fixture's partitioned client: its opened file is passed over.
  EXPECT_EQ(j["not_checked"].whole, 1);
  lines.push_back(std::to_string(j["inconsistencies"].whole) + " inconsistencies found by " +
                  std::to_string(j["checks_run"].whole) + " checks.");
  Strings textLines;  // without the debug channel's lines
  // Keeps the lines that start with "check " and the closing total; rfind with position 0 is a
  // test for a prefix.
  for (const std::string& l : Lines(text.out))
    if (l.rfind("check ", 0) == 0 || Contains(l, " inconsistencies found by ")) textLines.push_back(l);
  EXPECT_EQ(lines, textLines);
  // Adding or removing a consistency check means changing this number.
  EXPECT_EQ(j["checks"].items.size(), 27u);

  // The problems are the repair records of the fix file, in its order.
  ExpectProblems(j["problems"], {"check N"});
  Strings records;
  for (const Json& p : j["problems"].items) {
    records.push_back(p["record"].text);
    EXPECT_TRUE(Contains(p["record"].text, "@" + p["table"].text + "@")) << p["record"].text;
  }
  Strings fixLines = Lines(ReadFileText(fix));
  // Must stop the test when empty, since erasing the first element of an empty vector is
  // undefined.
  ASSERT_FALSE(fixLines.empty());
  fixLines.erase(fixLines.begin());  // the header
  EXPECT_EQ(records, fixLines);

  // Replayed, nothing is left; a root without the checks' tables fails.
  ASSERT_EQ(Db({"replay", root, fix}).status, 0);
  // The repairs were replayed into the same root, so this run has to come after all comparisons
  // with the faulty state.
  r = Db({"check", root, "--json"});
  EXPECT_EQ(r.status, 0) << r.out;
  j = Parse(r);
  EXPECT_TRUE(j["ok"].boolean);
  EXPECT_EQ(j["inconsistencies"].whole, 0);
  EXPECT_TRUE(j["problems"].items.empty());
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  r = Db({"check", dir / "empty", "--json"});
  EXPECT_EQ(r.status, 1);
  // Status 1 is also what inconsistencies give; the empty output is what marks a run that failed,
  // and there is no document to parse.
  EXPECT_EQ(r.out, "");
}

// compare: the table counts, archive and fix-file results of the text.
TEST(CompareJson, MatchingAndDifferingTargets) {
  TempDir dir;
  std::string src = dir / "src", map = FixturePath("demo.map");
  ReplayFixtures(src, {"demo_source.jnl", "demo_archives.jnl"});
  MakeArchives(src);
  std::string t = dir / "tgt";
  ASSERT_EQ(RunKarvex({"-r", src, "-t", t, "-m", map, "-B", "12"}).status, 0);
  // Repeats the map and the -B value of the split that made the target. From here on the list is
  // shared: --json is added once and stays for the later runs.
  Strings args = {"compare", src, t, "-m", map, "-B", "12"};
  RunResult text = Db(args);
  args.push_back("--json");
  RunResult r = Db(args);
  EXPECT_EQ(text.status, 0) << text.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  Json j = Parse(r);
  EXPECT_EQ(j.Names(), (Strings{"command", "source", "target", "map", "ok", "split_failed", "differences", "tables",
                                "archives_checked", "archive_problems", "fix", "fix_inconsistencies", "manifest",
                                "problems"}));
  EXPECT_EQ(j["command"].text, "compare");
  EXPECT_TRUE(j["ok"].boolean);
  EXPECT_FALSE(j["split_failed"].boolean);
  EXPECT_EQ(j["fix"].text, "present");  // replayed only by --rerun
  EXPECT_TRUE(j["manifest"].IsNull());
  EXPECT_TRUE(j["problems"].items.empty());
  for (const Json& x : j["tables"].items) {
    ASSERT_EQ(x.Names(), (Strings{"table", "expected", "target", "differences"}));
    EXPECT_EQ(x["differences"].whole, 0);
    EXPECT_EQ(x["expected"].whole, x["target"].whole);
    // Looks for the table's own row in the text report, with the count taken from the JSON. The
    // bracketed part may hold anything but a line break, so a match can't run on into the next
    // row.
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  " + x["table"].text + " +" +
                                                       std::to_string(x["expected"].whole) + " records, equal \\[[^\n]*\\]\n")))
        << x["table"].text;
  }
  // A copy, so that --rerun doesn't reach the comparison of the damaged target further down.
  Strings rerun = args;
  rerun.push_back("--rerun");
  RunResult rr = Db(rerun);
  EXPECT_EQ(rr.status, 0) << rr.out << rr.err;
  EXPECT_EQ(Parse(rr)["fix"].text, "passes");
  EXPECT_TRUE(Contains(text.out, "Archives: " + std::to_string(j["archives_checked"].whole) +
                                     " revisions with content checked, 0 problems\n"));

  // A record gone, an archive gone, and no fix file.
  Strings lines = DumpLines(DumpRoot(t), "db.change");
  ASSERT_FALSE(lines.empty());
  // Swaps the four-character marker at the start of the dumped line for the one that deletes, and
  // keeps the rest, so the replay removes exactly this record.
  WriteFileText(dir / "del.jnl", "@dv@" + lines.front().substr(4) + "\n");
  ASSERT_EQ(Db({"replay", t, dir / "del.jnl"}).status, 0);
  ASSERT_EQ(::unlink((t + "/karvex.fix").c_str()), 0);
  std::string gone;
  // Picks the first ",v" file of the snapshot. The size test comes before compare because size() -
  // 2 would wrap around on a shorter path. Snapshot paths are relative to the depot directory,
  // which is put back in front.
  for (const auto& [path, content] : Snapshot(t + "/depot"))
    if (gone.empty() && path.size() > 2 && path.compare(path.size() - 2, 2, ",v") == 0) gone = t + "/depot/" + path;
  ASSERT_FALSE(gone.empty());
  ASSERT_EQ(::unlink(gone.c_str()), 0);
  // The arguments are written out again because the shared list now holds --json.
  text = Db({"compare", src, t, "-m", map, "-B", "12"});
  r = Db(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(text.status, 1);
  j = Parse(r);
  EXPECT_FALSE(j["ok"].boolean);
  EXPECT_EQ(j["fix"].text, "missing");
  EXPECT_GT(j["archive_problems"].whole, 0);
  ExpectProblems(j["problems"], {"missing", "extra", "changed", "archive", "fix-missing", "fix-replay", "check N"});
  std::set<std::string> rules;
  for (const Json& p : j["problems"].items) {
    rules.insert(p["rule"].text);
    if (p["rule"].text == "missing") {
      EXPECT_EQ(p["table"].text, "db.change");
      // The expected record is the line dumped before the deletion, with its original marker.
      EXPECT_EQ(p["record"].text, lines.front());
    }
  }
  // The changelist gone makes its description extra: descriptions are
  // derived from the target's changelists.
  EXPECT_EQ(rules, (std::set<std::string>{"missing", "extra", "archive", "fix-missing"}));
  EXPECT_TRUE(Contains(text.out, "The target differs: " + std::to_string(j["differences"].whole) + " problems."))
      << text.out;
}

}  // namespace
