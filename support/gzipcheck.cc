#include "support/gzipcheck.h"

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
