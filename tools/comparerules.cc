#include "tools/comparerules.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/dbcatalog.h"
#include "db/dbjournal.h"
#include "db/dbputsort.h"
#include "db/dbtable.h"
#include "db/dbvtype.h"
#include "db/dmvtype.h"
#include "map/pathhalf.h"
#include "map/pathmap.h"
#include "split/splitmapline.h"
#include "support/casemode.h"
#include "support/stopsignal.h"
#include "support/workers.h"

namespace {

constexpr int kShown = 3;  // differences shown per table

std::string Str(const StrPtr& s) { return std::string(s.Text(), s.Length()); }

// Names compare as the tables order them: under the process case mode.
bool SameName(const StrPtr& a, const StrPtr& b) {
  return DbCompareKeyText(a.Text(), a.Length(), b.Text(), b.Length(), CaseMode()) == 0;
}

// A digest field is fixed-width: the empty digest is every byte zero (the
// rebuild's mark for content it did not digest), not a text of length 0.
bool EmptyDigest(const StrPtr& d) {
  for (uint32_t i = 0; i < d.Length(); i++)
    if (d[i] != 0) return false;
  return true;
}

bool Deleting(int64_t action) { return action == 2 || action == 6 || action == 7 || action == 9; }

// A root opened read-only: by Open every table locked for reading at once;
// by Attach each table locked when first used (for a worker whose tables
// another set of the process holds locked the whole time).
class Root {
 public:
  void Open(const std::string& root, Error* e) {
    db_.Open(StrPtr(root.c_str()), DbTableSet::OPEN_READ, e);
    all_ = true;
  }
  void Attach(const std::string& root, Error* e) { db_.Attach(StrPtr(root.c_str()), DbTableSet::OPEN_READ, e); }
  ~Root() {
    Error ce;
    db_.Close(&ce);
  }
  // The handle, locked.
  DbTable* T(int n) {
    if (handles_.empty()) handles_.resize(DbCatalog::TableCount());
    if (!handles_[n]) {
      handles_[n] = db_.GetDb(n, 2);
      if (!all_) db_.LockAll(&lockError_);
    }
    return handles_[n];
  }
  // What a lock taken by T reported (the reads of that table fail too).
  const Error& LockError() const { return lockError_; }

 private:
  DbTableSet db_;
  bool all_ = false;
  std::vector<DbTable*> handles_;
  Error lockError_;
};


int F(DbTable* t, const char* name) { return t->Layout().MustFind(StrPtr(name)); }

// A record of a table's layout, freed with it.
class Rec {
 public:
  explicit Rec(const DbRecord& l) : l_(l), r_(l.NewRecord()) {}
  ~Rec() { l_.FreeRecord(r_); }
  Rec(const Rec&) = delete;
  Rec& operator=(const Rec&) = delete;
  char* get() const { return r_; }
  operator char*() const { return r_; }  // NOLINT

