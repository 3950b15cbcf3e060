// Byte sources that RCS string references point into.
//
// A string of an archive (a log, a text, an edit script) is never copied
// when the archive is parsed: it is a reference (source, offset, length,
// escape mode) into one of these. The archive file itself is mapped into
// memory read-only; texts made during a check-in (edit scripts, a content
// file) are held in memory. Archives are always replaced by renaming a new
// file over them, never rewritten in place, so a mapping stays valid for
// as long as the source lives.
#pragma once

#include <cstdint>
#include <memory>

#include "support/error.h"
#include "support/strbuf.h"

class RcsSource {
 public:
  virtual ~RcsSource();
  const char* Data() const { return data_; }
  uint64_t Size() const { return size_; }
  // The file name the bytes came from, for messages ("" for made texts).
  const StrPtr& Name() const { return name_; }

  // Maps the whole file at path read-only. An empty file gives an empty
  // source. Reports "open for read" / "read" failures.
  static std::shared_ptr<RcsSource> MapFile(const StrPtr& path, Error* e);
  // Takes ownership of the text in *text (which is left empty).
  static std::shared_ptr<RcsSource> FromBuffer(StrBuf* text, const StrPtr& name);

 protected:
  const char* data_ = "";
  uint64_t size_ = 0;
  StrBuf name_;
};

// Escape modes of a string reference.
enum RcsEscape {
  RCS_ESC_NONE = 0,  // the bytes hold no doubled "@"
  RCS_ESC_RAW = 1,   // raw bytes: "@" must be doubled when written
  RCS_ESC_AT = 2,    // as stored in an "@" string: every "@" is doubled
};

// A string of an archive: a region of a source. An absent string has no
// source.
struct RcsString {
  std::shared_ptr<RcsSource> src;
  uint64_t offset = 0;
  uint64_t length = 0;
  int escape = RCS_ESC_NONE;

  bool Present() const { return src != nullptr; }
  const char* Begin() const { return src->Data() + offset; }
  const char* End() const { return src->Data() + offset + length; }
  // The bytes as the text stands (a doubled "@" made single).
  StrBuf Value() const;
};
