// The review-data filter: its decisions for keys and index entries, the
// change list, the log, the memory notes and the summary.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>

#include "split/review/vantlefilter.h"
#include "support/casemode.h"
#include "tests/common/run.h"

namespace {

// Changes 5 and 9 submitted, 20 pending, 30 shelved (and pending, as a
// shelved changelist is); review 100 kept with its author, participants,
// group and project; project p1 kept with its workflow.
class Filter : public ::testing::Test {
 protected:
  // Tests of this fixture start from this state, under the case-sensitive mode 0. The counters
  // they expect include the three ProcessReview calls and the KeepKey call made here, so a call
  // added here shifts them. Changes go in first, because a review is judged by the changes already
  // collected when it is processed.
  void SetUp() override {
    SetCaseMode(0, false);
    f = std::make_unique<VantleFilter>();
    for (int64_t n : {5, 9, 0, -3}) f->AddChange(n, VANTLE_SUBMITTED);
    f->AddPendingChange(20);
    f->AddPendingChange(30);
    // 30 was also added as pending above, so it counts once in ChangeCount but in both the pending
    // and the shelved count.
    f->AddShelvedChange(30);
    EXPECT_TRUE(f->ProcessReview(
        100, R"({"changes":[1,"9"],"author":"bob","participants":{"carol":{}},"groups":["devs"],"projects":{"p1":1}})"));
    // Change 2 was not added, so the review is refused and its author eve is not collected. Review
    // 100 passes on 9 alone, although its change 1 is unknown too.
    EXPECT_FALSE(f->ProcessReview(101, R"({"changes":[2],"author":"eve"})"));
    // An empty value keeps nothing, yet it still counts as processed and skipped.
    EXPECT_FALSE(f->ProcessReview(102, ""));
    // Accepting the project is what records its workflow wf1, so this call has to follow review
    // 100, which brought in p1.
    EXPECT_TRUE(f->KeepKey("vantle-project-p1", R"({"workflow":"wf1"})"));
  }
  // The case mode belongs to the whole process, so leaving it at 0 would change how tests run
  // later compare names.
  void TearDown() override { SetCaseMode(1, false); }

