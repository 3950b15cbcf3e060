// The consistency checks of a ranged split.
//
// Each check reads a table A of the target in key order and looks every
// record's partner up in a table B by pairs of fields; some then read B and
// look up A the other way. A record without its partner gets one repair
// record in the fix file: a put of the record that should exist, or a
// delete of the record that should not.
#include "split/postsplit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "db/dbjournal.h"
#include "db/dbpipe.h"
#include "db/dmvtype.h"
#include "split/repairview.h"
#include "support/casemode.h"
#include "support/debug.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/runmeter.h"

namespace {

struct Check {
  int a;
  const char* match;  // A fields / B fields
  int b;
  const char* reverse;  // B fields / A fields, or nullptr
  int alt;              // alternate B, or -1
  const char* uniq;     // A made unique on these fields, or nullptr
};

// In the order they run.
const Check kChecks[] = {
    {DBT_REV, "REchange/CHchange", DBT_CHANGE, nullptr, -1, nullptr},                            // 0
    {DBT_CHANGE, "CHkey/DEkey", DBT_DESC, nullptr, -1, nullptr},                                  // 1
    {DBT_FIX, "FXjob/JOjob", DBT_JOB, nullptr, -1, nullptr},                                      // 2
    {DBT_HAVE, "HAdfile/REdfile,HArev/RErev", DBT_REV, nullptr, DBT_REVTX, nullptr},              // 3
    {DBT_INTEGED, "INffile/REdfile,INefrev/RErev", DBT_REV, nullptr, DBT_REVTX, nullptr},         // 4
    {DBT_INTEGED, "INtfile/REdfile,INetrev/RErev", DBT_REV, nullptr, DBT_REVTX, nullptr},         // 5
    {DBT_INTEGTX, "INffile/REdfile,INefrev/RErev", DBT_REVTX, nullptr, DBT_REV, nullptr},         // 6
    {DBT_INTEGTX, "INtfile/REdfile,INetrev/RErev", DBT_REVTX, nullptr, DBT_REV, nullptr},         // 7
    {DBT_REVTX, "REdfile/REdfile,RErev/RErev", DBT_REV, nullptr, -1, nullptr},                    // 8
    {DBT_REVTX, "REdfile/REdfile", DBT_STREAM, nullptr, -1, nullptr},                             // 9
    {DBT_RESOLVE, "RStfile/WOcfile", DBT_WORKING, nullptr, -1, nullptr},                          // 10
    {DBT_WORKING, "WOcfile/HAcfile,WOhrev/HArev", DBT_HAVE, nullptr, -1, nullptr},                // 11
    {DBT_WORKING, "WOcfile/HAcfile,WOhrev/HArev", DBT_HAVE_PT, nullptr, -1, nullptr},             // 12
    {DBT_WORKING, "WOdfile/REdfile,WOhrev/RErev", DBT_REV, nullptr, DBT_REVTX, nullptr},          // 13
    {DBT_REV, "REchange/RXchange,REdfile/RXdfile", DBT_REVCX, "RXdfile/REdfile,RXrev/RErev", -1, nullptr},  // 14
    {DBT_WORKING, "WOdfile/LOdfile,WOclient/LOclient", DBT_LOCKS, nullptr, -1, nullptr},          // 15
    {DBT_CHANGE, "CHchange,CHstatus", DBT_CHANGEX, "CHchange,CHstatus", -1, nullptr},             // 16
    {DBT_CHANGE, "CHidentity/CDidentity,CHchange/CDchange", DBT_CHANGEIDX,
     "CDidentity/CHidentity,CDchange/CHchange", -1, nullptr},                                     // 17
    {DBT_REV, "REdfile/REdfile,RErev/RErev", DBT_REVHX, "REdfile/REdfile", -1, "REdfile"},        // 18
    {DBT_REV, "REdfile/REdfile,RErev/RErev", DBT_REVDX, "REdfile/REdfile", -1, "REdfile"},        // 19
    {DBT_RESOLVEX, "RStfile/WOcfile", DBT_WORKINGX, nullptr, -1, nullptr},                        // 20
    {DBT_WORKINGX, "WOchange/CHchange", DBT_CHANGE, nullptr, -1, nullptr},                        // 21
    {DBT_WORKINGX, "WOdfile/REdfile,WOhrev/RErev,WOtype/REtype,WOaction/REaction,WOchange/REchange",
     DBT_REVSH, nullptr, -1, nullptr},                                                            // 22
    {DBT_HAVE, "HAdname/DOname", DBT_DOMAIN, nullptr, -1, nullptr},                               // 23
    {DBT_REVBX, "REcdfile/REdfile,RErev/RErev", DBT_REV, nullptr, -1, nullptr},                   // 24
    {DBT_STORAGESH, "SRdigest/SHdigest,SRsize/SHsize", DBT_STORAGESX,
     "SHfile/SRfile,SHrev/SRrev,SHtype/SRtype", -1, nullptr},                                     // 25
    {DBT_LABEL, "LAfile/REdfile,LArev/RErev", DBT_REV, nullptr, -1, nullptr},                     // 26
};

static_assert(sizeof kChecks / sizeof kChecks[0] == kConsistencyChecks, "one row per check");

constexpr MessageDef kNotFound =
    MakeMessage(E_FAILED, EV_UNKNOWN, 4, 500, "%table% not found in default/specified server root");
constexpr MessageDef kInconsistent =
    MakeMessage(E_FAILED, EV_FAULT, 4, 501, "%table%/%table2% inconsistencies found.");
constexpr MessageDef kNotChecked =
    MakeMessage(E_WARN, EV_NONE, 4, 503,
                "%count% opened file(s) of client '%client%' not checked: its have list is partitioned "
                "(db.have.pt) and its partition cannot be located.");
constexpr MessageDef kUnsettled =
    MakeMessage(E_FAILED, EV_FAULT, 4, 502,
                "Consistency checks still found inconsistencies after %rounds% rounds; replay the fix "
                "file and check the root again.");

void Notice(const MessageDef& m, const char* a, const char* b = nullptr) {
  Error n;
  n.Add(m) << a;
  if (b) n << b;
  Reporter().Report(&n, REPORT_HEADER | REPORT_HOOK);
}

bool Deleting(int64_t action) { return action == 2 || action == 6 || action == 7 || action == 9; }

// Names compare as the tables order them (the process case mode).
bool SameName(const StrPtr& a, const StrPtr& b) {
  return DbCompareKeyText(a.Text(), a.Length(), b.Text(), b.Length(), CaseMode()) == 0;
}

// The text a changelist rebuilt by check 0 describes itself with when its
// description is missing too.
constexpr char kMissingDesc[] = "MISSING DATA. PLEASE INVESTIGATE";

class Checker : public RevisionEnds {
 public:
  // fix may be null: the faults are then only counted. The tables are read
  // under the locks the root was opened with: write locks in a target
  // being split, read locks in a root opened read-only.
  Checker(DbTableSet* db, RepairView* view, DbJournal* fix, bool restricted, RepairSink* sink)
      : db_(db), view_(view), fix_(fix), sink_(sink), restricted_(restricted), mode_(db->ReadOnly() ? 2 : 3) {}

