// Local path names (POSIX).
#pragma once

#include "support/strbuf.h"

class PathSys : public StrBuf {
 public:
  PathSys() = default;
  PathSys(const StrPtr& p) : StrBuf(p) {}  // NOLINT

  void SetPath(const StrPtr& p) { StrBuf::Set(p); }
  // directory + "/" + name, without doubling a "/" the directory ends with.
  // The directory "null" stands for no directory.
  void Join(const StrPtr& directory, const StrPtr& name);
  // The absolute form of path: an absolute path as is, a relative one
  // appended to root after consuming its leading "." and ".." components.
  void Resolve(const StrPtr& root, const StrPtr& path);
  // Drops the last component; false when there is none to drop.
  bool ToParent();
  // The last component.
  StrPtr Leaf() const;
  bool IsAbsolute() const { return Length() && Text()[0] == '/'; }
  // True when path stays below its starting point: relative, with no ".."
  // component. Used to keep names read from records inside a root.
  static bool IsContained(const StrPtr& path);
};
