/*
 * Checks where a run's summary may go, then gathers the run's figures and writes them as text,
 * JSON or both. Arm keeps the options in file-level state and installs an exit hook; Finish,
 * called directly or through that hook, takes one set of Facts and hands it to Text and Json,
 * which add the run meter's records. The armed and written flags gate Finish, so Arm has to
 * succeed first and a later Finish only stops the display. Files reach the disk through
 * WriteReplacing, and the path checks share SameFileNamed and SplitPath.
 */
#include "app/runsummary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "app/rootcheck.h"
#include "support/faultfs.h"
#include "support/msgkarvex.h"
#include "support/runmeter.h"
#include "tools/jsonreport.h"

namespace {

// Set only once CheckPath has accepted the path, so a refused Arm leaves Finish with nothing to
// write.
bool armed = false;
// Set before the summary is built, so a Finish entered again during the writing returns at once.
bool written = false;
SummaryOptions opts;

// The exit status as the shell sees it.
int ShellStatus(int status) { return status & 0xff; }

// 0 done, 1 refused before anything was written, 128 + n stopped by
// signal n, anything else failed.
const char* StatusWordOf(int status) {
  // Masking comes first, so -1 becomes 255, which lies above the signal range 129 to 192 and reads
  // "failed"; 130, signal 2, reads "stopped".
  int s = ShellStatus(status);
  return s == 0 ? "ok" : s == 1 ? "refused" : s > 128 && s < 128 + 65 ? "stopped" : "failed";
}

// What is measured once, when the summary is written.
struct Facts {
  int64_t peakMemory = 0;
  // Meaningful only when targetExists is true; otherwise the JSON shows null for both and the text
  // omits the line.
  int64_t targetBytes = 0, targetFiles = 0;
  bool targetExists = false;
};

// A failed query gives 0, so a missing figure does not cost the run its summary.
int64_t PeakMemoryBytes() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;  // kilobytes on this system
}

// The bytes and the number of the regular files below the target, symbolic
// links not followed.
void TargetSize(Facts* f) {
  int64_t* bytes = &f->targetBytes;
  int64_t* files = &f->targetFiles;
  *bytes = *files = 0;
  std::error_code ec;
  // The status is taken without following links, so a target path that is itself a symbolic link
  // counts as no directory and is not measured.
  f->targetExists = std::filesystem::is_directory(std::filesystem::symlink_status(opts.target, ec));
  if (!f->targetExists) return;
  // An error while walking ends the loop and keeps the sums so far, whereas an error on a single
  // entry below skips just that entry.
  std::filesystem::recursive_directory_iterator it(opts.target, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    std::filesystem::file_status st = it->symlink_status(se);
    if (se || !std::filesystem::is_regular_file(st)) continue;
    // This is the file's length, not the blocks it occupies, and a file with two hard links in the
    // tree counts twice.
    uintmax_t size = it->file_size(se);
    if (se) continue;
    *bytes += static_cast<int64_t>(size);
    (*files)++;
  }
}

std::string TableList(const std::vector<RunMeter::TableCount>& tables) {
  std::vector<std::string> items;
  for (const RunMeter::TableCount& t : tables)
    items.push_back(JsonObject()
                        .Add("table", JsonString(t.table))
                        .Add("read", JsonInt(t.read))
                        .Add("written", JsonInt(t.written))
                        .Text());
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) out += (i ? ", " : "") + items[i];
  return out + "]";
}

// The sum over all steps; Json and Text both take the archives' byte figure from here, so they
// agree.
int64_t BytesCopied() {
  int64_t n = 0;
  for (const RunMeter::StepRecord& s : RunMeter::Steps()) n += s.bytes;
  return n;
}

