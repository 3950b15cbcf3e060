#include "split/extendedsplit.h"

#include <cstring>

#include "db/dbputaside.h"
#include "db/dmvtype.h"
#include "split/chgfilter.h"
#include "split/review/vantlefilter.h"
#include "split/splitrec.h"
#include "split/domainview.h"
#include "split/jobindex.h"
#include "split/stashlookup.h"
#include "support/debug.h"
#include "support/progress.h"

namespace {

// A batch of the have step's puts handed to a worker (twice held).
constexpr size_t kHavePutBytes = 4 << 20;

void Heading(const char* text) { ProgressLog::Step(1, StrPtr(text)); }

// Whether two values of field i of records of l are equal by the field's
// own order (for names: the table's case order).
bool SameValue(const DbRecord& l, int i, const char* a, const char* b) {
  return l.Field(i).type->Compare(l.Value(a, i), l.Value(b, i)) == 0;
}

}  // namespace

// Calls fn with the name of each client domain in the target, so DepotStep must have run; that
// step writes 'c' domains only with flag 0x2. fn returns nothing and reports trouble through the
// same e, which is why e is tested after each call.
template <typename Fn>
void ExtendedSplit::ForEachTargetClient(Fn fn, Error* e) {
  DbPipePtr domains = target_->Scan(DBT_DOMAIN);
  const DbRecord& dl = domains->Layout();
  const int fType = dl.MustFind(StrPtr("DOtype"));
  Rec rec(dl);
  while (domains->Next(rec, e)) {
    if (dl.GetInt(rec, fType) != 'c') continue;
    fn(dl.GetText(rec, 0));
    if (e->IsFailure()) return;
  }
}

void ExtendedSplit::CopyWhole(int number, Error* e) {
  int64_t n = CopyTable(number, e);
  ReportTable(number, n, e);
}

// The core steps' tables, db.upgrades, and those of the steps the split
// flags select.
std::vector<int> ExtendedSplit::SourceTables(bool reviewTables) const {
  std::vector<int> t = CoreSplit::SourceTables(reviewTables);
  t.push_back(DBT_UPGRADES);
  struct FlagTables {
    int bit;
    std::vector<int> tables;
  };
  static const FlagTables steps[] = {
      {0x1, {DBT_USER, DBT_GROUP, DBT_GROUPX, DBT_REVIEW, DBT_PROTECT}},
      {0x4, {DBT_HAVE}},
      {0x8, {DBT_WORKING, DBT_RESOLVE}},
      {0x10, {DBT_REVSH, DBT_WORKINGX, DBT_RESOLVEX, DBT_STASH}},
      {0x1000, {DBT_REVTX, DBT_INTEGTX}},
      {0x40, {DBT_BODTEXT, DBT_JOB, DBT_FIXREV}},
      {0x20, {DBT_LABEL}},
      {0x100, {DBT_TRIGGER, DBT_SERVER, DBT_MESSAGE, DBT_LDAP}},
      {0x400, {DBT_PROPERTY, DBT_NAMEVAL, DBT_UXTEXT}},
      {0x800, {DBT_REMOTE, DBT_RMTVIEW}},
  };
  for (const FlagTables& s : steps)
    if (flags_ & s.bit) t.insert(t.end(), s.tables.begin(), s.tables.end());
  return t;
}

