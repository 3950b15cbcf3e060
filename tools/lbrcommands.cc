/*
 * Reads, checks and stores the archived content of revisions in a root. The commands share one
 * path: the tables are opened read-only, an LbrNaming is loaded from them once the root's
 * character set is in force, and Make returns the librarian that reads or writes one archive
 * revision. Print and verify take the archive's file, revision and type from the revision records;
 * put takes them from the command line. Verify also runs the table and manifest checks and can
 * join the findings into one JSON object.
 */
#include "tools/lbrcommands.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/dbtable.h"
#include "lbr/lbrdigest.h"
#include "lbr/lbrnaming.h"
#include "lbr/msglibrarian.h"
#include "split/splitroot.h"
#include "support/pathsys.h"
#include "support/tunables.h"
#include "tools/dbcommands.h"
#include "tools/jsonreport.h"
#include "tools/msgtools.h"
#include "tools/targetmanifest.h"

namespace {

// Indexed by REaction, so the order is fixed: 2, 6, 7 and 9, which NoContent turns down, are
// delete, purge, move/delete and archive.
const char* const kActions[] = {"add",   "edit",  "delete",      "branch",   "integrate",
                                "import", "purge", "move/delete", "move/add", "archive"};

StrBuf Absolute(const char* path) {
  char cwd[PATH_MAX];
  PathSys p;
  p.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), StrPtr(path));
  return StrBuf(p);
}

bool WriteAll(const char* p, int n, Error* e) {
  while (n > 0) {
    ssize_t w = ::write(1, p, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      e->AddSystemError("write", StrPtr("stdout"));
      return false;
    }
    p += w;
    n -= static_cast<int>(w);
  }
  return true;
}

// True when content need not be (or cannot be) read: deleted, purged,
// moved away, archived, trigger-held or purged-kind revisions.
bool NoContent(int64_t action, int64_t atype) {
  int kind = static_cast<int>(atype & LBR_KIND_MASK);
  // The action alone or the kind alone is enough: an edit (1) whose archive kind is LBR_SCRIPT is
  // turned down too. The mask has dropped the other bits of atype before the comparison.
  return action == 2 || action == 6 || action == 7 || action == 9 || kind == LBR_SCRIPT ||
         kind == LBR_PURGED;
}

// Field positions, looked up by name once so that loops over records need no lookup. They hold
// only for records of the layout they were taken from. dfile and rev name the revision; afile,
// arev and atype go to Make to find its content.
struct RevFields {
  explicit RevFields(const DbRecord& l)
      : dfile(l.MustFind(StrPtr("REdfile"))), rev(l.MustFind(StrPtr("RErev"))),
        type(l.MustFind(StrPtr("REtype"))), action(l.MustFind(StrPtr("REaction"))),
        digest(l.MustFind(StrPtr("REdigest"))), afile(l.MustFind(StrPtr("REafile"))),
        arev(l.MustFind(StrPtr("REarev"))), atype(l.MustFind(StrPtr("REatype"))) {}
  int dfile, rev, type, action, digest, afile, arev, atype;
};

const int kRevTables[] = {DBT_REV, DBT_REVSX, DBT_REVSH, DBT_REVBX};

// Finds (dfile, rev) in the revision tables into *rec (a record of the
// shared revision layout). False when none holds it.
bool FindRevision(DbTableSet* tables, const StrPtr& dfile, int64_t rev, char* rec, Error* e) {
  // Tries the tables in the order of kRevTables, and the first hit ends the search. rec is both
  // search key and result, so after false it holds nothing useful, and dfile must not point into
  // it. False with a failure in e is an error, not an absence.
  for (int t : kRevTables) {
    DbTable* table = tables->GetDb(t, 2);
    tables->LockAll(e);
    const DbRecord& l = table->Layout();
    RevFields f(l);
    l.ClearRecord(rec);
    l.SetText(rec, f.dfile, dfile);
    l.SetInt(rec, f.rev, rev);
    bool found = false;
    {
      DbCursor c(table);
      c.Seek(rec);
      // Seek only places the cursor, and the record Next reads may belong to another revision or
      // file, so both fields are compared with what was asked.
      found = c.Next(rec, e) && l.GetText(rec, f.dfile) == dfile && l.GetInt(rec, f.rev) == rev;
    }
    tables->UnlockAll();
    if (found || e->IsFailure()) return found;
  }
  return false;
}

}  // namespace

