// Librarians: the archive kinds that hold the content of file revisions.
//
// A revision record names its content by (lbrFile, lbrRev, lbrType). The
// low four bits of lbrType select the storage kind (LbrKind); the naming
// layer (lbr/lbrnaming.h) turns lbrFile into a local path below a
// directory. A librarian turns (directory, path, lbrRev, kind) into a
// readable or writable byte stream:
//
//   kind  class             bytes live in                I/O
//   0     LbrRcs            <path>,v  (every revision)   RCS reader / check-in
//   1     LbrBinary         <path>,d/<rev>               plain bytes
//   2     LbrDb             key "<path>/<rev>" of tiny.db whole record in memory
//   3     LbrCompress       <path>,d/<rev>.gz            gzip (plain to callers)
//   4     LbrTempobj        <path>,t                     plain bytes
//   5     LbrPurged         nothing                      every open fails
//   6     LbrCompTempobj    <path>.gz                    gzip (plain to callers)
//   7     LbrUncompress     <path>,d/<rev>.gz            the gzip bytes as stored
//   8     LbrScript         an 'archive' trigger         "pass"/"fail" only
//   9     LbrGraphPackRaw   <path>                       plain bytes
//
// tiny.db lies in the librarian's directory: a B-tree file (btree/btree.h)
// whose keys are "<path>/<rev>" (bytes, compared unsigned) and whose data is
// the revision's content.
//
// Writing never touches the final file until Checkin: plain-file kinds
// write a temporary file next to it and rename it into place; LbrRcs
// writes a temporary content file and checks it into the archive through
// a new archive file renamed over the old; LbrDb keeps the content in
// memory. A librarian released without Checkin leaves no trace.
//
// Every operation reports into the Error it is given, does nothing when
// that Error already fails, and leaves the librarian closable.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/filesys.h"
#include "support/strbuf.h"

enum LbrKind {
  LBR_RCS = 0,
  LBR_BINARY = 1,
  LBR_DB = 2,
  LBR_COMPRESS = 3,
  LBR_TEMPOBJ = 4,
  LBR_PURGED = 5,
  LBR_COMPTEMPOBJ = 6,
  LBR_UNCOMPRESS = 7,
  LBR_SCRIPT = 8,
  LBR_GRAPHPACKRAW = 9,
  LBR_KIND_MASK = 0xF,
};

enum LbrOpenMode { LBR_OPEN_READ = 0, LBR_OPEN_WRITE = 1 };

// Operation numbers of the per-thread counters (kind x operation).
enum LbrOp {
  LBO_OPEN, LBO_READ, LBO_WRITE, LBO_SEEK, LBO_CLOSE, LBO_EXISTS, LBO_MODTIME,
  LBO_SETMODTIME, LBO_CHECKIN, LBO_DELETE, LBO_DELETEVFILE, LBO_FILENAME, LBO_SIZE,
  LBO_COPY, LBO_MAPFILE, LBO_CREATE, LBO_SCRIPT, LBO_OTHER,
  LBO_COUNT
};
static_assert(LBO_COUNT == 18, "18 counted operations");

// Sees the bytes of a librarian as they pass (read or written).
class LbrDigester {
 public:
  virtual ~LbrDigester() = default;
  virtual void Update(const char* p, int n) = 0;
};

class Lbr {
 public:
  // Makes the librarian of lbrType's kind, unopened. dir is the directory
  // the local path is relative to (the root's depot root directory); path
  // is the mapped lbrFile; depotName is lbrFile as stored (for messages).
  // Kinds 10 to 15 fail with the unsupported-type and open-error messages.
  static std::unique_ptr<Lbr> Create(int lbrType, const StrPtr& depotName, const StrPtr& dir,
                                     const StrPtr& path, const StrPtr& rev, Error* e);
  // The name of a revision's file: a leading "//" of path dropped; kind 0
  // "<path>,v", 1 "<path>,d/<rev>", 3 and 7 "<path>,d/<rev>.gz", others "".
  static StrBuf RevisionFileName(const StrPtr& path, const StrPtr& rev, int kind);
  // The per-thread operation counter of kind and op.
  static int64_t Counter(int kind, int op);

  virtual ~Lbr();
  Lbr(const Lbr&) = delete;
  Lbr& operator=(const Lbr&) = delete;

