#include "split/coresplit.h"

#include <string>
#include <vector>

#include "db/dbputaside.h"
#include "db/dbputsort.h"
#include "db/dmvtype.h"
#include "split/archivecopies.h"
#include "split/chgfilter.h"
#include "split/splitrec.h"
#include "support/casemode.h"
#include "support/msgkarvex.h"
#include "support/progress.h"

namespace {

// Memory for the db.revcx records of the revision step held for one sorted
// run (about 200,000 records of 80 bytes with their index).
constexpr size_t kRevcxRunBytes = 16 << 20;
// A batch of the revision step's puts handed to a worker (twice held).
constexpr size_t kPutAsideBytes = 4 << 20;

// Passes records whose field holds one of a set of names or numbers. The
// set is a sorted array of one-field records; membership is a binary search,
// so a table whose key does not lead with the field is read once.
class MemberSelector : public DbPipeSelector {
 public:
  MemberSelector(const DbRecord& input, const char* field, DbArray* set, const DbRecord& setOrder)
      : input_(input), field_(input.MustFind(StrPtr(field))), set_(set), order_(setOrder),
        probe_(set->NewRecord()) {}
  // The probe was laid out by the set, so the set has to outlive the selector.
  ~MemberSelector() override { set_->FreeRecord(probe_); }
  bool Select(const char* rec, Error*) override {
    const DbField& f = input_.Field(field_);
    // The value moves into a one-field record so that it can be compared under the set's order.
    // This needs the input field and the set's field to share a representation.
    f.type->Copy(probe_ + set_->Field(0).offset, rec + f.offset);
    // Search yields a place in the sorted set even for an absent value: in a set of 3, 7 and 9,
    // looking up 8 can land on 9 and looking up 12 on Count(). Hence the range test first and then
    // the comparison.
    int i = set_->Search(probe_, order_, DB_CMP_PLAIN);
    return i < set_->Count() &&
           order_.Compare(set_->Item(i), probe_, order_, nullptr, DB_CMP_PLAIN) == 0;
  }

 private:
  const DbRecord& input_;
  int field_;
  DbArray* set_;
  const DbRecord& order_;
  char* probe_;
};

// Hands out the records of an array in its order. The array must outlive
// the stage.
class ArrayPipe : public DbPipe {
 public:
  // An array is itself a record layout, so it serves as the stage's layout as well as its data.
  explicit ArrayPipe(const DbArray& array) : DbPipe(&array), array_(array) {}
  bool Next(char* rec, Error* e) override {
    if (e->IsFailure() || index_ >= array_.Count()) return false;
    array_.Get(index_++, rec);
    count_++;
    return true;
  }

 private:
  const DbArray& array_;
  int index_ = 0;
};

// Hands out numbers as one-field records (value times direction).
class NumberPipe : public DbPipe {
 public:
  NumberPipe(const DbRecord& layout, std::vector<int64_t> numbers, int direction)
      : DbPipe(&layout), numbers_(std::move(numbers)), direction_(direction) {}
  bool Next(char* rec, Error* e) override {
    if (e->IsFailure() || index_ >= numbers_.size()) return false;
    layout_->ClearRecord(rec);
    // With direction -1 the number 120 goes out as -120, so the direction has to be the one that
    // belongs to the collected numbers.
    layout_->SetInt(rec, 0, numbers_[index_++] * direction_);
    count_++;
    return true;
  }

 private:
  std::vector<int64_t> numbers_;
  int direction_;
  size_t index_ = 0;
};

// The most change numbers of db.revcx the revision step keeps for the
// changelist step (8 bytes each); past it that step reads db.revcx.
constexpr size_t kRevChangesKept = size_t{1} << 19;

}  // namespace

// Compares under the case mode, so two spellings that differ only in case can count as one name.
bool CoreSplit::SameName(const StrPtr& a, const StrPtr& b) {
  return DbCompareKeyText(a.Text(), a.Length(), b.Text(), b.Length(), CaseMode()) == 0;
}

int64_t CoreSplit::CopyTable(int number, Error* e) {
  DbPipePtr p = source_->Scan(number);
  return Copy(p.get(), target_->Table(number), e);
}

