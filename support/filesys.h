// Files by file type.
//
// FileSys is the one abstraction through which the program opens, reads,
// writes, renames and removes files (the table files' page I/O goes through
// OsFile instead). The file type selects the implementation:
//
//   type & FST_MASK   implementation
//   1                 FileIOBuffer: text, buffered, line ends translated
//   2                 FileIOBinary, or FileIOCompress when a bit of 0xc00 is set
//   5                 FileIODir: a directory
//   6                 symbolic link (binary here)
//   11                FileIOEmpty: reads nothing, discards writes
//   12, 14, 15        Unicode text (handled as text)
//   17                FileIOAppend: text opened for appending
//
// Line ends of text types (type & 0xf000): 0x1000 LF, 0x2000 CR, 0x4000 LF or
// CR LF on read and LF on write, anything else CR LF.
//
// Failures are reported in the Error as "operation: path: system text", with
// the operation names "open for read", "open for write", "read", "write",
// "rename", "unlink", "mkdir", "rmdir", "Seek", "utime", "chmod", ...
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/error.h"
#include "support/pathsys.h"
#include "support/strbuf.h"

enum FileSysType {
  FST_TEXT = 0x0001,
  FST_BINARY = 0x0002,
  FST_DIRECTORY = 0x0005,
  FST_SYMLINK = 0x0006,
  FST_RESOURCE = 0x0007,
  FST_EMPTY = 0x000b,
  FST_UNICODE = 0x000c,
  FST_UTF16 = 0x000e,
  FST_UTF8 = 0x000f,
  FST_ATEXT = 0x0011,
  FST_APPLETEXT = 0x0201,
  FST_APPLEFILE = 0x0202,
  FST_MASK = 0x021f,

  FST_M_EXCL = 0x0020,  // creation fails when the file exists

  FST_C_GZIP = 0x0800,    // file on disk is gzip; the program sees plain bytes
  FST_C_GUNZIP = 0x0c00,  // file on disk is plain; the program sees gzip
  FST_C_MASK = 0x0c00,

  FST_L_LF = 0x1000,
  FST_L_CR = 0x2000,
  FST_L_CRLF = 0x3000,
  FST_L_LFCRLF = 0x4000,
  FST_L_MASK = 0xf000,

  FST_GZIP = FST_BINARY | FST_C_GZIP,
  FST_GUNZIP = FST_BINARY | FST_C_GUNZIP,
};

// Line-end conventions, as selected by the FST_L_ bits.
enum LineType {
  LT_LF = 0,      // as is
  LT_CR = 1,      // LF written as CR; CR read as LF
  LT_CRLF = 2,    // LF written as CR LF; CR LF read as LF, a lone CR kept
  LT_LFCRLF = 3,  // LF written as is; CR and CR LF both read as LF
};
LineType LineTypeOf(int fileType);

enum FileOpenMode {
  FOM_READ = 0,
  FOM_WRITE = 1,
  FOM_RW = 2,
  FOM_UWRITE = 3,  // write without line-end translation
};

enum FileStatFlags {
  FSF_EXISTS = 0x01,
  FSF_WRITEABLE = 0x02,
  FSF_DIRECTORY = 0x04,
  FSF_SYMLINK = 0x08,
  FSF_SPECIAL = 0x10,
  FSF_EXECUTABLE = 0x20,
  FSF_EMPTY = 0x40,
};

enum FilePerm {
  FPM_RO = 0,  // read-only
  FPM_RW = 1,  // writable by the owner
  FPM_RWO = 2, // read/write for the owner only
};

// The operation name used in open errors for a mode.
const char* OpenModeName(FileOpenMode mode);


// What one thread of copies learns about pairs of file systems: those
// between which the kernel refused a clone as not supported (a file system
// without it, two that it will not span), so that later files go straight
// to copy_file_range. The caller says on which file system the file being
// written lies (the device of its directory); without that, every copy
// tries the clone. A wrong device only costs a clone attempt or a clone.
struct CloneRefusals {
  bool targetKnown = false;
  dev_t targetDev = 0;
  std::vector<std::pair<dev_t, dev_t>> refused;  // (source, target)
  bool Refused(dev_t from) const;
  void Refuse(dev_t from);
};

class FileSys {
 public:
  // The object for a file type, or nullptr for a type no implementation has.
  static FileSys* Create(int type);
  static std::unique_ptr<FileSys> CreateUnique(int type) { return std::unique_ptr<FileSys>(Create(type)); }

  virtual ~FileSys();

