/*
 * Turns process-wide atomic counters into per-step records, run totals and a live status line on
 * standard error. Step takes a snapshot of the counters and EndStep stores the differences.
 * Configure starts a display thread that wakes at an interval and writes the line of the open
 * step, until StopDisplay joins it. Other output takes a Printing guard, which holds the same
 * recursive lock as the display and clears a drawn line first.
 */
#include "support/runmeter.h"

#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string_view>
#include <thread>

#include "support/error.h"

RunMeter::Slot_ RunMeter::tables_[RunMeter::kMaxTables + 1];
std::atomic<int64_t> RunMeter::files_{0}, RunMeter::bytes_{0};
// Starts at the extra slot, index kMaxTables, so that LineText has a valid index before a table is
// noted here.
std::atomic<int> RunMeter::last_{RunMeter::kMaxTables};
std::atomic<int> RunMeter::mode_{PROGRESS_OFF};

namespace {

using Clock = std::chrono::steady_clock;

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// The step state is written by the main thread and read by the display's
// thread, both under lock; the lock is also what a Printing guard holds
// (recursive: a printer may call another printer).
struct State {
  std::recursive_mutex lock;
  Clock::time_point runStart = Clock::now();
  int64_t intervalMs = RunMeter::kRedrawMs;
  std::string source, target;  // canonical paths of the two roots

  bool inStep = false;
  std::string stepName;
  Clock::time_point stepStart;
  // Counter values at the start of the step. A counter that stood at 500 then and is at 720 now
  // gives the step 220.
  int64_t readAt[RunMeter::kMaxTables + 1] = {}, writtenAt[RunMeter::kMaxTables + 1] = {};
  int64_t filesAt = 0, bytesAt = 0;
  // -1 means that no total is known; 0 is a real total and is shown.
  int64_t filesTotal = -1;

  bool drawn = false;  // the terminal line is on the screen
  std::vector<RunMeter::StepRecord> steps;
  std::vector<RunMeter::RepairCount> repairs;
  RunMeter::ArchiveCount archives;

