#include "app/runsummary.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/runmeter.h"
#include "tools/jsonreport.h"

namespace {

bool armed = false;
bool written = false;
SummaryOptions opts;
int jsonFd = -1;

const char* StatusWord(int status) { return status == 0 ? "ok" : status == 1 ? "refused" : "failed"; }

// The exit status as the shell sees it.
int ShellStatus(int status) { return status & 0xff; }

int64_t PeakMemoryBytes() {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) return 0;
  return static_cast<int64_t>(ru.ru_maxrss) * 1024;  // kilobytes on this system
}

// The bytes and the number of the regular files below the target, symbolic
// links not followed.
void TargetSize(int64_t* bytes, int64_t* files) {
  *bytes = *files = 0;
  std::error_code ec;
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

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

void AtExit() {
  // The run ended the process from inside: a failure was reported.
  RunSummary::Finish(255);
}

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
  std::atexit(AtExit);
  return true;
}

std::string RunSummary::Json(int status) {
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
  int64_t bytes, files;
  TargetSize(&bytes, &files);
  std::string target =
      JsonObject().Add("path", JsonString(opts.target)).Add("bytes", JsonInt(bytes)).Add("files", JsonInt(files)).Text();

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
  member("peakMemoryBytes", JsonInt(PeakMemoryBytes()));
  member("target", target, true);
  return out + "}\n";
}

std::string RunSummary::Text(int status) {
  std::string out = "Summary: " + std::string(StatusWord(status)) + " (exit status " +
                    std::to_string(ShellStatus(status)) + ") in " + Seconds(RunMeter::ElapsedMs()) + "\n";
  for (const RunMeter::StepRecord& s : RunMeter::Steps()) {
    out += "  " + s.name + ": " + Seconds(s.ms);
    if (s.files > 0 || s.filesTotal >= 0) {
      out += ", " + std::to_string(s.files);
      if (s.filesTotal >= 0) out += "/" + std::to_string(s.filesTotal);
      out += " files, " + std::to_string(s.bytes) + " bytes";
    }
    out += "\n";
  }
  std::vector<RunMeter::TableCount> tables = RunMeter::Tables();
  if (!tables.empty()) {
    out += "Records read from the source / written to the target:\n";
    for (const RunMeter::TableCount& t : tables)
      out += "  " + t.table + " " + std::to_string(t.read) + " / " + std::to_string(t.written) + "\n";
  }
  const RunMeter::ArchiveCount& a = RunMeter::ArchiveCounts();
  if (a.ran)
    out += "Archives: " + std::to_string(a.wholeCopies) + " whole, " + std::to_string(a.revisionCopies) +
           " by revision, " + std::to_string(BytesCopied()) + " bytes; " + std::to_string(a.skipped) +
           " skipped with -f\n";
  if (!RunMeter::RepairCounts().empty()) {
    int64_t total = 0;
    std::string each;
    for (const RunMeter::RepairCount& r : RunMeter::RepairCounts()) {
      total += r.repairs;
      if (r.repairs > 0)
        each += std::string(each.empty() ? "" : ", ") + "check " + std::to_string(r.check) + " " + r.table + " " +
                std::to_string(r.repairs);
    }
    out += "Repairs in karvex.fix: " + std::to_string(total) + (each.empty() ? "" : " (" + each + ")") + "\n";
  }
  out += "Peak memory: " + std::to_string(PeakMemoryBytes()) + " bytes\n";
  int64_t bytes, files;
  TargetSize(&bytes, &files);
  out += "Target: " + std::to_string(bytes) + " bytes in " + std::to_string(files) + " files\n";
  return out;
}

void RunSummary::Finish(int status) {
  if (!armed || written) return;
  written = true;
  RunMeter::EndStep();
  RunMeter::Erase();
  if (opts.text) {
    std::fflush(stdout);
    WriteAll(2, Text(status));
  }
  if (jsonFd >= 0) {
    std::string doc = Json(status);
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
