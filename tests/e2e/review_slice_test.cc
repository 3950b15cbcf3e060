// Review-data slicing (-z) through the real karvex, on a root built from the
// core fixture plus review data: the Vantle keys and index entries kept, the
// change list, the review log and the statistics, byte for byte. Every run
// checks that the source root is left as it was.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e.h"

namespace {

class ReviewSlice : public ::testing::Test {
 protected:
  void SetUp() override {
    src = dir / "src";
    tgt = dir / "tgt";
    ReplayFixtures(src, {"core_source.jnl", "vantle_data.jnl"});
    before = Snapshot(src);
    WriteFileText(dir / "split.map", "//depot/main/...\n//depot/rel/...\n-//depot/main/x.bin\n\"//streams/main/...\"\n");
  }
  void TearDown() override { EXPECT_TRUE(Snapshot(src) == before) << "the source root was modified"; }

  RunResult Split(std::vector<std::string> extra, bool skipArchive = true) {
    std::vector<std::string> args = {"-r", src, "-t", tgt, "-m", dir / "split.map"};
    if (skipArchive) args.push_back("-a");
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKarvex(args);
  }
  // The keys (first field) of a table's records in the target.
  std::string Keys(const std::string& table) {
    std::string out;
    for (const std::string& line : DumpLines(DumpRoot(tgt), table)) {
      std::string tag = "@" + table + "@ ";
      std::string rest = line.substr(line.find(tag) + tag.size());
      out += rest.substr(0, rest.find(' ')) + "\n";
    }
    return out;
  }