// Depots and domains come before the steps that look up clients and labels in the target, and
// revisions come before HaveStep, which may look them up there. Each step is followed by a test of
// e, so no step starts on a target that an earlier one left incomplete.
void ExtendedSplit::Split(Error* e) {
  Heading("-- Copying core tables --");
  CopyWhole(DBT_CONFIGH, e);
  if (e->IsFailure()) return;
  Heading("-- Extracting counters --");
  CountersStep(e);
  if (e->IsFailure()) return;
  Heading("-- Extracting depots and domains --");
  DepotStep(e);
  if (e->IsFailure()) return;
  if (!specDepot_.Empty()) {
    Heading("-- Extracting spec map --");
    SpecMapStep(e);
    if (e->IsFailure()) return;
  }
  Heading("-- Extracting revisions --");
  RevisionStep(e);
  if (e->IsFailure()) return;
  Heading("-- Extracting archive mappings --");
  ArchiveMapStep(e);
  if (e->IsFailure()) return;
  {
    // Selected by the split map alone; the change range in after_ and upto_ is not applied to this
    // table.
    DbPipePtr p = source_->MapSelect(DBT_REVSX, "REdfile", map_->Map());
    int64_t n = Copy(p.get(), target_->Table(DBT_REVSX), e);
    ReportTable(DBT_REVSX, n, e);
    if (e->IsFailure()) return;
  }
  Heading("-- Extracting integration history --");
  IntegrationStep(e);
  if (e->IsFailure()) return;

  struct FlagStep {
    int bit;
    void (ExtendedSplit::*step)(Error*);
  };
  // Steps run in array order, not by the size of their bits: flags_ 0x14 runs HaveStep, then
  // ShelvedStep. This group must stay ahead of ChangelistStep, because TargetChanges gathers
  // change numbers from the shelved revisions, locks and task-stream revisions these steps write.
  // A step moved below it would leave records whose changelists were not copied.
  static const FlagStep early[] = {{0x1, &ExtendedSplit::UsersStep},
                                   {0x4, &ExtendedSplit::HaveStep},
                                   {0x8, &ExtendedSplit::WorkingStep},
                                   {0x10, &ExtendedSplit::ShelvedStep},
                                   {0x1000, &ExtendedSplit::TaskStreamStep}};
  for (const FlagStep& s : early) {
    if (!(flags_ & s.bit)) continue;
    (this->*s.step)(e);
    if (e->IsFailure()) return;
  }

  Heading("-- Extracting changelists --");
  ChangelistStep(e);
  if (e->IsFailure()) return;
  ReviewSetStep(e);
  if (e->IsFailure()) return;
  Heading("-- Extracting traits/attributes --");
  TraitStep(e);
  if (e->IsFailure()) return;
  Heading("-- Extracting stream definition --");
  StreamStep(e);
  if (e->IsFailure()) return;
  Heading("-- Extracting exclusive locks --");
  {
    DbPipePtr p = source_->MapSelect(DBT_EXCL, "EXdfile", map_->Map());
    int64_t n = Copy(p.get(), target_->Table(DBT_EXCL), e);
    ReportTable(DBT_EXCL, n, e);
    if (e->IsFailure()) return;
  }
  CopyWhole(DBT_UPGRADES, e);
  if (e->IsFailure()) return;

  // JobsStep belongs after ChangelistStep because it finds the fixes by walking the target's
  // db.change. Run earlier, it would find no changes there and copy no fixes.
  static const FlagStep late[] = {{0x40, &ExtendedSplit::JobsStep},
                                  {0x20, &ExtendedSplit::LabelsStep},
                                  {0x100, &ExtendedSplit::ServerSpecsStep},
                                  {0x400, &ExtendedSplit::PropertiesStep},
                                  {0x800, &ExtendedSplit::RemotesStep}};
  for (const FlagStep& s : late) {
    if (!(flags_ & s.bit)) continue;
    (this->*s.step)(e);
    if (e->IsFailure()) return;
  }
  // Not tied to a bit of flags_, so it is reached on every run that has not failed by now.
  ReviewExtractStep(e);
}

// ---- depots and domains

void ExtendedSplit::DepotStep(Error* e) {
  DbPipePtr domains = source_->Scan(DBT_DOMAIN);
  const DbRecord& dl = domains->Layout();
  const int fType = dl.MustFind(StrPtr("DOtype"));
  const int fOptions = dl.MustFind(StrPtr("DOoptions"));
  DbTable* srcView = source_->Table(DBT_VIEW);
  DbTable* tView = target_->Table(DBT_VIEW);
  DbTable* tDomain = target_->Table(DBT_DOMAIN);
  const DbRecord& vl = srcView->Layout();
  const int fDfile = vl.MustFind(StrPtr("VIdfile"));
  Rec drec(dl);
  PathMap view;
  int64_t nDomain = 0, nView = 0, nDepot = 0;

  while (domains->Next(drec, e)) {
    const int64_t type = dl.GetInt(drec, fType);
    if (type == 'C' || type == 'L' || type == 'S' || (dl.GetInt(drec, fOptions) & 0x8000)) continue;
    if (type == 'd') {
      if (TakeDepot(dl, drec, e)) {
        nDepot++;
        nDomain++;
      }
      if (e->IsFailure()) return;
      continue;
    }
    bool branch = type == 'b' && (flags_ & 0x80);
    bool oneSided = (type == 'c' && (flags_ & 0x2)) || (type == 'l' && (flags_ & 0x20)) ||
                    (type == 't' && (flags_ & 0x100));
    if (!branch && !oneSided) continue;

    DbArray lines(vl);
    DomainView(srcView, dl.GetText(drec, 0), &view, &lines, e);
    if (e->IsFailure()) return;
    // A branch maps depot paths on both sides: it is kept when the split
    // map selects a path that either side maps. A client, label or 't' domain names depot
    // paths on the left only.
    bool kept = map_->SelectsAnyPath(view, MapLeft) || (branch && map_->SelectsAnyPath(view, MapRight));
    if (!kept) continue;
    int64_t copied = 0;
    for (int i = 0; i < lines.Count(); i++) {
      // A view line is a pattern: it is kept when the split map selects any
      // path it names (a branch keeps every line).
      if (!branch && !map_->SelectsAnyPath(vl.GetText(lines.Item(i), fDfile))) continue;
      tView->Put(lines.Item(i), e);
      if (e->IsFailure()) return;
      copied++;
    }
    if (copied == 0) continue;
    nView += copied;
    tDomain->Put(drec, e);
    if (e->IsFailure()) return;
    nDomain++;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_DOMAIN, nDomain, e);
  ReportTable(DBT_VIEW, nView, e);
  ReportTable(DBT_DEPOT, nDepot, e);
}

