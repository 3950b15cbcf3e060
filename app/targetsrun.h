// A run that writes several targets from one source (--targets FILE).
//
// Each target is split by a process of its own that runs the single-target
// code unchanged, so that every target is byte for byte what a run with
// only its map makes, and a target that fails (a full disk under it) stops
// nothing but itself. The run goes in two stages:
//
//   1. Checks, before anything is written anywhere: the targets file, every
//      split map (every bad line of every map is reported), targets that are
//      the same directory, lie inside each other or overlap the source, the
//      summary file. Then every target process runs the checks of a single
//      run (the source opened and its pre-claim checks made, an empty target
//      that overlaps no archive tree) and waits at its gate, right before it
//      would claim its target.
//   2. When every target reached its gate, all are told to go on; when one
//      did not, all are told to stop, and nothing has been written.
//
// The gate is two pipes the parent hands to each process as descriptors 3
// (the process writes one byte when it is ready) and 4 (the parent writes
// "g" to start it; end of file stops it), named by the environment
// variable KARVEX_TARGETS_GATE ("3,4,PARENT-PID"). A target process whose
// parent ends stops as on SIGTERM. A process that finds the variable
// prints neither the command echo nor the banner: the parent prints them
// once. Every line a target process prints reaches the parent's stream of
// the same kind (standard output or error) whole, prefixed with
// "[TARGET] " as the targets file writes TARGET; lines of different
// targets may interleave, a target's own lines keep their order. The end
// is one line per target, in file order, and the status: 0 when every
// target is done, else that of the first target (in file order) whose own
// run failed.
#pragma once

#include "app/options.h"
#include "support/error.h"

// Whether this process splits one target of a --targets run.
bool TargetsChild();
// In a target process, once the stop handlers are installed: a stop when
// the parent ends (and at once when it has ended already).
void TargetsChildSetup();

// In a target process: flushes what it printed, says it is ready and waits
// for the word. true: go on and write the target; false: another target
// failed its checks, the run must end now writing nothing (a stop signal
// that arrives while waiting is reported and ends the process as a stop).
// Outside a --targets run: true at once.
bool TargetsGate();

// The --targets run of the parsed command line (argv as given: argv[0]
// names the program each target runs): returns the exit status.
int RunTargets(char** argv, const OptionSet& opts, Error* e);
