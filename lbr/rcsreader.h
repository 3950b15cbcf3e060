// Rebuilding a revision's text from an RCS archive.
//
// The text is held as a list of pieces, each a run of whole lines of a
// chunk: a region of a source (the archive's text of the head revision, or
// the lines that an "a" command of an edit script inserts). Applying an edit
// script rewrites the piece list only; no text is materialised until Read()
// walks the pieces and copies their lines out. Each chunk remembers the line
// at which its next read starts, so pieces that take a chunk's lines in order
// (as edit scripts always leave them) scan each chunk once.
//
// Delivered text: a line ending in CR LF ends in LF; a doubled "@" of a
// chunk stored in an "@" string is delivered once.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "lbr/rcssource.h"
#include "support/error.h"

class RcsReader {
 public:
  // Starts with all of text (the head revision's text).
  explicit RcsReader(const RcsString& text);
  RcsReader(const RcsReader&) = delete;
  RcsReader& operator=(const RcsReader&) = delete;

  // Applies the edit script to the piece list. rev names the revision for
  // traces. Does nothing when e already fails. REQUIRES: Read() not yet
  // called; script's source outlives the reader (the chunk keeps it alive).
  void ApplyScript(const RcsString& script, const StrPtr& rev, Error* e);

  // With keep, lines ending in CR LF are delivered as stored (check-in
  // compares and rebuilds texts byte for byte). Set before reading.
  void KeepCrLf(bool keep) { keepCrLf_ = keep; }

  // Copies up to size bytes of the text to buf; returns the count, 0 at the
  // end of the text.
  int Read(char* buf, int size, Error* e);
  // Appends the rest of the text to *out.
  void ReadAll(StrBuf* out, Error* e);

  // The number of pieces (for tests and traces).
  size_t PieceCount() const { return pieces_.size(); }

 private:
  struct Chunk {
    std::shared_ptr<RcsSource> src;  // keeps the bytes alive
    const char* base;
    uint64_t length;
    int escape;
    int64_t line = 0;  // line at which the next read starts
    uint64_t off = 0;  // byte offset of that line
  };
  struct Piece {
    Chunk* chunk;
    int64_t first;  // first line of the chunk (0-based)
    int64_t count;
  };
  // The rewriting of the piece list by one script.
  struct Edit {
    std::vector<Piece> out;
    size_t idx = 0;       // piece of the old list being consumed
    int64_t used = 0;     // lines of it already consumed
    int64_t curLine = 1;  // line of the old text at the cursor
  };

  Chunk* NewChunk(const RcsString& s, uint64_t off, uint64_t len);
  void Advance(Edit* ed, int64_t target, Error* e);
  void Delete(Edit* ed, int64_t count, Error* e);
  bool NextLine();
  void Position(Chunk* c, int64_t line);

  std::deque<Chunk> chunks_;
  std::vector<Piece> pieces_;
  // Read state.
  size_t next_ = 0;       // next piece to start
  Piece* cur_ = nullptr;  // piece being read
  int64_t left_ = 0;      // lines left in it
  const char* pos_ = nullptr;
  const char* stop_ = nullptr;  // end of the current line's content
  bool pendingLf_ = false;      // a CR LF line end still to deliver as LF
  bool unescape_ = false;
  bool keepCrLf_ = false;
};
