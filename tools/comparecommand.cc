/*
 * Checks that a target root holds what a split of the source by a given map should have made. By
 * default the tables are judged by rules, the archives by their digests and karvex.fix by its
 * presence alone. With --rerun the split is run again into a temporary root, the tables are
 * compared record by record with that result, and karvex.fix is replayed into a copy of the target
 * and checked. Each step adds to a shared problem count and problem list, from which the last
 * line, the JSON object and the exit status are made. A failure in one step skips the steps after
 * it.
 */
#include "tools/comparecommand.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "db/dbcatalog.h"
#include "db/dbjournal.h"
#include "db/dbtable.h"
#include "db/dmvtype.h"
#include "lbr/lbrdigest.h"
#include "lbr/lbrnaming.h"
#include "lbr/lbrsplit.h"
#include "split/postsplit.h"
#include "split/splitroot.h"
#include "split/storagerebuild.h"
#include "support/pathsys.h"
#include "support/progress.h"
#include "tools/jsonreport.h"
#include "support/stopsignal.h"
#include "support/tunables.h"
#include "tools/msgtools.h"
#include "tools/tooloptions.h"
#include "tools/comparerules.h"
#include "tools/targetmanifest.h"
#include "support/casemode.h"

namespace {

constexpr int kShown = 3;  // differences shown per table, problems per section

std::string Str(const StrPtr& s) { return std::string(s.Text(), s.Length()); }

// Resolves a path against the current directory, so "src" in /work gives /work/src. If the current
// directory cannot be read, / takes its place.
std::string Absolute(const char* path) {
  char cwd[PATH_MAX];
  PathSys p;
  p.Resolve(StrPtr(getcwd(cwd, sizeof cwd) ? cwd : "/"), StrPtr(path));
  return Str(p);
}

// Line ends at the end are dropped, while those inside the text and tabs become spaces: "a\nb\n"
// gives "a b". This keeps each message on one line of the report.
std::string OneLine(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::replace(s.begin(), s.end(), '\t', ' ');
  return s;
}

std::string ErrorText(const Error& e) {
  StrBuf b;
  e.Format(&b, 0);
  return OneLine(Str(b));
}

// Removes a tree made by this command (symbolic links are removed, never
// followed).
void RemoveTree(const std::string& path) {
  struct stat st;
  // A path that does not exist is not an error; there is nothing to remove.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (DIR* d = ::opendir(path.c_str())) {
      while (struct dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        // Without this test the walk would descend into the directory itself and its parent.
        if (n != "." && n != "..") RemoveTree(path + "/" + n);
      }
      ::closedir(d);
    }
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

// The directory this program lives in.
std::string ProgramDir() {
  char buf[PATH_MAX];
  // readlink does not end the text with a null byte, so the string is built from the returned
  // length. On failure the result is empty.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

// Runs argv (argv[0] a path, no shell) with standard output and error
// appended to log. Returns its exit status, or -1.
int RunLogged(const std::vector<std::string>& argv, const std::string& log) {
  // Puts out the lines printed so far before the wait, which can last as long as a whole split.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The descriptor itself closes at exec, while its copies on 1 and 2 stay open, since dup2 does
    // not copy the close-on-exec flag.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // 127 is the status shells use for a command that could not be run. A failed execv below ends
    // the same way, so the caller sees both as a failed command.
    if (fd < 0) ::_exit(127);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // The child reads from /dev/null and so cannot take input from the caller's terminal.
    int nul = ::open("/dev/null", O_RDONLY);
    if (nul >= 0) ::dup2(nul, 0);
    // execv wants an array of pointers that ends with a null. The pointers refer to the strings of
    // argv, which stay alive in the child until exec replaces it.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR waits again; leaving here
  // would lose the child's status.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child ended by a signal gives -1, as a failed fork does.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends standard output and error to a log file while it lives: the steps
// this command runs in-process print their own progress lines.
class ToLog {
 public:
  // Flushes first so that text printed earlier still reaches the real output and not the log. If
  // the log cannot be opened, nothing is redirected and the destructor has nothing to restore.
  explicit ToLog(const std::string& log) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Entry 0 keeps descriptor 1, standard output, and entry 1 keeps descriptor 2, standard error.
    for (int i = 0; i < 2; i++) {
      saved_[i] = ::dup(i + 1);
      ::dup2(fd, i + 1);
    }
    ::close(fd);
  }
  ~ToLog() {
    // The buffered text belongs to the log, so it must be flushed before the old descriptors come
    // back.
    std::fflush(stdout);
    std::fflush(stderr);
    for (int i = 0; i < 2; i++) {
      if (saved_[i] < 0) continue;
      ::dup2(saved_[i], i + 1);
      ::close(saved_[i]);
    }
  }
  ToLog(const ToLog&) = delete;
  ToLog& operator=(const ToLog&) = delete;

 private:
  // -1 means that nothing was saved for this descriptor, so there is nothing to put back.
  int saved_[2] = {-1, -1};
};

// Returns the last six lines, each indented by four spaces, for printing below an error. From a
// log of eight lines, lines three to eight remain. A line longer than the buffer is read in
// pieces, and each piece counts as a line. A log that cannot be opened gives an empty string.
std::string LogTail(const std::string& log) {
  FILE* f = std::fopen(log.c_str(), "r");
  if (!f) return std::string();
  std::vector<std::string> lines;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f)) {
    lines.emplace_back(OneLine(buf));
    if (lines.size() > 6) lines.erase(lines.begin());
  }
  std::fclose(f);
  std::string out;
  for (const std::string& l : lines) out += "    " + l + "\n";
  return out;
}

