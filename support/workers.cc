#include "support/workers.h"

#include <sched.h>

#include <thread>

#include "support/faultfs.h"
#include "support/tunables.h"

int RunProcessors() {
  // The processors this process may run on (taskset, a cgroup's cpuset),
  // not every processor of the machine: more workers than those only take
  // turns.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? static_cast<int>(cores) : 1;
}

int RunWorkers() {
  if (FaultCountsCalls()) return 1;
  int n = Tune("karvex.jobs");
  if (n > 0) return n;
  return RunProcessors();
}
