#include "support/runmeter.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

RunMeter::Slot_ RunMeter::tables_[RunMeter::kMaxTables + 1];
std::atomic<int64_t> RunMeter::files_{0}, RunMeter::bytes_{0}, RunMeter::events_{0};
ProgressMode RunMeter::mode_ = PROGRESS_OFF;
int RunMeter::checkEvery_ = RunMeter::kCheckEvery;

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Everything below belongs to the main thread, except what the display
// reads and writes under the lock (drawn, due, and the step's start
// values it reads to compute the line).
struct State {
  std::mutex lock;
  Clock::time_point runStart = Clock::now();
  int64_t intervalMs = RunMeter::kRedrawMs;
  std::string source, target;  // canonical paths of the two roots

  bool inStep = false;
  std::string stepName;
  Clock::time_point stepStart;
  int64_t readAt[RunMeter::kMaxTables + 1] = {}, writtenAt[RunMeter::kMaxTables + 1] = {};
  int64_t filesAt = 0, bytesAt = 0;
  int64_t filesTotal = -1;

  bool drawn = false;                // the terminal line is on the screen
  Clock::time_point due = Clock::now();  // the next draw or line
  std::vector<RunMeter::StepRecord> steps;
  std::vector<RunMeter::RepairCount> repairs;
  RunMeter::ArchiveCount archives;
};

State& S() {
  static State* s = new State;  // never destroyed: counted into until exit
  return *s;
}

void WriteErr(const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string Canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// 1234567 as "1,234,567".
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string ByteText(double n) {
  static const char* const units[] = {"B", "kB", "MB", "GB", "TB"};
  int u = 0;
  while (n >= 1000 && u < 4) {
    n /= 1000;
    u++;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, u == 0 ? "%.0f %s" : "%.1f %s", n, units[u]);
  return buf;
}

std::string Clock3(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace

void RunMeter::Configure(ProgressMode mode, int64_t intervalMs) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.runStart = Clock::now();
  s.intervalMs = mode == PROGRESS_LINES ? intervalMs : kRedrawMs;
  checkEvery_ = kCheckEvery;
  if (const char* t = std::getenv("KARVEX_PROGRESS_MS")) {
    s.intervalMs = std::atoll(t);
    checkEvery_ = 1;
  }
  s.due = mode == PROGRESS_LINES ? s.runStart + std::chrono::milliseconds(s.intervalMs) : s.runStart;
  mode_ = mode;
}

ProgressMode RunMeter::Mode() { return mode_; }

void RunMeter::SetRoots(const std::string& source, const std::string& target) {
  State& s = S();
  s.source = Canonical(source);
  s.target = Canonical(target);
}

MeterRole RunMeter::RoleOf(const std::string& root) {
  State& s = S();
  if (s.source.empty()) return METER_OTHER;
  std::string c = Canonical(root);
  if (c == s.source) return METER_SOURCE;
  if (c == s.target) return METER_TARGET;
  return METER_OTHER;
}

void RunMeter::Step(const std::string& name) {
  EndStep();
  State& s = S();
  {
    std::lock_guard<std::mutex> g(s.lock);
    s.inStep = true;
    s.stepName = name;
    s.stepStart = Clock::now();
    for (int i = 0; i <= kMaxTables; i++) {
      s.readAt[i] = tables_[i].read.load(std::memory_order_relaxed);
      s.writtenAt[i] = tables_[i].written.load(std::memory_order_relaxed);
    }
    s.filesAt = files_.load(std::memory_order_relaxed);
    s.bytesAt = bytes_.load(std::memory_order_relaxed);
    s.filesTotal = -1;
  }
  if (mode_ != PROGRESS_OFF) Tick();
}

void RunMeter::EndStep() {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.inStep) return;
  s.inStep = false;
  StepRecord r;
  r.name = s.stepName;
  r.ms = MsSince(s.stepStart);
  for (int i = 0; i <= kMaxTables; i++) {
    int64_t read = tables_[i].read.load(std::memory_order_relaxed) - s.readAt[i];
    int64_t written = tables_[i].written.load(std::memory_order_relaxed) - s.writtenAt[i];
    if (read == 0 && written == 0) continue;
    const char* name = tables_[i].name.load(std::memory_order_relaxed);
    r.tables.push_back(TableCount{name ? name : "other", read, written});
  }
  r.files = files_.load(std::memory_order_relaxed) - s.filesAt;
  r.filesTotal = s.filesTotal;
  r.bytes = bytes_.load(std::memory_order_relaxed) - s.bytesAt;
  s.steps.push_back(std::move(r));
}

