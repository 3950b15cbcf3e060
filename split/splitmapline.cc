/*
 * Parses a line in one left-to-right pass: the first character after white space picks the form, a
 * closing quote or white space ends the path, and the next slash after the leading two ends the
 * depot name. The results stay valid only as long as the caller's line does. A failed line leaves
 * kind at kEmpty, just like an empty one, so callers must test the returned pointer first.
 */
#include "split/splitmapline.h"

#include <cstring>

namespace {

// The ASCII white-space set.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

constexpr const char* kInvalidStart = "Invalid character at start of line!";
constexpr const char* kNoSlashes = "Path does not start with '//'!";
constexpr const char* kWords = "Wrong number of words.";
constexpr const char* kNoEndQuote = "No matching end quote.";
constexpr const char* kIncomplete = "Incomplete mapping!";

}  // namespace

const char* ParseSplitMapLine(const StrPtr& line, SplitMapLine* out) {
  *out = SplitMapLine();
  if (line.Empty()) return nullptr;
  const char* p = line.Text();
  const char* end = line.End();

  // Start: skip white space; the first character decides the form.
  while (p < end && IsWhite(*p)) p++;
  if (p == end) return kInvalidStart;
  bool quoted = false;
  switch (*p) {
    case '#':
      out->kind = SplitMapLine::kComment;
      return nullptr;
    case '/':
      break;
    case '-':
      out->exclude = true;
      p++;
      break;
    case '"':
      quoted = true;
      p++;
      // The minus belongs inside the quotes. One placed before the opening quote ends in
      // kNoSlashes, because the character after it is then a quote.
      if (p < end && *p == '-') {
        out->exclude = true;
        p++;
      }
      break;
    default:
      return kInvalidStart;
  }
  // A line that ends right after its "-" or opening quote has no path.
  if (p == end) return kNoEndQuote;
  // The length is tested first so that a lone "/" does not cause a read of p[1] past the end.
  if (end - p < 2 || p[0] != '/' || p[1] != '/') return kNoSlashes;

  const char* start = p;
  p += 2;
  const char* pathEnd;
  if (quoted) {
    const char* q = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (!q) return kNoEndQuote;
    pathEnd = q;  // whatever follows the closing quote is ignored
  } else {
    while (p < end && !IsWhite(*p)) p++;
    pathEnd = p;
    while (p < end && IsWhite(*p)) p++;
    // Trailing white space is accepted, but a second word, as in "//a/b c", is not.
    if (p != end) return kWords;
  }

  const char* depot = start + 2;
  // The search is bounded by pathEnd: "//depot" has no further slash and is incomplete, while
  // "///x" finds one at once and gives a depot of length 0.
  const char* slash = static_cast<const char*>(std::memchr(depot, '/', static_cast<size_t>(pathEnd - depot)));
  if (!slash) return kIncomplete;
  out->kind = SplitMapLine::kPath;
  out->path = StrPtr(start, static_cast<uint32_t>(pathEnd - start));
  out->depot = StrPtr(depot, static_cast<uint32_t>(slash - depot));
  return nullptr;
}
