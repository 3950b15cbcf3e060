#include "tools/plancommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/targetsfile.h"
#include "db/dbcatalog.h"
#include "lbr/lbr.h"
#include "lbr/lbrnaming.h"
#include "map/pathmap.h"
#include "split/postsplit.h"
#include "split/chgfilter.h"
#include "split/splitmapline.h"
#include "split/splitroot.h"
#include "support/casemode.h"
#include "support/filesys.h"
#include "support/msgkarvex.h"
#include "support/progress.h"
#include "tools/msgtools.h"
#include "tools/tooloptions.h"

namespace {

// CheckVersion compares this for equality, so a source at a higher level is refused just like one
// at a lower level.
constexpr int kUpgradeLevel = 60;
constexpr int kExamples = 3;

// The tables each split flag bit adds to the core split.
struct FlagTables {
  // A table may stand under more than one bit, as DBT_DOMAIN and DBT_VIEW do under 0x2 and 0x80;
  // CountExtended counts it once.
  int bit;
  const char* what;
  std::vector<int> tables;
};
const FlagTables kFlagTables[] = {
    {0x1, "users, groups, protections, reviews", {DBT_USER, DBT_GROUP, DBT_PROTECT, DBT_REVIEW}},
    {0x2, "client definitions", {DBT_DOMAIN, DBT_VIEW}},
    {0x4, "have records", {DBT_HAVE}},
    {0x8, "opened files", {DBT_WORKING, DBT_LOCKS, DBT_RESOLVE}},
    {0x10, "shelved files and stashes", {DBT_REVSH, DBT_WORKINGX, DBT_RESOLVEX, DBT_STASH}},
    {0x20, "labels", {DBT_LABEL}},
    {0x40, "jobs and fixes", {DBT_JOB, DBT_FIX, DBT_FIXREV, DBT_BODTEXT, DBT_IXTEXT}},
    {0x80, "branch definitions", {DBT_DOMAIN, DBT_VIEW}},
    {0x100, "servers, triggers, directory services", {DBT_SERVER, DBT_TRIGGER, DBT_LDAP}},
    {0x200, "the forms depot (type 2)", {DBT_VIEW}},
    {0x400, "properties, keys, user texts", {DBT_PROPERTY, DBT_NAMEVAL, DBT_UXTEXT}},
    {0x800, "remote definitions", {DBT_REMOTE, DBT_RMTVIEW}},
    {0x1000, "task-stream history", {DBT_REVTX, DBT_INTEGTX}},
};

// LineState tells the reason for an idle line from three members: matched says that the pattern
// fits some file, decidedFiles that no later line took all of those files, and revs that some
// revision lies in the range. An exclude line carries counts too, but they stay out of the totals.
struct PlanLine {
  int lineNo = 0;
  std::string path;
  bool exclude = false;
  std::string depot;
  bool matched = false;     // matches a revision of db.rev or db.revsx
  int64_t decidedFiles = 0; // files it decides, whatever the range
  int64_t files = 0, revs = 0, archiveFiles = 0, archiveBytes = 0;  // in the range
  std::unique_ptr<PathMap> alone;  // the line as a one-line include map
};

// A split map as the plan reads it: each line parsed as the split parses
// it, and the lines it would refuse kept with their reasons (the split
// stops at the first; the plan reports them all).
struct PlanMap {
  explicit PlanMap(std::string p) : path(std::move(p)) {}
  // Reads the map file. Fails e only when the file cannot be read; what
  // the split would refuse in it is left in badLines and refused.
  void Load(Error* e);
  // The line that decides path, or -1 when no line matches it.
  int Decider(const StrPtr& p) const {
    const PathMapEntry* m = asIncludes.Check(MapLeft, p);
    return m ? m->Position() : -1;
  }
  // True when the newest line matching p is an include line.
  bool Selects(const StrPtr& p) const {
    int d = Decider(p);
    return d >= 0 && !lines[d].exclude;
  }

  std::string path;
  std::vector<PlanLine> lines;  // path lines, in file order
  PathMap asIncludes;           // every line as an include: Check finds the newest match
  bool anyInclude = false;
  struct BadLine {
    int line;
    std::string why;
  };
  std::vector<BadLine> badLines;  // in file order
  // The refusal of the whole file (missing, empty, no include line), a
  // message taking the map's path; nullptr when none.
  const MessageDef* refused = nullptr;
};

struct Depot {
  std::string name;
  int64_t type = -1;
  int64_t files = 0, revs = 0, archiveFiles = 0, archiveBytes = 0;
};

// count grows with each Add, while only the first kExamples texts are kept, so memory stays small
// however many records are found.
struct Finding {
  Finding(const char* w, int c) : what(w), check(c) {}
  const char* what;
  int check;  // the consistency check that would repair it, or -1
  int64_t count = 0;
  std::vector<std::string> examples;
  void Add(std::string example) {
    if (static_cast<int>(examples.size()) < kExamples) examples.push_back(std::move(example));
    count++;
  }
};

// A set of change numbers as bits: memory follows the highest change
// number, not the number of records. Numbers above kMaxChange are not held
// and are counted apart.
class ChangeSet {
 public:
  static constexpr int64_t kMaxChange = int64_t{1} << 27;  // 16 MiB a set
  // False when the number was already in the set (or is out of bounds).
  bool Insert(int64_t c) {
    // Negative numbers are counted as outside too. outside_ counts calls, not distinct changes:
    // two revisions of one change above the limit add 2, which is why the report speaks of
    // revisions there.
    if (c < 0 || c > kMaxChange) {
      outside_++;
      return false;
    }
    // Each word holds 64 changes: change 200 goes to word 3, bit 8.
    size_t w = static_cast<size_t>(c >> 6);
    // Growing by half the present size beyond need keeps rising change numbers from resizing at
    // each new word. With 4 words and w = 10 the vector becomes 13 words long.
    if (w >= bits_.size()) bits_.resize(w + 1 + bits_.size() / 2, 0);
    uint64_t m = uint64_t{1} << (c & 63);
    if (bits_[w] & m) return false;
    bits_[w] |= m;
    count_++;
    return true;
  }
  bool Has(int64_t c) const {
    if (c < 0 || c > kMaxChange) return false;
    size_t w = static_cast<size_t>(c >> 6);
    return w < bits_.size() && (bits_[w] & (uint64_t{1} << (c & 63)));
  }
  int64_t Count() const { return count_; }
  int64_t Outside() const { return outside_; }

