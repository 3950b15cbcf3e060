// The review-data filter at scale.
//
// Memory: 10,000,000 extracted changes (highest first, as the changelists
// step hands them over) and 1,000,000 kept reviews: bytes per element held
// by the sets, and the growth of the process's peak RSS.
//
// Throughput: a source root with a db.nameval of 1,000,000 Vantle keys
// (reviews, comments, activities, users, groups, projects, workflows) and a
// db.ixtext of 10,000,000 entries over every attribute row; the review set
// build, the key extraction and the index extraction (writing the kept
// records to a new target) against a plain scan of the same two tables, in
// the same run. Goal: at most 1.5 times the scan's time.
//
// Usage: bench_review [DIR] [KEYS] [ENTRIES]  (defaults: a temporary
// directory, 1000000, 10000000).
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/dbpipe.h"
#include "db/dbtable.h"
#include "split/review/vantlefilter.h"
#include "support/progress.h"
#include "support/tunables.h"

namespace {

using Clock = std::chrono::steady_clock;
double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

void Die(const Error& e) {
  std::fprintf(stderr, "bench_review: %s\n", e.Text().Text());
  std::exit(1);
}

long PeakKb() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void Memory() {
  constexpr int64_t kChanges = 10000000, kReviews = 1000000;
  VantleFilter f;
  long before = PeakKb();
  size_t setBefore = f.NumberSetBytes();
  for (int64_t n = kChanges; n >= 1; n--) f.AddSubmittedChange(n);
  size_t changeBytes = f.NumberSetBytes() - setBefore;
  long afterChanges = PeakKb();
  // Reviews numbered as the review product numbers them: from the same
  // counter as changes, so spread among them (one in ten here).
  std::string value;
  for (int64_t r = 1; r <= kReviews; r++) {
    value = "{\"changes\":[" + std::to_string(r * 7) + "]}";
    f.ProcessReview(r * 10, value);
  }
  size_t reviewBytes = f.NumberSetBytes() - setBefore - changeBytes;
  long afterReviews = PeakKb();
  std::printf("memory: %lld changes: sets %.3f bytes/change, peak RSS +%.3f bytes/change\n",
              static_cast<long long>(kChanges), double(changeBytes) / kChanges,
              double(afterChanges - before) * 1024 / kChanges);
  std::printf("memory: %lld reviews: sets %.3f bytes/review, peak RSS +%.3f bytes/review\n",
              static_cast<long long>(kReviews), double(reviewBytes) / kReviews,
              double(afterReviews - afterChanges) * 1024 / kReviews);
  std::printf("memory: (the estimate of the log notes is 40 bytes per element)\n");
}

// db.nameval of `keys` Vantle keys and db.ixtext of `entries` entries, both
// written in key order.
void Generate(const std::string& root, int64_t keys, int64_t entries, int64_t changes) {
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root.c_str()), DbTableSet::OPEN_NEW, &e);
  if (e.IsFailure()) Die(e);
  DbTable* nv = db.GetDb(DBT_NAMEVAL, 3);
  const DbRecord& nl = nv->Layout();
  char* rec = nl.NewRecord();
  char key[96], val[512];
  auto put = [&](const char* k, const char* v) {
    nl.SetText(rec, 0, StrPtr(k));
    nl.SetText(rec, 1, StrPtr(v));
    nv->Put(rec, &e);
    if (e.IsFailure()) Die(e);
  };
  nl.SetText(rec, 0, StrPtr("counter"));
  // Shares of the keys, in key order of their prefixes.
  int64_t activities = keys / 4, comments = keys * 3 / 10, groups = keys / 100, projects = keys / 125;
  int64_t reviews = keys * 4 / 10, users = keys * 3 / 100;
  int64_t workflows = keys - activities - comments - groups - projects - reviews - users;
  for (int64_t i = 0; i < activities; i++) {
    std::snprintf(key, sizeof key, "vantle-activity-%09lld", static_cast<long long>(i));
    std::snprintf(val, sizeof val, "{\"change\": %lld,\"type\":\"comment\"}", static_cast<long long>(i % (2 * changes) + 1));
    put(key, val);
  }
  for (int64_t i = 0; i < comments; i++) {
    std::snprintf(key, sizeof key, "vantle-comment-%09lld", static_cast<long long>(i));
    std::snprintf(val, sizeof val, "{\"topic\":\"reviews/%lld\",\"body\":\"a comment of some length\"}",
                  static_cast<long long>(i % reviews + 1));
    put(key, val);
  }
  for (int64_t i = 0; i < groups; i++) {
    std::snprintf(key, sizeof key, "vantle-group-g%06lld", static_cast<long long>(i));
    put(key, "{\"id\":\"g\"}");
  }
  for (int64_t i = 0; i < projects; i++) {
    std::snprintf(key, sizeof key, "vantle-project-p%06lld", static_cast<long long>(i));
    std::snprintf(val, sizeof val, "{\"id\":\"p\",\"workflow\":\"w%06lld\"}", static_cast<long long>(i % workflows));
    put(key, val);
  }
  for (int64_t i = 1; i <= reviews; i++) {
    std::snprintf(key, sizeof key, "vantle-review-%lld", static_cast<long long>(i));
    long long c = i % (2 * changes) + 1;
    std::snprintf(val, sizeof val,
                  "{\"id\":%lld,\"changes\":[%lld,\"%lld\"],\"author\":\"u%06lld\",\"participants\":"
                  "{\"u%06lld\":{\"vote\":1},\"u%06lld\":[]},\"groups\":[\"g%06lld\"],\"projects\":{\"p%06lld\":[\"main\"]}}",
                  static_cast<long long>(i), c + changes, c, static_cast<long long>(i % users),
                  static_cast<long long>((i + 1) % users), static_cast<long long>((i + 2) % users),
                  static_cast<long long>(i % groups), static_cast<long long>(i % projects));
    put(key, val);
  }
  for (int64_t i = 0; i < users; i++) {
    std::snprintf(key, sizeof key, "vantle-user-u%06lld", static_cast<long long>(i));
    put(key, "{\"id\":\"u\"}");
  }
  for (int64_t i = 0; i < workflows; i++) {
    std::snprintf(key, sizeof key, "vantle-workflow-w%06lld", static_cast<long long>(i));
    put(key, "{\"id\":\"w\"}");
  }
  nl.FreeRecord(rec);

  DbTable* ix = db.GetDb(DBT_IXTEXT, 3);
  const DbRecord& il = ix->Layout();
  rec = il.NewRecord();
  auto entry = [&](const char* w, int attr, const char* v) {
    il.SetText(rec, 0, StrPtr(w));
    il.SetInt(rec, 1, attr);
    il.SetText(rec, 2, StrPtr(v));
    ix->Put(rec, &e);
    if (e.IsFailure()) Die(e);
  };
  // Words by prefix, each group in key order: numbers, "changes/",
  // "project-", "reviews/", "user-".
  int64_t perGroup = entries / 5, made = 0;
  char word[64];
  static const int kNumeric[] = {1001, 1002, 1003, 1201, 1301, 1302, 1303, 1601, 1701, 1801};
  for (int64_t i = 0; made < perGroup; i++) {
    std::snprintf(word, sizeof word, "%09lld", static_cast<long long>(i + 1));
    for (int attr : kNumeric) {
      if (made >= perGroup) break;
      long long n = i % (2 * changes) + 1;
      switch (attr) {
        case 1001: case 1002: case 1003:
          std::snprintf(val, sizeof val, "vantle-activity-%09lld", static_cast<long long>(i % activities));
          break;
        case 1601: std::snprintf(val, sizeof val, "vantle-project-p%06lld", static_cast<long long>(i % projects)); break;
        case 1701: std::snprintf(val, sizeof val, "vantle-workflow-w%06lld", static_cast<long long>(i % workflows)); break;
        default: std::snprintf(val, sizeof val, "vantle-review-%lld", n % reviews + 1); break;
      }
      entry(word, attr, val);
      made++;
    }
  }
  const char* prefixes[] = {"changes/", "project-", "reviews/", "user-"};
  const int attrs[][2] = {{1101, 1102}, {1202, 500}, {1101, 1102}, {1202, 1900}};
  for (int g = 0; g < 4; g++) {
    for (int64_t i = 0, n = 0; n < (g == 3 ? entries - made : perGroup); i++) {
      std::snprintf(word, sizeof word, "%s%09lld", prefixes[g], static_cast<long long>(i + 1));
      for (int a : attrs[g]) {
        entry(word, a, "v");
        n++;
      }
      if (g == 3 && n >= entries - made) break;
    }
    made += g == 3 ? 0 : perGroup;
  }
  il.FreeRecord(rec);
  db.Close(&e);
  if (e.IsFailure()) Die(e);
}