// The options of one comparison. The pointers are borrowed from the parsed command line, which
// must outlive this.
struct Args {
  const char* source = nullptr;
  const char* target = nullptr;
  const char* map = nullptr;
  int64_t after = 0, upto = 0;  // 0: no bound
  int caseOrder = -1;           // -1: no -C
  std::string letters;          // every -S value, in order
  bool review = false;  // -z: the split sliced the review data
  const char* manifest = nullptr;
  bool json = false;  // --json: one JSON object instead of the text
  bool rerun = false;       // --rerun: derive the expected tables by running the split again
  bool noArchives = false;  // -a: the split copied no archives
  int flags = 0;            // the split flags of the letters
};

// One comparison, meant to be run once, because the counts and lists only grow. It keeps a
// reference to the Args, which must live as long as it does. Run or RunRerun sets target_ and
// calls the steps, the steps record what they find, and Verdict turns that into the result.
class Compare {
 public:
  explicit Compare(const Args& a) : a_(a) {}
  int Run(Error* e);

 private:
  int RunRerun(Error* e);
  void FixPresence();
  void Tables(const std::string& expected, Error* e);
  void Archives(Error* e);
  void FixFile(Error* e);
  void Manifest(Error* e);

  const Args& a_;
  // Both are absolute or built from an absolute pattern when TMPDIR is; tmp_ stays empty unless
  // the split is run again.
  std::string target_, tmp_;
  // Counts every problem, including those left out of the lists; zero is what makes the target
  // match.
  int64_t problems_ = 0;
  // For --json: what the text says, as data.
  struct TableFigures {
    std::string name;
    int64_t expected, target, differences;
  };
  std::vector<TableFigures> tables_;
  std::vector<JsonProblem> list_;
  // -1 means that the archives were not checked, which the JSON shows as null.
  int64_t archivesChecked_ = -1, archiveProblems_ = 0;
  // FixPresence also sets "present" and "unexpected". The state stays empty if neither fix step
  // was reached.
  std::string fixState_;  // "none", "missing", "unreplayable", "passes", "inconsistent"
  int64_t fixLeft_ = 0;
  void PrintJson(bool failed, StdoutAside* out, Error* e);
  int Verdict(StdoutAside* aside, Error* e);
};