 private:
  std::vector<uint64_t> bits_;
  int64_t count_ = 0, outside_ = 0;
};

struct Refusal {
  int line;  // 0 when no line
  std::string text;
};

struct ExtTable {
  int number;
  int64_t records = 0;
};

// Quotes a string for JSON. Bytes from 0x80 up pass through unchanged, so the output is valid
// UTF-8 only if the input was. The loop variable is unsigned because such bytes would be negative
// as signed chars and would fall into the branch for control characters.
std::string Json(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string Str(const StrPtr& s) { return std::string(s.Text(), s.Length()); }

std::string Num(int64_t v) { return std::to_string(v); }

// Drops line breaks at the end of the formatted message, since the printers add their own.
std::string Text(const Error& e) {
  StrBuf b;
  e.Format(&b, 0);
  std::string s = Str(b);
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Compares names under the case mode in force, as table keys are compared, so two spellings of one
// depot or file fall together when case is ignored.
bool SameName(const StrPtr& a, const StrPtr& b) {
  return DbCompareKeyText(a.Text(), a.Length(), b.Text(), b.Length(), CaseMode()) == 0;
}

// The depot name of a depot path ("//name/...").
StrPtr DepotOf(const StrPtr& path) {
  // For //depot/a/b this gives depot. The result points into path and is valid only as long as
  // that text is. The two leading characters are skipped without being tested.
  if (path.Length() < 2) return StrPtr();
  const char* p = path.Text() + 2;
  const char* s = p;
  while (s < path.End() && *s != '/') s++;
  return StrPtr(p, static_cast<uint32_t>(s - p));
}

// Gives 0 for a path that is missing or no regular file, so such a file lowers the byte totals but
// does not fail the plan.
int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}

// Opens the source read-only, as the split opens it, with the progress
// printer quiet: the plan's output is its report.
std::unique_ptr<SplitRoot> OpenSource(const char* source, int64_t after, int64_t upto, Error* e) {
  int verbosity = ProgressLog::Verbosity();
  ProgressLog::SetVerbosity(0);
  auto root = std::make_unique<SplitRoot>(StrPtr(source), false, after, upto, e);
  if (!e->IsFailure()) root->SourceSetup(e);
  ProgressLog::SetVerbosity(verbosity);
  return root;
}

// The plan previews the checks of the split's target (its karvex.fix) with
// the checks' own rules, looking up in the source what the split writes.
class Plan : private RevisionEnds {
 public:
  // REQUIRES: map loaded, and alive as long as the plan.
  Plan(const char* source, PlanMap* map, int64_t after, int64_t upto, int flags)
      : source_(source), map_(map), after_(after), upto_(upto), flags_(flags) {}
  ~Plan() {
    if (lookup_) root_->Table(DBT_REV)->Layout().FreeRecord(lookup_);
  }
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;

  // Reads the source and counts what the map selects. Status 0 accepted,
  // 1 refused or failed (e fails).
  int Compute(Error* e);
  // Compute, then the plan as text or one JSON document on stdout.
  int Run(bool json, Error* e);
  bool Accepted() const { return refusals_.empty(); }
  void PrintText() const;
  // The plan as one JSON document; head (whole lines of members, each
  // ending in ",\n") goes first inside it.
  std::string JsonDoc(const std::string& head) const;

 private:
  bool InRange(int64_t change) const {
    return change > after_ && (upto_ == 0 || change <= upto_);
  }
  bool Ranged() const { return after_ != 0 || upto_ != 0; }
  void CheckVersion(Error* e);
  void CheckDepots(Error* e);
  void CheckRange(Error* e);
  int Decider(const StrPtr& path) const { return map_->Decider(path); }
  // Marks the lines not yet known to match anything that match path.
  void MarkMatches(const StrPtr& path);
  Depot* DepotNamed(const StrPtr& name);
  DbPipePtr Select(int number, const char* field);
  void ScanRevisions(Error* e);
  void ScanShelvedSide(Error* e);
  void ScanIntegrations(Error* e);
  void ScanCutChanges(Error* e);
  void CountExtended(Error* e);
  // Whether the target will hold revision rev of dfile: db.rev, or with
  // task-stream history db.revtx, holds it with a change in the range
  // (dfile is mapped: the callers checked).
  bool HasRevision(const StrPtr& dfile, int64_t rev, Error* e) override;
  // The depot's type in the source. The ends looked at are files the map
  // maps, so their depots are ones the map names: never remote, and a
  // forms depot it names the split takes; the target has them with the
  // source's type.
  int64_t DepotType(const StrPtr& depot, Error* e) override;
  int64_t TableBytes(int number) const {
    return FileSize(std::string(source_) + "/" + DbCatalog::Table(number).name);
  }

  const char* source_;
  PlanMap* map_;
  int64_t after_, upto_;
  int flags_;
  std::unique_ptr<SplitRoot> root_;
  std::unique_ptr<LbrNaming> naming_;
  std::vector<Depot> depots_;
  std::vector<Refusal> refusals_;
  std::vector<std::string> warnings_;  // what the split warns about and accepts
  int checkedLines_ = 0;  // the last checkedLines_ lines are checked for selecting something
  int64_t files_ = 0, revs_ = 0, shelvedSide_ = 0, changes_ = 0, integs_ = 0;
  // Bytes of the selected records' text fields, for the size estimate.
  int64_t recordBytes_ = 0;
  int64_t archiveFiles_ = 0, archiveBytes_ = 0, unreadableArchives_ = 0;
  Finding integFrom_{"integrations from revisions outside the range", 4};
  Finding integTo_{"integrations into revisions outside the range", 5};
  Finding headsMove_{"heads that move", -1};
  Finding changesLose_{"changelists that lose revisions to the map", -1};
  std::vector<ExtTable> ext_;
  int64_t estimate_ = 0;
  // Changes in the range with a selected revision.
  ChangeSet selChanges_;
  char* lookup_ = nullptr;  // a db.rev record for HasRevision
  int lkDfile_ = 0, lkRev_ = 0, lkChange_ = 0;
  bool taskStreams_ = false;  // the split copies db.revtx
  std::string lastDepot_;     // DepotType's last answer
  int64_t lastDepotType_ = -1;
  bool haveLastDepot_ = false;
  bool changesIndexed_ = false;  // the source has db.revcx records
};

void PlanMap::Load(Error* e) {
  std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT | FST_L_CRLF));
  f->Set(StrPtr(path.c_str()));
  int st = f->Stat();
  if (!(st & FSF_EXISTS) || (st & FSF_EMPTY)) {
    refused = !(st & FSF_EXISTS) ? &MsgKarvex::NoSplitMap : &MsgKarvex::SplitMapEmpty;
    return;
  }
  f->Open(FOM_READ, e);
  if (e->IsFailure()) return;
  asIncludes.SetCaseMode(-1);
  asIncludes.SetDupWindow(0);
  StrBuf line;
  int lineNo = 0;
  while (f->ReadLine(&line, e)) {
    lineNo++;
    SplitMapLine parsed;
    if (const char* err = ParseSplitMapLine(line, &parsed)) {
      badLines.push_back({lineNo, err});
      continue;
    }
    if (parsed.kind != SplitMapLine::kPath) continue;
    Error bad;
    if (!PathHalf(parsed.path, -1).Validate(&bad)) {
      badLines.push_back({lineNo, Str(bad.Text())});
      continue;
    }
    PlanLine pl;
    pl.lineNo = lineNo;
    pl.path = Str(parsed.path);
    pl.exclude = parsed.exclude;
    pl.depot = Str(parsed.depot);
    pl.alone = std::make_unique<PathMap>();
    pl.alone->Insert(parsed.path, StrPtr(), MapInclude);
    asIncludes.Insert(parsed.path, StrPtr(), MapInclude);
    anyInclude = anyInclude || !parsed.exclude;
    lines.push_back(std::move(pl));
  }
  Error ce;
  f->Close(&ce);
  if (e->IsFailure()) return;
  if (!anyInclude || lines.empty()) refused = &MsgKarvex::NoValidMappings;
}