  // Path with checking: a path longer than kMaxPath fails with the length
  // message (the long-path flag lifts the limit).
  static constexpr uint32_t kMaxPath = 4096;
  void Set(const StrPtr& path, Error* e);
  void Set(const StrPtr& path) {
    path_.Set(path);
    knownMode_ = 0;
  }
  const StrPtr& Name() const { return path_; }
  const char* Path() const { return path_.Text(); }
  int Type() const { return type_; }
  FileOpenMode Mode() const { return mode_; }
  bool IsOpen() const { return fd_ >= 0 || isStd_; }
  // The system error code of the last failure (0 when none).
  int SysError() const { return sysErr_; }

  virtual void Open(FileOpenMode mode, Error* e);
  virtual void Write(const char* buf, int len, Error* e);
  void Write(const StrPtr& s, Error* e) { Write(s.Text(), static_cast<int>(s.Length()), e); }
  // Returns the bytes read; 0 at the end; -1 on failure.
  virtual int Read(char* buf, int len, Error* e);
  virtual void Close(Error* e);

  // Reads one line without its line end into *line (text types translate
  // line ends first). False at the end of the file or on failure.
  virtual bool ReadLine(StrBuf* line, Error* e);
  // Reads the whole remaining content.
  void ReadAll(StrBuf* out, Error* e);

  virtual int Stat();
  virtual int64_t StatModTime();
  virtual int64_t StatAccessTime();
  virtual void Truncate(int64_t length, Error* e);
  void Truncate(Error* e) { Truncate(0, e); }

  // Removes the file; with an Error, reports "unlink" failures (a missing
  // file is not a failure).
  virtual void Unlink(Error* e = nullptr);
  // Renames this file onto target's path (see filesys.cc for the rules).
  virtual void Rename(FileSys* target, Error* e);
  virtual void Chmod(FilePerm perm, Error* e);
  virtual void ChmodTime(int64_t modTime, Error* e);
  virtual int64_t GetSize();
  virtual void Seek(int64_t offset, Error* e);
  virtual int64_t Tell();

  // Moves the rest of from's content (open for reading, from its offset)
  // into this file (open for writing, at its offset) in the kernel, with no
  // byte passing through user space: with wholeFile (this file is new and
  // empty, from stands at its start) first as a clone that shares from's
  // extents (FICLONE, where both lie on one file system that can share
  // them), then with copy_file_range. Returns 1 when the content has all
  // moved; 0 when the kernel cannot move it between these two files (the
  // call is not supported for them): nothing failed, and a copy through
  // user space goes on from both offsets; -1 on failure, reported in e as a
  // "read" of from (*readFailed set) or a "write" of this file.
  // With clones: a clone is not tried between two file systems that
  // refused one already as not supported (see CloneRefusals). With moved:
  // the bytes the kernel moved into this file, whatever the result.
  int CopyInKernel(FileSys* from, bool wholeFile, bool* readFailed, Error* e, CloneRefusals* clones = nullptr,
                   int64_t* moved = nullptr);

  // Sets the path to a fresh temporary name in the directory of `near`.
  void MakeLocalTemp(const StrPtr& near);
  void SetDeleteOnClose() { deleteOnClose_ = true; }
  void ClearDeleteOnClose() { deleteOnClose_ = false; }
  // Closes, then removes the file quietly when it is marked temporary.
  void Cleanup();

  // Creates the directories leading to this path (not the last component).
  void MkDir(Error* e);
  // Creates this path as a directory, with its parents.
  void MkDirAll(Error* e);
  // Removes the empty directories leading to this path, upwards.
  void RmDir(Error* e);
  // The names in the directory at this path, sorted; "." and ".." left out.
  std::vector<std::string> ScanDir(Error* e);

  // Options that the rename rules consult.
  void SetAtomicRename() { atomicRename_ = true; }
  // A file of an exclusive type (FST_M_EXCL) that Open creates gets the
  // mode of perm at once, whatever the process's creation mask, and later
  // renames of it know that mode without looking. Other types ignore it.
  void SetCreatePerm(FilePerm perm) { createPerm_ = perm; }

 protected:
  explicit FileSys(int type) : type_(type) {}
  void SysFail(const char* operation, Error* e, int err = 0);
  // Raw unbuffered I/O on fd_.
  int RawRead(char* buf, int len, Error* e);
  void RawWrite(const char* buf, int len, Error* e);
  int OpenFlags(FileOpenMode mode) const;

  StrBuf path_;
  int type_;
  FileOpenMode mode_ = FOM_READ;
  int fd_ = -1;
  bool isStd_ = false;  // "-" opened: standard input or output
  int sysErr_ = 0;
  bool deleteOnClose_ = false;
  bool exclFailed_ = false;
  bool atomicRename_ = false;
  bool ownsFile_ = true;
  int createPerm_ = -1;  // a FilePerm, or -1: created with mode 0600
  mode_t knownMode_ = 0;  // the file's mode when this object set it, else 0
};