int LbrPrintCommand(char** args, Error* e) {
  DbCatalog::Build();
  StrBuf root = Absolute(args[0]);
  StrPtr spec(args[1]);
  const char* hash = nullptr;
  // Keeps the last '#', so "//d/a#b#3" is file "//d/a#b", revision 3.
  for (const char* p = spec.Text(); p < spec.End(); p++)
    if (*p == '#') hash = p;
  StrPtr revText = hash ? StrPtr(hash + 1) : StrPtr();
  if (!hash || !spec.StartsWith("//") || !revText.IsNumeric()) {
    e->Add(MsgLibrarian::BadRevisionSpec) << spec;
    return 2;
  }
  StrPtr dfile(spec.Text(), static_cast<uint32_t>(hash - spec.Text()));
  int64_t rev = revText.Atoi64();

  DbTableSet tables;
  tables.Attach(root, DbTableSet::OPEN_READ, e);
  // Archive paths are relative to the depot root, as the split reads them,
  // folded as a server on this root folds them (its own "unicode" setting).
  LbrNaming naming(RootDepotDirectory(&tables, root, e), false);
  // Set before Load and before the revision is looked up, so both work with the root's setting.
  SetRootCharSet(&tables, root, e);
  naming.Load(&tables, e);
  if (e->IsFailure()) return 1;
  const DbRecord& l = *DbCatalog::Table(DBT_REV).layout;
  RevFields f(l);
  char* rec = l.NewRecord();
  std::unique_ptr<Lbr> lbr;
  if (!FindRevision(&tables, dfile, rev, rec, e)) {
    if (!e->IsFailure()) e->Add(MsgLibrarian::NoSuchFileRevision) << dfile << revText;
  } else if (NoContent(l.GetInt(rec, f.action), l.GetInt(rec, f.atype))) {
    // An action outside 0 to 9 can get here through the archive kind alone, hence the range test
    // before kActions is indexed.
    int64_t a = l.GetInt(rec, f.action);
    e->Add(MsgLibrarian::DeletedRevision) << dfile << revText
                                          << (a >= 0 && a < 10 ? kActions[a] : "trigger-held");
  } else {
    lbr = naming.Make(l.GetText(rec, f.afile), l.GetText(rec, f.arev),
                      static_cast<int>(l.GetInt(rec, f.atype)), e);
  }
  l.FreeRecord(rec);
  Error ce;
  tables.Close(&ce);
  if (!lbr) return 1;
  lbr->Open(LBR_OPEN_READ, e);
  std::unique_ptr<char[]> buf(new char[1 << 16]);
  while (!e->IsFailure()) {
    int n = lbr->Read(buf.get(), 1 << 16, e);
    if (n <= 0 || !WriteAll(buf.get(), n, e)) break;
  }
  if (lbr->IsOpen()) lbr->Close(&ce);
  return e->IsFailure() ? 1 : 0;
}

namespace {

// Checks the archives of every revision of the revision tables; prints one
// line per problem. Returns the number of problems.
int64_t VerifyArchives(const StrBuf& root, int64_t* checked, VerifyReport* report, Error* e) {
  DbTableSet tables;
  tables.Attach(root, DbTableSet::OPEN_READ, e);
  // Archive paths are relative to the depot root, as the split reads them,
  // folded as a server on this root folds them (its own "unicode" setting).
  LbrNaming naming(RootDepotDirectory(&tables, root, e), false);
  SetRootCharSet(&tables, root, e);
  naming.Load(&tables, e);
  int64_t problems = 0;
  for (int t : kRevTables) {
    if (e->IsFailure()) break;
    DbTable* table = tables.GetDb(t, 2);
    tables.LockAll(e);
    const DbRecord& l = table->Layout();
    RevFields f(l);
    char* rec = l.NewRecord();
    {
      DbCursor c(table);
      while (c.Next(rec, e)) {
        if (NoContent(l.GetInt(rec, f.action), l.GetInt(rec, f.atype))) continue;
        (*checked)++;
        // A fresh Error for each revision: an unreadable archive becomes a problem in the list and
        // the scan goes on, while a failure in e, which is for the tables, ends it.
        Error le;
        StrBuf md5;
        int64_t size = 0;
        auto lbr = naming.Make(l.GetText(rec, f.afile), l.GetText(rec, f.arev),
                               static_cast<int>(l.GetInt(rec, f.atype)), &le);
        if (lbr) LbrContentDigest(lbr.get(), &md5, &size, &le);
        StrBuf problem;
        const char* rule = "archive";
        if (le.IsFailure()) {
          le.Format(&problem, 0);
          for (uint32_t i = 0; i < problem.Length(); i++)
            if (problem.Value()[i] == '\n') problem.Value()[i] = ' ';
        } else {
          StrPtr digest = l.GetText(rec, f.digest);
          bool none = true;
          // An empty digest, or one of zero bytes only, leaves none true: the record counts as
          // carrying no digest and nothing is compared.
          for (uint32_t i = 0; i < digest.Length(); i++) none = none && digest[i] == 0;
          // With a bit of 0x30 set in the type the digest is not compared; verify's help limits
          // the comparison to types that expand no keywords. The archive has been read by then, so
          // an unreadable one is still found.
          if (!none && (l.GetInt(rec, f.type) & 0x30) == 0 && !(digest == md5))
            rule = "digest", problem << "digest " << LbrDigestHex(md5) << " differs from REdigest " << LbrDigestHex(digest);
        }
        if (problem.Empty()) continue;
        problems++;
        // Printed with --json as well, where StdoutAside discards it and report keeps the copy.
        std::printf("%s %s#%lld: %s\n", table->Name().Text(), l.GetText(rec, f.dfile).Text(),
                    static_cast<long long>(l.GetInt(rec, f.rev)), problem.Text());
        if (report)
          report->problems.push_back({table->Name().Text(), -1,
                                      std::string(l.GetText(rec, f.dfile).Text()) + "#" +
                                          std::to_string(l.GetInt(rec, f.rev)),
                                      rule, problem.Text()});
      }
    }
    l.FreeRecord(rec);
    tables.UnlockAll();
  }
  Error ce;
  tables.Close(&ce);
  return problems;
}

}  // namespace