void Plan::CheckVersion(Error* e) {
  DbTable* t = root_->Table(DBT_COUNTERS);
  const DbRecord& l = t->Layout();
  char* rec = l.NewRecord();
  l.SetText(rec, 0, StrPtr("upgrade"));
  StrBuf value;
  if (t->Get(rec, e)) value.Set(l.GetText(rec, 1));
  l.FreeRecord(rec);
  // A failed read is left to e and adds no refusal.
  if (e->IsFailure() || value.Atoi64() == kUpgradeLevel) return;
  Error m;
  m.Add(MsgKarvex::VersionMismatch) << value << kUpgradeLevel;
  refusals_.push_back({0, Text(m)});
}

Depot* Plan::DepotNamed(const StrPtr& name) {
  for (Depot& d : depots_)
    if (SameName(StrPtr(d.name.c_str()), name)) return &d;
  return nullptr;
}

// The warning the split gives for a range that holds no change of the
// source: it runs, and its target holds no history.
void Plan::CheckRange(Error* e) {
  if (!Ranged()) return;
  int64_t highest = 0;
  if (RangeHoldsChange(root_->Table(DBT_CHANGE), after_, upto_, &highest, e) || highest == 0) return;
  Error m;
  m.Add(MsgKarvex::RangeSelectsNoChange) << RangeText(after_, upto_) << static_cast<long long>(highest);
  warnings_.push_back(Text(m));
}

void Plan::CheckDepots(Error* e) {
  for (const PlanLine& pl : map_->lines) {
    if (!DepotNamed(StrPtr(pl.depot.c_str()))) depots_.push_back(Depot{pl.depot});
  }
  DbTable* t = root_->Table(DBT_DEPOT);
  const DbRecord& l = t->Layout();
  int typeField = l.MustFind(StrPtr("DPtype"));
  char* rec = l.NewRecord();
  for (Depot& d : depots_) {
    l.ClearRecord(rec);
    l.SetText(rec, 0, StrPtr(d.name.c_str()));
    bool found = t->Get(rec, e);
    if (e->IsFailure()) break;
    Error m;
    if (!found) {
      m.Add(MsgKarvex::UnknownDepot) << d.name.c_str();
    } else {
      d.type = l.GetInt(rec, typeField);
      if (d.type == 1) m.Add(MsgKarvex::RemoteDepot) << d.name.c_str();
      if (d.type == 4) m.Add(MsgKarvex::ArchiveDepot) << d.name.c_str();
    }
    if (!m.IsFailure()) continue;
    // One refusal per depot, with every line that names it.
    for (const PlanLine& pl : map_->lines) {
      if (SameName(StrPtr(pl.depot.c_str()), StrPtr(d.name.c_str()))) {
        refusals_.push_back({pl.lineNo, Text(m)});
      }
    }
  }
  l.FreeRecord(rec);
}

void Plan::MarkMatches(const StrPtr& path) {
  for (PlanLine& pl : map_->lines) {
    if (!pl.matched && pl.alone->Check(MapLeft, path)) pl.matched = true;
  }
}

// The tables keyed by depot file are read only in the key ranges some map
// line can match (the map-scan stage positions the reading on them).
DbPipePtr Plan::Select(int number, const char* field) {
  return std::make_unique<DbPipeMapScan>(root_->Scan(number), field, map_->asIncludes, MapLeft);
}

