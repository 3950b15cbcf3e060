/*
 * Rebuilds a text by editing a list of line ranges and copies bytes only when it is read. The
 * constructor makes one piece over the starting text, and each ApplyScript call turns the old list
 * into a new one with an Edit cursor that Advance and Delete move forward. Read then takes lines
 * from NextLine, which uses Position to find a piece's first line. Pieces point into chunks_ and
 * the read cursor into pieces_, so scripts must be applied before the first read.
 */
#include "lbr/rcsreader.h"

#include <algorithm>
#include <cstring>

#include "lbr/msglbr.h"
#include "support/debug.h"
#include "support/tunables.h"

RcsReader::RcsReader(const RcsString& text) {
  Chunk* c = NewChunk(text, 0, text.length);
  // The lines are not counted here: the piece claims as many as the tunable allows, and NextLine
  // ends it when the chunk's bytes run out.
  pieces_.push_back(Piece{c, 0, static_cast<int64_t>(Tune("rcs.maxinsert")) - 1});
}

RcsReader::Chunk* RcsReader::NewChunk(const RcsString& s, uint64_t off, uint64_t len) {
  Chunk c;
  c.src = s.src;
  c.base = s.src ? s.Begin() + off : "";
  c.length = s.src ? len : 0;
  c.escape = s.escape;
  // A deque keeps its elements in place when it grows at the end, so the Chunk pointers held by
  // pieces stay valid as scripts add more.
  chunks_.push_back(std::move(c));
  return &chunks_.back();
}

// Moves the cursor so that target is the next line of the old text, copying
// the lines passed over into the new list.
void RcsReader::Advance(Edit* ed, int64_t target, Error* e) {
  if (target < ed->curLine) {
    e->Add(MsgLbr::LineNumberPast);
    return;
  }
  int64_t need = target - ed->curLine;
  while (need > 0 && ed->idx < pieces_.size()) {
    const Piece& p = pieces_[ed->idx];
    int64_t take = std::min(p.count - ed->used, need);
    ed->out.push_back(Piece{p.chunk, p.first + ed->used, take});
    if (ed->used > 0 || take < p.count) {
      if (DebugLevel(DT_RCS) >= 3) {
        DebugPrintf("split moved lineOffset to %lld by %lld\n",
                    static_cast<long long>(p.first + ed->used + take), static_cast<long long>(take));
      }
    }
    ed->used += take;
    need -= take;
    ed->curLine += take;
    if (ed->used == p.count) { ed->idx++; ed->used = 0; }
  }
  // Past the end of the text: an insertion there goes at the end.
  ed->curLine += need;
  if (DebugLevel(DT_RCS) >= 3) {
    DebugPrintf("advance skipped to line %lld\n", static_cast<long long>(ed->curLine));
  }
}

// Moves the cursor as Advance does but adds nothing to the new list, which is what drops the
// lines. Unlike Advance, it fails when the list ends first.
void RcsReader::Delete(Edit* ed, int64_t count, Error* e) {
  while (count > 0) {
    if (ed->idx >= pieces_.size()) {
      e->Add(MsgLbr::PieceDeleteBogus);
      return;
    }
    const Piece& p = pieces_[ed->idx];
    int64_t take = std::min(p.count - ed->used, count);
    ed->used += take;
    count -= take;
    ed->curLine += take;
    if (ed->used == p.count) { ed->idx++; ed->used = 0; }
  }
  if (DebugLevel(DT_RCS) >= 3) {
    DebugPrintf("delete skipped to line %lld\n", static_cast<long long>(ed->curLine));
  }
}

namespace {

// Parses "<letter><number>[ ]<number>" (a trailing CR allowed). False when
// the line does not have that form.
bool ParseCommand(const char* p, const char* end, char* letter, int64_t* line, int64_t* count) {
  if (end > p && end[-1] == '\r') end--;
  if (p >= end) return false;
  *letter = *p++;
  // At most 18 digits are taken, so the value stays below 10^18 and cannot overflow int64_t.
  auto number = [&](int64_t* v) {
    const char* s = p;
    *v = 0;
    while (p < end && *p >= '0' && *p <= '9' && p - s < 18) *v = *v * 10 + (*p++ - '0');
    return p > s;
  };
  if (!number(line)) return false;
  if (p < end && *p == ' ') p++;
  if (!number(count)) return false;
  return p == end;
}

}  // namespace

