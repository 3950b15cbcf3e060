// The split map: which depot paths a split extracts.
//
// Loading reads the file named by -m (see splitmapline.h for the line forms)
// into a one-sided PathMap (paths on the left, empty right side; include or
// exclude lines) and the sorted list of the distinct depot names the lines
// mention. The map is never changed after loading.
#pragma once

#include <memory>

#include "db/dbarray.h"
#include "db/dbrecord.h"
#include "map/pathmap.h"
#include "support/filesys.h"
#include "support/error.h"
#include "support/strbuf.h"

class SplitMap {
 public:
  SplitMap();
  ~SplitMap();
  SplitMap(const SplitMap&) = delete;
  SplitMap& operator=(const SplitMap&) = delete;

  // Reads and parses the file. Stops at the first bad line (the map is then
  // partly filled and e fails). Does nothing when e already fails.
  void Load(const StrPtr& path, Error* e);
  // Reads and parses the file as Load does, for a check of several maps
  // made before any of them is used: every bad line is reported, naming
  // the file ("Bad mapping on line N of split map 'F'"), and nothing is
  // printed. Does nothing when e already fails.
  void Check(const StrPtr& path, Error* e);

  const StrPtr& Path() const { return path_; }
  // The map, for the stages that select records by a depot-file field.
  const PathMap& Map() const { return map_; }

  // The distinct depot names, sorted under the process case mode.
  int DepotCount() const { return depots_.Count(); }
  StrPtr Depot(int i) const;

  int LineCount() const { return map_.Count(); }
  // Line i as a one-line include map (whatever its own type); line 0 is the
  // last line of the file.
  std::unique_ptr<PathMap> LineMap(int i) const;
  // The path of line i, counted like LineMap.
  StrPtr LinePath(int i) const;

  // Whether the map maps path (the newest matching line is not an exclude).
  bool Maps(const StrPtr& path) const { return map_.Check(MapLeft, path) != nullptr; }
  // Whether the map selects any part of a depot path pattern: their join
  // holds a line that is not an exclude, whether or not a newer exclude
  // hides it (an archive mapping a lazy copy needs may lie under one).
  bool Intersects(const StrPtr& pattern) const { return PathMap::Intersects(map_, MapLeft, pattern); }
  // Whether the map selects a path that a pattern line names (a view,
  // review, protection or trigger line): joined with the map, the pattern
  // maps some path. The map's excludes count, so a line wholly under one
  // selects nothing. A join too costly to compute (dozens of wildcards)
  // counts as selecting: keeping a line loses nothing, dropping it might.
  bool SelectsAnyPath(const StrPtr& pattern) const;
  // The same for a whole view on a side, whose own excludes count too. A
  // join that gives up is decided line by line, so that one costly line
  // cannot drop a domain.
  bool SelectsAnyPath(const PathMap& view, int side) const;

 private:
  void Read(const StrPtr& path, bool everyBadLine, Error* e);
  void ParseLines(FileSys* f, bool everyBadLine, Error* e);

  StrBuf path_;
  PathMap map_;
  DbRecord domainLayout_;  // "DmtDomain": one field, "DOname"
  DbArray depots_;
  std::vector<StrBuf> linePaths_;  // in file order
};