void Plan::ScanRevisions(Error* e) {
  DbPipePtr p = Select(DBT_REV, "REdfile");
  const DbRecord& l = p->Layout();
  const int fDfile = l.MustFind(StrPtr("REdfile")), fRev = l.MustFind(StrPtr("RErev"));
  const int fChange = l.MustFind(StrPtr("REchange")), fAction = l.MustFind(StrPtr("REaction"));
  const int fAfile = l.MustFind(StrPtr("REafile")), fArev = l.MustFind(StrPtr("REarev"));
  const int fAtype = l.MustFind(StrPtr("REatype"));
  char* rec = l.NewRecord();
  StrBuf file, lastArchive, lastRcs;
  bool haveFile = false, fileInRange = false;
  int decider = -1;
  int64_t headRev = 0, headChange = 0;
  Depot* depot = nullptr;
  while (p->Next(rec, e)) {
    StrPtr dfile = l.GetText(rec, fDfile);
    int64_t rev = l.GetInt(rec, fRev), change = l.GetInt(rec, fChange);
    if (!haveFile || !SameName(file, dfile)) {
      // A new file: its first record is its head (revisions run highest
      // first).
      file.Set(dfile);
      haveFile = true;
      fileInRange = false;
      lastArchive.Clear();
      headRev = rev;
      headChange = change;
      MarkMatches(dfile);
      decider = Decider(dfile);
      if (decider >= 0) map_->lines[decider].decidedFiles++;
      depot = decider >= 0 && !map_->lines[decider].exclude ? DepotNamed(DepotOf(dfile)) : nullptr;
    }
    if (InRange(change) && decider >= 0 && !map_->lines[decider].exclude) selChanges_.Insert(change);
    if (decider < 0 || !InRange(change)) continue;
    PlanLine& pl = map_->lines[decider];
    pl.revs++;
    if (!fileInRange) {
      fileInRange = true;
      pl.files++;
      if (!pl.exclude && Ranged() && !InRange(headChange)) {
        headsMove_.Add(Str(dfile) + "#" + Num(headRev) + " -> #" + Num(rev));
      }
    }
    if (pl.exclude) continue;
    revs_++;
    // db.rev and db.revcx hold the file name, db.rev the archive's too.
    recordBytes_ += 3 * static_cast<int64_t>(dfile.Length()) + 96;
    if (depot) depot->revs++;
    // Archive content: not for deleted, purged, moved-away or archived
    // revisions, nor for trigger-held or purged kinds.
    int64_t action = l.GetInt(rec, fAction), atype = l.GetInt(rec, fAtype);
    int kind = static_cast<int>(atype & LBR_KIND_MASK);
    if (action == 2 || action == 6 || action == 7 || action == 9 || kind == LBR_SCRIPT ||
        kind == LBR_PURGED)
      continue;
    StrPtr afile = l.GetText(rec, fAfile);
    // The revisions of one RCS file in a row share its archive: it is
    // named and measured once.
    if (kind == LBR_RCS && lastRcs == afile) continue;
    lastRcs.Clear();
    if (kind == LBR_RCS) lastRcs.Set(afile);
    // A lazy copy of a file the map selects is counted with that file.
    if (!SameName(afile, dfile)) {
      int owner = Decider(afile);
      if (owner >= 0 && !map_->lines[owner].exclude) continue;
    }
    Error le;
    auto lbr = naming_->Make(afile, l.GetText(rec, fArev), static_cast<int>(atype), &le);
    if (!lbr) {
      unreadableArchives_++;
      continue;
    }
    StrBuf name = lbr->FileName();
    if (name == lastArchive) continue;  // the next revision of the same RCS file
    lastArchive.Set(name);
    int64_t bytes = kind == LBR_DB ? 0 : FileSize(Str(name));
    pl.archiveFiles++;
    pl.archiveBytes += bytes;
    archiveFiles_++;
    archiveBytes_ += bytes;
    if (depot) {
      depot->archiveFiles++;
      depot->archiveBytes += bytes;
    }
  }
  l.FreeRecord(rec);
}

void Plan::ScanShelvedSide(Error* e) {
  DbPipePtr p = Select(DBT_REVSX, "REdfile");
  const DbRecord& l = p->Layout();
  const int fDfile = l.MustFind(StrPtr("REdfile"));
  char* rec = l.NewRecord();
  StrBuf file;
  bool haveFile = false, selected = false;
  while (p->Next(rec, e)) {
    StrPtr dfile = l.GetText(rec, fDfile);
    if (!haveFile || !SameName(file, dfile)) {
      file.Set(dfile);
      haveFile = true;
      MarkMatches(dfile);
      int d = Decider(dfile);
      if (d >= 0) map_->lines[d].decidedFiles++;  // not shadowed, if only here
      selected = d >= 0 && !map_->lines[d].exclude;
    }
    if (selected) shelvedSide_++;
  }
  l.FreeRecord(rec);
}

// db.revcx runs by change: a changelist of the range that the target
// receives with some of its revisions only (the others lie outside the
// map). Read whole, since its key leads with the change, not the file.
void Plan::ScanCutChanges(Error* e) {
  DbPipePtr p = root_->Scan(DBT_REVCX);
  const DbRecord& l = p->Layout();
  const int fChange = l.MustFind(StrPtr("RXchange")), fDfile = l.MustFind(StrPtr("RXdfile"));
  const int fRev = l.MustFind(StrPtr("RXrev"));
  char* rec = l.NewRecord();
  bool have = false, in = false;
  int64_t change = 0;
  std::string out;  // the first revision left behind
  auto close = [&]() {
    if (have && in && !out.empty()) changesLose_.Add("change " + Num(change) + " leaves " + out);
  };
  while (p->Next(rec, e)) {
    changesIndexed_ = true;
    int64_t c = l.GetInt(rec, fChange);
    if (!InRange(c)) continue;
    if (!have || c != change) {
      close();
      have = true;
      change = c;
      in = false;
      out.clear();
    }
    StrPtr dfile = l.GetText(rec, fDfile);
    int d = Decider(dfile);
    if (d >= 0 && !map_->lines[d].exclude) in = true;
    else if (out.empty()) out = Str(dfile) + "#" + Num(l.GetInt(rec, fRev));
  }
  if (!e->IsFailure()) close();
  l.FreeRecord(rec);
}

bool Plan::HasRevision(const StrPtr& dfile, int64_t rev, Error* e) {
  DbTable* t = root_->Table(DBT_REV);
  const DbRecord& l = t->Layout();
  if (!lookup_) {
    lookup_ = l.NewRecord();
    lkDfile_ = l.MustFind(StrPtr("REdfile"));
    lkRev_ = l.MustFind(StrPtr("RErev"));
    lkChange_ = l.MustFind(StrPtr("REchange"));
  }
  for (int table : {DBT_REV, DBT_REVTX}) {
    if (table == DBT_REVTX && !taskStreams_) break;
    l.ClearRecord(lookup_);
    l.SetText(lookup_, lkDfile_, dfile);
    l.SetInt(lookup_, lkRev_, rev);
    if (root_->Table(table)->Get(lookup_, e) && InRange(l.GetInt(lookup_, lkChange_))) return true;
    if (e->IsFailure()) break;
  }
  return false;
}

int64_t Plan::DepotType(const StrPtr& depot, Error* e) {
  if (haveLastDepot_ && SameName(StrPtr(lastDepot_.c_str()), depot)) return lastDepotType_;
  DbTable* t = root_->Table(DBT_DEPOT);
  const DbRecord& l = t->Layout();
  char* rec = l.NewRecord();
  l.SetText(rec, 0, depot);
  int64_t type = t->Get(rec, e) ? l.GetInt(rec, l.MustFind(StrPtr("DPtype"))) : -1;
  l.FreeRecord(rec);
  if (e->IsFailure()) return -1;
  lastDepot_ = Str(depot);
  lastDepotType_ = type;
  haveLastDepot_ = true;
  return type;
}