// The source tables the steps below read (with the setup's).
std::vector<int> CoreSplit::SourceTables(bool reviewTables) const {
  std::vector<int> t = Splitter::SourceTables(reviewTables);
  t.insert(t.end(), {DBT_CONFIGH, DBT_DOMAIN, DBT_VIEW, DBT_REVFS, DBT_REVBX, DBT_ARCHMAP, DBT_INTEGED,
                     DBT_CHANGE, DBT_DESC, DBT_CHANGEIDX, DBT_TRAITS, DBT_REVTR, DBT_EXCL, DBT_STREAM,
                     // the stream step's tables
                     DBT_TEMPLATE, DBT_TEMPLATESX, DBT_TEMPLATEWX, DBT_BODRESOLVE, DBT_BODRESOLVEX,
                     DBT_BODTEXTCX, DBT_BODTEXTHX, DBT_BODTEXTSX, DBT_BODTEXTWX, DBT_IXTEXTHX, DBT_INTEGEDSS,
                     DBT_STREAMRELATION, DBT_STREAMVIEW, DBT_STREAMVIEWX, DBT_STREAMQ});
  return t;
}

void CoreSplit::Split(Error* e) {
  ProgressLog::Step(1, StrPtr("-- Copying core tables --"));
  int64_t n = CopyTable(DBT_CONFIGH, e);
  ReportTable(DBT_CONFIGH, n, e);
  if (e->IsFailure()) return;

  ProgressLog::Step(1, StrPtr("-- Extracting counters --"));
  CountersStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting config --"));
  ConfigStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting depots --"));
  DepotStep(e);
  if (e->IsFailure()) return;
  if (!specDepot_.Empty()) {
    ProgressLog::Step(1, StrPtr("-- Extracting spec map --"));
    SpecMapStep(e);
    if (e->IsFailure()) return;
  }
  ProgressLog::Step(1, StrPtr("-- Extracting revisions --"));
  RevisionStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting archive mappings --"));
  ArchiveMapStep(e);
  if (e->IsFailure()) return;
  {
    DbPipePtr p = source_->MapSelect(DBT_REVSX, "REdfile", map_->Map());
    n = Copy(p.get(), target_->Table(DBT_REVSX), e);
    ReportTable(DBT_REVSX, n, e);
    if (e->IsFailure()) return;
  }
  ProgressLog::Step(1, StrPtr("-- Extracting integration history --"));
  IntegrationStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting changelists --"));
  ChangelistStep(e);
  if (e->IsFailure()) return;
  ReviewSetStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting traits/attributes --"));
  TraitStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting stream definition --"));
  StreamStep(e);
  if (e->IsFailure()) return;
  ProgressLog::Step(1, StrPtr("-- Extracting exclusive locks --"));
  {
    DbPipePtr p = source_->MapSelect(DBT_EXCL, "EXdfile", map_->Map());
    n = Copy(p.get(), target_->Table(DBT_EXCL), e);
    ReportTable(DBT_EXCL, n, e);
  }
  ReviewExtractStep(e);
}

