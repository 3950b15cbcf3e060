/*
 * Reads a split map file into a path map and a list of depot names, and answers which patterns and
 * views that map selects. Load and Check both go through Read, which tests the file, resets the
 * map, lets ParseLines fill it, and then sorts the depot names. The selection queries join their
 * argument with the filled map, so they mean something only after a successful read.
 */
#include "split/splitmap.h"

#include "db/dmvtype.h"
#include "split/splitmapline.h"
#include "support/casemode.h"
#include "support/msgkarvex.h"
#include "support/progress.h"

namespace {
DbRecord& DomainLayout(DbRecord* r) {
  r->AddField("DOname", DmvTypeDomain::Get());
  r->SetOffsets();
  return *r;
}
}  // namespace

// DomainLayout adds the field while the members are being initialised, because depots_ needs the
// finished layout. This relies on domainLayout_ being declared before depots_.
SplitMap::SplitMap() : domainLayout_("DmtDomain"), depots_(DomainLayout(&domainLayout_)) {}

SplitMap::~SplitMap() = default;

StrPtr SplitMap::Depot(int i) const { return depots_.GetText(depots_.Item(i), 0); }

StrPtr SplitMap::LinePath(int i) const {
  // Paths are stored in file order but counted from the newest: with three lines, i = 0 gives
  // index 2 and i = 2 gives index 0. There is no range check, so i must be from 0 to the line
  // count less one.
  int n = static_cast<int>(linePaths_.size());
  return linePaths_[n - 1 - i];
}

std::unique_ptr<PathMap> SplitMap::LineMap(int i) const {
  auto m = std::make_unique<PathMap>();
  m->SetCaseMode(map_.CaseMode());
  m->Insert(LinePath(i), StrPtr(), MapInclude);
  return m;
}

// The pattern is mapped to itself and joined with the split map on the left sides; a join that
// gives up answers true.
bool SplitMap::SelectsAnyPath(const StrPtr& pattern) const {
  PathMap one;
  one.SetCaseMode(map_.CaseMode());
  one.Insert(pattern, pattern, MapInclude);
  std::unique_ptr<PathMap> joined = PathMap::Join(one, MapLeft, map_, MapLeft);
  return joined->JoinError() || joined->MapsAnyPath(MapLeft);
}

bool SplitMap::SelectsAnyPath(const PathMap& view, int side) const {
  std::unique_ptr<PathMap> joined = PathMap::Join(view, side, map_, MapLeft);
  if (!joined->JoinError()) return joined->MapsAnyPath(side);
  // Each line is tried alone here, so the view's own excludes no longer hide anything and the
  // answer leans towards selecting. Exclude lines are passed over, as they select nothing
  // themselves.
  for (int i = 0; i < view.Count(); i++) {
    const PathMapEntry* line = view.Get(i);
    if (line->Type() != MapExclude && SelectsAnyPath(line->Half(side).Text())) return true;
  }
  return false;
}

void SplitMap::Load(const StrPtr& path, Error* e) { Read(path, false, e); }

void SplitMap::Check(const StrPtr& path, Error* e) { Read(path, true, e); }

void SplitMap::Read(const StrPtr& path, bool everyBadLine, Error* e) {
  if (e->IsFailure()) return;
  path_.Set(path);
  std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT | FST_L_CRLF));
  f->Set(path);
  int st = f->Stat();
  if (!(st & FSF_EXISTS)) {
    e->Add(MsgKarvex::NoSplitMap) << path;
    return;
  }
  if (st & FSF_EMPTY) {
    e->Add(MsgKarvex::SplitMapEmpty) << path;
    return;
  }
  f->Open(FOM_READ, e);
  if (e->IsFailure()) return;

  map_.Clear();
  map_.SetCaseMode(CaseMode());
  ParseLines(f.get(), everyBadLine, e);
  Error closeErr;
  f->Close(&closeErr);  // errors on close are of no consequence to a reader
  // Parse errors are tested only after the close, so a bad map does not leave the file open.
  if (e->IsFailure()) return;

  // Sorting puts equal names side by side for Uniq: lines naming depots b, a, b leave a and b.
  depots_.Sort(domainLayout_, 0);
  depots_.Uniq(domainLayout_, 0);
  // A file holding only exclude lines fails here too, although each line parsed.
  if (!map_.HasPositive() || depots_.Count() == 0) {
    e->Add(MsgKarvex::NoValidMappings) << path;
    return;
  }
  if (!everyBadLine && ProgressLog::Enabled(5)) {
    map_.Dump("Splitmap");
    Error msg;
    msg.Add(MsgKarvex::DepotCount) << depots_.Count();
    ProgressLog::Print(5, &msg);
    for (int i = 0; i < depots_.Count(); i++) {
      msg.Add(MsgKarvex::DepotName) << Depot(i);
      ProgressLog::Print(5, &msg);
    }
  }
}

void SplitMap::ParseLines(FileSys* f, bool everyBadLine, Error* e) {
  StrBuf line;
  int lineNo = 0;
  StrBuf problems;
  // For a check, problems are gathered apart from e, because e also carries read errors and must
  // not fail before the last line is read.
  auto badLine = [&](const StrPtr& why) {
    if (!everyBadLine) {
      e->Add(MsgKarvex::BadMapping) << lineNo << why;
      return;
    }
    Error one;
    one.Add(MsgKarvex::BadMappingOf) << lineNo << path_ << why;
    AppendReportLines(one, &problems);
  };
  // The file object turns CR LF into LF, so a line never ends in CR here.
  while (f->ReadLine(&line, e)) {
    lineNo++;
    SplitMapLine parsed;
    if (const char* err = ParseSplitMapLine(line, &parsed)) {
      badLine(StrPtr(err));
      if (!everyBadLine) return;
      continue;
    }
    if (parsed.kind != SplitMapLine::kPath) continue;
    // The engine's own pattern rules (wildcard counts, juxtaposition,
    // map.maxwild) hold for split-map lines too: a pattern they refuse is
    // one that matching and joining handle only at great cost.
    Error refused;
    if (!map_.InsertCheckedLeft(parsed.path, parsed.exclude ? MapExclude : MapInclude, &refused)) {
      badLine(refused.Text());
      if (!everyBadLine) return;
      continue;
    }
    // Reached only once the map has accepted the line, which keeps linePaths_ in step with the
    // map's own lines.
    linePaths_.emplace_back(parsed.path);
    char* rec = depots_.NewSlot(e);
    if (e->IsFailure()) return;
    depots_.SetText(rec, 0, parsed.depot);
  }
  if (!problems.Empty()) e->Add(MsgKarvex::Problems) << problems;
}
