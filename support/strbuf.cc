/*
 * Compares, searches and parses counted texts, and manages the heap memory of the growable ones.
 * The reading routines stay within length_ bytes and so need no terminator. An append that does
 * not fit inline goes through AppendSlow and AllocSlow to Grow, which alone allocates and moves
 * the text. Throughout, size_ doubles as the ownership mark: at 0 the buffer is a shared empty
 * text that must be neither freed nor written.
 */
#include "support/strbuf.h"

#include <cctype>
#include <climits>
#include <cstdlib>

namespace {
// A moved-from StrBuf points here, so its Text() is still a terminated empty string.
char emptyText[1] = {0};
}

int StrPtr::Compare(const StrPtr& o) const {
  uint32_t n = length_ < o.length_ ? length_ : o.length_;
  int c = std::memcmp(buffer_, o.buffer_, n);
  if (c) return c < 0 ? -1 : 1;
  return length_ < o.length_ ? -1 : length_ > o.length_ ? 1 : 0;
}

int StrPtr::CCompare(const StrPtr& o) const {
  uint32_t n = length_ < o.length_ ? length_ : o.length_;
  for (uint32_t i = 0; i < n; i++) {
    int a = std::tolower(static_cast<unsigned char>(buffer_[i]));
    int b = std::tolower(static_cast<unsigned char>(o.buffer_[i]));
    if (a != b) return a < b ? -1 : 1;
  }
  return length_ < o.length_ ? -1 : length_ > o.length_ ? 1 : 0;
}

// An empty s is found at 0, even in an empty text.
int StrPtr::Find(const StrPtr& s) const {
  if (s.length_ > length_) return -1;
  for (uint32_t i = 0; i + s.length_ <= length_; i++)
    if (std::memcmp(buffer_ + i, s.buffer_, s.length_) == 0) return static_cast<int>(i);
  return -1;
}

int64_t StrPtr::Atoi64(const char* p) { return StrPtr(p).Atoi64(); }

int64_t StrPtr::Atoi64() const {
  const char* p = buffer_;
  const char* e = buffer_ + length_;
  while (p < e && std::isspace(static_cast<unsigned char>(*p))) p++;
  bool neg = false;
  if (p < e && (*p == '-' || *p == '+')) neg = (*p++ == '-');
  uint64_t v = 0;  // unsigned so that wrapping is defined
  while (p < e && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint64_t>(*p++ - '0');
  return static_cast<int64_t>(neg ? 0 - v : v);
}

bool StrPtr::IsNumeric(bool allowFraction) const {
  const char* p = buffer_;
  const char* e = buffer_ + length_;
  while (p < e && std::isspace(static_cast<unsigned char>(*p))) p++;
  if (p < e && (*p == '-' || *p == '+')) p++;
  const char* digits = p;
  while (p < e && *p >= '0' && *p <= '9') p++;
  if (p == digits) return false;
  if (allowFraction && p < e && *p == '.') {
    p++;
    while (p < e && *p >= '0' && *p <= '9') p++;
  }
  return p == e;
}

bool StrPtr::StrictAtoi64(int64_t* out) const {
  if (!IsNumeric(false)) return false;
  const char* p = buffer_;
  const char* e = buffer_ + length_;
  while (p < e && std::isspace(static_cast<unsigned char>(*p))) p++;
  bool neg = false;
  if (*p == '-' || *p == '+') neg = (*p++ == '-');
  // Accumulate negatively so that INT64_MIN converts too.
  int64_t v = 0;
  for (; p < e; p++) {
    int d = *p - '0';
    // Division truncates toward zero, which for these negative values gives the smallest v that
    // still leaves room for d. With v at -922337203685477580, a digit 8 gives exactly INT64_MIN
    // and passes, while 9 is refused.
    if (v < (INT64_MIN + d) / 10) return false;
    v = v * 10 - d;
  }
  if (!neg) {
    // 9223372036854775808 without a minus sign has no positive int64_t.
    if (v == INT64_MIN) return false;
    v = -v;
  }
  *out = v;
  return true;
}

StrBuf::StrBuf(StrBuf&& s) noexcept : StrPtr(), size_(s.size_) {
  buffer_ = s.buffer_;
  length_ = s.length_;
  s.buffer_ = emptyText;
  s.length_ = 0;
  s.size_ = 0;
}

StrBuf& StrBuf::operator=(StrBuf&& s) noexcept {
  if (this != &s) {
    if (size_) std::free(buffer_);
    buffer_ = s.buffer_;
    length_ = s.length_;
    size_ = s.size_;
    s.buffer_ = emptyText;
    s.length_ = 0;
    s.size_ = 0;
  }
  return *this;
}

StrBuf::~StrBuf() {
  if (size_) std::free(buffer_);
}

// Growth rule. `needed` counts the terminator. The first allocation takes
// exactly what is needed (one spare byte when small); later growth takes
// (3 * needed + 90) / 2 so that appending in a loop is amortised linear, and
// near the 32-bit limit takes the largest size there is.
void StrBuf::Grow(uint32_t needed) {
  if (needed <= size_) return;
  uint32_t alloc;
  if (!size_) {
    // "hello" needs 6 bytes and gets 7. Two more characters need 8, and that growth takes (24 +
    // 90) / 2 = 57.
    alloc = needed < 4096 ? needed + 1 : needed;
  } else if (needed >= 1879048192u) {
    alloc = UINT32_MAX;
  } else {
    alloc = static_cast<uint32_t>((3ull * needed + 90) / 2);
  }
  char* p = static_cast<char*>(std::malloc(alloc));
  if (!p) std::abort();
  if (length_) std::memcpy(p, buffer_, length_);
  p[length_] = 0;
  if (size_) std::free(buffer_);
  buffer_ = p;
  size_ = alloc;
}

void StrBuf::Reserve(uint32_t n) {
  // n + 1 would wrap to 0 and Grow would return without making room.
  if (n == UINT32_MAX) std::abort();
  Grow(n + 1);
}

char* StrBuf::AllocSlow(uint32_t n) {
  if (n > UINT32_MAX - 1 - length_) std::abort();  // a text of 4 GiB is a bug
  Grow(length_ + n + 1);
  char* p = buffer_ + length_;
  length_ += n;
  buffer_[length_] = 0;
  return p;
}

void StrBuf::AppendSlow(const char* s, uint32_t n) {
  if (!n) return;
  // s may point into our own buffer; Alloc may move it.
  if (size_ && s >= buffer_ && s < buffer_ + size_) {
    // Kept as an offset because Alloc may free the buffer s points into; the text is then found at
    // the same offset in the new one.
    uint32_t off = static_cast<uint32_t>(s - buffer_);
    char* p = Alloc(n);
    std::memmove(p, buffer_ + off, n);
  } else {
    char* p = Alloc(n);
    std::memcpy(p, s, n);
  }
}

void StrBuf::AppendInt(int64_t v) {
  if (v < 0) {
    Extend('-');
    // Negated as unsigned, since -v would overflow for INT64_MIN.
    AppendUInt(0 - static_cast<uint64_t>(v));
  } else {
    AppendUInt(static_cast<uint64_t>(v));
  }
}

void StrBuf::AppendUInt(uint64_t v) {
  char tmp[24];
  int i = sizeof tmp;
  // Digits come lowest first, so they fill tmp from its end; the test at the bottom lets 0 produce
  // "0". The largest value has 20 digits, within the 24 bytes.
  do {
    tmp[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  Append(tmp + i, static_cast<uint32_t>(sizeof tmp - i));
}
