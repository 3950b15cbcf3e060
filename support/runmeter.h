// The run meter: what a run has done so far, for the progress shown while
// it runs and the summary it leaves at the end.
//
// The run is a sequence of steps (Step() ends the current one and begins
// the next). While a step runs, the code doing the work counts into the
// meter: records read from the source's tables and written to the target's
// (the table layer does this for the databases whose roots SetRoots named),
// files done out of a total, bytes copied. Counting is a relaxed atomic
// add and nothing else, so any thread may count (the archive copy workers
// do); everything else (steps, configuration, the summary) belongs to the
// main thread.
//
// Display. Off unless Configure turns it on; then one thread of the meter's
// own, and no other, writes it, every interval:
//   PROGRESS_TERMINAL  one line on standard error, redrawn in place ("\r"
//                      and erase to end of line) every kRedrawMs; erased
//                      before any other line is printed on either stream.
//   PROGRESS_LINES     the same text as a plain line on standard error,
//                      every interval (--progress=SECONDS), for a log.
// Standard output is never written. Every writer of standard output or
// standard error holds a Printing guard while it writes: the line is
// erased first and is not drawn again before the guard ends, so no line
// of the run is ever mixed with it.
//
// For tests, the environment variable KARVEX_PROGRESS_MS=N sets the
// interval of both forms to N milliseconds (at least 1).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

enum ProgressMode { PROGRESS_OFF, PROGRESS_TERMINAL, PROGRESS_LINES };

// Which root of the run a database was opened on.
enum MeterRole { METER_OTHER = -1, METER_SOURCE = 0, METER_TARGET = 1 };

class RunMeter {
 public:
  static constexpr int kMaxTables = 128;
  static constexpr int64_t kRedrawMs = 250;  // at most four redraws a second

  struct TableCount {
    std::string table;
    int64_t read = 0;     // records read from the source
    int64_t written = 0;  // records written to the target
  };
  struct StepRecord {
    std::string name;
    int64_t ms = 0;
    std::vector<TableCount> tables;  // the tables the step read or wrote
    int64_t files = 0;               // archive list entries done
    int64_t filesTotal = -1;         // -1: no total
    int64_t bytes = 0;               // bytes copied into the target's archives
  };
  struct RepairCount {
    int check;
    std::string table;  // the table the check reads first
    int64_t repairs;
  };
  struct ArchiveCount {
    bool ran = false;  // the archive extraction ran (to its end, or until it stopped or failed)
    int64_t wholeCopies = 0, revisionCopies = 0, skipped = 0;
  };

  // Display mode; intervalMs is the period of PROGRESS_LINES. Starts the
  // run's clock, and the display's thread unless mode is PROGRESS_OFF.
  static void Configure(ProgressMode mode, int64_t intervalMs);
  static ProgressMode Mode();
  // Stops the display's thread and erases the line (nothing when it does
  // not run). The summary calls it; so does an exit from inside the run.
  static void StopDisplay();

  // The two roots of the run, as given; a database opened on another path
  // is not counted.
  static void SetRoots(const std::string& source, const std::string& target);
  // The role of a database opened on root (resolved as the file system
  // resolves it).
  static MeterRole RoleOf(const std::string& root);

  // Ends the current step and begins one named name.
  static void Step(const std::string& name);
  // Ends the current step (the run is over or stops).
  static void EndStep();

  // Counting, from any thread. table: the catalogue number; name: its
  // catalogue name, a string that lives as long as the process.
  static void Read(int table, const char* name) { Count(&tables_[Slot(table, name)].read, 1); }
  static void Written(int table, const char* name) { Count(&tables_[Slot(table, name)].written, 1); }
  // The current step's total of files, when known.
  static void FilesTotal(int64_t total);
  static void FilesDone(int64_t n) { Count(&files_, n); }
  static void Bytes(int64_t n) { Count(&bytes_, n); }

  // What the main thread learns at the end of a phase: the repairs each
  // consistency check wrote to the fix file (checks that ran), and the
  // archives the archive extraction copied and skipped.
  static void Repairs(int check, const char* table, int64_t repairs);
  static const std::vector<RepairCount>& RepairCounts();
  static void Archives(int64_t wholeCopies, int64_t revisionCopies, int64_t skipped);
  static const ArchiveCount& ArchiveCounts();

  // Held by every writer of standard output or standard error while it
  // writes (nested guards are fine): erases the terminal line first and
  // keeps it from being drawn until the guard ends. Costs nothing while
  // the display is off.
  class Printing {
   public:
    Printing();
    ~Printing();
    Printing(const Printing&) = delete;
    Printing& operator=(const Printing&) = delete;

   private:
    bool held_;
  };

  // What the run did: the steps ended so far, and the whole run's counts
  // per table (tables with no count left out), in catalogue order.
  static const std::vector<StepRecord>& Steps();
  static std::vector<TableCount> Tables();
  static int64_t ElapsedMs();

  // The text of the progress line now (exposed for tests of its form).
  static std::string LineText();

 private:
  struct Slot_ {
    std::atomic<int64_t> read{0}, written{0};
    std::atomic<const char*> name{nullptr};
  };
  static int Slot(int table, const char* name) {
    int s = table >= 0 && table < kMaxTables ? table : kMaxTables;
    if (!tables_[s].name.load(std::memory_order_relaxed)) tables_[s].name.store(name, std::memory_order_relaxed);
    last_.store(s, std::memory_order_relaxed);
    return s;
  }
  static void Count(std::atomic<int64_t>* c, int64_t n) { c->fetch_add(n, std::memory_order_relaxed); }
  // The display's thread.
  static void Display();

  static Slot_ tables_[kMaxTables + 1];  // the last: tables out of range
  static std::atomic<int64_t> files_, bytes_;
  static std::atomic<int> last_;  // the slot counted last
  static std::atomic<int> mode_;
};
