/*
 * Decides whether two directory roots are the same, nested or apart. ResolveRoot first turns each
 * path into an absolute one without links, even if its tail does not exist yet. RelateRoots then
 * compares the two as text, and after that by device and inode, walking up the ancestors, to catch
 * directories reachable under two names.
 */
#include "app/rootcheck.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Empty parts are dropped, so "//a/b/" gives a and b; "." and ".." are kept for the caller.
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::string JoinAll(const std::vector<std::string>& c, size_t n) {
  std::string p;
  for (size_t i = 0; i < n; i++) p += "/" + c[i];
  return p.empty() ? "/" : p;
}

bool SameDir(const std::string& path, const struct stat& other) {
  struct stat st;
  // An inode number is unique only within its device, so both must match. A path that cannot be
  // read by stat counts as different.
  return ::stat(path.c_str(), &st) == 0 && st.st_dev == other.st_dev && st.st_ino == other.st_ino;
}

// True when a proper ancestor of the resolved path is the directory dir.
bool HasAncestor(const std::string& resolved, const struct stat& dir) {
  std::vector<std::string> c = Components(resolved);
  // Starts one component short, so the path itself is not tested: for /a/b/c it tries /a/b, /a and
  // /.
  for (size_t n = c.size(); n-- > 0;)
    if (SameDir(JoinAll(c, n), dir)) return true;
  return false;
}

bool Under(const std::string& inner, const std::string& outer) {
  if (outer == "/") return inner != "/";
  // The slash test keeps /srv/ab from counting as inside /srv/a.
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

}  // namespace

StrBuf ResolveRoot(const StrPtr& path) {
  std::string abs(path.Text(), path.Length());
  if (abs.empty() || abs[0] != '/') {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
    abs = std::string(cwd) + "/" + abs;
  }
  std::vector<std::string> c = Components(abs);
  // The longest prefix that resolves; the rest does not exist yet.
  std::vector<std::string> out;
  size_t k = c.size();
  // Drops one component at a time until realpath succeeds; k = 0 stands for "/".
  for (;; k--) {
    char real[PATH_MAX];
    if (::realpath(JoinAll(c, k).c_str(), real)) {
      out = Components(real);
      break;
    }
    if (k == 0) break;
  }
  // With only /data existing, /data/new/../x stops at k = 1: "new" is added, ".." removes it, and
  // the result is /data/x.
  for (size_t i = k; i < c.size(); i++) {
    if (c[i] == ".") continue;
    if (c[i] == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(c[i]);
  }
  return StrBuf(JoinAll(out, out.size()).c_str());
}

RootRelation RelateRoots(const StrPtr& source, const StrPtr& target) {
  std::string s(ResolveRoot(source).Text()), t(ResolveRoot(target).Text());
  if (s == t) return ROOTS_SAME;
  if (Under(t, s)) return TARGET_INSIDE;
  if (Under(s, t)) return TARGET_CONTAINS;
  struct stat sst, tst;
  // Text cannot show a bind mount, so identities are compared too. Ancestors of the target that do
  // not exist yet simply fail to match.
  if (::stat(s.c_str(), &sst) == 0 && S_ISDIR(sst.st_mode)) {
    if (SameDir(t, sst)) return ROOTS_SAME;
    if (HasAncestor(t, sst)) return TARGET_INSIDE;
  }
  if (::stat(t.c_str(), &tst) == 0 && S_ISDIR(tst.st_mode) && HasAncestor(s, tst))
    return TARGET_CONTAINS;
  return ROOTS_APART;
}
