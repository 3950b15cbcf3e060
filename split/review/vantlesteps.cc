// The review steps of a split run: the review set build and the key
// extraction over db.nameval, the index extraction over db.ixtext.
#include <string>
#include <string_view>
#include <vector>

#include "db/dbpipe.h"
#include "split/review/vantlefilter.h"
#include "split/review/vantlescan.h"
#include "split/splitrec.h"
#include "support/progress.h"

namespace {

constexpr int kReadMode = 2;
constexpr int kWriteMode = 3;

// The view borrows the text's bytes, so it holds only while the record they lie in is not
// refilled.
std::string_view View(const StrPtr& s) { return std::string_view(s.Text(), s.Length()); }

// The cast gives the line-building << one integer type on every platform, since int64_t is long on
// some and long long on others.
long long L(int64_t n) { return static_cast<long long>(n); }


// Whether a table of the database has its file. A source table without one
// reads as empty; the step that needs it says so and is left out.
bool HasTable(DbTableSet* db, int number, int mode) {
  // A null table counts as having no file, so callers need only the one test before they open a
  // scan.
  DbTable* t = db->GetDb(number, mode);
  return t && t->HasFile();
}

}  // namespace

// Passes over the source table once and hands each review to ProcessReview, which fills the sets.
// It has to run after the extracted changes are collected and before ExtractKeys and
// ExtractIndexes, whose decisions rest on the kept reviews.
void VantleFilter::BuildReviewSet(DbTableSet* source, Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Building Vantle review set --"));
  if (!HasTable(source, DBT_NAMEVAL, kReadMode)) {
    ProgressLog::Print(1, StrPtr("  No db.nameval found, skipping review set build"));
    return;
  }
  DbPipeDb scan(source, DBT_NAMEVAL, kReadMode);
  const DbRecord& l = scan.Layout();
  const int fName = l.MustFind(StrPtr("COname")), fValue = l.MustFind(StrPtr("COvalue"));
  static constexpr std::string_view kPrefix = "vantle-review-";
  Rec rec(l);
  int64_t scanned = 0, kept = 0;
  while (scan.Next(rec, e)) {
    std::string_view key = View(l.GetText(rec, fName));
    // substr clamps its length, so a key shorter than the prefix just compares unequal.
    if (key.substr(0, kPrefix.size()) != kPrefix) continue;
    // For "vantle-review-12" the text after the 14 prefix bytes reads as 12. A key with no digits
    // there reads as 0 and is passed over below, without counting as scanned.
    int64_t id = vantle::ReadNumber(key.substr(kPrefix.size()));
    if (id <= 0) continue;
    if (ProcessReview(id, View(l.GetText(rec, fValue)))) kept++;
    if (++scanned % 10000 == 0) {
      StrBuf line("  Review scan: processed=");
      line << L(scanned) << " kept=" << L(kept);
      ProgressLog::Print(1, line);
    }
  }
  if (e->IsFailure()) return;
  FinishReviewSet();
  StrBuf line("  Review set complete: ");
  line << static_cast<unsigned long long>(reviews_.Size()) << " reviews kept from " << L(scanned) << " scanned";
  ProgressLog::Print(1, line);
}

// Copies the kept records unchanged, straight from the scan. KeepKey also collects the workflows
// of kept projects, so this step comes before the index extraction.
void VantleFilter::ExtractKeys(DbTableSet* source, DbTableSet* target, Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting Vantle keys --"));
  if (!HasTable(source, DBT_NAMEVAL, kReadMode) || !HasTable(target, DBT_NAMEVAL, kWriteMode)) {
    ProgressLog::Print(1, StrPtr("  No db.nameval found, skipping Vantle key extraction"));
    return;
  }
  DbTable* out = target->GetDb(DBT_NAMEVAL, kWriteMode);
  DbPipeDb scan(source, DBT_NAMEVAL, kReadMode);
  const DbRecord& l = scan.Layout();
  const int fName = l.MustFind(StrPtr("COname")), fValue = l.MustFind(StrPtr("COvalue"));
  Rec rec(l);
  // These totals cover this call and feed its messages, while the keyCount_ fields stay with the
  // filter for the later reports.
  int64_t kept = 0, skipped = 0, other = 0;
  while (scan.Next(rec, e)) {
    std::string_view key = View(l.GetText(rec, fName));
    if (key.substr(0, 7) != "vantle-") {
      other++;
      continue;
    }
    keyCount_.processed++;
    if (KeepKey(key, View(l.GetText(rec, fValue)))) {
      out->Put(rec, e);
      // The kept counts rise only after the write succeeded, so a failed Put leaves its record
      // processed but neither kept nor skipped.
      if (e->IsFailure()) return;
      keyCount_.kept++;
      kept++;
    } else {
      keyCount_.skipped++;
      skipped++;
    }
    // Each record that gets here has just raised the sum by one, so every multiple of 10000 is
    // reported once. Records without the prefix have already gone on to the next read and cannot
    // repeat a line.
    if ((kept + skipped) % 10000 == 0) {
      StrBuf line("  Vantle keys: kept=");
      line << L(kept) << " skipped=" << L(skipped);
      ProgressLog::Print(1, line);
    }
  }
  if (e->IsFailure()) return;
  StrBuf line("  Vantle key extraction complete: kept=");
  line << L(kept) << " skipped=" << L(skipped) << " (non-vantle=" << L(other) << ")";
  ProgressLog::Print(1, line);
}

