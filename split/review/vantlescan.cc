/*
 * Pulls names and numbers out of stored JSON text by searching its bytes. Each scan finds its
 * quoted key with AfterQuotedKey, moves on to a colon or bracket, and reads from there with
 * ReadNumber or ReadString. Names reach the caller's sink as views into the scanned value, so a
 * sink that keeps one beyond the value's life must copy it. The functions share no state, so they
 * can be called in any order.
 */
#include "split/review/vantlescan.h"

#include <cstring>
#include <limits>

namespace vantle {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsListSpace(char c) { return c == '\t' || c == '\n' || c == ' ' || c == ','; }

// The string that starts after the double quote at open: its bytes up to the
// next double quote. False when no double quote closes it before end.
bool ReadString(const char* open, const char* end, std::string_view* s, const char** next) {
  // When open is the last byte, start equals end and FindByte gives nullptr, so a lone quote at
  // the end is no string.
  const char* start = open + 1;
  const char* close = FindByte(start, end, '"');
  if (!close) return false;
  *s = std::string_view(start, static_cast<size_t>(close - start));
  *next = close + 1;
  return true;
}

// The string found after a key's colon (author, workflow): after the first
// quoted key name, the next colon, then tabs, spaces and colons skipped.
// Returns the position there, or nullptr when the key or colon is missing.
const char* AfterKeyColon(const char* p, const char* end, std::string_view name) {
  const char* k = AfterQuotedKey(p, end, name);
  if (!k) return nullptr;
  const char* colon = FindByte(k, end, ':');
  if (!colon) return nullptr;
  const char* q = colon;
  while (q < end && (*q == '\t' || *q == ' ' || *q == ':')) q++;
  // This may equal end, so callers compare it with end before reading. For "author": "bob" it is
  // the quote before bob.
  return q;
}

}  // namespace

int64_t ReadNumber(const char* p, const char* end, const char** next) {
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r'))) p++;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t v = 0;
  for (; p < end && IsDigit(*p); p++) {
    unsigned d = static_cast<unsigned>(*p - '0');
    // The test comes before the multiplication, so v never passes kMax. With v at
    // 922337203685477580, a next digit 7 gives exactly kMax, while an 8 is held at kMax. Once
    // there, v stays there for all further digits.
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
  }
  if (next) *next = p;
  int64_t r = static_cast<int64_t>(v);
  // The magnitude is at most kMax, so the negation cannot overflow.
  return negative ? -r : r;
}

const char* Find(const char* p, const char* end, std::string_view needle) {
  if (needle.empty() || p >= end || static_cast<size_t>(end - p) < needle.size()) return nullptr;
  // The last position where the whole needle still fits. The search for its first byte stops
  // there, which keeps memcmp from reading past end.
  const char* last = end - needle.size();
  for (const char* q = p; q <= last;) {
    q = static_cast<const char*>(std::memchr(q, needle[0], static_cast<size_t>(last - q) + 1));
    if (!q) return nullptr;
    if (std::memcmp(q, needle.data(), needle.size()) == 0) return q;
    q++;
  }
  return nullptr;
}

const char* FindByte(const char* p, const char* end, char c) {
  // Without this test a p beyond end would turn into a huge unsigned length.
  if (p >= end) return nullptr;
  return static_cast<const char*>(std::memchr(p, c, static_cast<size_t>(end - p)));
}

const char* AfterQuotedKey(const char* p, const char* end, std::string_view name) {
  // The key with its quotes, without building a string: a quote, the name,
  // a quote.
  for (const char* q = p; q < end;) {
    const char* k = Find(q, end, name);
    if (!k) return nullptr;
    const char* after = k + name.size();
    // Both neighbours must be quotes, and k > p keeps k[-1] inside the range. A search for change
    // therefore passes over "changes", where an s follows the name, and goes on from the next
    // byte.
    if (k > p && k[-1] == '"' && after < end && *after == '"') return after + 1;
    q = k + 1;
  }
  return nullptr;
}

int ScanChanges(const char* p, const char* end, const std::function<bool(int64_t)>& isChange) {
  const char* k = AfterQuotedKey(p, end, "changes");
  const char* open = k ? FindByte(k, end, '[') : nullptr;
  if (!open) return -1;
  const char* q = open + 1;
  while (q < end && *q != ']') {
    if (IsListSpace(*q)) {
      q++;
    } else if (IsDigit(*q)) {
      const char* next;
      int64_t n = ReadNumber(q, end, &next);
      if (n > 0 && isChange(n)) return 1;
      // At least one digit was read, so next lies beyond q and the loop advances. In [12, "34"]
      // the quotes are skipped singly, and 12 and 34 are both offered to isChange.
      q = next;
    } else {
      q++;
    }
  }
  return 0;
}

