#include "split/splitroot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "db/dmvtype.h"
#include "support/casemode.h"
#include "support/charset.h"
#include "support/filesys.h"
#include "support/msgkarvex.h"
#include "support/pathsys.h"
#include "support/progress.h"

namespace {

// Changes into a directory for the duration of a scope and always back.
class ChangeDir {
 public:
  ChangeDir() {
    char buf[PATH_MAX];
    if (getcwd(buf, sizeof buf)) saved_.Set(StrPtr(buf));
  }
  ~ChangeDir() {
    if (entered_ && !saved_.Empty() && chdir(saved_.Text()) != 0) {
      // Nothing sensible is left to do: the caller's paths are absolute.
    }
  }
  bool Enter(const StrPtr& dir, Error* e) {
    if (chdir(dir.Text()) != 0) {
      e->AddSystemError("chdir", dir);
      return false;
    }
    entered_ = true;
    return true;
  }
  const StrPtr& Saved() const { return saved_; }

 private:
  StrBuf saved_;
  bool entered_ = false;
};

// Passes a record unless it equals the record passed just before it (the
// first record always passes). Unlike DbPipeUniq it has no starting value.
class DropRepeats : public DbPipeThru {
 public:
  explicit DropRepeats(DbPipePtr input)
      : DbPipeThru(std::move(input)), last_(input_->Layout().NewRecord()) {}
  ~DropRepeats() override { input_->Layout().FreeRecord(last_); }
  bool Next(char* rec, Error* e) override {
    const DbRecord& l = input_->Layout();
    while (!e->IsFailure() && input_->Next(rec, e)) {
      if (have_ && l.Compare(rec, last_, l, nullptr, DB_CMP_PLAIN) == 0) continue;
      l.CopyRecord(last_, rec);
      have_ = true;
      count_++;
      return true;
    }
    return false;
  }

 private:
  char* last_;
  bool have_ = false;
};

}  // namespace

SplitRoot::SplitRoot(const StrPtr& root, bool isTarget, int64_t after, int64_t upto, Error* e)
    : root_(root), depotRoot_(root), isTarget_(isTarget), after_(after), upto_(upto),
      changeLayout_("changes"), lotLayout_("traitlots") {
  changeLayout_.AddField("REchange", DmvTypeChange::Get());
  changeLayout_.SetOffsets();
  lotLayout_.AddField("REtraitlot", DmvTypeTraitLot::Get());
  lotLayout_.SetOffsets();
  if (e->IsFailure()) return;

  ChangeDir cd;
  if (isTarget) {
    // The directories of root/"not_used": root with every missing parent.
    PathSys probe;
    probe.Join(root, StrPtr("not_used"));
    std::unique_ptr<FileSys> f(FileSys::Create(FST_BINARY));
    f->Set(probe);
    f->MkDir(e);
    if (e->IsFailure()) return;
  }
  if (!cd.Enter(root, e)) return;
  if (isTarget && access("db.counters", F_OK) == 0) {
    e->Add(MsgKarvex::TargetHasDatabase) << root;
    return;
  }
  // Open through the absolute path, so that the tables do not depend on
  // the working directory.
  PathSys abs;
  abs.Resolve(cd.Saved(), root);
  absRoot_.Set(abs);
  tables_.Open(abs, isTarget ? DbTableSet::OPEN_NEW : DbTableSet::OPEN_READ, e);
}

SplitRoot::~SplitRoot() {
  Error e;
  tables_.Close(&e);
}

bool ReadRootConfig(DbTableSet* tables, int mode, const StrPtr& absRoot, const char* name, StrBuf* value,
                    Error* e) {
  if (e->IsFailure()) return false;
  StrBuf serverName;
  {
    PathSys id;
    id.Join(absRoot, StrPtr("server.id"));
    std::unique_ptr<FileSys> f(FileSys::Create(FST_TEXT | FST_L_CRLF));
    f->Set(id);
    if (f->Stat() & FSF_EXISTS) {
      Error ignore;
      f->Open(FOM_READ, &ignore);
      if (!ignore.IsFailure()) f->ReadLine(&serverName, &ignore);
    }
  }
  DbTable* t = tables->GetDb(DBT_CONFIG, mode);
  if (!t) return false;
  const DbRecord& l = t->Layout();
  char* rec = l.NewRecord();
  bool found = false;
  const StrPtr names[2] = {StrPtr("any"), serverName};
  for (const StrPtr& s : names) {
    if (s.Empty()) continue;
    l.ClearRecord(rec);
    l.SetText(rec, 0, s);
    l.SetText(rec, 1, StrPtr(name));
    if (t->Get(rec, e)) {
      value->Set(l.GetText(rec, 2));
      found = true;
    }
    if (e->IsFailure()) break;
  }
  l.FreeRecord(rec);
  return found;
}

StrBuf RootDepotDirectory(DbTableSet* tables, const StrPtr& absRoot, Error* e) {
  StrBuf value;
  DbTable* config = tables->GetDb(DBT_CONFIG, 2);
  bool locked = config && config->LockMode() != 0;
  if (config && !locked) tables->LockAll(e);
  bool set = ReadRootConfig(tables, 2, absRoot, "server.depot.root", &value, e);
  if (config && !locked) tables->UnlockAll();
  if (!set || value.Empty()) return StrBuf(absRoot);
  if (value[0] == '/') return value;
  PathSys dir;
  dir.Join(absRoot, value);
  return StrBuf(dir);
}