namespace {

// The --json form of verify: one object (README, "verify --json").
void PrintVerifyJson(const char* root, bool archives, int64_t checked, const char* manifest,
                     const ManifestCheck* m, int status, const VerifyReport& r, StdoutAside* out, Error* e) {
  std::string tables = "[";
  for (size_t i = 0; i < r.tables.size(); i++) {
    const VerifyReport::Table& t = r.tables[i];
    JsonObject o;
    o.Add("file", JsonString(t.file))
        .Add("records", t.records < 0 ? "null" : JsonInt(t.records))
        .Add("pages", t.pages < 0 ? "null" : JsonInt(t.pages))
        .Add("ok", JsonBool(t.ok));
    tables += (i ? ",\n  " : "\n  ") + o.Text();
  }
  tables += r.tables.empty() ? "]" : "\n]";
  JsonObject doc;
  // "ok" follows from status, so status must be final when this is called. A count below 0 or a
  // null m is written as null, which keeps "not checked" apart from a count of 0.
  doc.Add("command", JsonString("verify"))
      .Add("root", JsonString(Absolute(root).Text()))
      .Add("archives", JsonBool(archives))
      .Add("ok", JsonBool(status == 0))
      .Add("tables", tables)
      .Add("archive_revisions_checked", checked < 0 ? "null" : JsonInt(checked))
      .Add("manifest", manifest ? JsonString(manifest) : "null")
      .Add("manifest_tables_checked", m ? JsonInt(m->tables) : "null")
      .Add("manifest_files_checked", m ? JsonInt(m->files) : "null")
      .Add("problems", JsonProblems(r.problems));
  if (!out->Write(doc.Text())) e->Add(MsgTools::DbWriteFailed);
}

}  // namespace

