// karvex-db plan and compare through the real binaries, on a source built
// from tests/fixtures/lbr_source.jnl (every archive kind) whose archives
// are stored with karvex-db lbr-put. Every test checks that the source is
// left byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/json.h"
#include "tests/e2e/demoarchives.h"
#include "tests/e2e/e2e.h"

namespace {

using Strings = std::vector<std::string>;

RunResult Db(Strings args) {
  args.insert(args.begin(), BinPath("karvex-db"));
  return RunProgram(args, "", {"QXDEBUG=dbopen.nofsync=1"});
}

void Write(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The words of a dump line with the @ quotes removed.
Strings Words(const std::string& line) {
  Strings out;
  std::string w;
  bool quoted = false;
  for (char c : line) {
    if (c == '@') quoted = !quoted;
    else if (c == ' ' && !quoted) {
      out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

// The content of an archive revision: the text its REdigest names where
// the fixture gives one, else a text of its own.
std::string Content(const std::string& afile, const std::string& arev) {
  if (afile == "//depot/main/t.c") {
    if (arev == "1.1") return "alpha\n";
    if (arev == "1.2") return "alpha\nbeta\n";
    return "alpha\nbeta\ngamma\n";
  }
  if (afile == "//depot/main/bin.dat" && arev == "1.1") return std::string("BIN1\0\1\2", 7);
  if (afile == "//depot/main/sh.c") return "shelved\n";
  return "content of " + afile + " " + arev + "\n";
}

class PlanCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    map = FixturePath("lbr.map");
    ReplayFixtures(src, {"lbr_source.jnl"});
    // Every revision with content gets its archive, through the librarian
    // of its kind.
    std::string dump = DumpRoot(src);
    int n = 0;
    for (const char* table : {"db.rev", "db.revsx", "db.revsh"}) {
      for (const std::string& line : DumpLines(dump, table)) {
        Strings w = Words(line);
        ASSERT_GE(w.size(), 17u) << line;
        int action = std::stoi(w[6]);
        int kind = std::stoi(w[16]) & 15;
        if (action == 2 || action == 6 || action == 7 || action == 9 || kind == 8 || kind == 5) continue;
        std::string leaf = "c";
        leaf += std::to_string(++n);
        std::string content = dir / leaf;
        Write(content, Content(w[14], w[15]));
        RunResult r = Db({"lbr-put", src, w[14], w[15], w[16], content});
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
      }
    }
    before = Snapshot(src);
  }
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  // A fresh split of the source into dir/name.
  std::string Split(const std::string& name, Strings extra = {}) {
    std::string t = dir / name;
    Strings args = {"-r", src, "-t", t, "-m", map};
    args.insert(args.end(), extra.begin(), extra.end());
    RunResult r = RunKarvex(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return t;
  }

  TempDir dir;
  std::string src, map;
  std::map<std::string, std::string> before;
};

TEST_F(PlanCompare, PlanCountsWhatTheSplitTakes) {
  std::string t = Split("tgt");
  RunResult plan = Db({"plan", src, "-m", map});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  int64_t revs = static_cast<int64_t>(DumpLines(DumpRoot(t), "db.rev").size());
  int64_t integs = static_cast<int64_t>(DumpLines(DumpRoot(t), "db.integed").size());
  int64_t changes = static_cast<int64_t>(DumpLines(DumpRoot(t), "db.change").size());
  EXPECT_NE(plan.out.find("revisions " + std::to_string(revs) + ", shelved"), std::string::npos) << plan.out;
  std::string totals = "changelists " + std::to_string(changes) + ", integration records " + std::to_string(integs);
  EXPECT_NE(plan.out.find(totals + "\n"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("line 1 //depot/main/...:"), std::string::npos) << plan.out;
  EXPECT_NE(plan.out.find("The split would accept this map."), std::string::npos);

  // -S letters list the tables they add with their source record counts.
  RunResult ext = Db({"plan", src, "-m", map, "-Su"});
  EXPECT_EQ(ext.status, 0) << ext.err;
  EXPECT_NE(ext.out.find("Tables the split flags add"), std::string::npos) << ext.out;
  EXPECT_NE(ext.out.find("  db.protect: "), std::string::npos) << ext.out;

  RunResult json = Db({"plan", src, "-m", map, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out.front(), '{');
  EXPECT_NE(json.out.find("\"accepted\": true"), std::string::npos);
  EXPECT_NE(json.out.find("\"revisions\": " + std::to_string(revs) + ","), std::string::npos) << json.out;
}

TEST_F(PlanCompare, PlanListsEveryRefusalWithItsLine) {
  std::string m = dir / "bad.map";
  Write(m,
        "# lines are counted from 1\n"
        "//depot/main/...\n"
        "bad line\n"
        "//nodepot/x/...\n"
        "//depot/main/none/...\n"
        "//depot/main/t.c\n"
        "//depot/main/...\n"
        "\"//depot/open/...\n"
        "//arch/depot/...\n");
  RunResult r = Db({"plan", src, "-m", m});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const char* expected[] = {
      "line 3: Bad mapping on line 3 of split map:",
      "line 4: Unknown depot 'nodepot'!",
      "line 4: //nodepot/x/... - no such file(s).",
      "line 5: //depot/main/none/... - no such file(s).",
      "line 8: Bad mapping on line 8 of split map:",
      "line 9: Cannot extract from a depot of type 'archive'!",
  };
  for (const char* x : expected) EXPECT_NE(r.out.find(x), std::string::npos) << x << "\n" << r.out;
  // Lines 2 and 6 are shadowed by line 7, which decides every file.
  EXPECT_NE(r.out.find("line 2 //depot/main/...: 0 files, 0 revisions, 0 archive bytes (shadowed by later lines)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("line 6 //depot/main/t.c: 0 files, 0 revisions, 0 archive bytes (shadowed by later lines)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("line 7 //depot/main/...: 14 files, 20 revisions"), std::string::npos) << r.out;

  struct Usage {
    Strings args;
  } usages[] = {{{"plan", src}}, {{"plan", src, "-m", map, "-A", "x"}}, {{"plan", src, "-m", map, "-Sq"}},
                {{"plan", src, "-m", map, "--bogus"}}};
  for (const Usage& u : usages) EXPECT_EQ(Db(u.args).status, 2) << u.args.back();
}

TEST_F(PlanCompare, PlanPreviewsWhatARangeLeavesDangling) {
  // g.c#2 is change 2: cut off by the range, so g.c's head moves to #1.
  RunResult r = Db({"plan", src, "-m", map, "-B", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("heads that move: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("//depot/main/g.c#2 -> #1"), std::string::npos) << r.out;
  // The fixture has no db.revcx; a split target has one. Change 1 holds
  // t.c and other files: a map of t.c alone cuts it.
  EXPECT_NE(r.out.find("changelists that lose revisions to the map: not counted"), std::string::npos) << r.out;
  std::string t = Split("tgt");
  std::string m = dir / "t.map";
  Write(m, "//depot/main/t.c\n");
  r = Db({"plan", t, "-m", m, "-B", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("changelists that lose revisions to the map: 1\n    change 1 leaves //depot/main/"),
            std::string::npos)
      << r.out;
}

TEST_F(PlanCompare, CompareAcceptsACleanTargetAndWritesAManifest) {
  std::string t = Split("tgt");
  std::string manifest = dir / "manifest.txt";
  std::map<std::string, std::string> target = Snapshot(t);
  RunResult r = Db({"compare", src, t, "-m", map, "--manifest", manifest});
  EXPECT_TRUE(Snapshot(t) == target) << "compare changed the target";
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("The target matches."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", 0 problems"), std::string::npos) << r.out;
  std::string m = Read(manifest);
  EXPECT_NE(m.find("table db.rev "), std::string::npos) << m;
  EXPECT_NE(m.find("file depot/main/t.c,v "), std::string::npos) << m;

  // A ranged split: with --rerun its karvex.fix is replayed into a copy
  // and checked; without, the rules find it where a ranged split puts it.
  std::string ranged = Split("ranged", {"-B", "1"});
  r = Db({"compare", src, ranged, "-m", map, "-B", "1"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("karvex.fix: present"), std::string::npos) << r.out;
  r = Db({"compare", src, ranged, "-m", map, "-B", "1", "--rerun"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("karvex.fix: the target with its fix replayed passes"), std::string::npos) << r.out;
  // The same target against the unranged selection differs.
  EXPECT_EQ(Db({"compare", src, ranged, "-m", map}).status, 1);
}

// A target copied elsewhere is proven there by the manifest compare wrote
// of it, without its source: the copy as made matches; then every kind of
// change to the copy is reported, each by its rule, all in one run.
TEST_F(PlanCompare, VerifyProvesACopiedTargetByItsManifest) {
  std::string t = Split("tgt");
  std::string manifest = dir / "manifest.txt";
  ASSERT_EQ(Db({"compare", src, t, "-m", map, "--manifest", manifest}).status, 0);
  std::string elsewhere = dir / "elsewhere", copy = elsewhere + "/copy";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::copy(t, copy, std::filesystem::copy_options::recursive);
  std::map<std::string, std::string> copied = Snapshot(copy);

  RunResult r = Db({"verify", copy, "--manifest", manifest});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  int64_t tables = 0, files = 0;
  for (const std::string& l : Lines(Read(manifest))) {
    tables += l.rfind("table ", 0) == 0;
    files += l.rfind("file ", 0) == 0;
  }
  EXPECT_GT(files, 5);
  EXPECT_TRUE(Contains(r.out, "\nmanifest: " + std::to_string(tables) + " table(s) and " + std::to_string(files) +
                                  " file(s) checked, 0 difference(s)\n"))
      << r.out;
  RunResult j = Db({"verify", "--json", "--manifest=" + manifest, copy});
  EXPECT_EQ(j.status, 0) << j.out << j.err;
  Json doc;
  std::string why;
  ASSERT_TRUE(ParseJson(j.out, &doc, &why)) << why << j.out;
  EXPECT_TRUE(doc["ok"].boolean);
  EXPECT_EQ(doc["manifest"].text, manifest);
  EXPECT_EQ(doc["manifest_tables_checked"].whole, tables);
  EXPECT_EQ(doc["manifest_files_checked"].whole, files);
  EXPECT_TRUE(Snapshot(copy) == copied) << "verify changed the copy";

  // An archive byte, a byte of a table file, a record's field, a record
  // gone, a table file gone, an archive gone, a file added.
  std::string bin = copy + "/depot/main/f.bin,d/1.1", text = Read(bin);
  text[0] ^= 1;
  Write(bin, text);
  Strings change = DumpLines(DumpRoot(copy), "db.change"), desc = DumpLines(DumpRoot(copy), "db.desc");
  ASSERT_FALSE(change.empty());
  ASSERT_FALSE(desc.empty());
  std::string changed = change.front();
  changed.replace(changed.find("@alice@"), 7, "@mallory@");
  Write(dir / "edit.jnl", changed + "\n@dv@" + desc.back().substr(4) + "\n");
  ASSERT_EQ(Db({"replay", copy, dir / "edit.jnl"}).status, 0);
  std::string revcx = Read(copy + "/db.revcx");
  size_t name = revcx.find("//depot/main/", 8192);
  ASSERT_NE(name, std::string::npos);
  revcx[name + 13] ^= 1;
  Write(copy + "/db.revcx", revcx);
  ASSERT_EQ(::unlink((copy + "/db.ticket").c_str()), 0);
  ASSERT_EQ(::unlink((copy + "/depot/main/t.c,v").c_str()), 0);
  Write(copy + "/depot/main/new.txt", "not split\n");
  struct Expect {
    const char* rule;
    std::string line;
  } expected[] = {
      {"table-digest", "manifest: db.change: records digest "},
      {"table-count", "manifest: db.desc: " + std::to_string(desc.size() - 1) + " records, the manifest says " +
                          std::to_string(desc.size())},
      {"table-missing", "manifest: db.ticket: in the manifest, no table file"},
      // The read stops at the table checksum, which verify's own check of
      // the table file reports too.
      {"table-read", "manifest: db.revcx: cannot be read: "},
      {"file-digest", "manifest: file depot/main/f.bin,d/1.1: digest "},
      {"file-extra", "manifest: file depot/main/new.txt: not in the manifest"},
      {"file-missing", "manifest: file depot/main/t.c,v: in the manifest, missing"},
  };
  r = Db({"verify", copy, "--manifest", manifest});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  for (const Expect& x : expected) EXPECT_TRUE(Contains(r.out, "\n" + x.line)) << x.line << "\n" << r.out;
  EXPECT_TRUE(Contains(r.out, " checked, 7 difference(s)\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "\ndb.revcx: ")) << r.out;
  j = Db({"verify", copy, "--json", "--manifest", manifest});
  EXPECT_EQ(j.status, 1);
  ASSERT_TRUE(ParseJson(j.out, &doc, &why)) << why << j.out;
  EXPECT_FALSE(doc["ok"].boolean);
  std::set<std::string> rules;
  for (const Json& p : doc["problems"].items) {
    // verify's own findings on the damaged table file come first.
    if (p["table"].text == "db.revcx" && p["rule"].text.rfind("table-", 0) != 0) continue;
    rules.insert(p["rule"].text);
    EXPECT_TRUE(Contains(r.out, "manifest: " + p["message"].text + "\n")) << p["message"].text;
    bool file = p["rule"].text.rfind("file-", 0) == 0;
    EXPECT_EQ(p[file ? "record" : "table"].IsString(), true) << p["message"].text;
    EXPECT_EQ(p[file ? "table" : "record"].IsNull(), true) << p["message"].text;
  }
  std::set<std::string> want;
  for (const Expect& x : expected) want.insert(x.rule);
  EXPECT_EQ(rules, want) << j.out;

  // --manifest takes a FILE, once.
  EXPECT_EQ(Db({"verify", copy, "--manifest"}).status, 2);
  EXPECT_EQ(Db({"verify", copy, "--manifest", manifest, "--manifest", manifest}).status, 2);
  EXPECT_EQ(Db({"verify", copy, "--manifest="}).status, 2);
  // A manifest that cannot be read stops the command.
  r = Db({"verify", copy, "--manifest", dir / "none.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(Contains(r.err, "none.txt")) << r.err;
}

TEST_F(PlanCompare, CompareCatchesEachCorruption) {
  struct Case {
    const char* name;
    void (*corrupt)(const std::string& target, const std::string& scratch);
    const char* expected;
  };
  static const Case cases[] = {
      {"missing archive",
       [](const std::string& t, const std::string&) { ::unlink((t + "/depot/main/t.c,v").c_str()); },
       "//depot/main/t.c#1: target archive:"},
      {"changed byte",
       [](const std::string& t, const std::string&) {
         std::string p = t + "/depot/main/f.bin,d/1.1";
         std::string s = Read(p);
         s[0] ^= 1;
         Write(p, s);
       },
       "//depot/main/f.bin#1: content "},
      {"missing record",
       [](const std::string& t, const std::string& scratch) {
         Strings lines = DumpLines(DumpRoot(t), "db.change");
         ASSERT_FALSE(lines.empty());
         Write(scratch, "@dv@" + lines.front().substr(4) + "\n");
         EXPECT_EQ(Db({"replay", t, scratch}).status, 0);
       },
       "missing from target [changes in use by the target]: @pv@ 7 @db.change@ 3 "},
      {"extra record",
       [](const std::string& t, const std::string& scratch) {
         Write(scratch, "@pv@ 1 @db.desc@ 999 @an extra description@ \n");
         EXPECT_EQ(Db({"replay", t, scratch}).status, 0);
       },
       "extra in target [derived: the source description of each target changelist]: @pv@ 1 @db.desc@ 999"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string t = Split("tgt" + std::to_string(i++));
    c.corrupt(t, dir / "scratch.jnl");
    RunResult r = Db({"compare", src, t, "-m", map});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_NE(r.out.find("The target differs"), std::string::npos) << c.name;
  }
}

// karvex and the karvex-db commands that take its options read them with
// one grammar: each command line below is accepted by all of them or
// refused by all, with the same message (karvex-db with its usage status).
// The tools get the words after their operands, and again after karvex's
// own command line (-r, -t, -m) in place of the operands.
TEST_F(PlanCompare, KarvexAndTheToolsAcceptAndRefuseTheSameOptions) {
  std::string tgt = Split("tgt");
  struct Row {
    Strings words;
    const char* refusal;  // nullptr: accepted
  } rows[] = {
      {{"-Su"}, nullptr},
      {{"-S", "u"}, "Unexpected arguments."},
      {{"-Sbj", "-Sl"}, nullptr},
      {{"--split-flags=u"}, nullptr},
      {{"--split-flags", "u"}, nullptr},
      {{"-S"}, nullptr},
      {{"-Sq"}, "Invalid Option: -Sq"},
      {{"-Sz"}, "Invalid Option: -Sz"},
      {{"-A1"}, nullptr},
      {{"-A", "1", "-B", "3"}, nullptr},
      {{"--after=1", "--upto", "3"}, nullptr},
      {{"-A", "-5"}, "Option: -A needs a non-negative integer argument."},
      {{"-A", "x"}, "Option: -A needs a non-negative integer argument."},
      {{"-B"}, "Option: -B needs argument."},
      {{"-A", "3", "-B", "2"}, "The change range -A 3 -B 2 is empty"},
      {{"-C", "2"}, "-C<n> must be set to '0' or '1'"},
      {{"-C1"}, nullptr},
      {{"-fl"}, nullptr},
      {{"--force=1"}, "Unexpected arguments."},
      {{"--bogus"}, "Invalid option: --bogus."},
      {{"-q"}, "Invalid option: -q."},
      {{"extra"}, "Unexpected arguments."},
      {{"-z", "--vantle-progress=5", "--vantle-stats"}, nullptr},
      {{"--vantle-progress=x"}, "Option: --vantle-progress needs a non-negative integer argument."},
      {{"-v", "0"}, nullptr},
  };
  int n = 0;
  for (const Row& row : rows) {
    std::string label;
    for (const std::string& w : row.words) label += " " + w;
    std::string leaf = "k";
    leaf += std::to_string(n++);
    Strings line = {"-r", src, "-t", dir / leaf, "-m", map, "-a"};
    line.insert(line.end(), row.words.begin(), row.words.end());
    RunResult k = RunKarvex(line);
    if (row.refusal) {
      EXPECT_NE(k.status, 0) << "karvex" << label;
      EXPECT_TRUE(Contains(k.err, row.refusal)) << "karvex" << label << "\n" << k.err;
    } else {
      EXPECT_EQ(k.status, 0) << "karvex" << label << "\n" << k.err;
    }

    // The split's own line, naming the existing target for the tools.
    Strings own = {"-r", src, "-t", tgt, "-m", map, "-a"};
    own.insert(own.end(), row.words.begin(), row.words.end());
    const Strings operands[] = {{"plan", src, "-m", map}, {"compare", src, tgt, "-m", map}, {"check", tgt}};
    for (const Strings& first : operands) {
      for (bool karvexLine : {false, true}) {
        Strings args = first;
        if (karvexLine) args.resize(1);
        const Strings& rest = karvexLine ? own : row.words;
        args.insert(args.end(), rest.begin(), rest.end());
        RunResult r = Db(args);
        std::string what = first[0] + (karvexLine ? " (karvex's line)" : "") + label;
        if (row.refusal) {
          EXPECT_EQ(r.status, 2) << what << "\n" << r.err;
          EXPECT_TRUE(Contains(r.err, row.refusal)) << what << "\n" << r.err;
          EXPECT_TRUE(Contains(r.err, "Usage: karvex-db " + first[0])) << what << "\n" << r.err;
        } else {
          EXPECT_NE(r.status, 2) << what << "\n" << r.out << r.err;
          EXPECT_FALSE(Contains(r.err, "Usage:")) << what << "\n" << r.err;
        }
      }
    }
  }

  // A root named both as an operand and by its option is ambiguous.
  RunResult r = Db({"plan", src, "-r", tgt, "-m", map});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.err, "The source root is given twice: as " + src + " and by -r.")) << r.err;
  // The commands' own text options are read once.
  r = Db({"compare", src, tgt, "-m", map, "--manifest", dir / "a", "--manifest=" + (dir / "b")});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.err, "Option --manifest may be given once.")) << r.err;
  // -h anywhere is the command's help, -V karvex's version.
  r = Db({"plan", src, "-m", map, "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(r.out, "Usage: karvex-db plan SOURCE")) << r.out;
  r = Db({"check", tgt, "-V"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Contains(r.out, "Rev. KARVEX/")) << r.out;
  // --explain, as in karvex: the help texts and the usage line, refused.
  r = Db({"plan", src, "-m", map, "--explain", "--json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(Contains(r.err, "--json: write the plan as one JSON object.")) << r.err;
}

// A range that holds no change of the source is accepted (status 0) by the
// split and the plan alike, and both say so and name the highest change.
// The source gets change 9 after 1 to 4: a range in the gap between them
// holds no change although its lower bound is below the highest.
TEST_F(PlanCompare, ARangeThatSelectsNoChangeIsWarnedAbout) {
  std::string gap = dir / "gap";
  std::string extra = dir / "change9.jnl";
  Write(extra,
        "@pv@ 7 @db.change@ 9 9 @ws1@ @alice@ 1700000009 1 @later@ @//depot/...@ @@ @@ 1700000009 1700000009 @@ \n"
        "@pv@ 1 @db.desc@ 9 @later@ \n");
  ReplayFixtures(gap, {"lbr_source.jnl"});
  ASSERT_EQ(Db({"replay", gap, extra}).status, 0);
  struct Case {
    Strings range;
    const char* warning;  // nullptr: none
  } cases[] = {
      {{"-A", "9"}, "The change range -A 9 selects no change of the source: its highest change is 9."},
      {{"-A", "99"}, "The change range -A 99 selects no change of the source: its highest change is 9."},
      {{"-A", "4", "-B", "8"}, "The change range -A 4 -B 8 selects no change of the source: its highest change is 9."},
      {{"-A", "4", "-B", "9"}, nullptr},
      {{"-A", "3", "-B", "8"}, nullptr},
      {{"-B", "1"}, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string label = c.range[0] + " " + c.range[1] + (c.range.size() > 2 ? " " + c.range[2] + " " + c.range[3] : "");
    std::string leaf = "t";
    leaf += std::to_string(n++);
    Strings args = {"-r", gap, "-t", dir / leaf, "-m", map, "-a"};
    args.insert(args.end(), c.range.begin(), c.range.end());
    RunResult k = RunKarvex(args);
    EXPECT_EQ(k.status, 0) << label << "\n" << k.err;
    Strings plan = {"plan", gap, "-m", map};
    plan.insert(plan.end(), c.range.begin(), c.range.end());
    RunResult p = Db(plan);
    EXPECT_EQ(p.status, 0) << label << "\n" << p.out << p.err;
    EXPECT_TRUE(Contains(p.out, "The split would accept this map.")) << p.out;
    if (!c.warning) {
      EXPECT_FALSE(Contains(k.err, "selects no change")) << label << "\n" << k.err;
      EXPECT_FALSE(Contains(p.out, "selects no change")) << label << "\n" << p.out;
      continue;
    }
    EXPECT_TRUE(Contains(k.err, std::string("karvex warning:\n\t") + c.warning)) << label << "\n" << k.err;
    EXPECT_TRUE(Contains(p.out, std::string("Warning: ") + c.warning)) << label << "\n" << p.out;
    plan.push_back("--json");
    p = Db(plan);
    EXPECT_TRUE(Contains(p.out, std::string("\"warnings\": [\n    \"") + c.warning)) << p.out;
  }
}

// A split whose steps make a wrong record makes it again when compare
// re-runs it: a faulty split is modelled by a karvex that runs the real one
// and then plants the fault into its target, installed beside a copy of
// karvex-db (whose --rerun runs the karvex of its own directory). The
// rules catch each fault and name the rule; the re-run compares the
// tables equal. A changed archive byte is no table fault: the archive
// check, which both modes run, catches it in both.
TEST_F(PlanCompare, RulesCatchWhatARerunOfAFaultySplitRepeats) {
  // A clean split shows the records the faults are made from.
  std::string clean = Split("clean");
  std::string dump = DumpRoot(clean);
  auto first = [&](const char* table, const std::string& has) {
    for (const std::string& l : DumpLines(dump, table))
      if (l.find(has) != std::string::npos) return l;
    ADD_FAILURE() << table << " has no record with " << has;
    return std::string();
  };
  auto replaced = [](std::string line, const std::string& from, const std::string& to) {
    size_t at = line.find(from);
    if (at != std::string::npos) line.replace(at, from.size(), to);
    return line;
  };
  auto deleted = [](const std::string& pv) { return "@dv@" + pv.substr(4); };
  std::string t3 = first("db.rev", "@//depot/main/t.c@ 3 "), t2 = first("db.rev", "@//depot/main/t.c@ 2 ");
  std::string change = first("db.change", "@db.change@ 2 ");
  std::string storage = first("db.storage", "@db.storage@ ");
  // After the archive file, revision and type: the reference count.
  std::string storageType = Words(storage).at(5), storageCount = Words(storage).at(6);

  // A second source with protections, split with -Su, for the renumbering.
  std::string src2 = dir / "src2";
  std::filesystem::copy(src, src2, std::filesystem::copy_options::recursive);
  Write(dir / "protect.jnl",
        "@pv@ 6 @db.protect@ 0 0 @alice@ @*@ 31 0 @//depot/main/...@ @@ 0 \n"
        "@pv@ 6 @db.protect@ 1 0 @bob@ @*@ 31 0 @//depot/old/...@ @@ 0 \n"
        "@pv@ 6 @db.protect@ 2 0 @carol@ @*@ 31 0 @//depot/main/a/...@ @@ 0 \n");
  ASSERT_EQ(Db({"replay", src2, dir / "protect.jnl"}).status, 0);

  struct Case {
    const char* name;
    std::string fault;  // journal lines planted into the split's target
    std::string expected;
    bool rerunMisses;   // the re-run of the faulty split repeats the fault
    bool extended;      // split src2 with -Su
    std::string script = std::string();  // shell lines run on the target ($t) after the journal
  };
  const Case cases[] = {
      {"selected record missing", deleted(t2) + "\n",
       "missing from target [selected by map on REdfile and range on REchange]: " + t2, true, false},
      {"unselected record present", replaced(t2, "@//depot/main/t.c@", "@//depot/old/t.c@") + "\n",
       "extra in target [selected by map on REdfile and range on REchange]: @pv@ 10 @db.rev@ @//depot/old/t.c@", true,
       false},
      {"record changed in one field", replaced(t2, " 1700000000 ", " 1700000009 ") + "\n",
       "changed [selected by map on REdfile and range on REchange]: expected " + t2, true, false},
      {"wrong head", replaced(t2, "@db.rev@", "@db.revhx@") + "\n",
       "changed [derived: highest target revision of each file, not deleting]: expected " +
           replaced(t3, "@db.rev@", "@db.revhx@"),
       true, false},
      {"missing db.revcx entry", "@dv@ 1 @db.revcx@ 1 @//depot/main/t.c@ 1 0 \n",
       "missing from target [derived: per change and file of the target's db.rev, its lowest revision]: "
       "@pv@ 1 @db.revcx@ 1 @//depot/main/t.c@ 1 0",
       true, false},
      {"extra db.revcx entry", "@pv@ 1 @db.revcx@ 7 @//depot/main/t.c@ 1 0 \n",
       "extra in target [derived: per change and file of the target's db.rev, its lowest revision]", true, false},
      {"changelist missing", deleted(change) + "\n", "missing from target [changes in use by the target]: " + change,
       true, false},
      {"changelist extra", replaced(change, "@db.change@ 2 2 ", "@db.change@ 77 77 ") + "\n",
       "extra in target [changes in use by the target]: @pv@ 7 @db.change@ 77 77 ", true, false},
      {"storage count off by one",
       replaced(storage, " " + storageType + " " + storageCount + " ",
                " " + storageType + " " + std::to_string(std::stoi(storageCount) + 1) + " ") + "\n",
       // The date the rebuild stamps is shown as 0.
       "changed [derived: references of the target's db.revsh/db.revtx/db.revsx/db.revux]: expected " +
           storage.substr(0, storage.find(" @@ ") + 4) + "0 ",
       false, false},
      {"renumbered sequence with a gap",
       "@dv@ 6 @db.protect@ 1 0 @carol@ @*@ 31 0 @//depot/main/a/...@ @@ 0 \n"
       "@pv@ 6 @db.protect@ 2 0 @carol@ @*@ 31 0 @//depot/main/a/...@ @@ 0 \n",
       "extra in target [selected by map]: @pv@ 6 @db.protect@ 2 ", true, true},
      // The re-run has no archives of its own: both modes read the target's
      // archives against the source's, and both catch this one.
      {"changed archive byte", "",
       " revisions with content checked, 1 problem\n  db.rev //depot/main/f.bin#1: content ", true, false,
       "f=\"$t/depot/main/f.bin,d/1.1\"; [ -f \"$f\" ] && printf Z | dd of=\"$f\" bs=1 count=1 conv=notrunc 2>/dev/null\n"},
  };
  std::string fake = dir / "fake";
  std::filesystem::create_directories(fake);
  std::filesystem::copy_file(BinPath("karvex-db"), fake + "/karvex-db");
  Write(fake + "/karvex",
        "#!/bin/sh\n\"" + BinPath("karvex") + "\" \"$@\" || exit $?\n"
        "prev=; for a in \"$@\"; do [ \"$prev\" = -t ] && t=$a; prev=$a; done\n"
        "[ -s \"" + fake + "/fault.jnl\" ] && { \"" + fake + "/karvex-db\" replay \"$t\" \"" + fake +
            "/fault.jnl\" > /dev/null || exit 1; }\n"
        ". \"" + fake + "/fault.sh\"\nexit 0\n");
  std::filesystem::permissions(fake + "/karvex", std::filesystem::perms::owner_all);
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(fake + "/fault.jnl", c.fault);
    Write(fake + "/fault.sh", c.script);
    std::string root = c.extended ? src2 : src, t = dir / ("faulty" + std::to_string(i++));
    Strings split = {fake + "/karvex", "-r", root, "-t", t, "-m", map};
    Strings compare = {fake + "/karvex-db", "compare", root, t, "-m", map};
    if (c.extended) {
      split.push_back("-Su");
      compare.push_back("-Su");
    }
    RunResult s = RunProgram(split, "", {"QXDEBUG=dbopen.nofsync=1"});
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    RunResult r = RunProgram(compare);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.expected << "\n" << r.out;
    // The tables are checked on worker threads: one worker and four print
    // the same report.
    for (const char* jobs : {"karvex.jobs=1", "karvex.jobs=4"}) {
      RunResult w = RunProgram(compare, "", {std::string("QXDEBUG=") + jobs});
      EXPECT_EQ(w.status, r.status) << jobs;
      EXPECT_EQ(w.out, r.out) << jobs;
    }
    compare.push_back("--rerun");
    RunResult rerun = RunProgram(compare);
    if (c.rerunMisses) {
      EXPECT_NE(rerun.out.find(" tables equal, 0 differ"), std::string::npos) << rerun.out << rerun.err;
      if (!c.script.empty()) {
        EXPECT_NE(rerun.out.find(c.expected), std::string::npos) << rerun.out;
      }
    } else {
      EXPECT_EQ(rerun.status, 1) << rerun.out;
    }
  }
}

// Clean splits of the e2e fixtures (without archives, so -a) compare equal
// under the rules: each case order, a range, review slicing, every letter
// (-SA) alone, with a range and with review slicing.
TEST(CompareRules, CleanTargetsOfTheFixturesCompareEqual) {
  struct Case {
    const char* name;
    Strings fixtures;
    const char* order;  // case order of the replayed tables
    std::string map;
    Strings args;
    bool archives = false;  // an archive tree: the split copies it and rebuilds storage (no -a)
  };
  const std::string mainMap = "//depot/main/...\n//depot/rel/...\n-//depot/main/x.bin\n\"//streams/main/...\"\n";
  const std::string demoMap = Read(FixturePath("demo.map"));
  const Strings demo = {"demo_source.jnl", "demo_archives.jnl", "demo_extended.jnl", "demo_vantle.jnl"};
  const Case cases[] = {
      {"case order 0", {"case_names.jnl"}, "0", "//depot/main/...\n", {}},
      {"case order 1", {"case_names.jnl"}, "1", "//depot/main/...\n", {}},
      {"case order 2", {"case_names.jnl"}, "2", "//depot/main/...\n", {}},
      {"range", {"consistency_source.jnl"}, "1", "//depot/a/...\n", {"-A", "1", "-B", "5"}},
      {"review slicing", {"core_source.jnl", "vantle_data.jnl"}, "1", mainMap, {"-z"}},
      {"every letter", {"core_source.jnl", "extended_source.jnl"}, "1", mainMap, {"-SA"}},
      {"every letter, case order 0, a range", demo, "0", demoMap, {"-SA", "-A", "3", "-B", "15"}},
      {"every letter and review slicing", demo, "1", demoMap, {"-SA", "-z"}},
      // The storage rebuild: shelved files whose type expands keywords get
      // a storage record with an empty digest and no index entry.
      {"archives, shelved files", demo, "1", demoMap, {"-Ss"}, true},
      {"archives, every letter", demo, "1", demoMap, {"-SA"}, true},
      {"archives, every letter, a range, review slicing", demo, "1", demoMap, {"-SA", "-A", "5", "-B", "18", "-z"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string src = dir / "src", tgt = dir / "tgt", map = dir / "split.map";
    for (const std::string& f : c.fixtures)
      ASSERT_EQ(Db({"replay", "-C", c.order, src, FixturePath(f.c_str())}).status, 0) << f;
    if (c.archives) MakeArchives(src);
    Write(map, c.map);
    Strings split = {"-r", src, "-t", tgt, "-m", map};
    if (!c.archives) split.push_back("-a");
    split.insert(split.end(), c.args.begin(), c.args.end());
    RunResult s = RunKarvex(split);
    ASSERT_EQ(s.status, 0) << s.out << s.err;
    Strings compare = {"compare", src, tgt, "-m", map};
    if (!c.archives) compare.push_back("-a");
    compare.insert(compare.end(), c.args.begin(), c.args.end());
    RunResult r = Db(compare);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("The target matches."), std::string::npos) << r.out;
  }
}

// Have, working and labelled-file records are checked both ways: a record
// deleted from the target is missing (the split chose it through a client
// or label the target took, and the map), and one of a label the target did
// not take is extra.
TEST(CompareRules, HaveWorkingAndLabelRecordsAreCheckedBothWays) {
  TempDir dir;
  std::string src = dir / "src", tgt = dir / "tgt", map = FixturePath("demo.map");
  ReplayFixtures(src, {"demo_source.jnl", "demo_archives.jnl", "demo_extended.jnl"});
  const Strings letters = {"-a", "-Swl"};
  Strings split = {"-r", src, "-t", tgt, "-m", map};
  split.insert(split.end(), letters.begin(), letters.end());
  ASSERT_EQ(RunKarvex(split).status, 0);
  Strings compare = {"compare", src, tgt, "-m", map};
  compare.insert(compare.end(), letters.begin(), letters.end());
  ASSERT_EQ(Db(compare).status, 0);
  std::string dump = DumpRoot(tgt);
  auto first = [&](const char* table) {
    Strings lines = DumpLines(dump, table);
    if (lines.empty()) ADD_FAILURE() << table << " is empty";
    return lines.empty() ? std::string() : lines.front();
  };
  auto deleted = [](const std::string& pv) { return "@dv@" + pv.substr(4); };
  std::string have = first("db.have"), working = first("db.working"), label = first("db.label");
  std::string untaken = label;
  untaken.replace(untaken.find("@db.label@ @") + 12, 0, "zz");
  struct Case {
    const char* name;
    std::string fault;
    std::string expected;
  };
  const std::string haveRule = "[by client view on HAcfile (a client taken) and map on HAdfile]: ";
  const std::string workingRule = "[by client view on WOcfile (a client taken) and map on WOdfile]: ";
  const std::string labelRule = "[by label taken on LAname and map on LAfile]: ";
  const Case cases[] = {
      {"have record missing", deleted(have), "missing from target " + haveRule + have},
      {"working record missing", deleted(working), "missing from target " + workingRule + working},
      {"labelled file missing", deleted(label), "missing from target " + labelRule + label},
      {"labelled file of a label not taken", untaken, "extra in target " + labelRule + untaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = dir / "copy";
    std::filesystem::remove_all(copy);
    std::filesystem::copy(tgt, copy, std::filesystem::copy_options::recursive);
    Write(dir / "fault.jnl", c.fault + "\n");
    ASSERT_EQ(Db({"replay", copy, dir / "fault.jnl"}).status, 0);
    Strings args = {"compare", src, copy, "-m", map};
    args.insert(args.end(), letters.begin(), letters.end());
    RunResult r = Db(args);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(Contains(r.out, c.expected + "\n")) << r.out;
  }
}

// With jobs (-Sj) the word index of the target's job texts is derived from
// them: a word the index lacks and one no text holds are both found.
TEST(CompareRules, JobWordsAreDerivedFromTheTargetsJobTexts) {
  TempDir dir;
  std::string src = dir / "src", tgt = dir / "tgt", map = dir / "split.map";
  ReplayFixtures(src, {"core_source.jnl", "extended_source.jnl"});
  Write(map, "//depot/main/...\n");
  ASSERT_EQ(RunKarvex({"-r", src, "-t", tgt, "-m", map, "-a", "-Sj"}).status, 0);
  Strings words = DumpLines(DumpRoot(tgt), "db.ixtext");
  ASSERT_GT(words.size(), 2u);
  ASSERT_EQ(Db({"compare", src, tgt, "-m", map, "-a", "-Sj"}).status, 0);
  std::string extra = words.front();
  extra.replace(extra.find("@db.ixtext@ @") + 13, 0, "zz");
  Write(dir / "fault.jnl", "@dv@" + words[1].substr(4) + "\n" + extra + "\n");
  ASSERT_EQ(Db({"replay", tgt, dir / "fault.jnl"}).status, 0);
  RunResult r = Db({"compare", src, tgt, "-m", map, "-a", "-Sj"});
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string rule = " [derived: the words of the target's job texts]: ";
  EXPECT_TRUE(Contains(r.out, "missing from target" + rule + words[1] + "\n")) << r.out;
  EXPECT_TRUE(Contains(r.out, "extra in target" + rule + extra + "\n")) << r.out;
}

}  // namespace

namespace {

// consistency_source.jnl split with -A 1 -B 5 (see tests/e2e/consistency_test.cc
// for its faults): the integration into b.c#1 comes from a.c#1, outside the
// range (check 4), and the one from A.c names b.c#3, which does not exist
// (check 5). The root has no archive tree, so the split runs with -a.
class RangedPlanCompare : public ::testing::Test {
 protected:
  void SetUp() override {
    ReplayFixtures(dir / "src", {"consistency_source.jnl"});
    Write(dir / "split.map", "//depot/a/...\n");
  }
  TempDir dir;
};

TEST_F(RangedPlanCompare, PlanPreviewsTheFixAndCompareReplaysIt) {
  RunResult plan = Db({"plan", dir / "src", "-m", dir / "split.map", "-A", "1", "-B", "5"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  for (const char* x : {"integrations from revisions outside the range (check 4): 1\n"
                        "    //depot/a/b.c#1 from //depot/a/a.c#1\n",
                        "integrations into revisions outside the range (check 5): 1\n"
                        "    //depot/a/b.c#3 from //depot/a/A.c#2\n"})
    EXPECT_NE(plan.out.find(x), std::string::npos) << x << plan.out;

  RunResult r = RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", dir / "split.map", "-a", "-A", "1", "-B", "5"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Strings compare = {"compare", dir / "src", dir / "tgt", "-m", dir / "split.map", "-A", "1", "-B", "5", "--rerun"};
  RunResult c = Db(compare);
  EXPECT_NE(c.out.find("karvex.fix: the target with its fix replayed passes the consistency checks"),
            std::string::npos)
      << c.out << c.err;
  // Without its archives and storage records (-a) the target is not a
  // finished one: compare says so.
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("missing from target: @pv@ 1 @db.counters@ @storage_top@"), std::string::npos) << c.out;

  // A fix file that repairs nothing leaves the checks' findings.
  std::string fix = Read(dir / "tgt/karvex.fix");
  Write(dir / "tgt/karvex.fix", fix.substr(0, fix.find('\n') + 1));
  c = Db(compare);
  EXPECT_NE(c.out.find("karvex.fix: 6 inconsistencies remain after replaying it: check 0: 1; check 1: 1; "
                       "check 4: 1; check 5: 1; check 17: 1; check 24: 1;"),
            std::string::npos)
      << c.out;
  ::unlink((dir / "tgt/karvex.fix").c_str());
  c = Db(compare);
  EXPECT_NE(c.out.find("karvex.fix: missing from the target"), std::string::npos) << c.out;
}

}  // namespace

namespace {

// plan_dangling.jnl split with -A 2 (changes 1 and 2 fall outside) and a
// map of //depot/... and the forms depot //spec/.... Of its integration
// records, three come from revisions outside the range, three go into
// revisions that do not exist, one does both, one goes into and one comes
// from //spec/users/alice.user#1 (outside the range, but a forms depot's
// file, which the checks pass over), and one is whole.
TEST(PlanDangling, PlanCountsWhatKarvexFixDeletesOnceWithItsExemptions) {
  TempDir dir;
  ReplayFixtures(dir / "src", {"plan_dangling.jnl"});
  Write(dir / "split.map", "//depot/...\n//spec/...\n");
  RunResult plan = Db({"plan", dir / "src", "-m", dir / "split.map", "-A", "2"});
  ASSERT_EQ(plan.status, 0) << plan.out << plan.err;
  RunResult r = RunKarvex({"-r", dir / "src", "-t", dir / "tgt", "-m", dir / "split.map", "-a", "-A", "2"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // What the fix file deletes, as the plan names an integration record.
  Strings deleted;
  for (const std::string& line : Lines(Read(dir / "tgt/karvex.fix"))) {
    if (line.rfind("@dv@ 1 @db.integed@ ", 0) != 0) continue;
    Strings w = DumpWords(line, "db.integed");
    ASSERT_GE(w.size(), 6u) << line;
    deleted.push_back(w[0] + "#" + w[5] + " from " + w[1] + "#" + w[3]);
  }
  EXPECT_EQ(deleted.size(), 7u) << Read(dir / "tgt/karvex.fix");
  for (const std::string& d : deleted) EXPECT_FALSE(Contains(d, "//spec/")) << d;

  // The plan's counts per check are the checks' own on the target, and add
  // up to the deletes; every record it names is one of them.
  RunResult check = Db({"check", dir / "tgt"});
  struct Count {
    int check;
    const char* plan;
    int64_t expected;
  } counts[] = {{4, "integrations from revisions outside the range (check 4): ", 4},
                {5, "integrations into revisions outside the range (check 5): ", 3}};
  int64_t total = 0;
  for (const Count& c : counts) {
    size_t at = plan.out.find(c.plan);
    ASSERT_NE(at, std::string::npos) << c.plan << plan.out;
    int64_t n = std::stoll(plan.out.substr(at + std::strlen(c.plan)));
    EXPECT_EQ(n, c.expected) << plan.out;
    std::string checked = "check " + std::to_string(c.check) + " db.integed/db.rev: " + std::to_string(n) +
                          " inconsistencies\n";
    EXPECT_TRUE(Contains(check.out, checked)) << checked << check.out;
    total += n;
    // The examples follow the count line, indented.
    std::istringstream rest(plan.out.substr(plan.out.find('\n', at) + 1));
    std::string example;
    while (std::getline(rest, example) && example.rfind("    ", 0) == 0) {
      std::string named = example.substr(4);
      EXPECT_NE(std::find(deleted.begin(), deleted.end(), named), deleted.end()) << named;
    }
  }
  EXPECT_EQ(total, static_cast<int64_t>(deleted.size()));
}

}  // namespace