  // Declared before f and so destroyed after it: the log path that a test gives to f lies inside
  // this directory.
  TempDir dir;
  std::unique_ptr<VantleFilter> f;
};

TEST_F(Filter, CollectsFromKeptReviewsOnly) {
  // The four are 5, 9, 20 and 30; the 0 and -3 offered in SetUp are not taken as changes.
  EXPECT_EQ(f->ChangeCount(), 4u);
  EXPECT_EQ(f->PendingCount(), 2u);
  EXPECT_EQ(f->ShelvedCount(), 1u);
  EXPECT_EQ(f->Reviews().processed, 3);
  EXPECT_EQ(f->Reviews().kept, 1);
  EXPECT_EQ(f->Reviews().skipped, 2);
  EXPECT_TRUE(f->HasReview(100) && !f->HasReview(101));
  EXPECT_TRUE(f->HasUser("bob") && f->HasUser("carol") && !f->HasUser("eve"));
  EXPECT_TRUE(f->HasGroup("devs") && f->HasProject("p1") && f->HasWorkflow("wf1"));
}

// The prefix of the key chooses the rule. A review's number is compared as a number, so 0100 finds
// review 100. One match in a comment's topic is enough: review 101 is not kept, but change 30 in
// the same topic keeps the comment.
TEST_F(Filter, KeyDecisions) {
  struct Case {
    const char* key;
    const char* value;
    bool keep;
  } cases[] = {
      {"vantle-review-100", "", true},
      {"vantle-review-0100", "", true},
      {"vantle-review-101", "", false},
      {"vantle-activity-1", R"({"change": 9})", true},
      {"vantle-activity-2", R"({"change": 8})", false},
      {"vantle-activity-3", R"({"change":"9"})", false},  // a quoted number reads as 0
      {"vantle-activity-4", R"({"type":"x"})", false},
      {"vantle-comment-1", R"({"topic":"reviews/100"})", true},
      {"vantle-comment-2", R"({"topic":"reviews/101/changes/30"})", true},
      {"vantle-comment-3", R"({"topic":"changes/8"})", false},
      {"vantle-comment-4", R"({"body":"reviews/100"})", false},
      {"vantle-user-carol", "", true},
      {"vantle-user-Carol", "", false},  // case-sensitive server
      {"vantle-user-eve", "", false},
      {"vantle-group-devs", "", true},
      {"vantle-project-p2", R"({"workflow":"wf2"})", false},
      // The workflows of kept projects stay, as their index entries do.
      {"vantle-workflow-wf1", "", true},
      {"vantle-workflow-wf2", "", false},
      {"vantle-token-1", "", false},
  };
  // The rows share one filter and their order matters: project-p2 comes before workflow-wf2, so a
  // refused project that left its workflow behind would make the later row fail.
  for (const Case& c : cases) EXPECT_EQ(f->KeepKey(c.key, c.value), c.keep) << c.key;
  EXPECT_FALSE(f->HasWorkflow("wf2"));  // a skipped project adds no workflow
  // A null workflow does not cost the project its place. It adds no name and leaves wf1 recorded,
  // so the count stays at 1.
  EXPECT_TRUE(f->KeepKey("vantle-project-p1", R"({"workflow":null})"));
  EXPECT_EQ(f->WorkflowCount(), 1u);
}

// The attribute number decides whether the word or the value is judged. For 1003 the word is the
// change and the value the activity key; for 1302 the value holds the review key. The fallback
// differs as well: the word "other" is kept under 1101 but skipped under 1102.
TEST_F(Filter, IndexDecisions) {
  struct Case {
    int attr;
    const char* word;
    const char* value;
    VantleIndexDecision want;
  } cases[] = {
      {1001, "w", "vantle-activity-1", VANTLE_INDEX_DEFER},
      {1002, "w", "x", VANTLE_INDEX_DEFER},
      {1003, "8", "vantle-activity-8", VANTLE_INDEX_SKIP},  // and its activity is not noted
      {1003, "9", "vantle-activity-9", VANTLE_INDEX_KEEP},
      {1003, "5", "other-5", VANTLE_INDEX_KEEP},
      {1301, "20", "x", VANTLE_INDEX_KEEP},
      {1301, "0", "x", VANTLE_INDEX_SKIP},
      {1302, "w", "vantle-review-100", VANTLE_INDEX_KEEP},
      {1313, "w", "vantle-review-101", VANTLE_INDEX_SKIP},
      {1310, "w", "other", VANTLE_INDEX_SKIP},
      {1303, "w", "anything", VANTLE_INDEX_KEEP},
      {1312, "w", "vantle-review-101", VANTLE_INDEX_KEEP},
      {1101, "reviews/100", "v", VANTLE_INDEX_KEEP},
      {1101, "changes/8", "v", VANTLE_INDEX_SKIP},
      {1101, "other", "v", VANTLE_INDEX_KEEP},
      {1102, "changes/30", "v", VANTLE_INDEX_KEEP},
      {1102, "other", "v", VANTLE_INDEX_SKIP},
      {1201, "bob", "v", VANTLE_INDEX_KEEP},
      {1201, "eve", "v", VANTLE_INDEX_SKIP},
      {1202, "user-carol", "v", VANTLE_INDEX_KEEP},
      {1202, "project-p2", "v", VANTLE_INDEX_SKIP},
      {1202, "misc", "v", VANTLE_INDEX_KEEP},
      {1601, "w", "vantle-project-p1", VANTLE_INDEX_KEEP},
      {1601, "w", "vantle-project-p2", VANTLE_INDEX_SKIP},
      {1601, "w", "other", VANTLE_INDEX_KEEP},
      {1701, "w", "vantle-workflow-wf1", VANTLE_INDEX_KEEP},
      {1708, "w", "vantle-workflow-wf2", VANTLE_INDEX_SKIP},
      {1705, "w", "other", VANTLE_INDEX_KEEP},
      {1801, "w", "vantle-review-101", VANTLE_INDEX_SKIP},
      {1801, "w", "other", VANTLE_INDEX_KEEP},
      {1500, "w", "v", VANTLE_INDEX_KEEP},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f->DecideIndex(c.attr, c.word, c.value), c.want) << c.attr << " " << c.word << " " << c.value;
  }
  // Keeping a 1003 entry has a side effect: the activity named by its value is noted. The row with
  // the value other-5 is kept too but notes nothing, hence the count of 1.
  EXPECT_TRUE(f->HasActivity("vantle-activity-9"));
  EXPECT_FALSE(f->HasActivity("vantle-activity-8"));
  EXPECT_EQ(f->ActivityCount(), 1u);
}

// The total counts distinct changes, while the pending and shelved counts may overlap: 30 is in
// both, so 2 are shelved though just one line ends in H. The lines come in numeric order, 9 before
// 20.
TEST_F(Filter, ChangeListLetters) {
  // P when pending, else H when shelved, else S: 30 is pending and shelved,
  // 40 submitted and shelved (added in either order).
  f->AddShelvedChange(40);
  // Submitting 40 after it was shelved must not clear the shelved mark, or its letter would become
  // S.
  f->AddSubmittedChange(40);
  std::string path = dir / "changes.txt";
  WriteFileText(path, "old content that is replaced\n");
  Error e;
  f->WriteChangeList(StrPtr(path.c_str()), &e);
  ASSERT_FALSE(e.IsFailure());
  EXPECT_EQ(ReadFileText(path),
            "# Karvex extracted changes for Vantle\n# Total changes: 5\n# Pending: 2\n# Shelved: 2\n#\n"
            "# Format: <change_number> <type>\n# Types: S=submitted, P=pending, H=shelved\n\n"
            "5 S\n9 S\n20 P\n30 P\n40 H\n");

  Error missing;
  // The writer does not create missing directories; the failure is reported through the Error.
  f->WriteChangeList(StrPtr((dir / "no/such/dir/changes.txt").c_str()), &missing);
  ASSERT_TRUE(missing.IsFailure());
  EXPECT_TRUE(missing.Contains(MsgVantle::ChangeListOpen));
}