// ---- users, groups and protections

void ExtendedSplit::UsersStep(Error* e) {
  Heading("-- Extracting users, groups and protections --");
  for (int t : {DBT_USER, DBT_GROUP, DBT_GROUPX}) {
    CopyWhole(t, e);
    if (e->IsFailure()) return;
  }
  {
    // Review lines: those that reach the split map, renumbered from 0
    // within each user.
    DbPipePtr p = source_->Scan(DBT_REVIEW);
    const DbRecord& l = p->Layout();
    const int fUser = l.MustFind(StrPtr("RVuser")), fSeq = l.MustFind(StrPtr("RVseq"));
    const int fDfile = l.MustFind(StrPtr("RVdfile"));
    DbTable* t = target_->Table(DBT_REVIEW);
    Rec rec(l), last(l);
    bool haveLast = false;
    int64_t seq = 0, n = 0;
    while (p->Next(rec, e)) {
      if (!map_->SelectsAnyPath(l.GetText(rec, fDfile))) continue;
      if (!haveLast || !SameValue(l, fUser, rec, last)) seq = 0;
      l.CopyRecord(last, rec);
      haveLast = true;
      l.SetInt(rec, fSeq, seq++);
      t->Put(rec, e);
      if (e->IsFailure()) return;
      n++;
    }
    if (e->IsFailure()) return;
    ReportTable(DBT_REVIEW, n, e);
  }
  // Protections: super-user lines, central settings and lines that reach
  // the split map, renumbered from 0 in scan order.
  DbPipePtr p = source_->Scan(DBT_PROTECT);
  const DbRecord& l = p->Layout();
  const int fSeq = l.MustFind(StrPtr("PRseq")), fPerm = l.MustFind(StrPtr("PRperm"));
  const int fHost = l.MustFind(StrPtr("PRhost")), fDfile = l.MustFind(StrPtr("PRdfile"));
  DbTable* t = target_->Table(DBT_PROTECT);
  Rec rec(l);
  int64_t n = 0;
  while (p->Next(rec, e)) {
    if (!(l.GetInt(rec, fPerm) & 0x80) && !SameName(l.GetText(rec, fHost), "centralsettings") &&
        !map_->SelectsAnyPath(l.GetText(rec, fDfile)))
      continue;
    l.SetInt(rec, fSeq, n);
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_PROTECT, n, e);
}

// ---- have and working records

bool ExtendedSplit::RevisionInTarget(const StrPtr& dfile, int64_t rev, Error* e) {
  // Looks first at what RevisionStep has written, then predicts what TaskStreamStep will add.
  // False means either absent or failed, and only e tells the two apart.
  DbTable* tRev = target_->Table(DBT_REV);
  const DbRecord& l = tRev->Layout();
  const int fDfile = l.MustFind(StrPtr("REdfile")), fRev = l.MustFind(StrPtr("RErev"));
  Rec r(l);
  l.SetText(r, fDfile, dfile);
  l.SetInt(r, fRev, rev);
  if (tRev->Get(r, e)) return true;
  if (e->IsFailure()) return false;
  // The task-stream step runs after this one: a revision of a task stream
  // reaches the target when that step will copy it, that is when it is in
  // the source's db.revtx, inside the range, and the split map names a
  // stream depot (the file itself is mapped: the callers checked).
  if (!(flags_ & 0x1000) || !streamDepotSeen_) return false;
  // Get fills the record it is given, so the key is set again before r is used for a second
  // lookup. The same layout serves db.rev and db.revtx, which therefore have to agree on their
  // fields.
  l.SetText(r, fDfile, dfile);
  l.SetInt(r, fRev, rev);
  if (!source_->Table(DBT_REVTX)->Get(r, e)) return false;
  int64_t change = l.GetInt(r, l.MustFind(StrPtr("REchange")));
  // The lower bound is exclusive and the upper inclusive, and 0 means no bound. With after_ 100
  // and upto_ 200, change 100 is out while 101 and 200 are in.
  return (after_ == 0 || change > after_) && (upto_ == 0 || change <= upto_);
}

