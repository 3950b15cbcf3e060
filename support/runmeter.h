// The run meter: what a run has done so far, for the progress shown while
// it runs and the summary it leaves at the end.
//
// The run is a sequence of steps (Step() ends the current one and begins
// the next). While a step runs, the code doing the work counts into the
// meter: records read from the source's tables and written to the target's
// (the table layer does this for the databases whose roots SetRoots named),
// files done out of a total, bytes copied. Counting is an atomic add, so
// any thread may count; everything else (steps, configuration, the
// summary) belongs to the main thread.
//
// Display. Off unless Configure turns it on:
//   PROGRESS_TERMINAL  one line on standard error, redrawn in place ("\r"
//                      and erase to end of line) at most every
//                      kRedrawMs; erased again (Erase) before any other
//                      line is printed on either stream.
//   PROGRESS_LINES     the same text as a plain line on standard error,
//                      every interval, for a log.
// The clock is looked at every kCheckEvery counted events, so counting
// stays cheap. Standard output is never written.
//
// For tests, the environment variable KARVEX_PROGRESS_MS=N sets the
// interval of both forms to N milliseconds and looks at the clock at every
// event (N = 0: a line at every event).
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
  static constexpr int64_t kRedrawMs = 200;
  static constexpr int kCheckEvery = 64;

  struct TableCount {
    std::string table;
    int64_t read = 0;     // records read from the source
    int64_t written = 0;  // records written to the target
  };
  struct StepRecord {
    std::string name;
    int64_t ms = 0;
    std::vector<TableCount> tables;  // the tables the step read or wrote
    int64_t files = 0;               // files (archive list entries) done
    int64_t filesTotal = -1;         // -1: no total
    int64_t bytes = 0;               // bytes copied
  };
  struct RepairCount {
    int check;
    std::string table;  // the table the check reads first
    int64_t repairs;
  };
  struct ArchiveCount {
    bool ran = false;  // the archive extraction finished
    int64_t wholeCopies = 0, revisionCopies = 0, skipped = 0;
  };

  // Display mode; intervalMs is the period of PROGRESS_LINES. Starts the
  // run's clock.
  static void Configure(ProgressMode mode, int64_t intervalMs);
  static ProgressMode Mode();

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
  static void FileDone() { Count(&files_, 1); }
  static void Bytes(int64_t n) { Count(&bytes_, n); }

  // What the main thread learns at the end of a phase: the repairs each
  // consistency check wrote to the fix file (checks that ran), and the
  // archives the archive extraction copied and skipped.
  static void Repairs(int check, const char* table, int64_t repairs);
  static const std::vector<RepairCount>& RepairCounts();
  static void Archives(int64_t wholeCopies, int64_t revisionCopies, int64_t skipped);
  static const ArchiveCount& ArchiveCounts();

  // Erases the terminal line when it is drawn. Every writer of standard
  // output or standard error calls it before it writes.
  static void Erase();

  // What the run did: the steps ended so far, and the whole run's counts
  // per table (tables with no count left out), in catalogue order.
  static const std::vector<StepRecord>& Steps();
  static std::vector<TableCount> Tables();
  static int64_t ElapsedMs();

 private:
  struct Slot_ {
    std::atomic<int64_t> read{0}, written{0};
    std::atomic<const char*> name{nullptr};
  };
  static int Slot(int table, const char* name) {
    int s = table >= 0 && table < kMaxTables ? table : kMaxTables;
    if (!tables_[s].name.load(std::memory_order_relaxed)) tables_[s].name.store(name, std::memory_order_relaxed);
    return s;
  }
  static void Count(std::atomic<int64_t>* c, int64_t n) {
    c->fetch_add(n, std::memory_order_relaxed);
    if (mode_ != PROGRESS_OFF && events_.fetch_add(1, std::memory_order_relaxed) % checkEvery_ == 0) Tick();
  }
  // Redraws or prints the line when it is due.
  static void Tick();

  static Slot_ tables_[kMaxTables + 1];  // the last: tables out of range
  static std::atomic<int64_t> files_, bytes_, events_;
  static ProgressMode mode_;
  static int checkEvery_;
};
