// The summary of a run: what each step took and did (from the run meter,
// support/runmeter.h), the archives copied and skipped, the fix file's
// repairs, the peak memory and the target's size.
//
// Armed once the command line is read and the summary path accepted;
// written when the run ends, however it ends: by Finish with the status
// the run returns, or, when the process exits from inside the run (a
// failure or a signal reported and ended there by ReportAndExit), with the
// status it exits with. Written once.
//   text  on standard error, after everything else the run printed
//   JSON  into the --summary file, the document the README describes:
//         written into a new file beside it and renamed over it at the
//         end, so that the file named is never truncated, holds either
//         what it held before or a whole summary, and a process killed
//         before the end leaves it as it was
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "support/error.h"

struct SummaryOptions {
  bool text = false;     // the text summary on standard error
  std::string jsonFile;  // empty: none
  std::string target;    // the target root, as given
  bool resumed = false;  // the run resumes one that left its target incomplete
  // The files the run reads or writes besides its roots, which the summary
  // may not be: {what, path} ("split map", "-m").
  std::vector<std::pair<std::string, std::string>> runFiles;
};

class RunSummary {
 public:
  // Checks the JSON file's path now, so that a summary that cannot be
  // written stops the run before it starts: the path must not be one of
  // runFiles (the same file by device and inode, or the same name in the
  // same directory once links are resolved), nor a directory, a device or
  // a pipe, and its directory must exist and be writable. Nothing is
  // written here. false with the reason in e: the run is refused. Makes
  // ReportAndExit write the summary before the process ends.
  static bool Arm(const SummaryOptions& options, Error* e);
  // The summary's word for an exit status: "ok", "refused", "stopped" or
  // "failed".
  static const char* StatusWord(int status);
  // A root, or a file a run reads or writes besides its roots: what it is
  // ("source", "split map", "--vantle-log file") and its path.
  struct RunPath {
    std::string what, path;
  };
  // The files a run writes besides its roots (outputs, in order), which
  // must lie outside every root and name neither a file the run reads nor
  // an earlier output: the run would write into a root or replace what it
  // reads. For each output that breaks a rule, the first broken one as a
  // report line appended to *lines (AppendReportLines).
  static void OutputProblems(const std::vector<RunPath>& outputs, const std::vector<RunPath>& roots,
                             const std::vector<RunPath>& reads, StrBuf* lines);
  // The checks of Arm alone, arming nothing.
  static bool CheckPath(const SummaryOptions& options, Error* e);
  // Writes doc as the JSON file at path the way a summary is written (a
  // new file beside it, synced and renamed over it). false when it could
  // not be written, said on standard error.
  static bool WriteDocument(const std::string& path, const std::string& doc);
  // Stops the progress display and writes the summary of a run that ends
  // with status; writes nothing when not armed or already written. false
  // when the JSON file was asked for and could not be written (said on
  // standard error); the run's status must not then be 0.
  static bool Finish(int status);
};
