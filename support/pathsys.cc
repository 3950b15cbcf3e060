/*
 * Builds and takes apart slash-separated paths by their text alone, without looking at the file
 * system, so symbolic links are not followed. Resolve uses ToParent for leading ".." components
 * and Join for the rest.
 */
#include "support/pathsys.h"

#include <cstring>

void PathSys::Join(const StrPtr& directory, const StrPtr& name) {
  // Cleared before the arguments are read, so neither of them may be this object.
  Clear();
  if (directory != "null" && directory.Length()) {
    Append(directory);
    if (directory.End()[-1] != '/') Extend('/');
  }
  Append(name);
}

void PathSys::Resolve(const StrPtr& root, const StrPtr& path) {
  if (path.Length() && path.Text()[0] == '/') {
    SetPath(path);
    return;
  }
  PathSys base(root);
  const char* p = path.Text();
  const char* e = path.End();
  while (p < e) {
    const char* s = static_cast<const char*>(std::memchr(p, '/', e - p));
    const char* compEnd = s ? s : e;
    StrPtr comp(p, static_cast<uint32_t>(compEnd - p));
    if (comp == "..") {
      base.ToParent();
    } else if (comp == "." || comp.Empty()) {
      // consumed
    } else {
      // The first ordinary name ends the scan: root "/a/b" with path "../c/../d" gives
      // "/a/c/../d".
      break;
    }
    p = s ? s + 1 : e;
  }
  Join(base, StrPtr(p, static_cast<uint32_t>(e - p)));
}

// Trailing slashes are ignored: "/a/b/" becomes "/a", "/a" becomes "/", and "a" becomes empty.
bool PathSys::ToParent() {
  uint32_t n = Length();
  while (n > 1 && Text()[n - 1] == '/') n--;
  const char* t = Text();
  uint32_t i = n;
  while (i > 0 && t[i - 1] != '/') i--;
  if (i == 0) {
    if (!n) return false;
    Clear();
    return true;
  }
  if (i == 1 && n == 1) return false;  // "/" has no parent
  // Drop the separator unless it is the root's.
  SetLength(i > 1 ? i - 1 : 1);
  return true;
}

StrPtr PathSys::Leaf() const {
  const char* t = Text();
  uint32_t n = Length();
  uint32_t i = n;
  while (i > 0 && t[i - 1] != '/') i--;
  return StrPtr(t + i, n - i);
}

bool PathSys::IsContained(const StrPtr& path) {
  if (!path.Length() || path.Text()[0] == '/') return false;
  const char* p = path.Text();
  const char* e = path.End();
  while (p <= e) {
    const char* s = static_cast<const char*>(std::memchr(p, '/', e - p));
    const char* compEnd = s ? s : e;
    // Only a whole component counts: "a/../b" is refused, while "..a" is accepted.
    if (compEnd - p == 2 && p[0] == '.' && p[1] == '.') return false;
    if (!s) break;
    p = s + 1;
  }
  return true;
}
