// Helpers of the end-to-end tests: build source roots from journal
// fixtures with the real karvex-db, run the real karvex, and check that the
// source root is never modified.
#pragma once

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
