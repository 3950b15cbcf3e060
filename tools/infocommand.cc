/*
 * Prints a report on one root, gathering it in stages. DbInfoCommand looks at the writer's marker,
 * then walks each table file directly through the B-tree layer for its record count and case
 * order. That order goes to SetCaseMode before ReadFacts opens three tables through the table
 * layer for the counters, settings and depots. The depots' maps then give the directories that
 * Measure walks. Lines are printed as the facts arrive, so a failure part-way leaves the earlier
 * ones already written.
 */
#include "tools/infocommand.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "db/dbcatalog.h"
#include "db/dbtable.h"
#include "support/casemode.h"
#include "support/filesys.h"
#include "support/pathsys.h"
#include "support/rootclaim.h"
#include "tools/msgtools.h"

namespace {

namespace fs = std::filesystem;

// Indexed by the depot's type number, so the order of the names matters. The printing code
// compares the type with 10, the length of this list, and the two must change together.
const char* const kDepotTypes[] = {"local",   "remote", "spec",  "stream",    "archive",
                                   "unload",  "tangent", "graph", "extension", "trait"};
// Indexed by case mode, which is the recorded order less one.
const char* const kCaseOrders[] = {"case-sensitive", "case-insensitive",
                                   "case-insensitive with a case tie-break"};

std::string Str(const StrPtr& s) { return std::string(s.Text(), s.Length()); }

// When getcwd fails, "/" serves as the base directory.
std::string Absolute(const char* path) {
  char cwd[PATH_MAX];
  PathSys p;
  p.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), StrPtr(path));
  return Str(p);
}

