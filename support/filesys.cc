/*
 * Gives one object per path for opening, reading, writing, renaming and removing files, and Create
 * picks the variant from the type bits. The variants translate line ends or run zlib in Read and
 * Write, then hand plain bytes to the shared RawRead and RawWrite, which use the one descriptor
 * fd_. Failures go into the caller's Error, and sysErr_ usually keeps the errno beside it. Text
 * and gzip writers hold data back until Close, so a file is complete only after a Close whose
 * Error is free of failure. The flags deleteOnClose_ and ownsFile_ together decide whether the
 * file goes away with its object, and a successful Rename clears both.
 */
#include "support/filesys.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "support/beneath.h"
#include "support/faultfs.h"
#include "support/msgsupport.h"
#include "support/osfile.h"
#include "support/tunables.h"

// A value that matches none of the three cases counts as CRLF, so the function has an answer for
// any type.
LineType LineTypeOf(int fileType) {
  switch (fileType & FST_L_MASK) {
    case FST_L_LF: return LT_LF;
    case FST_L_CR: return LT_CR;
    case FST_L_LFCRLF: return LT_LFCRLF;
    default: return LT_CRLF;
  }
}

const char* OpenModeName(FileOpenMode mode) {
  switch (mode) {
    case FOM_READ: return "open for read";
    case FOM_WRITE: return "open for write";
    case FOM_RW: return "open for read/write";
    case FOM_UWRITE: return "open for untranslated write";
  }
  return "open";
}

static int BufSize() { return Tune("filesys.bufsize"); }

// The mode bits that perm stands for (without execute bits).
static mode_t PermMode(int perm) { return perm == FPM_RO ? 0444 : perm == FPM_RWO ? 0600 : 0644; }

// The process's file creation mask, read once: the program never keeps it
// changed (the table layer reads it the same way, setting it back at once).
static mode_t ProcessUmask() {
  // umask(2) can be read only by setting it, hence the pair of calls. The static initialiser runs
  // that pair once, even when several threads arrive here together.
  static const mode_t mask = [] {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  return mask;
}

// ---------------------------------------------------------------------------
// FileSys: the binary implementation and the operations every type shares.

FileSys::~FileSys() {
  // In a base destructor Close means FileSys::Close, whatever the object was. A derived class that
  // holds back data must therefore call its own Close in its own destructor, as the text and gzip
  // classes do. The Error is dropped here, so a caller that cares about a failed close calls Close
  // itself.
  if (IsOpen()) {
    Error e;
    Close(&e);
  }
  // Both flags are needed. After an exclusive creation that met an existing file, or after a
  // successful Rename, ownsFile_ is false and the file at this path stays.
  if (deleteOnClose_ && ownsFile_) WriteUnlink(path_.Text());
}

// A path of exactly kMaxPath bytes is still accepted. A longer one is reported and the object
// keeps the path it had.
void FileSys::Set(const StrPtr& path, Error* e) {
  if (path.Length() > kMaxPath) {
    e->Add(MsgSupport::PathTooLong) << path << static_cast<unsigned>(path.Length())
                                    << static_cast<unsigned>(kMaxPath);
    return;
  }
  Set(path);
}

// An err of 0 means that errno is taken, so the call must come right after the failed system call,
// before anything else can change errno.
void FileSys::SysFail(const char* operation, Error* e, int err) {
  sysErr_ = err ? err : errno;
  e->AddSystemError(sysErr_, operation, path_);
}

// FOM_RW creates a missing file but keeps the content of an existing one, while both write modes
// empty it. With FST_M_EXCL an existing file makes any mode but FOM_READ fail with EEXIST.
int FileSys::OpenFlags(FileOpenMode mode) const {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FOM_READ: flags |= O_RDONLY; break;
    case FOM_WRITE:
    case FOM_UWRITE: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case FOM_RW: flags |= O_RDWR | O_CREAT; break;
  }
  if ((type_ & FST_M_EXCL) && mode != FOM_READ) flags |= O_EXCL;
  return flags;
}

void FileSys::Open(FileOpenMode mode, Error* e) {
  mode_ = mode;
  sysErr_ = 0;
  // The path "-" stands for standard input or output. isStd_ marks the borrowed descriptor so that
  // Close leaves it open for the rest of the process.
  if (path_ == "-") {
    isStd_ = true;
    if (mode == FOM_READ) {
      fd_ = 0;
    } else {
      // Later writes go straight to descriptor 1, so text still waiting in stdio must go out first
      // or it would appear after them.
      std::fflush(stdout);
      fd_ = 1;
    }
    return;
  }
  if (mode != FOM_READ) KillPoint();
  // Zero means that the mode is not known, and Rename then asks the file system for it.
  knownMode_ = 0;
  int flags = OpenFlags(mode);
  // Only an exclusive creation surely makes the file, with this mode.
  bool created = (flags & O_EXCL) && createPerm_ >= 0;
  mode_t want = created ? PermMode(createPerm_) : 0600;
  // Below a claimed root, reached without following a link.
  fd_ = mode == FOM_READ ? ::open(path_.Text(), flags, want) : WriteOpen(path_.Text(), flags, want);
  if (fd_ < 0) {
    // An exclusive creation that failed must not remove the existing file.
    if (errno == EEXIST) {
      exclFailed_ = true;
      ownsFile_ = false;
    }
    SysFail(OpenModeName(mode), e);
    return;
  }
  if (!created) return;
  // open(2) takes the umask bits out of the mode, so a chmod is needed only if one of them is
  // wanted. For 0644 a umask of 022 removes nothing and the call is saved; a umask of 027 would
  // remove the read bit for others (04), so the mode is set again.
  if (want & ProcessUmask()) {
    KillPoint();
    if (::fchmod(fd_, want) < 0) {
      SysFail("chmod", e);
      return;
    }
  }
  knownMode_ = want;
}

