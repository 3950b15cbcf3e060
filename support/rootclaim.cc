#include "support/rootclaim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/beneath.h"
#include "support/faultfs.h"
#include "support/stopsignal.h"
#include "support/tunables.h"

namespace {

RootClaim* active = nullptr;  // the claim of this process, for the exit handler
bool handlerSet = false;

StrBuf Join(const StrPtr& dir, const char* leaf) {
  StrBuf p(dir);
  if (p.Length() && p.End()[-1] != '/') p.Extend('/');
  p.Append(leaf);
  return p;
}

// Syncs a directory's entries (a created or removed name). Returns false
// with errno set when the sync failed. A directory that cannot be opened
// for reading, or a file system that does not sync directories (EINVAL),
// leaves nothing to do.
bool SyncDir(const StrPtr& dir) {
  int fd = ::open(dir.Text(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;
  int r = FaultFsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return r == 0 || err == EINVAL;
}

// "karvex process 123 on host", or "process 123" when the marker is empty.
// True for the marker or the program of a karvex run (not karvex-db's):
// its run can be resumed.
bool notResumable = false;  // RootClaim::NotResumable was called
bool Resumable(const StrPtr& who) { return !notResumable && (who == "karvex" || who.StartsWith("karvex ")); }

StrBuf Holder(const RootMark& m) {
  if (!m.who.Empty()) return m.who;
  StrBuf h;
  if (m.holder) h << "process " << static_cast<long>(m.holder);
  else h << "an earlier run";
  return h;
}

}  // namespace

RootClaim::RootClaim(const char* program) : program_(program) {}

RootClaim::~RootClaim() {
  EndOfProcess();
  if (active == this) active = nullptr;
}

RootMark RootClaim::Inspect(const StrPtr& root) {
  RootMark m;
  StrBuf path = Join(root, kFileName);
  // An empty marker is most often one being made (its writer creates it,
  // then locks and fills it): look again for a while.
  for (int tries = 0;; tries++) {
    m = RootMark();
    int fd = ::open(path.Text(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      // No marker where the root or a directory above it is not a
      // directory (a file named as the target), or where its name is
      // longer than the system takes: the claim says so. Any other
      // failure (a marker that cannot be read) counts as a marker.
      m.present = errno != ENOENT && errno != ENOTDIR && errno != ENAMETOOLONG;
      return m;
    }
    m.present = true;
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) m.holder = fl.l_pid;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      ssize_t end = 0;
      while (end < n && buf[end] != '\n') end++;
      m.who.Set(StrPtr(buf, static_cast<uint32_t>(end)));
    }
    if (!m.who.Empty() || tries >= 50) return m;
    ::usleep(10000);
  }
}

bool RootClaim::Marked(const StrPtr& root, Error* e) {
  RootMark m = Inspect(root);
  if (!m.present) return false;
  e->Add(m.holder ? MsgClaim::Busy : Resumable(m.who) ? MsgClaim::LeftIncompleteResumable : MsgClaim::LeftIncomplete)
      << root << Holder(m);
  return true;
}

bool RootClaim::Claim(const StrPtr& root, Error* e) {
  if (e->IsFailure()) return false;
  root_.Set(root);
  path_ = Join(root, kFileName);

  // The root and its missing parents, each remembered when made here.
  for (uint32_t i = 1; i <= root.Length(); i++) {
    if (i < root.Length() && root[i] != '/') continue;
    if (root[i - 1] == '/') continue;
    StrBuf dir(StrPtr(root.Text(), i));
    struct stat st;
    if (::stat(dir.Text(), &st) == 0) {
      if (i == root.Length() && !S_ISDIR(st.st_mode)) {
        e->AddSystemError(ENOTDIR, "mkdir", root);
        Undo();
        return false;
      }
      continue;
    }
    if (FaultMkdir(dir.Text(), 0777) == 0) {
      made_.push_back(dir);
    } else if (errno != EEXIST) {
      e->AddSystemError("mkdir", dir);
      Undo();
      return false;
    }
  }

  // Every later write below the root is reached from a descriptor of it
  // (support/beneath.h).
  if (!SetWriteRoot(root)) {
    e->AddSystemError("open", root);
    Undo();
    return false;
  }
  for (int tries = 0;; tries++) {
    fd_ = ::open(path_.Text(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ >= 0) break;
    if (errno != EEXIST) {
      e->AddSystemError("open for write", path_);
      Undo();
      return false;
    }
    if (!Marked(root, e) && tries < 3) continue;  // its writer just finished: try again
    if (!e->IsFailure()) e->Add(MsgClaim::LeftIncomplete) << root << "an earlier run";
    refused_ = true;
    Undo();
    return false;
  }

  // Nobody else ever locks a marker it did not create, so this lock is ours
  // unless the system refuses locks altogether.
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_SETLK, &fl) != 0) {
    e->AddSystemError("lock", path_);
    Undo();
    return false;
  }
  StrBuf text;
  char host[256] = "";
  ::gethostname(host, sizeof host - 1);
  char when[32] = "";
  std::time_t now = std::time(nullptr);
  struct tm utc;
  if (gmtime_r(&now, &utc)) std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &utc);
  text << program_ << " process " << static_cast<long>(::getpid()) << " on " << host << "\n"
       << "started " << when << "\n"
       << "This root is incomplete until that process removes this file.\n"
       << record_;
  ssize_t wrote = FaultWrite(fd_, text.Text(), text.Length());
  if (wrote != static_cast<ssize_t>(text.Length())) {
    // A short write is what a full disk gives.
    if (wrote >= 0) e->AddSystemError(ENOSPC, "write", path_);
    else e->AddSystemError("write", path_);
    Undo();
    return false;
  }
  // The marker must be on the disk before anything it guards is written:
  // a claim whose marker might be lost is no claim.
  if (!Tune("dbopen.nofsync")) {
    if (FaultFsync(fd_) != 0) {
      e->AddSystemError("fsync", path_);
      Undo();
      return false;
    }
    if (!SyncDir(root)) {
      e->AddSystemError("fsync", root);
      Undo();
      return false;
    }
  }
  state_ = kClaimed;
  active = this;
  if (!handlerSet) {
    handlerSet = true;
    std::atexit(AtExit);
  }
  return true;
}