  TempDir dir;
  std::string src, tgt;
  std::map<std::string, std::string> before;
};

const char kHeader[] =
    "# Karvex extracted changes for Vantle\n# Total changes: %d\n# Pending: 0\n# Shelved: 0\n#\n"
    "# Format: <change_number> <type>\n# Types: S=submitted, P=pending, H=shelved\n\n";

std::string Header(int changes) {
  char buf[256];
  snprintf(buf, sizeof buf, kHeader, changes);
  return buf;
}

TEST_F(ReviewSlice, KeepsWhatConcernsExtractedChanges) {
  WriteFileText(dir / "vantle.log", "an earlier run\n");
  RunResult r = Split({"-z", "--vantle-changes=" + dir / "changes.txt", "--vantle-log", dir / "vantle.log",
                       "--vantle-stats"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;

  // Progress: the review steps where the run places them, the change list
  // after the split.
  const char* steps[] = {
      "-- Extracting changelists --\n",
      "-- Building Vantle review set --\n  Review set complete: 2 reviews kept from 4 scanned\n"
      "-- Extracting traits/attributes --\n",
      "-- Extracting exclusive locks --\n-- Extracting Vantle keys --\n"
      "  Vantle key extraction complete: kept=11 skipped=13 (non-vantle=1)\n"
      "-- Extracting Vantle indexes --\n"
      "  Processing deferred activity records: 2 buffered, 1 activity keys tracked\n"
      "  Deferred activity records: kept=1 skipped=1\n"
      "  Vantle index extraction complete: kept=14 skipped=11 (non-vantle=3)\n"
      "Writing Vantle change list...\nCollected 7 changes for Vantle filtering\nDone.\n",
  };
  size_t at = 0;
  for (const char* s : steps) {
    size_t found = r.out.find(s, at);
    ASSERT_NE(found, std::string::npos) << s << "\n---\n" << r.out;
    at = found;
  }

  EXPECT_EQ(r.err,
            "karvex info:\n\tVantle slice enabled: will filter Vantle data by extracted changes.\n"
            "karvex info:\n\tVantle slice complete: changes=7 reviews=2 kept=11 skipped=13\n"
            "\nVantle slice summary:\n  Changes collected: 7\n  Reviews: processed=4 kept=2 skipped=2\n"
            "  Keys: processed=24 kept=11 skipped=13\n  Indexes: processed=25 kept=14 skipped=11\n");

  EXPECT_EQ(ReadFileText(dir / "changes.txt"), Header(7) + "1 S\n5 S\n7 S\n9 S\n10 S\n12 S\n14 S\n");
  EXPECT_EQ(ReadFileText(dir / "vantle.log"),
            "an earlier run\n"
            "Review set building complete: 7 changes, 2 reviews kept (processed=4, skipped=2)\n"
            "\n=== Vantle Slice Summary ===\nChanges collected: 7\n  Pending: 0\n  Shelved: 0\n"
            "Reviews: processed=4 kept=2 skipped=2\nUsers kept: 4\nGroups kept: 1\nProjects kept: 1\n"
            "Workflows kept: 1\nActivities tracked: 1\nKeys: processed=24 kept=11 skipped=13\n"
            "Indexes: processed=25 kept=14 skipped=11\nBad records: 0\n=== End Summary ===\n");

  // Non-Vantle keys are not written; the workflow of the kept project is.
  EXPECT_EQ(Keys("db.nameval"),
            "@vantle-activity-1@\n@vantle-comment-1@\n@vantle-comment-2@\n@vantle-group-devs@\n"
            "@vantle-project-proj1@\n@vantle-review-100@\n@vantle-review-103@\n@vantle-user-bob@\n"
            "@vantle-user-carol@\n@vantle-user-gina@\n@vantle-workflow-wf1@\n");
  std::vector<std::string> ix = DumpLines(DumpRoot(tgt), "db.ixtext");
  std::string entries;
  for (const std::string& line : ix) entries += line.substr(line.find("@db.ixtext@ ") + 12) + "\n";
  EXPECT_EQ(entries,
            "@12@ 1003 @vantle-activity-1@ \n@12@ 1301 @x@ \n@alpha@ 1001 @vantle-activity-1@ \n"
            "@bob@ 1201 @v@ \n@misc@ 1202 @v@ \n@other@ 1101 @v@ \n@p@ 1601 @vantle-project-proj1@ \n"
            "@r@ 1801 @other@ \n@r@ 1801 @vantle-review-103@ \n@reviews/100@ 1101 @v@ \n"
            "@user-carol@ 1202 @v@ \n@w@ 1302 @vantle-review-100@ \n@w@ 1303 @anything@ \n"
            "@wf@ 1701 @vantle-workflow-wf1@ \n");
}

// -v (any level) puts the filter log on standard error too.
TEST_F(ReviewSlice, VerboseLogGoesToStandardError) {
  RunResult r = Split({"-z", "-v", "1", "--vantle-progress=1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Review scan: processed=1 kept=1 skipped=0\nReview scan: processed=2 kept=1 skipped=1\n"),
            std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Review set building complete: 7 changes, 2 reviews kept (processed=4, skipped=2)\n"),
            std::string::npos);
  EXPECT_EQ(r.out.find("Writing Vantle change list"), std::string::npos);  // no change list asked
}

TEST_F(ReviewSlice, NoChangeExtracted) {
  RunResult r = Split({"-z", "-A", "100", "--vantle-changes", dir / "changes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFileText(dir / "changes.txt"), Header(0));
  EXPECT_NE(r.out.find("  Review set complete: 0 reviews kept from 4 scanned\n"), std::string::npos);
  // Only the entries that name no review, change or name are kept.
  EXPECT_EQ(Keys("db.nameval"), "");
  EXPECT_NE(r.out.find("Collected 0 changes for Vantle filtering\nRunning post-split actions...\n"),
            std::string::npos) << r.out;
}

// The change list cannot be written: the run stops after the database,
// which is complete, and before the archives.
TEST_F(ReviewSlice, ChangeListInAMissingDirectory) {
  RunResult r = Split({"-z", "--vantle-changes", dir / "no/such/dir/changes.txt", "--vantle-stats"},
                      /*skipArchive=*/false);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("\tFailed to open change list file\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Vantle slice complete"), std::string::npos);
  EXPECT_EQ(r.out.find("Done."), std::string::npos);
  EXPECT_NE(Keys("db.nameval").find("@vantle-review-100@"), std::string::npos);
  // The stopped run leaves its target marked incomplete.
  std::map<std::string, std::string> files = Snapshot(tgt);
  EXPECT_EQ(files.count("karvex.incomplete"), 1u);
  for (const auto& [path, content] : files) {
    if (path == "karvex.incomplete") continue;
    EXPECT_EQ(path.rfind("db.", 0), 0u) << path << " was extracted";
  }
}

// A source without review tables: each step says so and the split goes on.
TEST_F(ReviewSlice, SourceWithoutReviewTables) {
  ASSERT_EQ(unlink((src + "/db.nameval").c_str()), 0);
  ASSERT_EQ(unlink((src + "/db.ixtext").c_str()), 0);
  before = Snapshot(src);
  RunResult r = Split({"-z", "--vantle-changes", dir / "changes.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-- Building Vantle review set --\n  No db.nameval found, skipping review set build\n"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("-- Extracting Vantle keys --\n  No db.nameval found, skipping Vantle key extraction\n"
                       "-- Extracting Vantle indexes --\n  No db.ixtext found, skipping Vantle index extraction\n"),
            std::string::npos) << r.out;
  EXPECT_EQ(ReadFileText(dir / "changes.txt"), Header(7) + "1 S\n5 S\n7 S\n9 S\n10 S\n12 S\n14 S\n");
}

// In an extended run the shelved changes reach the change list: change 16,
// pending with shelved files, as pending ("P"), change 17 of
// review_shelved.jnl, submitted and shelved, as shelved ("H"); the whole
// copy of db.nameval that -Sd makes leaves the review keys to the review
// slicing: only the non-review keys come with it.
TEST_F(ReviewSlice, ExtendedRunHandsShelvedChangesAndKeepsReviewKeysFiltered) {
  ReplayFixtures(src, {"extended_source.jnl", "review_shelved.jnl"});
  before = Snapshot(src);
  RunResult core = Split({"-z"});
  ASSERT_EQ(core.status, 0) << core.err;
  std::string coreKeys = Keys("db.nameval");
  ASSERT_EQ(system(("rm -rf '" + tgt + "'").c_str()), 0);

  RunResult r = Split({"-z", "-Sds", "--vantle-changes", dir / "changes.txt"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_NE(r.out.find("-- Extracting changelists --\n"), std::string::npos);
  EXPECT_LT(r.out.find("-- Building Vantle review set --"), r.out.find("-- Extracting traits/attributes --"));
  EXPECT_LT(r.out.find("-- Extracting server specs --"), r.out.find("-- Extracting Vantle keys --"));
  std::string changes = ReadFileText(dir / "changes.txt");
  for (const char* line : {"\n1 S\n", "\n16 P\n", "\n17 H\n"})
    EXPECT_NE(changes.find(line), std::string::npos) << line << changes;
  EXPECT_NE(changes.find("# Shelved: 2\n"), std::string::npos) << changes;
  EXPECT_EQ(Keys("db.nameval"), "@app.setting@\n@key1@\n" + coreKeys);
}

// karvex-db compare --rerun re-derives the selection with the review slicing when
// told -z: the sliced review keys and index entries are then expected.
TEST_F(ReviewSlice, CompareTakesTheReviewSlicing) {
  ASSERT_EQ(Split({"-z"}).status, 0);
  auto compare = [&](std::vector<std::string> extra) {
    std::vector<std::string> argv = {BinPath("karvex-db"), "compare", src, tgt, "-m", dir / "split.map", "--rerun"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return RunProgram(argv);
  };
  // The target was split with -a: compare reports its missing storage
  // records either way; only the tables' verdict changes with -z.
  RunResult with = compare({"-z"});
  EXPECT_NE(with.out.find("  db.nameval                   11 records, equal\n"), std::string::npos) << with.out;
  EXPECT_NE(with.out.find("  db.ixtext                    14 records, equal\n"), std::string::npos) << with.out;
  RunResult without = compare({});
  EXPECT_EQ(without.status, 1);
  EXPECT_NE(without.out.find("  db.nameval                    0 expected, 11 in target: 11 differences\n"),
            std::string::npos) << without.out;
}

// Review options without -z change nothing.
TEST_F(ReviewSlice, OptionsWithoutSlicing) {
  RunResult r = Split({"--vantle-changes", dir / "changes.txt", "--vantle-log", dir / "v.log", "--vantle-stats"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find("Vantle"), std::string::npos);
  struct stat st;
  EXPECT_NE(stat((dir / "changes.txt").c_str(), &st), 0);
  EXPECT_NE(stat((dir / "v.log").c_str(), &st), 0);
  EXPECT_EQ(Keys("db.nameval"), "");
}

}  // namespace