  const StrPtr& Path() const { return path_; }
  const StrPtr& Rev() const { return rev_; }
  int Kind() const { return kind_; }
  const StrPtr& DepotName() const { return depotName_; }
  const StrPtr& Dir() const { return dir_; }
  // 0 in every local kind.
  virtual int IsRemote() const { return 0; }

  // mode LBR_OPEN_READ or LBR_OPEN_WRITE.
  virtual void Open(int mode, Error* e) = 0;
  virtual void Write(const char* buf, int len, Error* e) = 0;
  // Up to size bytes into buf; 0 at the end (and on failure).
  virtual int Read(char* buf, int size, Error* e) = 0;
  virtual void Seek(int64_t offset, Error* e);
  virtual void Close(Error* e) = 0;
  virtual bool Exists(Error* e);
  virtual int64_t ModTime(Error* e);
  virtual void SetModTime(int64_t t, Error* e);
  // Makes the written content the archive's content for Rev().
  // REQUIRES: opened for writing and closed.
  virtual void Checkin(Error* e) = 0;
  virtual void Delete(Error* e);
  virtual void DeleteVFile(Error* e);
  // The full name of the file that holds the content ("" when none).
  virtual StrBuf FileName() const;
  // The content's size in bytes (-1 when unknown).
  virtual int64_t Size(Error* e);
  // True for the kinds that store gzip (3, 6, 7).
  virtual bool IsGzip() const { return false; }
  // Attaches a digester that sees every byte read or written (not owned;
  // nullptr detaches).
  void SetDigester(LbrDigester* d) { digester_ = d; }
  // Copies the content of from's revision into this librarian's revision:
  // opens from for reading and this for writing, pumps lbr.bufsize-byte
  // buffers, closes both and, when nothing failed, checks in.
  void Copy(Lbr* from, Error* e);
  // The companion file "<archive file>.map" and whether it exists.
  StrBuf MapFileName() const;
  bool MapFileExists() const;
  virtual bool IsBinary() const { return false; }
  // RCS and table kinds try the lower-cased name first.
  void SetCaseFold(bool on) { caseFold_ = on; }
  bool IsOpen() const { return open_; }

 protected:
  Lbr(int kind, const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev);
  void Count(int op) const;
  void Digest(const char* p, int n) {
    if (digester_ && n > 0) digester_->Update(p, n);
  }
  // dir joined with name (name as is when dir is empty or name absolute).
  StrBuf InDir(const StrPtr& name) const;
  void AddOpenError(Error* e) const;
  bool CheckOpen(const char* op, Error* e) const;

  int kind_;
  StrBuf path_;
  StrBuf depotName_;
  StrBuf dir_;
  StrBuf rev_;
  bool open_ = false;
  bool writing_ = false;
  bool caseFold_ = false;
  LbrDigester* digester_ = nullptr;
};

// Kinds whose bytes are one plain (or gzip) file per revision or archive.
class LbrFile : public Lbr {
 public:
  ~LbrFile() override;
  void Open(int mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int size, Error* e) override;
  void Close(Error* e) override;
  bool Exists(Error* e) override;
  int64_t ModTime(Error* e) override;
  void SetModTime(int64_t t, Error* e) override;
  // Renames the temporary file onto the final name.
  void Checkin(Error* e) override;
  void Delete(Error* e) override;
  int64_t Size(Error* e) override;
  StrBuf FileName() const override;

 protected:
  LbrFile(int kind, const StrPtr& depotName, const StrPtr& dir, const StrPtr& path,
          const StrPtr& rev);
  // The file type of the file object (FST_BINARY or FST_GZIP).
  virtual int FileType() const { return FST_BINARY; }
  // The final file name relative to the directory.
  virtual StrBuf LocalName() const = 0;

  std::unique_ptr<FileSys> file_;   // read, or the temporary being written
  std::unique_ptr<FileSys> final_;  // while writing: the final name
  bool written_ = false;            // closed after writing, ready to check in
};

