#include "support/workers.h"

#include <thread>

#include "support/faultfs.h"
#include "support/tunables.h"

int RunWorkers() {
  if (FaultCountsCalls()) return 1;
  int n = Tune("karvex.jobs");
  if (n > 0) return n;
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}
