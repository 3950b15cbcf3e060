// karvex-db database commands: replay, dump, verify.
//
// Each takes the command's arguments (a null-terminated list, the command
// name not included) and an Error, and returns the exit status: 0 success,
// 1 failure (reported in e) or something wrong found, 2 a usage error (the
// usage message in e).
//
//   replay [-C 0|1|2] ROOT JOURNAL...
//       Applies journal files to ROOT (created when missing). A first pass
//       reads and checks every record of every file; nothing is written
//       unless all of them are sound. A second pass applies them through the
//       table layer with write locks: "pv", "rv", "put" store the record,
//       "dv", "del" delete it by its key; the other kinds are skipped and
//       counted. -C is the case order of new tables (default 1); a root
//       that records an order keeps it, and a -C that disagrees is refused.
//   dump ROOT [TABLE...]
//       Every record of every table file of ROOT (or of the tables named),
//       in catalogue order then key order, as "pv" records of the current
//       layout to standard output. Read-only.
//   verify ROOT
//       For every db.* file of ROOT: the B-tree structural check with its
//       checksum, and the decoding of every record. One line per file;
//       status 1 when anything is wrong, when ROOT holds no table file, or
//       when ROOT holds the marker of a writer that has not finished
//       ("karvex.incomplete", support/rootclaim.h). Read-only.
#pragma once

#include <string>
#include <vector>

#include "support/error.h"
#include "tools/jsonreport.h"

// What verify found, for its --json report: every table file with its
// figures, and every problem (the text report's lines, one by one).
struct VerifyReport {
  struct Table {
    std::string file;
    int64_t records = -1, pages = -1;  // -1: not a table read
    bool ok = false;
  };
  std::vector<Table> tables;
  std::vector<JsonProblem> problems;
};

int DbReplayCommand(char** args, Error* e);
int DbDumpCommand(char** args, Error* e);
// report, when given, receives what the text lines say.
int DbVerifyCommand(char** args, Error* e, VerifyReport* report = nullptr);