void ExtendedSplit::HaveStep(Error* e) {
  Heading("-- Extracting have records --");
  DbTable* tHave = target_->Table(DBT_HAVE);
  DbTable* tView = target_->Table(DBT_VIEW);
  const bool ranged = after_ != 0 || upto_ != 0;
  PathMap view;
  int64_t n = 0;
  // The have records arrive in db.have's key order (client by client, each
  // in its ranges' order); their puts go to a worker thread while this one
  // reads on. Nothing else touches db.have until Finish. (The db debug
  // trace's line per client is not held back for the puts before it: with
  // workers, a put failure may come after the line of a later client.)
  DbPutAside puts(kHavePutBytes);
  ForEachTargetClient(
      [&](const StrPtr& client) {
        DomainView(tView, client, &view, nullptr, e);
        if (e->IsFailure() || view.Count() == 0) return;
        // Only the key ranges of the client side of the view are read.
        DbPipePtr table = source_->Scan(DBT_HAVE);
        const DbPipe* read = table.get();
        auto scan = std::make_unique<DbPipeMapScan>(std::move(table), "HAcfile", view, MapRight);
        DbPipeMapCheck have(std::move(scan), "HAcfile", view, MapRight);
        const int64_t before = n;
        const DbRecord& l = have.Layout();
        const int fDfile = l.MustFind(StrPtr("HAdfile")), fRev = l.MustFind(StrPtr("HArev"));
        Rec rec(l);
        while (have.Next(rec, e)) {
          StrPtr dfile = l.GetText(rec, fDfile);
          if (!map_->Maps(dfile)) continue;
          if (ranged && !RevisionInTarget(dfile, l.GetInt(rec, fRev), e)) continue;
          puts.Put(tHave, rec, e);
          if (e->IsFailure()) return;
          n++;
        }
        if (DebugLevel(DT_DB) >= 2)
          DebugPrintf("have %s: %lld records read, %lld copied\n", client.Text(),
                      static_cast<long long>(read->Count()), static_cast<long long>(n - before));
      },
      e);
  puts.Finish(e);
  if (e->IsFailure()) return;
  ReportTable(DBT_HAVE, n, e);
}

void ExtendedSplit::WorkingStep(Error* e) {
  Heading("-- Extracting working records --");
  DbTable* tWorking = target_->Table(DBT_WORKING);
  DbTable* tLocks = target_->Table(DBT_LOCKS);
  DbTable* tResolve = target_->Table(DBT_RESOLVE);
  DbTable* tView = target_->Table(DBT_VIEW);
  const DbRecord& ll = tLocks->Layout();
  const DbRecord& wl = tWorking->Layout();
  // db.locks is not read from the source. Each lock is rebuilt from a copied working record
  // through these field pairs, so the target has no lock for a file whose working record stayed
  // behind.
  struct Pair {
    const char* lo;
    const char* wo;
  } const lockFields[6] = {{"LOdfile", "WOdfile"}, {"LOclient", "WOclient"}, {"LOuser", "WOuser"},
                          {"LOaction", "WOaction"}, {"LOislocked", "WOislocked"}, {"LOchange", "WOchange"}};
  const int fDfile = wl.MustFind(StrPtr("WOdfile"));
  int lockField[6], workField[6];
  for (int i = 0; i < 6; i++) {
    lockField[i] = ll.MustFind(StrPtr(lockFields[i].lo));
    workField[i] = wl.MustFind(StrPtr(lockFields[i].wo));
  }
  // One probe over db.resolve serves all clients. Each working record sets the key, its client
  // file matched against RStfile, and Copy then drains the matching records.
  DbPipeProbe resolves(wl, source_->Scan(DBT_RESOLVE), "WOcfile/RStfile");
  Rec lock(ll);
  PathMap view;
  int64_t nWorking = 0, nLocks = 0, nResolve = 0;
  ForEachTargetClient(
      [&](const StrPtr& client) {
        DomainView(tView, client, &view, nullptr, e);
        if (e->IsFailure() || view.Count() == 0) return;
        auto scan = std::make_unique<DbPipeMapScan>(source_->Scan(DBT_WORKING), "WOcfile", view, MapRight);
        DbPipeMapCheck working(std::move(scan), "WOcfile", view, MapRight);
        Rec rec(wl);
        while (working.Next(rec, e)) {
          // The view has matched the client file; the depot file still has to lie in the split
          // map, as in HaveStep.
          if (!map_->Maps(wl.GetText(rec, fDfile))) continue;
          tWorking->Put(rec, e);
          if (e->IsFailure()) return;
          nWorking++;
          // lock is reused for each record, so the fields outside the six pairs are reset here.
          ll.ClearRecord(lock);
          // The copy goes by the type of the db.locks field, so both fields of a pair must store
          // their value the same way.
          for (int i = 0; i < 6; i++)
            ll.Field(lockField[i]).type->Copy(ll.Value(lock.get(), lockField[i]),
                                              wl.Value(rec.get(), workField[i]));
          tLocks->Put(lock, e);
          if (e->IsFailure()) return;
          nLocks++;
          resolves.Probe(rec);
          nResolve += Copy(&resolves, tResolve, e);
          if (e->IsFailure()) return;
        }
      },
      e);
  if (e->IsFailure()) return;
  ReportTable(DBT_WORKING, nWorking, e);
  ReportTable(DBT_LOCKS, nLocks, e);
  ReportTable(DBT_RESOLVE, nResolve, e);
}

