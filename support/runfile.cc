/*
 * Buffers a temporary file on its way out and again on its way back in. Create opens a fresh name,
 * Write fills the buffer, Flush empties it, and Commit decides whether the destructor leaves the
 * file in place. Failures gather in the caller's Error.
 */
#include "support/runfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/beneath.h"
#include "support/faultfs.h"

RunFileWriter::~RunFileWriter() {
  if (fd_ >= 0) ::close(fd_);
  if (created_ && !committed_) WriteUnlink(name_.Text());
}

void RunFileWriter::Create(const StrPtr& dir, const char* prefix, int* serial, Error* e) {
  if (e->IsFailure()) return;
  // The serial advances even when a name is taken, so a retry asks for a new one. An error other
  // than EEXIST ends the loop at once.
  for (int tries = 0; tries < 1000; tries++) {
    name_.Clear();
    name_ << dir << "/" << prefix << "." << static_cast<long long>(::getpid()) << "." << (*serial)++;
    KillPoint();
    fd_ = WriteOpen(name_.Text(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      created_ = true;
      return;
    }
    if (errno != EEXIST) break;
  }
  e->AddSystemError("open for write", name_);
}

void RunFileWriter::Write(const char* p, size_t n, Error* e) {
  if (e->IsFailure() || fd_ < 0) return;
  while (n) {
    size_t k = std::min(n, buf_.size() - used_);
    std::memcpy(buf_.data() + used_, p, k);
    used_ += k;
    p += k;
    n -= k;
    if (used_ == buf_.size()) Flush(e);
    if (e->IsFailure()) return;
  }
}

void RunFileWriter::Flush(Error* e) {
  const char* p = buf_.data();
  size_t n = used_;
  while (n && !e->IsFailure()) {
    ssize_t w = FaultWrite(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as ENOSPC instead of being tried
    // forever.
    if (w <= 0) {
      e->AddSystemError(w < 0 ? errno : ENOSPC, "write", name_);
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  used_ = 0;
}

void RunFileWriter::Commit(Error* e) {
  if (fd_ < 0) return;
  Flush(e);
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0 && !e->IsFailure()) e->AddSystemError("close", name_);
  // A failure that was in e before Commit also counts, and the destructor then removes the file.
  committed_ = !e->IsFailure();
}

RunFileReader::RunFileReader(const StrBuf& name, size_t bufSize, Error* e) : name_(name), buf_(bufSize) {
  fd_ = ::open(name_.Text(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) e->AddSystemError("open for read", name_);
}

RunFileReader::~RunFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

size_t RunFileReader::Read(char* p, size_t n, Error* e) {
  size_t done = 0;
  while (done < n && fd_ >= 0) {
    // A request may span refills: with a 4-byte buffer, reading 6 bytes copies 4, refills, copies
    // 2 and leaves pos_ at 2 for the next call.
    if (pos_ == end_) {
      ssize_t r = ::read(fd_, buf_.data(), buf_.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        e->AddSystemError("read", name_);
        return done;
      }
      if (r == 0) return done;
      pos_ = 0;
      end_ = static_cast<size_t>(r);
    }
    size_t k = std::min(n - done, end_ - pos_);
    std::memcpy(p + done, buf_.data() + pos_, k);
    pos_ += k;
    done += k;
  }
  return done;
}
