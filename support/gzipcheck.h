// Checks the bytes of a gzip file as they pass, without keeping what they
// expand to: each member's deflate data, CRC-32 and length (ISIZE) are
// checked by inflating into one reused buffer. The verdict is the one the
// file layer's reader (FST_GZIP, support/filesys.h) gives for the same
// bytes: the file must be one or more whole gzip members and nothing else;
// an empty file, a file that ends inside a member (a truncated one, or one
// byte of a further header) fails with "Unexpected end of file", and data
// the decoder refuses (a changed byte, a CRC or length that does not match,
// trailing garbage) with "FILE: corrupt compressed data: REASON", zlib's
// reason.
//
// Members that lie whole in the bytes of one Update call, starting where
// the stream is between members, may be expanded at once by libdeflate,
// two to three times faster than zlib's inflate. libdeflate takes more
// than zlib does (a header CRC it does not check, symbols and code shapes
// outside the format that it reads), so it is used only for a member
// whose header has no header CRC and whose deflate data is one block that
// keeps to the part of the format that both read alike
// (support/deflateblock.h): there zlib gives the same content, and
// libdeflate's success (CRC-32 and ISIZE included) is zlib's. Any other
// member (one of several blocks, as zlib writes past some 16,000 symbols),
// one that libdeflate refuses, and every byte after it in the call go
// through zlib, which names the reason.
//
// Memory: zlib's inflate state and a 64 KiB buffer, and, once a member was
// tried at once, libdeflate's state, a buffer of kWholeIn bytes for the
// copy to read into (Buffer()) and one of kWholeOut bytes for the content;
// a member whose content does not fit goes through zlib. Bounded whatever
// the size of the file.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

struct libdeflate_decompressor;

class GzipCheck {
 public:
  // A file of at most kWholeIn bytes read into Buffer() comes in one
  // Update call; a member expanding to more than kWholeOut bytes goes
  // through zlib.
  static constexpr int kWholeIn = 1 << 20;
  static constexpr size_t kWholeOut = size_t{4} << 20;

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
  // A buffer of kWholeIn bytes to read the file into, so that a file that
  // fits comes in one Update call.
  char* Buffer();
  // The members whose verdict came without zlib, since construction.
  int64_t WholeMembersChecked() const { return wholeMembers_; }

 private:
  // The whole members at the start of the n bytes at p whose verdict is
  // shown without zlib; returns the bytes they take.
  size_t WholeMembers(const unsigned char* p, size_t n);
  // The length of the member at the start of the n bytes at p when
  // libdeflate reads it and zlib is shown to read it alike, else 0.
  size_t WholeMember(const unsigned char* p, size_t n);

  z_stream z_{};
  bool ready_ = false;       // inflateInit2 succeeded
  bool sawMember_ = false;   // inflate has been given bytes
  bool memberDone_ = false;  // the last bytes given ended a member
  bool short_ = false;       // Finish found the file ended early
  StrBuf path_;
  StrBuf reason_;            // why the data is bad (zlib's message)
  std::unique_ptr<char[]> out_;
  int64_t wholeMembers_ = 0;
  libdeflate_decompressor* fast_ = nullptr;
  std::unique_ptr<char[]> in_;
  std::unique_ptr<char[]> whole_;
};