void Plan::ScanIntegrations(Error* e) {
  DbPipePtr p = Select(DBT_INTEGED, "INtfile");
  const DbRecord& l = p->Layout();
  const int fT = l.MustFind(StrPtr("INtfile")), fF = l.MustFind(StrPtr("INffile"));
  const int fChange = l.MustFind(StrPtr("INchange")), fEfrev = l.MustFind(StrPtr("INefrev"));
  const int fEtrev = l.MustFind(StrPtr("INetrev"));
  char* rec = l.NewRecord();
  StrBuf file;
  bool haveFile = false, selected = false;
  while (p->Next(rec, e)) {
    StrPtr tfile = l.GetText(rec, fT);
    if (!haveFile || !SameName(file, tfile)) {
      file.Set(tfile);
      haveFile = true;
      int d = Decider(tfile);
      selected = d >= 0 && !map_->lines[d].exclude;
    }
    if (!selected || !InRange(l.GetInt(rec, fChange))) continue;
    StrPtr ffile = l.GetText(rec, fF);
    int d = Decider(ffile);
    if (d < 0 || map_->lines[d].exclude) continue;  // from a file outside the map
    integs_++;
    recordBytes_ += static_cast<int64_t>(tfile.Length() + ffile.Length()) + 48;
    if (!Ranged()) continue;
    int64_t efrev = l.GetInt(rec, fEfrev), etrev = l.GetInt(rec, fEtrev);
    // The record is deleted once, by the check of the first end that
    // dangles.
    int check = DanglingIntegrationCheck(ffile, efrev, tfile, etrev, this, e);
    if (check < 0 || e->IsFailure()) continue;
    (check == integFrom_.check ? integFrom_ : integTo_)
        .Add(Str(tfile) + "#" + Num(etrev) + " from " + Str(ffile) + "#" + Num(efrev));
  }
  l.FreeRecord(rec);
}

// Counts whole source tables without applying the map, so the numbers are upper bounds for what
// the letters add. A table reached through several bits is scanned only the first time, and the
// order of kFlagTables sets the order of the report.
void Plan::CountExtended(Error* e) {
  for (const FlagTables& ft : kFlagTables) {
    if (!(flags_ & ft.bit)) continue;
    for (int number : ft.tables) {
      bool seen = false;
      for (const ExtTable& x : ext_) seen = seen || x.number == number;
      if (seen) continue;
      ExtTable x{number};
      DbPipePtr p = root_->Scan(number);
      char* rec = p->Layout().NewRecord();
      while (p->Next(rec, e)) x.records++;
      p->Layout().FreeRecord(rec);
      if (e->IsFailure()) return;
      ext_.push_back(x);
    }
  }
}

int Plan::Compute(Error* e) {
  if (map_->refused) {
    Error m;
    m.Add(*map_->refused) << map_->path;
    refusals_.push_back({0, Text(m)});
  }
  for (const PlanMap::BadLine& b : map_->badLines) {
    Error m;
    m.Add(MsgKarvex::BadMapping) << b.line << b.why;
    refusals_.push_back({b.line, Text(m)});
  }
  root_ = OpenSource(source_, after_, upto_, e);
  if (e->IsFailure()) return 1;

  CheckVersion(e);
  if (!e->IsFailure()) CheckDepots(e);
  if (!e->IsFailure()) CheckRange(e);
  if (e->IsFailure()) return 1;
  // Task-stream history is copied when the map names a stream depot.
  for (const Depot& d : depots_) taskStreams_ = taskStreams_ || ((flags_ & 0x1000) && d.type == 3);

  // A configured depot root that is relative lies below the source root.
  StrBuf depotRoot(root_->DepotRoot());
  if (!(depotRoot == StrPtr(source_)) && !depotRoot.StartsWith("/")) {
    StrBuf abs(source_);
    abs << "/" << depotRoot;
    depotRoot.Set(abs);
  }
  naming_ = std::make_unique<LbrNaming>(depotRoot, false);
  naming_->Load(root_->Tables(), e);
  if (e->IsFailure()) return 1;

  ScanRevisions(e);
  changes_ = selChanges_.Count();
  if (!e->IsFailure()) ScanShelvedSide(e);
  if (!e->IsFailure()) ScanIntegrations(e);
  if (!e->IsFailure() && Ranged()) ScanCutChanges(e);
  if (!e->IsFailure()) CountExtended(e);
  if (e->IsFailure()) return 1;

  for (Depot& d : depots_) {
    for (const PlanLine& pl : map_->lines)
      if (!pl.exclude && SameName(StrPtr(pl.depot.c_str()), StrPtr(d.name.c_str()))) d.files += pl.files;
  }
  for (const PlanLine& pl : map_->lines)
    if (!pl.exclude) files_ += pl.files;

  // Lines that select nothing: the last MapLimit lines are checked, as the
  // split checks them.
  int n = static_cast<int>(map_->lines.size());
  checkedLines_ = n < root_->MapLimit() ? n : root_->MapLimit();
  for (int i = n - checkedLines_; i < n; i++) {
    if (map_->lines[i].matched) continue;
    Error m;
    m.Add(MsgKarvex::NoSuchFiles) << map_->lines[i].path.c_str();
    refusals_.push_back({map_->lines[i].lineNo, Text(m)});
  }
  std::stable_sort(refusals_.begin(), refusals_.end(),
                   [](const Refusal& a, const Refusal& b) { return a.line < b.line; });

  // The estimate: the selected records' bytes (text fields and a fixed
  // share for the numbers, each changelist with a description of a few
  // hundred bytes) with a third more for the B-tree pages, the small tables
  // copied whole, the extended tables whole, and the archives.
  recordBytes_ += changes_ * 256 + shelvedSide_ * 128;
  estimate_ = recordBytes_ + recordBytes_ / 3 + TableBytes(DBT_COUNTERS) + TableBytes(DBT_CONFIG) +
              TableBytes(DBT_CONFIGH) + TableBytes(DBT_DEPOT) + TableBytes(DBT_DOMAIN) + archiveBytes_;
  for (const ExtTable& x : ext_) estimate_ += TableBytes(x.number);

  return refusals_.empty() ? 0 : 1;
}

int Plan::Run(bool json, Error* e) {
  int status = Compute(e);
  if (e->IsFailure()) return 1;
  if (json) {
    std::string o = JsonDoc("");
    std::fwrite(o.data(), 1, o.size(), stdout);
  } else {
    PrintText();
  }
  std::fflush(stdout);
  return status;
}

// The order of the tests matters. A line that matches nothing has also decided no files, so
// testing decidedFiles first would call it shadowed. An empty result means the line has an effect.
const char* LineState(const PlanLine& pl, bool checked) {
  if (!pl.matched) return checked ? "selects nothing" : "selects nothing (not checked by the split)";
  if (pl.decidedFiles == 0) return "shadowed by later lines";
  if (pl.revs == 0) return "decides nothing in the range";
  return "";
}

