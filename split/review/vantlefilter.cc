/*
 * Picks the review data that belongs to a collected set of changes. AddChange fills that set
 * first; ProcessReview then keeps a review when its scan finds one of the changes, and collects
 * its users, groups and projects. KeepKey and DecideIndex answer from these sets whether a key or
 * an index entry stays, so the earlier passes must be complete. KeepKey also gathers the workflows
 * that both test workflow entries against. The rest writes the change list, the log and the
 * closing statistics.
 */
#include "split/review/vantlefilter.h"

#include <cstdio>

#include "split/review/vantlescan.h"
#include "support/casemode.h"
#include "support/filesys.h"
#include "support/msgkarvex.h"
#include "support/progress.h"
#include "support/runmeter.h"

namespace {

// MemoryNote reads exactly three entries of the array it is given, so adding or removing a mark
// means changing its loop too.
constexpr uint64_t kChangeMarks[] = {1000000, 10000000, 100000000};
constexpr uint64_t kReviewMarks[] = {100000, 1000000, 10000000};

// substr clamps its length, so a string shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

VantleFilter::VantleFilter() {
  // Names are equal when the server's key order says so: without case in
  // mode 1, byte for byte otherwise.
  bool fold = CaseMode() == 1;
  for (StringSet* s : {&users_, &groups_, &projects_, &workflows_, &activities_}) s->SetFold(fold);
}

void VantleFilter::Log(const StrPtr& line) {
  if (verbose_) {
    RunMeter::Printing p;
    std::fflush(stdout);
    std::fwrite(line.Text(), 1, line.Length(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  if (logPath_.Empty()) return;
  // Opened, written and closed for every line: the file is never truncated
  // and holds every line written before a run stops.
  auto f = FileSys::CreateUnique(FST_ATEXT | FST_L_LF);
  f->Set(logPath_);
  Error e;
  f->Open(FOM_WRITE, &e);
  if (e.IsFailure()) return;
  StrBuf text(line);
  text.Append("\n");
  f->Write(text, &e);
  f->Close(&e);
}

// The sets only grow, and callers come here only after an insert that added a member, so the
// equality test reports a mark at most once. The size is cut to whole megabytes: a dense run of
// 1,000,000 changes fills 16 bitmap blocks of 8 KiB, about 128 KiB, and prints 0 MB.
void VantleFilter::MemoryNote(const NumberSet& set, const uint64_t* marks, const char* what) {
  size_t size = set.Size();
  for (int i = 0; i < 3; i++) {
    if (size != marks[i]) continue;
    size_t bytes = set.MemoryBytes();
    // The memory is what the set really holds, not a per-element guess.
    StrBuf line("VantleFilter: ");
    line << static_cast<unsigned long long>(size) << " " << what << " collected (estimated memory: "
         << static_cast<unsigned long long>(bytes / 1048576) << " MB)";
    Log(line);
  }
}

// A change of whatever kind enters changes_, the set that reviews, keys and index entries are
// tested against; pending_ and shelved_ add what the change list's type letters and the counts
// need. A change added as both pending and shelved is in all three. Numbers of 0 or below are
// ignored.
void VantleFilter::AddChange(int64_t change, VantleChangeKind kind) {
  if (change <= 0) return;
  bool added = changes_.Insert(change);
  switch (kind) {
    case VANTLE_SUBMITTED:
      if (added) MemoryNote(changes_, kChangeMarks, "changes");
      break;
    case VANTLE_PENDING:
      pending_.Insert(change);
      break;
    case VANTLE_SHELVED:
      shelved_.Insert(change);
      break;
  }
}

size_t VantleFilter::NumberSetBytes() const {
  return changes_.MemoryBytes() + pending_.MemoryBytes() + shelved_.MemoryBytes() + reviews_.MemoryBytes();
}

void VantleFilter::ReviewProgress() {
  // progress_ must not be 0 while verbose_ is set; without verbose_ the test ends before the
  // division.
  if (!verbose_ || reviewCount_.processed % progress_ != 0) return;
  StrBuf line("Review scan: processed=");
  line << static_cast<long long>(reviewCount_.processed) << " kept="
       << static_cast<long long>(reviewCount_.kept) << " skipped="
       << static_cast<long long>(reviewCount_.skipped);
  Log(line);
}

// Each call raises processed and exactly one of kept and skipped, so those two add up to
// processed. An empty value is not scanned and takes the -1 path. Names are gathered only once the
// review is known to stay, so those found only in skipped reviews never enter the sets.
bool VantleFilter::ProcessReview(int64_t id, std::string_view value) {
  reviewCount_.processed++;
  const char* p = value.data();
  const char* end = p + value.size();
  int found = value.empty() ? -1 : vantle::ScanChanges(p, end, [this](int64_t n) { return changes_.Contains(n); });
  if (found == -1) {
    reviewCount_.skipped++;
    return false;
  }
  if (found == 0) {
    reviewCount_.skipped++;
    ReviewProgress();
    return false;
  }
  if (reviews_.Insert(id)) MemoryNote(reviews_, kReviewMarks, "reviews");
  auto user = [this](std::string_view s) { users_.Insert(s); };
  vantle::ScanAuthor(p, end, user);
  vantle::ScanParticipants(p, end, user);
  vantle::ScanGroups(p, end, [this](std::string_view s) { groups_.Insert(s); });
  vantle::ScanProjects(p, end, [this](std::string_view s) { projects_.Insert(s); });
  reviewCount_.kept++;
  ReviewProgress();
  return true;
}

void VantleFilter::FinishReviewSet() {
  StrBuf line("Review set building complete: ");
  line << static_cast<unsigned long long>(changes_.Size()) << " changes, "
       << static_cast<unsigned long long>(reviews_.Size()) << " reviews kept (processed="
       << static_cast<long long>(reviewCount_.processed) << ", skipped="
       << static_cast<long long>(reviewCount_.skipped) << ")";
  Log(line);
}

// Not a pure query: a kept project also adds its workflow to workflows_. The key
// "vantle-review-1234" stays when 1234 is in reviews_. A key with none of these prefixes is
// dropped, the reverse of DecideIndex, which keeps an attr it does not list.
bool VantleFilter::KeepKey(std::string_view key, std::string_view value) {
  const char* p = value.data();
  const char* end = p + value.size();
  auto rest = [&key](std::string_view prefix) { return key.substr(prefix.size()); };
  if (StartsWith(key, "vantle-review-")) return reviews_.Contains(vantle::ReadNumber(rest("vantle-review-")));
  if (StartsWith(key, "vantle-activity-")) {
    int64_t change;
    return vantle::ScanActivityChange(p, end, &change) && changes_.Contains(change);
  }
  if (StartsWith(key, "vantle-comment-")) {
    return vantle::ScanCommentTopic(
        p, end, [this](int64_t n) { return reviews_.Contains(n); },
        [this](int64_t n) { return changes_.Contains(n); });
  }
  if (StartsWith(key, "vantle-user-")) return users_.Contains(rest("vantle-user-"));
  if (StartsWith(key, "vantle-group-")) return groups_.Contains(rest("vantle-group-"));
  if (StartsWith(key, "vantle-project-")) {
    // Tested before the scan, so that a dropped project does not hold on to its workflow.
    if (!projects_.Contains(rest("vantle-project-"))) return false;
    vantle::ScanWorkflow(p, end, [this](std::string_view s) { workflows_.Insert(s); });
    return true;
  }
  // The workflows of kept projects stay with them: their index entries are
  // kept, and a project must not name a workflow the target lacks. Keys come
  // in key order, so every "vantle-project-" key has been read by now.
  if (StartsWith(key, "vantle-workflow-")) return workflows_.Contains(rest("vantle-workflow-"));
  return false;
}

// attr chooses whether the word or the value is tested, and what happens when that part lacks the
// expected prefix. DEFER settles nothing and leaves the decision to the caller. Case 1003 also
// records the activity keys of the entries it keeps.
VantleIndexDecision VantleFilter::DecideIndex(int64_t attr, std::string_view word, std::string_view value) {
  auto keep = [](bool b) { return b ? VANTLE_INDEX_KEEP : VANTLE_INDEX_SKIP; };
  // The caller must have matched the prefix first: substr throws when s is shorter than it.
  auto numberAfter = [](std::string_view s, std::string_view prefix) {
    return vantle::ReadNumber(s.substr(prefix.size()));
  };
  // "reviews/<n>" and "changes/<n>" words; anything else gives other.
  auto topic = [&](bool other) {
    if (StartsWith(word, "reviews/")) return keep(reviews_.Contains(numberAfter(word, "reviews/")));
    if (StartsWith(word, "changes/")) return keep(changes_.Contains(numberAfter(word, "changes/")));
    return keep(other);
  };
  auto reviewValue = [&](bool other) {
    if (StartsWith(value, "vantle-review-")) return keep(reviews_.Contains(numberAfter(value, "vantle-review-")));
    return keep(other);
  };
  switch (attr) {
    case 1001:
    case 1002:
      return VANTLE_INDEX_DEFER;
    case 1003: {
      int64_t n = vantle::ReadNumber(word);
      if (n <= 0 || !changes_.Contains(n)) return VANTLE_INDEX_SKIP;
      if (StartsWith(value, "vantle-activity-")) activities_.Insert(value);
      return VANTLE_INDEX_KEEP;
    }
    case 1301: {
      int64_t n = vantle::ReadNumber(word);
      return keep(n > 0 && changes_.Contains(n));
    }
    // These stand or fall with the review named in the value; a value that names none is skipped,
    // whereas 1801 keeps it.
    case 1302:
    case 1304: case 1305: case 1306: case 1307: case 1308: case 1309: case 1310: case 1311:
    case 1313:
      return reviewValue(false);
    // For the word "reviews/12" both 1101 and 1102 ask whether review 12 is kept. They differ on a
    // word with neither prefix: 1101 keeps the entry, 1102 skips it.
    case 1101:
      return topic(true);
    case 1102:
      return topic(false);
    case 1201:
      return keep(users_.Contains(word));
    case 1202:
      // The number given to substr is the length of the prefix just matched, 5 and 8 here, 15 and
      // 16 below; change the two together.
      if (StartsWith(word, "user-")) return keep(users_.Contains(word.substr(5)));
      if (StartsWith(word, "project-")) return keep(projects_.Contains(word.substr(8)));
      return VANTLE_INDEX_KEEP;
    case 1601:
      if (StartsWith(value, "vantle-project-")) return keep(projects_.Contains(value.substr(15)));
      return VANTLE_INDEX_KEEP;
    case 1701: case 1702: case 1703: case 1704: case 1705: case 1706: case 1707: case 1708:
      // workflows_ is filled by KeepKey from the kept projects, so the keys must have been through
      // before these entries are decided.
      if (StartsWith(value, "vantle-workflow-")) return keep(workflows_.Contains(value.substr(16)));
      return VANTLE_INDEX_KEEP;
    case 1801:
      return reviewValue(true);
    default:
      return VANTLE_INDEX_KEEP;
  }
}

void VantleFilter::WriteChangeList(const StrPtr& path, Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Print(1, StrPtr("Writing Vantle change list..."));
  auto f = FileSys::CreateUnique(FST_TEXT | FST_L_LF);
  f->Set(path);
  f->Open(FOM_WRITE, e);
  if (e->IsFailure()) {
    e->Add(MsgVantle::ChangeListOpen);
    return;
  }
  // The pending and shelved totals may overlap: a change in both sets counts in each, but is
  // listed once, as P.
  StrBuf text;
  text << "# Karvex extracted changes for Vantle\n"
       << "# Total changes: " << static_cast<unsigned long long>(changes_.Size()) << "\n"
       << "# Pending: " << static_cast<unsigned long long>(pending_.Size()) << "\n"
       << "# Shelved: " << static_cast<unsigned long long>(shelved_.Size()) << "\n"
       << "#\n"
       << "# Format: <change_number> <type>\n"
       << "# Types: S=submitted, P=pending, H=shelved\n"
       << "\n";
  // A pending changelist is P even with shelved files; H is a changelist
  // that is shelved without being pending (its status is submitted and
  // shelved).
  changes_.ForEach([&](int64_t n) {
    char type = pending_.Contains(n) ? 'P' : shelved_.Contains(n) ? 'H' : 'S';
    text << static_cast<long long>(n) << " ";
    text.Append(&type, 1);
    text.Append("\n");
    // Written out in pieces of about 64 KiB, so that the buffer does not grow with the number of
    // changes. A failed write does not end the walk; e is tested once, after Close.
    if (text.Length() >= 65536) {
      f->Write(text, e);
      text.Clear();
    }
  });
  f->Write(text, e);
  f->Close(e);
  if (e->IsFailure()) return;
  StrBuf line("Collected ");
  line << static_cast<unsigned long long>(changes_.Size()) << " changes for Vantle filtering";
  ProgressLog::Print(1, line);
}

// Goes to the log file alone, after the lines Log wrote there. Without a path nothing is written,
// and a failure to open or write is dropped.
void VantleFilter::AppendSummary() {
  if (logPath_.Empty()) return;
  auto f = FileSys::CreateUnique(FST_ATEXT | FST_L_LF);
  f->Set(logPath_);
  Error e;
  f->Open(FOM_WRITE, &e);
  if (e.IsFailure()) return;
  auto triple = [](StrBuf& b, const Counters& c) {
    b << "processed=" << static_cast<long long>(c.processed) << " kept=" << static_cast<long long>(c.kept)
      << " skipped=" << static_cast<long long>(c.skipped) << "\n";
  };
  auto size = [](size_t n) { return static_cast<unsigned long long>(n); };
  StrBuf t;
  t << "\n=== Vantle Slice Summary ===\n"
    << "Changes collected: " << size(changes_.Size()) << "\n"
    << "  Pending: " << size(pending_.Size()) << "\n"
    << "  Shelved: " << size(shelved_.Size()) << "\n"
    << "Reviews: ";
  triple(t, reviewCount_);
  t << "Users kept: " << size(users_.Size()) << "\n"
    << "Groups kept: " << size(groups_.Size()) << "\n"
    << "Projects kept: " << size(projects_.Size()) << "\n"
    << "Workflows kept: " << size(workflows_.Size()) << "\n"
    << "Activities tracked: " << size(activities_.Size()) << "\n"
    << "Keys: ";
  triple(t, keyCount_);
  t << "Indexes: ";
  triple(t, indexCount_);
  t << "Bad records: " << static_cast<long long>(badRecords_) << "\n"
    << "=== End Summary ===\n";
  f->Write(t, &e);
  f->Close(&e);
}

// Prints whether or not verbose_ is set. The review total in the message is the size of the set,
// where a review processed twice counts once; the Reviews line below counts calls of
// ProcessReview.
void VantleFilter::PrintStatistics() {
  Error info;
  info.Add(MsgKarvex::VantleComplete) << static_cast<unsigned long long>(changes_.Size())
                                      << static_cast<unsigned long long>(reviews_.Size())
                                      << static_cast<long long>(keyCount_.kept)
                                      << static_cast<long long>(keyCount_.skipped);
  Reporter().Report(&info, REPORT_HEADER | REPORT_HOOK);
  auto triple = [](StrBuf& b, const char* name, const Counters& c) {
    b << "  " << name << ": processed=" << static_cast<long long>(c.processed)
      << " kept=" << static_cast<long long>(c.kept) << " skipped=" << static_cast<long long>(c.skipped) << "\n";
  };
  StrBuf t("\nVantle slice summary:\n");
  t << "  Changes collected: " << static_cast<unsigned long long>(changes_.Size()) << "\n";
  triple(t, "Reviews", reviewCount_);
  triple(t, "Keys", keyCount_);
  triple(t, "Indexes", indexCount_);
  RunMeter::Printing p;
  std::fflush(stdout);
  std::fwrite(t.Text(), 1, t.Length(), stderr);
  std::fflush(stderr);
}