// May return fewer bytes than asked for; 0 is the end of the file and -1 a failure already put
// into e. A read interrupted by a signal is repeated.
int FileSys::RawRead(char* buf, int len, Error* e) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, static_cast<size_t>(len));
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    SysFail("read", e);
    return -1;
  }
}

// Repeats until the whole buffer is written, since write(2) may take only part of it. The kill
// point is counted once per call, not once per partial write.
void FileSys::RawWrite(const char* buf, int len, Error* e) {
  if (!isStd_) KillPoint();
  while (len > 0) {
    ssize_t n = FaultWrite(fd_, buf, static_cast<size_t>(len));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that returns 0 sets no errno, so ENOSPC is reported in its place.
      SysFail("write", e, n == 0 ? ENOSPC : 0);
      return;
    }
    buf += n;
    len -= static_cast<int>(n);
  }
}

int FileSys::Read(char* buf, int len, Error* e) {
  if (!IsOpen()) return 0;
  return RawRead(buf, len, e);
}

void FileSys::Write(const char* buf, int len, Error* e) {
  if (!IsOpen()) return;
  RawWrite(buf, len, e);
}

void FileSys::Close(Error* e) {
  (void)e;
  if (isStd_) {
    if (fd_ == 1) std::fflush(stdout);
    isStd_ = false;
    fd_ = -1;
    return;
  }
  if (fd_ >= 0) {
    // The descriptor is forgotten even if close fails: Linux has released the number by then, and
    // a second close could hit a file opened meanwhile.
    if (::close(fd_) < 0) SysFail("close", e);
    fd_ = -1;
  }
}

bool FileSys::ReadLine(StrBuf* line, Error* e) {
  // Unbuffered types read a byte at a time; text types override Read with a
  // buffered one, so this stays cheap for them.
  line->Clear();
  char c;
  bool any = false;
  for (;;) {
    int n = Read(&c, 1, e);
    if (n < 0) return false;
    // A last line without a line end still returns true. The call after it returns false with an
    // empty line.
    if (n == 0) return any;
    any = true;
    if (c == '\n') return true;
    line->Extend(c);
  }
}

void FileSys::ReadAll(StrBuf* out, Error* e) {
  out->Clear();
  int chunk = BufSize();
  for (;;) {
    // Each round adds a whole chunk at the end of out and gives back what the read did not fill:
    // with a chunk of 4096 and 1000 bytes read, 3096 are trimmed. On a failure the bytes of
    // earlier rounds stay in out, so the caller must look at e.
    char* p = out->Alloc(static_cast<uint32_t>(chunk));
    int n = Read(p, chunk, e);
    if (n <= 0) {
      out->TrimEnd(static_cast<uint32_t>(chunk));
      return;
    }
    out->TrimEnd(static_cast<uint32_t>(chunk - n));
  }
}

int FileSys::Stat() {
  struct stat st;
  // lstat comes first so that a link whose target is missing still counts as existing; it returns
  // just FSF_EXISTS and FSF_SYMLINK. For a link that resolves, the remaining flags describe the
  // target.
  if (::lstat(path_.Text(), &st) < 0) return 0;
  int flags = FSF_EXISTS;
  if (S_ISLNK(st.st_mode)) {
    flags |= FSF_SYMLINK;
    if (::stat(path_.Text(), &st) < 0) return flags;
  }
  if (S_ISDIR(st.st_mode)) flags |= FSF_DIRECTORY;
  else if (!S_ISREG(st.st_mode)) flags |= FSF_SPECIAL;
  // These are the owner's permission bits, not a test of whether this process may write or execute
  // the file.
  if (st.st_mode & S_IWUSR) flags |= FSF_WRITEABLE;
  if (st.st_mode & S_IXUSR) flags |= FSF_EXECUTABLE;
  if (S_ISREG(st.st_mode) && st.st_size == 0) flags |= FSF_EMPTY;
  return flags;
}

int64_t FileSys::StatModTime() {
  struct stat st;
  return ::stat(path_.Text(), &st) < 0 ? 0 : st.st_mtime;
}

int64_t FileSys::StatAccessTime() {
  struct stat st;
  return ::stat(path_.Text(), &st) < 0 ? 0 : st.st_atime;
}

