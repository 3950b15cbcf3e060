/*
 * Reduces one side of a map to a few literal prefixes by walking the index's sorted lines, folding
 * each into the current group or starting a new one. A finished group is copied into one shared
 * buffer, with its offset, length and flag kept beside it. Lines are compared with the current
 * group alone, so the result relies on the index's order.
 */
#include "map/mapstrings.h"

#include "map/mapindex.h"
#include "map/pathmap.h"
#include "support/debug.h"

void MapStrings::Build(const PathMap& map, int side) {
  text_.Clear();
  items_.clear();
  side &= 1;
  const MapIndex& idx = map.Index(side);
  fold_ = idx.Fold();
  const bool trace = DebugLevel(DT_MAP) >= 3;
  // Null means no group yet; a line that starts with a wildcard makes a real group of length 0,
  // which then absorbs every later line.
  const char* group = nullptr;  // text of the current group's prefix
  int groupLen = 0;
  bool groupSubdirs = false;
  auto emit = [&]() {
    items_.push_back(Item{text_.Length(), static_cast<uint32_t>(groupLen), groupSubdirs});
    text_.Append(group, static_cast<uint32_t>(groupLen));
    text_.Extend('\0');  // so that Get(i).Text() is a C string too
  };
  for (const PathMapEntry* e : idx.Sorted()) {
    if (e->Type() == MapExclude) continue;
    const PathHalf& h = e->Half(side);
    const int fixed = h.FixedLen();
    const bool subdirs = h.SubdirAfterPrefix();
    int common = 0;
    if (group) {
      while (common < groupLen && common < fixed &&
             MapCharEq(fold_, group[common], h.Text()[common])) {
        common++;
      }
    }
    if (trace) DebugPrintf("MapStrings: %s match %d fixed %d\n", h.Text().Text(), common, fixed);
    // The group's string is a prefix of this line's, so "//a/b" absorbs "//a/bc" (common 5) and
    // only the flag can change.
    if (group && common == groupLen) {
      groupSubdirs = groupSubdirs || subdirs;
      continue;
    }
    bool merge = false;
    if (group) {
      // A prefix no longer than the common part covers the whole group.
      merge = fixed <= common;
      if (!merge) emit();
    }
    group = h.Text().Text();
    groupLen = fixed;
    groupSubdirs = (merge && groupSubdirs) || subdirs;
  }
  if (group) emit();
  if (trace) {
    DebugPrintf("strings for map:\n");
    for (int i = 0; i < Count(); i++) {
      StrPtr s = Get(i);
      DebugPrintf("\t-> %d: %.*s (%d)\n", i, static_cast<int>(s.Length()), s.Text(),
                  HasSubdirs(i) ? 1 : 0);
    }
  }
}