void SetRootCharSet(DbTableSet* tables, const StrPtr& absRoot, Error* e) {
  StrBuf value;
  DbTable* config = tables->GetDb(DBT_CONFIG, 2);
  bool locked = config && config->LockMode() != 0;
  if (config && !locked) tables->LockAll(e);
  bool unicode = ReadRootConfig(tables, 2, absRoot, "unicode", &value, e) && value.Atoi64() != 0;
  if (config && !locked) tables->UnlockAll();
  if (!e->IsFailure()) SetCharSet(unicode ? CHARSET_UTF8 : CHARSET_NONE);
}

bool SplitRoot::Config(const char* name, StrBuf* value, Error* e) {
  return ReadRootConfig(&tables_, isTarget_ ? 3 : 2, absRoot_, name, value, e);
}

void SplitRoot::SourceSetup(Error* e) {
  if (e->IsFailure()) return;
  if (const char* limit = std::getenv("KARVEX_MAPLIMIT")) {
    int64_t n = StrPtr(limit).Atoi64();
    if (n != 0) {
      mapLimit_ = static_cast<int>(n);
      Error msg;
      msg.Add(MsgKarvex::MapCheckLimit) << mapLimit_;
      ProgressLog::Print(1, &msg);
    }
  }
  ChangeDir cd;
  if (!cd.Enter(root_, e)) return;
  StrBuf value;
  bool unicode = Config("unicode", &value, e) && value.Atoi64() != 0;
  if (e->IsFailure()) return;
  // The one character-set mode of the process: every archive name of the
  // run, in the source and in the target, is made under it.
  SetCharSet(unicode ? CHARSET_UTF8 : CHARSET_NONE);
  if (unicode) ProgressLog::Print(1, StrPtr("Notice: Unicode mode enabled"));
  value.Clear();
  if (Config("server.depot.root", &value, e)) {
    StrBuf line("Notice: ServerDepotRoot Detected at ");
    line.Append(value);
    line.Append("\n");
    ProgressLog::Print(1, line);
    depotRoot_.Set(value);
  }
}

DbPipePtr SplitRoot::Scan(int number) {
  return std::make_unique<DbPipeDb>(&tables_, number, isTarget_ ? 3 : 2);
}

DbPipePtr SplitRoot::MapSelect(int number, const char* field, const PathMap& map) {
  auto scan = std::make_unique<DbPipeMapScan>(Scan(number), field, map, MapLeft);
  return std::make_unique<DbPipeMapCheck>(std::move(scan), field, map, MapLeft);
}

DbPipePtr SplitRoot::Changes(DbPipePtr revChanges) {
  // db.rev's change numbers come from db.revcx, which holds one record per
  // change and file of db.rev and is keyed by change, highest first: read
  // in key order it needs no sort (and no memory for one).
  struct Source {
    int table;
    const char* field;
    bool sorted;  // read in "REchange=d" order already
  } const sources[] = {
      {DBT_REVCX, "RXchange", true}, {DBT_REVSH, "REchange", false}, {DBT_LOCKS, "LOchange", false}};
  DbPipePtr merged;
  for (const Source& s : sources) {
    DbPipePtr p = s.table == DBT_REVCX && revChanges
                      ? std::move(revChanges)
                      : std::make_unique<DbPipeProject>(Scan(s.table), s.field, &changeLayout_, "REchange");
    if (!s.sorted) p = std::make_unique<DbPipeSort>(std::move(p), "REchange=d");
    p = std::make_unique<DbPipeUniq>(std::move(p), "REchange");
    merged = merged ? std::make_unique<DbPipeMerge>(std::move(merged), std::move(p), "REchange=d", 0)
                    : std::move(p);
  }
  return merged;
}

DbPipePtr SplitRoot::TraitLots(DbPipePtr revLots) {
  struct Source {
    int table;
    const char* field;
  } const sources[] = {{DBT_REV, "REtraitlot"},     {DBT_REVSTG, "REtraitlot"}, {DBT_REVTX, "REtraitlot"},
                       {DBT_REVSH, "REtraitlot"},   {DBT_REVPX, "REtraitlot"},  {DBT_WORKING, "WOtraitlot"},
                       {DBT_WORKINGX, "WOtraitlot"}};
  DbPipePtr merged;
  for (const Source& s : sources) {
    DbPipePtr p = s.table == DBT_REV && revLots
                      ? std::move(revLots)
                      : std::make_unique<DbPipeProject>(Scan(s.table), s.field, &lotLayout_, "REtraitlot");
    // Runs of one lot (most often of revisions without traits) shrink to
    // one record before the sort, so that it holds the changes of lot
    // only; the sort and the uniq after it give the same records either way.
    p = std::make_unique<DropRepeats>(std::move(p));
    p = std::make_unique<DbPipeSort>(std::move(p), "REtraitlot=a");
    p = std::make_unique<DbPipeUniq>(std::move(p), "REtraitlot");
    merged = merged ? std::make_unique<DbPipeMerge>(std::move(merged), std::move(p), "REtraitlot=a", 0)
                    : std::move(p);
  }
  return merged;
}