// ---- shelved files and stashes

void ExtendedSplit::ShelvedStep(Error* e) {
  Heading("-- Extracting shelved files --");
  {
    DbPipePtr p = source_->MapSelect(DBT_REVSH, "REdfile", map_->Map());
    int64_t n = Copy(p.get(), target_->Table(DBT_REVSH), e);
    ReportTable(DBT_REVSH, n, e);
    if (e->IsFailure()) return;
  }
  if (reviewFilter_) {
    // The shelved changes, read again from the same selection.
    DbPipePtr p = source_->MapSelect(DBT_REVSH, "REdfile", map_->Map());
    const DbRecord& l = p->Layout();
    const int fChange = l.MustFind(StrPtr("REchange"));
    Rec rec(l);
    while (p->Next(rec, e)) {
      int64_t change = l.GetInt(rec, fChange);
      // Called once per shelved file, so a change with three files in the split map is passed on
      // three times. Records without a positive change number are not passed on.
      if (change > 0) reviewFilter_->AddChange(change, VANTLE_SHELVED);
    }
    if (e->IsFailure()) return;
  }
  {
    // db.workingx is keyed by client file: read it once and keep the
    // records whose depot file the split map maps.
    DbPipeMapCheck workingx(source_->Scan(DBT_WORKINGX), "WOdfile", map_->Map(), MapLeft);
    const DbRecord& wl = workingx.Layout();
    DbTable* tWorkingx = target_->Table(DBT_WORKINGX);
    DbTable* tResolvex = target_->Table(DBT_RESOLVEX);
    DbPipeProbe resolves(wl, source_->Scan(DBT_RESOLVEX), "WOcfile/RStfile");
    Rec rec(wl);
    int64_t n = 0, nRes = 0;
    // Unlike WorkingStep, this does not go through the target's clients: a record is kept for its
    // depot file alone, even if its client is not in the target.
    while (workingx.Next(rec, e)) {
      tWorkingx->Put(rec, e);
      if (e->IsFailure()) return;
      n++;
      resolves.Probe(rec);
      nRes += Copy(&resolves, tResolvex, e);
      if (e->IsFailure()) return;
    }
    if (e->IsFailure()) return;
    ReportTable(DBT_WORKINGX, n, e);
    ReportTable(DBT_RESOLVEX, nRes, e);
  }
  Heading("-- Extracting stashes --");
  DbTable* sStash = source_->Table(DBT_STASH);
  DbTable* tStash = target_->Table(DBT_STASH);
  int64_t n = 0;
  ForEachTargetClient(
      [&](const StrPtr& client) {
        DbArray found(sStash->Layout());
        StashLookup(sStash, client, 0, &found, e);
        StashLookup(sStash, client, 1, &found, e);
        // Stashes are chosen by client only, with no path checked against the split map. n may
        // count a Put that failed, but the step then returns before reporting it.
        for (int i = 0; i < found.Count() && !e->IsFailure(); i++) {
          tStash->Put(found.Item(i), e);
          n++;
        }
      },
      e);
  if (e->IsFailure()) return;
  ReportTable(DBT_STASH, n, e);
}