class LbrBinary : public LbrFile {
 public:
  LbrBinary(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : LbrFile(LBR_BINARY, depotName, dir, path, rev) {}
  void Seek(int64_t offset, Error* e) override;
  bool IsBinary() const override { return true; }

 protected:
  StrBuf LocalName() const override;
};

class LbrCompress : public LbrFile {
 public:
  LbrCompress(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : LbrFile(LBR_COMPRESS, depotName, dir, path, rev) {}
  bool IsGzip() const override { return true; }

 protected:
  int FileType() const override { return FST_GZIP; }
  StrBuf LocalName() const override;
};

class LbrUncompress : public LbrFile {
 public:
  LbrUncompress(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : LbrFile(LBR_UNCOMPRESS, depotName, dir, path, rev) {}
  bool IsGzip() const override { return true; }

 protected:
  StrBuf LocalName() const override;
};

class LbrTempobj : public LbrFile {
 public:
  LbrTempobj(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev);
  // Opening for writing first gives the ",t" file the writable permission
  // mode (a failure there is ignored); reading changes nothing.
  void Open(int mode, Error* e) override;

 protected:
  StrBuf LocalName() const override;
};

class LbrCompTempobj : public LbrFile {
 public:
  LbrCompTempobj(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : LbrFile(LBR_COMPTEMPOBJ, depotName, dir, path, rev) {}
  bool IsGzip() const override { return true; }

 protected:
  int FileType() const override { return FST_GZIP; }
  StrBuf LocalName() const override;
};

class LbrGraphPackRaw : public LbrFile {
 public:
  LbrGraphPackRaw(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : LbrFile(LBR_GRAPHPACKRAW, depotName, dir, path, rev) {}

 protected:
  StrBuf LocalName() const override;
};

class RcsArchive;
class RcsReader;

class LbrRcs : public Lbr {
 public:
  LbrRcs(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev);
  ~LbrRcs() override;
  // Reading parses "<path>,v" and rebuilds Rev(); writing collects the
  // content in a temporary file (TEMP, else TMP, else /tmp).
  void Open(int mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int size, Error* e) override;
  void Close(Error* e) override;
  bool Exists(Error* e) override;
  // Adds the content as revision Rev() (author "qx", state "Exp"),
  // creating the archive when it does not exist.
  void Checkin(Error* e) override;
  void Delete(Error* e) override;
  void DeleteVFile(Error* e) override;
  StrBuf FileName() const override;

 private:
  StrBuf ArchiveBase() const;
  std::unique_ptr<RcsArchive> archive_;
  std::unique_ptr<RcsReader> reader_;
  std::unique_ptr<FileSys> temp_;
  bool written_ = false;
};

class LbrDb : public Lbr {
 public:
  LbrDb(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : Lbr(LBR_DB, depotName, dir, path, rev) {}
  void Open(int mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char* buf, int size, Error* e) override;
  void Close(Error* e) override;
  bool Exists(Error*) override { return true; }
  // Stores the buffer under the key in tiny.db (created when missing).
  void Checkin(Error* e) override;
  void Delete(Error* e) override;
  int64_t Size(Error* e) override;
  StrBuf FileName() const override;
  StrBuf Key() const;

 private:
  StrBuf content_;
  uint32_t pos_ = 0;
  bool written_ = false;
};

class LbrPurged : public Lbr {
 public:
  LbrPurged(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : Lbr(LBR_PURGED, depotName, dir, path, rev) {}
  void Open(int mode, Error* e) override;
  void Write(const char*, int, Error* e) override;
  int Read(char*, int, Error*) override { return 0; }
  void Close(Error*) override { open_ = false; }
  bool Exists(Error*) override { return false; }
  void Checkin(Error* e) override;
};

// Content held by the server's 'archive' trigger. No command is ever run:
// a filled command beginning with "pass" succeeds (reads nothing, discards
// writes), one beginning with "fail" fails with "%trigger% %op%: %result%",
// and any other fails with the no-script-support message.
class LbrScript : public Lbr {
 public:
  LbrScript(const StrPtr& depotName, const StrPtr& dir, const StrPtr& path, const StrPtr& rev)
      : Lbr(LBR_SCRIPT, depotName, dir, path, rev) {}
  // The trigger's name and command; "%file%", "%rev%" and "%op%" in the
  // command are filled per operation.
  void SetTrigger(const StrPtr& name, const StrPtr& command);
  void Open(int mode, Error* e) override;
  void Write(const char* buf, int len, Error* e) override;
  int Read(char*, int, Error*) override { return 0; }
  void Close(Error*) override { open_ = false; }
  void Checkin(Error* e) override;
  void Delete(Error* e) override;
  // The command as filled for op (for tests).
  StrBuf Filled(const char* op) const;

 private:
  void RunOp(const char* op, Error* e);
  StrBuf trigger_;
  StrBuf command_;
};
