// The RCS lexer: tokens of an archive file held in memory.
//
// Lexical rules:
//   - white space is the bytes 8 to 13 and 32; each newline counts a line;
//   - ";", ":" and "," are single-byte tokens;
//   - "@" opens a string ended by the next single "@"; "@@" inside stands for
//     one "@" (the string's escape mode is then RCS_ESC_AT);
//   - "%" opens a counted string: a decimal length on the rest of the line
//     (at most 31 bytes, ended by a newline), then exactly that many bytes;
//   - any other byte starts a word running to white space, ":", ";" or "@"
//     (at most 128 bytes); a word of only digits and dots is a revision
//     number, a plain word of at most 8 bytes may be a keyword.
// Lines inside "@" strings are counted only at rcs debug level 2 or more
// (otherwise the scan jumps from "@" to "@"), so the line number reported
// after a parse error is exact only at that level.
#pragma once

#include <cstdint>
#include <memory>

#include "lbr/rcssource.h"
#include "support/error.h"

// Token numbers; RcsTokenName gives their names in messages.
enum RcsToken {
  RT_EOF, RT_SEMI, RT_COLON, RT_AT, RT_COMMA,
  RT_HEAD, RT_ACCESS, RT_SYMBOLS, RT_LOCKS, RT_STRICT, RT_COMMENT, RT_DATE,
  RT_BRANCHES, RT_AUTHOR, RT_STATE, RT_NEXT, RT_DESC, RT_LOG, RT_TEXT,
  RT_NAME,    // a plain word
  RT_STRING,  // an "@" or "%" string
  RT_REV,     // a word of digits and dots
  RT_BRANCH, RT_EXPAND, RT_FORMAT, RT_EXT,
  RT_COUNT
};

// "EOF", ";", ":", "@", ",", "head", ..., "name", "<string>", "<rev>", ...
const char* RcsTokenName(int token);

class RcsLexer {
 public:
  static constexpr uint32_t kMaxWord = 128;
  static constexpr uint32_t kMaxCountLine = 31;

  // REQUIRES: src outlives the lexer and the strings it returns share it.
  explicit RcsLexer(std::shared_ptr<RcsSource> src);

  // Scans the next token into Token()/Word()/String(). Returns RT_EOF at
  // the end. On a lexical error adds its message to e and returns RT_EOF;
  // does nothing (returns RT_EOF) when e already fails.
  int Next(Error* e);

  int Token() const { return token_; }
  // The text of a word or revision number (a view into the source).
  const StrPtr& Word() const { return word_; }
  // The string scanned last (for RT_STRING).
  const RcsString& String() const { return string_; }
  // Lines counted so far (1-based).
  int Line() const { return line_; }
  // Offset of the next unread byte.
  uint64_t Offset() const { return static_cast<uint64_t>(p_ - base_); }

 private:
  void ScanAtString(Error* e);
  void ScanCountedString(Error* e);
  void ScanWord(Error* e);

  std::shared_ptr<RcsSource> src_;
  const char* base_;
  const char* p_;
  const char* end_;
  int line_ = 1;
  bool countStringLines_;
  int token_ = RT_EOF;
  StrPtr word_;
  RcsString string_;
};