// Walks the expected and the target records of each table side by side. Equal records advance both
// readers. With A B C expected and A C in the target, B meets C, the next expected record equals
// C, and so B alone is reported missing and the walk is in step again. The look-ahead is one
// record, so of two neighbouring missing records the first is reported as changed.
void Compare::Tables(const std::string& expected, Error* e) {
  std::printf("Tables (expected: the selection a split of the source makes; target):\n");
  int shown = 0, equal = 0;
  for (int n = 0; n < DbCatalog::TableCount() && !e->IsFailure(); n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    TableLineReader x(expected, n, e);
    TableLineReader t(target_, n, e);
    std::vector<std::string> diffs;
    int64_t ndiff = 0;
    while (!e->IsFailure() && (x.Have() || t.Have())) {
      if (x.Have() && t.Have() && x.Cur() == t.Cur()) {
        x.Advance(e);
        t.Advance(e);
        continue;
      }
      // One record of look-ahead tells a missing or an extra record from a
      // changed one.
      ndiff++;
      std::string diff;
      JsonProblem p{d.name, -1, "", "", ""};
      if (x.Have() && (!t.Have() || (x.HaveNext() && x.Next() == t.Cur()))) {
        diff = "missing from target: " + x.Cur();
        p.record = x.Cur(), p.rule = "missing", p.message = "missing from target";
        x.Advance(e);
      } else if (t.Have() && (!x.Have() || (t.HaveNext() && t.Next() == x.Cur()))) {
        diff = "extra in target:     " + t.Cur();
        p.record = t.Cur(), p.rule = "extra", p.message = "extra in target";
        t.Advance(e);
      } else {
        diff = "expected:            " + x.Cur() + "\n      target:              " + t.Cur();
        p.record = t.Cur(), p.rule = "changed", p.message = "expected " + x.Cur();
        x.Advance(e);
        t.Advance(e);
      }
      // ndiff goes on counting after the limit. Only the first three differences are kept, for the
      // text and the JSON alike.
      if (static_cast<int>(diffs.size()) < kShown) {
        diffs.push_back(diff);
        list_.push_back(std::move(p));
      }
    }
    if (e->IsFailure()) break;
    // A table empty on both sides is left out of the figures, though it still counts as equal
    // below.
    if (x.Count() || t.Count()) tables_.push_back({d.name, x.Count(), t.Count(), ndiff});
    if (ndiff == 0) {
      equal++;
      // Empty tables that agree are counted but get no line of their own.
      if (x.Count() == 0) continue;
      std::printf("  %-22s %8" PRId64 " records, equal\n", d.name, x.Count());
      continue;
    }
    problems_ += ndiff;
    shown++;
    std::printf("  %-22s %8" PRId64 " expected, %" PRId64 " in target: %" PRId64 " difference%s\n", d.name,
                x.Count(), t.Count(), ndiff, ndiff == 1 ? "" : "s");
    for (const std::string& s : diffs) std::printf("      %s\n", s.c_str());
  }
  std::printf("  %d tables equal, %d differ\n", equal, shown);
}

// True for revisions that Archives must skip, judged by the action or by the kind bits of the
// archive type. Skipped revisions are not included in the number checked.
bool NoContent(int64_t action, int64_t atype) {
  int kind = static_cast<int>(atype & LBR_KIND_MASK);
  return action == 2 || action == 6 || action == 7 || action == 9 || kind == LBR_SCRIPT ||
         kind == LBR_PURGED;
}