void RunMeter::FilesTotal(int64_t total) {
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  s.filesTotal = total;
}

void RunMeter::Tick() {
  State& s = S();
  std::unique_lock<std::mutex> g(s.lock, std::try_to_lock);
  if (!g.owns_lock() || !s.inStep || mode_ == PROGRESS_OFF) return;
  Clock::time_point now = Clock::now();
  if (now < s.due) return;
  s.due = now + std::chrono::milliseconds(s.intervalMs);

  // The step's counts so far, and its rate.
  int64_t read = 0, written = 0;
  for (int i = 0; i <= kMaxTables; i++) {
    read += tables_[i].read.load(std::memory_order_relaxed) - s.readAt[i];
    written += tables_[i].written.load(std::memory_order_relaxed) - s.writtenAt[i];
  }
  int64_t files = files_.load(std::memory_order_relaxed) - s.filesAt;
  int64_t bytes = bytes_.load(std::memory_order_relaxed) - s.bytesAt;
  double secs = std::chrono::duration<double>(now - s.stepStart).count();
  std::string text = "[" + Clock3(std::chrono::duration_cast<std::chrono::seconds>(now - s.runStart).count()) +
                     "] " + s.stepName;
  if (s.filesTotal >= 0 || files > 0) {
    text += ": " + Grouped(files);
    if (s.filesTotal >= 0) text += "/" + Grouped(s.filesTotal);
    text += " files, " + ByteText(static_cast<double>(bytes));
    if (secs > 0.5) text += " (" + ByteText(bytes / secs) + "/s)";
    if (s.filesTotal > files && files > 0 && secs > 0.5)
      text += ", " + Clock3(static_cast<int64_t>((s.filesTotal - files) * secs / files)) + " left";
  } else if (read > 0 || written > 0) {
    text += ": " + Grouped(read) + " read, " + Grouped(written) + " written";
    if (secs > 0.5) text += " (" + Grouped(static_cast<int64_t>((read + written) / secs)) + " records/s)";
  }

  if (mode_ == PROGRESS_LINES) {
    WriteErr("karvex progress: " + text + "\n");
    return;
  }
  // One line that never wraps: a wrapped line cannot be redrawn in place.
  struct winsize ws;
  size_t width = ::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
  if (text.size() > width) text.resize(width);
  std::fflush(stdout);
  WriteErr("\r" + text + "\033[K");
  s.drawn = true;
}

void RunMeter::Erase() {
  if (mode_ != PROGRESS_TERMINAL) return;
  State& s = S();
  std::lock_guard<std::mutex> g(s.lock);
  if (!s.drawn) return;
  WriteErr("\r\033[K");
  s.drawn = false;
  // Drawn again when it is next due: under whatever was printed, and still
  // no more often than the interval allows.
}

const std::vector<RunMeter::StepRecord>& RunMeter::Steps() { return S().steps; }

std::vector<RunMeter::TableCount> RunMeter::Tables() {
  std::vector<TableCount> out;
  for (int i = 0; i <= kMaxTables; i++) {
    int64_t read = tables_[i].read.load(std::memory_order_relaxed);
    int64_t written = tables_[i].written.load(std::memory_order_relaxed);
    if (read == 0 && written == 0) continue;
    const char* name = tables_[i].name.load(std::memory_order_relaxed);
    out.push_back(TableCount{name ? name : "other", read, written});
  }
  return out;
}

void RunMeter::Repairs(int check, const char* table, int64_t repairs) {
  S().repairs.push_back(RepairCount{check, table ? table : "", repairs});
}

const std::vector<RunMeter::RepairCount>& RunMeter::RepairCounts() { return S().repairs; }

void RunMeter::Archives(int64_t wholeCopies, int64_t revisionCopies, int64_t skipped) {
  ArchiveCount& a = S().archives;
  a.ran = true;
  a.wholeCopies = wholeCopies;
  a.revisionCopies = revisionCopies;
  a.skipped = skipped;
}

const RunMeter::ArchiveCount& RunMeter::ArchiveCounts() { return S().archives; }

int64_t RunMeter::ElapsedMs() { return MsSince(S().runStart); }