  // The number of inconsistencies found, or -1 when table A has no file.
  // first: the first round, which reports missing tables.
  int64_t Run(int id, bool first, Error* e);
  // Reports, once per client, the opened files that check 12 passes over
  // as the tables read once every repair is replayed, and counts them.
  void ReportUnchecked(ConsistencyUnchecked* out, Error* e);

 private:
  DbTable* T(int n) { return db_->GetDb(n, mode_); }
  const DbRecordIo& L(int n) { return T(n)->Layout(); }
  // The checks run with the target root as the working directory.
  bool HasFile(int n) {
    struct stat st;
    return stat(DbCatalog::Table(n).name, &st) == 0;
  }
  // The first record of table b matching rec (of layout al) under list.
  bool Find(const DbRecord& al, const char* rec, int b, const char* list, char* out, Error* e) {
    if (b == DBT_HAVE_PT) return false;  // never read as one table: see check 12
    DbPipeProbe p(al, view_->Scan(b), list, rec);
    return p.Next(out, e);
  }
  // Whether table b holds a record matching rec (of layout vl) under list
  // (b's fields / rec's), by a full scan: for lists that do not lead with
  // b's key.
  bool Scan(int b, const DbRecord& vl, const char* rec, const char* list, Error* e) {
    DbPipeRestrict p(view_->Scan(b), vl, rec, list);
    char* out = L(b).NewRecord();
    bool found = p.Next(out, e);
    L(b).FreeRecord(out);
    return found;
  }
  // One repair record; a faulty record counts once, however many records
  // its repair writes.
  // The checks that follow read the tables with the repair applied.
  void Write(int table, int kind, const char* rec, Error* e) {
    if (fix_) fix_->PutRecord(StrPtr(DbCatalog::Table(table).name), L(table), kind, rec, e);
    if (sink_) sink_->Repair(id_, table, kind, L(table), rec);
    if (kind == 3) view_->Delete(table, rec, e);
    else view_->Put(table, rec, e);
  }
  void Put(int table, const char* rec, Error* e) {
    Write(table, 0, rec, e);
    faults_++;
  }
  void Delete(int table, const char* rec, Error* e) {
    Write(table, 3, rec, e);
    faults_++;
  }
  // The ends of checks 3 to 7, in the tables as repaired so far.
  bool HasRevision(const StrPtr& file, int64_t rev, Error* e) override;
  int64_t DepotType(const StrPtr& depot, Error* e) override;
  // The db.revcx record derived from a revision (al: a db.rev layout).
  void WriteRevcx(const DbRecord& al, const char* rec, bool counted, Error* e) {
    auto f = [&](const char* name) { return al.MustFind(StrPtr(name)); };
    const DbRecordIo& xl = L(DBT_REVCX);
    char* x = xl.NewRecord();
    xl.SetInt(x, xl.MustFind(StrPtr("RXchange")), al.GetInt(rec, f("REchange")));
    xl.SetText(x, xl.MustFind(StrPtr("RXdfile")), al.GetText(rec, f("REdfile")));
    xl.SetInt(x, xl.MustFind(StrPtr("RXrev")), al.GetInt(rec, f("RErev")));
    xl.SetInt(x, xl.MustFind(StrPtr("RXaction")), al.GetInt(rec, f("REaction")));
    if (counted) Put(DBT_REVCX, x, e);
    else Write(DBT_REVCX, 0, x, e);
    xl.FreeRecord(x);
  }
  void FirstPass(int id, const Check& c, Error* e);
  void SecondPass(int id, const Check& c, Error* e);
  bool Exempt(int id, const DbRecord& al, const char* rec, Error* e);
  void Repair(int id, const Check& c, const DbRecord& al, const char* rec, const char* partner,
              bool found, Error* e);

