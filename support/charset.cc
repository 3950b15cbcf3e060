#include "support/charset.h"

#include <atomic>

namespace {
// Set before any worker thread starts; atomic so that a late reader on
// another thread sees a whole value.
std::atomic<int> charSet{CHARSET_NONE};
}  // namespace

int CharSet() { return charSet.load(std::memory_order_relaxed); }
void SetCharSet(int charset) { charSet.store(charset, std::memory_order_relaxed); }