void CoreSplit::CountersStep(Error* e) {
  DbPipePtr p = source_->Scan(DBT_COUNTERS);
  DbTable* t = target_->Table(DBT_COUNTERS);
  Rec rec(p->Layout());
  int64_t n = 0;
  while (p->Next(rec, e)) {
    // A skipped record is left out of the count too, so the report shows what was written.
    if (SameName(p->Layout().GetText(rec, 0), "lastCheckpointAction")) continue;
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  ReportTable(DBT_COUNTERS, n, e);
}

void CoreSplit::ConfigStep(Error* e) {
  DbPipePtr p = source_->Scan(DBT_CONFIG);
  DbTable* t = target_->Table(DBT_CONFIG);
  const DbRecord& l = p->Layout();
  int name = l.MustFind(StrPtr("CFname"));
  Rec rec(l);
  int64_t n = 0;
  while (p->Next(rec, e)) {
    // The record is dropped by its name alone, whatever its other fields hold.
    if (SameName(l.GetText(rec, name), "server.depot.root")) continue;
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  ReportTable(DBT_CONFIG, n, e);
}

// Returns true only when both the depot record and its domain record were written. False means
// either a depot that is left out or a failure, and the caller has to look at e to tell them
// apart.
bool CoreSplit::TakeDepot(const DbRecord& dl, const char* drec, Error* e) {
  DbTable* srcDepot = source_->Table(DBT_DEPOT);
  const DbRecord& pl = srcDepot->Layout();
  StrPtr name = dl.GetText(drec, 0);
  Rec prec(pl);
  pl.SetText(prec, 0, name);
  if (!srcDepot->Get(prec, e)) return false;  // a depot domain without its depot record
  int64_t type = pl.GetInt(prec, pl.MustFind(StrPtr("DPtype")));
  if (type == 1) return false;  // remote depots stay behind
  if (type == 2) {
    StrBuf pattern("//");
    pattern.Append(name);
    pattern.Append("/...");
    // A type 2 depot is kept when the map reaches into it or when flag 0x200 is set. A depot named
    // spec is tested as //spec/... here.
    if (!(flags_ & 0x200) && !map_->Intersects(pattern)) return false;
    specDepot_.Set(name);
  }
  // DPmap is replaced rather than carried over: a depot named main gets main/... whatever the
  // source record held.
  StrBuf newMap(name);
  newMap.Append("/...");
  pl.SetText(prec, pl.MustFind(StrPtr("DPmap")), newMap);
  target_->Table(DBT_DEPOT)->Put(prec, e);
  // The domain record follows only once its depot record went in, which is why DepotStep can
  // report one count for both tables.
  if (!e->IsFailure()) target_->Table(DBT_DOMAIN)->Put(drec, e);
  return !e->IsFailure();
}

void CoreSplit::DepotStep(Error* e) {
  DbPipePtr domains = source_->Scan(DBT_DOMAIN);
  const DbRecord& dl = domains->Layout();
  // Depot domains only: "DOtype" equal to 'd' (100).
  Rec dkey(dl);
  dl.SetInt(dkey, dl.MustFind(StrPtr("DOtype")), 'd');
  // The stage refers to dkey, which is declared ahead of it and so is destroyed later.
  DbPipeRestrict depotDomains(std::move(domains), dl, dkey, "DOtype");
  Rec drec(dl);
  int64_t n = 0;
  while (depotDomains.Next(drec, e)) {
    if (TakeDepot(dl, drec, e)) n++;
    if (e->IsFailure()) return;
  }
  ReportTable(DBT_DOMAIN, n, e);
  ReportTable(DBT_DEPOT, n, e);
}

void CoreSplit::SpecMapStep(Error* e) {
  DbTable* t = source_->Table(DBT_VIEW);
  const DbRecord& l = t->Layout();
  Rec probe(l);
  l.SetText(probe, 0, specDepot_);
  // Probing on the name visits the spec depot's own view records in place of a full read of the
  // table.
  DbPipeProbe p(l, source_->Scan(DBT_VIEW), "VIname", probe);
  int64_t n = Copy(&p, target_->Table(DBT_VIEW), e);
  ReportTable(DBT_VIEW, n, e);
}

void CoreSplit::RevisionStep(Error* e) {
  DbPipeChgFilter revs(source_->MapSelect(DBT_REV, "REdfile", map_->Map()), "REchange", after_, upto_);
  const DbRecord& rl = revs.Layout();
  const int fDfile = rl.MustFind(StrPtr("REdfile")), fRev = rl.MustFind(StrPtr("RErev"));
  const int fType = rl.MustFind(StrPtr("REtype")), fAction = rl.MustFind(StrPtr("REaction"));
  const int fChange = rl.MustFind(StrPtr("REchange"));
  const int fLot = rl.FieldIndex(StrPtr("REtraitlot"));
  const DbRecord& lotl = target_->LotLayout();
  revLots_ = fLot < 0 ? nullptr : std::make_unique<DbArray>(lotl);
  int64_t lastLot = 0;
  bool haveLot = false;

  DbTable* tRev = target_->Table(DBT_REV);
  DbTable* tRevcx = target_->Table(DBT_REVCX);
  DbTable* tRevdx = target_->Table(DBT_REVDX);
  DbTable* tRevhx = target_->Table(DBT_REVHX);
  DbTable* tRevbx = target_->Table(DBT_REVBX);
  DbTable* tRevfs = target_->Table(DBT_REVFS);
  const DbRecord& cxl = tRevcx->Layout();
  const DbRecord& fsl = tRevfs->Layout();
  const int fxChange = cxl.MustFind(StrPtr("RXchange")), fxDfile = cxl.MustFind(StrPtr("RXdfile"));
  const int fxRev = cxl.MustFind(StrPtr("RXrev")), fxAction = cxl.MustFind(StrPtr("RXaction"));
  Rec rec(rl), cx(cxl), fsProbe(fsl);
  // db.revcx is keyed by change, db.rev by file: its records are sorted in
  // bounded memory (runs spilled to the target root and merged) and put
  // once, in key order, instead of at a random page per record.
  DbPutSorter cxRuns(tRevcx, kRevcxRunBytes, "RXchange", target_->Tables()->Root());
  cxRuns.WatchLeads(&revChanges_, kRevChangesKept);
  // db.rev and the heads (db.revhx, db.revdx) arrive in their key order;
  // their puts go to a worker thread while this one reads on. Nothing else
  // touches these three tables until Finish.
  DbPutAside heads(kPutAsideBytes);
  // One probe stage over db.revfs, positioned anew for each file. File
  // names are compared as db.rev orders them: in a case-insensitive root
  // //depot/README.txt#1 and //depot/Readme.txt#2 are revisions of one
  // file, the higher one first.
  DbPipeProbe fs(fsl, source_->Scan(DBT_REVFS), "RSdfile");
  // One stage over db.revbx likewise, started anew for each archived file.
  ArchiveCopies copies(source_->Scan(DBT_REVBX), "REdfile", map_->Map().CaseMode());
  StrBuf lastFile, lastArchived;
  bool haveLast = false, haveArchived = false;
  int64_t nRev = 0, nCx = 0, nDx = 0, nHx = 0, nBx = 0, nFs = 0;

  while (revs.Next(rec, e)) {
    StrPtr dfile = rl.GetText(rec, fDfile);
    int64_t action = rl.GetInt(rec, fAction);
    heads.Put(tRev, rec, e);
    if (e->IsFailure()) return;
    nRev++;
    if (revLots_) {
      // Most revisions have no traits: runs of lot 0 shrink to one entry.
      int64_t lot = rl.GetInt(rec, fLot);
      if (!haveLot || lot != lastLot) {
        char* slot = revLots_->NewSlot(e);
        if (!slot) return;
        lotl.SetInt(slot, 0, lot);
        lastLot = lot;
        haveLot = true;
      }
    }

    cxl.ClearRecord(cx);
    cxl.SetInt(cx, fxChange, rl.GetInt(rec, fChange));
    cxl.SetText(cx, fxDfile, dfile);
    cxl.SetInt(cx, fxRev, rl.GetInt(rec, fRev));
    cxl.SetInt(cx, fxAction, action);
    cxRuns.Put(cx, e);
    if (e->IsFailure()) return;
    nCx++;

    if ((rl.GetInt(rec, fType) & 0xf) == 8) plusXSeen_ = 1;

    if (action == 9 && (!haveArchived || !SameName(lastArchived, dfile))) {
      // The file's copies in any archive depot: //*/depot/path.
      copies.Select(dfile);
      nBx += Copy(&copies, tRevbx, e);
      if (e->IsFailure()) return;
      lastArchived.Set(dfile);
      haveArchived = true;
    }

    if (!haveLast || !SameName(lastFile, dfile)) {
      // The file's highest revision within the range.
      lastFile.Set(dfile);
      haveLast = true;
      fsl.ClearRecord(fsProbe);
      fsl.SetText(fsProbe, 0, dfile);
      fs.Probe(fsProbe);
      nFs += Copy(&fs, tRevfs, e);
      if (e->IsFailure()) return;
      bool deleting = action == 2 || action == 6 || action == 7 || action == 9;
      heads.Put(deleting ? tRevdx : tRevhx, rec, e);
      if (e->IsFailure()) return;
      (deleting ? nDx : nHx)++;
    }
  }
  // The last batch goes out first: its puts overlap the merge of db.revcx.
  heads.Send(e);
  cxRuns.Flush(e);
  heads.Finish(e);
  if (e->IsFailure()) return;
  revChangesKept_ = cxRuns.LeadsComplete();
  revChangesDirection_ = cxRuns.Direction();
  ReportTable(DBT_REV, nRev, e);
  ReportTable(DBT_REVCX, nCx, e);
  ReportTable(DBT_REVDX, nDx, e);
  ReportTable(DBT_REVHX, nHx, e);
  ReportTable(DBT_REVBX, nBx, e);
  ReportTable(DBT_REVFS, nFs, e);
}

void CoreSplit::ArchiveMapStep(Error* e) {
  DbPipePtr p = source_->Scan(DBT_ARCHMAP);
  DbTable* t = target_->Table(DBT_ARCHMAP);
  const DbRecord& l = p->Layout();
  int afile = l.MustFind(StrPtr("AMafile"));
  Rec rec(l);
  int64_t n = 0;
  while (p->Next(rec, e)) {
    // AMafile is treated as a pattern that can cover many files, so any overlap with the map is
    // enough to keep the record. IntegrationStep tests a single path with Maps instead.
    if (!map_->Intersects(l.GetText(rec, afile))) continue;
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  ReportTable(DBT_ARCHMAP, n, e);
}

void CoreSplit::IntegrationStep(Error* e) {
  // Both ends of an integration must lie in the map: the select tests INtfile while reading, and
  // the loop tests INffile.
  DbPipeChgFilter p(source_->MapSelect(DBT_INTEGED, "INtfile", map_->Map()), "INchange", after_, upto_);
  DbTable* t = target_->Table(DBT_INTEGED);
  const DbRecord& l = p.Layout();
  int ffile = l.MustFind(StrPtr("INffile"));
  Rec rec(l);
  int64_t n = 0;
  while (p.Next(rec, e)) {
    if (!map_->Maps(l.GetText(rec, ffile))) continue;  // from a file outside the map
    t->Put(rec, e);
    if (e->IsFailure()) return;
    n++;
  }
  ReportTable(DBT_INTEGED, n, e);
}

// Uses the numbers collected by RevisionStep, or falls back to the target's own source of changes
// when the list is not complete. Clearing the flag makes a later call take the fallback rather
// than an emptied list.
DbPipePtr CoreSplit::TargetChanges() {
  if (!revChangesKept_) return target_->Changes();
  // Once: the list moves into the stage.
  revChangesKept_ = false;
  return target_->Changes(
      std::make_unique<NumberPipe>(target_->ChangeLayout(), std::move(revChanges_), revChangesDirection_));
}

void CoreSplit::ChangelistStep(Error* e) {
  DbPipeJoin changes(TargetChanges(), source_->Scan(DBT_CHANGE), "REchange/CHchange", DPJ_SUBST);
  const DbRecord& cl = changes.Layout();
  DbTable* srcDesc = source_->Table(DBT_DESC);
  DbTable* srcIdx = source_->Table(DBT_CHANGEIDX);
  DbTable* tChange = target_->Table(DBT_CHANGE);
  DbTable* tDesc = target_->Table(DBT_DESC);
  DbTable* tIdx = target_->Table(DBT_CHANGEIDX);
  DbTable* tChangex = target_->Table(DBT_CHANGEX);
  const DbRecord& dl = srcDesc->Layout();
  const DbRecord& il = srcIdx->Layout();
  const int fChange = cl.MustFind(StrPtr("CHchange")), fKey = cl.MustFind(StrPtr("CHkey"));
  const int fStatus = cl.MustFind(StrPtr("CHstatus")), fDesc = cl.MustFind(StrPtr("CHdesc"));
  const int fIdentity = cl.MustFind(StrPtr("CHidentity"));
  Rec rec(cl), desc(dl), idx(il);
  int64_t n = 0, nIdx = 0, nX = 0;
  // The puts of the four target tables go to a worker thread while this
  // one reads the source on; each table gets them in the same order.
  // Nothing else touches these tables until the last Finish.
  DbPutAside puts(kPutAsideBytes);

  while (changes.Next(rec, e)) {
    int64_t change = cl.GetInt(rec, fChange);
    dl.ClearRecord(desc);
    dl.SetInt(desc, 0, cl.GetInt(rec, fKey));
    if (!srcDesc->Get(desc, e)) {
      if (e->IsFailure()) return;
      // The notice is printed only after every put before it is done: a
      // failed one stops the step before its notice, as with direct puts.
      puts.Finish(e);
      if (e->IsFailure()) return;
      dl.SetInt(desc, 0, cl.GetInt(rec, fKey));
      dl.SetText(desc, 1, cl.GetText(rec, fDesc));
      StrBuf notice("Notice: fixed missing db.desc entry for ");
      if (change == 0) {
        notice.Append("Default change");
      } else {
        notice.Append("Change ");
        notice.AppendInt(change);
      }
      ProgressLog::Print(1, notice);
    }
    int64_t status = cl.GetInt(rec, fStatus);
    if (!(flags_ & 0x10) && (status & 2)) cl.SetInt(rec, fStatus, status & 4);
    status = cl.GetInt(rec, fStatus);
    puts.Put(tChange, rec, e);
    puts.Put(tDesc, desc, e);
    if (e->IsFailure()) return;
    n++;
    if (reviewFilter_ && change > 0) {
      reviewFilter_->AddChange(change, (status & 1) ? VANTLE_SUBMITTED : VANTLE_PENDING);
    }

    StrPtr identity = cl.GetText(rec, fIdentity);
    if (!identity.Empty()) {
      il.ClearRecord(idx);
      il.SetText(idx, 0, identity);
      if (srcIdx->Get(idx, e)) {
        puts.Put(tIdx, idx, e);
        nIdx++;
      }
      if (e->IsFailure()) return;
    }
    if (!(status & 1)) {
      puts.Put(tChangex, rec, e);
      if (e->IsFailure()) return;
      nX++;
    }
  }
  puts.Finish(e);
  if (e->IsFailure()) return;
  ReportTable(DBT_CHANGE, n, e);
  ReportTable(DBT_DESC, n, e);
  ReportTable(DBT_CHANGEIDX, nIdx, e);
  ReportTable(DBT_CHANGEX, nX, e);
}

void CoreSplit::TraitStep(Error* e) {
  // The target's trait lots (lowest first, each once) are gathered once and
  // serve both tables.
  DbPipePtr lots = target_->TraitLots(revLots_ ? std::make_unique<ArrayPipe>(*revLots_) : nullptr);
  DbArray set(lots->Layout());
  Drain(lots.get(), &set, e);
  // The stage can still refer to *revLots_ through its ArrayPipe, so it has to go before the array
  // does.
  lots.reset();
  revLots_.reset();
  if (e->IsFailure()) return;
  DbRecord order("traitlots");
  order.SetOrder(set, "REtraitlot");
  // MemberSelector's binary search needs the set sorted under the same order object that it is
  // given below.
  set.Sort(order, DB_CMP_PLAIN);
  {
    DbPipeJoin traits(std::make_unique<ArrayPipe>(set), source_->Scan(DBT_TRAITS), "REtraitlot/TTtraitlot",
                      DPJ_SUBST);
    // The set holds each lot once, so the join does not copy a lot's traits twice.
    int64_t n = Copy(&traits, target_->Table(DBT_TRAITS), e);
    ReportTable(DBT_TRAITS, n, e);
    if (e->IsFailure()) return;
  }
  // db.revtr is keyed by file and revision, not by trait lot: a positioned
  // join would stop at the first record past a lot and miss the lot's later
  // records. Read it once and keep the records whose lot the target holds.
  DbPipePtr revtr = source_->Scan(DBT_REVTR);
  MemberSelector member(revtr->Layout(), "REtraitlot", &set, order);
  DbPipeSelect sel(std::move(revtr), &member);
  int64_t n = Copy(&sel, target_->Table(DBT_REVTR), e);
  ReportTable(DBT_REVTR, n, e);
}

// Copies the selected streams, their domain records and fifteen dependent tables. Tables probed by
// stream name are handled while the streams are read; the others must wait until the set of names
// is complete and sorted.
void CoreSplit::StreamStep(Error* e) {
  struct StreamTable {
    int number;
    const char* probe;   // the field that names the stream
    const char* change;  // change field of the range, or nullptr
  };
  // db.integedss has no "SIfromchange": the change an integration record
  // belongs to is "SIchange".
  static const StreamTable tables[] = {
      {DBT_TEMPLATE, "TVname", "TVchange"},          {DBT_TEMPLATESX, "TSname", "TSwchange"},
      {DBT_TEMPLATEWX, "TWname", "TWwchange"},       {DBT_BODRESOLVE, "BRtokey", "BRfromchange"},
      {DBT_BODRESOLVEX, "BXtokey", "BXfromchange"},  {DBT_BODTEXTCX, "BCkey", "BCchange"},
      {DBT_BODTEXTHX, "BHkey", nullptr},             {DBT_BODTEXTSX, "BSkey", "BSworkchange"},
      {DBT_BODTEXTWX, "BWkey", "BWworkchange"},      {DBT_IXTEXTHX, "IHvalue", nullptr},
      {DBT_INTEGEDSS, "SItokey", "SIchange"},        {DBT_STREAMRELATION, "SOindep", nullptr},
      {DBT_STREAMVIEW, "VIname", nullptr},           {DBT_STREAMVIEWX, "SXstream", nullptr},
      {DBT_STREAMQ, "SQstream", nullptr},
  };
  constexpr int kTables = sizeof tables / sizeof tables[0];
  int64_t counts[kTables] = {};
  int64_t nStream = 0;

  // When this test fails nothing is copied, but the reports at the end still go out with zero
  // counts.
  if (streamDepotSeen_ && streamsMap_) {
    // The selected streams, and for each table whose key leads with the
    // stream name a probe per stream; the other tables are read once and
    // filtered by membership in the set of selected streams.
    DbPipePtr streams = source_->MapSelect(DBT_STREAM, "STstream", *streamsMap_);
    DbTable* tStream = target_->Table(DBT_STREAM);
    DbTable* sDomain = source_->Table(DBT_DOMAIN);
    DbTable* tDomain = target_->Table(DBT_DOMAIN);
    const DbRecord& sl = streams->Layout();
    const DbRecord& dl = sDomain->Layout();
    DbRecord nameLayout("streams");
    nameLayout.AddField("STstream", DmvTypeDomain::Get());
    nameLayout.SetOffsets();
    DbArray names(nameLayout);
    Rec srec(sl), drec(dl);
    while (streams->Next(srec, e)) {
      tStream->Put(srec, e);
      if (e->IsFailure()) return;
      nStream++;
      dl.ClearRecord(drec);
      dl.SetText(drec, 0, sl.GetText(srec, 0));
      // A stream without a domain record is accepted and its other tables are still copied. A
      // failure from either call is caught by the test after NewSlot.
      if (sDomain->Get(drec, e)) tDomain->Put(drec, e);
      char* slot = names.NewSlot(e);
      if (e->IsFailure() || !slot) return;
      nameLayout.SetText(slot, 0, sl.GetText(srec, 0));
      for (int i = 0; i < kTables; i++) {
        const StreamTable& st = tables[i];
        const DbTableDesc& desc = DbCatalog::Table(st.number);
        // Tables whose first key field is not the probe field are left for the loop after the
        // sort, which uses the opposite test, so a table is served by one loop and not by both.
        if (desc.layout->Field(desc.key->LayoutIndex(0)).name != std::string(st.probe)) continue;
        const DbRecord& l = *desc.layout;
        Rec probe(l);
        l.SetText(probe, l.MustFind(StrPtr(st.probe)), sl.GetText(srec, 0));
        // The stage refers to the probe record, which is declared before it and so outlives it.
        DbPipePtr p = std::make_unique<DbPipeProbe>(l, source_->Scan(st.number), st.probe, probe.get());
        if (st.change) p = std::make_unique<DbPipeChgFilter>(std::move(p), st.change, after_, upto_);
        // Counts add up here because the same table is copied to once for each stream.
        counts[i] += Copy(p.get(), target_->Table(st.number), e);
        if (e->IsFailure()) return;
      }
    }
    if (e->IsFailure()) return;
    DbRecord order("streams");
    order.SetOrder(names, "STstream");
    // The second loop searches this set by halves, so it must be sorted first, and no name may be
    // added afterwards.
    names.Sort(order, DB_CMP_PLAIN);
    for (int i = 0; i < kTables; i++) {
      const StreamTable& st = tables[i];
      const DbTableDesc& desc = DbCatalog::Table(st.number);
      if (desc.layout->Field(desc.key->LayoutIndex(0)).name == std::string(st.probe)) continue;
      DbPipePtr p = source_->Scan(st.number);
      if (st.change) p = std::make_unique<DbPipeChgFilter>(std::move(p), st.change, after_, upto_);
      // Takes the layout from p before p is moved into the select stage. Being declared first, the
      // selector also outlives the stage that calls it.
      MemberSelector member(p->Layout(), st.probe, &names, order);
      DbPipeSelect sel(std::move(p), &member);
      counts[i] += Copy(&sel, target_->Table(st.number), e);
      if (e->IsFailure()) return;
    }
  }
  ReportTable(DBT_STREAM, nStream, e);
  ReportTable(DBT_DOMAIN, 0, e);
  for (int i = 0; i < kTables; i++) ReportTable(tables[i].number, counts[i], e);
}