void FileSys::Truncate(int64_t length, Error* e) {
  KillPoint();
  int r = fd_ >= 0 ? ::ftruncate(fd_, length) : ::truncate(path_.Text(), length);
  if (r < 0) SysFail("truncate", e);
}

void FileSys::Unlink(Error* e) {
  KillPoint();
  // A file that is already gone counts as removed. A null e means that the caller does not want to
  // hear of a failure.
  if (WriteUnlink(path_.Text()) < 0 && errno != ENOENT && e) SysFail("unlink", e);
}

void FileSys::Chmod(FilePerm perm, Error* e) {
  KillPoint();
  mode_t m = PermMode(perm);
  struct stat st;
  // Execute bits the file has now are kept: a file of mode 0755 set to FPM_RO becomes 0444 | 0111
  // = 0555.
  if (::stat(path_.Text(), &st) == 0) m |= (st.st_mode & 0111);
  // Cleared before the attempt, so that a failed chmod leaves the mode unknown and not a stale
  // value for Rename to rely on.
  knownMode_ = 0;
  if (WriteChmod(path_.Text(), m) < 0) SysFail("chmod", e);
  else knownMode_ = m;
}

void FileSys::ChmodTime(int64_t modTime, Error* e) {
  KillPoint();
  struct timeval tv[2];
  tv[0].tv_sec = static_cast<time_t>(modTime);
  tv[0].tv_usec = 0;
  tv[1] = tv[0];
  if (WriteUtimes(path_.Text(), tv) < 0) SysFail("utime", e);
}

int64_t FileSys::GetSize() {
  struct stat st;
  // An open file is measured through its descriptor, which holds even if the path now names
  // another file. Bytes still in a text or gzip buffer are not counted. A failure gives -1.
  if (fd_ >= 0 && !isStd_) return ::fstat(fd_, &st) < 0 ? -1 : st.st_size;
  return ::stat(path_.Text(), &st) < 0 ? -1 : st.st_size;
}

void FileSys::Seek(int64_t offset, Error* e) {
  if (::lseek(fd_, offset, SEEK_SET) < 0) SysFail("Seek", e);
}

int64_t FileSys::Tell() { return fd_ >= 0 ? ::lseek(fd_, 0, SEEK_CUR) : -1; }

namespace {

// The process id, asked for once (getpid is a system call, made for every
// temporary otherwise); a forked child asks again.
std::atomic<pid_t> gPid{0};

void ForgetPid() { gPid.store(0, std::memory_order_relaxed); }

pid_t ProcessId() {
  pid_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    // Registered once, on first use. Without the handler a forked child would keep the parent's id
    // along with a copy of its counter, and both could choose the same temporary names.
    static const int registered = pthread_atfork(nullptr, nullptr, ForgetPid);
    (void)registered;
    pid = ::getpid();
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

// Only chooses a name; no file is created. The name lies in the directory of near, so that a later
// rename onto near normally stays within one file system. With process id 4321, counter 7 and
// 123456789 nanoseconds it is "tmp.4321.7.56789".
void FileSys::MakeLocalTemp(const StrPtr& near) {
  static std::atomic<unsigned> counter{0};
  PathSys dir(near);
  if (!dir.ToParent()) dir.Set(".");
  StrBuf name("tmp.");
  name.AppendInt(ProcessId());
  name.Extend('.');
  name.AppendUInt(counter++);
  name.Extend('.');
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  name.AppendUInt(static_cast<uint64_t>(ts.tv_nsec) % 100000);
  PathSys p;
  p.Join(dir, name);
  Set(p);
}

void FileSys::Cleanup() {
  Error e;
  if (IsOpen()) Close(&e);
  if (deleteOnClose_ && ownsFile_) WriteUnlink(path_.Text());
  // Keeps the destructor from removing whatever has appeared at this path since.
  deleteOnClose_ = false;
}

// Copies content and mode into to. On failure *err holds an errno value and the partial target is
// removed; the exception is a failed open, where nothing has been written.
static bool CopyFileContents(const char* from, const char* to, int* err) {
  int in = ::open(from, O_RDONLY | O_CLOEXEC);
  if (in < 0) { *err = errno; return false; }
  int out = WriteOpen(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) { *err = errno; ::close(in); return false; }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) { ok = n == 0; break; }
    // A short write goes on from where it stopped. The break on failure leaves only this inner
    // loop, so ok is tested again after it.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = FaultWrite(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) { ok = false; break; }
      off += w;
    }
    if (!ok) break;
  }
  if (!ok) *err = errno ? errno : EIO;
  struct stat st;
  // The copy stays at its creation mode, at most 0600 for a new file, until its content is
  // complete. Only then does it take the source's mode bits.
  if (ok && ::fstat(in, &st) == 0) ::fchmod(out, st.st_mode & 07777);
  // Some file systems report a failed write only at close, so an error here makes the whole copy a
  // failure.
  if (::close(out) < 0 && ok) { ok = false; *err = errno; }
  ::close(in);
  if (!ok) WriteUnlink(to);
  return ok;
}

