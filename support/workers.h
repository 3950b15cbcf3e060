// The number of worker threads a run may use (the setting karvex.jobs, set
// by -j; 0 means one per processor the process may run on).
//
// What may run on a worker: work that touches only objects it owns (a
// table file or a sort buffer nobody else uses at the time) and reads the
// process-wide state that does not change while tables are open: the
// settings registry, the debug levels, the case mode and the message
// catalogue. A worker reports failures in an Error of its own, which the
// thread that started it takes over when it joins; it never prints and
// never uses the error reporter.
//
// The fault layer (faultfs.h) counts calls per process so that a test can
// name the Nth one: when KARVEX_FAULT or KARVEX_KILL_AT arms it, a run uses
// one worker, so the calls come in the same order on every run.
#pragma once

int RunWorkers();
// The processors this process may run on (its affinity mask).
int RunProcessors();
