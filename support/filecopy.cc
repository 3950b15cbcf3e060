// Copies between two open files done by the kernel (FileSys::CopyInKernel).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "support/faultfs.h"
#include "support/filesys.h"

namespace {

// The errors with which a clone or copy_file_range says that it cannot
// move data between these two files (not a failure of either file): no
// such call, a file system without it, two file systems it will not span,
// files it does not take (a pipe, a special file, an unaligned range).
bool NotSupported(int err) {
  switch (err) {
    case EOPNOTSUPP:
#if ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case EXDEV:
    case EINVAL:
    case ENOSYS:
    case ENOTTY:
      return true;
    default:
      return false;
  }
}

// The errors with which a clone says the two file systems cannot share
// extents at all, whatever the files: worth remembering. (EINVAL can be
// about the one file, and is not.)
bool FileSystemsRefuse(int err) {
  return err == EOPNOTSUPP || err == ENOTSUP || err == EXDEV || err == ENOSYS || err == ENOTTY;
}

// The most copy_file_range is asked to move in one call.
constexpr size_t kChunk = size_t{1} << 30;

}  // namespace

bool CloneRefusals::Refused(dev_t from) const {
  if (!targetKnown) return false;
  for (const auto& p : refused)
    if (p.first == from && p.second == targetDev) return true;
  return false;
}

void CloneRefusals::Refuse(dev_t from) {
  if (targetKnown && !Refused(from)) refused.emplace_back(from, targetDev);
}

int FileSys::CopyInKernel(FileSys* from, bool wholeFile, bool* readFailed, Error* e, CloneRefusals* clones,
                          int64_t* moved) {
  *readFailed = false;
  int64_t movedHere = 0;
  if (!moved) moved = &movedHere;
  *moved = 0;
  if (e->IsFailure()) return -1;
  if (fd_ < 0 || isStd_ || !from->IsOpen() || from->isStd_) return 0;
  struct stat st;
  if (::fstat(from->fd_, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  int err = 0;
  if (wholeFile) {
    KillPoint();
    if (!clones || !clones->Refused(st.st_dev)) {
      if (FaultClone(fd_, from->fd_) == 0) {
        *moved = static_cast<int64_t>(st.st_size);
        return 1;
      }
      err = errno;
      if (clones && FileSystemsRefuse(err)) clones->Refuse(st.st_dev);
      if (NotSupported(err)) err = 0;
    }
  }
  if (!err) {
    off_t at = ::lseek(from->fd_, 0, SEEK_CUR);
    int64_t left = at < 0 ? 0 : static_cast<int64_t>(st.st_size) - at;
    // Up to the size the file has now; the copy through user space reads
    // whatever a shorter answer leaves (and finds the end).
    while (left > 0) {
      KillPoint();
      ssize_t n = FaultCopyRange(from->fd_, fd_, static_cast<size_t>(left < static_cast<int64_t>(kChunk) ? left : kChunk));
      if (n > 0) {
        left -= n;
        *moved += n;
        continue;
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      err = errno;
      if (NotSupported(err)) return 0;
      break;
    }
    if (!err) return left > 0 ? 0 : 1;
  }
  // The call failed for one of the two files; a read of the source where
  // the copy stands tells which.
  char probe;
  off_t at = ::lseek(from->fd_, 0, SEEK_CUR);
  if (at >= 0 && ::pread(from->fd_, &probe, 1, at) < 0) {
    *readFailed = true;
    from->SysFail("read", e);
    return -1;
  }
  SysFail("write", e, err);
  return -1;
}