bool RootClaim::Resume(const StrPtr& root, Error* e) {
  if (e->IsFailure()) return false;
  root_.Set(root);
  path_ = Join(root, kFileName);
  fd_ = ::open(path_.Text(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd_ < 0) {
    if (errno != ENOENT) {
      e->AddSystemError("open for write", path_);
      return false;
    }
    refused_ = true;
    e->Add(MsgClaim::NotMarked) << root;
    return false;
  }
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd_, F_SETLK, &fl) != 0) {
    int err = errno;
    ::close(fd_);
    fd_ = -1;
    if (err != EAGAIN && err != EACCES) {
      e->AddSystemError(err, "lock", path_);
      return false;
    }
    refused_ = true;
    if (!Marked(root, e)) e->Add(MsgClaim::Busy) << root << "another process";
    return false;
  }
  // A last line without its newline is what a crash in the middle of an
  // append leaves: cut off, so that the next append starts a line.
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    e->AddSystemError("stat", path_);
    Abandon();
    return false;
  }
  off_t end = st.st_size;
  char c = 0;
  while (end > 0 && ::pread(fd_, &c, 1, end - 1) == 1 && c != '\n') end--;
  if (end != st.st_size && ::ftruncate(fd_, end) != 0) {
    e->AddSystemError("truncate", path_);
    Abandon();
    return false;
  }
  if (!SetWriteRoot(root)) {
    e->AddSystemError("open", root);
    Abandon();
    return false;
  }
  state_ = kWriting;
  active = this;
  if (!handlerSet) {
    handlerSet = true;
    std::atexit(AtExit);
  }
  SetStopTarget(&root_);
  return true;
}