void Plan::PrintText() const {
  std::printf("Plan for %s with map %s", source_, map_->path.c_str());
  if (Ranged()) std::printf(", changes %" PRId64 " < change <= %s", after_, upto_ ? Num(upto_).c_str() : "any");
  if (flags_) std::printf(", split flags 0x%x", flags_);
  std::printf("\n\nMap lines (the newest matching line decides a file):\n");
  int n = static_cast<int>(map_->lines.size());
  for (int i = 0; i < n; i++) {
    const PlanLine& pl = map_->lines[i];
    std::printf("  line %d %s%s: %" PRId64 " files, %" PRId64 " revisions, %" PRId64 " archive bytes%s",
                pl.lineNo, pl.exclude ? "-" : "", pl.path.c_str(), pl.files, pl.revs, pl.archiveBytes,
                pl.exclude ? " excluded" : "");
    const char* state = LineState(pl, i >= n - checkedLines_);
    if (*state) std::printf(" (%s)", state);
    std::printf("\n");
  }
  std::printf("\nTotals:\n");
  std::printf("  files %" PRId64 ", revisions %" PRId64 ", shelved-side revisions %" PRId64 "\n", files_, revs_,
              shelvedSide_);
  std::printf("  changelists %" PRId64, changes_);
  if (selChanges_.Outside())
    std::printf(" (and the changes of %" PRId64 " revisions numbered above %" PRId64 ", not counted)",
                selChanges_.Outside(), ChangeSet::kMaxChange);
  std::printf(", integration records %" PRId64 "\n", integs_);
  std::printf("  archive files %" PRId64 ", archive bytes %" PRId64, archiveFiles_, archiveBytes_);
  if (unreadableArchives_) std::printf(", revisions without a nameable archive %" PRId64, unreadableArchives_);
  std::printf("\n");
  for (const Depot& d : depots_) {
    std::printf("  depot %s: files %" PRId64 ", revisions %" PRId64 ", archive files %" PRId64
                ", archive bytes %" PRId64 "\n",
                d.name.c_str(), d.files, d.revs, d.archiveFiles, d.archiveBytes);
  }
  if (!ext_.empty()) {
    std::printf("\nTables the split flags add (source records; the split keeps those its rules select):\n");
    for (const ExtTable& x : ext_)
      std::printf("  %s: %" PRId64 " records\n", DbCatalog::Table(x.number).name, x.records);
  }
  if (Ranged()) {
    std::printf("\nReferences the range leaves dangling (karvex.fix preview):\n");
    for (const Finding* f : {&integFrom_, &integTo_, &headsMove_, &changesLose_}) {
      std::printf("  %s", f->what);
      if (f->check >= 0) std::printf(" (check %d)", f->check);
      if (f == &changesLose_ && !changesIndexed_) {
        std::printf(": not counted, the source's db.revcx is empty\n");
        continue;
      }
      std::printf(": %" PRId64 "\n", f->count);
      for (const std::string& x : f->examples) std::printf("    %s\n", x.c_str());
    }
  }
  std::printf("\nEstimated target size: %" PRId64 " bytes (rough)\n", estimate_);
  for (const std::string& w : warnings_) {
    std::string t = w;
    for (size_t at = 0; (at = t.find("\n\t", at)) != std::string::npos; at += 3) t.replace(at, 2, "\n  ");
    std::printf("\nWarning: %s\n", t.c_str());
  }
  if (refusals_.empty()) {
    std::printf("\nThe split would accept this map.\n");
    return;
  }
  std::printf("\nThe split would refuse this map (%zu problem%s):\n", refusals_.size(),
              refusals_.size() == 1 ? "" : "s");
  for (const Refusal& r : refusals_) {
    std::string t = r.text;
    for (size_t at = 0; (at = t.find('\n', at)) != std::string::npos; at += 7) t.replace(at, 1, "\n      ");
    if (r.line) std::printf("  line %d: %s\n", r.line, t.c_str());
    else std::printf("  %s\n", t.c_str());
  }
}

std::string Plan::JsonDoc(const std::string& head) const {
  std::string o = "{\n" + head + "  \"source\": " + Json(source_) + ",\n  \"map\": " + Json(map_->path) +
                  ",\n  \"after\": " + Num(after_) + ",\n  \"upto\": " + Num(upto_) +
                  ",\n  \"flags\": " + Num(flags_) + ",\n  \"accepted\": " +
                  (refusals_.empty() ? "true" : "false") + ",\n  \"lines\": [";
  int n = static_cast<int>(map_->lines.size());
  for (int i = 0; i < n; i++) {
    const PlanLine& pl = map_->lines[i];
    o += std::string(i ? "," : "") + "\n    {\"line\": " + Num(pl.lineNo) + ", \"path\": " + Json(pl.path) +
         ", \"exclude\": " + (pl.exclude ? "true" : "false") + ", \"files\": " + Num(pl.files) +
         ", \"revisions\": " + Num(pl.revs) + ", \"archiveFiles\": " + Num(pl.archiveFiles) +
         ", \"archiveBytes\": " + Num(pl.archiveBytes) + ", \"state\": " +
         Json(LineState(pl, i >= n - checkedLines_)) + "}";
  }
  o += "\n  ],\n  \"totals\": {\"files\": " + Num(files_) + ", \"revisions\": " + Num(revs_) +
       ", \"shelvedSideRevisions\": " + Num(shelvedSide_) + ", \"changelists\": " + Num(changes_) +
       ", \"integrations\": " + Num(integs_) + ", \"archiveFiles\": " + Num(archiveFiles_) +
       ", \"archiveBytes\": " + Num(archiveBytes_) + ", \"unnameableArchives\": " + Num(unreadableArchives_) +
       "},\n  \"depots\": [";
  for (size_t i = 0; i < depots_.size(); i++) {
    const Depot& d = depots_[i];
    o += std::string(i ? "," : "") + "\n    {\"name\": " + Json(d.name) + ", \"files\": " + Num(d.files) +
         ", \"revisions\": " + Num(d.revs) + ", \"archiveFiles\": " + Num(d.archiveFiles) +
         ", \"archiveBytes\": " + Num(d.archiveBytes) + "}";
  }
  o += "\n  ],\n  \"extendedTables\": [";
  for (size_t i = 0; i < ext_.size(); i++) {
    o += std::string(i ? "," : "") + "\n    {\"table\": " + Json(DbCatalog::Table(ext_[i].number).name) +
         ", \"sourceRecords\": " + Num(ext_[i].records) + "}";
  }
  o += "\n  ],\n  \"dangling\": [";
  if (Ranged()) {
    bool first = true;
    for (const Finding* f : {&integFrom_, &integTo_, &headsMove_, &changesLose_}) {
      o += std::string(first ? "" : ",") + "\n    {\"what\": " + Json(f->what) + ", \"check\": " +
           Num(f->check) + ", \"count\": " + Num(f == &changesLose_ && !changesIndexed_ ? -1 : f->count) +
           ", \"examples\": [";
      for (size_t j = 0; j < f->examples.size(); j++) o += (j ? ", " : "") + Json(f->examples[j]);
      o += "]}";
      first = false;
    }
  }
  o += "\n  ],\n  \"estimatedTargetBytes\": " + Num(estimate_) + ",\n  \"refusals\": [";
  for (size_t i = 0; i < refusals_.size(); i++) {
    o += std::string(i ? "," : "") + "\n    {\"line\": " + Num(refusals_[i].line) +
         ", \"message\": " + Json(refusals_[i].text) + "}";
  }
  o += "\n  ],\n  \"warnings\": [";
  for (size_t i = 0; i < warnings_.size(); i++) o += std::string(i ? "," : "") + "\n    " + Json(warnings_[i]);
  o += "\n  ]\n}\n";
  return o;
}