// One rename(2), falling back to copy-and-rename across file systems. The
// copy goes to a temporary name beside the target, so the target is replaced
// whole or not at all.
static bool RenameOnce(const char* from, const char* to, int* err) {
  if (WriteRename(from, to) == 0) return true;
  *err = errno;
  // Only EXDEV, source and target on different file systems, leads to the copy. Any other error is
  // returned with both files as they were.
  if (errno != EXDEV) return false;
  // This object serves only to choose the temporary name; CopyFileContents opens and writes the
  // file itself.
  FileSys* tmp = FileSys::Create(FST_BINARY);
  tmp->MakeLocalTemp(StrPtr(to));
  bool ok = CopyFileContents(from, tmp->Path(), err) && WriteRename(tmp->Path(), to) == 0;
  if (!ok) {
    if (!*err) *err = errno;
    WriteUnlink(tmp->Path());
  } else {
    // The source goes last, when the target is already in place, so a failure before this point
    // leaves it whole. The result of this unlink is not looked at.
    WriteUnlink(from);
  }
  delete tmp;
  return ok;
}

// Rename rules. The target is not removed before the rename: rename(2)
// replaces it in one step, so a failed rename never loses the target. A
// file without the owner's write permission is made writable for the
// rename and given its mode back afterwards; one that has it is left
// alone (a chmod to the mode it has changes nothing).
void FileSys::Rename(FileSys* target, Error* e) {
  KillPoint();
  struct stat st;
  mode_t sourceMode = 0600;
  bool madeWritable = false;
  if (knownMode_) {
    sourceMode = knownMode_;
    if (!(sourceMode & S_IWUSR)) madeWritable = WriteChmod(path_.Text(), sourceMode | S_IWUSR) == 0;
  } else if (::stat(path_.Text(), &st) == 0) {
    sourceMode = st.st_mode & 07777;
    if (!(sourceMode & S_IWUSR)) madeWritable = WriteChmod(path_.Text(), sourceMode | S_IWUSR) == 0;
  }
  // With atomicRename_ set, a target that its own object still has open for writing is refused
  // with EACCES before any rename is tried. The caller closes the target first.
  if (atomicRename_ && target->IsOpen() && target->Mode() != FOM_READ) {
    StrBuf arg("open for write ");
    arg.Append(target->Name());
    sysErr_ = EACCES;
    e->AddSystemError(EACCES, "rename", arg);
    return;
  }
  int err = 0;
  const char* to = target->Path();
  bool ok = RenameOnce(path_.Text(), to, &err);
  // Find looks for the text anywhere in the path, so "dir/a" and "dir/ab" qualify just as a
  // directory and a file below it do. This detour runs only after the direct rename has failed.
  if (!ok && (StrPtr(to).Find(path_) >= 0 || path_.Find(StrPtr(to)) >= 0)) {
    // One name inside the other: go through a temporary name.
    FileSys* tmp = Create(FST_BINARY);
    tmp->MakeLocalTemp(StrPtr(to));
    if (RenameOnce(path_.Text(), tmp->Path(), &err)) {
      ok = RenameOnce(tmp->Path(), to, &err);
      if (!ok) WriteRename(tmp->Path(), path_.Text());  // put the source back
    }
    delete tmp;
  }
  int attempts = 1;
  // The first try is already counted, so a sys.rename.max of 3 allows four attempts in all. With
  // atomicRename_ set there are no repeats.
  if (!ok && !atomicRename_) {
    int max = Tune("sys.rename.max");
    int wait = Tune("sys.rename.wait");
    for (int i = 0; i < max && !ok; i++) {
      // The wait is in milliseconds: 1500 becomes 1 second and 500000000 nanoseconds. nanosleep
      // writes the time still left back into ts, so a signal does not shorten the pause.
      struct timespec ts{wait / 1000, (wait % 1000) * 1000000L};
      while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
      attempts++;
      ok = RenameOnce(path_.Text(), to, &err);
    }
  }
  if (!ok) {
    StrBuf arg("failed to rename ");
    arg.Append(target->Name());
    arg.Append(" after ");
    arg.AppendInt(attempts);
    arg.Append(" attempts");
    sysErr_ = err;
    e->AddSystemError(err, "rename", arg);
    return;
  }
  // The file now lives under the target's name, so its mode is given back there.
  if (madeWritable) WriteChmod(to, sourceMode);
  knownMode_ = 0;  // this object names no file now
  ownsFile_ = false;
  deleteOnClose_ = false;
}

