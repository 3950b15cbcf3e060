// The rules that prove a split target against its source without running
// the split again.
//
// Every catalogue table of the target is checked by one rule, decided from
// the source, the split map and the options alone, through the table layer
// and the mapping engine (never through the split's own steps):
//   selected      the source records the map (and the range) select, both
//                 ways: each one is in the target, unchanged or changed by
//                 one of the documented rewrites, and the target holds
//                 nothing else;
//   whole         the source's table, record for record;
//   derived       recomputed from the target's own base tables (db.revcx,
//                 the head tables, changelists and descriptions, storage,
//                 the word index of job texts);
//   by view       have and working records: both ways when the client
//                 path lies in its own client's view (a client the target
//                 took, the view as the target holds it) and the depot file
//                 is mapped, one way for mapped records outside it;
//                 labelled files: both ways for mapped files of labels the
//                 target took; stashes, domains and view lines of clients,
//                 labels and branches: every target record must be a source
//                 record the map selects (one way);
//   never         tables the split does not write: empty.
// Records are streamed in key order and merged; lookups go through the
// tables' keys. The db.revcx entries the target's db.rev makes are sorted
// into db.revcx's order through the table layer's sorter (run files in a
// directory of their own under TMPDIR past its budget). Only the storage
// references of the side revision tables and the change numbers of
// db.revsh, db.locks (and db.revtx) are gathered in memory. The tables are
// checked on up to four worker threads (karvex.jobs); the report is printed
// in catalogue order, the same for any number of workers.
//
// The report prints, per table with records or differences, the rule, the
// counts and the first differences (missing, extra, changed), each named by
// the rule that found it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/error.h"

// One table's figures, for a report as data (--json).
struct CompareTableResult {
  std::string table;
  std::string rule;
  int64_t expected = 0, found = 0, differences = 0;
  struct Shown {
    std::string kind;     // "missing", "extra" or "changed"
    std::string record;   // the journal line (for "changed": the target's)
    std::string message;  // the difference line, with the rule that found it
  };
  std::vector<Shown> shown;  // the first differences
};

struct CompareRulesInput {
  std::string source;  // absolute roots
  std::string target;
  std::string map;     // the split map file
  int64_t after = 0;   // the change range, 0 for none
  int64_t upto = 0;
  int flags = 0;       // the split flags of the -S letters
  bool review = false; // the split sliced the review data (-z)
  bool noArchives = false;  // the split ran with -a: no storage rebuild
  std::vector<CompareTableResult>* results = nullptr;  // when given: each table with records or differences
};

// Checks every table and prints the report on standard output. Returns the
// number of problems found; e fails only when a root or the map cannot be
// read. Does nothing when e already fails.
int64_t CompareTablesByRules(const CompareRulesInput& in, Error* e);
