// Run files: the temporary files of the external sorts (the archive list,
// the sorted puts of a table). A run is written once, front to back, then
// read back once and removed by its owner.
//
// Names are "<dir>/<prefix>.<pid>.<serial>", created exclusively: a name
// that exists (a file a killed run of another process with the same number
// left, or a link) is never written through; the next serial is tried.
// Writes go through the fault layer (support/faultfs.h) like every other
// write of the program.
#pragma once

#include <cstddef>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

class RunFileWriter {
 public:
  explicit RunFileWriter(size_t bufSize) : buf_(bufSize) {}
  // Removes the file unless Commit succeeded.
  ~RunFileWriter();
  RunFileWriter(const RunFileWriter&) = delete;
  RunFileWriter& operator=(const RunFileWriter&) = delete;

  // Creates the next free name from *serial on (which is advanced past
  // it). Fails e with "open for write" and the name.
  void Create(const StrPtr& dir, const char* prefix, int* serial, Error* e);
  // Buffered; does nothing when e already fails.
  void Write(const char* p, size_t n, Error* e);
  // Flushes and closes; the file stays only when this succeeds.
  void Commit(Error* e);
  const StrBuf& Name() const { return name_; }

 private:
  void Flush(Error* e);

  StrBuf name_;
  std::vector<char> buf_;
  size_t used_ = 0;
  int fd_ = -1;
  bool created_ = false;
  bool committed_ = false;
};

class RunFileReader {
 public:
  // Fails e with "open for read" and the name.
  RunFileReader(const StrBuf& name, size_t bufSize, Error* e);
  ~RunFileReader();
  RunFileReader(const RunFileReader&) = delete;
  RunFileReader& operator=(const RunFileReader&) = delete;

  // Up to n bytes into p; fewer only at the end of the file or on failure
  // ("read" in e).
  size_t Read(char* p, size_t n, Error* e);
  const StrBuf& Name() const { return name_; }

 private:
  StrBuf name_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  int fd_ = -1;
};
