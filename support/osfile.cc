/*
 * Wraps one file descriptor for reads and writes at explicit offsets, and for a lock shared
 * between processes. Open must succeed before the other calls, since they pass the descriptor on
 * unchecked. Failures go into the caller's Error with the stored path, so the message names the
 * file. The lock lives on the same descriptor as the data, so closing the file also gives up the
 * lock.
 */
#include "support/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>

#include "support/beneath.h"
#include "support/faultfs.h"
#include "support/tunables.h"

OsFile::~OsFile() { Close(); }

void OsFile::Open(const StrPtr& path, bool write, bool create, Error* e) {
  // Reopening drops the earlier descriptor, and with it a lock held through it.
  Close();
  if (create) KillPoint();
  path_.Set(path);
  int flags = (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | (create ? O_CREAT : 0);
  fd_ = write || create ? WriteOpen(path_.Text(), flags, 0600) : ::open(path_.Text(), flags, 0600);
  if (fd_ < 0) e->AddSystemError(write ? "open for read/write" : "open for read", path_);
}

void OsFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  // The reset makes a second Close, or the destructor after Close, do nothing.
  fd_ = -1;
}

int64_t OsFile::ReadAt(int64_t offset, void* buf, size_t n, Error* e) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      e->AddSystemError("read", path_);
      return -1;
    }
    // Zero means end of file: with 100 bytes left and n = 160, the loop ends with done = 100,
    // which is no error.
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return static_cast<int64_t>(done);
}

void OsFile::WriteAt(int64_t offset, const void* buf, size_t n, Error* e) {
  KillPoint();
  size_t done = 0;
  while (done < n) {
    ssize_t r = FaultPwrite(fd_, static_cast<const char*>(buf) + done, n - done, offset + static_cast<int64_t>(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A zero return sets no errno, so one is supplied for the system error text.
      if (r == 0) errno = ENOSPC;
      e->AddSystemError("write", path_);
      return;
    }
    done += static_cast<size_t>(r);
  }
  // The excess is not carried over: with a threshold of 1000, two writes of 600 reach 1200, start
  // the write-out and count again from 0.
  if (behindEvery_ && (sinceBehind_ += n) >= behindEvery_) {
    sinceBehind_ = 0;
    // Advice: a failure here shows again at the Sync that matters.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
  }
}

int64_t OsFile::Size(Error* e) {
  struct stat st;
  if (::fstat(fd_, &st) < 0) {
    e->AddSystemError("stat", path_);
    return -1;
  }
  return st.st_size;
}

void OsFile::Truncate(int64_t length, Error* e) {
  KillPoint();
  if (::ftruncate(fd_, length) < 0) e->AddSystemError("truncate", path_);
}

void OsFile::Sync(Error* e) {
  if (FaultFsync(fd_) < 0) e->AddSystemError("fsync", path_);
}

static void SleepMs(int ms) {
  struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  // nanosleep stores the time left in ts, so an interrupted sleep resumes rather than starting
  // over.
  while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
}

int OsFile::Lock(LockMode mode, Error* e, LockCallback cb, void* context) {
  struct flock fl = {};
  fl.l_whence = SEEK_SET;
  fl.l_start = LLONG_MAX;  // the highest offset: never overlaps data
  fl.l_len = 1;
  fl.l_pid = 0;  // required for open-file-description locks
  switch (mode) {
    case LOCK_UNLOCK: fl.l_type = F_UNLCK; break;
    case LOCK_SHARED_WAIT:
    case LOCK_SHARED_TRY: fl.l_type = F_RDLCK; break;
    default: fl.l_type = F_WRLCK; break;
  }
  if (mode == LOCK_UNLOCK) {
    if (::fcntl(fd_, F_OFD_SETLK, &fl) < 0) {
      e->AddSystemError("unlock", path_);
      return -1;
    }
    return 0;
  }
  bool wait = mode == LOCK_SHARED_WAIT || mode == LOCK_EXCLUSIVE_WAIT;
  if (wait && !cb) {
    while (::fcntl(fd_, F_OFD_SETLKW, &fl) < 0) {
      if (errno == EINTR) continue;
      e->AddSystemError("lock", path_);
      return -1;
    }
    return 0;
  }
  // Try, or wait in slices of filesys.lockdelay milliseconds and ask the
  // callback each time filesys.locktimeout has passed.
  int slice = Tune("filesys.lockdelay");
  int timeout = Tune("filesys.locktimeout");
  int waited = 0;
  for (;;) {
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return 0;
    // These three mean "not granted now"; a try returns 1 for them, a wait goes round again.
    if (errno != EAGAIN && errno != EACCES && errno != EINTR) {
      e->AddSystemError("lock", path_);
      return -1;
    }
    if (!wait) return 1;
    SleepMs(slice);
    // Counts nominal sleep, not measured time: a slice of 30 and a timeout of 100 reach the
    // callback after four sleeps, at 120.
    waited += slice;
    if (waited >= timeout) {
      waited = 0;
      if (!cb(context)) return 1;
    }
  }
}