void RootClaim::Abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ClearWriteRoot();
  SetStopTarget(nullptr);
  state_ = kNone;
}

off_t RootClaim::MarkerSize() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

void RootClaim::Append(const StrPtr& lines, Error* e) {
  if (e->IsFailure()) return;
  if (fd_ < 0) {
    e->AddSystemError(EBADF, "write", path_);
    return;
  }
  off_t at = MarkerSize();
  const char* p = lines.Text();
  size_t left = lines.Length();
  while (left > 0) {
    ssize_t n = FaultPwrite(fd_, p, left, at);
    if (n <= 0) {
      // A short write is what a full disk gives.
      if (n == 0) e->AddSystemError(ENOSPC, "write", path_);
      else e->AddSystemError("write", path_);
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
    at += n;
  }
  if (!Tune("dbopen.nofsync") && FaultFsync(fd_) != 0) e->AddSystemError("fsync", path_);
}

void RootClaim::SyncRoot(Error* e) {
  if (e->IsFailure() || Tune("dbopen.nofsync") || fd_ < 0) return;
  if (FaultSyncfs(fd_) != 0) e->AddSystemError("syncfs", root_);
}

void RootClaim::MarkWriting() {
  if (state_ != kClaimed) return;
  state_ = kWriting;
  SetStopTarget(&root_);
  StopPoint("writing");
}

void RootClaim::Finish(Error* e) {
  if (state_ != kClaimed && state_ != kWriting) return;
  if (e->IsFailure()) return;
  bool sync = !Tune("dbopen.nofsync");
  // Every file written below the root reaches the disk before the mark goes.
  if (sync && FaultSyncfs(fd_) != 0) {
    e->AddSystemError("syncfs", root_);
    return;
  }
  if (::unlink(path_.Text()) != 0) {
    e->AddSystemError("unlink", path_);
    return;
  }
  // A failed sync of the directory can only bring the marker back after a
  // crash, which errs on the safe side.
  if (sync) SyncDir(root_);
  ::close(fd_);
  fd_ = -1;
  state_ = kFinished;
  made_.clear();
  SetStopTarget(nullptr);
}

void RootClaim::NotResumable() { notResumable = true; }

void RootClaim::Release() {
  if (state_ == kClaimed) Undo();
}

void RootClaim::Fail(Error* e) {
  if (state_ == kWriting) {
    e->Add(Resumable(StrPtr(program_)) ? MsgClaim::StoppedIncompleteResumable : MsgClaim::StoppedIncomplete)
        << root_ << program_;
    if (!Tune("dbopen.nofsync")) FaultFsync(fd_);
    ::close(fd_);
    fd_ = -1;
    state_ = kFinished;
  } else {
    Release();
  }
}

void RootClaim::Undo() {
  if (fd_ >= 0) {
    // Removed while still locked: a waiting writer never sees it unlocked.
    if (state_ == kClaimed || state_ == kNone) ::unlink(path_.Text());
    ::close(fd_);
    fd_ = -1;
  }
  ClearWriteRoot();
  // Innermost first; a directory that is no longer empty stays.
  for (size_t i = made_.size(); i-- > 0;) ::rmdir(made_[i].Text());
  made_.clear();
  state_ = kNone;
}

void RootClaim::EndOfProcess() {
  if (state_ == kClaimed) {
    Undo();
  } else if (state_ == kWriting) {
    // The marker stays; its lock goes with the process. A stop by a
    // signal has said so already, naming the root.
    if (!Tune("dbopen.nofsync")) FaultFsync(fd_);
    if (!StopReported()) {
      Error n;
      n.Add(Resumable(StrPtr(program_)) ? MsgClaim::StoppedIncompleteResumable : MsgClaim::StoppedIncomplete)
          << root_ << program_;
      std::fflush(stdout);
      Reporter().Report(&n, REPORT_HEADER | REPORT_HOOK);
    }
    ::close(fd_);
    fd_ = -1;
    state_ = kFinished;
  }
}

void RootClaim::AtExit() {
  if (active) active->EndOfProcess();
}