// For each target revision with content, computes the digest of its archive in the target and of
// the same archive file and revision in the source, and compares the two and the stored REdigest.
// The target's revision tables drive the scan, so a revision absent from the target is not noticed
// here but by the table comparison.
void Compare::Archives(Error* e) {
  // The source's depot root: its server.depot.root, relative to the root.
  // Its setup also sets the character set both roots' archives are named
  // under, as the split named them.
  std::string sourceRoot = Absolute(a_.source), depotRoot;
  {
    // Silences the progress lines while the source is set up. The old level is put back before the
    // failure test, so an early return cannot leave it at zero.
    int v = ProgressLog::Verbosity();
    ProgressLog::SetVerbosity(0);
    SplitRoot src(StrPtr(a_.source), false, 0, 0, e);
    if (!e->IsFailure()) src.SourceSetup(e);
    ProgressLog::SetVerbosity(v);
    if (e->IsFailure()) return;
    depotRoot = Str(src.DepotRoot());
    // A depot root equal to the source as typed may be a relative path, so the absolute form
    // replaces it. Otherwise, for a source of /srv/root, "archives" becomes /srv/root/archives,
    // while /data/archives stays as it is.
    if (depotRoot == a_.source) depotRoot = sourceRoot;
    else if (depotRoot.empty() || depotRoot[0] != '/') depotRoot = sourceRoot + "/" + depotRoot;
  }
  DbTableSet sdb, tdb;
  sdb.Attach(StrPtr(sourceRoot.c_str()), DbTableSet::OPEN_READ, e);
  tdb.Attach(StrPtr(target_.c_str()), DbTableSet::OPEN_READ, e);
  // Source archives are looked up below the source's depot root, target archives below the target
  // root itself.
  LbrNaming sn(StrPtr(depotRoot.c_str()), false), tn(StrPtr(target_.c_str()), true);
  sn.Load(&sdb, e);
  tn.Load(&tdb, e);
  // Errors from closing go to their own object, so they do not turn a finished check into a
  // failure.
  Error ce;
  // The source tables were needed only to load the naming; the target's stay open for the scan.
  sdb.Close(&ce);
  int64_t checked = 0, bad = 0;
  std::vector<std::string> shown;
  for (int number : {DBT_REV, DBT_REVSX, DBT_REVSH, DBT_REVBX}) {
    if (e->IsFailure()) break;
    DbTable* t = tdb.GetDb(number, 2);
    tdb.LockAll(e);
    if (e->IsFailure()) break;
    const DbRecord& l = t->Layout();
    // The field positions belong to this table's layout, so they are looked up again for each
    // table.
    const int fDfile = l.MustFind(StrPtr("REdfile")), fRev = l.MustFind(StrPtr("RErev"));
    const int fType = l.MustFind(StrPtr("REtype")), fAction = l.MustFind(StrPtr("REaction"));
    const int fDigest = l.MustFind(StrPtr("REdigest")), fAfile = l.MustFind(StrPtr("REafile"));
    const int fArev = l.MustFind(StrPtr("REarev")), fAtype = l.MustFind(StrPtr("REatype"));
    char* rec = l.NewRecord();
    {
      // The block ends the cursor before its record is freed and the tables are unlocked.
      DbCursor c(t);
      while (c.Next(rec, e)) {
        int64_t atype = l.GetInt(rec, fAtype);
        if (NoContent(l.GetInt(rec, fAction), atype)) continue;
        checked++;
        StrPtr afile = l.GetText(rec, fAfile), arev = l.GetText(rec, fArev);
        std::string problem;
        // Errors of a single archive are kept apart from e. A broken archive becomes a reported
        // problem and the scan goes on, while a failure in e ends it.
        Error te, se;
        StrBuf tmd5, smd5;
        int64_t tsize = 0, ssize = 0;
        auto tl = tn.Make(afile, arev, static_cast<int>(atype), &te);
        if (tl) LbrContentDigest(tl.get(), &tmd5, &tsize, &te);
        // When the target's archive cannot be read there is nothing to compare, so the source's is
        // not opened.
        if (te.IsFailure()) {
          problem = "target archive: " + ErrorText(te);
        } else {
          auto sl = sn.Make(afile, arev, static_cast<int>(atype), &se);
          if (sl) LbrContentDigest(sl.get(), &smd5, &ssize, &se);
          StrPtr digest = l.GetText(rec, fDigest);
          // A digest that is empty or all zero bytes counts as not recorded, and the content is
          // then compared with the source alone.
          bool none = true;
          for (uint32_t i = 0; i < digest.Length(); i++) none = none && digest[i] == 0;
          // At most one problem is recorded per revision, the first that applies: an unreadable
          // source, then content unlike the source's, then content unlike REdigest. The last test
          // is left out when no digest is recorded or when the type has either bit of 0x30 set.
          if (se.IsFailure()) {
            problem = "source archive: " + ErrorText(se);
          } else if (!(smd5 == tmd5)) {
            problem = "content " + Str(LbrDigestHex(tmd5)) + " differs from the source's " +
                      Str(LbrDigestHex(smd5));
          } else if (!none && (l.GetInt(rec, fType) & 0x30) == 0 && !(digest == tmd5)) {
            problem = "content " + Str(LbrDigestHex(tmd5)) + " differs from REdigest " +
                      Str(LbrDigestHex(digest));
          }
        }
        if (problem.empty()) continue;
        bad++;
        // Up to nine problems are shown for all the tables together. With twelve bad revisions
        // nine lines and "..." are printed, and problems_ still grows by twelve.
        if (static_cast<int>(shown.size()) < kShown * 3) {
          std::string which = Str(l.GetText(rec, fDfile)) + "#" + std::to_string(l.GetInt(rec, fRev));
          shown.push_back(Str(t->Name()) + " " + which + ": " + problem);
          list_.push_back({Str(t->Name()), -1, which, "archive", problem});
        }
      }
    }
    l.FreeRecord(rec);
    tdb.UnlockAll();
  }
  tdb.Close(&ce);
  // On failure the figures stay unset, so the archives are not reported as checked.
  if (e->IsFailure()) return;
  problems_ += bad;
  archivesChecked_ = checked;
  archiveProblems_ = bad;
  std::printf("Archives: %" PRId64 " revisions with content checked, %" PRId64 " problem%s\n", checked, bad,
              bad == 1 ? "" : "s");
  for (const std::string& s : shown) std::printf("  %s\n", s.c_str());
  if (bad > static_cast<int64_t>(shown.size())) std::printf("  ...\n");
}

