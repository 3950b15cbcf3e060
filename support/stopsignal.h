// Stopping a run at a safe point when SIGINT, SIGTERM or SIGHUP arrives.
//
// A signal stops a run the way a failure does, so that everything the
// failure path does (tables closed or rolled back, the target left marked
// incomplete, a report and an exit status) happens for a signal too:
//   - the handler only records the signal (InstallStopHandlers);
//   - the loops of the program call StopPoint between two units of work
//     (two records of a table walk or of a journal, two archive files);
//     once a signal was recorded it fails their Error with the message
//     "Stopped by SIGTERM." and they return as from any failure;
//   - the place that would report the failure and exit asks
//     StopExitStatus: for an Error that holds that message it reports
//     "<program> stopped by SIGTERM; the target '<root>' is incomplete."
//     (or "<program> stopped by SIGTERM." when no root was being written)
//     and gives 128 + the signal number as the exit status.
// A second signal of the three while the first one is being handled ends
// the process at once with the default action, as a kill would: whatever
// the root's marker says stays said.
#pragma once

#include <csignal>

#include "support/error.h"
#include "support/strbuf.h"

namespace stopsignal_detail {
extern volatile std::sig_atomic_t received;  // the first signal, or 0
void AddStopMessage(Error* e);
}  // namespace stopsignal_detail

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (a signal that was
// ignored when the process started, as under nohup, stays ignored).
void InstallStopHandlers();

// The signal that asked the process to stop, or 0.
inline int StopSignal() { return stopsignal_detail::received; }

// True when the caller must stop: a signal was received. e then fails,
// with the stop message unless it failed already (the first error sticks).
inline bool StopPoint(Error* e) {
  if (!stopsignal_detail::received) return false;
  stopsignal_detail::AddStopMessage(e);
  return true;
}

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
const char* SignalName(int sig);

// The root being written, named in the report of a stop; nullptr or empty:
// none (set when a root claim starts writing, cleared when it finished).
void SetStopTarget(const StrPtr* root);

// For an Error that a stop failed: reports the stop (above) and returns
// 128 + the signal number. Returns 0, reporting nothing, for any other
// Error.
int StopExitStatus(const Error* e);
// True once StopExitStatus reported a stop.
bool StopReported();