 private:
  const DbRecord& l_;
  char* r_;
};

// One table's verdict: counts and the first differences.
struct Verdict {
  std::string table;
  std::string rule;
  int64_t expected = 0, found = 0, optional = 0, differences = 0;
  std::vector<std::string> shown;
  // The rule as difference lines name it: up to its first semicolon.
  std::string Short() const { return rule.substr(0, rule.find(';')); }
  void Add(const std::string& what) {
    differences++;
    if (static_cast<int>(shown.size()) < kShown) shown.push_back(what);
  }
};

// One table's verdict, kept until the tables are printed in catalogue order.
struct Outcome {
  bool done = false;
  std::string table;
  Verdict verdict;
};

// The expected records of a table in its key order. Each call fills rec
// and returns 0 at the end, 1 for a record the target must hold, 2 for one
// it may hold (chosen through a view the table layer does not rebuild).
using Producer = std::function<int(char* rec, Error* e)>;
enum { kEnd = 0, kRequired = 1, kOptional = 2 };

// Changes a record before it is compared (dates the storage rebuild stamps).
using Normalizer = std::function<void(char* rec)>;

// The record rewrites the split makes on purpose, each stated here once: a
// selected source record reaches the target changed as the row says.
struct Rewrite {
  int table;
  const char* rule;
};
const Rewrite kRewrites[] = {
    {DBT_CHANGE, "shelved changelist made pending (status keeps only restricted)"},
    {DBT_DEPOT, "depot map rewritten to NAME/..."},
    {DBT_REVIEW, "RVseq renumbered from 0 within each user"},
    {DBT_PROTECT, "PRseq renumbered from 0 in scan order"},
    {DBT_TRIGGER, "TRseq renumbered from 0 in scan order"},
    {DBT_COUNTERS, "storage_top set to the change counter by the storage rebuild"},
    {DBT_UPGRADES, "storage rebuild steps 191 and 202 recorded as completed"},
    {DBT_DESC, "a missing description rebuilt from the changelist's short one"},
};

const char* RewriteRule(int table) {
  for (const Rewrite& r : kRewrites)
    if (r.table == table) return r.rule;
  return nullptr;
}

std::shared_ptr<char> NewShared(const DbRecord& l) {
  return std::shared_ptr<char>(l.NewRecord(), [&l](char* p) { l.FreeRecord(p); });
}

// The records of base with extra ones merged in by key (extra sorted by
// key); an extra record takes the place of a base record of its key.
Producer Inject(DbTable* t, Producer base, std::vector<std::shared_ptr<char>> extra) {
  const DbRecord& l = t->Layout();
  const DbRecordDb& k = t->Key();
  struct State {
    std::shared_ptr<char> held;
    int heldKind = -1;  // -1: nothing read ahead
    size_t next = 0;
  };
  auto st = std::make_shared<State>();
  st->held = NewShared(l);
  return [=, &l, &k](char* rec, Error* e) {
    if (st->heldKind < 0) st->heldKind = base(st->held.get(), e);
    if (st->next < extra.size()) {
      const char* x = extra[st->next].get();
      int cmp = st->heldKind == kEnd ? -1 : k.Compare(x, st->held.get(), k, nullptr, DB_CMP_PLAIN);
      if (cmp <= 0) {
        if (cmp == 0) st->heldKind = -1;
        l.CopyRecord(rec, x);
        st->next++;
        return static_cast<int>(kRequired);
      }
    }
    if (st->heldKind == kEnd) return static_cast<int>(kEnd);
    l.CopyRecord(rec, st->held.get());
    int kind = st->heldKind;
    st->heldKind = -1;
    return kind;
  };
}

// What a sort may hold in memory before it writes a run file.
constexpr size_t kSortBytes = 16 << 20;
// Worker threads for the table checks at most: each holds the handles of
// the tables it reads, one file descriptor a table and root.
constexpr int kMaxCheckWorkers = 4;

// A directory of its own under TMPDIR for the run files of a sort,
// removed with everything in it when done.
class ScratchDir {
 public:
  explicit ScratchDir(Error* e) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/karvex-compare.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) {
      e->AddSystemError("mkdtemp", StrPtr(pattern.c_str()));
      return;
    }
    path_ = buf.data();
  }
  ~ScratchDir() {
    if (path_.empty()) return;
    if (DIR* d = ::opendir(path_.c_str())) {
      while (struct dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") ::unlink((path_ + "/" + n).c_str());
      }
      ::closedir(d);
    }
    ::rmdir(path_.c_str());
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// The checks of the tables, each table's verdict into its outcome. One
// Rules per worker thread: each owns its map (whose lookups keep caches),
// its table handles and its scratch; the first holds every table of both
// roots locked while the others run.
class Rules {
 public:
  Rules(const CompareRulesInput& in, std::vector<Outcome>* out) : in_(in), out_(out) {}
  // first: the Rules whose roots hold the locks and whose changes in use
  // this one shares, nullptr for that one.
  void Setup(const Rules* first, Error* e);
  // Checks table n into its outcome.
  void CheckOne(int n, Error* e);

 private:
  void LoadMap(Error* e);
  void Depots(Error* e);
  bool Maps(const StrPtr& path) const { return map_.Check(MapLeft, path) != nullptr; }
  // Whether the map selects some path a pattern names (view, review,
  // protection and trigger lines hold patterns): the pattern joined with
  // the map maps a path.
  bool Reaches(const StrPtr& pattern) const {
    PathMap one;
    one.SetCaseMode(map_.CaseMode());
    one.Insert(pattern, pattern, MapInclude);
    std::unique_ptr<PathMap> joined = PathMap::Join(one, MapLeft, map_, MapLeft);
    return joined->JoinError() || joined->MapsAnyPath(MapLeft);
  }
  bool InRange(int64_t change) const {
    return (in_.after == 0 || change > in_.after) && (in_.upto == 0 || change <= in_.upto);
  }
  bool Flag(int bit) const { return (in_.flags & bit) != 0; }

  // The checks.
  void Check(int n, Error* e);
  void Merge(int n, const Producer& x, Verdict* v, const Normalizer& norm, Error* e);
  Producer Scan(int n, std::function<int(char* rec)> keep);
  Producer ScanTable(DbTable* t, std::function<int(char* rec)> keep);
  void Probe(int n, DbTable* base, const std::function<bool(const char* b, char* expect)>& make,
             const std::function<bool(const char* rec)>& made, Verdict* v, Error* e);
  void Storage(Error* e);
  void JobWordIndex(Error* e);
  bool TargetHasRevision(int n, const StrPtr& file, int action, bool fold = false);
  bool TargetHasRevisionAt(const StrPtr& file, int64_t rev);
  bool InOwnClientView(const StrPtr& cfile);
  bool LabelTaken(const StrPtr& name);
  bool TargetDomain(const StrPtr& name, int64_t type, char* domain);
  bool SelectedStream(const StrPtr& name);
  bool ChangeInUse(int64_t change);
  void Print(Verdict* v, DbTable* t);
  std::string Line(DbTable* t, const char* rec, Error* e);

  const CompareRulesInput& in_;
  std::vector<Outcome>* out_;
  int current_ = -1;
  bool storageDone_ = false;
  Root src_, tgt_;
  PathMap map_;
  std::vector<std::string> mapDepots_;
  std::string specDepot_;
  bool streamDepotSeen_ = false;
  PathMap streams_;
  std::set<int64_t> sideChanges_;  // change numbers of the target's db.revsh, db.locks (and db.revtx)
  const std::set<int64_t>* side_ = &sideChanges_;  // the first Rules' set
  std::map<int, Verdict> storage_;
  // The client InOwnClientView last read: its name, whether the target took
  // it, and its view as the target's db.view holds it.
  std::string viewClient_;
  bool viewRead_ = false, viewTaken_ = false;
  PathMap view_;
  DbJournalBuf jnl_;
  StrBuf ka_, kb_;
};

void Rules::LoadMap(Error* e) {
  FILE* f = std::fopen(in_.map.c_str(), "rb");
  if (!f) {
    e->AddSystemError("open", StrPtr(in_.map.c_str()));
    return;
  }
  std::string line;
  int c;
  bool more = true;
  while (more) {
    line.clear();
    while ((c = std::fgetc(f)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    more = c != EOF;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    SplitMapLine parsed;
    StrPtr text(line.data(), static_cast<uint32_t>(line.size()));
    if (ParseSplitMapLine(text, &parsed) != nullptr || parsed.kind != SplitMapLine::kPath) continue;
    map_.Insert(parsed.path, StrPtr(), parsed.exclude ? MapExclude : MapInclude);
    mapDepots_.push_back(Str(parsed.depot));
  }
  std::fclose(f);
}

// The depots the map names: stream depots give the streams the stream
// tables follow; the depot of form history (-Sp) is taken with 0x200 or
// when the map names a path in it.
void Rules::Depots(Error* e) {
  DbTable* dp = src_.T(DBT_DEPOT);
  const DbRecord& l = dp->Layout();
  Rec r(l);
  const int fName = F(dp, "DPname"), fType = F(dp, "DPtype");
  for (const std::string& d : mapDepots_) {
    l.SetText(r, fName, StrPtr(d.c_str()));
    if (!dp->Get(r, e) || l.GetInt(r, fType) != 3) continue;
    streamDepotSeen_ = true;
    streams_.Insert(StrPtr(("//" + d + "/...").c_str()), StrPtr(), MapInclude);
  }
  DbCursor c(dp);
  while (c.Next(r, e)) {
    if (l.GetInt(r, fType) != 2) continue;
    std::string name = Str(l.GetText(r, fName));
    if (Flag(0x200) || PathMap::Intersects(map_, MapLeft, StrPtr(("//" + name + "/...").c_str())))
      specDepot_ = name;
  }
}

std::string Rules::Line(DbTable* t, const char* rec, Error* e) {
  jnl_.ClearOutput();
  Error le;
  jnl_.PutRecord(t->Name(), t->Layout(), DBJ_PV, rec, &le);
  std::string s = Str(jnl_.Output());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  (void)e;
  return s;
}

Producer Rules::ScanTable(DbTable* t, std::function<int(char* rec)> keep) {
  auto cursor = std::make_shared<DbCursor>(t);
  return [cursor, keep](char* rec, Error* e) {
    while (cursor->Next(rec, e)) {
      int k = keep(rec);
      if (k != kEnd) return k;
    }
    return static_cast<int>(kEnd);
  };
}

Producer Rules::Scan(int n, std::function<int(char* rec)> keep) { return ScanTable(src_.T(n), std::move(keep)); }

// Merges the expected records with the target's, both in key order.
void Rules::Merge(int n, const Producer& x, Verdict* v, const Normalizer& norm, Error* e) {
  DbTable* t = tgt_.T(n);
  const DbRecordIo& l = t->Layout();
  const DbRecordDb& k = t->Key();
  Rec a(l), b(l);
  DbCursor c(t);
  auto nextA = [&]() {
    int got = x(a, e);
    if (got == kRequired) v->expected++;
    if (got == kOptional) v->optional++;
    if (got != kEnd && norm) norm(a);
    return got;
  };
  auto nextB = [&]() {
    bool got = c.Next(b, e);
    if (got) v->found++;
    if (got && norm) norm(b);
    return got;
  };
  int ha = nextA();
  bool hb = nextB();
  // A signal stops the walk between two records (the roots are only read).
  while (!e->IsFailure() && !StopPoint(e) && (ha != kEnd || hb)) {
    int cmp = ha == kEnd ? 1 : !hb ? -1 : k.Compare(a, b, k, nullptr, DB_CMP_PLAIN);
    if (cmp == 0) {
      ka_.Clear();
      kb_.Clear();
      l.EncodeFields(a, 0, l.Count(), &ka_, e);
      l.EncodeFields(b, 0, l.Count(), &kb_, e);
      if (!(ka_ == kb_))
        v->Add("changed [" + v->Short() + "]: expected " + Line(t, a, e) + "\n        target   " + Line(t, b, e));
      ha = nextA();
      hb = nextB();
    } else if (cmp < 0) {
      if (ha == kRequired) v->Add("missing from target [" + v->Short() + "]: " + Line(t, a, e));
      ha = nextA();
    } else {
      v->Add("extra in target [" + v->Short() + "]: " + Line(t, b, e));
      hb = nextB();
    }
  }
}

// A table derived record for record from another target table whose key
// order differs: every record of base makes one expected record (make
// returns false when it makes none), looked up by key; and the table holds
// as many records as were expected, so it holds nothing else; made tells
// the records of the table a base record makes, to show the others.
void Rules::Probe(int n, DbTable* base, const std::function<bool(const char* b, char* expect)>& make,
                  const std::function<bool(const char* rec)>& made, Verdict* v, Error* e) {
  DbTable* t = tgt_.T(n);
  const DbRecordIo& l = t->Layout();
  Rec b(base->Layout()), x(l), got(l);
  {
    DbCursor c(base);
    while (!e->IsFailure() && c.Next(b, e)) {
      l.ClearRecord(x);
      if (!make(b, x)) continue;
      v->expected++;
      l.CopyRecord(got, x);
      if (!t->Get(got, e)) {
        if (!e->IsFailure()) v->Add("missing from target [" + v->Short() + "]: " + Line(t, x, e));
        continue;
      }
      ka_.Clear();
      kb_.Clear();
      l.EncodeFields(x, 0, l.Count(), &ka_, e);
      l.EncodeFields(got, 0, l.Count(), &kb_, e);
      if (!(ka_ == kb_))
        v->Add("changed [" + v->Short() + "]: expected " + Line(t, x, e) + "\n        target   " + Line(t, got, e));
    }
  }
  DbCursor c(t);
  int64_t extras = 0;
  while (!e->IsFailure() && c.Next(got, e)) {
    v->found++;
    if (!made(got)) {
      extras++;
      v->Add("extra in target [" + v->Short() + "]: " + Line(t, got, e));
    }
  }
  if (extras == 0 && v->found > v->expected) {
    v->Add("extra in target [" + v->Short() + "]: " + std::to_string(v->found - v->expected) +
           " record(s) no record of " + Str(base->Name()) + " makes");
  }
}

// Whether the target's table n holds a revision of file (with this action
// when action is not negative). Names are equal as the table orders them,
// or with fold, letter case aside (as a case-folding map compares them):
// in a root that breaks case ties the spellings of one name lie together,
// the all-capitals one first, so they are read from there.
bool Rules::TargetHasRevision(int n, const StrPtr& file, int action, bool fold) {
  fold = fold && CaseMode() != 0;
  DbTable* t = tgt_.T(n);
  const DbRecord& l = t->Layout();
  Rec r(l);
  const int fFile = F(t, "REdfile"), fAction = F(t, "REaction");
  std::string seek = Str(file);
  if (fold)
    for (char& c : seek)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  t->Key().SetLowest(r);
  l.SetText(r, fFile, StrPtr(seek.c_str(), static_cast<uint32_t>(seek.size())));
  DbCursor c(t);
  c.Seek(r);
  Error e;
  while (c.Next(r, &e)) {
    StrPtr name = l.GetText(r, fFile);
    if (DbCompareKeyText(name.Text(), name.Length(), file.Text(), file.Length(), fold ? 1 : CaseMode()) != 0)
      return false;
    if (action < 0 || l.GetInt(r, fAction) == action) return true;
  }
  return false;
}

// Whether the target's db.rev, or else its db.revtx, holds revision rev
// of file.
bool Rules::TargetHasRevisionAt(const StrPtr& file, int64_t rev) {
  for (int n : {DBT_REV, DBT_REVTX}) {
    DbTable* t = tgt_.T(n);
    Rec r(t->Layout());
    t->Layout().SetText(r, F(t, "REdfile"), file);
    t->Layout().SetInt(r, F(t, "RErev"), rev);
    Error ge;
    if (t->Get(r, &ge)) return true;
  }
  return false;
}

// Whether the target's db.domain holds name with this type; its record
// into domain.
bool Rules::TargetDomain(const StrPtr& name, int64_t type, char* domain) {
  DbTable* d = tgt_.T(DBT_DOMAIN);
  d->Layout().SetText(domain, F(d, "DOname"), name);
  Error ge;
  return d->Get(domain, &ge) && d->Layout().GetInt(domain, F(d, "DOtype")) == type;
}

// Whether a client path ("//CLIENT/...") lies in the client side of its own
// client's view, that client taken by the target. The view is the one the
// target holds (the lines the split kept), each line's type from its map
// flag; the records of one client come together in key order, so only the
// last client's view is kept.
bool Rules::InOwnClientView(const StrPtr& cfile) {
  if (cfile.Length() < 3 || cfile[0] != '/' || cfile[1] != '/') return false;
  uint32_t end = 2;
  while (end < cfile.Length() && cfile[end] != '/') end++;
  StrPtr client(cfile.Text() + 2, end - 2);
  if (!viewRead_ || !SameName(client, StrPtr(viewClient_.c_str(), static_cast<uint32_t>(viewClient_.size())))) {
    viewRead_ = true;
    viewClient_ = Str(client);
    view_.Clear();
    view_.SetCaseMode(map_.CaseMode());
    DbTable* d = tgt_.T(DBT_DOMAIN);
    Rec dom(d->Layout());
    viewTaken_ = TargetDomain(client, 'c', dom);
    if (viewTaken_) {
      DbTable* vt = tgt_.T(DBT_VIEW);
      const DbRecord& vl = vt->Layout();
      const int fName = F(vt, "VIname"), fFlag = F(vt, "VImapflag"), fV = F(vt, "VIvfile"), fD = F(vt, "VIdfile");
      Rec r(vl);
      vt->Key().SetLowest(r);
      vl.SetText(r, fName, client);
      DbCursor c(vt);
      c.Seek(r);
      Error ge;
      while (c.Next(r, &ge) && SameName(vl.GetText(r, fName), client)) {
        int64_t flag = vl.GetInt(r, fFlag);
        view_.Insert(vl.GetText(r, fD), vl.GetText(r, fV),
                     flag >= MapInclude && flag <= MapAnd ? static_cast<int>(flag) : MapInclude);
      }
    }
  }
  return viewTaken_ && view_.Count() > 0 && view_.Check(MapRight, cfile) != nullptr;
}

// Whether the target took the label name: a label domain whose DOextra is
// empty (the split copies no labelled files of any other).
bool Rules::LabelTaken(const StrPtr& name) {
  DbTable* d = tgt_.T(DBT_DOMAIN);
  Rec dom(d->Layout());
  return TargetDomain(name, 'l', dom) && d->Layout().GetText(dom, F(d, "DOextra")).Empty();
}

bool Rules::SelectedStream(const StrPtr& name) {
  if (!streamDepotSeen_ || !streams_.Check(MapLeft, name)) return false;
  DbTable* st = src_.T(DBT_STREAM);
  Rec r(st->Layout());
  st->Layout().SetText(r, F(st, "STstream"), name);
  Error e;
  return st->Get(r, &e);
}

// A change is in use when a target revision (through db.revcx, itself
// proven against db.rev), shelved file or lock names it.
bool Rules::ChangeInUse(int64_t change) {
  if (side_->count(change)) return true;
  DbTable* cx = tgt_.T(DBT_REVCX);
  Rec r(cx->Layout());
  const int fChange = F(cx, "RXchange");
  cx->Key().SetLowest(r);
  cx->Layout().SetInt(r, fChange, change);
  DbCursor c(cx);
  c.Seek(r);
  Error e;
  return c.Next(r, &e) && cx->Layout().GetInt(r, fChange) == change;
}

void Rules::Print(Verdict* v, DbTable* t) {
  Outcome& o = (*out_)[current_];
  o.done = true;
  o.table = Str(t->Name());
  o.verdict = *v;
}

// The storage references of the target's side revision tables, counted as
// the rebuild counts them: key (archive file, revision, type); the first
// revision counted gives digest and size; revisions whose type expands
// keywords give none when they create the record.
void Rules::Storage(Error* e) {
  DbTable* st = tgt_.T(DBT_STORAGE);
  const DbRecordIo& sl = st->Layout();
  const DbRecordDb& sk = st->Key();
  struct Less {
    const DbRecordDb* k;
    bool operator()(const char* a, const char* b) const { return k->Compare(a, b, *k, nullptr, DB_CMP_PLAIN) < 0; }
  };
  struct Store {
    std::vector<std::unique_ptr<char, std::function<void(char*)>>> recs;
    std::set<const char*, Less> set;
  };
  Store plain{{}, std::set<const char*, Less>(Less{&sk})}, shelved{{}, std::set<const char*, Less>(Less{&sk})};
  const int fFile = F(st, "SRfile"), fRev = F(st, "SRrev"), fType = F(st, "SRtype"), fCount = F(st, "SRrefcount"),
            fDigest = F(st, "SRdigest"), fSize = F(st, "SRsize"), fServer = F(st, "SRserversz");
  for (int n : {DBT_REVSH, DBT_REVTX, DBT_REVSX, DBT_REVUX}) {
    DbTable* t = tgt_.T(n);
    const DbRecord& l = t->Layout();
    const int rAfile = F(t, "REafile"), rArev = F(t, "REarev"), rAtype = F(t, "REatype"), rType = F(t, "REtype"),
              rAction = F(t, "REaction"), rDigest = F(t, "REdigest"), rSize = F(t, "REsize");
    Store& s = n == DBT_REVSH ? shelved : plain;
    Rec r(l), key(sl);
    DbCursor c(t);
    while (!e->IsFailure() && c.Next(r, e)) {
      if (l.GetText(r, rAfile).Empty() || l.GetText(r, rArev).Empty() || Deleting(l.GetInt(r, rAction))) continue;
      sl.ClearRecord(key);
      sl.SetText(key, fFile, l.GetText(r, rAfile));
      sl.SetText(key, fRev, l.GetText(r, rArev));
      sl.SetInt(key, fType, l.GetInt(r, rAtype));
      auto at = s.set.find(key.get());
      if (at != s.set.end()) {
        char* found = const_cast<char*>(*at);
        sl.SetInt(found, fCount, sl.GetInt(found, fCount) + 1);
        continue;
      }
      char* x = sl.NewRecord();
      s.recs.emplace_back(x, [&sl](char* p) { sl.FreeRecord(p); });
      sl.CopyRecord(x, key);
      sl.SetInt(x, fCount, 1);
      sl.SetInt(x, fServer, -1);
      if (l.GetInt(r, rType) & 0x30) {
        sl.SetInt(x, fSize, -1);
      } else {
        sl.SetText(x, fDigest, l.GetText(r, rDigest));
        sl.SetInt(x, fSize, l.GetInt(r, rSize));
      }
      s.set.insert(x);
    }
  }
  const int fDate = F(st, "SRdate");
  Normalizer norm = [&sl, fDate](char* rec) { sl.SetInt(rec, fDate, 0); };
  for (int n : {DBT_STORAGE, DBT_STORAGESH}) {
    Store& s = n == DBT_STORAGESH ? shelved : plain;
    auto it = s.set.begin();
    Producer x = [&](char* rec, Error*) {
      if (it == s.set.end()) return static_cast<int>(kEnd);
      sl.CopyRecord(rec, *it++);
      return static_cast<int>(kRequired);
    };
    Verdict& v = storage_[n];
    v.rule = "derived: references of the target's db.revsh/db.revtx/db.revsx/db.revux";
    Merge(n, x, &v, norm, e);
  }
  // The shelved-storage index: one record per db.storagesh record whose
  // digest is not empty.
  DbTable* sx = tgt_.T(DBT_STORAGESX);
  const DbRecordIo& xl = sx->Layout();
  const DbRecordDb& xk = sx->Key();
  Store index{{}, std::set<const char*, Less>(Less{&xk})};
  for (const char* s : shelved.set) {
    if (EmptyDigest(sl.GetText(s, fDigest))) continue;
    char* x = xl.NewRecord();
    index.recs.emplace_back(x, [&xl](char* p) { xl.FreeRecord(p); });
    xl.SetText(x, F(sx, "SHdigest"), sl.GetText(s, fDigest));
    xl.SetInt(x, F(sx, "SHsize"), sl.GetInt(s, fSize));
    xl.SetText(x, F(sx, "SHfile"), sl.GetText(s, fFile));
    xl.SetText(x, F(sx, "SHrev"), sl.GetText(s, fRev));
    xl.SetInt(x, F(sx, "SHtype"), sl.GetInt(s, fType));
    index.set.insert(x);
  }
  auto it = index.set.begin();
  Producer x = [&](char* rec, Error*) {
    if (it == index.set.end()) return static_cast<int>(kEnd);
    xl.CopyRecord(rec, *it++);
    return static_cast<int>(kRequired);
  };
  Verdict& v = storage_[DBT_STORAGESX];
  v.rule = "derived: the digests of the target's db.storagesh";
  Merge(DBT_STORAGESX, x, &v, Normalizer(), e);
}

namespace {

// The words a job search finds a text by: maximal runs of ASCII letters and
// digits and bytes from 0x80 up (a UTF-8 word stays whole), ASCII letters
// in lower case, each once, runs of more than 255 bytes left out.
std::set<std::string> TextWords(const StrPtr& text) {
  std::set<std::string> words;
  std::string w;
  auto end = [&]() {
    if (!w.empty() && w.size() <= 255) words.insert(w);
    w.clear();
  };
  for (uint32_t i = 0; i < text.Length(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter || (c >= '0' && c <= '9') || c >= 0x80) w.push_back(letter ? static_cast<char>(c | 0x20) : static_cast<char>(c));
    else end();
  }
  end();
  return words;
}

}  // namespace

// db.ixtext with jobs: one record per word of each of the target's job
// texts that is not bulk (db.bodtext, itself proven against the source's
// jobs), looked up by key; every target record must be one of them or,
// with review slicing, a source record.
void Rules::JobWordIndex(Error* e) {
  DbTable* t = tgt_.T(DBT_IXTEXT);
  DbTable* s = src_.T(DBT_IXTEXT);
  DbTable* bt = tgt_.T(DBT_BODTEXT);
  const DbRecord& l = t->Layout();
  const DbRecord& bl = bt->Layout();
  const int fWord = F(t, "ITword"), fAttr = F(t, "ITattr"), fValue = F(t, "ITvalue");
  const int bKey = F(bt, "BTkey"), bAttr = F(bt, "BTattr"), bBulk = F(bt, "BTbulk"), bText = F(bt, "BTtext");
  Verdict v;
  v.rule = std::string("derived: the words of the target's job texts") +
           (in_.review ? "; one way: the review slicing keeps source records" : "");
  Rec b(bl), want(l), got(l);
  auto indexed = [&](const char* text) {
    return !(bl.GetText(text, bKey) == StrPtr("job")) && bl.GetInt(text, bBulk) == 0;
  };
  {
    DbCursor c(bt);
    while (!e->IsFailure() && c.Next(b, e)) {
      if (!indexed(b)) continue;
      for (const std::string& w : TextWords(bl.GetText(b, bText))) {
        v.expected++;
        l.ClearRecord(want);
        l.SetText(want, fWord, StrPtr(w.c_str(), static_cast<uint32_t>(w.size())));
        l.SetInt(want, fAttr, bl.GetInt(b, bAttr));
        l.SetText(want, fValue, bl.GetText(b, bKey));
        l.CopyRecord(got, want);
        if (!t->Get(got, e) && !e->IsFailure()) v.Add("missing from target [" + v.Short() + "]: " + Line(t, want, e));
      }
    }
  }
  // A target record is made by the text of its job and field, or (review
  // slicing) kept from the source.
  DbCursor c(t);
  while (!e->IsFailure() && c.Next(got, e)) {
    v.found++;
    bl.ClearRecord(b);
    bl.SetText(b, bKey, l.GetText(got, fValue));
    bl.SetInt(b, bAttr, l.GetInt(got, fAttr));
    Error ge;
    bool made = bt->Get(b, &ge) && indexed(b);
    if (made) {
      std::set<std::string> words = TextWords(bl.GetText(b, bText));
      StrPtr word = l.GetText(got, fWord);
      made = false;
      for (const std::string& w : words)
        made = made || SameName(word, StrPtr(w.c_str(), static_cast<uint32_t>(w.size())));
    }
    if (!made && in_.review) {
      l.CopyRecord(want, got);
      made = s->Get(want, &ge);
    }
    if (!made) v.Add("extra in target [" + v.Short() + "]: " + Line(t, got, e));
  }
  if (!e->IsFailure()) Print(&v, t);
}

// The stream tables: records whose probe field names a stream the split
// takes, inside the range on the change field where there is one.
struct StreamTable {
  int table;
  const char* probe;
  const char* change;
};
const StreamTable kStreamTables[] = {
    {DBT_TEMPLATE, "TVname", "TVchange"},         {DBT_TEMPLATESX, "TSname", "TSwchange"},
    {DBT_TEMPLATEWX, "TWname", "TWwchange"},      {DBT_BODRESOLVE, "BRtokey", "BRfromchange"},
    {DBT_BODRESOLVEX, "BXtokey", "BXfromchange"}, {DBT_BODTEXTCX, "BCkey", "BCchange"},
    {DBT_BODTEXTHX, "BHkey", nullptr},            {DBT_BODTEXTSX, "BSkey", "BSworkchange"},
    {DBT_BODTEXTWX, "BWkey", "BWworkchange"},     {DBT_IXTEXTHX, "IHvalue", nullptr},
    {DBT_INTEGEDSS, "SItokey", "SIchange"},       {DBT_STREAMRELATION, "SOindep", nullptr},
    {DBT_STREAMVIEW, "VIname", nullptr},          {DBT_STREAMVIEWX, "SXstream", nullptr},
    {DBT_STREAMQ, "SQstream", nullptr},
};

// Whole copies of the -S letters: table and the flag bit that asks for it.
struct WholeTable {
  int table;
  int flag;  // 0: always
};
const WholeTable kWholeTables[] = {
    {DBT_CONFIGH, 0},   {DBT_USER, 0x1},     {DBT_GROUP, 0x1},   {DBT_GROUPX, 0x1},
    {DBT_SERVER, 0x100}, {DBT_MESSAGE, 0x100}, {DBT_LDAP, 0x100}, {DBT_UXTEXT, 0x400},
    {DBT_REMOTE, 0x800}, {DBT_RMTVIEW, 0x800}, {DBT_JOB, 0x40},
};

// Tables selected by the map on one field (and the range on another),
// with the flag bit that asks for them, and what else chose their records.
enum Chooser {
  kByMap,         // the map (and the range) alone
  kByClientView,  // a client the target took, through its view: the owner
                  // field is the client path
  kByLabel,       // a label the target took: the owner field is its name
  kByLookup,      // the server's stash lookup per client: one way only
};
struct MapTable {
  int table;
  int flag;  // 0: always
  const char* path;
  const char* change;  // nullptr: no range
  Chooser by;
  const char* owner;   // the field naming the client or label
  const char* rev;     // with a range: the revision that must be in the target
};
const MapTable kMapTables[] = {
    {DBT_REV, 0, "REdfile", "REchange", kByMap, nullptr, nullptr},
    {DBT_REVSX, 0, "REdfile", nullptr, kByMap, nullptr, nullptr},
    {DBT_EXCL, 0, "EXdfile", nullptr, kByMap, nullptr, nullptr},
    {DBT_REVSH, 0x10, "REdfile", nullptr, kByMap, nullptr, nullptr},
    {DBT_WORKINGX, 0x10, "WOdfile", nullptr, kByMap, nullptr, nullptr},
    {DBT_HAVE, 0x4, "HAdfile", nullptr, kByClientView, "HAcfile", "HArev"},
    {DBT_WORKING, 0x8, "WOdfile", nullptr, kByClientView, "WOcfile", nullptr},
    {DBT_LABEL, 0x20, "LAfile", nullptr, kByLabel, "LAname", nullptr},
    {DBT_STASH, 0x10, nullptr, nullptr, kByLookup, nullptr, nullptr},
};

// The rule a map table's lines name.
std::string MapRule(const MapTable& m, bool ranged) {
  switch (m.by) {
    case kByMap:
      return std::string("selected by map on ") + m.path +
             (m.change ? std::string(" and range on ") + m.change : std::string());
    case kByClientView:
      // A client's view may in principle name another client's paths on its
      // client side. A record is decided under its own client (the first
      // element of its client path); one its own client did not choose could
      // still have come through the view of another client taken, which only
      // testing it against every taken client's view would tell.
      return std::string("by client view on ") + m.owner + " (a client taken) and map on " + m.path +
             (ranged && m.rev ? std::string(", revision in the target") : std::string()) +
             "; one way: records outside their own client's view";
    case kByLabel:
      return std::string("by label taken on ") + m.owner + " and map on " + m.path;
    case kByLookup:
      // The stash records are chosen by the server's stash lookup for each
      // client taken, a lookup the table layer does not have.
      return "by stash lookup, one way: source records";
  }
  return std::string();
}

void Rules::Check(int n, Error* e) {
  DbTable* t = tgt_.T(n);
  DbTable* s = src_.T(n);
  const DbRecord& l = t->Layout();
  Verdict v;
  Producer x;
  Normalizer norm;
  auto done = [&]() {
    if (x) Merge(n, x, &v, norm, e);
    if (!e->IsFailure()) Print(&v, t);
  };
  auto whole = [&](const char* rule) {
    v.rule = rule;
    x = Scan(n, [](char*) { return static_cast<int>(kRequired); });
  };
  for (const WholeTable& w : kWholeTables) {
    if (w.table == n && (w.flag == 0 || Flag(w.flag))) {
      whole("copied whole");
      return done();
    }
  }
  for (const MapTable& m : kMapTables) {
    if (m.table != n || (m.flag && !Flag(m.flag))) continue;
    const bool ranged = in_.after != 0 || in_.upto != 0;
    v.rule = MapRule(m, ranged);
    const int fPath = m.path ? F(s, m.path) : -1, fChange = m.change ? F(s, m.change) : -1;
    const int fOwner = m.owner ? F(s, m.owner) : -1, fRev = ranged && m.rev ? F(s, m.rev) : -1;
    const Chooser by = m.by;
    x = Scan(n, [this, &l, fPath, fChange, fOwner, fRev, by](char* r) {
      if (by == kByLookup) return static_cast<int>(kOptional);
      if (!Maps(l.GetText(r, fPath))) return static_cast<int>(kEnd);
      if (fChange >= 0 && !InRange(l.GetInt(r, fChange))) return static_cast<int>(kEnd);
      if (by == kByLabel) return LabelTaken(l.GetText(r, fOwner)) ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
      if (by == kByClientView) {
        if (!InOwnClientView(l.GetText(r, fOwner))) return static_cast<int>(kOptional);
        if (fRev >= 0 && !TargetHasRevisionAt(l.GetText(r, fPath), l.GetInt(r, fRev))) return static_cast<int>(kEnd);
      }
      return static_cast<int>(kRequired);
    });
    return done();
  }
  for (const StreamTable& st : kStreamTables) {
    if (st.table != n) continue;
    v.rule = std::string("selected by stream on ") + st.probe + (st.change ? std::string(" and range on ") + st.change : "");
    const int fProbe = F(s, st.probe), fChange = st.change ? F(s, st.change) : -1;
    if (streamDepotSeen_) {
      x = Scan(n, [this, &l, fProbe, fChange](char* r) {
        if (fChange >= 0 && !InRange(l.GetInt(r, fChange))) return static_cast<int>(kEnd);
        return SelectedStream(l.GetText(r, fProbe)) ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
      });
    }
    return done();
  }
  switch (n) {
    case DBT_COUNTERS: {
      // Every counter but lastCheckpointAction; the storage rebuild adds
      // storage_top, the value of the change counter, unless that is 0.
      v.rule = std::string("copied whole but lastCheckpointAction; ") + RewriteRule(n);
      const int fName = F(s, "COname"), fValue = F(s, "COvalue");
      Rec change(l);
      l.SetText(change, fName, StrPtr("change"));
      std::string top;
      if (s->Get(change, e) && l.GetText(change, fValue).Atoi64() != 0) top = Str(l.GetText(change, fValue));
      auto inner = Scan(n, [&l, fName](char* r) {
        return SameName(l.GetText(r, fName), StrPtr("lastCheckpointAction")) ? static_cast<int>(kEnd)
                                                                                : static_cast<int>(kRequired);
      });
      std::vector<std::shared_ptr<char>> extra;
      if (!top.empty() && !in_.noArchives) {
        extra.push_back(NewShared(l));
        l.SetText(extra.back().get(), fName, StrPtr("storage_top"));
        l.SetText(extra.back().get(), fValue, StrPtr(top.c_str()));
      }
      x = Inject(t, inner, extra);
      return done();
    }
    case DBT_CONFIG:
      if (in_.flags != 0) break;  // the extended run writes no configuration
      {
        v.rule = "copied whole but server.depot.root";
        const int fName = F(s, "CFname");
        x = Scan(n, [&l, fName](char* r) {
          return SameName(l.GetText(r, fName), StrPtr("server.depot.root")) ? static_cast<int>(kEnd)
                                                                             : static_cast<int>(kRequired);
        });
      }
      return done();
    case DBT_UPGRADES: {
      v.rule = std::string(in_.flags ? "copied whole; " : "") + RewriteRule(n);
      const int fSeq = F(s, "UPseq"), fName = F(s, "UPname"), fState = F(s, "UPstate");
      const int fStart = F(s, "UPstartdate"), fEnd = F(s, "UPenddate");
      norm = [&l, fStart, fEnd](char* r) {
        l.SetInt(r, fStart, 0);
        l.SetInt(r, fEnd, 0);
      };
      // The rebuild's two steps, completed, in place of source records of
      // the same numbers.
      struct Step {
        int seq;
        const char* name;
      };
      static const Step kSteps[] = {{191, "BuildStorage191"}, {202, "BuildShelfStorageIndex"}};
      auto inner = in_.flags ? Scan(n, [&l, fSeq](char* r) {
        int64_t q = l.GetInt(r, fSeq);
        return q == 191 || q == 202 ? static_cast<int>(kEnd) : static_cast<int>(kRequired);
      })
                             : Producer([](char*, Error*) { return static_cast<int>(kEnd); });
      std::vector<std::shared_ptr<char>> extra;
      for (const Step& st : kSteps) {
        if (in_.noArchives) break;
        extra.push_back(NewShared(l));
        l.SetInt(extra.back().get(), fSeq, st.seq);
        l.SetText(extra.back().get(), fName, StrPtr(st.name));
        l.SetInt(extra.back().get(), fState, 3);
      }
      x = Inject(t, inner, extra);
      return done();
    }
    case DBT_DEPOT: {
      // Every depot with a depot domain but remote ones; the depot of form
      // history only when taken (-Sp); the map rewritten.
      v.rule = std::string("every depot but remote and an untaken form-history depot (-Sp); ") + RewriteRule(n);
      const int fName = F(s, "DPname"), fType = F(s, "DPtype"), fMap = F(s, "DPmap");
      DbTable* dom = src_.T(DBT_DOMAIN);
      x = Scan(n, [this, &l, dom, fName, fType, fMap](char* r) {
        int64_t type = l.GetInt(r, fType);
        StrPtr name = l.GetText(r, fName);
        if (type == 1 || (type == 2 && !SameName(name, StrPtr(specDepot_.c_str())))) return static_cast<int>(kEnd);
        Rec d(dom->Layout());
        dom->Layout().SetText(d, F(dom, "DOname"), name);
        Error ge;
        if (!dom->Get(d, &ge) || dom->Layout().GetInt(d, F(dom, "DOtype")) != 'd') return static_cast<int>(kEnd);
        if (in_.flags && (dom->Layout().GetInt(d, F(dom, "DOoptions")) & 0x8000)) return static_cast<int>(kEnd);
        std::string map = Str(name) + "/...";
        l.SetText(r, fMap, StrPtr(map.c_str()));
        return static_cast<int>(kRequired);
      });
      return done();
    }
    case DBT_DOMAIN: {
      v.rule = "depots taken, streams taken; clients, labels, branches, server domains by view (one way)";
      const int fName = F(s, "DOname"), fType = F(s, "DOtype"), fOptions = F(s, "DOoptions");
      DbTable* dp = src_.T(DBT_DEPOT);
      x = Scan(n, [this, &l, dp, fName, fType, fOptions](char* r) {
        int64_t type = l.GetInt(r, fType);
        StrPtr name = l.GetText(r, fName);
        if (SelectedStream(name)) return static_cast<int>(kRequired);
        if (in_.flags && (type == 'C' || type == 'L' || type == 'S' || (l.GetInt(r, fOptions) & 0x8000)))
          return static_cast<int>(kEnd);
        if (type == 'd') {
          Rec d(dp->Layout());
          dp->Layout().SetText(d, F(dp, "DPname"), name);
          Error ge;
          if (!dp->Get(d, &ge)) return static_cast<int>(kEnd);
          int64_t dt = dp->Layout().GetInt(d, F(dp, "DPtype"));
          if (dt == 1 || (dt == 2 && !SameName(name, StrPtr(specDepot_.c_str())))) return static_cast<int>(kEnd);
          return static_cast<int>(kRequired);
        }
        if ((type == 'b' && Flag(0x80)) || (type == 'c' && Flag(0x2)) || (type == 'l' && Flag(0x20)) ||
            (type == 't' && Flag(0x100)))
          return static_cast<int>(kOptional);
        return static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_VIEW: {
      v.rule = "the form-history depot's lines (-Sp); view lines of clients, labels, branches by view (one way)";
      const int fName = F(s, "VIname"), fFile = F(s, "VIdfile");
      DbTable* dom = src_.T(DBT_DOMAIN);
      x = Scan(n, [this, &l, dom, fName, fFile](char* r) {
        StrPtr name = l.GetText(r, fName);
        if (!specDepot_.empty() && SameName(name, StrPtr(specDepot_.c_str()))) return static_cast<int>(kRequired);
        if (!in_.flags) return static_cast<int>(kEnd);
        Rec d(dom->Layout());
        dom->Layout().SetText(d, F(dom, "DOname"), name);
        Error ge;
        if (!dom->Get(d, &ge)) return static_cast<int>(kEnd);
        int64_t type = dom->Layout().GetInt(d, F(dom, "DOtype"));
        if (type == 'b' && Flag(0x80)) return static_cast<int>(kOptional);
        if (((type == 'c' && Flag(0x2)) || (type == 'l' && Flag(0x20)) || (type == 't' && Flag(0x100))) &&
            Reaches(l.GetText(r, fFile)))
          return static_cast<int>(kOptional);
        return static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_ARCHMAP: {
      v.rule = "selected by map intersecting AMafile";
      const int fFile = F(s, "AMafile");
      x = Scan(n, [this, &l, fFile](char* r) {
        return PathMap::Intersects(map_, MapLeft, l.GetText(r, fFile)) ? static_cast<int>(kRequired)
                                                                       : static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_INTEGED:
    case DBT_INTEGTX: {
      if (n == DBT_INTEGTX && !(Flag(0x1000) && streamDepotSeen_)) break;
      v.rule = n == DBT_INTEGED ? "selected by map on INtfile and INffile and range on INchange"
                                : "one way: mapped INtfile and INffile, range on INchange";
      const int fTo = F(s, "INtfile"), fFrom = F(s, "INffile"), fChange = F(s, "INchange");
      const int kind = n == DBT_INTEGED ? kRequired : kOptional;
      x = Scan(n, [this, &l, fTo, fFrom, fChange, kind](char* r) {
        return Maps(l.GetText(r, fTo)) && Maps(l.GetText(r, fFrom)) && InRange(l.GetInt(r, fChange))
                   ? kind
                   : static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_REVTX:
      if (!(Flag(0x1000) && streamDepotSeen_)) break;
      {
        v.rule = "selected by map on REdfile and range on REchange";
        const int fFile = F(s, "REdfile"), fChange = F(s, "REchange");
        x = Scan(n, [this, &l, fFile, fChange](char* r) {
          return Maps(l.GetText(r, fFile)) && InRange(l.GetInt(r, fChange)) ? static_cast<int>(kRequired)
                                                                           : static_cast<int>(kEnd);
        });
      }
      return done();
    case DBT_REVFS: {
      v.rule = "selected by map on RSdfile, for files the target has revisions of";
      const int fFile = F(s, "RSdfile");
      x = Scan(n, [this, &l, fFile](char* r) {
        StrPtr file = l.GetText(r, fFile);
        return Maps(file) && TargetHasRevision(DBT_REV, file, -1) ? static_cast<int>(kRequired)
                                                                  : static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_REVBX: {
      // The copies in archive depots of files whose target revisions
      // include an archived one: //X/rest belongs to //rest. The split
      // looks a file's copies up by the one-line map "//*" + the file's
      // path without its first "/", so a name that holds map wildcards
      // ("...", "*", "%%") takes every copy that its map matches: those
      // files' maps are made here the same way (a sound server has none).
      v.rule = "copies of files with an archived target revision";
      const int fFile = F(s, "REdfile");
      auto wild = std::make_shared<PathMap>();
      wild->SetCaseMode(map_.CaseMode());
      {
        DbTable* rev = tgt_.T(DBT_REV);
        const DbRecord& rl = rev->Layout();
        const int rFile = F(rev, "REdfile"), rAction = F(rev, "REaction");
        Rec r(rl);
        DbCursor c(rev);
        Error e;
        while (c.Next(r, &e)) {
          std::string name = Str(rl.GetText(r, rFile));
          if (rl.GetInt(r, rAction) != 9 || name.size() < 2) continue;
          if (name.find("...") == std::string::npos && name.find('*') == std::string::npos &&
              name.find("%%") == std::string::npos)
            continue;
          std::string pattern = "//*" + name.substr(1);
          wild->Insert(StrPtr(pattern.c_str()), StrPtr(), MapInclude);
        }
      }
      x = Scan(n, [this, &l, fFile, wild](char* r) {
        std::string f = Str(l.GetText(r, fFile));
        // Only paths under "//" can be copies: the map's pattern starts so.
        if (f.size() < 2 || f[0] != '/' || f[1] != '/') return static_cast<int>(kEnd);
        size_t slash = f.find('/', 2);
        if (slash == std::string::npos) return static_cast<int>(kEnd);
        std::string file(1, '/');  // built by append: g++ 12 warns on "/" + a substring
        file.append(f, slash, std::string::npos);
        bool copy = TargetHasRevision(DBT_REV, StrPtr(file.c_str()), 9, MapFolds(map_.CaseMode())) ||
                    (wild->Count() > 0 && wild->Check(MapLeft, l.GetText(r, fFile)) != nullptr);
        return copy ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_REVHX:
    case DBT_REVDX: {
      // The highest revision of each file of the target's db.rev: db.revdx
      // when its action deletes, db.revhx otherwise.
      bool wantDeleting = n == DBT_REVDX;
      v.rule = wantDeleting ? "derived: highest target revision of each file, deleting"
                            : "derived: highest target revision of each file, not deleting";
      DbTable* rev = tgt_.T(DBT_REV);
      const int fFile = F(rev, "REdfile"), fAction = F(rev, "REaction");
      auto last = std::make_shared<std::string>();
      auto first = std::make_shared<bool>(true);
      x = ScanTable(rev, [&l, fFile, fAction, last, first, wantDeleting](char* r) {
        std::string f = Str(l.GetText(r, fFile));
        if (!*first && SameName(StrPtr(f.c_str(), static_cast<uint32_t>(f.size())),
                                StrPtr(last->c_str(), static_cast<uint32_t>(last->size()))))
          return static_cast<int>(kEnd);
        *first = false;
        *last = f;
        return Deleting(l.GetInt(r, fAction)) == wantDeleting ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_REVCX: {
      // One entry per change and file of the target's db.rev: an equal key
      // put again replaces the entry, so the file's last revision put in
      // that change, its lowest, is the one kept, with that revision's
      // spelling of the name (names of one file may differ in case where
      // the case order ignores it). The entries are made in db.rev's order,
      // by file; sorted into db.revcx's order (in memory, and in run files
      // under TMPDIR past the budget), they are merged with the target's.
      v.rule = "derived: per change and file of the target's db.rev, its lowest revision";
      DbTable* rev = tgt_.T(DBT_REV);
      const DbRecord& rl = rev->Layout();
      const int rChange = F(rev, "REchange"), rFile = F(rev, "REdfile"), rRev = F(rev, "RErev"),
                rAction = F(rev, "REaction");
      const int xChange = F(t, "RXchange"), xFile = F(t, "RXdfile"), xRev = F(t, "RXrev"), xAction = F(t, "RXaction");
      ScratchDir scratch(e);
      if (e->IsFailure()) return;
      // The target's table gives the layout and the key order; nothing is
      // put into it.
      auto puts = std::make_shared<DbPutSorter>(t, kSortBytes, "RXchange", StrPtr(scratch.Path().c_str()));
      {
        Rec b(rl), want(l);
        std::string file;
        struct Entry {
          int64_t rev, action;
          std::string name;
        };
        std::map<int64_t, Entry> changes;  // of one file, by change
        auto flush = [&]() {
          for (const auto& c : changes) {
            l.ClearRecord(want);
            l.SetInt(want, xChange, c.first);
            l.SetText(want, xFile, StrPtr(c.second.name.c_str(), static_cast<uint32_t>(c.second.name.size())));
            l.SetInt(want, xRev, c.second.rev);
            l.SetInt(want, xAction, c.second.action);
            puts->Put(want, e);
          }
          changes.clear();
        };
        DbCursor c(rev);
        while (!e->IsFailure() && !StopPoint(e) && c.Next(b, e)) {
          StrPtr f = rl.GetText(b, rFile);
          if (!SameName(f, StrPtr(file.c_str(), static_cast<uint32_t>(file.size())))) {
            flush();
            file = Str(f);
          }
          changes[rl.GetInt(b, rChange)] = {rl.GetInt(b, rRev), rl.GetInt(b, rAction), Str(f)};
        }
        flush();
      }
      if (e->IsFailure()) return;
      const int keys = t->Key().KeyCount();
      x = [puts, t, keys](char* rec, Error* pe) {
        StrPtr key, data;
        if (!puts->NextSorted(&key, &data, pe)) return static_cast<int>(kEnd);
        t->Layout().Decode(key.Text(), key.Length(), data.Text(), data.Length(), keys, rec, "scan", t->Name(), pe);
        return pe->IsFailure() ? static_cast<int>(kEnd) : static_cast<int>(kRequired);
      };
      return done();
    }
    case DBT_CHANGE: {
      // Changelists the target's revisions, shelved files or locks use.
      v.rule = std::string("changes in use by the target; ") + (Flag(0x10) ? "shelved kept" : RewriteRule(n));
      const int fChange = F(s, "CHchange"), fStatus = F(s, "CHstatus");
      x = Scan(n, [this, &l, fChange, fStatus](char* r) {
        if (!ChangeInUse(l.GetInt(r, fChange))) return static_cast<int>(kEnd);
        int64_t status = l.GetInt(r, fStatus);
        if (!Flag(0x10) && (status & 2)) l.SetInt(r, fStatus, status & 4);
        return static_cast<int>(kRequired);
      });
      return done();
    }
    case DBT_CHANGEX: {
      v.rule = "derived: the target's changelists not submitted";
      DbTable* ch = tgt_.T(DBT_CHANGE);
      const int fStatus = F(ch, "CHstatus");
      x = ScanTable(ch, [&l, fStatus](char* r) {
        return (l.GetInt(r, fStatus) & 1) ? static_cast<int>(kEnd) : static_cast<int>(kRequired);
      });
      return done();
    }
    case DBT_DESC: {
      v.rule = std::string("derived: the source description of each target changelist; ") + RewriteRule(n);
      DbTable* ch = tgt_.T(DBT_CHANGE);
      const DbRecord& cl = ch->Layout();
      const int cKey = F(ch, "CHkey"), cDesc = F(ch, "CHdesc");
      const int fKey = F(t, "DEkey"), fDesc = F(t, "DEdesc");
      Probe(n, ch,
            [&](const char* b, char* out) {
              l.SetInt(out, fKey, cl.GetInt(b, cKey));
              Error ge;
              if (!s->Get(out, &ge)) l.SetText(out, fDesc, cl.GetText(b, cDesc));
              return true;
            },
            [&](const char* r) {
              // Keys are change numbers: the changelist of that number has it.
              Rec c(cl);
              cl.SetInt(c, F(ch, "CHchange"), l.GetInt(r, fKey));
              Error ge;
              return ch->Get(c, &ge) && cl.GetInt(c, cKey) == l.GetInt(r, fKey);
            },
            &v, e);
      return done();
    }
    case DBT_CHANGEIDX: {
      v.rule = "derived: the source identity record of each target changelist";
      DbTable* ch = tgt_.T(DBT_CHANGE);
      const DbRecord& cl = ch->Layout();
      const int cIdentity = F(ch, "CHidentity");
      const int fIdentity = F(t, "CDidentity");
      Probe(n, ch,
            [&](const char* b, char* out) {
              if (cl.GetText(b, cIdentity).Empty()) return false;
              l.SetText(out, fIdentity, cl.GetText(b, cIdentity));
              Error ge;
              return s->Get(out, &ge);
            },
            [&](const char* r) {
              // The identity's record as the source holds it.
              Rec c(l);
              l.CopyRecord(c, r);
              Error ge;
              return s->Get(c, &ge) && l.GetInt(c, F(t, "CDchange")) == l.GetInt(r, F(t, "CDchange"));
            },
            &v, e);
      return done();
    }
    case DBT_LOCKS: {
      if (!Flag(0x8)) break;
      v.rule = "derived: one lock per target working record";
      DbTable* wo = tgt_.T(DBT_WORKING);
      const DbRecord& wl = wo->Layout();
      struct Pair {
        const char *lo, *wo;
      };
      static const Pair kPairs[] = {{"LOdfile", "WOdfile"},   {"LOclient", "WOclient"},     {"LOuser", "WOuser"},
                                    {"LOaction", "WOaction"}, {"LOislocked", "WOislocked"}, {"LOchange", "WOchange"}};
      Probe(n, wo,
            [&](const char* b, char* out) {
              for (int i = 0; i < 6; i++) {
                int lf = F(t, kPairs[i].lo), wf = F(wo, kPairs[i].wo);
                if (i < 3) l.SetText(out, lf, wl.GetText(b, wf));
                else l.SetInt(out, lf, wl.GetInt(b, wf));
              }
              return true;
            },
            [](const char*) { return true; }, &v, e);
      return done();
    }
    case DBT_RESOLVE:
    case DBT_RESOLVEX: {
      int base = n == DBT_RESOLVE ? DBT_WORKING : DBT_WORKINGX;
      if (!Flag(n == DBT_RESOLVE ? 0x8 : 0x10)) break;
      v.rule = std::string("the source's resolve records of target ") + DbCatalog::Table(base).name + " files";
      DbTable* wo = tgt_.T(base);
      const int fTo = F(s, "RStfile"), wFile = F(wo, "WOcfile");
      x = Scan(n, [&l, wo, fTo, wFile](char* r) {
        Rec w(wo->Layout());
        wo->Layout().SetText(w, wFile, l.GetText(r, fTo));
        Error ge;
        return wo->Get(w, &ge) ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
      });
      return done();
    }
    case DBT_REVIEW:
    case DBT_PROTECT:
    case DBT_TRIGGER: {
      if (!Flag(n == DBT_TRIGGER ? 0x100 : 0x1)) break;
      v.rule = std::string("selected by map; ") + RewriteRule(n);
      const char* seqName = n == DBT_REVIEW ? "RVseq" : n == DBT_PROTECT ? "PRseq" : "TRseq";
      const int fSeq = F(s, seqName);
      auto seq = std::make_shared<int64_t>(0);
      auto user = std::make_shared<std::string>();
      std::function<bool(char*)> keep;
      if (n == DBT_REVIEW) {
        const int fFile = F(s, "RVdfile"), fUser = F(s, "RVuser");
        keep = [this, &l, fFile, fUser, seq, user](char* r) {
          if (!Reaches(l.GetText(r, fFile))) return false;
          std::string u = Str(l.GetText(r, fUser));
          if (!SameName(StrPtr(u.c_str(), static_cast<uint32_t>(u.size())),
                        StrPtr(user->c_str(), static_cast<uint32_t>(user->size()))) ||
              user->empty())
            *seq = 0;
          *user = u;
          return true;
        };
      } else if (n == DBT_PROTECT) {
        const int fPerm = F(s, "PRperm"), fHost = F(s, "PRhost"), fFile = F(s, "PRdfile");
        keep = [this, &l, fPerm, fHost, fFile](char* r) {
          return (l.GetInt(r, fPerm) & 0x80) || l.GetText(r, fHost) == StrPtr("centralsettings") ||
                 Reaches(l.GetText(r, fFile));
        };
      } else {
        const int fTrigger = F(s, "TRtrigger"), fFile = F(s, "TRdfile");
        keep = [this, &l, fTrigger, fFile](char* r) {
          int64_t k = l.GetInt(r, fTrigger);
          return !((k >= 0 && k <= 2) || (k >= 13 && k <= 16)) || Reaches(l.GetText(r, fFile));
        };
      }
      x = Scan(n, [&l, fSeq, seq, keep](char* r) {
        if (!keep(r)) return static_cast<int>(kEnd);
        l.SetInt(r, fSeq, (*seq)++);
        return static_cast<int>(kRequired);
      });
      return done();
    }
    case DBT_PROPERTY:
      if (!Flag(0x400)) break;
      {
        v.rule = Flag(0x1) ? "copied whole" : "the records of PXatype 0";
        const int fType = F(s, "PXatype");
        bool all = Flag(0x1);
        x = Scan(n, [&l, fType, all](char* r) {
          return all || l.GetInt(r, fType) == 0 ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
        });
      }
      return done();
    case DBT_IXTEXT:
      if (Flag(0x40)) {
        JobWordIndex(e);
        return;
      }
      [[fallthrough]];
    case DBT_NAMEVAL:
      if (in_.review) {
        v.rule = "one way: the review slicing keeps source records";
        x = Scan(n, [](char*) { return static_cast<int>(kOptional); });
        return done();
      }
      if (n == DBT_NAMEVAL && Flag(0x400)) {
        whole("copied whole");
        return done();
      }
      break;
    case DBT_BODTEXT:
      if (!Flag(0x40)) break;
      {
        v.rule = "the job spec and the texts of the source's jobs";
        const int fKey = F(s, "BTkey");
        DbTable* job = src_.T(DBT_JOB);
        x = Scan(n, [&l, job, fKey](char* r) {
          StrPtr key = l.GetText(r, fKey);
          if (key == StrPtr("job")) return static_cast<int>(kRequired);
          Rec j(job->Layout());
          job->Layout().SetText(j, F(job, "JOjob"), key);
          Error ge;
          return job->Get(j, &ge) ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
        });
      }
      return done();
    case DBT_FIXREV:
      if (!Flag(0x40)) break;
      {
        v.rule = "the source's fixes of target changelists";
        const int fChange = F(s, "FXchange");
        DbTable* ch = tgt_.T(DBT_CHANGE);
        x = Scan(n, [&l, ch, fChange](char* r) {
          Rec c(ch->Layout());
          ch->Layout().SetInt(c, F(ch, "CHchange"), l.GetInt(r, fChange));
          Error ge;
          return ch->Get(c, &ge) ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
        });
      }
      return done();
    case DBT_FIX:
      if (!Flag(0x40)) break;
      {
        // db.fix holds what db.fixrev holds, in its own key order.
        v.rule = "derived: the target's db.fixrev";
        DbTable* fr = tgt_.T(DBT_FIXREV);
        Probe(n, fr,
              [&](const char* b, char* out) {
                l.CopyRecord(out, b);
                return true;
              },
              [&](const char* r) {
                Rec c(l);
                l.CopyRecord(c, r);
                Error ge;
                return fr->Get(c, &ge);
              },
              &v, e);
      }
      return done();
    case DBT_TRAITS:
    case DBT_REVTR:
      v.rule = "one way: the source's records of trait lots";
      x = Scan(n, [](char*) { return static_cast<int>(kOptional); });
      return done();
    case DBT_STREAM:
      v.rule = "the streams of the stream depots the map names";
      if (streamDepotSeen_) {
        const int fName = F(s, "STstream");
        x = Scan(n, [this, &l, fName](char* r) {
          return streams_.Check(MapLeft, l.GetText(r, fName)) ? static_cast<int>(kRequired) : static_cast<int>(kEnd);
        });
      }
      return done();
    case DBT_STORAGE:
    case DBT_STORAGESH:
    case DBT_STORAGESX:
      if (in_.noArchives) break;
      v = storage_[n];
      return done();
    default:
      break;
  }
  v.rule = "never written: empty";
  x = Producer([](char*, Error*) { return static_cast<int>(kEnd); });
  return done();
}

void Rules::Setup(const Rules* first, Error* e) {
  LoadMap(e);
  if (!first) {
    src_.Open(in_.source, e);
    tgt_.Open(in_.target, e);
  } else {
    src_.Attach(in_.source, e);
    tgt_.Attach(in_.target, e);
  }
  if (e->IsFailure()) return;
  jnl_.SetThreshold(UINT32_MAX);
  Depots(e);
  if (first) {
    side_ = first->side_;
    return;
  }
  // The change numbers of the target's shelved files and locks, and with
  // task-stream history of its task-stream revisions: a changelist whose
  // only revisions are in a task stream is in use as much as any other.
  for (int n : {DBT_REVSH, DBT_LOCKS, DBT_REVTX}) {
    if (n == DBT_REVTX && !Flag(0x1000)) continue;
    DbTable* t = tgt_.T(n);
    Rec r(t->Layout());
    const int f = F(t, n == DBT_LOCKS ? "LOchange" : "REchange");
    DbCursor c(t);
    while (c.Next(r, e)) sideChanges_.insert(t->Layout().GetInt(r, f));
  }
}

void Rules::CheckOne(int n, Error* e) {
  current_ = n;
  bool storage = n == DBT_STORAGE || n == DBT_STORAGESH || n == DBT_STORAGESX;
  if (storage && !in_.noArchives && !storageDone_) {
    storageDone_ = true;
    Storage(e);
  }
  if (!e->IsFailure()) Check(n, e);
  for (const Root* r : {&src_, &tgt_})
    if (!e->IsFailure() && r->LockError().IsFailure()) *e = r->LockError();
}

// Prints a table's verdict; counts it.
void PrintOutcome(const Outcome& o, const CompareRulesInput& in, int64_t* problems, int* equal, int* differ) {
  const Verdict& v = o.verdict;
  if (in.results && (v.differences || v.found || v.expected)) {
    CompareTableResult r;
    r.table = o.table;
    r.rule = v.rule;
    r.expected = v.expected;
    r.found = v.found;
    r.differences = v.differences;
    for (const std::string& s : v.shown) {
      CompareTableResult::Shown x;
      x.kind = s.rfind("missing", 0) == 0 ? "missing" : s.rfind("extra", 0) == 0 ? "extra" : "changed";
      const char* mark = x.kind == "changed" ? "\n        target   " : "]: ";
      size_t at = s.find(mark);
      if (at != std::string::npos) x.record = s.substr(at + std::strlen(mark));
      x.message = s;
      r.shown.push_back(std::move(x));
    }
    in.results->push_back(std::move(r));
  }
  if (v.differences == 0) {
    (*equal)++;
    if (v.found == 0 && v.expected == 0) return;
    std::printf("  %-22s %8" PRId64 " records, equal [%s]\n", o.table.c_str(), v.found, v.rule.c_str());
    return;
  }
  (*differ)++;
  *problems += v.differences;
  std::printf("  %-22s %8" PRId64 " expected, %" PRId64 " in target: %" PRId64 " difference%s [%s]\n",
              o.table.c_str(), v.expected, v.found, v.differences, v.differences == 1 ? "" : "s", v.rule.c_str());
  for (const std::string& s : v.shown) std::printf("      %s\n", s.c_str());
}

}  // namespace

int64_t CompareTablesByRules(const CompareRulesInput& in, Error* e) {
  if (e->IsFailure()) return 0;
  DbCatalog::Build();
  std::vector<int> tables;
  for (int n = 0; n < DbCatalog::TableCount(); n++)
    if (!(DbCatalog::Table(n).flags & DBF_NOLOCKALL)) tables.push_back(n);  // not opened with the rest
  std::vector<Outcome> out(DbCatalog::TableCount());
  // The tables are checked on worker threads, each taking the next table
  // not yet taken; the verdicts are printed in catalogue order, so the
  // report is the same for any number of workers.
  const int workers = std::max(1, std::min(RunWorkers(), kMaxCheckWorkers));
  struct Worker {
    std::unique_ptr<Rules> rules;
    Error e;
    int failedAt = INT_MAX;  // the table whose check failed
  };
  std::vector<Worker> w(static_cast<size_t>(workers));
  for (Worker& x : w) {
    x.rules = std::make_unique<Rules>(in, &out);
    x.rules->Setup(&x == &w[0] ? nullptr : w[0].rules.get(), &x.e);
    if (x.e.IsFailure()) {
      e->Append(x.e);
      return 0;
    }
  }
  std::printf("Tables (each by the rule that selects its records from the source):\n");
  std::fflush(stdout);
  std::atomic<size_t> next{0};
  auto run = [&](Worker* x) {
    while (!x->e.IsFailure() && !StopPoint(&x->e)) {
      size_t i = next++;
      if (i >= tables.size()) return;
      x->rules->CheckOne(tables[i], &x->e);
      if (x->e.IsFailure()) x->failedAt = tables[i];
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 1; i < w.size(); i++) threads.emplace_back(run, &w[i]);
  run(&w[0]);
  for (std::thread& t : threads) t.join();
  // The failure of the lowest table stops the report there.
  const Worker* failed = nullptr;
  for (const Worker& x : w)
    if (x.e.IsFailure() && (!failed || x.failedAt < failed->failedAt)) failed = &x;
  int64_t problems = 0;
  int equal = 0, differ = 0;
  for (int n : tables) {
    // Up to the first table not checked (a stop) or whose check failed.
    if (failed && (!out[n].done || n >= failed->failedAt)) break;
    PrintOutcome(out[n], in, &problems, &equal, &differ);
  }
  if (failed) {
    e->Append(failed->e);
    return problems;
  }
  std::printf("  %d tables equal, %d differ\n", equal, differ);
  return problems;
}