// Proves that the fix works by replaying it into a copy of the target's tables and running the
// consistency checks on that copy. The target itself is not touched. It needs tmp_, so only
// RunRerun calls it.
void Compare::FixFile(Error* e) {
  bool ranged = a_.after != 0 || a_.upto != 0;
  std::string fix = target_ + "/karvex.fix";
  struct stat st;
  bool present = ::stat(fix.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A fix file that is there without a change range is still replayed and checked.
  if (!ranged && !present) {
    fixState_ = "none";
    std::printf("karvex.fix: none expected, none present\n");
    return;
  }
  if (!present) {
    problems_++;
    fixState_ = "missing";
    list_.push_back({"", -1, "", "fix-missing", "karvex.fix missing from the target"});
    std::printf("karvex.fix: missing from the target (a split with a change range writes it)\n");
    return;
  }
  // The target's tables, copied, with the fix replayed into them.
  std::string fixed = tmp_ + "/fixed";
  ::mkdir(fixed.c_str(), 0700);
  if (DIR* d = ::opendir(target_.c_str())) {
    while (struct dirent* de = ::readdir(d)) {
      std::string n = de->d_name;
      struct stat fs;
      std::string from = target_ + "/" + n;
      // Copies only regular files whose names begin with "db."; links, directories and archives
      // stay behind, as the replay and the checks here work on tables.
      if (n.compare(0, 3, "db.") != 0 || ::lstat(from.c_str(), &fs) != 0 || !S_ISREG(fs.st_mode)) continue;
      LbrCopyFile(StrPtr(from.c_str()), StrPtr((fixed + "/" + n).c_str()), false, e);
      if (e->IsFailure()) break;
    }
    ::closedir(d);
  }
  if (e->IsFailure()) return;
  std::string log = tmp_ + "/replay.log";
  int status = RunLogged({ProgramDir() + "/karvex-db", "replay", fixed, fix}, log);
  // Tested before the status, so that a replay cut short by a signal is not reported as a bad fix
  // file.
  if (StopPoint(e)) return;
  if (status != 0) {
    problems_++;
    fixState_ = "unreplayable";
    list_.push_back({"", -1, "", "fix-replay",
                     "karvex.fix cannot be replayed into a copy of the target (status " + std::to_string(status) + ")"});
    std::printf("karvex.fix: cannot be replayed into a copy of the target (status %d):\n%s", status,
                LogTail(log).c_str());
    return;
  }
  int64_t counts[kConsistencyChecks];
  {
    // Declared before the SplitRoot and so destroyed after it, which sends everything the root
    // prints to the log. The block ends before the results are printed to the real output.
    ToLog quiet(tmp_ + "/check.log");
    SplitRoot db(StrPtr(fixed.c_str()), false, 0, 0, e);
    // Only the counts are wanted here, so no fix path, unchecked figures or repair list is passed.
    ConsistencyCheck(&db, StrPtr(), counts, nullptr, nullptr, e);
  }
  if (e->IsFailure()) return;
  int64_t left = 0;
  std::string which;
  for (int id = 0; id < kConsistencyChecks; id++) {
    // Passes over checks that found nothing and, with a negative count, those that did not run.
    // Counts of 0, -1 and 2 leave 2 and the text " check 2: 2;".
    if (counts[id] <= 0) continue;
    left += counts[id];
    which += " check " + std::to_string(id) + ": " + std::to_string(counts[id]) + ";";
    list_.push_back({ConsistencyCheckTable(id, false), -1, "", "check " + std::to_string(id),
                     std::to_string(counts[id]) + " inconsistencies remain after replaying karvex.fix"});
  }
  problems_ += left;
  fixState_ = left ? "inconsistent" : "passes";
  fixLeft_ = left;
  if (left == 0) std::printf("karvex.fix: the target with its fix replayed passes the consistency checks\n");
  else std::printf("karvex.fix: %" PRId64 " inconsistencies remain after replaying it:%s\n", left, which.c_str());
}

// Written even when the target differs, since the callers test only for a failure.
void Compare::Manifest(Error* e) {
  WriteTargetManifest(target_, a_.manifest, e);
  if (!e->IsFailure()) std::printf("Manifest written to %s\n", a_.manifest);
}

// Builds the object from what the steps recorded. The failed flag is needed because a split that
// failed leaves problems_ at zero, and "ok" must still be false.
void Compare::PrintJson(bool failed, StdoutAside* out, Error* e) {
  std::string tables = "[";
  for (size_t i = 0; i < tables_.size(); i++) {
    JsonObject o;
    o.Add("table", JsonString(tables_[i].name))
        .Add("expected", JsonInt(tables_[i].expected))
        .Add("target", JsonInt(tables_[i].target))
        .Add("differences", JsonInt(tables_[i].differences));
    tables += (i ? ",\n  " : "\n  ") + o.Text();
  }
  // An empty list closes on the same line, as "[]".
  tables += tables_.empty() ? "]" : "\n]";
  JsonObject doc;
  doc.Add("command", JsonString("compare"))
      .Add("source", JsonString(Absolute(a_.source)))
      .Add("target", JsonString(target_))
      .Add("map", JsonString(Absolute(a_.map)))
      .Add("ok", JsonBool(!failed && problems_ == 0))
      .Add("split_failed", JsonBool(failed))
      .Add("differences", JsonInt(problems_))
      .Add("tables", tables)
      .Add("archives_checked", archivesChecked_ < 0 ? "null" : JsonInt(archivesChecked_))
      .Add("archive_problems", JsonInt(archiveProblems_))
      .Add("fix", JsonStringOrNull(fixState_))
      .Add("fix_inconsistencies", JsonInt(fixLeft_))
      .Add("manifest", a_.manifest ? JsonString(a_.manifest) : "null")
      .Add("problems", JsonProblems(list_));
  if (!out->Write(doc.Text())) e->Add(MsgTools::DbWriteFailed);
}

// The last line, the JSON when asked for, and the exit status.
int Compare::Verdict(StdoutAside* aside, Error* e) {
  // After a failure there is no verdict, in text or in JSON; the error itself is the result.
  if (e->IsFailure()) return 1;
  if (problems_ == 0) std::printf("The target matches.\n");
  else std::printf("The target differs: %" PRId64 " problem%s.\n", problems_, problems_ == 1 ? "" : "s");
  // Sends out text still held in the buffer before the JSON is written, so that the two cannot
  // mix.
  std::fflush(stdout);
  if (aside) PrintJson(false, aside, e);
  return problems_ ? 1 : 0;
}

// Without a re-run: the table rules, the archives, the fix file's presence.
int Compare::Run(Error* e) {
  if (a_.rerun) return RunRerun(e);
  std::unique_ptr<StdoutAside> aside;
  // Must come before the first printf, or that line would reach the output meant for the JSON.
  if (a_.json) aside = std::make_unique<StdoutAside>();
  target_ = Absolute(a_.target);
  CompareRulesInput in;
  in.source = Absolute(a_.source);
  in.target = target_;
  in.map = Absolute(a_.map);
  in.after = a_.after;
  in.upto = a_.upto;
  in.flags = a_.flags;
  in.review = a_.review;
  in.noArchives = a_.noArchives;
  std::vector<CompareTableResult> results;
  // CompareTablesByRules reports through this vector; its return value is the number of problems.
  in.results = &results;
  std::printf("Comparing %s with %s selected by %s\n", a_.target, a_.source, a_.map);
  problems_ += CompareTablesByRules(in, e);
  // Copies the figures and the shown differences into the members that PrintJson reads.
  for (const CompareTableResult& r : results) {
    tables_.push_back({r.table, r.expected, r.found, r.differences});
    for (const CompareTableResult::Shown& x : r.shown) list_.push_back({r.table, -1, x.record, x.kind, x.message});
  }
  if (!e->IsFailure() && !a_.noArchives) Archives(e);
  if (!e->IsFailure()) FixPresence();
  if (!e->IsFailure() && a_.manifest) Manifest(e);
  return Verdict(aside.get(), e);
}

// A split with a change range writes karvex.fix; one without writes none.
// What the fix repairs is proven with --rerun, which replays it.
void Compare::FixPresence() {
  // A single bound makes a range: -A 100 alone is enough. Zero stands for a bound that was not
  // given.
  bool ranged = a_.after != 0 || a_.upto != 0;
  struct stat st;
  bool present = ::stat((target_ + "/karvex.fix").c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // Equal covers both good cases, a range with the file and no range without it. Only a regular
  // file counts as present.
  if (ranged == present) {
    fixState_ = ranged ? "present" : "none";
    std::printf("karvex.fix: %s\n", ranged ? "present" : "none expected, none present");
    return;
  }
  problems_++;
  fixState_ = ranged ? "missing" : "unexpected";
  list_.push_back({"", -1, "", ranged ? "fix-missing" : "fix-unexpected",
                   ranged ? "karvex.fix missing from the target" : "karvex.fix present without a change range"});
  std::printf("karvex.fix: %s\n", ranged ? "missing from the target (a split with a change range writes it)"
                                          : "present, but a split without a change range writes none");
}

int Compare::RunRerun(Error* e) {
  std::unique_ptr<StdoutAside> aside;
  if (a_.json) aside = std::make_unique<StdoutAside>();
  target_ = Absolute(a_.target);
  const char* tmpdir = std::getenv("TMPDIR");
  // TMPDIR is used when it is set and not empty, else /tmp.
  std::string pattern = std::string(tmpdir && *tmpdir ? tmpdir : "/tmp") + "/karvex-compare.XXXXXX";
  // mkdtemp writes the final name into its argument, so it gets a writable copy ended by a null.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) {
    e->AddSystemError("mkdtemp", StrPtr(pattern.c_str()));
    return 1;
  }
  // From here on the directory exists, and every way out has to remove it.
  tmp_ = buf.data();
  std::string expected = tmp_ + "/expected", log = tmp_ + "/karvex.log";
  // The temporary split runs with -a, so no archives are copied for it; Archives reads those of
  // the source directly.
  std::vector<std::string> argv = {ProgramDir() + "/karvex", "-a", "-v", "1", "-r", Absolute(a_.source),
                                   "-t", expected, "-m", Absolute(a_.map)};
  // Each option is passed on only if it was given, so the split applies its own defaults as it did
  // the first time.
  if (a_.after) argv.insert(argv.end(), {"-A", std::to_string(a_.after)});
  if (a_.upto) argv.insert(argv.end(), {"-B", std::to_string(a_.upto)});
  if (a_.caseOrder >= 0) argv.insert(argv.end(), {"-C", std::to_string(a_.caseOrder)});
  if (!a_.letters.empty()) argv.push_back("-S" + a_.letters);
  if (a_.review) argv.push_back("-z");
  // Checked before the fork so that a missing program is reported by its path and not as a failed
  // split.
  if (::access(argv[0].c_str(), X_OK) != 0) {
    e->AddSystemError("access", StrPtr(argv[0].c_str()));
    RemoveTree(tmp_);
    return 1;
  }
  std::printf("Comparing %s with the split of %s by %s\n", a_.target, a_.source, a_.map);
  int status = RunLogged(argv, log);
  // A signal that stopped the split (sent to both processes, as a Ctrl-C
  // is) stops the comparison too.
  if (StopPoint(e)) {
    RemoveTree(tmp_);
    return 1;
  }
  if (status != 0) {
    std::printf("The split of the source into a temporary root failed (status %d):\n%s", status,
                LogTail(log).c_str());
    RemoveTree(tmp_);
    if (aside) {
      list_.push_back({"", -1, "", "split-failed",
                       "the split of the source into a temporary root failed (status " + std::to_string(status) +
                           "):\n" + LogTail(log)});
      PrintJson(true, aside.get(), e);
    }
    return 1;
  }
  // The split run with its archives rebuilds the storage records after the
  // archive extraction; they are derived from the tables alone.
  {
    // Added to the same log as the split's own output; the block gives the output back before
    // Tables prints.
    ToLog quiet(log);
    StorageRebuild(StrPtr(expected.c_str()), e);
  }
  if (!e->IsFailure()) Tables(expected, e);
  if (!e->IsFailure() && !a_.noArchives) Archives(e);
  if (!e->IsFailure()) FixFile(e);
  if (!e->IsFailure() && a_.manifest) Manifest(e);
  // Runs whether or not the steps failed, and Verdict needs nothing from the directory.
  RemoveTree(tmp_);
  return Verdict(aside.get(), e);
}

}  // namespace

