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
};

// Counters of the joins run by this process since the last reset.
MapJoinStats& MapJoinCounters();
