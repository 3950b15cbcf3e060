/*
 * Cuts an archive in memory into tokens for the parser. Next skips white space, picks a scanner by
 * the first byte and leaves the result in token_ plus word_ or string_, which point into the
 * source instead of holding copied text. A scanner that fails adds its message to the Error, and
 * Next then reports RT_EOF, so a caller must check the Error to tell a failure from the real end.
 */
#include "lbr/rcslex.h"

#include <cstring>

#include "lbr/msglbr.h"
#include "support/debug.h"

namespace {

// Indexed by RcsToken, so the order must follow the enum. Keyword matches words against these same
// strings, so changing one changes what the lexer accepts.
const char* const kTokenNames[RT_COUNT] = {
    "EOF", ";", ":", "@", ",", "head", "access", "symbols", "locks", "strict",
    "comment", "date", "branches", "author", "state", "next", "desc", "log",
    "text", "name", "<string>", "<rev>", "branch", "expand", "format", "ext"};

inline bool IsSpace(unsigned char c) { return (c >= 8 && c <= 13) || c == ' '; }

// A comma is absent here: "a,b" is one word, and "," is a token only where a token starts.
inline bool EndsWord(unsigned char c) {
  return IsSpace(c) || c == ':' || c == ';' || c == '@';
}

// The keyword a plain word stands for, or RT_NAME.
int Keyword(const StrPtr& w) {
  // The longest keyword, "branches", has 8 bytes.
  if (w.Length() > 8) return RT_NAME;
  static const int kKeywords[] = {RT_HEAD, RT_ACCESS, RT_SYMBOLS, RT_LOCKS, RT_STRICT,
                                  RT_COMMENT, RT_DATE, RT_BRANCHES, RT_AUTHOR, RT_STATE,
                                  RT_NEXT, RT_DESC, RT_LOG, RT_TEXT, RT_BRANCH,
                                  RT_EXPAND, RT_FORMAT, RT_EXT};
  for (int k : kKeywords) {
    if (w == kTokenNames[k]) return k;
  }
  return RT_NAME;
}

}  // namespace

const char* RcsTokenName(int token) {
  return token >= 0 && token < RT_COUNT ? kTokenNames[token] : "?";
}

// src_ is declared first in the class and so is set before base_ reads it; the parameter has been
// moved from by then.
RcsLexer::RcsLexer(std::shared_ptr<RcsSource> src)
    : src_(std::move(src)),
      base_(src_->Data()),
      p_(base_),
      end_(base_ + src_->Size()),
      countStringLines_(DebugLevel(DT_RCS) >= 2) {}

int RcsLexer::Next(Error* e) {
  // Set up front so that every early return, and a scanner that fails, leaves RT_EOF.
  token_ = RT_EOF;
  if (e->IsFailure()) return token_;
  while (p_ < end_ && IsSpace(static_cast<unsigned char>(*p_))) {
    if (*p_ == '\n') line_++;
    p_++;
  }
  if (p_ >= end_) return token_;
  switch (*p_) {
    case ';': p_++; return token_ = RT_SEMI;
    case ':': p_++; return token_ = RT_COLON;
    case ',': p_++; return token_ = RT_COMMA;
    case '@': p_++; ScanAtString(e); break;
    case '%': p_++; ScanCountedString(e); break;
    default: ScanWord(e); break;
  }
  if (e->IsFailure()) token_ = RT_EOF;
  return token_;
}

void RcsLexer::ScanAtString(Error* e) {
  const char* start = p_;
  int escape = RCS_ESC_NONE;
  for (;;) {
    const char* at = static_cast<const char*>(std::memchr(p_, '@', static_cast<size_t>(end_ - p_)));
    if (countStringLines_) {
      const char* stop = at ? at : end_;
      for (const char* q = p_; q < stop; q++) line_ += *q == '\n';
    }
    if (!at) {
      p_ = end_;
      e->Add(MsgLbr::EofInString);
      return;
    }
    // A doubled "@" stays doubled in the string: "@a@@b@" yields the 4 bytes a@@b with RCS_ESC_AT.
    // An "@" that is the last byte of the source closes the string.
    if (at + 1 < end_ && at[1] == '@') {
      escape = RCS_ESC_AT;
      p_ = at + 2;
      continue;
    }
    string_.src = src_;
    string_.offset = static_cast<uint64_t>(start - base_);
    string_.length = static_cast<uint64_t>(at - start);
    string_.escape = escape;
    p_ = at + 1;
    token_ = RT_STRING;
    return;
  }
}

void RcsLexer::ScanCountedString(Error* e) {
  const char* nl = p_;
  while (nl < end_ && *nl != '\n' && nl - p_ <= static_cast<long>(kMaxCountLine)) nl++;
  if (nl >= end_) {
    p_ = end_;
    e->Add(MsgLbr::EofInString);
    return;
  }
  if (*nl != '\n') {
    e->Add(MsgLbr::TokenTooBig);
    return;
  }
  uint64_t count = 0;
  const uint64_t rest = static_cast<uint64_t>(end_ - nl);
  // With 100 bytes left from the newline on, "99999" stops at 999, which the check below then
  // rejects. Reading also ends at the first non-digit, and no digits at all mean a length of 0.
  for (const char* q = p_; q < nl && *q >= '0' && *q <= '9' && count <= rest; q++) {
    count = count * 10 + static_cast<uint64_t>(*q - '0');  // stops before it can wrap
  }
  line_++;
  p_ = nl + 1;
  if (count > static_cast<uint64_t>(end_ - p_)) {
    p_ = end_;
    e->Add(MsgLbr::EofInString);
    return;
  }
  string_.src = src_;
  string_.offset = static_cast<uint64_t>(p_ - base_);
  string_.length = count;
  // A counted string holds its bytes raw: an "@" in it must be doubled when
  // the string is written back as an "@" string.
  string_.escape = std::memchr(p_, '@', count) ? RCS_ESC_RAW : RCS_ESC_NONE;
  if (countStringLines_) {
    for (const char* q = p_; q < p_ + count; q++) line_ += *q == '\n';
  }
  p_ += count;
  token_ = RT_STRING;
}

// Next sends only bytes that do not end a word here, so a word has at least one byte and the scan
// moves on. Dates such as 2024.01.31 come out as RT_REV too.
void RcsLexer::ScanWord(Error* e) {
  const char* start = p_;
  bool numeric = true;
  while (p_ < end_ && !EndsWord(static_cast<unsigned char>(*p_))) {
    if (!((*p_ >= '0' && *p_ <= '9') || *p_ == '.')) numeric = false;
    p_++;
  }
  uint32_t len = static_cast<uint32_t>(p_ - start);
  if (len > kMaxWord) {
    e->Add(MsgLbr::TokenTooBig);
    return;
  }
  word_ = StrPtr(start, len);
  token_ = numeric ? RT_REV : Keyword(word_);
}
