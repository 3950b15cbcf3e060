// A file opened for positioned I/O, with the whole-file lock that table files
// take between processes.
//
// The lock is a one-byte range lock at the highest offset a file can have, so
// that it never overlaps data. It is an open-file-description lock: it belongs
// to this OsFile (not to the process), so two OsFiles of one process on the
// same file contend like two processes do, and closing one does not drop the
// other's lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "support/error.h"
#include "support/strbuf.h"


class OsFile {
 public:
  enum LockMode {
    LOCK_UNLOCK = 0,
    LOCK_SHARED_WAIT = 1,
    LOCK_EXCLUSIVE_WAIT = 2,
    LOCK_SHARED_TRY = 3,
    LOCK_EXCLUSIVE_TRY = 4,
  };
  // Called after each wait slice that timed out; return false to give up.
  using LockCallback = bool (*)(void* context);

  OsFile() = default;
  OsFile(const OsFile&) = delete;
  OsFile& operator=(const OsFile&) = delete;
  ~OsFile();

  // Opens for reading, or for reading and writing; with create, a missing
  // file is created (mode 0600 before the caller's permission step). Reports
  // "open for read" or "open for read/write" failures.
  void Open(const StrPtr& path, bool write, bool create, Error* e);
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  const StrPtr& Path() const { return path_; }
  int Fd() const { return fd_; }

  // Reads up to n bytes at offset; returns the count (short only at the end
  // of the file), or -1 with a "read" failure in e.
  int64_t ReadAt(int64_t offset, void* buf, size_t n, Error* e);
  // Writes all n bytes at offset or reports a "write" failure.
  void WriteAt(int64_t offset, const void* buf, size_t n, Error* e);
  int64_t Size(Error* e);
  void Truncate(int64_t length, Error* e);
  void Sync(Error* e);
  // For a file written in bulk and synced once at its end: after every
  // `every` bytes written, the kernel is asked to start writing the file's
  // dirty pages out (without waiting for it), so that the disk works while
  // the writer goes on instead of all at the final Sync. 0: off. Only the
  // time of the writes changes, never what they write; Sync still decides
  // durability and reports its failures.
  void WriteBehind(size_t every) { behindEvery_ = every; }

  // Takes or releases the whole-file lock. Returns 0 when granted (or
  // released), 1 when a try found the lock held elsewhere or a wait was given
  // up, and -1 on failure ("lock"/"unlock" in e).
  int Lock(LockMode mode, Error* e, LockCallback cb = nullptr, void* context = nullptr);

 private:
  int fd_ = -1;
  StrBuf path_;
  size_t behindEvery_ = 0;
  size_t sinceBehind_ = 0;
};