  DbTableSet* db_;
  RepairView* view_;
  DbJournal* fix_;
  RepairSink* sink_;
  int id_ = -1;  // the check running
  bool restricted_;
  int mode_;
  int64_t faults_ = 0;
};

bool Checker::HasRevision(const StrPtr& file, int64_t rev, Error* e) {
  const DbRecordIo& rl = L(DBT_REV);
  char* r = rl.NewRecord();
  const int fDfile = rl.MustFind(StrPtr("REdfile")), fRev = rl.MustFind(StrPtr("RErev"));
  bool found = false;
  for (int table : {DBT_REV, DBT_REVTX}) {
    rl.ClearRecord(r);
    rl.SetText(r, fDfile, file);
    rl.SetInt(r, fRev, rev);
    found = view_->Get(table, r, e);
    if (found || e->IsFailure()) break;
  }
  rl.FreeRecord(r);
  return found;
}

int64_t Checker::DepotType(const StrPtr& depot, Error* e) {
  const DbRecordIo& dl = L(DBT_DEPOT);
  char* d = dl.NewRecord();
  dl.SetText(d, 0, depot);
  int64_t type = view_->Get(DBT_DEPOT, d, e) ? dl.GetInt(d, dl.MustFind(StrPtr("DPtype"))) : -1;
  dl.FreeRecord(d);
  return type;
}

bool Checker::Exempt(int id, const DbRecord& al, const char* rec, Error* e) {
  auto f = [&](const char* name) { return al.MustFind(StrPtr(name)); };
  switch (id) {
    case 13: {
      int64_t action = al.GetInt(rec, f("WOaction")), hrev = al.GetInt(rec, f("WOhrev"));
      return action == 0 || action == 3 || action == 5 || action == 8 || hrev == 0 || hrev == -1;
    }
    case 11: case 12: {
      int64_t action = al.GetInt(rec, f("WOaction")), hrev = al.GetInt(rec, f("WOhrev"));
      if (action == 0 || action == 3 || action == 5 || action == 8 || hrev == 0 || hrev == -1) return true;
      // Clients whose have list is partitioned are checked by 12 only.
      const DbRecordIo& dl = L(DBT_DOMAIN);
      char* d = dl.NewRecord();
      dl.SetText(d, 0, al.GetText(rec, f("WOclient")));
      bool partitioned = view_->Get(DBT_DOMAIN, d, e) && (dl.GetInt(d, dl.MustFind(StrPtr("DOoptions"))) & 0x10000);
      dl.FreeRecord(d);
      if ((id == 11) == partitioned) return true;
      const DbRecordIo& rl = L(DBT_RESOLVE);
      char* r = rl.NewRecord();
      bool resolved = false;
      {
        DbPipeProbe p(al, view_->Scan(DBT_RESOLVE), "WOcfile/RStfile", rec);
        while (p.Next(r, e))
          if (SameName(rl.GetText(r, rl.MustFind(StrPtr("RSbfile"))), al.GetText(rec, f("WOdfile"))) &&
              (rl.GetInt(r, rl.MustFind(StrPtr("RSstate"))) & 0x100))
            resolved = true;
      }
      rl.FreeRecord(r);
      if (resolved) return true;
      const DbRecordIo& vl = L(DBT_REV);
      char* v = vl.NewRecord();
      bool deleting = Find(al, rec, DBT_REV, "WOdfile/REdfile,WOhrev/RErev", v, e) &&
                      Deleting(vl.GetInt(v, vl.MustFind(StrPtr("REaction"))));
      vl.FreeRecord(v);
      return deleting;
    }
    case 16: return al.GetInt(rec, f("CHstatus")) & 1;  // submitted: no changex record
    case 17: return al.GetText(rec, f("CHidentity")).Empty();
    case 25: {
      const DbField& fd = al.Field(f("SRdigest"));
      static const char zero[20] = {};
      return std::memcmp(rec + fd.offset, zero, 16) == 0;
    }
    default: return false;
  }
}

void Checker::Repair(int id, const Check& c, const DbRecord& al, const char* rec, const char* partner,
                     bool found, Error* e) {
  auto f = [&](const char* name) { return al.MustFind(StrPtr(name)); };
  switch (id) {
    case 0: {
      if (found) return;
      const DbRecordIo& cl = L(DBT_CHANGE);
      const DbRecordIo& dl = L(DBT_DESC);
      char* ch = cl.NewRecord();
      char* d = dl.NewRecord();
      int64_t change = al.GetInt(rec, f("REchange"));
      cl.SetInt(ch, cl.MustFind(StrPtr("CHchange")), change);
      cl.SetInt(ch, cl.MustFind(StrPtr("CHkey")), change);
      cl.SetInt(ch, cl.MustFind(StrPtr("CHdate")), al.GetInt(rec, f("REdate")));
      cl.SetText(ch, cl.MustFind(StrPtr("CHclient")), StrPtr("unknown"));
      cl.SetText(ch, cl.MustFind(StrPtr("CHuser")), StrPtr("unknown"));
      dl.SetInt(d, 0, change);
      bool haveDesc = view_->Get(DBT_DESC, d, e);
      StrBuf text(haveDesc ? dl.GetText(d, 1) : StrPtr(kMissingDesc));
      if (text.Length() > 31) text.SetLength(31);
      cl.SetText(ch, cl.MustFind(StrPtr("CHdesc")), text);
      cl.SetInt(ch, cl.MustFind(StrPtr("CHstatus")), restricted_ ? 5 : 1);
      Put(DBT_CHANGE, ch, e);
      if (!haveDesc && !e->IsFailure()) {
        // The rebuilt changelist needs its description too, or the next
        // check finds it without one.
        dl.SetText(d, 1, StrPtr(kMissingDesc));
        Write(DBT_DESC, 0, d, e);
      }
      cl.FreeRecord(ch);
      dl.FreeRecord(d);
      return;
    }
    case 1: {
      const DbRecordIo& dl = L(DBT_DESC);
      StrPtr shortDesc = al.GetText(rec, f("CHdesc"));
      if (found && dl.GetText(partner, 1).StartsWith(shortDesc)) return;
      char* d = dl.NewRecord();
      dl.SetInt(d, 0, al.GetInt(rec, f("CHkey")));
      dl.SetText(d, 1, shortDesc);
      Put(DBT_DESC, d, e);
      dl.FreeRecord(d);
      return;
    }
    case 8: {
      if (found || !(al.GetInt(rec, f("REalazy")) & 2)) return;
      Put(DBT_REV, rec, e);
      // A revision restored to db.rev needs what the revision step derives
      // from it, or checks 14, 18 and 19 find it without them after the
      // replay: its db.revcx record and, when no revision of the file in
      // db.rev is higher, its head record.
      if (al.GetInt(rec, f("REchange")) != 0) WriteRevcx(al, rec, false, e);
      const DbRecordIo& rl = L(DBT_REV);
      char* high = rl.NewRecord();
      bool lower = Find(al, rec, DBT_REV, "REdfile/REdfile", high, e) &&
                   rl.GetInt(high, rl.MustFind(StrPtr("RErev"))) > al.GetInt(rec, f("RErev"));
      rl.FreeRecord(high);
      if (!lower && !e->IsFailure())
        Write(Deleting(al.GetInt(rec, f("REaction"))) ? DBT_REVDX : DBT_REVHX, 0, rec, e);
      return;
    }
    case 14:
      if (found || al.GetInt(rec, f("REchange")) == 0) return;
      WriteRevcx(al, rec, true, e);
      return;
    case 15: {
      if (found) return;
      const DbRecordIo& ll = L(DBT_LOCKS);
      char* lk = ll.NewRecord();
      ll.SetText(lk, ll.MustFind(StrPtr("LOdfile")), al.GetText(rec, f("WOdfile")));
      ll.SetText(lk, ll.MustFind(StrPtr("LOclient")), al.GetText(rec, f("WOclient")));
      ll.SetText(lk, ll.MustFind(StrPtr("LOuser")), al.GetText(rec, f("WOuser")));
      ll.SetInt(lk, ll.MustFind(StrPtr("LOaction")), al.GetInt(rec, f("WOaction")));
      ll.SetInt(lk, ll.MustFind(StrPtr("LOislocked")), al.GetInt(rec, f("WOislocked")));
      ll.SetInt(lk, ll.MustFind(StrPtr("LOchange")), al.GetInt(rec, f("WOchange")));
      Put(DBT_LOCKS, lk, e);
      ll.FreeRecord(lk);
      return;
    }
    case 16:
      if (!found) Put(DBT_CHANGEX, rec, e);
      return;
    case 17: {
      if (found) return;
      const DbRecordIo& il = L(DBT_CHANGEIDX);
      char* ix = il.NewRecord();
      il.SetText(ix, 0, al.GetText(rec, f("CHidentity")));
      il.SetInt(ix, 1, al.GetInt(rec, f("CHchange")));
      Put(DBT_CHANGEIDX, ix, e);
      il.FreeRecord(ix);
      return;
    }
    case 18:
      if (!found && !Deleting(al.GetInt(rec, f("REaction")))) Put(DBT_REVHX, rec, e);
      return;
    case 19:
      if (!found && Deleting(al.GetInt(rec, f("REaction")))) Put(DBT_REVDX, rec, e);
      return;
    case 25: {
      if (found) return;
      const DbRecordIo& xl = L(DBT_STORAGESX);
      char* x = xl.NewRecord();
      const char* names[][2] = {{"SRdigest", "SHdigest"}, {"SRsize", "SHsize"}, {"SRfile", "SHfile"},
                                {"SRrev", "SHrev"},       {"SRtype", "SHtype"}};
      for (auto& n : names) {
        const DbField& from = al.Field(f(n[0]));
        const DbField& to = xl.Field(xl.MustFind(StrPtr(n[1])));
        to.type->Copy(x + to.offset, rec + from.offset);
      }
      Put(DBT_STORAGESX, x, e);
      xl.FreeRecord(x);
      return;
    }
    default:
      // 2-7, 9-13, 20-24, 26: a record without partner is deleted.
      if (!found) Delete(c.a, rec, e);
      return;
  }
}

void Checker::FirstPass(int id, const Check& c, Error* e) {
  DbPipePtr a = view_->Scan(c.a);
  // Computed fields: the client of a have record, the depot file named by
  // an archived revision. The table's own fields keep their offsets. They
  // hold a client name and a depot file, and are compared with db.domain's
  // and db.rev's keys as those, under the root's case order.
  if (id == 23) a = std::make_unique<DbPipeHaveExtendedRec>(std::move(a), "HAdname", &DmvTypeDomain::Get());
  if (id == 24) a = std::make_unique<DbPipeRevbxExtendedRec>(std::move(a), "REcdfile", &DmvTypeFile::Get());
  if (c.uniq) a = std::make_unique<DbPipeUniq>(std::move(a), c.uniq);
  const DbRecord& al = a->Layout();
  char* rec = al.NewRecord();
  char* partner = L(c.b).NewRecord();
  char* alt = c.alt >= 0 ? L(c.alt).NewRecord() : nullptr;

  // Check 9: a revision of a task stream must lie below a task stream.
  PathMap tasks;
  tasks.SetCaseMode(CaseMode());
  if (id == 9) {
    DbPipePtr streams = view_->Scan(DBT_STREAM);
    const DbRecord& sl = streams->Layout();
    char* s = sl.NewRecord();
    while (streams->Next(s, e)) {
      int64_t type = sl.GetInt(s, sl.MustFind(StrPtr("STtype")));
      if (type != 4 && type != 5) continue;
      StrBuf line(sl.GetText(s, 0));
      line.Append("/...");
      tasks.Insert(line, line, MapInclude);
    }
    sl.FreeRecord(s);
  }

  while (!e->IsFailure() && a->Next(rec, e)) {
    if (Exempt(id, al, rec, e)) continue;
    // Check 12 would look the record up in its client's partition of
    // db.have.pt. A partition is a table file in a directory named by
    // digits, and nothing in the root (db.domain included) says which
    // directory holds which client's have list; the partition-less
    // db.have.pt reads as empty. Looking there would take every opened file
    // of the client for a fault and delete it, so the record is passed over
    // and reported by ReportUnchecked instead.
    if (id == 12) continue;
    bool found;
    if (id >= 3 && id <= 7) {
      // The checked end: the have record's revision, an integration
      // record's source (4, 6) or target (5, 7).
      bool source = id == 4 || id == 6;
      const char* file = id == 3 ? "HAdfile" : source ? "INffile" : "INtfile";
      const char* rev = id == 3 ? "HArev" : source ? "INefrev" : "INetrev";
      found = !EndDangles(al.GetText(rec, al.MustFind(StrPtr(file))), al.GetInt(rec, al.MustFind(StrPtr(rev))),
                          this, e);
    } else if (id == 9) {
      found = tasks.Check(MapLeft, al.GetText(rec, al.MustFind(StrPtr("REdfile")))) != nullptr;
    } else {
      found = Find(al, rec, c.b, c.match, partner, e);
      if (!found && alt) found = Find(al, rec, c.alt, c.match, alt, e);
    }
    if (e->IsFailure()) break;
    Repair(id, c, al, rec, partner, found, e);
  }
  al.FreeRecord(rec);
  L(c.b).FreeRecord(partner);
  if (alt) L(c.alt).FreeRecord(alt);
}

void Checker::SecondPass(int id, const Check& c, Error* e) {
  DbPipePtr b = view_->Scan(c.b);
  const DbRecord& bl = b->Layout();
  char* rec = bl.NewRecord();
  const DbRecordIo& al = L(c.a);
  char* partner = al.NewRecord();
  auto f = [&](const char* name) { return bl.MustFind(StrPtr(name)); };
  while (!e->IsFailure() && b->Next(rec, e)) {
    bool found = Find(bl, rec, c.a, c.reverse, partner, e);
    if (e->IsFailure()) break;
    switch (id) {
      case 14: {
        if (found) break;
        // Kept when db.revtx holds a lazy copy of that change and file.
        const DbRecordIo& tl = L(DBT_REVTX);
        char* t = tl.NewRecord();
        bool lazy = false;
        {
          DbPipeProbe p(bl, view_->Scan(DBT_REVTX), "RXdfile/REdfile", rec);
          while (p.Next(t, e))
            if (tl.GetInt(t, tl.MustFind(StrPtr("REchange"))) == bl.GetInt(rec, f("RXchange")) &&
                (tl.GetInt(t, tl.MustFind(StrPtr("REalazy"))) & 2))
              lazy = true;
        }
        tl.FreeRecord(t);
        if (!lazy) Delete(c.b, rec, e);
        break;
      }
      case 16:
        // Without a partner of the same status, the changelist itself
        // decides: a pending one had its record put under this key by the
        // first pass, which a delete here would undo.
        if (!found) found = Find(bl, rec, c.a, "CHchange", partner, e);
        if (!found || (al.GetInt(partner, al.MustFind(StrPtr("CHstatus"))) & 1)) Delete(c.b, rec, e);
        break;
      case 17:
        // An identity that a changelist carries got its record put under
        // this key by the first pass; only an identity no changelist
        // carries is deleted.
        if (!found && !Scan(c.a, bl, rec, "CHidentity/CDidentity", e)) Delete(c.b, rec, e);
        break;
      case 25:
        if (!found) Delete(c.b, rec, e);
        break;
      case 18:
      case 19: {
        // The partner is the file's highest revision (db.rev lists it first).
        bool del = !found;
        if (found) {
          bool deleting = Deleting(al.GetInt(partner, al.MustFind(StrPtr("REaction"))));
          del = id == 18 ? deleting : !deleting;
        }
        if (id == 18 && del && (bl.GetInt(rec, f("REalazy")) & 2)) del = false;
        if (del) Delete(c.b, rec, e);
        break;
      }
      default:
        break;
    }
  }
  bl.FreeRecord(rec);
  al.FreeRecord(partner);
}

int64_t Checker::Run(int id, bool first, Error* e) {
  const Check& c = kChecks[id];
  const char* an = DbCatalog::Table(c.a).name;
  const char* bn = DbCatalog::Table(c.b).name;
  if (!HasFile(c.a)) {
    if (first) Notice(kNotFound, an);
    return -1;
  }
  DebugPrintf("Check %s/%s...\n", an, bn);
  if (first && !HasFile(c.b)) Notice(kNotFound, bn);
  faults_ = 0;
  id_ = id;
  FirstPass(id, c, e);
  if (!e->IsFailure() && c.reverse) SecondPass(id, c, e);
  return faults_;
}

void Checker::ReportUnchecked(ConsistencyUnchecked* out, Error* e) {
  if (!HasFile(DBT_WORKING)) return;
  DbPipePtr a = view_->Scan(DBT_WORKING);
  const DbRecord& al = a->Layout();
  int fClient = al.MustFind(StrPtr("WOclient"));
  char* rec = al.NewRecord();
  // A client's opened files are keyed under its own client paths, so they
  // come in one run; a run ends at the next client's record.
  StrBuf client;
  int64_t run = 0;
  auto flush = [&]() {
    if (run == 0) return;
    Error n;
    n.Add(kNotChecked) << run << client;
    Reporter().Report(&n, REPORT_HEADER | REPORT_HOOK);
    out->records += run;
    out->clients++;
    run = 0;
  };
  while (!e->IsFailure() && a->Next(rec, e)) {
    if (Exempt(12, al, rec, e)) continue;
    StrPtr c = al.GetText(rec, fClient);
    if (run > 0 && !SameName(c, client)) flush();
    if (run == 0) client.Set(c);
    run++;
  }
  if (!e->IsFailure()) flush();
  al.FreeRecord(rec);
}

// Whether check id reads a table that the repairs of the last round
// touched: only those can find something new in the next round.
bool Rereads(int id, const RepairView& view) {
  const Check& c = kChecks[id];
  std::vector<int> reads = {c.a, c.b};
  if (c.alt >= 0) reads.push_back(c.alt);
  switch (id) {
    case 0: reads.push_back(DBT_DESC); break;
    case 3: case 4: case 5: case 6: case 7: reads.push_back(DBT_DEPOT); break;
    case 9: reads.push_back(DBT_STREAM); break;
    case 11: case 12: reads.insert(reads.end(), {DBT_DOMAIN, DBT_RESOLVE, DBT_REV}); break;
    case 14: reads.push_back(DBT_REVTX); break;
    default: break;
  }
  for (int t : reads)
    if (view.Touched(t)) return true;
  return false;
}

// Repairs cascade: a check that deletes a working record orphans the
// resolve records that an earlier check already passed. The checks run
// again, each seeing every repair made so far, while the last round's
// repairs touched a table they read; a round that repairs nothing ends it.
// Every round repairs something or ends, and there are only so many
// records to repair, but a bound keeps a defect from looping.
constexpr int kMaxRounds = 10;

}  // namespace