TEST_F(Filter, LogIsAppendedLineByLine) {
  std::string log = dir / "vantle.log";
  WriteFileText(log, "earlier run\n");
  f->SetLogFile(StrPtr(log.c_str()));
  f->SetVerbose(true);
  // SetUp already processed three reviews, so with an interval of 2 the next one, number 4, gives
  // a progress line and number 5 gives none.
  f->SetProgressInterval(2);
  f->ProcessReview(103, R"({"changes":[7]})");  // processed=4: a progress line
  // Change 5 is collected, so this review is kept and raises the kept count from 1 to 2; review
  // 103 above names only the unknown change 7.
  f->ProcessReview(104, R"({"changes":[5]})");
  f->FinishReviewSet();
  f->AppendSummary();
  // The earlier text stays in front, so the log is opened for appending. The key counters are 0
  // although SetUp called KeepKey: a direct call does not count there.
  EXPECT_EQ(ReadFileText(log),
            "earlier run\n"
            "Review scan: processed=4 kept=1 skipped=3\n"
            "Review set building complete: 4 changes, 2 reviews kept (processed=5, skipped=3)\n"
            "\n=== Vantle Slice Summary ===\nChanges collected: 4\n  Pending: 2\n  Shelved: 1\n"
            "Reviews: processed=5 kept=2 skipped=3\nUsers kept: 2\nGroups kept: 1\nProjects kept: 1\n"
            "Workflows kept: 1\nActivities tracked: 0\nKeys: processed=0 kept=0 skipped=0\n"
            "Indexes: processed=0 kept=0 skipped=0\nBad records: 0\n=== End Summary ===\n");
}

// On a case-insensitive server names match without case, as the server's
// key order compares them; the activity keys of index values too.
TEST(VantleFilter, NamesFollowTheCaseMode) {
  // Set before the filter exists, so that its names are added and looked up under one order.
  SetCaseMode(1, false);
  VantleFilter f;
  f.AddSubmittedChange(3);
  ASSERT_TRUE(f.ProcessReview(1, R"({"changes":[3],"author":"Bob","groups":["DEVS"],"projects":{"Core":1}})"));
  EXPECT_TRUE(f.KeepKey("vantle-user-bob", ""));
  EXPECT_TRUE(f.KeepKey("vantle-group-devs", ""));
  // Matches Core from the review and records Strict, which the workflow key after it depends on.
  EXPECT_TRUE(f.KeepKey("vantle-project-CORE", R"({"workflow":"Strict"})"));
  EXPECT_TRUE(f.KeepKey("vantle-workflow-strict", ""));
  EXPECT_EQ(f.DecideIndex(1003, "3", "vantle-activity-A1"), VANTLE_INDEX_KEEP);
  EXPECT_TRUE(f.HasActivity("vantle-activity-a1"));
  // Looking up bob found Bob and added no second user.
  EXPECT_EQ(f.UserCount(), 1u);
}

TEST(VantleFilter, EmptyChangeListAndMemoryNotes) {
  TempDir dir;
  VantleFilter f;
  Error e;
  // With no changes the file is still written, with its header and zero counts.
  f.WriteChangeList(StrPtr((dir / "c.txt").c_str()), &e);
  ASSERT_FALSE(e.IsFailure());
  EXPECT_EQ(ReadFileText(dir / "c.txt"),
            "# Karvex extracted changes for Vantle\n# Total changes: 0\n# Pending: 0\n# Shelved: 0\n#\n"
            "# Format: <change_number> <type>\n# Types: S=submitted, P=pending, H=shelved\n\n");

  // The note comes when an added submitted change makes the size a mark;
  // pending and shelved ones give none, nor does a change added again.
  for (bool lastSubmitted : {false, true}) {
    VantleFilter g;
    std::string log = dir / (lastSubmitted ? "notes1.log" : "notes0.log");
    g.SetLogFile(StrPtr(log.c_str()));
    // Leaves the set at 999999 changes, one short of the mark; adding 5 again must not move it.
    for (int64_t n = 999999; n >= 1; n--) g.AddSubmittedChange(n);
    g.AddSubmittedChange(5);
    if (lastSubmitted) {
      g.AddSubmittedChange(1000000);
    } else {
      g.AddPendingChange(1000000);
    }
    // The size is now 1000001, past the mark. In the first pass a pending change reached the mark
    // silently, and this submitted one does not make up for the note.
    g.AddSubmittedChange(1000001);
    EXPECT_EQ(g.ChangeCount(), 1000001u);
    struct stat st;
    if (!lastSubmitted) {
      // Naming a log file does not create it; the file appears only once there is a line to write.
      EXPECT_NE(stat(log.c_str(), &st), 0);
    } else {
      // The memory is what the set holds: about one bit per dense change.
      EXPECT_EQ(ReadFileText(log), "VantleFilter: 1000000 changes collected (estimated memory: 0 MB)\n");
    }
  }
}

}  // namespace