// ---- task streams

void ExtendedSplit::TaskStreamStep(Error* e) {
  Heading("-- Extracting task streams --");
  // RevisionInTarget predicts this step's result from the same flag, the same streamDepotSeen_ and
  // the same change range. A change to the selection here has to be made there too, or HaveStep
  // will keep have records whose revisions never arrive.
  if (!streamDepotSeen_) return;
  {
    // These revisions must be in the target before the integrations below are read, because
    // present looks them up there.
    DbPipeChgFilter p(source_->MapSelect(DBT_REVTX, "REdfile", map_->Map()), "REchange", after_, upto_);
    int64_t n = Copy(&p, target_->Table(DBT_REVTX), e);
    ReportTable(DBT_REVTX, n, e);
    if (e->IsFailure()) return;
  }
  // The selection covers the INtfile end only; the INffile end is checked against the split map in
  // the loop.
  DbPipeChgFilter p(source_->MapSelect(DBT_INTEGTX, "INtfile", map_->Map()), "INchange", after_, upto_);
  const DbRecord& l = p.Layout();
  const int fFfile = l.MustFind(StrPtr("INffile")), fTfile = l.MustFind(StrPtr("INtfile"));
  const int fEfrev = l.MustFind(StrPtr("INefrev")), fEtrev = l.MustFind(StrPtr("INetrev"));
  DbTable* t = target_->Table(DBT_INTEGTX);
  DbTable* tRev = target_->Table(DBT_REV);
  DbTable* tRevtx = target_->Table(DBT_REVTX);
  const DbRecord& rl = tRev->Layout();
  const int rDfile = rl.MustFind(StrPtr("REdfile")), rRev = rl.MustFind(StrPtr("RErev"));
  Rec rec(l), probe(rl);
  // Each end of a task-stream integration is a task-stream revision or a
  // revision of the main history (an integration from a mainline file into
  // a task stream is the usual case), so each end is looked for in both.
  auto present = [&](const StrPtr& file, int64_t rev) {
    for (DbTable* tt : {tRevtx, tRev}) {
      // A Get may have filled probe, so it is cleared and keyed again for each table. Both tables
      // are read through db.rev's layout.
      rl.ClearRecord(probe);
      rl.SetText(probe, rDfile, file);
      rl.SetInt(probe, rRev, rev);
      if (tt->Get(probe, e)) return true;
      if (e->IsFailure()) return false;
    }
    return false;
  };
  int64_t n = 0;
  while (p.Next(rec, e)) {
    if (!map_->Maps(l.GetText(rec, fFfile))) continue;
    // The ends are looked up only when there is a lower bound, since that can cut off the
    // revisions an integration starts from. With after_ 100, an integration of change 120 from a
    // task-stream revision of change 80 does not find that revision in db.revtx, and is dropped
    // unless db.rev has it.
    if (after_ != 0 && !(present(l.GetText(rec, fFfile), l.GetInt(rec, fEfrev)) &&
                         present(l.GetText(rec, fTfile), l.GetInt(rec, fEtrev))))
      continue;
    if (e->IsFailure()) return;
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_INTEGTX, n, e);
}

// Adds the change numbers of the copied task-stream revisions to those of the core split, so
// TaskStreamStep must have run before the changelist step calls this.
DbPipePtr ExtendedSplit::TargetChanges() {
  DbPipePtr changes = CoreSplit::TargetChanges();
  if (!(flags_ & 0x1000)) return changes;
  // A changelist whose only revisions are task-stream revisions is needed
  // as much as any other.
  const DbRecord& cl = changes->Layout();
  // The projection gives the task-stream numbers the record layout of the core pipe, so that both
  // can be merged.
  DbPipePtr tx = std::make_unique<DbPipeProject>(target_->Scan(DBT_REVTX), "REchange", &cl, "REchange");
  // Sorting brings equal numbers together, so that the next pipe can reduce each run to one: of
  // the changes 7, 9 and 7, one 7 and one 9 remain. The merge below needs both of its inputs in
  // this same order.
  tx = std::make_unique<DbPipeSort>(std::move(tx), "REchange=d");
  tx = std::make_unique<DbPipeUniq>(std::move(tx), "REchange");
  return std::make_unique<DbPipeMerge>(std::move(changes), std::move(tx), "REchange=d", 0);
}

