// The intersection of two patterns and the joins built on it.
//
// Internal to the mapping engine; PathMap::Join, Compose, Intersects and
// Disambiguate are the public entry points. Exposed for tests and the
// benchmark, which read the counters and may turn the index off.
#pragma once

#include <cstdint>

struct MapJoinStats {
  uint64_t considered = 0;  // line pairs looked at (all pairs without the index)
  uint64_t pairs = 0;       // of those, pairs whose prefixes agree: intersected
  uint64_t steps = 0;       // state machine steps
  bool useIndex = true;     // let the index rule out pairs (tests, benchmark)
  // Steps one intersection may take before the join gives up with the join
  // error. Patterns that pass validation need far fewer; unvalidated ones
  // with dozens of wildcards could otherwise run for ages.
  uint64_t stepLimit = 1u << 20;
};

// Counters of the joins run by this process since the last reset.
MapJoinStats& MapJoinCounters();