void RcsReader::ApplyScript(const RcsString& script, const StrPtr& rev, Error* e) {
  if (e->IsFailure()) return;
  if (DebugLevel(DT_RCS) >= 2) {
    DebugPrintf("applying edit for %s: %lld bytes at %lld\n", rev.Text(),
                static_cast<long long>(script.length), static_cast<long long>(script.offset));
  }
  Edit ed;
  ed.out.reserve(pieces_.size() + 8);
  const char* begin = script.src ? script.Begin() : "";
  const char* p = begin;
  const char* end = script.src ? script.End() : begin;
  while (p < end && !e->IsFailure()) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
    const char* stop = nl ? nl : end;
    char letter = 0;
    int64_t line = 0, count = 0;
    bool ok = stop - p <= 63 && ParseCommand(p, stop, &letter, &line, &count) &&
              (letter == 'a' || letter == 'd');
    if (!ok) {
      uint32_t shown = static_cast<uint32_t>(std::min<ptrdiff_t>(stop - p, 127));
      e->Add(MsgLbr::EditLineBogus) << StrPtr(p, shown);
      return;
    }
    if (DebugLevel(DT_RCS) >= 3) {
      DebugPrintf("action %c%lld,%lld curlin %lld\n", letter, static_cast<long long>(line),
                  static_cast<long long>(count), static_cast<long long>(ed.curLine));
    }
    p = nl ? nl + 1 : end;
    if (letter == 'd') {
      Advance(&ed, line, e);
      Delete(&ed, count, e);
      continue;
    }
    Advance(&ed, line + 1, e);
    const char* text = p;
    for (int64_t k = 0; k < count && p < end; k++) {
      const char* q = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
      p = q ? q + 1 : end;
    }
    Chunk* c = NewChunk(script, static_cast<uint64_t>(text - begin), static_cast<uint64_t>(p - text));
    ed.out.push_back(Piece{c, 0, count});
  }
  // The new list was built apart in ed.out, so a script that fails leaves pieces_ unchanged.
  if (e->IsFailure()) return;
  // The rest of the old list.
  for (; ed.idx < pieces_.size(); ed.idx++, ed.used = 0) {
    const Piece& q = pieces_[ed.idx];
    ed.out.push_back(Piece{q.chunk, q.first + ed.used, q.count - ed.used});
  }
  pieces_.swap(ed.out);
  if (DebugLevel(DT_RCS) >= 3) {
    for (const Piece& q : pieces_) {
      DebugPrintf("piece lines %lld,%lld now %lld; chunk %lld,+%lld\n",
                  static_cast<long long>(q.first), static_cast<long long>(q.count),
                  static_cast<long long>(q.chunk->line),
                  static_cast<long long>(q.chunk->base - (q.chunk->src ? q.chunk->src->Data() : q.chunk->base)),
                  static_cast<long long>(q.chunk->length));
    }
  }
}

// Positions chunk c at line (restarting from its start when it is past it).
void RcsReader::Position(Chunk* c, int64_t line) {
  if (c->line > line) { c->line = 0; c->off = 0; }
  while (c->line < line && c->off < c->length) {
    const char* p = c->base + c->off;
    const char* q = static_cast<const char*>(std::memchr(p, '\n', c->length - c->off));
    c->off = q ? static_cast<uint64_t>(q + 1 - c->base) : c->length;
    c->line++;
  }
  if (DebugLevel(DT_RCS) >= 3) DebugPrintf("split skipped to line %lld\n", static_cast<long long>(c->line));
}

// Starts the next line of the text: sets pos_/stop_/pendingLf_. False at
// the end of the text.
bool RcsReader::NextLine() {
  for (;;) {
    if (left_ <= 0) {
      if (next_ >= pieces_.size()) return false;
      cur_ = &pieces_[next_++];
      left_ = cur_->count;
      Position(cur_->chunk, cur_->first);
      continue;
    }
    Chunk* c = cur_->chunk;
    if (c->off >= c->length || c->line != cur_->first + (cur_->count - left_)) {
      left_ = 0;  // the chunk ended
      continue;
    }
    const char* p = c->base + c->off;
    const char* q = static_cast<const char*>(std::memchr(p, '\n', c->length - c->off));
    const char* end = q ? q + 1 : c->base + c->length;
    c->off = static_cast<uint64_t>(end - c->base);
    c->line++;
    left_--;
    pos_ = p;
    stop_ = end;
    pendingLf_ = false;
    // For "ab" CR LF the content stops after "ab", and Read adds the LF from pendingLf_. A CR at
    // the end of the chunk with no LF after it is kept.
    if (!keepCrLf_ && q && q > p && q[-1] == '\r') {
      stop_ = q - 1;
      pendingLf_ = true;
    }
    unescape_ = c->escape == RCS_ESC_AT;
    return true;
  }
}

int RcsReader::Read(char* buf, int size, Error* e) {
  (void)e;
  int n = 0;
  while (n < size) {
    if (pos_ == stop_) {
      if (pendingLf_) {
        buf[n++] = '\n';
        pendingLf_ = false;
        continue;
      }
      if (!NextLine()) break;
      continue;
    }
    size_t room = static_cast<size_t>(size - n);
    size_t avail = static_cast<size_t>(stop_ - pos_);
    size_t take = std::min(room, avail);
    // The double is skipped in the same step that copies the first "@", so no state is carried
    // when buf fills between them: "a@@b" read 2 bytes at a time gives "a@", then "b".
    if (unescape_) {
      const char* at = static_cast<const char*>(std::memchr(pos_, '@', take));
      if (at) take = static_cast<size_t>(at - pos_) + 1;  // up to and with the "@"
      std::memcpy(buf + n, pos_, take);
      n += static_cast<int>(take);
      pos_ += take;
      if (at && pos_ < stop_ && *pos_ == '@') pos_++;  // its double
      continue;
    }
    std::memcpy(buf + n, pos_, take);
    n += static_cast<int>(take);
    pos_ += take;
  }
  return n;
}

void RcsReader::ReadAll(StrBuf* out, Error* e) {
  for (;;) {
    char* p = out->Alloc(65536);
    int n = Read(p, 65536, e);
    out->TrimEnd(static_cast<uint32_t>(65536 - n));
    if (n <= 0 || e->IsFailure()) return;
  }
}