// Climbs to the nearest existing ancestor, then creates downwards as the calls return. For "a/b/c"
// with only "a" present it makes "a/b" and then "a/b/c". An ancestor that exists but is no
// directory gives ENOTDIR; a link to a directory is accepted because stat follows it.
static bool MakeDirs(const StrBuf& dir, int* err) {
  if (dir.Empty()) return true;
  struct stat st;
  if (::stat(dir.Text(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *err = ENOTDIR;
    return false;
  }
  PathSys parent(dir);
  if (parent.ToParent() && !MakeDirs(parent, err)) return false;
  // EEXIST is accepted because another thread or process may have made the directory since the
  // stat above.
  if (WriteMkdir(dir.Text(), 0755) < 0 && errno != EEXIST) {
    *err = errno;
    return false;
  }
  return true;
}

// Creates the directories above path_, not path_ itself, so that a file can then be created there.
// MkDirAll includes path_. A path without a parent needs nothing.
void FileSys::MkDir(Error* e) {
  KillPoint();
  PathSys parent(path_);
  if (!parent.ToParent()) return;
  int err = 0;
  if (!MakeDirs(parent, &err)) {
    sysErr_ = err;
    e->AddSystemError(err, "mkdir", parent);
  }
}

void FileSys::MkDirAll(Error* e) {
  KillPoint();
  int err = 0;
  if (!MakeDirs(path_, &err)) {
    sysErr_ = err;
    e->AddSystemError(err, "mkdir", path_);
  }
}

void FileSys::RmDir(Error* e) {
  KillPoint();
  PathSys dir(path_);
  // For "a/b/f" this tries "a/b" and then "a", leaving path_ itself alone. It ends at the first
  // directory that cannot be removed; one that still has entries, is missing or is busy is a
  // normal end and not reported.
  while (dir.ToParent()) {
    if (WriteRmdir(dir.Text()) < 0) {
      if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOENT && errno != EBUSY)
        e->AddSystemError("rmdir", dir);
      return;
    }
  }
}

// Returns bare names without the directory. A directory that cannot be opened also gives an empty
// list, so only e tells it from one that has no entries.
std::vector<std::string> FileSys::ScanDir(Error* e) {
  std::vector<std::string> names;
  DIR* d = ::opendir(path_.Text());
  if (!d) {
    SysFail("opendir", e);
    return names;
  }
  while (struct dirent* ent = ::readdir(d)) {
    if (!std::strcmp(ent->d_name, ".") || !std::strcmp(ent->d_name, "..")) continue;
    names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  // readdir returns entries in whatever order the file system keeps them; sorting makes the result
  // the same from run to run.
  std::sort(names.begin(), names.end());
  return names;
}

// ---------------------------------------------------------------------------
// Text: buffered, with line-end translation.

namespace {

// The unread input is rbuf_ from rpos_ up to rlen_, still as on disk, and wbuf_ holds output
// already translated. Reading turns the line ends of the type into '\n': each CR for LT_CR, the
// pair CR LF for LT_CRLF, and CR, LF or the pair for LT_LFCRLF. LT_LF changes nothing.
class FileIOBuffer : public FileSys {
 public:
  explicit FileIOBuffer(int type) : FileSys(type), lineType_(LineTypeOf(type)) {}
  // Close must run here, while the object is still a FileIOBuffer. The base destructor would close
  // the descriptor without flushing wbuf_.
  ~FileIOBuffer() override {
    if (IsOpen()) {
      Error e;
      Close(&e);
    }
  }

  void Open(FileOpenMode mode, Error* e) override {
    FileSys::Open(mode, e);
    rpos_ = rlen_ = 0;
    pendingCr_ = skipLf_ = false;
    wbuf_.Clear();
    eof_ = false;
  }

  int Read(char* out, int len, Error* e) override {
    if (!IsOpen()) return 0;
    int n = 0;
    while (n < len) {
      if (rpos_ == rlen_) {
        if (eof_ || !Fill(e)) break;
        if (rpos_ == rlen_) {
          // End of input: a CR held back becomes what it stands for.
          if (pendingCr_) {
            pendingCr_ = false;
            out[n++] = lineType_ == LT_CRLF ? '\r' : '\n';
          }
          break;
        }
      }
      char c = rbuf_[rpos_++];
      // Holding the CR in a flag lets a CR LF pair be recognised even when the two bytes come from
      // different fills or different calls of Read.
      if (pendingCr_) {
        pendingCr_ = false;
        if (c == '\n') { out[n++] = '\n'; continue; }
        out[n++] = lineType_ == LT_CRLF ? '\r' : '\n';  // a lone CR
        // Going round again gives c the full treatment, as it may be a CR too, and tests first
        // whether out still has room. In "a\rb" the lone CR stays a CR for LT_CRLF and becomes
        // '\n' for LT_LFCRLF.
        rpos_--;  // c still to be handled
        continue;
      }
      if (c == '\r') {
        switch (lineType_) {
          case LT_CR: out[n++] = '\n'; continue;
          case LT_CRLF:
          case LT_LFCRLF: pendingCr_ = true; continue;
          case LT_LF: break;
        }
      }
      out[n++] = c;
    }
    // Bytes already placed in out are not reported once e holds a failure. This includes one it
    // held before the call, so e must come in clear.
    return e->IsFailure() ? -1 : n;
  }

  bool ReadLine(StrBuf* line, Error* e) override {
    line->Clear();
    bool any = false;
    char c;
    for (;;) {
      // Fast path: copy straight out of the buffer when no translation is due.
      if (rpos_ < rlen_ && !pendingCr_) {
        const char* start = rbuf_.Text() + rpos_;
        const char* end = rbuf_.Text() + rlen_;
        const char* p = start;
        while (p < end && *p != '\n' && *p != '\r') p++;
        if (p > start) {
          line->Append(start, static_cast<uint32_t>(p - start));
          rpos_ += static_cast<int>(p - start);
          any = true;
        }
        if (p < end && *p == '\n') {
          rpos_++;
          return true;
        }
        if (p < end) {
          // A CR: let Read translate it.
        } else {
          // The buffer ran out in the middle of a line. The next round finds it empty and falls
          // through to Read, which refills it.
          continue;
        }
      }
      // One byte through Read does both slow jobs, refilling the buffer and translating a CR. Then
      // the fast path takes over again.
      int n = Read(&c, 1, e);
      if (n < 0) return false;
      if (n == 0) return any;
      any = true;
      if (c == '\n') return true;
      line->Extend(c);
    }
  }

  void Write(const char* buf, int len, Error* e) override {
    if (!IsOpen()) return;
    // Only CR and CRLF types change anything on the way out; LT_LFCRLF writes a plain '\n'. For
    // LT_CRLF "a\nb" is stored as the four bytes a, CR, LF, b. FOM_UWRITE stores the bytes as
    // given.
    bool translate = mode_ != FOM_UWRITE && (lineType_ == LT_CR || lineType_ == LT_CRLF);
    for (int i = 0; i < len; i++) {
      char c = buf[i];
      if (translate && c == '\n') {
        if (lineType_ == LT_CRLF) {
          wbuf_.Extend('\r');
          wbuf_.Extend('\n');
        } else {
          wbuf_.Extend('\r');
        }
      } else {
        wbuf_.Extend(c);
      }
      // The test is >= because a CR LF adds two bytes at once and can step over the limit: with a
      // size of 4096, a buffer of 4095 bytes grows to 4097.
      if (wbuf_.Length() >= static_cast<uint32_t>(BufSize())) Flush(e);
      if (e->IsFailure()) return;
    }
  }

  void Close(Error* e) override {
    // The flush may fail and put its error into e; the descriptor is closed all the same.
    if (IsOpen() && mode_ != FOM_READ) Flush(e);
    FileSys::Close(e);
  }

  // Gives the position in bytes on disk, as the caller sees it: the kernel's offset, less what was
  // read ahead, plus what is not yet written. After a fill of 4096 bytes of which 100 were used,
  // that is 4096 - 3996 = 100.
  int64_t Tell() override { return FileSys::Tell() - (rlen_ - rpos_) + wbuf_.Length(); }
  void Seek(int64_t off, Error* e) override {
    // Pending output belongs at the old position, so it is written before the offset moves. Input
    // read ahead there is then dropped.
    if (mode_ != FOM_READ) Flush(e);
    rpos_ = rlen_ = 0;
    pendingCr_ = false;
    FileSys::Seek(off, e);
  }

 private:
  // Returns false only for a read error. The end of the file is a true return with rlen_ at 0,
  // which Read takes as its sign to stop. rbuf_ is used as bare storage, and rlen_ alone says how
  // much of it is valid.
  bool Fill(Error* e) {
    rbuf_.Reserve(static_cast<uint32_t>(BufSize()));
    int n = RawRead(rbuf_.Value(), static_cast<int>(rbuf_.Capacity() - 1), e);
    if (n < 0) return false;
    rpos_ = 0;
    rlen_ = n;
    if (n == 0) eof_ = true;
    return true;
  }
  void Flush(Error* e) {
    if (wbuf_.Length()) RawWrite(wbuf_.Text(), static_cast<int>(wbuf_.Length()), e);
    // Cleared even after a failed write, so that a later Close does not send the same bytes again
    // behind a part that did reach the disk.
    wbuf_.Clear();
  }

  LineType lineType_;
  StrBuf rbuf_;
  int rpos_ = 0, rlen_ = 0;
  bool eof_ = false;
  bool pendingCr_ = false;  // a CR seen at the end of what was read so far
  bool skipLf_ = false;
  StrBuf wbuf_;
};

// Reads like any text file. Every other mode opens for writing only, without emptying the file,
// and O_APPEND makes the kernel put each write at the end as it is then. Buffering and line ends
// are inherited.
class FileIOAppend : public FileIOBuffer {
 public:
  explicit FileIOAppend(int type) : FileIOBuffer(type) {}
  void Open(FileOpenMode mode, Error* e) override {
    if (mode == FOM_READ) {
      FileIOBuffer::Open(mode, e);
      return;
    }
    // FileSys::Open is bypassed here, so the mode is recorded by hand. Write and Close look at it
    // to decide on translation and on the final flush.
    mode_ = mode;
    KillPoint();
    fd_ = WriteOpen(path_.Text(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) SysFail(OpenModeName(mode), e);
  }
};

// Stands for a file without content: reads are at the end at once, writes are dropped, and opening
// or closing it touches nothing on disk.
class FileIOEmpty : public FileSys {
 public:
  explicit FileIOEmpty(int type) : FileSys(type) {}
  void Open(FileOpenMode mode, Error*) override { mode_ = mode; open_ = true; }
  int Read(char*, int, Error*) override { return 0; }
  void Write(const char*, int, Error*) override {}
  void Close(Error*) override { open_ = false; }
  bool ReadLine(StrBuf* line, Error*) override { line->Clear(); return false; }

 private:
  bool open_ = false;
};

class FileIODir : public FileSys {
 public:
  explicit FileIODir(int type) : FileSys(type) {}
  // A directory is not read or written as a stream; opening for write
  // creates it.
  void Open(FileOpenMode mode, Error* e) override {
    mode_ = mode;
    if (mode != FOM_READ) MkDirAll(e);
  }
  int Read(char*, int, Error*) override { return 0; }
  void Write(const char*, int, Error*) override {}
  void Close(Error*) override {}
  void Unlink(Error* e) override {
    // rmdir removes only an empty directory, so one that still has entries is reported as a
    // failure. A missing one counts as removed.
    if (WriteRmdir(path_.Text()) < 0 && errno != ENOENT && e) SysFail("rmdir", e);
  }
};

// gzip through zlib. FST_C_GZIP: the disk holds gzip (writes compress, reads
// decompress). FST_C_GUNZIP: the disk holds plain bytes (reads produce gzip,
// writes take gzip and store what it decompresses to).
class FileIOCompress : public FileSys {
 public:
  explicit FileIOCompress(int type) : FileSys(type) {}
  ~FileIOCompress() override {
    if (IsOpen()) {
      Error e;
      // Close must run in this class, since it writes the compressor's last bytes and the gzip
      // trailer. The End after it covers zlib state left without an open file and does nothing if
      // Close already released it.
      Close(&e);
    }
    End();
  }

  void Open(FileOpenMode mode, Error* e) override {
    FileSys::Open(mode, e);
    if (e->IsFailure()) return;
    // Must come before inflating_ is set anew, because End uses the old value to choose between
    // inflateEnd and deflateEnd.
    End();
    bool diskIsGzip = (type_ & FST_C_MASK) == FST_C_GZIP;
    // Reading a gzip disk file or writing a gzip stream to a plain file both
    // inflate; the other two deflate.
    inflating_ = (mode == FOM_READ) == diskIsGzip;
    std::memset(&z_, 0, sizeof z_);
    int r;
    if (inflating_) {
      // 15 is zlib's largest window, and the added 16 selects the gzip header and trailer in place
      // of zlib's own. The deflate call below asks for the same format.
      r = inflateInit2(&z_, 15 + 16);
    } else {
      int level = Tune("zlib.compression.level");
      r = deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    }
    if (r != Z_OK) {
      e->Add(MsgSupport::Corrupt) << path_ << "zlib initialisation failed";
      return;
    }
    active_ = true;
    finished_ = false;
    inbuf_.Reserve(static_cast<uint32_t>(BufSize()));
    zin_ = 0;
  }

  int Read(char* out, int len, Error* e) override {
    if (!IsOpen() || len <= 0) return 0;
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(len);
    // z_ keeps its unread input between calls, so each call goes on where the last one stopped.
    // The loop ends when out is full or the stream is finished; a return of 0 for a positive len
    // is the end.
    while (z_.avail_out > 0 && !finished_) {
      if (z_.avail_in == 0 && !rawEof_) {
        int n = RawRead(inbuf_.Value(), static_cast<int>(inbuf_.Capacity() - 1), e);
        if (n < 0) return -1;
        if (n == 0) rawEof_ = true;
        z_.next_in = reinterpret_cast<Bytef*>(inbuf_.Value());
        z_.avail_in = static_cast<uInt>(n);
      }
      if (inflating_) {
        if (z_.avail_in == 0 && rawEof_) {
          // The disk file may end only right after a complete member. An empty file has none, so
          // it is reported as an unexpected end, like a truncated one.
          if (sawMember_ && memberDone_) { finished_ = true; break; }
          e->Add(MsgSupport::UnexpectedEof);
          return -1;
        }
        int r = inflate(&z_, Z_NO_FLUSH);
        sawMember_ = true;
        memberDone_ = false;
        if (r == Z_STREAM_END) {
          // Another member may follow (concatenated gzip files).
          memberDone_ = true;
          // The reset leaves next_in and avail_in alone, so the bytes after this member are read
          // as the start of the next.
          inflateReset(&z_);
        } else if (r == Z_BUF_ERROR) {
          if (z_.avail_in == 0 && rawEof_) {
            e->Add(MsgSupport::UnexpectedEof);
            return -1;
          }
        } else if (r != Z_OK) {
          e->Add(MsgSupport::Corrupt) << path_ << (z_.msg ? z_.msg : "inflate failed");
          return -1;
        }
      } else {
        // Once the source is used up, Z_FINISH is passed on each round until Z_STREAM_END. If out
        // is too small for the rest and the trailer, later calls of Read fetch them.
        int r = deflate(&z_, rawEof_ ? Z_FINISH : Z_NO_FLUSH);
        if (r == Z_STREAM_END) finished_ = true;
        else if (r != Z_OK && r != Z_BUF_ERROR) {
          e->Add(MsgSupport::Corrupt) << path_ << "deflate failed";
          return -1;
        }
      }
    }
    return len - static_cast<int>(z_.avail_out);
  }

  void Write(const char* buf, int len, Error* e) override {
    if (!IsOpen() || !active_) return;
    // zlib declares next_in without const but does not write through it. Pump works through the
    // input before it returns, unless it fails, so buf need not outlive the call.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(buf));
    z_.avail_in = static_cast<uInt>(len);
    Pump(Z_NO_FLUSH, e);
  }

  void Close(Error* e) override {
    // After an earlier failure the stream is not completed, but the zlib state and the descriptor
    // are still released.
    if (IsOpen() && mode_ != FOM_READ && active_ && !e->IsFailure()) {
      z_.next_in = nullptr;
      z_.avail_in = 0;
      Pump(Z_FINISH, e);
      // The gzip data given to Write stopped inside a member, or none was given at all, so the
      // plain file on disk is not complete.
      if (inflating_ && !finished_ && !e->IsFailure()) e->Add(MsgSupport::UnexpectedEof);
    }
    End();
    FileSys::Close(e);
  }

 private:
  // Runs zlib over the input in z_ and writes each piece of output at once. Write passes
  // Z_NO_FLUSH for more data to come, and Close passes Z_FINISH with no input.
  void Pump(int flush, Error* e) {
    char out[16384];
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = sizeof out;
      int r;
      if (inflating_) {
        // More input after the end of a member starts another one. finished_ therefore says
        // whether the data so far ends on a member boundary, which Close tests.
        if (finished_ && z_.avail_in) {
          inflateReset(&z_);  // a further member
          finished_ = false;
        }
        if (!z_.avail_in) return;
        r = inflate(&z_, Z_NO_FLUSH);
        if (r == Z_STREAM_END) finished_ = true;
        else if (r != Z_OK && r != Z_BUF_ERROR) {
          e->Add(MsgSupport::Corrupt) << path_ << (z_.msg ? z_.msg : "inflate failed");
          return;
        }
      } else {
        r = deflate(&z_, flush);
        // Z_BUF_ERROR only says that no progress was possible, as for a Write of length 0, and is
        // not a failure.
        if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) {
          e->Add(MsgSupport::Corrupt) << path_ << "deflate failed";
          return;
        }
      }
      int produced = static_cast<int>(sizeof out - z_.avail_out);
      if (produced) RawWrite(out, produced, e);
      if (e->IsFailure()) return;
      // When deflating, Z_FINISH goes on until Z_STREAM_END. Otherwise the loop stops when the
      // input is used up and out still has room, since a full buffer could mean that zlib has more
      // to hand over.
      if (inflating_) {
        if (!z_.avail_in && produced < static_cast<int>(sizeof out)) return;
      } else if (flush == Z_FINISH ? r == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) {
        return;
      }
    }
  }
  void End() {
    // Makes repeated calls harmless, as Open, Close and the destructor all come here without
    // knowing whether zlib state exists.
    if (!active_) return;
    if (inflating_) inflateEnd(&z_);
    else deflateEnd(&z_);
    active_ = false;
    rawEof_ = false;
    sawMember_ = memberDone_ = false;
  }

  z_stream z_{};
  bool active_ = false;
  bool inflating_ = false;
  // When reading, no more output will come; when writing gzip into a plain file, the last member
  // is complete.
  bool finished_ = false;
  bool rawEof_ = false;
  bool sawMember_ = false, memberDone_ = false;
  StrBuf inbuf_;
  int zin_ = 0;
};

}  // namespace

// The caller owns the result and deletes it. A type that matches no case gives a null pointer, so
// types from outside need a test.
FileSys* FileSys::Create(int type) {
  switch (type & FST_MASK) {
    case FST_TEXT:
    case FST_UNICODE:
    case FST_UTF16:
    case FST_UTF8:
      return new FileIOBuffer(type);
    case FST_BINARY:
      // Only binary types look at the compression bits; a text type that carries them is still
      // read and written uncompressed.
      if (type & FST_C_MASK) return new FileIOCompress(type);
      return new FileSys(type);
    case FST_SYMLINK:
    case FST_RESOURCE:
    case FST_APPLETEXT:
    case FST_APPLEFILE:
      return new FileSys(type);
    case FST_DIRECTORY:
      return new FileIODir(type);
    case FST_EMPTY:
      return new FileIOEmpty(type);
    case FST_ATEXT:
      return new FileIOAppend(type);
    default:
      return nullptr;
  }
}
