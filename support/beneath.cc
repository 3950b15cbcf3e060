#include "support/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <string>

#include "support/faultfs.h"

namespace {

int rootFd = -1;
std::string givenRoot, realRoot;  // absolute, without "." or empty components
bool walkOnly = false;
bool haveOpenat2 = true;  // until the kernel says it lacks it

// The path without empty and "." components; ".." components stay.
std::string Normal(const std::string& path) {
  std::string out;
  size_t i = 0;
  while (i < path.size()) {
    size_t end = path.find('/', i);
    if (end == std::string::npos) end = path.size();
    std::string comp = path.substr(i, end - i);
    if (!comp.empty() && comp != ".") out += "/" + comp;
    i = end + 1;
  }
  return out.empty() ? "/" : out;
}

std::string Absolute(const char* path) {
  if (path[0] == '/') return Normal(path);
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return std::string();
  return Normal(std::string(cwd) + "/" + path);
}

// True, with *rel the rest of the path, when path lies below the root.
bool Below(const char* path, std::string* rel) {
  if (rootFd < 0 || !path || !*path) return false;
  std::string abs = Absolute(path);
  for (const std::string* root : {&givenRoot, &realRoot}) {
    const std::string& r = *root;
    if (r.empty() || r == "/") continue;
    if (abs.size() > r.size() + 1 && abs.compare(0, r.size(), r) == 0 && abs[r.size()] == '/') {
      *rel = abs.substr(r.size() + 1);
      return true;
    }
  }
  return false;
}

// A descriptor (O_PATH) of the directory rel below the root, reached
// without following a link or climbing out; -1 with errno.
int OpenDir(const std::string& rel) {
  if (rel.empty()) return ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  if (haveOpenat2 && !walkOnly) {
    struct open_how how = {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    long fd = ::syscall(SYS_openat2, rootFd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS && errno != E2BIG && errno != EPERM) return -1;
    if (errno == ENOSYS) haveOpenat2 = false;
  }
  int cur = ::fcntl(rootFd, F_DUPFD_CLOEXEC, 0);
  size_t i = 0;
  while (cur >= 0 && i < rel.size()) {
    size_t end = rel.find('/', i);
    if (end == std::string::npos) end = rel.size();
    std::string comp = rel.substr(i, end - i);
    i = end + 1;
    if (comp.empty() || comp == ".") continue;
    int err = 0;
    int next = -1;
    if (comp == "..") {
      err = EXDEV;
    } else {
      next = ::openat(cur, comp.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      err = errno;
      struct stat st;
      if (next < 0 && err == ENOTDIR && ::fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        err = ELOOP;
    }
    ::close(cur);
    cur = next;
    if (cur < 0) errno = err;
  }
  return cur;
}

// The directory of the last call, kept per thread: the archive copy
// creates a temporary in a directory and renames it there, file after
// file of one directory, and resolving the directory once saves two
// openat2 and three close calls per file. The descriptor was reached as
// every other (from the root, no link followed, nothing climbed).
//
// A directory swapped for a link, or moved, after it was kept: the
// descriptor still names the directory that was reached below the root,
// wherever it now is, so the writes go into that directory and never
// through the link. (Without the cache, a swap just before a call fails
// it with ELOOP; a swap just after it leaves the file in the moved
// directory all the same.)
//
// What this process does that could make a kept path name another
// directory (a rename of a directory, an rmdir, a new root) bumps the
// generation, and every thread resolves its next directory afresh.
std::atomic<uint64_t> dirGeneration{1};

struct KeptDir {
  std::string rel;
  int fd = -1;
  uint64_t generation = 0;
  int inUse = 0;  // calls that hold fd now (a rename holds two directories)
  void Drop() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    rel.clear();
  }
  ~KeptDir() { Drop(); }
};
thread_local KeptDir keptDir;

// A directory for one call: the kept one, or one opened for it.
class DirRef {
 public:
  explicit DirRef(const std::string& rel) {
    KeptDir& k = keptDir;
    uint64_t gen = dirGeneration.load(std::memory_order_acquire);
    if (k.fd >= 0 && k.generation == gen && k.rel == rel) {
      fd_ = k.fd;
      k.inUse++;
      kept_ = true;
      return;
    }
    fd_ = OpenDir(rel);
    if (fd_ < 0 || k.inUse > 0) return;  // the kept one is held: this one is the call's own
    k.Drop();
    k.rel = rel;
    k.fd = fd_;
    k.generation = gen;
    k.inUse = 1;
    kept_ = true;
  }
  ~DirRef() {
    int err = errno;
    if (kept_) keptDir.inUse--;
    else if (fd_ >= 0) ::close(fd_);
    errno = err;
  }
  DirRef(const DirRef&) = delete;
  DirRef& operator=(const DirRef&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool kept_ = false;
};

void ForgetDirs() {
  dirGeneration.fetch_add(1, std::memory_order_acq_rel);
  if (keptDir.inUse == 0) keptDir.Drop();
}

// Runs op(dirfd, leaf) on the parent of rel, keeping op's errno.
template <typename Op>
int AtParent(const std::string& rel, Op op) {
  size_t slash = rel.rfind('/');
  std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    errno = EXDEV;
    return -1;
  }
  DirRef dir(slash == std::string::npos ? std::string() : rel.substr(0, slash));
  if (dir.fd() < 0) return -1;
  return op(dir.fd(), leaf.c_str());
}

// A descriptor of the file rel, opened without following a link, for a
// change of its mode or times.
int OpenForChange(const std::string& rel) {
  return AtParent(rel, [](int dir, const char* leaf) {
    return ::openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  });
}

}  // namespace

bool SetWriteRoot(const StrPtr& root) {
  ClearWriteRoot();
  std::string text(root.Text(), root.Length());
  int fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  char real[PATH_MAX];
  givenRoot = Absolute(text.c_str());
  realRoot = ::realpath(text.c_str(), real) ? Normal(real) : std::string();
  rootFd = fd;
  ForgetDirs();
  return true;
}

void ClearWriteRoot() {
  ForgetDirs();
  if (rootFd >= 0) ::close(rootFd);
  rootFd = -1;
  givenRoot.clear();
  realRoot.clear();
}

void WriteRootWalkOnly(bool on) { walkOnly = on; }

int WriteOpen(const char* path, int flags, mode_t mode) {
  // The gap between the checks of a path and its open, for the tests.
  GapPoint(path);
  std::string rel;
  if (!Below(path, &rel)) return ::open(path, flags, mode);
  return AtParent(rel, [&](int dir, const char* leaf) { return ::openat(dir, leaf, flags | O_NOFOLLOW, mode); });
}

int WriteMkdir(const char* path, mode_t mode) {
  std::string rel;
  if (!Below(path, &rel)) return FaultMkdir(path, mode);
  return AtParent(rel, [&](int dir, const char* leaf) { return FaultMkdirat(dir, leaf, mode); });
}

int WriteRename(const char* from, const char* to) {
  std::string a, b;
  if (!Below(from, &a) || !Below(to, &b)) {
    int r = FaultRename(from, to);
    int err = errno;
    ForgetDirs();  // a directory may have moved into or out of the root
    errno = err;
    return r;
  }
  return AtParent(a, [&](int fromDir, const char* fromLeaf) {
    return AtParent(b, [&](int toDir, const char* toLeaf) {
      int r = FaultRenameat(fromDir, fromLeaf, toDir, toLeaf);
      // A directory that moved: a kept path may name another one now.
      struct stat st;
      int err = errno;
      if (r == 0 && (::fstatat(toDir, toLeaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)))
        ForgetDirs();
      errno = err;
      return r;
    });
  });
}

int WriteUnlink(const char* path) {
  std::string rel;
  if (!Below(path, &rel)) return ::unlink(path);
  return AtParent(rel, [](int dir, const char* leaf) { return ::unlinkat(dir, leaf, 0); });
}

int WriteRmdir(const char* path) {
  std::string rel;
  if (!Below(path, &rel)) return ::rmdir(path);
  int r = AtParent(rel, [](int dir, const char* leaf) { return ::unlinkat(dir, leaf, AT_REMOVEDIR); });
  int err = errno;
  ForgetDirs();
  errno = err;
  return r;
}

int WriteChmod(const char* path, mode_t mode) {
  std::string rel;
  if (!Below(path, &rel)) return ::chmod(path, mode);
  int fd = OpenForChange(rel);
  if (fd < 0) return -1;
  int r = ::fchmod(fd, mode);
  int err = errno;
  ::close(fd);
  errno = err;
  return r;
}

int WriteUtimes(const char* path, const struct timeval times[2]) {
  std::string rel;
  if (!Below(path, &rel)) return ::utimes(path, times);
  int fd = OpenForChange(rel);
  if (fd < 0) return -1;
  int r = ::futimes(fd, times);
  int err = errno;
  ::close(fd);
  errno = err;
  return r;
}
