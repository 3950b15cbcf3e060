#include "tools/dbcommands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "db/dbjournal.h"
#include "db/dbtable.h"
#include "db/msgdb.h"
#include "support/casemode.h"
#include "support/filesys.h"
#include "support/rootclaim.h"
#include "support/stopsignal.h"
#include "support/tunables.h"
#include "tools/msgtools.h"

namespace {

// Uses stat, so a symbolic link to a directory counts as one; any stat failure, including a
// missing path, gives false.
bool IsDir(const StrPtr& path) {
  struct stat st;
  return ::stat(path.Text(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const StrPtr& path) {
  struct stat st;
  return ::stat(path.Text(), &st) == 0 && S_ISREG(st.st_mode);
}

StrBuf Join(const StrPtr& root, const char* leaf) {
  StrBuf p(root);
  p.Extend('/');
  p.Append(leaf);
  return p;
}

// Returns the usage status itself, so a caller can report and leave with a single return
// statement.
int Usage(Error* e, const char* command, const char* synopsis) {
  e->Add(MsgTools::DbUsage) << command << synopsis;
  return 2;
}

// Longest key a table file of this page size accepts.
int MaxKeyFor(int pageSize) { return ((pageSize - 24) / 2 - 11) - 12; }

// ---- replay ---------------------------------------------------------------------

struct ReplayState {
  StrBuf root;
  std::vector<StrBuf> journals;  // the files read (a spool for a pipe)
  std::vector<StrBuf> names;     // the journals as the command line names them
  int caseMode = 1;
  bool caseGiven = false;

  // Has no initializer: ProbeRoot must fill it before the check pass compares key lengths with it.
  int maxKey[DBT_COUNT];
  // Set by the check pass for a table that some record stores to or deletes from; ApplyAll opens
  // no others.
  bool used[DBT_COUNT] = {};
  // One record buffer per table, made on first use in DataRecord, reused by both passes and freed
  // by the destructor.
  char* recs[DBT_COUNT] = {};
  // Filled by ApplyAll from its own table set, for used tables only, and not freed here. The entry
  // of an unused table stays null, so the apply pass relies on the check pass having seen the same
  // records.
  DbTable* tables[DBT_COUNT] = {};
  int64_t puts[DBT_COUNT] = {};
  int64_t deletes[DBT_COUNT] = {};
  int64_t skipped[DBJ_KINDS] = {};
  int64_t records = 0;
  // Index of the table the previous record named, or -1 before the first; saves a catalogue lookup
  // per record.
  int lastTable = -1;
  StrBuf name, key, data;  // scratch, reused for every record

  ~ReplayState() {
    for (int n = 0; n < DBT_COUNT; n++)
      if (recs[n]) DbCatalog::Table(n).layout->FreeRecord(recs[n]);
  }
};

int ParseReplay(char** args, ReplayState* s, Error* e) {
  const char* synopsis = "[-C 0|1|2] ROOT JOURNAL...";
  int i = 0;
  for (; args[i] && args[i][0] == '-' && args[i][1]; i++) {
    StrPtr a(args[i]);
    StrPtr value;
    if (a == "-C") {
      if (!args[i + 1]) return Usage(e, "replay", synopsis);
      value = StrPtr(args[++i]);
    } else if (a.StartsWith("-C")) {
      value = StrPtr(args[i] + 2);
    } else {
      return Usage(e, "replay", synopsis);
    }
    if (value != "0" && value != "1" && value != "2") {
      e->Add(MsgTools::BadCaseOption) << value;
      return 2;
    }
    s->caseMode = value[0] - '0';
    s->caseGiven = true;
  }
  if (!args[i] || !args[i + 1]) return Usage(e, "replay", synopsis);
  s->root.Set(args[i++]);
  for (; args[i]; i++) {
    // Each journal is read twice (check, then apply): a file, not a stream.
    if (StrPtr(args[i]) == "-") return Usage(e, "replay", synopsis);
    s->journals.emplace_back(args[i]);
    s->names.emplace_back(args[i]);
  }
  return 0;
}

// Reads the case order and page size of every table file already in the
// root (read-only), fixes the process case mode, and refuses a -C that
// disagrees with what the root records.
void ProbeRoot(ReplayState* s, Error* e) {
  // Limit for tables that do not exist yet. For a page size of 8192: (8192 - 24) / 2 = 4084, less
  // 11 is 4073, less 12 is 4061.
  int newMax = MaxKeyFor(Tune("dbopen.pagesize"));
  // A file records its order as case mode plus one, so 2 means mode 1, and 0 means that it records
  // none.
  int order = 0;
  const char* orderTable = "";
  for (int n = 0; n < DBT_COUNT; n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    s->maxKey[n] = newMax;
    StrBuf path = Join(s->root, d.name);
    if (!IsFile(path)) continue;
    BTree bt;
    BTOpenParams p;
    p.fileFlags = BT_FILE_READ;
    Error local;
    if (bt.Open(path, p, &local) != BT_OK) {
      e->Append(local);
      e->Add(MsgTools::RootProbe) << path;
      return;
    }
    // An existing file keeps the limit of its own page size, which may differ from that of a new
    // table.
    s->maxKey[n] = bt.MaxKeyLength();
    int o = bt.CaseOrder();
    bt.Close(&local);
    // A file without a recorded order neither sets the root's order nor conflicts with it.
    if (o == 0) continue;
    if (order && o != order) {
      e->Add(MsgTools::MixedCaseOrders) << s->root << d.name;
      return;
    }
    if (!order) order = o, orderTable = d.name;
  }
  if (order && s->caseGiven && order - 1 != s->caseMode) {
    e->Add(MsgTools::CaseConflict) << s->root << (order - 1) << orderTable << s->caseMode;
    return;
  }
  // The root's recorded order wins over the option's default. This has to happen before either
  // pass encodes a key.
  SetCaseMode(order ? order - 1 : s->caseMode, true);
}

// Where a record stands, for messages.
void Locate(const MessageDef& def, DbJournal* j, Error* detail, Error* e, const StrPtr* name = nullptr) {
  // Reports list the newest message first: the place, then the reason.
  e->Append(*detail);
  e->Add(def) << (name ? *name : j->Name()) << j->Line();
}

// One data record: checks it (pass 1) or applies it (pass 2).
void DataRecord(DbJournal* j, int kind, bool apply, ReplayState* s, Error* e) {
  // The journal is read as a stream: version, table name, fields, then the end of the record, in
  // that order.
  int version = j->GetInt();
  StrBuf& name = s->name;
  j->GetString(&name);
  if (j->Status().IsFailure()) return;
  // Journals name one table many times in a row.
  int n = s->lastTable;
  if (n < 0 || name != DbCatalog::Table(n).name) {
    StrBuf partition;
    n = DbCatalog::FindTable(name, e, &partition);
    if (n < 0) return;
    s->lastTable = n;
  }
  const DbTableDesc& d = DbCatalog::Table(n);
  if (d.flags & DBF_PARTITIONED) {
    e->Add(MsgTools::Partitioned) << name;
    return;
  }
  const DbRecordIo& layout = *d.layout;
  // A checkpoint of an older server lists a record in the fields of its
  // own version; it is stored in the current version.
  const DbRecordIo* from = layout.FindVersion(version);
  if (!from) {
    e->Add(MsgDb::DbFormat);
    e->Add(MsgDb::RecordFormat) << "put" << d.name << version;
    return;
  }
  if (!s->recs[n]) s->recs[n] = layout.NewRecord();
  char* rec = s->recs[n];
  if (from == &layout) {
    // The buffer still holds the previous record of this table, so it is emptied before being
    // filled.
    layout.ClearRecord(rec);
    j->GetRecord(layout, rec);
  } else {
    // An older version has its own layout, so it needs a record of its own; it is freed whether or
    // not the read succeeded.
    char* old = from->NewRecord();
    j->GetRecord(*from, old);
    if (!j->Status().IsFailure()) layout.ConvertOlder(*from, old, rec);
    from->FreeRecord(old);
  }
  j->EndRecord();
  if (j->Status().IsFailure()) return;
  // The caller passes just five kinds, so whatever is not a store here is a delete.
  bool store = kind == DBJ_PV || kind == DBJ_RV || kind == DBJ_PUT;
  if (!apply) {
    // Everything the table layer would refuse, refused now.
    StrBuf& key = s->key;
    StrBuf& data = s->data;
    key.Clear(), data.Clear();
    int k = d.key->KeyCount();
    // Key and data are encoded with the same field count k, so both divide the record at the same
    // point. A delete needs only its key, so its data is not encoded.
    layout.EncodeKey(rec, k, &key, e);
    if (store) layout.EncodeData(rec, k, &data, e);
    if (e->IsFailure()) return;
    // A key exactly as long as the limit is accepted.
    if (static_cast<int>(key.Length()) > s->maxKey[n]) {
      e->Add(MsgTools::KeyTooLong) << d.name << key.Length() << s->maxKey[n];
      return;
    }
    s->used[n] = true;
    return;
  }
  if (store) {
    s->tables[n]->Put(rec, e);
    s->puts[n]++;
  } else if (s->tables[n]->Delete(rec, e)) {
    s->deletes[n]++;
  }
}

// One pass over one journal file.
void ReplayFile(const StrBuf& path, const StrBuf& name, bool apply, ReplayState* s, Error* e) {
  DbJournalFile j;
  j.OpenRead(path, e);
  if (e->IsFailure()) return;
  j.DetectLineEnds();
  while (!StopPoint(e) && j.NextRecord()) {
    Error rec;
    int kind = j.GetKind();
    if (kind < 0) {
    } else if (kind == DBJ_PV || kind == DBJ_PUT || kind == DBJ_RV || kind == DBJ_DV ||
               kind == DBJ_DEL) {
      DataRecord(&j, kind, apply, s, &rec);
    } else {
      j.SkipRecord();
      if (apply) s->skipped[kind]++;
    }
    if (j.Status().IsFailure()) rec.Append(j.Status());
    if (rec.IsFailure()) {
      Locate(apply ? MsgTools::ReplayApply : MsgTools::At, &j, &rec, e, &name);
      return;
    }
    if (apply) s->records++;
  }
  if (j.Status().IsFailure()) {
    Error rec(j.Status());
    Locate(MsgTools::At, &j, &rec, e, &name);
  }
  j.Close(e);
}

void ApplyAll(ReplayState* s, Error* e) {
  DbTableSet db;
  db.Attach(s->root, DbTableSet::OPEN_UPDATE, e);
  if (e->IsFailure()) return;
  for (int n = 0; n < DBT_COUNT; n++)
    if (s->used[n]) s->tables[n] = db.GetDb(n, 3);
  db.LockAll(e);
  for (size_t i = 0; i < s->journals.size() && !e->IsFailure(); i++)
    ReplayFile(s->journals[i], s->names[i], true, s, e);
  if (!e->IsFailure()) db.UnlockAll();
  Error closing;
  db.Close(&closing);
  if (!e->IsFailure()) e->Append(closing);
}

void PrintReplay(const ReplayState& s) {
  for (int n = 0; n < DBT_COUNT; n++) {
    if (!s.puts[n] && !s.deletes[n]) continue;
    std::printf("%s: %lld put, %lld deleted\n", DbCatalog::Table(n).name,
                static_cast<long long>(s.puts[n]), static_cast<long long>(s.deletes[n]));
  }
  for (int k = 0; k < DBJ_KINDS; k++)
    if (s.skipped[k])
      std::printf("skipped %s: %lld\n", DbJournalKindWord(k), static_cast<long long>(s.skipped[k]));
}

// ---- dump -------------------------------------------------------------------------

void DumpTable(const StrPtr& root, int n, DbJournal* out, Error* e) {
  DbTableSet db;  // one per table: its page cache goes with it
  db.Attach(root, DbTableSet::OPEN_READ, e);
  DbTable* t = db.GetDb(n, 2);
  db.LockAll(e);
  // One test covers attaching, opening and locking; t is not used before it.
  if (e->IsFailure()) return;
  char* rec = t->NewRecord();
  {
    // The inner block destroys the cursor before the record is freed and the table unlocked and
    // closed.
    DbCursor c(t);
    while (c.Next(rec, e)) out->PutRecord(t->Name(), t->Layout(), DBJ_PV, rec, e);
  }
  t->FreeRecord(rec);
  db.UnlockAll();
  db.Close(e);
}

// ---- verify -----------------------------------------------------------------------

struct VerifyLine {
  int64_t records = 0;
  int lastTable = -1;
  StrBuf name, key, data;  // scratch, reused for every record
  int64_t pages = 0;
  StrBuf problems;  // "; "-separated
  std::vector<JsonProblem> list;  // the same, one by one
  void Problem(const StrPtr& p, const char* rule, int64_t page = -1, const std::string& record = "") {
    if (!problems.Empty()) problems.Append("; ");
    problems.Append(p);
    list.push_back({"", page, record, rule, std::string(p.Text(), p.Length())});
  }
};

// The page a report line names ("page 12: ...", or "FILE: page 12: ..."),
// or -1.
int64_t PageOf(const StrPtr& line) {
  std::string l(line.Text(), line.Length());
  for (size_t at = 0; (at = l.find("page ", at)) != std::string::npos; at += 5) {
    if (at != 0 && (at < 2 || l.compare(at - 2, 2, ": ") != 0)) continue;
    size_t i = at + 5, from = i;
    int64_t n = 0;
    for (; i < l.size() && l[i] >= '0' && l[i] <= '9' && n < (INT64_MAX - 9) / 10; i++) n = n * 10 + (l[i] - '0');
    if (i > from && i < l.size() && l[i] == ':') return n;
  }
  return -1;
}

// The first few lines of a multi-line text, joined; rule names their kind
// ("checksum" for a structural line that names the table checksum).
void AddLines(const StrPtr& text, VerifyLine* v, const char* rule) {
  const int kShown = 3;
  int shown = 0, more = 0;
  const char* p = text.Text();
  const char* end = text.End();
  while (p < end) {
    const char* nl = p;
    while (nl < end && *nl != '\n') nl++;
    StrPtr line(p, static_cast<uint32_t>(nl - p));
    while (line.Length() && (line[0] == '\t' || line[0] == ' ')) line = StrPtr(line.Text() + 1, line.Length() - 1);
    if (line.Length() && shown < kShown) {
      shown++;
      std::string l(line.Text(), line.Length());
      bool sum = StrPtr(rule) == "structure" && l.find("table checksum") != std::string::npos;
      v->Problem(line, sum ? "checksum" : rule, PageOf(line));
    } else if (line.Length()) {
      more++;
    }
    p = nl + 1;
  }
  if (more) {
    StrBuf m;
    m << "and " << more << " more";
    v->Problem(m, rule);
  }
}

void VerifyRecords(BTree* bt, const DbTableDesc& d, VerifyLine* v) {
  auto cur = bt->CreateCursor(false);
  DbThang key(d.key), data;
  Error e;
  char* rec = d.layout->NewRecord();
  int64_t bad = 0, firstAt = 0, firstPage = -1;
  StrBuf first;
  if (cur->Rewind(&e) == BT_OK) {
    while (cur->Next(&key, &data, &e) == BT_OK) {
      v->records++;
      Error de;
      d.layout->Decode(key.View().Text(), key.View().Length(), data.View().Text(),
                       data.View().Length(), d.key->KeyCount(), rec, "scan", d.name, &de);
      if (de.IsFailure() && bad++ == 0) {
        first = de.Text();
        firstAt = v->records;
        firstPage = cur->Page();
      }
    }
  }
  d.layout->FreeRecord(rec);
  if (e.IsFailure()) AddLines(e.Text(), v, "read");
  if (bad) {
    StrBuf m;
    m << bad << " record(s) do not decode";
    std::string at = "record " + std::to_string(firstAt) + " in key order";
    v->Problem(m, "decode", firstPage, at);
    size_t from = v->list.size();
    AddLines(first, v, "decode");
    for (size_t i = from; i < v->list.size(); i++) v->list[i].record = at, v->list[i].page = firstPage;
  }
}

VerifyLine VerifyFile(const StrPtr& path, const DbTableDesc& d, int* order) {
  VerifyLine v;
  BTree bt;
  BTOpenParams p;
  p.fileFlags = BT_FILE_READ;
  Error e;
  if (bt.Open(path, p, &e) != BT_OK || bt.Lock(BT_LOCK_READ, false, &e) != BT_OK) {
    AddLines(e.Text(), &v, "open");
    return v;
  }
  int o = bt.CaseOrder();
  if (o) {
    if (!*order) {
      *order = o;
      SetCaseMode(o - 1, true);
    } else if (o != *order) {
      StrBuf m;
      m << "case order " << (o - 1) << " differs from the root's " << (*order - 1);
      v.Problem(m, "case-order", 0);
    }
  }
  DbThang orderKey(d.key);
  BTCheckResult r;
  bt.Check(&orderKey, &r, &e);
  v.pages = r.pages;
  if (!r.problems.Empty()) AddLines(r.problems, &v, "structure");
  else if (e.IsFailure()) AddLines(e.Text(), &v, "structure");
  if (v.problems.Empty()) VerifyRecords(&bt, d, &v);
  else v.records = r.entries;
  Error ignore;
  bt.Close(&ignore);
  return v;
}

}  // namespace

// Replay reads every journal twice (a check pass, then the writes). A
// journal that is not a regular file (a pipe, /dev/stdin, a process
// substitution) can be read once only: it is first
// copied into a temporary file under TMPDIR, removed when the command ends,
// before the root is claimed (a pipe that waits for its writer holds no
// claim).
class JournalSpools {
 public:
  ~JournalSpools() {
    for (const std::string& p : paths_) ::unlink(p.c_str());
  }
  void Spool(ReplayState* s, Error* e) {
    for (size_t i = 0; i < s->journals.size() && !e->IsFailure(); i++) {
      struct stat st;
      // A file that cannot be read is reported by the check pass.
      if (::stat(s->journals[i].Text(), &st) != 0 || S_ISREG(st.st_mode)) continue;
      Copy(&s->journals[i], e);
    }
  }

 private:
  void Copy(StrBuf* journal, Error* e) {
    const char* tmpdir = std::getenv("TMPDIR");
    std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/karvex-replay.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd < 0) {
      e->AddSystemError("mkstemp", StrPtr(pattern.c_str()));
      return;
    }
    paths_.emplace_back(name.data());
    auto in = FileSys::CreateUnique(FST_BINARY);
    in->Set(*journal);
    in->Open(FOM_READ, e);
    std::unique_ptr<char[]> buf(new char[1 << 16]);
    while (!e->IsFailure() && !StopPoint(e)) {
      int n = in->Read(buf.get(), 1 << 16, e);
      if (n <= 0) break;
      for (int done = 0; done < n && !e->IsFailure();) {
        ssize_t w = ::write(fd, buf.get() + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) e->AddSystemError("write", StrPtr(name.data()));
        else done += static_cast<int>(w);
      }
    }
    Error ce;
    if (in->IsOpen()) in->Close(&ce);
    if (::close(fd) != 0 && !e->IsFailure()) e->AddSystemError("close", StrPtr(name.data()));
    if (!e->IsFailure()) journal->Set(StrPtr(name.data()));
  }
  std::vector<std::string> paths_;
};

int DbReplayCommand(char** args, Error* e) {
  DbCatalog::Build();
  ReplayState s;
  int st = ParseReplay(args, &s, e);
  if (st) return st;
  JournalSpools spools;
  spools.Spool(&s, e);
  if (e->IsFailure()) return 1;
  // One writer per root: a root that karvex (or another replay) is writing,
  // or left incomplete, is refused; a root made here and left unwritten
  // (a journal refused by the check pass) is removed again.
  RootClaim claim("karvex-db replay");
  if (!claim.Claim(s.root, e)) return 1;
  ProbeRoot(&s, e);
  for (size_t i = 0; i < s.journals.size() && !e->IsFailure(); i++)
    ReplayFile(s.journals[i], s.names[i], false, &s, e);
  if (e->IsFailure()) return 1;
  claim.MarkWriting();
  ApplyAll(&s, e);
  claim.Finish(e);
  if (e->IsFailure()) {
    claim.Fail(e);
    return 1;
  }
  PrintReplay(s);
  return 0;
}

int DbDumpCommand(char** args, Error* e) {
  DbCatalog::Build();
  if (!args[0]) return Usage(e, "dump", "ROOT [TABLE...]");
  StrPtr root(args[0]);
  if (!IsDir(root)) {
    e->Add(MsgTools::NoRoot) << root;
    return 1;
  }
  bool wanted[DBT_COUNT];
  for (bool& w : wanted) w = !args[1];
  for (int i = 1; args[i]; i++) {
    int n = DbCatalog::FindTable(StrPtr(args[i]), e, nullptr);
    if (n < 0) return 1;
    wanted[n] = true;
  }
  // A directory without a table file is no root: say so, as verify does,
  // rather than dump nothing.
  bool anyTable = false;
  for (int n = 0; n < DBT_COUNT && !anyTable; n++) anyTable = IsFile(Join(root, DbCatalog::Table(n).name));
  if (!anyTable) {
    e->Add(MsgTools::NoTableFiles) << root;
    return 1;
  }
  DbJournalFile out;
  out.Open("-", e);
  for (int n = 0; n < DBT_COUNT && !e->IsFailure(); n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    if (!wanted[n] || (d.flags & DBF_PARTITIONED) || !IsFile(Join(root, d.name))) continue;
    DumpTable(root, n, &out, e);
  }
  out.Close(e);
  return e->IsFailure() ? 1 : 0;
}

int DbVerifyCommand(char** args, Error* e, VerifyReport* report) {
  DbCatalog::Build();
  if (!args[0] || args[1]) return Usage(e, "verify", "ROOT");
  StrPtr root(args[0]);
  if (!IsDir(root)) {
    e->Add(MsgTools::NoRoot) << root;
    return 1;
  }
  auto dir = FileSys::CreateUnique(FST_DIRECTORY);
  dir->Set(root);
  std::vector<std::string> names = dir->ScanDir(e);
  if (e->IsFailure()) return 1;
  bool wrong = false;
  // A root that a writer marked and did not finish is incomplete, whatever
  // its files look like (support/rootclaim.h).
  RootMark mark = RootClaim::Inspect(root);
  if (mark.present) {
    // A split that karvex left can go on with its --resume.
    bool bySplit = !mark.holder && (mark.who == "karvex" || mark.who.StartsWith("karvex "));
    std::printf("%s: the root is incomplete: %s %s; %s\n", RootClaim::kFileName,
                mark.who.Empty() ? "its writer" : mark.who.Text(),
                mark.holder ? "is still writing it" : "did not finish writing it",
                bySplit ? "go on with karvex --resume, or remove it before running again"
                        : "remove it before running again");
    if (report)
      report->problems.push_back({"", -1, "", "incomplete",
                                  std::string(mark.who.Empty() ? "its writer" : mark.who.Text()) +
                                      (mark.holder ? " is still writing it" : " did not finish writing it")});
    // Its tables are locked by the writer, and changing: nothing to check.
    if (mark.holder) {
      std::fflush(stdout);
      return 1;
    }
    wrong = true;
  }
  int order = 0;
  int tables = 0;
  for (const std::string& name : names) {
    if (name.rfind("db.", 0) != 0) continue;
    tables++;
    StrBuf path = Join(root, name.c_str());
    StrPtr leaf(name);
    if (leaf.Length() > 9 && StrPtr(leaf.End() - 9, 9) == "-rollback") {
      std::printf("%s: rollback copy of an unfinished write (the next writer restores it)\n", name.c_str());
      if (report) {
        report->tables.push_back({name, -1, -1, false});
        report->problems.push_back({name, -1, "", "rollback", "rollback copy of an unfinished write"});
      }
      wrong = true;
      continue;
    }
    Error unknown;
    int n = name.find('%') == std::string::npos ? DbCatalog::FindTable(leaf, &unknown, nullptr) : -1;
    if (n < 0 || !IsFile(path)) {
      std::printf("%s: not a table of the catalogue\n", name.c_str());
      if (report) {
        report->tables.push_back({name, -1, -1, false});
        report->problems.push_back({name, -1, "", "not-a-table", "not a table of the catalogue"});
      }
      wrong = true;
      continue;
    }
    VerifyLine v = VerifyFile(path, DbCatalog::Table(n), &order);
    std::printf("%s: %lld records, %lld pages, %s\n", name.c_str(), static_cast<long long>(v.records),
                static_cast<long long>(v.pages), v.problems.Empty() ? "ok" : v.problems.Text());
    if (!v.problems.Empty()) wrong = true;
    if (report) {
      report->tables.push_back({name, v.records, v.pages, v.problems.Empty()});
      for (JsonProblem& p : v.list) {
        p.table = name;
        report->problems.push_back(std::move(p));
      }
    }
  }
  if (tables == 0) {
    std::printf("%s: no table file (db.*) in this directory\n", root.Text());
    if (report) report->problems.push_back({"", -1, "", "no-tables", "no table file (db.*) in this directory"});
    wrong = true;
  }
  std::fflush(stdout);
  return wrong ? 1 : 0;
}