// Works in two passes: the scan settles what DecideIndex can answer at once, then the buffered
// entries are tested against the complete activity set. Kept deferred entries are therefore
// written after all the others, in the order they were read.
void VantleFilter::ExtractIndexes(DbTableSet* source, DbTableSet* target, Error* e) {
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting Vantle indexes --"));
  if (!HasTable(source, DBT_IXTEXT, kReadMode) || !HasTable(target, DBT_IXTEXT, kWriteMode)) {
    ProgressLog::Print(1, StrPtr("  No db.ixtext found, skipping Vantle index extraction"));
    return;
  }
  DbTable* out = target->GetDb(DBT_IXTEXT, kWriteMode);
  DbPipeDb scan(source, DBT_IXTEXT, kReadMode);
  const DbRecord& l = scan.Layout();
  const int fWord = l.MustFind(StrPtr("ITword")), fAttr = l.MustFind(StrPtr("ITattr"));
  const int fValue = l.MustFind(StrPtr("ITvalue"));

  // Entries of 1001 and 1002 wait for the end of the scan: the activities
  // that decide them are noted from 1003 entries met anywhere in it.
  struct Deferred {
    int64_t attr;
    std::string word, value;
  };
  std::vector<Deferred> deferred;
  Rec rec(l);
  int64_t kept = 0, skipped = 0, other = 0;
  // Both passes count through this one helper, so after a run without errors processed equals kept
  // plus skipped.
  auto counted = [&](bool keep) {
    if (keep) {
      indexCount_.kept++;
      kept++;
    } else {
      indexCount_.skipped++;
      skipped++;
    }
  };
  while (scan.Next(rec, e)) {
    int64_t attr = l.GetInt(rec, fAttr);
    // The bounds let 1001 and 1801 through, while 1000 and 1802 count as other.
    if (attr <= 1000 || attr > 1801) {
      other++;
      continue;
    }
    indexCount_.processed++;
    std::string_view word = View(l.GetText(rec, fWord)), value = View(l.GetText(rec, fValue));
    VantleIndexDecision d = DecideIndex(attr, word, value);
    if (d == VANTLE_INDEX_DEFER) {
      // The text is copied because word and value point into rec, which the next read fills again.
      // Memory use grows with the number of deferred entries.
      deferred.push_back(Deferred{attr, std::string(word), std::string(value)});
      continue;
    }
    if (d == VANTLE_INDEX_KEEP) {
      out->Put(rec, e);
      if (e->IsFailure()) return;
    }
    counted(d == VANTLE_INDEX_KEEP);
    if ((kept + skipped) % 10000 == 0) {
      StrBuf line("  Vantle indexes: kept=");
      line << L(kept) << " skipped=" << L(skipped);
      ProgressLog::Print(1, line);
    }
  }
  // A failed scan must stop here: its activity set may be incomplete, and entries would be dropped
  // for activities that were never reached.
  if (e->IsFailure()) return;

  if (!deferred.empty()) {
    StrBuf line("  Processing deferred activity records: ");
    line << static_cast<unsigned long long>(deferred.size()) << " buffered, "
         << static_cast<unsigned long long>(activities_.Size()) << " activity keys tracked";
    ProgressLog::Print(1, line);
    int64_t dKept = 0, dSkipped = 0;
    for (const Deferred& d : deferred) {
      // The value of a deferred entry is its activity key. If such an entry was read first and its
      // activity noted 500 records later, it is still kept here.
      bool keep = activities_.Contains(d.value);
      if (keep) {
        // rec still holds the last record scanned, so it is cleared before the three saved fields
        // are set and nothing of that record is carried into the target.
        l.ClearRecord(rec);
        l.SetText(rec, fWord, StrPtr(d.word));
        l.SetInt(rec, fAttr, d.attr);
        l.SetText(rec, fValue, StrPtr(d.value));
        out->Put(rec, e);
        if (e->IsFailure()) return;
        dKept++;
      } else {
        dSkipped++;
      }
      counted(keep);
    }
    line.Clear();
    line << "  Deferred activity records: kept=" << L(dKept) << " skipped=" << L(dSkipped);
    ProgressLog::Print(1, line);
  }
  StrBuf line("  Vantle index extraction complete: kept=");
  line << L(kept) << " skipped=" << L(skipped) << " (non-vantle=" << L(other) << ")";
  ProgressLog::Print(1, line);
}