void ScanAuthor(const char* p, const char* end, const NameSink& sink) {
  const char* q = AfterKeyColon(p, end, "author");
  std::string_view s;
  const char* next;
  if (q && q < end && *q == '"' && ReadString(q, end, &s, &next) && !s.empty()) sink(s);
}

void ScanObjectKeys(const char* open, const char* end, const NameSink& sink) {
  // The brace at open is already counted, so its own closing brace brings the depth to 0. In
  // {"bob":{"vote":1},"amy":[]} the sink gets bob and amy; vote lies at depth 2 and is passed
  // over.
  int depth = 1;
  const char* q = open + 1;
  while (q < end) {
    char c = *q;
    if (IsListSpace(c)) {
      q++;
    } else if (c == '{') {
      depth++;
      q++;
    } else if (c == '}') {
      if (--depth == 0) return;
      q++;
    } else if (c == '"' && depth == 1) {
      std::string_view key;
      if (!ReadString(q, end, &key, &q) || key.empty()) return;
      sink(key);
      // The key's value: up to the next comma or "}" (left for the loop
      // above), arrays skipped whole, objects entered.
      while (q < end && *q != ',' && *q != '}') {
        if (*q == '[') {
          // Commas and braces inside an array must not reach the outer loop, which would take
          // strings after them for keys.
          int brackets = 0;
          for (; q < end; q++) {
            if (*q == '[') brackets++;
            else if (*q == ']' && --brackets == 0) break;
          }
          // An array that is never closed leaves q at end, which must not be passed.
          if (q < end) q++;
        } else {
          // The closing brace of this object is left to the outer loop, which takes the depth back
          // down.
          if (*q == '{') depth++;
          q++;
        }
      }
    } else {
      q++;  // a quote below depth 1, or any other byte
    }
  }
}

void ScanParticipants(const char* p, const char* end, const NameSink& sink) {
  const char* k = AfterQuotedKey(p, end, "participants");
  const char* open = k ? FindByte(k, end, '{') : nullptr;
  if (open) ScanObjectKeys(open, end, sink);
}

void ScanGroups(const char* p, const char* end, const NameSink& sink) {
  const char* k = AfterQuotedKey(p, end, "groups");
  const char* open = k ? FindByte(k, end, '[') : nullptr;
  if (!open) return;
  const char* q = open + 1;
  while (q < end && *q != ']') {
    if (*q == '"') {
      std::string_view s;
      if (!ReadString(q, end, &s, &q) || s.empty()) return;
      sink(s);
    } else {
      q++;
    }
  }
}

void ScanProjects(const char* p, const char* end, const NameSink& sink) {
  const char* k = AfterQuotedKey(p, end, "projects");
  if (!k) return;
  const char* q = k;
  while (q < end && *q != '{' && *q != '[') q++;
  if (q < end && *q == '{') ScanObjectKeys(q, end, sink);
}

void ScanWorkflow(const char* p, const char* end, const NameSink& sink) {
  const char* q = AfterKeyColon(p, end, "workflow");
  if (!q || q >= end) return;
  // Only a bare null is caught here. A workflow written as "null" begins with a quote and is
  // passed to sink like other names.
  if (end - q >= 4 && std::memcmp(q, "null", 4) == 0) return;
  std::string_view s;
  const char* next;
  if (*q == '"' && ReadString(q, end, &s, &next) && !s.empty()) sink(s);
}

bool ScanActivityChange(const char* p, const char* end, int64_t* change) {
  const char* k = AfterQuotedKey(p, end, "change");
  const char* colon = k ? FindByte(k, end, ':') : nullptr;
  if (!colon) return false;
  const char* q = colon + 1;
  while (q < end && (*q == ' ' || *q == '\t')) q++;
  *change = ReadNumber(q, end);
  // True means only that the key and colon were found. A value that is not a number, such as null,
  // gives true with *change set to 0.
  return true;
}

bool ScanCommentTopic(const char* p, const char* end, const std::function<bool(int64_t)>& isReview,
                      const std::function<bool(int64_t)>& isChange) {
  const char* k = AfterQuotedKey(p, end, "topic");
  if (!k) return false;
  static constexpr std::string_view kReviews = "reviews/", kChanges = "changes/";
  if (const char* r = Find(k, end, kReviews)) {
    // A review number that is refused does not settle the answer; the search for a change starts
    // again from the key, not from this point.
    if (isReview(ReadNumber(r + kReviews.size(), end))) return true;
  }
  if (const char* c = Find(k, end, kChanges)) return isChange(ReadNumber(c + kChanges.size(), end));
  return false;
}

}  // namespace vantle
