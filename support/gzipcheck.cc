#include "support/gzipcheck.h"

#include <libdeflate.h>

#include <cstring>

#include "support/deflateblock.h"
#include "support/msgsupport.h"

namespace {
constexpr int kOutSize = 1 << 16;
}

GzipCheck::GzipCheck() : out_(new char[kOutSize]) {
  // 15 + 16: gzip members only, with zlib's own check of the header CRC
  // (when present), the data's CRC-32 and ISIZE, as the reader opens them.
  ready_ = inflateInit2(&z_, 15 + 16) == Z_OK;
}

GzipCheck::~GzipCheck() {
  if (ready_) inflateEnd(&z_);
  if (fast_) libdeflate_free_decompressor(fast_);
}

char* GzipCheck::Buffer() {
  if (!in_) in_.reset(new char[kWholeIn]);
  return in_.get();
}

size_t GzipCheck::WholeMembers(const unsigned char* p, size_t n) {
  if (!fast_) {
    fast_ = libdeflate_alloc_decompressor();
    if (!fast_) return 0;
    whole_.reset(new char[kWholeOut]);
  }
  size_t done = 0;
  while (done < n) {
    size_t len = WholeMember(p + done, n - done);
    if (len == 0) break;
    done += len;
    wholeMembers_++;
  }
  return done;
}

size_t GzipCheck::WholeMember(const unsigned char* p, size_t n) {
  // The header: 1f 8b, method 8, flags, time, extra flags, system; then the
  // extra field, name and comment the flags announce. A header CRC (flag
  // 0x02), which libdeflate skips unchecked, and reserved flags go to zlib.
  constexpr size_t kTrailer = 8;
  if (n < 10 + kTrailer || p[0] != 0x1f || p[1] != 0x8b || p[2] != 8 || (p[3] & 0xe2)) return 0;
  const unsigned flags = p[3];
  size_t at = 10;
  if (flags & 0x04) {
    if (n - at < 2) return 0;
    at += 2 + (p[at] | p[at + 1] << 8);
    if (at > n) return 0;
  }
  for (unsigned text : {0x08u, 0x10u}) {
    if (!(flags & text)) continue;
    const void* nul = std::memchr(p + at, 0, n - at);
    if (!nul) return 0;
    at = static_cast<size_t>(static_cast<const unsigned char*>(nul) - p) + 1;
  }
  if (n - at < kTrailer) return 0;
  // Its deflate data must be one block that zlib reads as libdeflate does.
  if (!DeflateOneSoundBlock(p + at, n - at - kTrailer)) return 0;
  // A member that ends the bytes given names its expanded length (ISIZE)
  // in their last four: one that cannot fit is not tried.
  uint32_t isize = p[n - 4] | p[n - 3] << 8 | p[n - 2] << 16 | static_cast<uint32_t>(p[n - 1]) << 24;
  if (isize > kWholeOut) return 0;
  size_t used = 0, expanded = 0;
  if (libdeflate_gzip_decompress_ex(fast_, p, n, whole_.get(), kWholeOut, &used, &expanded) != LIBDEFLATE_SUCCESS)
    return 0;
  // libdeflate checked the CRC-32 and ISIZE of what it expanded, which is
  // what zlib expands the block to.
  return used;
}

void GzipCheck::Start(const StrPtr& path) {
  path_.Set(path);
  reason_.Clear();
  sawMember_ = memberDone_ = short_ = false;
  if (ready_) inflateReset(&z_);
  else reason_.Set("zlib initialisation failed");
}

void GzipCheck::Update(const char* p, int n) {
  if (Failed() || n <= 0) return;
  // Between members (zlib has taken no byte since its reset), whole
  // members may be checked at once.
  if (z_.total_in == 0) {
    size_t done = WholeMembers(reinterpret_cast<const unsigned char*>(p), static_cast<size_t>(n));
    if (done > 0) {
      sawMember_ = memberDone_ = true;
      p += done;
      n -= static_cast<int>(done);
      if (n == 0) return;
    }
  }
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(p));
  z_.avail_in = static_cast<uInt>(n);
  while (z_.avail_in > 0) {
    z_.next_out = reinterpret_cast<Bytef*>(out_.get());
    z_.avail_out = kOutSize;
    int r = inflate(&z_, Z_NO_FLUSH);
    sawMember_ = true;
    memberDone_ = false;
    if (r == Z_STREAM_END) {
      // Another member may follow (concatenated gzip files); the reader
      // reads on the same way, so bytes after a member must be one.
      memberDone_ = true;
      inflateReset(&z_);
    } else if (r == Z_BUF_ERROR) {
      // No progress with a whole free buffer: all input is taken.
      break;
    } else if (r != Z_OK) {
      reason_.Set(z_.msg ? z_.msg : "inflate failed");
      return;
    }
  }
}

void GzipCheck::Finish(Error* e) {
  if (e->IsFailure()) return;
  if (!reason_.Empty()) {
    e->Add(MsgSupport::Corrupt) << path_ << reason_;
  } else if (!sawMember_ || !memberDone_) {
    short_ = true;
    e->Add(MsgSupport::UnexpectedEof);
  }
}
