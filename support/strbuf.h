// Strings: a borrowed view (StrPtr) and an owned, always NUL-terminated,
// growable buffer (StrBuf).
//
// Lengths are unsigned 32-bit throughout; a StrPtr never owns its bytes and
// must not outlive them. A StrBuf is always terminated, so Text() can be handed
// to C functions directly.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

class StrPtr {
 public:
  StrPtr() : buffer_(const_cast<char*>("")), length_(0) {}
  StrPtr(const char* text)  // NOLINT: implicit on purpose, like a literal
      : buffer_(const_cast<char*>(text ? text : "")),
        length_(text ? static_cast<uint32_t>(std::strlen(text)) : 0) {}
  StrPtr(const char* text, uint32_t length)
      : buffer_(const_cast<char*>(text ? text : "")), length_(text ? length : 0) {}
  StrPtr(std::string_view v)  // NOLINT
      : buffer_(const_cast<char*>(v.data() ? v.data() : "")),
        length_(static_cast<uint32_t>(v.size())) {}

  const char* Text() const { return buffer_; }
  char* Value() const { return buffer_; }
  uint32_t Length() const { return length_; }
  bool Empty() const { return length_ == 0; }
  const char* End() const { return buffer_ + length_; }
  std::string_view View() const { return std::string_view(buffer_, length_); }
  std::string String() const { return std::string(buffer_, length_); }
  char operator[](uint32_t i) const { return buffer_[i]; }

  // Byte-wise comparison; a shorter text that is a prefix sorts first.
  int Compare(const StrPtr& o) const;
  // Comparison with ASCII letters folded to lower case.
  int CCompare(const StrPtr& o) const;
  bool operator==(const StrPtr& o) const {
    return length_ == o.length_ && std::memcmp(buffer_, o.buffer_, length_) == 0;
  }
  bool operator!=(const StrPtr& o) const { return !(*this == o); }
  bool operator==(const char* s) const { return *this == StrPtr(s); }
  bool operator!=(const char* s) const { return !(*this == StrPtr(s)); }
  bool StartsWith(const StrPtr& prefix) const {
    return prefix.length_ <= length_ &&
           std::memcmp(buffer_, prefix.buffer_, prefix.length_) == 0;
  }
  // Position of the first occurrence of s, or -1.
  int Find(const StrPtr& s) const;

  // Lenient decimal conversion: skips leading white space, takes an optional
  // sign and the digits that follow, and stops at the first non-digit. No
  // digits gives 0; overflow is not detected (the value wraps).
  int64_t Atoi64() const;
  int Atoi() const { return static_cast<int>(Atoi64()); }
  static int64_t Atoi64(const char* text);

  // Strict numeric test: optional white space, optional sign, one or more
  // digits, then (when allowFraction) optionally "." and digits, and nothing
  // else.
  bool IsNumeric(bool allowFraction = false) const;

  // Strict conversion: the whole text must be a number as IsNumeric(false)
  // accepts and fit in 64 bits. Returns false and leaves *out alone otherwise.
  bool StrictAtoi64(int64_t* out) const;

 protected:
  char* buffer_;
  uint32_t length_;
};

// A StrPtr over a literal or other long-lived text.
class StrRef : public StrPtr {
 public:
  using StrPtr::StrPtr;
  StrRef(const StrPtr& p) : StrPtr(p) {}  // NOLINT
  void Set(const char* text, uint32_t length) { buffer_ = const_cast<char*>(text); length_ = length; }
  void Set(const StrPtr& p) { buffer_ = p.Value(); length_ = p.Length(); }
};

class StrBuf : public StrPtr {
 public:
  StrBuf() : size_(0) {}
  StrBuf(const StrPtr& s) : size_(0) { Set(s); }       // NOLINT
  StrBuf(const char* s) : size_(0) { Set(StrPtr(s)); }  // NOLINT
  StrBuf(const StrBuf& s) : StrPtr(), size_(0) { Set(s); }
  StrBuf(StrBuf&& s) noexcept;
  StrBuf& operator=(const StrBuf& s) { if (this != &s) Set(s); return *this; }
  StrBuf& operator=(StrBuf&& s) noexcept;
  StrBuf& operator=(const StrPtr& s) { Set(s); return *this; }
  StrBuf& operator=(const char* s) { Set(StrPtr(s)); return *this; }
  ~StrBuf();

  // Empties the text; keeps the allocation.
  void Clear() { length_ = 0; if (size_) buffer_[0] = 0; }
  void Set(const StrPtr& s) { Clear(); Append(s); }
  void Set(const char* s, uint32_t n) { Clear(); Append(s, n); }
  void Append(const StrPtr& s) { Append(s.Text(), s.Length()); }
  void Append(const char* s) { Append(StrPtr(s)); }
  void Append(const char* s, uint32_t n) {
    // The common case inline: room enough, and s not inside this buffer
    // (which a reallocation could move).
    if (n < size_ - length_ && (s < buffer_ || s >= buffer_ + size_)) {
      std::memcpy(buffer_ + length_, s, n);
      length_ += n;
      buffer_[length_] = 0;
      return;
    }
    AppendSlow(s, n);
  }
  void Append(std::string_view v) { Append(v.data(), static_cast<uint32_t>(v.size())); }
  void Extend(char c) { char* p = Alloc(1); *p = c; }
  void AppendInt(int64_t v);
  void AppendUInt(uint64_t v);
  StrBuf& operator<<(const StrPtr& s) { Append(s); return *this; }
  StrBuf& operator<<(const char* s) { Append(StrPtr(s)); return *this; }
  StrBuf& operator<<(int v) { AppendInt(v); return *this; }
  StrBuf& operator<<(unsigned v) { AppendUInt(v); return *this; }
  StrBuf& operator<<(long v) { AppendInt(v); return *this; }
  StrBuf& operator<<(unsigned long v) { AppendUInt(v); return *this; }
  StrBuf& operator<<(long long v) { AppendInt(v); return *this; }
  StrBuf& operator<<(unsigned long long v) { AppendUInt(v); return *this; }

  // Makes room for n more bytes, extends the length by n and returns the
  // first of them. The buffer stays terminated after them.
  char* Alloc(uint32_t n) {
    if (n < size_ - length_) {
      char* p = buffer_ + length_;
      length_ += n;
      buffer_[length_] = 0;
      return p;
    }
    return AllocSlow(n);
  }
  // Ensures capacity for a text of length n (plus terminator).
  void Reserve(uint32_t n);
  // Sets the length (which must be within the capacity) and terminates.
  void SetLength(uint32_t n) { length_ = n; if (size_) buffer_[n] = 0; }
  // Re-terminates after the text was written through Value().
  void Terminate() { if (size_) buffer_[length_] = 0; }
  uint32_t Capacity() const { return size_; }
  // Removes n bytes from the end (or everything when n >= length).
  void TrimEnd(uint32_t n) { SetLength(n >= length_ ? 0 : length_ - n); }

 private:
  void Grow(uint32_t needed);
  void AppendSlow(const char* s, uint32_t n);
  char* AllocSlow(uint32_t n);
  uint32_t size_;  // bytes allocated; 0 when buffer_ is the shared empty text
};