// The depot files that more than one target selects: the files of db.rev
// with a revision in the range whose deciding map line is an include line
// (the files each target's plan counts). Allowed: each of those targets
// gets the file and its history. db.rev is walked once, within the key
// ranges some line of some map can match; each file is checked against
// every map once.
class Overlaps {
 public:
  static constexpr int kExamples = 5;
  struct Pair {
    int a = 0, b = 0;  // indexes of the two targets, a < b
    int64_t files = 0;
    std::vector<std::string> examples;  // the first files, in key order
  };

  // REQUIRES: maps alive as long as this.
  explicit Overlaps(const std::vector<const PlanMap*>& maps) : maps_(maps) {
    int n = static_cast<int>(maps.size());
    for (int a = 0; a < n; a++)
      for (int b = a + 1; b < n; b++) {
        Pair p;
        p.a = a;
        p.b = b;
        pairs_.push_back(std::move(p));
      }
    all_.SetCaseMode(-1);
    all_.SetDupWindow(0);
    for (const PlanMap* m : maps)
      for (const PlanLine& pl : m->lines) all_.Insert(StrPtr(pl.path.c_str()), StrPtr(), MapInclude);
  }

  void Walk(SplitRoot* root, int64_t after, int64_t upto, Error* e) {
    DbPipePtr p = std::make_unique<DbPipeMapScan>(root->Scan(DBT_REV), "REdfile", all_, MapLeft);
    const DbRecord& l = p->Layout();
    const int fDfile = l.MustFind(StrPtr("REdfile")), fChange = l.MustFind(StrPtr("REchange"));
    char* rec = l.NewRecord();
    StrBuf file;
    bool haveFile = false, done = false;  // done: the file is counted, or its map checks are made
    while (p->Next(rec, e)) {
      StrPtr dfile = l.GetText(rec, fDfile);
      if (!haveFile || !SameName(file, dfile)) {
        file.Set(dfile);
        haveFile = true;
        done = false;
      }
      if (done) continue;
      int64_t change = l.GetInt(rec, fChange);
      if (change <= after || (upto != 0 && change > upto)) continue;
      done = true;
      Count(file);
    }
    l.FreeRecord(rec);
  }

  // The pairs that share a file, in the order of their targets.
  std::vector<const Pair*> Shared() const {
    std::vector<const Pair*> out;
    for (const Pair& p : pairs_)
      if (p.files) out.push_back(&p);
    return out;
  }
  // Files selected by more than one target.
  int64_t Files() const { return files_; }

 private:
  void Count(const StrPtr& file) {
    selecting_.clear();
    for (size_t i = 0; i < maps_.size(); i++)
      if (maps_[i]->Selects(file)) selecting_.push_back(static_cast<int>(i));
    if (selecting_.size() < 2) return;
    files_++;
    int n = static_cast<int>(maps_.size());
    for (size_t x = 0; x < selecting_.size(); x++) {
      for (size_t y = x + 1; y < selecting_.size(); y++) {
        int a = selecting_[x], b = selecting_[y];
        // Pairs run (0,1) .. (0,n-1), (1,2) ..: a's row starts after the
        // rows of the targets before it.
        Pair& p = pairs_[static_cast<size_t>(a * n - a * (a + 1) / 2 + (b - a - 1))];
        p.files++;
        if (static_cast<int>(p.examples.size()) < kExamples) p.examples.push_back(Str(file));
      }
    }
  }

  std::vector<const PlanMap*> maps_;
  PathMap all_;  // every line of every map as an include, for the key ranges read
  std::vector<Pair> pairs_;
  std::vector<int> selecting_;
  int64_t files_ = 0;
};

// Every map of the targets, loaded; every problem the split would refuse
// in any of them reported at once into e, in file order, each naming its
// map (and line). False when there is one.
bool LoadTargetMaps(const std::vector<TargetLine>& targets, std::vector<std::unique_ptr<PlanMap>>* maps,
                    Error* e) {
  for (const TargetLine& t : targets) {
    maps->push_back(std::make_unique<PlanMap>(Str(t.map)));
    maps->back()->Load(e);
    if (e->IsFailure()) return false;
  }
  // A bounded report: the first problems, then how many more there are.
  constexpr int kShown = 50;
  int problems = 0;
  std::string reports;
  auto add = [&](const Error& m) {
    if (++problems > kShown) return;
    if (!reports.empty()) reports += "\n\t";
    reports += Text(m);
  };
  for (const auto& map : *maps) {
    bool whole = map->refused && map->refused != &MsgKarvex::NoValidMappings;
    if (whole) add(Error().Add(*map->refused) << map->path);
    for (const PlanMap::BadLine& b : map->badLines)
      add(Error().Add(MsgKarvex::BadMappingOf) << b.line << map->path << b.why);
    if (map->refused && !whole) add(Error().Add(*map->refused) << map->path);
  }
  if (problems == 0) return true;
  if (problems > kShown) {
    Error more;
    more.Add(MsgKarvex::MoreBadTargetLines) << (problems - kShown);
    reports += "\n\t" + Text(more);
  }
  e->Add(MsgTools::Reports) << reports;
  return false;
}

std::string TargetName(const TargetLine& t) { return Str(t.target); }