std::string Seconds(int64_t ms) {
  char buf[32];
  // The remainder is padded to three digits: 1005 ms gives "1.005 s", where an unpadded 5 would
  // read as half a second.
  std::snprintf(buf, sizeof buf, "%lld.%03lld s", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

bool WriteAll(int fd, const std::string& text) { return WriteFully(fd, text.data(), text.size()); }

// The JSON file's content, through the layer that can fail writes for tests.
bool WriteContent(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    // A write may take only part of the text, so the loop goes on from where it stopped; an
    // interrupted call is simply repeated.
    ssize_t n = FaultWrite(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so one is supplied for the caller's report.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void AtExit(int status) { RunSummary::Finish(status); }

// The directory a path lies in, as given ("." for a bare name), and its
// last component.
void SplitPath(const std::string& path, std::string* dir, std::string* name) {
  // Trailing slashes are dropped before the split: "/a/b//" gives "/a" and "b". A lone "/" is kept
  // and gives "/" with an empty name, which CannotWrite rejects.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  // Assigned in place: g++ 12 sees an overlap in the copy of a literal
  // into a string here.
  if (slash == std::string::npos) {
    dir->assign(1, '.');
    name->assign(path, 0, end);
  } else {
    if (slash == 0) dir->assign(1, '/');
    else dir->assign(path, 0, slash);
    name->assign(path, slash + 1, end - slash - 1);
  }
}

// Whether two paths name the same file: the same device and inode when
// both exist (links followed), else the same name in the same directory
// once the directory's links are resolved.
bool SameFileNamed(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  bool ea = ::stat(a.c_str(), &sa) == 0, eb = ::stat(b.c_str(), &sb) == 0;
  if (ea && eb) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  // A path that can be reached and one that cannot are not the same file, so names matter only
  // when both stats fail.
  if (ea != eb) return false;
  std::string da, na, db, nb;
  SplitPath(a, &da, &na);
  SplitPath(b, &db, &nb);
  if (na != nb) return false;
  char ra[PATH_MAX], rb[PATH_MAX];
  // The files themselves are missing, so only their directories can be resolved. With /w as the
  // current directory, "out.json" and "/w/out.json" both resolve to /w and match.
  if (!::realpath(da.c_str(), ra) || !::realpath(db.c_str(), rb)) return false;
  return std::strcmp(ra, rb) == 0;
}

// Why the JSON file cannot be written where it is named; empty when it can.
std::string CannotWrite(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return "it is a directory";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file (a device, a pipe or a socket)";
  } else if (errno != ENOENT) {
    // A missing file is fine, since it will be created; other failures, such as a path component
    // that is no directory, are the reason returned.
    return std::strerror(errno);
  }
  std::string dir, name;
  SplitPath(path, &dir, &name);
  if (name.empty() || name == "." || name == "..") return "it names no file";
  if (::stat(dir.c_str(), &st) != 0) return "its directory '" + dir + "' does not exist";
  if (!S_ISDIR(st.st_mode)) return "'" + dir + "' is not a directory";
  // The directory's permissions decide, not the file's, because a new file is created there and
  // renamed into place.
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return "its directory '" + dir + "' cannot be written";
  return "";
}

// Writes doc into a new file beside path, syncs it and renames it over
// path; false with errno and the failed call in *call.
bool WriteReplacing(const std::string& path, const std::string& doc, const char** call) {
  std::string dir, name;
  SplitPath(path, &dir, &name);
  // The temporary file sits in the same directory because a rename works only within one file
  // system. The process id keeps concurrent runs apart: "/w/out.json" in process 42 uses
  // "/w/.out.json.karvex-42".
  std::string temp = (dir == "/" ? "/" : dir + "/") + "." + name + ".karvex-" + std::to_string(::getpid());
  *call = "open";
  // O_TRUNC clears a leftover of the same name, and O_NOFOLLOW makes the open fail if that name is
  // a symbolic link.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool ok = true;
  if (!WriteContent(fd, doc)) {
    *call = "write";
    ok = false;
  } else if (FaultFsync(fd) != 0) {
    *call = "sync";
    ok = false;
  }
  // The close and the unlink below may overwrite errno, so the value belonging to the first failed
  // call is kept and restored for the caller.
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    *call = "close";
    ok = false;
    saved = errno;
  }
  // The rename comes only after a successful write, sync and close, so path never names a partly
  // written file.
  if (ok && FaultRename(temp.c_str(), path.c_str()) != 0) {
    *call = "rename";
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

}  // namespace

const char* RunSummary::StatusWord(int status) { return ::StatusWordOf(status); }

void RunSummary::OutputProblems(const std::vector<RunPath>& outputs, const std::vector<RunPath>& roots,
                                const std::vector<RunPath>& reads, StrBuf* lines) {
  auto str = [](const std::string& s) { return StrPtr(s.c_str(), static_cast<uint32_t>(s.size())); };
  // Each output is tested against the roots, then the files read, then earlier outputs, stopping
  // at the first broken rule, so one output yields at most one problem.
  for (size_t i = 0; i < outputs.size(); i++) {
    const RunPath& o = outputs[i];
    Error one;
    for (const RunPath& r : roots) {
      RootRelation rel = RelateRoots(str(r.path), str(o.path));
      // The output takes the target's place in the comparison, so TARGET_INSIDE means it lies
      // below the root.
      if (rel == ROOTS_SAME || rel == TARGET_INSIDE) {
        one.Add(MsgKarvex::OutputInsideRoot) << str(o.what) << str(o.path) << str(r.what) << str(r.path);
        break;
      }
    }
    for (size_t j = 0; j < reads.size() && !one.IsFailure(); j++)
      if (SameFileNamed(o.path, reads[j].path))
        one.Add(MsgKarvex::OutputIsRunFile) << str(o.what) << str(o.path) << str(reads[j].what) << str(reads[j].path);
    // Looking only at earlier outputs reports a clashing pair once, at the later of the two.
    for (size_t j = 0; j < i && !one.IsFailure(); j++)
      if (SameFileNamed(o.path, outputs[j].path))
        one.Add(MsgKarvex::OutputIsRunFile) << str(o.what) << str(o.path) << str(outputs[j].what)
                                            << str(outputs[j].path);
    AppendReportLines(one, lines);
  }
}

bool RunSummary::CheckPath(const SummaryOptions& o, Error* e) {
  if (o.jsonFile.empty()) return true;
  // Entries with an empty path are passed over, so callers may list files that were not given.
  for (const auto& [what, path] : o.runFiles)
    if (!path.empty() && SameFileNamed(o.jsonFile, path)) {
      e->Add(MsgKarvex::SummaryIsRunFile) << StrPtr(o.jsonFile.c_str()) << StrPtr(what.c_str())
                                           << StrPtr(path.c_str());
      return false;
    }
  std::string why = CannotWrite(o.jsonFile);
  if (!why.empty()) {
    e->Add(MsgKarvex::SummaryCannotBe) << StrPtr(o.jsonFile.c_str()) << StrPtr(why.c_str());
    return false;
  }
  return true;
}

// Uses none of the armed state, so it works whether or not Arm was called.
bool RunSummary::WriteDocument(const std::string& path, const std::string& doc) {
  const char* call = "";
  if (WriteReplacing(path, doc, &call)) return true;
  Error w;
  w.AddSystemError(call, StrPtr(path.c_str()));
  Reporter().Report(&w, REPORT_HEADER | REPORT_HOOK);
  return false;
}

bool RunSummary::Arm(const SummaryOptions& options, Error* e) {
  opts = options;
  if (!CheckPath(opts, e)) return false;
  armed = true;
  // Installed last, after the path is accepted, so a refused run has no summary hook from here.
  Reporter().SetExitHook(AtExit);
  return true;
}

namespace {

// Builds the nested values first and joins them at the end. null marks what is unknown or did not
// happen: a negative filesTotal, archives that did not run, a target that is no directory.
std::string Json(int status, const Facts& f) {
  std::vector<std::string> steps;
  for (const RunMeter::StepRecord& s : RunMeter::Steps())
    steps.push_back(JsonObject()
                        .Add("name", JsonString(s.name))
                        .Add("ms", JsonInt(s.ms))
                        .Add("tables", TableList(s.tables))
                        .Add("files", JsonInt(s.files))
                        .Add("filesTotal", s.filesTotal >= 0 ? JsonInt(s.filesTotal) : "null")
                        .Add("bytes", JsonInt(s.bytes))
                        .Text());
  std::string stepList = "[";
  for (size_t i = 0; i < steps.size(); i++) stepList += (i ? ",\n    " : "\n    ") + steps[i];
  stepList += steps.empty() ? "]" : "\n  ]";

  const RunMeter::ArchiveCount& a = RunMeter::ArchiveCounts();
  std::string archives = a.ran ? JsonObject()
                                     .Add("wholeCopies", JsonInt(a.wholeCopies))
                                     .Add("revisionCopies", JsonInt(a.revisionCopies))
                                     .Add("bytes", JsonInt(BytesCopied()))
                                     .Add("skipped", JsonInt(a.skipped))
                                     .Text()
                               : "null";
  std::string repairs = "[";
  bool first = true;
  for (const RunMeter::RepairCount& r : RunMeter::RepairCounts()) {
    repairs += (first ? "" : ", ") + JsonObject()
                                         .Add("check", JsonInt(r.check))
                                         .Add("table", JsonString(r.table))
                                         .Add("repairs", JsonInt(r.repairs))
                                         .Text();
    first = false;
  }
  repairs += "]";
  std::string target = JsonObject()
                           .Add("path", JsonString(opts.target))
                           .Add("bytes", f.targetExists ? JsonInt(f.targetBytes) : "null")
                           .Add("files", f.targetExists ? JsonInt(f.targetFiles) : "null")
                           .Text();

  // One member per line, so that a log that holds it stays readable.
  std::string out = "{\n";
  // The value is inserted as it is, so it must already be JSON text. The member passed last as
  // true gets no comma; one added after it must take over that flag.
  auto member = [&out](const char* name, const std::string& value, bool last = false) {
    out += "  " + JsonString(name) + ": " + value + (last ? "\n" : ",\n");
  };
  member("status", JsonString(StatusWordOf(status)));
  member("exitStatus", JsonInt(ShellStatus(status)));
  member("resumed", opts.resumed ? "true" : "false");
  member("ms", JsonInt(RunMeter::ElapsedMs()));
  member("steps", stepList);
  member("tables", TableList(RunMeter::Tables()));
  member("archives", archives);
  member("repairs", repairs);
  member("peakMemoryBytes", JsonInt(f.peakMemory));
  member("target", target, true);
  return out + "}\n";
}

// Appends the parts to out (no temporaries of operator+).
void Put(std::string* out, std::initializer_list<std::string_view> parts) {
  // The views may point at temporaries such as N(...), which live until the calling statement
  // ends; the parts must not be kept beyond this call.
  for (std::string_view p : parts) out->append(p);
}

std::string N(int64_t n) { return std::to_string(n); }

std::string Text(int status, const Facts& f) {
  std::string out;
  Put(&out, {"karvex summary: ", StatusWordOf(status), " (exit status ", N(ShellStatus(status)), ") in ",
             Seconds(RunMeter::ElapsedMs()), "\n"});
  for (const RunMeter::StepRecord& s : RunMeter::Steps()) {
    Put(&out, {"  ", s.name, ": ", Seconds(s.ms)});
    // A step with no files and no known total shows only its time; with 3 of 10 files it adds
    // "3/10 files" and the bytes.
    if (s.files > 0 || s.filesTotal >= 0) {
      Put(&out, {", ", N(s.files)});
      if (s.filesTotal >= 0) Put(&out, {"/", N(s.filesTotal)});
      Put(&out, {" files, ", N(s.bytes), " bytes"});
    }
    out += "\n";
  }
  std::vector<RunMeter::TableCount> tables = RunMeter::Tables();
  if (!tables.empty()) {
    out += "  records read from the source / written to the target:\n";
    for (const RunMeter::TableCount& t : tables) Put(&out, {"    ", t.table, " ", N(t.read), " / ", N(t.written), "\n"});
  }
  const RunMeter::ArchiveCount& a = RunMeter::ArchiveCounts();
  if (a.ran)
    Put(&out, {"  archives: ", N(a.wholeCopies), " copied whole, ", N(a.revisionCopies), " revisions copied, ",
               N(BytesCopied()), " bytes, ", N(a.skipped), " skipped with -f\n"});
  if (!RunMeter::RepairCounts().empty()) {
    int64_t total = 0;
    std::string each;
    for (const RunMeter::RepairCount& r : RunMeter::RepairCounts()) {
      total += r.repairs;
      // Checks without repairs are left out of the list, though the total line still appears:
      // counts 0, 2 and 3 give a total of 5 with two checks named.
      if (r.repairs == 0) continue;
      Put(&each, {each.empty() ? "" : ", ", "check ", N(r.check), " ", r.table, " ", N(r.repairs)});
    }
    Put(&out, {"  repairs in karvex.fix: ", N(total)});
    if (!each.empty()) Put(&out, {" (", each, ")"});
    out += "\n";
  }
  Put(&out, {"  peak memory: ", N(f.peakMemory), " bytes\n"});
  if (f.targetExists) Put(&out, {"  target: ", N(f.targetBytes), " bytes in ", N(f.targetFiles), " files\n"});
  return out;
}

}  // namespace

bool RunSummary::Finish(int status) {
  // Comes before the guard, so the display stops even for a run that was never armed.
  RunMeter::StopDisplay();
  if (!armed || written) return true;
  written = true;
  // Closes the step in progress before Text and Json read the step records.
  RunMeter::EndStep();
  Facts f;
  f.peakMemory = PeakMemoryBytes();
  TargetSize(&f);
  if (opts.text) {
    // The summary goes straight to descriptor 2, so buffered standard output has to be flushed
    // first to come out ahead of it.
    std::fflush(stdout);
    WriteAll(2, Text(status, f));
  }
  // The text is already out by now, so a JSON file that cannot be written does not lose it.
  if (opts.jsonFile.empty()) return true;
  const char* call = "";
  if (WriteReplacing(opts.jsonFile, Json(status, f), &call)) return true;
  // The target is as the run left it; the summary asked for is missing,
  // which the exit status says.
  Error w;
  w.AddSystemError(call, StrPtr(opts.jsonFile.c_str()));
  Reporter().Report(&w, REPORT_HEADER | REPORT_HOOK);
  return false;
}