// Turns the command line into Args and runs one Compare. Wrong usage gives 2; a root that is no
// directory, a failure or a difference gives 1; a match gives 0.
int DbCompareCommand(char** args, Error* e) {
  DbCatalog::Build();
  static const char kSynopsis[] =
      "SOURCE TARGET -m MAP [-A n] [-B n] [-C n] [-Sletters] [-z] [-a] [--manifest FILE] [--rerun] [--json]";
  static const std::vector<OptionDef> own = {
      {"manifest", 0, OPT_TOOL_MANIFEST, OPT_TEXT, OPT_TEXT, &MsgTools::ManifestHelp},
      {"rerun", 0, OPT_TOOL_RERUN, OPT_FLAG, OPT_FLAG, &MsgTools::RerunHelp},
      {"json", 0, OPT_TOOL_JSON, OPT_FLAG, OPT_FLAG, &MsgTools::JsonResultHelp}};
  ToolCommandLine line;
  int status = ParseToolCommandLine(args, "compare", kSynopsis, "rt", own, &line, e);
  if (status >= 0 || status == kCommandHelp) return status;
  Args a;
  a.source = line.Root(0, 'r');
  a.target = line.Root(1, 't');
  if (const StrPtr* m = line.options.Get('m')) a.map = m->Text();
  if (const StrPtr* m = line.options.Get(OPT_TOOL_MANIFEST)) a.manifest = m->Text();
  a.after = line.after;
  a.upto = line.upto;
  a.caseOrder = line.caseMode;
  // Get returns null after the last -S, which ends the loop. The values are joined, so -Sab -Sc
  // gives "abc".
  for (int n = 0; const StrPtr* v = line.options.Get('S', n); n++) a.letters.append(v->Text(), v->Length());
  a.review = line.options.Has('z');
  a.json = line.options.Has(OPT_TOOL_JSON);
  a.rerun = line.options.Has(OPT_TOOL_RERUN);
  a.noArchives = line.options.Has('a');
  a.flags = line.splitFlags;
  // -j: the worker threads of the table checks, as of the split.
  if (const StrPtr* j = line.options.Get('j')) {
    // Passed on as a setting: -j 4 becomes "karvex.jobs=4".
    StrBuf item("karvex.jobs=");
    item.Append(*j);
    Tunables::Get().Set(item);
  }
  if (!a.source || !a.target || !a.map) {
    e->Add(MsgTools::DbUsage) << "compare" << kSynopsis;
    return 2;
  }
  // Both roots are tested before any work starts, so a mistyped path fails at once and is named.
  for (const char* root : {a.source, a.target}) {
    struct stat st;
    if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
      e->Add(MsgTools::NoRoot) << root;
      return 1;
    }
  }
  // The case order the split was told; the roots' own orders must agree.
  if (a.caseOrder >= 0 && !a.rerun) SetCaseMode(a.caseOrder, true);
  Compare c(a);
  return c.Run(e);
}
