#include "support/stopsignal.h"

#include <signal.h>

#include <cstdio>

#include "support/msgkarvex.h"
#include "support/msgsupport.h"

namespace stopsignal_detail {

volatile std::sig_atomic_t received = 0;

void AddStopMessage(Error* e) {
  if (!e->IsFailure()) e->Add(MsgSupport::Stopped) << SignalName(received);
}

}  // namespace stopsignal_detail

namespace {

using stopsignal_detail::received;

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

StrBuf& Target() {
  static StrBuf target;
  return target;
}
bool reported = false;

// Only records the first signal. A later one means "now": the default
// action is put back and the signal raised again, so the process ends as
// that signal ends it (it is delivered when this handler returns).
extern "C" void OnStopSignal(int sig) {
  if (received) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    return;
  }
  received = sig;
}

}  // namespace

void InstallStopHandlers() {
  for (int sig : kStopSignals) {
    struct sigaction old = {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    struct sigaction sa = {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    // Interrupted reads and writes go on: the loops look at the flag.
    sa.sa_flags = SA_RESTART;
    ::sigaction(sig, &sa, nullptr);
  }
}

const char* SignalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: {
      static char other[24];
      std::snprintf(other, sizeof other, "signal %d", sig);
      return other;
    }
  }
}

void SetStopTarget(const StrPtr* root) {
  if (root) Target().Set(*root);
  else Target().Clear();
}

int StopExitStatus(const Error* e) {
  int sig = received;
  if (!sig || !e->Contains(MsgSupport::Stopped)) return 0;
  Error r;
  // A karvex run can go on with --resume; a root karvex-db wrote cannot.
  bool resumable = Reporter().Tag() == "karvex";
  if (!Target().Empty())
    r.Add(resumable ? MsgKarvex::StoppedBySignalResumable : MsgKarvex::StoppedBySignal)
        << Reporter().Tag() << SignalName(sig) << Target();
  else r.Add(MsgKarvex::StoppedBySignalEarly) << Reporter().Tag() << SignalName(sig);
  std::fflush(stdout);
  Reporter().Report(&r, REPORT_ALL);
  reported = true;
  return 128 + sig;
}

bool StopReported() { return reported; }