bool EndDangles(const StrPtr& file, int64_t rev, RevisionEnds* ends, Error* e) {
  const char* p = file.Text();
  if (file.Length() >= 3 && p[0] == '/' && p[1] == '/') {
    if (const char* slash = static_cast<const char*>(std::memchr(p + 2, '/', file.Length() - 2))) {
      int64_t type = ends->DepotType(StrPtr(p + 2, static_cast<uint32_t>(slash - p - 2)), e);
      if (e->IsFailure() || type == 1 || type == 2) return false;
    }
  }
  return !ends->HasRevision(file, rev, e) && !e->IsFailure();
}

int DanglingIntegrationCheck(const StrPtr& ffile, int64_t frev, const StrPtr& tfile, int64_t trev,
                             RevisionEnds* ends, Error* e) {
  if (EndDangles(ffile, frev, ends, e)) return 4;
  if (!e->IsFailure() && EndDangles(tfile, trev, ends, e)) return 5;
  return -1;
}

const char* ConsistencyCheckTable(int id, bool second) {
  const Check& c = kChecks[id];
  return DbCatalog::Table(second ? c.b : c.a).name;
}

void ConsistencyCheck(SplitRoot* root, const StrPtr& fixPath, int64_t counts[kConsistencyChecks],
                      ConsistencyUnchecked* unchecked, RepairSink* sink, Error* e) {
  for (int id = 0; id < kConsistencyChecks; id++) counts[id] = -1;
  ConsistencyUnchecked passed;
  if (!unchecked) unchecked = &passed;
  *unchecked = ConsistencyUnchecked();
  if (e->IsFailure()) return;
  StrBuf unicodeValue, changeType;
  root->Config("unicode", &unicodeValue, e);
  root->Config("defaultChangeType", &changeType, e);
  bool unicode = unicodeValue.Atoi64() != 0;
  bool restricted = changeType == "restricted";
  if (e->IsFailure()) return;

  char cwd[PATH_MAX], cwd2[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  if (chdir(root->Root().Text()) != 0) {
    e->AddSystemError("chdir", root->Root());
    return;
  }
  DbJournalFile fix;
  bool writing = !fixPath.Empty();
  if (writing) {
    fix.Open(fixPath, e);
    if (e->IsFailure()) writing = false;
    if (writing) {
      // The header tells the replaying server the case handling and
      // character set the records were written under.
      static const int kFlags[3][2] = {{1, 9}, {2, 10}, {4, 12}};
      int mode = CaseMode();
      if (mode < 0 || mode > 2) mode = 1;
      fix.PutString(StrPtr("vv"));
      fix.PutInt(60);
      fix.PutString(StrPtr("karvex.fix"));
      fix.PutInt(kFlags[mode][unicode ? 1 : 0]);
      fix.EndPut(e);
    }
  }
  if (!e->IsFailure()) {
    // The repairs are kept beside the target, or in the temporary
    // directory when the root is only read.
    StrBuf scratch;
    if (!root->Tables()->ReadOnly()) {
      scratch.Set(StrPtr(getcwd(cwd2, sizeof cwd2) ? cwd2 : "."));
    } else {
      const char* tmp = std::getenv("TMPDIR");
      scratch.Set(StrPtr(tmp && *tmp ? tmp : "/tmp"));
    }
    RepairView view(root->Tables(), root->Tables()->ReadOnly() ? 2 : 3);
    view.Open(scratch, e);
    Checker checker(root->Tables(), &view, writing ? &fix : nullptr, restricted, sink);
    bool reported[kConsistencyChecks] = {};
    bool repaired = true;
    int round = 0;
    for (; repaired && round < kMaxRounds && !e->IsFailure(); round++) {
      std::vector<bool> rerun(kConsistencyChecks, round == 0);
      if (round > 0)
        for (int id = 0; id < kConsistencyChecks; id++) rerun[id] = counts[id] >= 0 && Rereads(id, view);
      view.ClearTouched();
      repaired = false;
      for (int id = 0; id < kConsistencyChecks && !e->IsFailure(); id++) {
        if (!rerun[id]) continue;
        int64_t n = checker.Run(id, round == 0, e);
        if (round == 0) counts[id] = n;
        else if (n > 0) counts[id] += n;
        if (n > 0 && !reported[id]) {
          Notice(kInconsistent, ConsistencyCheckTable(id, false), ConsistencyCheckTable(id, true));
          reported[id] = true;
        }
      }
      for (int t = 0; t < DBT_COUNT; t++) repaired = repaired || view.Touched(t);
    }
    if (repaired && !e->IsFailure()) Notice(kUnsettled, std::to_string(kMaxRounds).c_str());
    if (counts[12] >= 0 && !e->IsFailure()) checker.ReportUnchecked(unchecked, e);
  }
  if (writing) fix.Close(e);
  if (cwd[0] && chdir(cwd) != 0) {
    // The caller's paths are absolute.
  }
}

void PostSplitActions(SplitRoot* target, Error* e) {
  int64_t counts[kConsistencyChecks];
  ConsistencyCheck(target, StrPtr("karvex.fix"), counts, nullptr, nullptr, e);
  if (e->IsFailure()) return;
  for (int id = 0; id < kConsistencyChecks; id++)
    if (counts[id] >= 0) RunMeter::Repairs(id, ConsistencyCheckTable(id, false), counts[id]);
}