int LbrVerifyCommand(char** args, Error* e) {
  // verify [--archives] [--json] [--manifest FILE] ROOT, the options in any
  // order.
  static const char kSynopsis[] = "[--archives] [--json] [--manifest FILE] ROOT";
  bool archives = false, json = false, bad = false;
  const char* manifest = nullptr;
  std::vector<char*> rest;
  for (int i = 0; args[i] && !bad; i++) {
    StrPtr a(args[i]);
    // A repeated option is not taken again; it falls through to rest, and the count below refuses
    // the line.
    if (a == "--archives" && !archives) {
      archives = true;
    } else if (a == "--json" && !json) {
      json = true;
    } else if (a == "--manifest" || a.StartsWith("--manifest=")) {
      // Once, with a FILE that is not empty.
      const char* file = a == "--manifest" ? args[i + 1] : args[i] + 11;
      // "--manifest=" has 11 characters, so the file starts at args[i] + 11. A FILE given as a
      // word of its own is skipped here, unless it is the closing null, which i must not pass.
      if (a == "--manifest" && file) i++;
      bad = manifest || !file || !*file;
      manifest = file;
    } else {
      rest.push_back(args[i]);
    }
  }
  rest.push_back(nullptr);
  if (bad || rest.size() != 2) {
    e->Add(MsgTools::DbUsage) << "verify" << kSynopsis;
    return 2;
  }
  VerifyReport report;
  std::unique_ptr<StdoutAside> aside;
  if (json) aside = std::make_unique<StdoutAside>();
  // What stopped a check: on standard error, and with --json in the object.
  auto failed = [&](int64_t checked, const ManifestCheck* m) {
    // e keeps the failure, so main reports it on standard error too. Status 1 is passed on so that
    // "ok" is false.
    if (json) {
      StrBuf text;
      e->Format(&text, 0);
      std::string t(text.Text(), text.Length());
      for (char& c : t) c = c == '\n' || c == '\t' ? ' ' : c;
      report.problems.push_back({"", -1, "", "failure", t});
      PrintVerifyJson(rest[0], archives, checked, manifest, m, 1, report, aside.get(), e);
    }
    return 1;
  };
  int status = DbVerifyCommand(rest.data(), e, json ? &report : nullptr);
  int64_t checked = -1;
  // Problems found in the tables, a status of 1 without a failure in e, do not stop the archive
  // check; only a failure does.
  if (archives && !e->IsFailure()) {
    DbCatalog::Build();
    checked = 0;
    int64_t problems = VerifyArchives(Absolute(rest[0]), &checked, json ? &report : nullptr, e);
    // The tables' report stands; the failure that stopped the archive check
    // is reported too.
    if (e->IsFailure()) return failed(-1, nullptr);
    std::printf("archives: %lld revision(s) checked, %lld problem(s)\n", static_cast<long long>(checked),
                static_cast<long long>(problems));
    std::fflush(stdout);
    // Problems of either check give 1; an archive check that finds none does not turn the table
    // check's result back to 0.
    status = problems > 0 || status != 0 ? 1 : 0;
  }
  std::unique_ptr<ManifestCheck> m;
  if (manifest && !e->IsFailure()) {
    m = std::make_unique<ManifestCheck>();
    CheckTargetManifest(Absolute(rest[0]).Text(), manifest, m.get(), e);
    if (e->IsFailure()) return failed(checked, nullptr);
    if (json)
      for (JsonProblem& p : m->problems) report.problems.push_back(p);
    if (!m->problems.empty()) status = 1;
  }
  if (e->IsFailure()) return status ? status : 1;
  // Written last, when status and the problems are complete. A failed write goes into e, and main
  // then turns a status of 0 into 1.
  if (json) PrintVerifyJson(rest[0], archives, checked, manifest, m.get(), status, report, aside.get(), e);
  return status;
}

int LbrPutCommand(char** args, Error* e) {
  DbCatalog::Build();
  StrBuf root = Absolute(args[0]);
  char* end = nullptr;
  // Base 0 lets strtol read "0x103" and "259" as the same type. end stops at the first character
  // it cannot use, so "12x" leaves an "x" and is refused.
  long type = std::strtol(args[3], &end, 0);
  if (!*args[3] || *end) {
    e->Add(MsgLibrarian::BadFileType) << args[3];
    return 2;
  }
  auto in = FileSys::CreateUnique(FST_BINARY);
  in->Set(StrPtr(args[4]));
  StrBuf content;
  in->Open(FOM_READ, e);
  if (!e->IsFailure()) in->ReadAll(&content, e);
  Error ce;
  in->Close(&ce);
  if (e->IsFailure()) return 1;

  // Opened read-only, and only after the type and the input file are settled: the command adds
  // archive content, no revision record.
  DbTableSet tables;
  tables.Attach(root, DbTableSet::OPEN_READ, e);
  // Archive paths are relative to the depot root, as the split reads them,
  // folded as a server on this root folds them (its own "unicode" setting).
  LbrNaming naming(RootDepotDirectory(&tables, root, e), true);
  SetRootCharSet(&tables, root, e);
  naming.Load(&tables, e);
  tables.Close(&ce);
  auto lbr = naming.Make(StrPtr(args[1]), StrPtr(args[2]), static_cast<int>(type), e);
  if (!lbr) return 1;
  lbr->Open(LBR_OPEN_WRITE, e);
  lbr->Write(content.Text(), static_cast<int>(content.Length()), e);
  // After an earlier failure Close's own error goes to ce, so that e keeps the first cause;
  // otherwise a failed Close is a failed store. Checkin comes after Close.
  if (lbr->IsOpen()) lbr->Close(e->IsFailure() ? &ce : e);
  lbr->Checkin(e);
  return e->IsFailure() ? 1 : 0;
}
