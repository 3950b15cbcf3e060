// Checks the bytes of a gzip file as they pass, without keeping what they
// expand to: each member's deflate data, CRC-32 and length (ISIZE) are
// checked by inflating into one reused buffer. The verdict is the one the
// file layer's reader (FST_GZIP, support/filesys.h) gives for the same
// bytes: the file must be one or more whole gzip members and nothing else;
// an empty file, a file that ends inside a member (a truncated one, or one
// byte of a further header) fails with "Unexpected end of file", and data
// the decoder refuses (a changed byte, a CRC or length that does not match,
// trailing garbage) with "FILE: corrupt compressed data: REASON", zlib's
// reason. Memory: zlib's inflate state and a 64 KiB buffer, whatever the
// size of the file.
#pragma once

#include <zlib.h>

#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class GzipCheck {
 public:
  GzipCheck();
  ~GzipCheck();
  GzipCheck(const GzipCheck&) = delete;
  GzipCheck& operator=(const GzipCheck&) = delete;

  // Starts the check of a new file; path is named in the messages.
  void Start(const StrPtr& path);
  // The next n bytes of the file. Does nothing once the check failed.
  void Update(const char* p, int n);
  // After the last bytes: adds the failure, if any, to e. Does nothing
  // when e already fails.
  void Finish(Error* e);
  // True once the check refused the file: bad data seen so far, or (after
  // Finish) an early end.
  bool Failed() const { return !reason_.Empty() || short_; }

 private:
  z_stream z_{};
  bool ready_ = false;       // inflateInit2 succeeded
  bool sawMember_ = false;   // inflate has been given bytes
  bool memberDone_ = false;  // the last bytes given ended a member
  bool short_ = false;       // Finish found the file ended early
  StrBuf path_;
  StrBuf reason_;            // why the data is bad (zlib's message)
  std::unique_ptr<char[]> out_;
};
