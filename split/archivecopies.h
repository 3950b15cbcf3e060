// The copies of one depot file in the archive depots: the db.revbx records
// of the file //depot/a/f.c are those under any other first component,
// //arch/depot/a/f.c, //arch2/depot/a/f.c, ..., in the table's key order.
//
// Which records are copies is decided by the one-line include map
// "//*" + the file's path without its first character, under the split
// map's case mode: "*" stands for any first component (the empty one
// included, ///depot/a/f.c), and the rest of the file's path is a pattern
// like any other (a "..." or "*" in the name is a wildcard there). The
// stage reads only the key ranges that can hold records the map matches:
//
//   - it walks the distinct first components X of the table in key order
//     (the first record at or past "//", then past "//X/" and everything
//     below it by a seek to "//X0", "0" being the byte after "/");
//   - for each X it reads the records whose path is "//X" followed by the
//     file's path without its first "/" (all of them, the file's
//     revisions, when that is free of wildcards), or, when the rest of the
//     pattern holds a wildcard, those that begin with "//X" and the rest's
//     text before its first wildcard.
//
// In a case-folding root every case variant of a name sorts into one run
// (in case order 2 with the all-capitals spelling first), so a first
// component and the file's path are each one key range whatever their
// spelling; a seek goes to the capitals spelling. Keys are compared as the
// table compares them; nothing read from a record is made into a pattern,
// so a first component such as "a*b" or "%%1" is just bytes. Records whose
// path has no "/" after its first component cannot be copies and are read
// past; the walk ends at the first record that does not begin with "//".
//
// A split map that folds letter case over a root that orders keys by bytes
// would match case variants strewn over the table: then, as for a file
// path that does not begin with "//", every record beginning with "//" is
// read and checked.
#pragma once

#include "db/dbpipe.h"
#include "map/pathmap.h"
#include "support/strbuf.h"

class ArchiveCopies : public DbPipe {
 public:
  // table: the db.revbx table read in key order (a positionable stage).
  // field: its path field. caseMode: the split map's case mode.
  ArchiveCopies(DbPipePtr table, const char* field, int caseMode);
  ~ArchiveCopies() override;

  // Starts over with the copies of the depot file dfile.
  void Select(const StrPtr& dfile);
  bool Next(char* rec, Error* e) override;
  void Release() override { input_->Release(); }

  // The map of the current file.
  const PathMap& Map() const { return map_; }
  // Whether the current file's records are read by first component (false:
  // every record under "//").
  bool Narrowed() const { return narrowed_; }

 private:
  enum State { kDone, kStart, kWhole, kHead, kRange };
  // The stage's next read starts at the first record not below key.
  void SeekTo(const StrBuf& key);
  // Whether path is a copy.
  bool Copy(const StrPtr& path) const { return map_.Check(MapLeft, path) != nullptr; }
  // -1: path lies before the range of the current component, 0 inside it,
  // 1 past it.
  int Where(const StrPtr& path) const;

  DbPipePtr input_;
  int field_;
  int caseMode_;
  PathMap map_;
  bool narrowed_ = false;
  bool exact_ = false;  // the rest of the pattern is free of wildcards
  StrBuf tail_;         // the rest's text before its first wildcard ("/depot/a/f.c")
  StrBuf range_;        // "//X" + tail_ for the current component X
  StrBuf next_;         // "//X0": past everything below "//X/"
  int eqMode_ = 0;      // the key case mode that tells records of one range
  State state_ = kDone;
  char* probe_;
};