// ---- jobs and fixes

void ExtendedSplit::JobsStep(Error* e) {
  Heading("-- Extracting jobs and fixes --");
  DbTable* tBodtext = target_->Table(DBT_BODTEXT);
  DbTable* tIxtext = target_->Table(DBT_IXTEXT);
  const DbRecord& bl = source_->Table(DBT_BODTEXT)->Layout();
  const int fKey = bl.MustFind(StrPtr("BTkey")), fAttr = bl.MustFind(StrPtr("BTattr"));
  const int fBulk = bl.MustFind(StrPtr("BTbulk")), fText = bl.MustFind(StrPtr("BTtext"));
  DbPipeProbe texts(bl, source_->Scan(DBT_BODTEXT), "BTkey");
  Rec probe(bl), text(bl);
  int64_t nJob = 0, nText = 0, nIx = 0;
  // The job form's texts (the fields every job has).
  bl.SetText(probe, fKey, StrPtr("job"));
  // These texts are copied without passing through IndexJobText, unlike the texts of the jobs
  // below.
  texts.Probe(probe);
  nText += Copy(&texts, tBodtext, e);
  if (e->IsFailure()) return;

  DbPipePtr jobs = source_->Scan(DBT_JOB);
  const DbRecord& jl = jobs->Layout();
  DbTable* tJob = target_->Table(DBT_JOB);
  Rec job(jl);
  // Every job is taken, whether or not a change in the target fixes it; only the fixes further
  // down are limited by change.
  while (jobs->Next(job, e)) {
    tJob->Put(job, e);
    if (e->IsFailure()) return;
    nJob++;
    StrPtr name = jl.GetText(job, 0);
    bl.ClearRecord(probe);
    bl.SetText(probe, fKey, name);
    texts.Probe(probe);
    while (texts.Next(text, e)) {
      tBodtext->Put(text, e);
      if (e->IsFailure()) return;
      nText++;
      // db.ixtext is not copied but built anew from the texts. A text with a non-zero BTbulk is
      // still copied, yet adds nothing to the index.
      if (bl.GetInt(text, fBulk) != 0) continue;
      nIx += IndexJobText(tIxtext, name, bl.GetInt(text, fAttr), bl.GetText(text, fText), e);
      if (e->IsFailure()) return;
    }
    if (e->IsFailure()) return;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_JOB, nJob, e);
  ReportTable(DBT_BODTEXT, nText, e);
  ReportTable(DBT_IXTEXT, nIx, e);

  // The fixes of the changes the target holds.
  DbPipePtr changes = target_->Scan(DBT_CHANGE);
  const DbRecord& cl = changes->Layout();
  // Fixes are taken from db.fixrev, matched by change number against the changelists already in
  // the target.
  DbPipeProbe fixes(cl, source_->Scan(DBT_FIXREV), "CHchange/FXchange");
  DbTable* tFix = target_->Table(DBT_FIX);
  DbTable* tFixrev = target_->Table(DBT_FIXREV);
  Rec change(cl), fix(fixes.Layout());
  int64_t nFix = 0;
  while (changes->Next(change, e)) {
    fixes.Probe(change);
    while (fixes.Next(fix, e)) {
      // The same record goes into both tables, so db.fix is never read from the source, the two
      // cannot drift apart, and one count serves both reports. Their layouts have to match for
      // this.
      tFix->Put(fix, e);
      if (!e->IsFailure()) tFixrev->Put(fix, e);
      if (e->IsFailure()) return;
      nFix++;
    }
    if (e->IsFailure()) return;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_FIX, nFix, e);
  ReportTable(DBT_FIXREV, nFix, e);
}

// ---- labelled files

void ExtendedSplit::LabelsStep(Error* e) {
  Heading("-- Extracting labelled files --");
  // The target's label domains come from DepotStep, which copies them under the same bit, 0x20,
  // that turns this step on.
  DbPipePtr domains = target_->Scan(DBT_DOMAIN);
  const DbRecord& dl = domains->Layout();
  const int fType = dl.MustFind(StrPtr("DOtype")), fExtra = dl.MustFind(StrPtr("DOextra"));
  const DbRecord& ll = source_->Table(DBT_LABEL)->Layout();
  const int fFile = ll.MustFind(StrPtr("LAfile"));
  DbPipeProbe labelled(dl, source_->Scan(DBT_LABEL), "DOname/LAname");
  DbTable* t = target_->Table(DBT_LABEL);
  Rec domain(dl), rec(ll);
  int64_t n = 0;
  while (domains->Next(domain, e)) {
    // A label with text in DOextra keeps the domain and view lines DepotStep wrote, but none of
    // its db.label records are copied.
    if (dl.GetInt(domain, fType) != 'l' || !dl.GetText(domain, fExtra).Empty()) continue;
    labelled.Probe(domain);
    while (labelled.Next(rec, e)) {
      // A label can reach the split map and still list files outside it, so each file is checked
      // on its own.
      if (!map_->Maps(ll.GetText(rec, fFile))) continue;
      t->Put(rec, e);
      if (e->IsFailure()) return;
      n++;
    }
    if (e->IsFailure()) return;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_LABEL, n, e);
}

