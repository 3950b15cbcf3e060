// BTBytes: an owned byte string usable as key or data.
#include <algorithm>
#include <cstring>

#include "btree/btree.h"

// Replaces the whole content; the first argument is ignored, and a negative length is refused
// before the cast to unsigned could turn it into a huge one.
bool BTBytes::Set(int /*copy*/, int length, const char* bytes) {
  if (length < 0) return false;
  buf_.Set(bytes, static_cast<uint32_t>(length));
  return true;
}

bool BTBytes::Reserve(int length) {
  if (length < 0) return false;
  buf_.Clear();
  buf_.Alloc(static_cast<uint32_t>(length));
  return true;
}

// Overwrites bytes inside the present length only; it does not grow the string.
bool BTBytes::Put(int offset, int length, const char* bytes) {
  if (offset < 0 || length < 0 || offset + length > Length()) return false;
  std::memcpy(buf_.Value() + offset, bytes, static_cast<size_t>(length));
  return true;
}

bool BTBytes::Get(int offset, int length, char* out) const {
  if (offset < 0 || length < 0 || offset + length > Length()) return false;
  std::memcpy(out, buf_.Text() + offset, static_cast<size_t>(length));
  return true;
}

// Orders like memcmp, with a prefix before the longer string: "ab" against "abc" ties on two bytes
// and returns 2 - 3 = -1.
int BTBytes::Compare(const char* bytes, int length) const {
  int n = std::min(Length(), length);
  int c = n ? std::memcmp(buf_.Text(), bytes, static_cast<size_t>(n)) : 0;
  if (c) return c;
  return Length() - length;
}
