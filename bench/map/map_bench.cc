// Mapping engine benchmark.
//
// 1. Check and translate 1,000,000 paths against split-map-like maps of 100,
//    1,000 and 10,000 lines through the per-side index, and compare with a
//    linear scan of the lines (newest first, precedence rule, same matcher)
//    measured in the same run on a slice of the same paths. The indexed cost
//    per path should stay nearly flat while the linear one grows with the
//    lines.
// 2. Join a 1,000-line map with a one-line map, both ways round, with and
//    without the index: the pairs intersected and the time.
//
// Usage: bench_map [paths]   (default 1000000; 0 runs the joins alone)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "map/mapjoin.h"
#include "map/pathmap.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A split map: per project an include, some with an exclude below it, a few
// with wildcard file patterns.
void BuildMap(int lines, PathMap* m) {
  std::mt19937 rng(7);
  int n = 0;
  for (int p = 0; n < lines; p++) {
    std::string proj = "//depot/proj" + std::to_string(p);
    m->Insert((proj + "/...").c_str(), "");
    n++;
    if (n < lines && p % 3 == 0) {
      m->Insert((proj + "/obj/...").c_str(), "", MapExclude);
      n++;
    }
    if (n < lines && p % 7 == 0) {
      m->Insert((proj + "/obj/.../*.keep").c_str(), "");
      n++;
    }
  }
}

std::vector<std::string> MakePaths(int count, int projects) {
  std::mt19937 rng(11);
  static const char* const kDirs[] = {"src", "obj", "doc", "src/lib", "obj/x"};
  static const char* const kFiles[] = {"main.c", "a.h", "b.keep", "README", "x.o"};
  std::vector<std::string> v;
  v.reserve(count);
  for (int i = 0; i < count; i++) {
    // A fifth of the paths name projects that the map does not hold.
    int p = static_cast<int>(rng() % (projects + projects / 4 + 1));
    v.push_back("//depot/proj" + std::to_string(p) + "/" + kDirs[rng() % 5] + "/" +
                kFiles[rng() % 5]);
  }
  return v;
}

// The precedence rule applied to every line, newest first.
const PathMapEntry* LinearTranslate(const PathMap& m, const StrPtr& path, MapCaptures* caps,
                                    StrBuf* out) {
  const PathMapEntry* firstAnd = nullptr;
  const PathMapEntry* win = nullptr;
  for (int i = 0; i < m.Count(); i++) {
    const PathMapEntry* e = m.Get(i);
    if (!e->Left().Match(path, caps)) continue;
    if (e->Type() == MapAnd) {
      if (!firstAnd) firstAnd = e;
      continue;
    }
    win = e->Type() == MapExclude ? nullptr : e;
    break;
  }
  if (!win && firstAnd) {
    win = firstAnd;
    win->Left().Match(path, caps);
  }
  if (win) {
    out->Clear();
    win->Right().Expand(win->Left(), caps->Starts(), caps->Ends(), path.Text(), out);
  }
  return win;
}

void Lookups(int lines, int count) {
  PathMap m;
  BuildMap(lines, &m);
  std::vector<std::string> paths = MakePaths(count, lines / 2);
  StrBuf out;
  m.Check(MapLeft, "//x");  // builds the index outside the timing

  auto t0 = Clock::now();
  long mapped = 0;
  for (const std::string& p : paths) {
    StrPtr path(p.data(), static_cast<uint32_t>(p.size()));
    if (m.Check(MapLeft, path)) mapped++;
    m.Translate(MapLeft, path, &out);
  }
  double indexed = Seconds(t0) / count;

  // The linear scan gets a slice of the same paths, so that the larger maps
  // finish in reasonable time; results are compared path by path.
  int slice = std::min<int>(count, std::max(1000, 100000000 / (lines * 10)));
  if (getenv("MAP_BENCH_NO_LINEAR")) slice = 1;
  MapCaptures caps;
  StrBuf lin;
  long differ = 0;
  t0 = Clock::now();
  for (int i = 0; i < slice; i++) {
    StrPtr path(paths[i].data(), static_cast<uint32_t>(paths[i].size()));
    LinearTranslate(m, path, &caps, &lin);
    LinearTranslate(m, path, &caps, &lin);  // check and translate, as above
  }
  double linear = Seconds(t0) / slice;
  for (int i = 0; i < slice; i++) {
    StrPtr path(paths[i].data(), static_cast<uint32_t>(paths[i].size()));
    const PathMapEntry* a = LinearTranslate(m, path, &caps, &lin);
    const PathMapEntry* b = m.Translate(MapLeft, path, &out);
    if (a != b || (a && lin != out)) differ++;
  }
  std::printf("%6d lines: indexed %8.0f ns/path (%d paths, %ld mapped)  linear %10.0f ns/path "
              "(%d paths)  linear/indexed %7.1fx  differences %ld\n",
              m.Count(), indexed * 1e9, count, mapped, linear * 1e9, slice, linear / indexed,
              differ);
}

void Join(bool useIndex, bool bigFirst) {
  PathMap big;
  BuildMap(1000, &big);
  PathMap one;
  one.Insert("//depot/proj42/...", "//ws/...");
  MapJoinCounters() = MapJoinStats();
  MapJoinCounters().useIndex = useIndex;
  const int reps = 200;
  auto t0 = Clock::now();
  int lines = 0;
  for (int r = 0; r < reps; r++) {
    auto j = bigFirst ? PathMap::Join(big, MapLeft, one, MapLeft)
                      : PathMap::Join(one, MapLeft, big, MapLeft);
    lines = j->Count();
  }
  double per = Seconds(t0) / reps;
  std::printf("join %s %-9s: %4llu pairs looked at, %llu intersected (%llu steps), %d lines, "
              "%8.1f us per join\n",
              bigFirst ? "1000 x 1" : "1 x 1000", useIndex ? "indexed" : "unindexed",
              static_cast<unsigned long long>(MapJoinCounters().considered / reps),
              static_cast<unsigned long long>(MapJoinCounters().pairs / reps),
              static_cast<unsigned long long>(MapJoinCounters().steps / reps), lines, per * 1e6);
  MapJoinCounters().useIndex = true;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000000;
  if (count > 0) {
    std::printf("check + translate per path\n");
    for (int lines : {100, 1000, 10000}) Lookups(lines, count);
  }
  std::printf("\njoin of a 1,000-line map with a one-line map\n");
  for (bool bigFirst : {false, true}) {
    Join(false, bigFirst);
    Join(true, bigFirst);
  }
  return 0;
}