int64_t Scan(DbTableSet* db, int table) {
  DbPipeDb p(db, table, 2);
  char* rec = p.Layout().NewRecord();
  Error e;
  int64_t n = 0;
  while (p.Next(rec, &e)) n++;
  p.Layout().FreeRecord(rec);
  if (e.IsFailure()) Die(e);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  Tunables::Get().Set(StrPtr("dbopen.nofsync=1"));
  ProgressLog::SetVerbosity(0);
  std::string dir = argc > 1 ? argv[1] : "";
  int64_t keys = argc > 2 ? std::atoll(argv[2]) : 1000000;
  int64_t entries = argc > 3 ? std::atoll(argv[3]) : 10000000;
  constexpr int64_t kChanges = 100000;  // extracted: 1..kChanges of 2*kChanges
  if (dir.empty()) {
    char tmpl[] = "/tmp/bench_review.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    dir = tmpl;
  }

  Memory();

  std::string src = dir + "/src", tgt = dir + "/tgt";
  auto t = Clock::now();
  Generate(src, keys, entries, kChanges);
  std::printf("generated %lld keys and %lld index entries in %.1f s\n", static_cast<long long>(keys),
              static_cast<long long>(entries), Since(t));

  DbTableSet source, target;
  Error e;
  source.Open(StrPtr(src.c_str()), DbTableSet::OPEN_READ, &e);
  target.Open(StrPtr(tgt.c_str()), DbTableSet::OPEN_NEW, &e);
  if (e.IsFailure()) Die(e);

  // Warm the page cache of both tables, then time the plain scan.
  Scan(&source, DBT_NAMEVAL);
  Scan(&source, DBT_IXTEXT);
  t = Clock::now();
  int64_t records = Scan(&source, DBT_NAMEVAL) * 2;
  double scanNv = Since(t);
  records += Scan(&source, DBT_IXTEXT);
  double scan = Since(t);

  VantleFilter f;
  for (int64_t n = kChanges; n >= 1; n--) f.AddSubmittedChange(n);
  t = Clock::now();
  f.BuildReviewSet(&source, &e);
  double build = Since(t);
  t = Clock::now();
  f.ExtractKeys(&source, &target, &e);
  double keyTime = Since(t);
  t = Clock::now();
  f.ExtractIndexes(&source, &target, &e);
  double indexTime = Since(t);
  if (e.IsFailure()) Die(e);
  double total = build + keyTime + indexTime;
  std::printf("scan (db.nameval twice, db.ixtext once): %lld records in %.2f s, %.0f records/s\n",
              static_cast<long long>(records), scan, records / scan);
  std::printf("review set %.2f s, keys %.2f s (kept %lld), indexes %.2f s (kept %lld)\n", build, keyTime,
              static_cast<long long>(f.Keys().kept), indexTime, static_cast<long long>(f.Indexes().kept));
  std::printf("filter: %.0f records decided/s, %.2f x the scan's time\n", records / total, total / scan);

  // What the filter cannot avoid: the scan, plus writing the records it
  // keeps. The kept records are copied from the target into a third root.
  std::string third = dir + "/copy";
  DbTableSet copy;
  copy.Open(StrPtr(third.c_str()), DbTableSet::OPEN_NEW, &e);
  if (e.IsFailure()) Die(e);
  t = Clock::now();
  for (int table : {DBT_NAMEVAL, DBT_IXTEXT}) {
    DbPipeDb p(&target, table, 3);
    DbTable* out = copy.GetDb(table, 3);
    char* rec = p.Layout().NewRecord();
    while (p.Next(rec, &e)) out->Put(rec, &e);
    p.Layout().FreeRecord(rec);
  }
  double writes = Since(t);
  if (e.IsFailure()) Die(e);
  // The decisions alone, on the sets as the run left them.
  t = Clock::now();
  int64_t decided = 0;
  {
    DbPipeDb p(&source, DBT_IXTEXT, 2);
    const DbRecord& l = p.Layout();
    char* rec = l.NewRecord();
    while (p.Next(rec, &e)) {
      int64_t attr = l.GetInt(rec, 1);
      if (attr <= 1000 || attr > 1801) continue;
      StrPtr w = l.GetText(rec, 0), v = l.GetText(rec, 2);
      decided += f.DecideIndex(attr, std::string_view(w.Text(), w.Length()),
                               std::string_view(v.Text(), v.Length())) == VANTLE_INDEX_KEEP;
    }
    l.FreeRecord(rec);
  }
  double decideIx = Since(t);
  std::printf("writing the kept records alone: %.2f s; scan + writes: %.2f s; filter: %.2f x that\n", writes,
              scan + writes, total / (scan + writes));
  std::printf("db.ixtext: plain scan %.2f s, scan with decisions only (no writes) %.2f s (%lld kept)\n",
              scan - scanNv, decideIx, static_cast<long long>(decided));
  copy.Close(&e);
  target.Close(&e);
  source.Close(&e);
  std::string rm = "rm -rf '" + dir + "'";
  if (argc <= 1) return std::system(rm.c_str()) == 0 ? 0 : 1;
  return 0;
}
