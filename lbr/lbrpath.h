// Local paths built from record fields.
//
// Archive names (lbrFile), revision names (lbrRev), depot names and depot
// maps come from the tables of a root; a careless or hostile root can hold
// anything there. Every local path this program builds from such a field
// goes through this check before a file or directory is opened, made or
// renamed, and a path that fails it is never touched:
//
//   - a name taken from a record holds no NUL byte and has no empty, "."
//     or ".." component (an empty or "." component would alias another
//     name, a ".." one climbs out of its directory); it is relative unless
//     the caller allows an absolute name (a source depot map may name an
//     archive tree of its own); a name that must be one file name (lbrRev
//     in "<path>,d/<lbrRev>") holds no "/" either;
//   - the full path lies inside its root: it begins with the root and a
//     "/", and the rest obeys the rules above;
//   - in the tree this program writes (the target), no existing component
//     below the root, the last one included, is a symbolic link, so no
//     read or write is redirected out of the tree. The root itself is the
//     user's choice and is not inspected.
//
// A refusal adds "%field% '%value%' gives the path '%path%', which
// %reason%; refused." naming the record field, its value and the path.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

enum LbrPathForm {
  LBRPATH_RELATIVE = 0,  // a relative path of one or more components
  LBRPATH_ONE = 1,       // exactly one file name: no "/"
  LBRPATH_ABSOLUTE = 2,  // an absolute path is allowed too
  LBRPATH_DEPOT = 4,     // depot syntax: "//" then a relative path
};

// The directories of a written tree that a walk below its root found to be
// real directories, remembered between walks so that files in one
// directory, which come one after another, do not look at its components
// again. Only for a tree this process has claimed for itself (the target
// of a run, marked and locked): nobody else makes a link in it meanwhile,
// and this program never puts one there. It holds one directory, every
// component of which was seen as a directory, never a link.
class LbrWalkedDirs {
 public:
  void Forget() { dir_.Clear(); }

 private:
  friend class LbrPath;
  StrBuf dir_;
};

class LbrPath {
 public:
  // Checks name, the value of field, in the given form (LbrPathForm bits).
  static bool CheckName(const char* field, const StrPtr& name, int form, Error* e);
  // Checks that path, built from value of field, lies inside root and,
  // with noLinks, passes through no symbolic link below root. An empty
  // root only checks path itself (absolute allowed).
  static bool CheckInside(const char* field, const StrPtr& value, const StrPtr& root,
                          const StrPtr& path, bool noLinks, Error* e);
  // The same, where walked (when not null, with noLinks) skips the
  // components it remembers and remembers those this walk finds to be
  // directories.
  static bool CheckInside(const char* field, const StrPtr& value, const StrPtr& root,
                          const StrPtr& path, bool noLinks, LbrWalkedDirs* walked, Error* e);
  // The first reason the rules refuse name, or nullptr when they accept it.
  static const char* Fault(const StrPtr& name, int form);
  // The first existing symbolic link among the components of path below
  // root (the last component included) into *link; false when none.
  static bool LinkBelow(const StrPtr& root, const StrPtr& path, StrBuf* link,
                        LbrWalkedDirs* walked = nullptr);
};