// plan --targets: every target's plan, in file order, then the files more
// than one target selects. Status 0 when the split would accept every
// map, 1 when it would refuse one (or on failure).
int PlanTargets(const char* source, const char* targetsFile, const ToolCommandLine& line, bool json, Error* e) {
  std::vector<TargetLine> targets;
  ReadTargetsFile(StrPtr(targetsFile), &targets, e);
  if (e->IsFailure()) return 1;
  std::vector<std::unique_ptr<PlanMap>> maps;
  if (!LoadTargetMaps(targets, &maps, e)) return 1;

  size_t n = targets.size();
  if (!json) std::printf("Plan for %s with targets file %s: %zu target%s\n", source, targetsFile, n, n == 1 ? "" : "s");
  std::vector<std::string> docs;
  std::vector<size_t> refused;
  for (size_t i = 0; i < n; i++) {
    Plan plan(source, maps[i].get(), line.after, line.upto, line.splitFlags);
    plan.Compute(e);
    if (e->IsFailure()) return 1;
    if (!plan.Accepted()) refused.push_back(i);
    const TargetLine& t = targets[i];
    if (json) {
      docs.push_back(plan.JsonDoc("  \"target\": " + Json(TargetName(t)) + ",\n  \"targetLine\": " + Num(t.line) +
                                  ",\n"));
      continue;
    }
    std::printf("\n=== Target %zu of %zu: '%s' (line %d), split map '%s' ===\n\n", i + 1, n, TargetName(t).c_str(),
                t.line, maps[i]->path.c_str());
    plan.PrintText();
    std::fflush(stdout);
  }

  std::vector<const PlanMap*> all;
  for (const auto& m : maps) all.push_back(m.get());
  Overlaps overlaps(all);
  {
    std::unique_ptr<SplitRoot> root = OpenSource(source, line.after, line.upto, e);
    if (!e->IsFailure()) overlaps.Walk(root.get(), line.after, line.upto, e);
  }
  if (e->IsFailure()) return 1;
  std::vector<const Overlaps::Pair*> shared = overlaps.Shared();

  if (json) {
    std::string o = "{\n  \"source\": " + Json(source) + ",\n  \"targetsFile\": " + Json(targetsFile) +
                    ",\n  \"accepted\": " + (refused.empty() ? "true" : "false") + ",\n  \"targets\": [";
    for (size_t i = 0; i < n; i++) {
      std::string doc = docs[i];
      while (!doc.empty() && doc.back() == '\n') doc.pop_back();
      for (size_t at = 0; (at = doc.find('\n', at)) != std::string::npos; at += 5) doc.replace(at, 1, "\n    ");
      o += std::string(i ? "," : "") + "\n    " + doc;
    }
    o += "\n  ],\n  \"overlaps\": {\n    \"files\": " + Num(overlaps.Files()) + ",\n    \"pairs\": [";
    for (size_t i = 0; i < shared.size(); i++) {
      const Overlaps::Pair& p = *shared[i];
      o += std::string(i ? "," : "") + "\n      {\"targets\": [" + Num(p.a + 1) + ", " + Num(p.b + 1) +
           "], \"roots\": [" + Json(TargetName(targets[p.a])) + ", " + Json(TargetName(targets[p.b])) +
           "], \"files\": " + Num(p.files) + ", \"examples\": [";
      for (size_t j = 0; j < p.examples.size(); j++) o += (j ? ", " : "") + Json(p.examples[j]);
      o += "]}";
    }
    o += "\n    ]\n  }\n}\n";
    std::fwrite(o.data(), 1, o.size(), stdout);
    std::fflush(stdout);
    return refused.empty() ? 0 : 1;
  }

  std::printf("\n=== Overlaps between targets ===\n\n");
  std::printf("Depot files selected by more than one target (allowed: each of them gets the file):\n");
  if (shared.empty()) std::printf("  none\n");
  for (const Overlaps::Pair* p : shared) {
    std::printf("  targets %d '%s' and %d '%s': %" PRId64 " file%s\n", p->a + 1, TargetName(targets[p->a]).c_str(),
                p->b + 1, TargetName(targets[p->b]).c_str(), p->files, p->files == 1 ? "" : "s");
    for (const std::string& x : p->examples) std::printf("    %s\n", x.c_str());
    if (p->files > static_cast<int64_t>(p->examples.size()))
      std::printf("    ... and %" PRId64 " more\n", p->files - static_cast<int64_t>(p->examples.size()));
  }
  std::printf("  files selected by more than one target: %" PRId64 "\n", overlaps.Files());
  if (refused.empty()) {
    std::printf("\nThe split would accept the map of every target.\n");
  } else {
    std::printf("\nThe split would refuse the map of %zu of %zu targets:", refused.size(), n);
    for (size_t k = 0; k < refused.size(); k++)
      std::printf("%s %zu '%s'", k ? "," : "", refused[k] + 1, TargetName(targets[refused[k]]).c_str());
    std::printf(".\n");
  }
  std::fflush(stdout);
  return refused.empty() ? 0 : 1;
}

}  // namespace

int DbPlanCommand(char** args, Error* e) {
  DbCatalog::Build();
  static const char kSynopsis[] = "SOURCE (-m MAP | --targets FILE) [-A n] [-B n] [-Sletters] [--json]";
  static const std::vector<OptionDef> own = {
      {"json", 0, OPT_TOOL_JSON, OPT_FLAG, OPT_FLAG, &MsgTools::JsonHelp}};
  ToolCommandLine line;
  int status = ParseToolCommandLine(args, "plan", kSynopsis, "r", own, &line, e);
  if (status >= 0 || status == kCommandHelp) return status;
  const char* source = line.Root(0, 'r');
  const StrPtr* map = line.options.Get('m');
  const StrPtr* targets = line.options.Get(OPT_TARGETS);
  if (!source || !(map || targets)) {
    e->Add(MsgTools::DbUsage) << "plan" << kSynopsis;
    return 2;
  }
  if (line.caseMode >= 0) SetCaseMode(line.caseMode, true);
  struct stat st;
  if (::stat(source, &st) != 0 || !S_ISDIR(st.st_mode)) {
    e->Add(MsgTools::NoRoot) << source;
    return 1;
  }
  bool json = line.options.Has(OPT_TOOL_JSON);
  if (targets) return PlanTargets(source, targets->Text(), line, json, e);
  PlanMap planMap(map->Text());
  planMap.Load(e);
  if (e->IsFailure()) return 1;
  Plan plan(source, &planMap, line.after, line.upto, line.splitFlags);
  return plan.Run(json, e);
}
