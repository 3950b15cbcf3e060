#include "app/runsummary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "support/runmeter.h"
#include "tools/jsonreport.h"

namespace {

bool armed = false;
bool written = false;
SummaryOptions opts;
int jsonFd = -1;

// The exit status as the shell sees it.
int ShellStatus(int status) { return status & 0xff; }

// 0 done, 1 refused before anything was written, 128 + n stopped by
// signal n, anything else failed.
const char* StatusWord(int status) {
  int s = ShellStatus(status);
  return s == 0 ? "ok" : s == 1 ? "refused" : s > 128 && s < 128 + 65 ? "stopped" : "failed";
}

// What is measured once, when the summary is written.
struct Facts {
  int64_t peakMemory = 0;
  int64_t targetBytes = 0, targetFiles = 0;
  bool targetExists = false;
};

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
  f->targetExists = std::filesystem::is_directory(std::filesystem::symlink_status(opts.target, ec));
  if (!f->targetExists) return;
  std::filesystem::recursive_directory_iterator it(opts.target, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code se;
    std::filesystem::file_status st = it->symlink_status(se);
    if (se || !std::filesystem::is_regular_file(st)) continue;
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

int64_t BytesCopied() {
  int64_t n = 0;
  for (const RunMeter::StepRecord& s : RunMeter::Steps()) n += s.bytes;
  return n;
}

std::string Seconds(int64_t ms) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld.%03lld s", static_cast<long long>(ms / 1000), static_cast<long long>(ms % 1000));
  return buf;
}

bool WriteAll(int fd, const std::string& text) { return WriteFully(fd, text.data(), text.size()); }

void AtExit(int status) { RunSummary::Finish(status); }

}  // namespace

bool RunSummary::Arm(const SummaryOptions& options, Error* e) {
  opts = options;
  if (!opts.jsonFile.empty()) {
    jsonFd = ::open(opts.jsonFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (jsonFd < 0) {
      e->AddSystemError("open", StrPtr(opts.jsonFile.c_str()));
      return false;
    }
  }
  armed = true;
  Reporter().SetExitHook(AtExit);
  return true;
}

namespace {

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
  auto member = [&out](const char* name, const std::string& value, bool last = false) {
    out += "  " + JsonString(name) + ": " + value + (last ? "\n" : ",\n");
  };
  member("status", JsonString(StatusWord(status)));
  member("exitStatus", JsonInt(ShellStatus(status)));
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
  for (std::string_view p : parts) out->append(p);
}

std::string N(int64_t n) { return std::to_string(n); }

std::string Text(int status, const Facts& f) {
  std::string out;
  Put(&out, {"karvex summary: ", StatusWord(status), " (exit status ", N(ShellStatus(status)), ") in ",
             Seconds(RunMeter::ElapsedMs()), "\n"});
  for (const RunMeter::StepRecord& s : RunMeter::Steps()) {
    Put(&out, {"  ", s.name, ": ", Seconds(s.ms)});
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

void RunSummary::Finish(int status) {
  RunMeter::StopDisplay();
  if (!armed || written) return;
  written = true;
  RunMeter::EndStep();
  Facts f;
  f.peakMemory = PeakMemoryBytes();
  TargetSize(&f);
  if (opts.text) {
    std::fflush(stdout);
    WriteAll(2, Text(status, f));
  }
  if (jsonFd >= 0) {
    std::string doc = Json(status, f);
    bool ok = WriteAll(jsonFd, doc);
    if (::close(jsonFd) != 0) ok = false;
    jsonFd = -1;
    if (!ok) {
      // The run's own status stands; the missing summary is said.
      Error w;
      w.AddSystemError("write", StrPtr(opts.jsonFile.c_str()));
      Reporter().Report(&w, REPORT_HEADER | REPORT_HOOK);
    }
  }
}