  // The display's thread and how it is told to stop.
  std::thread* display = nullptr;
  // Guards stop and pairs with wake. A std::condition_variable waits on a plain std::mutex, so the
  // recursive lock above cannot serve.
  std::mutex sleepLock;
  std::condition_variable wake;
  bool stop = false;
};

State& S() {
  static State* s = new State;  // never destroyed: counted into until exit
  return *s;
}

void WriteErr(const std::string& text) { WriteFully(2, text.data(), text.size()); }

// Makes different spellings of one directory compare equal. The path need not exist in full; when
// it cannot be resolved, it comes back as given.
std::string Canonical(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : p.string();
}

// 1234567 as "1,234,567".
std::string Grouped(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n), out;
  for (size_t i = 0; i < digits.size(); i++) {
    // A comma goes where the digits left are a multiple of three: with 7 digits, before i = 1 and
    // i = 4.
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

// Steps by 1000, not 1024: 1536000 becomes "1.5 MB". TB is the last unit, so larger values just
// grow in front of it.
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

// Hours are not wrapped at a day: 3725 seconds give "0:62:05" nowhere, but "1:02:05", and 90000
// give "25:00:00".
std::string Clock3(int64_t seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  return buf;
}

}  // namespace

void RunMeter::Configure(ProgressMode mode, int64_t intervalMs) {
  State& s = S();
  {
    std::lock_guard<std::recursive_mutex> g(s.lock);
    s.runStart = Clock::now();
    s.intervalMs = mode == PROGRESS_LINES ? intervalMs : kRedrawMs;
    if (const char* t = std::getenv("KARVEX_PROGRESS_MS")) s.intervalMs = std::atoll(t);
    // atoll gives 0 for text that is not a number, and with no wait the display loop would spin.
    if (s.intervalMs < 1) s.intervalMs = 1;
  }
  mode_.store(mode);
  if (mode == PROGRESS_OFF || s.display) return;
  // The thread takes no signal: the stop handlers run on the threads of
  // the run, as they do without a display.
  sigset_t all, old;
  // A new thread inherits the mask of its creator, so signals are blocked just around the creation
  // and the old mask is put back after it.
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  s.display = new std::thread(Display);  // joined and deleted by StopDisplay
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

ProgressMode RunMeter::Mode() { return static_cast<ProgressMode>(mode_.load()); }

void RunMeter::Display() {
  State& s = S();
  for (;;) {
    {
      std::unique_lock<std::mutex> g(s.sleepLock);
      // Returns the value of the predicate: true only once stop is set. A timeout gives false and
      // falls through to drawing, while a spurious wakeup goes on waiting.
      if (s.wake.wait_for(g, std::chrono::milliseconds(s.intervalMs), [&s] { return s.stop; })) return;
    }
    std::lock_guard<std::recursive_mutex> g(s.lock);
    if (!s.inStep) continue;
    std::string text = LineText();
    if (mode_.load() == PROGRESS_LINES) {
      WriteErr("karvex progress: " + text + "\n");
      continue;
    }
    // One line that never wraps: a wrapped line cannot be redrawn in place.
    struct winsize ws;
    // The last column stays free: 80 columns give 79, which is also the width used when the size
    // cannot be read.
    size_t width = ::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
    if (text.size() > width) text.resize(width);
    // The escape sequence erases to the end of the line, where a longer earlier text would
    // otherwise remain visible.
    WriteErr("\r" + text + "\033[K");
    s.drawn = true;
  }
}

void RunMeter::StopDisplay() {
  State& s = S();
  if (!s.display) return;
  {
    std::lock_guard<std::mutex> g(s.sleepLock);
    // Set under sleepLock, so the change cannot slip in between the display's test of stop and its
    // wait, which would delay the stop by an interval.
    s.stop = true;
  }
  s.wake.notify_all();
  // Joined before s.lock is taken here: the display may need that lock to finish its last line.
  s.display->join();
  delete s.display;
  s.display = nullptr;
  std::lock_guard<std::recursive_mutex> g(s.lock);
  if (s.drawn) WriteErr("\r\033[K");
  s.drawn = false;
  mode_.store(PROGRESS_OFF);
}

// held_ keeps the decision made here, so the destructor unlocks exactly what was locked even if
// the mode changes in between.
RunMeter::Printing::Printing() : held_(mode_.load(std::memory_order_relaxed) != PROGRESS_OFF) {
  if (!held_) return;
  State& s = S();
  s.lock.lock();
  if (s.drawn) {
    // Whatever stdio still holds goes first, then the line goes away.
    std::fflush(stdout);
    WriteErr("\r\033[K");
    s.drawn = false;
  }
}

RunMeter::Printing::~Printing() {
  if (held_) S().lock.unlock();
}

void RunMeter::SetRoots(const std::string& source, const std::string& target) {
  State& s = S();
  s.source = Canonical(source);
  s.target = Canonical(target);
}

// Compares canonical paths with those from SetRoots; before that call each root is METER_OTHER. If
// both roots are the same directory, the source wins.
MeterRole RunMeter::RoleOf(const std::string& root) {
  State& s = S();
  if (s.source.empty()) return METER_OTHER;
  std::string c = Canonical(root);
  if (c == s.source) return METER_SOURCE;
  if (c == s.target) return METER_TARGET;
  return METER_OTHER;
}

void RunMeter::Step(const std::string& name) {
  // Records a step that is still open before its name and starting values are overwritten.
  EndStep();
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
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

void RunMeter::EndStep() {
  State& s = S();
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Makes a second call harmless, and lets Step call this when no step is open.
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
  std::lock_guard<std::recursive_mutex> g(s.lock);
  // Belongs to the open step: Step sets it back to -1, so the total has to be given after the step
  // starts.
  s.filesTotal = total;
}

std::string RunMeter::LineText() {
  State& s = S();
  // Display already holds this lock when it calls here, which works because the lock is recursive.
  std::lock_guard<std::recursive_mutex> g(s.lock);
  Clock::time_point now = Clock::now();
  // The step's counts so far, and its rate.
  int64_t read = 0, written = 0;
  for (int i = 0; i <= kMaxTables; i++) {
    read += tables_[i].read.load(std::memory_order_relaxed) - s.readAt[i];
    written += tables_[i].written.load(std::memory_order_relaxed) - s.writtenAt[i];
  }
  int64_t files = files_.load(std::memory_order_relaxed) - s.filesAt;
  int64_t bytes = bytes_.load(std::memory_order_relaxed) - s.bytesAt;
  double secs = std::chrono::duration<double>(now - s.stepStart).count();
  // Appended part by part (no temporaries of operator+).
  std::string text;
  auto put = [&text](std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts) text.append(p);
  };
  put({"[", Clock3(std::chrono::duration_cast<std::chrono::seconds>(now - s.runStart).count()), "] ", s.stepName});
  // A known total or a counted file selects the file form of the line; the record counts are shown
  // only without either.
  if (s.filesTotal >= 0 || files > 0) {
    put({": ", Grouped(files)});
    if (s.filesTotal >= 0) put({"/", Grouped(s.filesTotal)});
    put({" files, ", ByteText(static_cast<double>(bytes))});
    if (secs >= 1) put({", ", ByteText(bytes / secs), "/s"});
    // The time left assumes the average pace so far: 200 of 1000 files in 30 seconds leave 800 *
    // 30 / 200 = 120 seconds, shown as "0:02:00". The test of files also prevents a division by
    // zero.
    if (s.filesTotal > files && files > 0 && secs >= 1)
      put({", ", Clock3(static_cast<int64_t>((s.filesTotal - files) * secs / files)), " left"});
  } else if (read > 0 || written > 0) {
    const char* table = tables_[last_.load(std::memory_order_relaxed)].name.load(std::memory_order_relaxed);
    if (table) put({" (", table, ")"});
    put({": ", Grouped(read), " records read, ", Grouped(written), " written"});
    if (secs >= 1) put({", ", Grouped(static_cast<int64_t>((read + written) / secs)), "/s"});
  }
  return text;
}

// Holds ended steps only; the open one is added by EndStep.
const std::vector<RunMeter::StepRecord>& RunMeter::Steps() { return S().steps; }

// Gives totals of the counters themselves, not differences since a step began, and leaves out
// tables with no records either way.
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
  // Tells a reported result of all zeros from no report at all.
  a.ran = true;
  a.wholeCopies = wholeCopies;
  a.revisionCopies = revisionCopies;
  a.skipped = skipped;
}

const RunMeter::ArchiveCount& RunMeter::ArchiveCounts() { return S().archives; }

// Counts from Configure, or from the first use of the state when Configure was not called.
int64_t RunMeter::ElapsedMs() { return MsSince(S().runStart); }