// The first lines of a report joined on one line.
std::string OneLine(const Error& e) {
  StrBuf text;
  e.Format(&text, 0);
  std::string s = Str(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // Trailing newlines are gone by now, so "a\nb\n" becomes "a b" with no space at the end.
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

// A file that cannot be read keeps its entry, with records at -1, and its size still counts in the
// total.
struct TableFile {
  std::string name;
  int64_t records = -1;  // -1: could not be read
  int64_t bytes = 0;
  int caseOrder = 0;  // as the meta page records it: mode + 1, 0 none
  std::string problem;
};

// Counts the entries of one table file, walking its pages in page order.
TableFile ReadTableFile(const std::string& root, const std::string& name) {
  TableFile t;
  t.name = name;
  std::string path = root + "/" + name;
  struct stat st;
  // Taken before the open, so that an unreadable file still reports its size.
  if (::stat(path.c_str(), &st) == 0) t.bytes = st.st_size;
  BTree bt;
  BTOpenParams p;
  p.fileFlags = BT_FILE_READ;
  Error e;
  if (bt.Open(StrPtr(path.c_str()), p, &e) == BT_OK && bt.Lock(BT_LOCK_READ, false, &e) == BT_OK) {
    t.caseOrder = bt.CaseOrder();
    auto cur = bt.CreateCursor(true);
    BTBytes key, data;
    int64_t n = 0;
    if (cur->Rewind(&e) == BT_OK)
      while (cur->Next(&key, &data, &e) == BT_OK) n++;
    // The loop ends on anything but BT_OK, so e has to tell a failure from the end of the table. A
    // walk that breaks off leaves records at -1, not a partial count.
    if (!e.IsFailure()) t.records = n;
  }
  if (e.IsFailure()) t.problem = OneLine(e);
  // A separate Error keeps a failed close from changing the result already taken from e.
  Error ignore;
  bt.Close(&ignore);
  return t;
}

struct Depot {
  std::string name, map;
  int64_t type = 0;
};

// serverId is an input to ReadFacts and must be filled before it runs. settings and settingSet run
// in step by index; the flag tells a setting stored as empty text from one that is not set.
struct RootFacts {
  std::string upgrade, change;  // db.counters values, empty when absent
  std::string serverId;
  std::vector<std::pair<const char*, std::string>> settings;  // "" when not set
  std::vector<bool> settingSet;
  std::vector<Depot> depots;
};

// Looks the counter up by its name in field 0 and returns field 1. The result is empty both when
// the record is absent and when the read fails; only e tells these apart.
std::string Counter(DbTable* t, const char* name, Error* e) {
  const DbRecord& l = t->Layout();
  char* rec = l.NewRecord();
  l.SetText(rec, 0, StrPtr(name));
  std::string value;
  if (t->Get(rec, e)) value = Str(l.GetText(rec, 1));
  l.FreeRecord(rec);
  return value;
}

// A server setting as the server loads it: the db.config record of server
// "any", overridden by that of the server's own id.
bool Setting(DbTable* t, const std::string& serverId, const char* name, std::string* value, Error* e) {
  const DbRecord& l = t->Layout();
  char* rec = l.NewRecord();
  bool found = false;
  for (const std::string& s : {std::string("any"), serverId}) {
    if (s.empty()) continue;
    // Both passes use the same buffer, so nothing left from the "any" lookup may stay in the
    // second key.
    l.ClearRecord(rec);
    l.SetText(rec, 0, StrPtr(s.c_str()));
    l.SetText(rec, 1, StrPtr(name));
    if (t->Get(rec, e)) {
      *value = Str(l.GetText(rec, 2));
      found = true;
    }
    // A record that is merely absent lets the loop go on to the next server; a failure ends it.
    if (e->IsFailure()) break;
  }
  l.FreeRecord(rec);
  return found;
}

// The counters, settings and depots, from the three tables alone (so that
// a damaged file elsewhere does not hide them).
void ReadFacts(const std::string& root, RootFacts* f, Error* e) {
  DbTableSet tables;
  tables.Attach(StrPtr(root.c_str()), DbTableSet::OPEN_READ, e);
  // The three tables are obtained before LockAll, and the locks are held until the last depot is
  // read.
  DbTable* counters = tables.GetDb(DBT_COUNTERS, 2);
  DbTable* config = tables.GetDb(DBT_CONFIG, 2);
  DbTable* depots = tables.GetDb(DBT_DEPOT, 2);
  tables.LockAll(e);
  f->upgrade = Counter(counters, "upgrade", e);
  f->change = Counter(counters, "change", e);
  for (const char* name : {"server.depot.root", "unicode", "defaultChangeType"}) {
    std::string value;
    bool set = Setting(config, f->serverId, name, &value, e);
    f->settings.emplace_back(name, value);
    f->settingSet.push_back(set);
  }
  const DbRecord& l = depots->Layout();
  int nameF = l.MustFind(StrPtr("DPname")), typeF = l.MustFind(StrPtr("DPtype"));
  int mapF = l.MustFind(StrPtr("DPmap"));
  char* rec = l.NewRecord();
  {
    // The inner scope ends the cursor before its record is freed and the tables are unlocked and
    // closed.
    DbCursor c(depots);
    while (c.Next(rec, e))
      f->depots.push_back({Str(l.GetText(rec, nameF)), Str(l.GetText(rec, mapF)), l.GetInt(rec, typeF)});
  }
  l.FreeRecord(rec);
  tables.UnlockAll();
  Error ce;
  tables.Close(&ce);
}

// The directory an archive map names: its text up to the last '/' before
// the first wildcard ("depot/..." gives "depot").
std::string MapDirectory(const std::string& map) {
  size_t wild = std::min(map.find("..."), std::min(map.find('*'), map.find('%')));
  std::string head = map.substr(0, wild == std::string::npos ? map.size() : wild);
  size_t slash = head.rfind('/');
  head = slash == std::string::npos ? std::string() : head.substr(0, slash);
  return head;
}

// One directory to measure, with the names of all depots whose maps lead to it.
struct Tree {
  std::string dir;
  std::vector<std::string> depots;
  int64_t files = 0, bytes = 0;
  bool missing = false;
};

// Regular files below dir and their sizes; symbolic links are not followed.
void Measure(Tree* t) {
  std::error_code ec;
  // symlink_status does not follow a link, so a tree whose top directory is itself a symbolic link
  // is reported as missing too.
  if (!fs::is_directory(fs::symlink_status(t->dir, ec))) {
    t->missing = true;
    return;
  }
  fs::recursive_directory_iterator it(t->dir, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code fe;
    // is_regular_file follows links, so the is_symlink test is needed to leave out links to files.
    if (!it->is_regular_file(fe) || it->is_symlink(fe)) continue;
    uintmax_t size = it->file_size(fe);
    // A file whose size cannot be read is left out, and the walk goes on; an error in ec ends the
    // walk with the counts so far.
    if (fe) continue;
    t->files++;
    t->bytes += static_cast<int64_t>(size);
  }
}

// The '/' test keeps "/r/depot2" from counting as inside "/r/depot". A directory is not inside
// itself, because it must be longer than outer.
bool Inside(const std::string& dir, const std::string& outer) {
  return dir.size() > outer.size() && dir.compare(0, outer.size(), outer) == 0 && dir[outer.size()] == '/';
}

}  // namespace

int DbInfoCommand(char** args, Error* e) {
  DbCatalog::Build();
  if (!args[0] || args[1]) {
    e->Add(MsgTools::DbUsage) << "info" << "ROOT";
    return 2;
  }
  struct stat st;
  if (::stat(args[0], &st) != 0 || !S_ISDIR(st.st_mode)) {
    e->Add(MsgTools::NoRoot) << args[0];
    return 1;
  }
  std::string root = Absolute(args[0]);
  std::printf("root %s\n", root.c_str());
  int status = 0;
  RootMark mark = RootClaim::Inspect(StrPtr(root.c_str()));
  if (mark.present) {
    std::printf("incomplete: %s %s\n", mark.who.Empty() ? "its writer" : mark.who.Text(),
                mark.holder ? "is still writing it" : "did not finish writing it");
    // An unfinished root is still reported in full, but the status stays 1 to the end.
    status = 1;
    // A live writer holds its tables locked and changes them: nothing to read.
    if (mark.holder) return 1;
  }

  std::vector<std::string> names;
  {
    auto dir = FileSys::CreateUnique(FST_DIRECTORY);
    dir->Set(StrPtr(root.c_str()));
    // The "-rollback" test matches anywhere in the name, so "db.x-rollback" is not listed as a
    // table.
    for (const std::string& n : dir->ScanDir(e))
      if (n.rfind("db.", 0) == 0 && n.find("-rollback") == std::string::npos) names.push_back(n);
    if (e->IsFailure()) return 1;
  }
  std::sort(names.begin(), names.end());
  std::vector<TableFile> tables;
  int order = 0;
  bool mixed = false;
  for (const std::string& n : names) {
    struct stat fst;
    if (::stat((root + "/" + n).c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    tables.push_back(ReadTableFile(root, n));
    // 0 means the file gave no order, and such files neither set the order nor make it mixed.
    // Orders 0, 2, 2 give 2, printed as mode 1; orders 2, 3 are mixed.
    int o = tables.back().caseOrder;
    if (o && !order) order = o;
    else if (o && o != order) mixed = true;
  }
  if (tables.empty()) {
    e->Add(MsgTools::NoTables) << root;
    return 1;
  }
  if (mixed) std::printf("case order: the tables record different orders\n");
  else if (order >= 1 && order <= 3) std::printf("case order: %d (%s)\n", order - 1, kCaseOrders[order - 1]);
  else std::printf("case order: not recorded\n");
  // Must come before ReadFacts, which looks records up by key. With mixed or unrecorded orders the
  // mode is left as it was.
  if (order && !mixed) SetCaseMode(order - 1, true);

  RootFacts f;
  {
    // The server's own id: the first line of the root's server.id file.
    auto in = FileSys::CreateUnique(FST_TEXT);
    in->Set(StrPtr((root + "/server.id").c_str()));
    // Failures here stay in ie: without a readable server.id the id is empty, and Setting then
    // asks for "any" alone.
    Error ie;
    in->Open(FOM_READ, &ie);
    StrBuf line;
    if (!ie.IsFailure() && in->ReadLine(&line, &ie)) f.serverId = Str(line);
    Error ce;
    if (!ie.IsFailure()) in->Close(&ce);
  }
  ReadFacts(root, &f, e);
  if (e->IsFailure()) return 1;
  std::printf("upgrade level: %s (karvex splits level 60)\n", f.upgrade.empty() ? "none" : f.upgrade.c_str());
  std::printf("highest change: %s\n", f.change.empty() ? "none" : f.change.c_str());
  std::printf("server id: %s\n", f.serverId.empty() ? "none" : f.serverId.c_str());
  for (size_t i = 0; i < f.settings.size(); i++)
    std::printf("setting %s: %s\n", f.settings[i].first,
                f.settingSet[i] ? f.settings[i].second.c_str() : "not set");

  std::printf("depots: %zu\n", f.depots.size());
  for (const Depot& d : f.depots)
    std::printf("  %s %s %s\n", d.name.c_str(),
                d.type >= 0 && d.type < 10 ? kDepotTypes[d.type] : std::to_string(d.type).c_str(),
                d.map.empty() ? "(no map)" : d.map.c_str());

  // Unreadable files add to bytes but not to records.
  int64_t records = 0, bytes = 0;
  for (const TableFile& t : tables) {
    bytes += t.bytes;
    if (t.records >= 0) records += t.records;
  }
  std::printf("tables: %zu files, %" PRId64 " records, %" PRId64 " bytes\n", tables.size(), records, bytes);
  for (const TableFile& t : tables) {
    if (t.records < 0) {
      std::printf("  %s unreadable, %" PRId64 " bytes: %s\n", t.name.c_str(), t.bytes, t.problem.c_str());
      status = 1;
    } else {
      std::printf("  %s %" PRId64 " records, %" PRId64 " bytes\n", t.name.c_str(), t.records, t.bytes);
    }
  }

  // Archive trees: the directory each depot's map names below the depot
  // root (server.depot.root, relative to the root, or the root itself).
  std::string depotRoot = root;
  // With root "/r", a setting of "arch" gives "/r/arch", and "/arch" is used as it stands.
  for (size_t i = 0; i < f.settings.size(); i++)
    if (StrPtr(f.settings[i].first) == "server.depot.root" && f.settingSet[i] && !f.settings[i].second.empty())
      depotRoot = f.settings[i].second[0] == '/' ? f.settings[i].second : root + "/" + f.settings[i].second;
  std::vector<Tree> trees;
  for (const Depot& d : f.depots) {
    if (d.type == 1 || d.map.empty()) continue;  // a remote depot has no tree here
    std::string dir = MapDirectory(d.map);
    // With depot root "/r", "depot" becomes "/r/depot", an empty directory becomes "/r", and an
    // absolute one is kept.
    dir = !dir.empty() && dir[0] == '/' ? dir : dir.empty() ? depotRoot : depotRoot + "/" + dir;
    // Depots that share a directory share one Tree, so its files are measured once.
    auto same = std::find_if(trees.begin(), trees.end(), [&](const Tree& t) { return t.dir == dir; });
    if (same != trees.end()) same->depots.push_back(d.name);
    else trees.push_back({dir, {d.name}});
  }
  int64_t files = 0;
  bytes = 0;
  for (Tree& t : trees) {
    Measure(&t);
    // Measure is recursive, so the files of "/r/depot/sub" are already counted under "/r/depot". A
    // nested tree gets its own line below but is left out of the totals.
    bool nested = std::any_of(trees.begin(), trees.end(), [&](const Tree& o) { return Inside(t.dir, o.dir); });
    if (!nested) files += t.files, bytes += t.bytes;
  }
  std::printf("archive trees: %zu, %" PRId64 " files, %" PRId64 " bytes (depot root %s)\n", trees.size(), files,
              bytes, depotRoot.c_str());
  for (const Tree& t : trees) {
    std::string who;
    for (const std::string& n : t.depots) who += (who.empty() ? "" : ",") + n;
    if (t.missing) std::printf("  %s (%s): missing\n", t.dir.c_str(), who.c_str());
    else
      std::printf("  %s (%s): %" PRId64 " files, %" PRId64 " bytes\n", t.dir.c_str(), who.c_str(), t.files,
                  t.bytes);
  }
  std::fflush(stdout);
  return status;
}