// ---- server definitions, properties, remotes

void ExtendedSplit::ServerSpecsStep(Error* e) {
  Heading("-- Extracting server specs --");
  DbPipePtr p = source_->Scan(DBT_TRIGGER);
  const DbRecord& l = p->Layout();
  const int fSeq = l.MustFind(StrPtr("TRseq")), fTrigger = l.MustFind(StrPtr("TRtrigger"));
  const int fDfile = l.MustFind(StrPtr("TRdfile"));
  DbTable* t = target_->Table(DBT_TRIGGER);
  Rec rec(l);
  int64_t n = 0;
  while (p->Next(rec, e)) {
    // Triggers that fire on the files of a submit or shelve, and archive
    // triggers, belong to the paths they name.
    int64_t kind = l.GetInt(rec, fTrigger);
    bool pathTrigger = (kind >= 0 && kind <= 2) || (kind >= 13 && kind <= 16);
    if (pathTrigger && !map_->SelectsAnyPath(l.GetText(rec, fDfile))) continue;
    l.SetInt(rec, fSeq, n);
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  if (e->IsFailure()) return;
  p.reset();
  ReportTable(DBT_TRIGGER, n, e);
  for (int table : {DBT_SERVER, DBT_MESSAGE, DBT_LDAP}) {
    CopyWhole(table, e);
    if (e->IsFailure()) return;
  }
}

void ExtendedSplit::PropertiesStep(Error* e) {
  // db.property is keyed by name first: the type of the property's owner
  // ("PXatype") is the third key field, so the table is read once in key
  // order and filtered rather than probed.
  DbPipePtr p = source_->Scan(DBT_PROPERTY);
  const DbRecord& l = p->Layout();
  const int fAtype = l.MustFind(StrPtr("PXatype"));
  DbTable* t = target_->Table(DBT_PROPERTY);
  Rec rec(l);
  int64_t n = 0;
  while (p->Next(rec, e)) {
    // Records with a PXatype other than 0 are copied only with bit 0x1, the one that also brings
    // in the users and groups.
    if (!(flags_ & 0x1) && l.GetInt(rec, fAtype) != 0) continue;
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  if (e->IsFailure()) return;
  p.reset();
  ReportTable(DBT_PROPERTY, n, e);
  if (reviewFilter_) {
    // With review slicing the "vantle-" keys are the key extraction's to
    // decide; a whole copy here would keep every one of them.
    CopyNamevalWithoutReviewKeys(e);
  } else {
    CopyWhole(DBT_NAMEVAL, e);
  }
  // Either branch above may have failed, so e is tested before the next table is started.
  if (!e->IsFailure()) CopyWhole(DBT_UXTEXT, e);
}

void ExtendedSplit::CopyNamevalWithoutReviewKeys(Error* e) {
  DbPipePtr p = source_->Scan(DBT_NAMEVAL);
  const DbRecord& l = p->Layout();
  DbTable* t = target_->Table(DBT_NAMEVAL);
  Rec rec(l);
  int64_t n = 0;
  while (p->Next(rec, e)) {
    StrPtr key = l.GetText(rec, 0);
    // The length is tested first so that memcmp does not read past a short key: "vantle" has 6
    // characters and is kept, "vantle-x" is left out. The comparison is by bytes, so "Vantle-x" is
    // kept whatever the case mode.
    if (key.Length() >= 7 && !memcmp(key.Text(), "vantle-", 7)) continue;
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  if (e->IsFailure()) return;
  ReportTable(DBT_NAMEVAL, n, e);
}

void ExtendedSplit::RemotesStep(Error* e) {
  Heading("-- Extracting remote specs --");
  // Both tables are copied whole, and no record is checked against the split map.
  CopyWhole(DBT_REMOTE, e);
  if (!e->IsFailure()) CopyWhole(DBT_RMTVIEW, e);
}
