// Helpers of the end-to-end tests: build source roots from journal
// fixtures with the real karvex-db, run the real karvex, and check that the
// source root is never modified.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/common/run.h"

std::string BinPath(const char* name);
std::string FixturePath(const char* name);

// Replays journal fixtures into root (created); fails the test on error.
void ReplayFixtures(const std::string& root, const std::vector<std::string>& fixtures);

// karvex-db dump of root (every table), as text.
std::string DumpRoot(const std::string& root);

// The lines of a dump that belong to the named table ("db.rev").
std::vector<std::string> DumpLines(const std::string& dump, const std::string& table);

// The fields of one such line after the table name, "@...@" strings undone
// ("@@" inside a string is one "@").
std::vector<std::string> DumpWords(const std::string& line, const std::string& table);

// Path -> content of every file below dir.
std::map<std::string, std::string> Snapshot(const std::string& dir);

// Whether p exists, not following a final symbolic link.
bool Exists(const std::string& p);
bool Contains(const std::string& text, const std::string& part);
// The lines of text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

RunResult RunKarvex(std::vector<std::string> args, const std::vector<std::string>& env = {});

// Runs karvex as RunKarvex does, stopped where its target is claimed and
// about to be written (KARVEX_STOP_AT=writing): between() then changes the
// target as another process might while the run is under way, and the run
// goes on. between() is not called when the run ends before that point.
RunResult RunKarvexStopped(std::vector<std::string> args, const std::function<void()>& between);

// A phase of a run for the tests that interrupt runs at counted calls: its
// name, its first progress line, and the first call (of those that change
// files, as KARVEX_KILL_AT counts them) that falls in it.
struct RunPhase {
  const char* name;
  const char* line;
  int64_t first = 0;
};

// perPhase distinct calls drawn in each of the n phases (a phase spans its
// first call up to the next phase's, the last up to total), seeded from the
// environment variable seedVar or else the clock. Prints the seed, the
// phases and the points under the title what, so that a failure can be
// repeated. Fails the test, returning no point, when a phase holds fewer
// than 2 * perPhase calls. *seedUsed: the seed.
std::set<int64_t> SeededPoints(const char* what, const char* seedVar, const RunPhase* phases, size_t n,
                               int64_t total, int perPhase, uint64_t* seedUsed);

// A program run by the tests that interrupt runs, and how it ended.
struct Ended {
  pid_t pid = -1;
  int signal = 0;   // the signal that ended it, 0 when it exited
  int status = -1;  // its exit status when it exited
  std::string out, err;  // with one file for both streams: out holds it
};

// Starts argv[0] (a path) with the arguments and the extra environment
// entries "NAME=value" (in order), standard output into outPath and
// standard error into errPath (the same path: one file for both, in the
// order written). Returns its process id.
pid_t StartProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::string& outPath, const std::string& errPath);
// Waits for the program StartProgram started as pid to end, and reads what
// it wrote.
Ended WaitProgram(pid_t pid, const std::string& outPath, const std::string& errPath);
// StartProgram, then WaitProgram.
Ended RunToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& outPath, const std::string& errPath);

// The first n in [lo, hi) for which done(n) holds, or hi: a binary search,
// so done must be false below that n and true from it on (as "the run
// killed at call n finished" is).
int64_t FirstWhere(int64_t lo, int64_t hi, const std::function<bool(int64_t)>& done);
