/*
 * Turns table records into lines of journal text and back. PutRecord writes the kind, layout
 * version and table name, then the fields as words chosen by the layout's plan; GetRecord reads
 * the fields back by the same plan. A reader calls NextRecord, takes the kind, version and table,
 * picks the layout, then calls GetRecord and EndRecord. DbJournalBuf does the quoting and parsing
 * over an output buffer and a sliding input window, which DbJournalFile connects to a file.
 * Reading stops at the first failure, kept in status_, so callers check it after the Get calls.
 */
#include "db/dbjournal.h"

#include <cstring>

#include "db/dmvtype.h"
#include "support/debug.h"
#include "support/tunables.h"

namespace {

// Indexed by kind number, so the order must follow the DBJ_ enumeration; DbJournalKindOf searches
// the same table to read the words back.
const char* const kKindWords[DBJ_KINDS] = {"pv", "put", "rv",  "dv", "del", "vv",
                                           "ver", "mx", "ex", "nx", "dl",  "pk"};

const char kHex[] = "0123456789ABCDEF";
const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int B64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Length of n bytes in base64 without padding, 4n/3 rounded up: 1, 2 and 3 bytes give 2, 3 and 4
// characters. The product is 64-bit because 4n can pass 32 bits.
uint32_t B64Length(uint32_t n) { return static_cast<uint32_t>((4ull * n + 2) / 3); }

// REQUIRES: an even length, since the loop reads w[i + 1]. After a bad digit out is left partly
// filled, and the caller clears it.
bool HexDecode(const StrPtr& w, StrBuf* out) {
  char* p = out->Alloc(w.Length() / 2);
  for (uint32_t i = 0; i < w.Length(); i += 2) {
    int hi = HexValue(w[i]), lo = HexValue(w[i + 1]);
    if (hi < 0 || lo < 0) return false;
    *p++ = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Collects 6 bits a character and emits a byte once 8 are there. "QQ" for one byte: 16, then 16 *
// 64 + 16 = 1040 with 12 bits, and 1040 >> 4 = 65. The 4 bits left over are dropped unchecked.
bool B64Decode(const StrPtr& w, uint32_t n, StrBuf* out) {
  char* p = out->Alloc(n);
  uint32_t acc = 0, bits = 0, done = 0;
  for (uint32_t i = 0; i < w.Length(); i++) {
    int v = B64Value(w[i]);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (done < n) p[done++] = static_cast<char>(acc >> bits);
      acc &= (1u << bits) - 1;
    }
  }
  return done == n;
}

// Parses a decimal word: optional "-", then 1 to 19 digits, no overflow.
bool ParseDecimal(const StrPtr& w, int64_t* v) {
  uint32_t i = 0;
  bool neg = w.Length() > 0 && w[0] == '-';
  if (neg) i = 1;
  // Refuses an empty word and a lone "-". Nineteen digits cannot overflow the unsigned
  // accumulator, so the range test can wait until after the loop.
  if (i == w.Length() || w.Length() - i > 19) return false;
  uint64_t acc = 0;
  for (; i < w.Length(); i++) {
    if (w[i] < '0' || w[i] > '9') return false;
    acc = acc * 10 + static_cast<uint64_t>(w[i] - '0');
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted; negating in
  // unsigned arithmetic avoids overflow for that value.
  if (acc > (neg ? uint64_t{1} << 63 : uint64_t{INT64_MAX})) return false;
  *v = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

}  // namespace

const char* DbJournalKindWord(int kind) {
  return kind >= 0 && kind < DBJ_KINDS ? kKindWords[kind] : nullptr;
}

int DbJournalKindOf(const StrPtr& word) {
  for (int k = 0; k < DBJ_KINDS; k++)
    if (word == kKindWords[k]) return k;
  return -1;
}

// Writes upper-case hex or unpadded base64, with no mark saying which: DbJournalGetOctets tells
// them apart by the length of the word, so both sides must agree on the byte count.
void DbJournalPutOctets(const StrPtr& bytes, int level, StrBuf* out) {
  uint32_t n = bytes.Length();
  const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes.Text());
  // One byte takes two characters in either form, so length could not tell them apart; such a
  // value has to be written in hex, which the reader tries first.
  if (n == 0 || n == 1 || n == 16 || n == 20 || n == 32 || level < 43) {
    char* p = out->Alloc(2 * n);
    for (uint32_t i = 0; i < n; i++) {
      *p++ = kHex[b[i] >> 4];
      *p++ = kHex[b[i] & 15];
    }
    return;
  }
  char* p = out->Alloc(B64Length(n));
  uint32_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    *p++ = kB64[v >> 18], *p++ = kB64[(v >> 12) & 63], *p++ = kB64[(v >> 6) & 63], *p++ = kB64[v & 63];
  }
  // The tail gets no "=" padding: one byte left over gives two characters and two give three, as
  // B64Length counted for the Alloc above.
  if (n - i == 1) {
    uint32_t v = uint32_t{b[i]} << 16;
    *p++ = kB64[v >> 18], *p++ = kB64[(v >> 12) & 63];
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    *p++ = kB64[v >> 18], *p++ = kB64[(v >> 12) & 63], *p++ = kB64[(v >> 6) & 63];
  }
}

// The expected byte count selects the form: for 16 bytes, 32 characters are read as hex and 22 as
// base64. On failure out is left empty.
bool DbJournalGetOctets(const StrPtr& word, uint32_t expected, StrBuf* out) {
  out->Clear();
  if (word.Length() == 2ull * expected && HexDecode(word, out)) return true;
  out->Clear();
  if (word.Length() == B64Length(expected) && B64Decode(word, expected, out)) return true;
  out->Clear();
  return false;
}

DbJournalWord DbJournalWordOf(const DbvType& type) {
  if (type.IsText()) return DBJW_STRING;
  if (dynamic_cast<const DbvTypeOctets*>(&type)) return DBJW_OCTETS;
  if (dynamic_cast<const DbvTypeOctet*>(&type)) return DBJW_OCTET;
  if (dynamic_cast<const DbvTypeInt8*>(&type)) return DBJW_INT8;
  if (dynamic_cast<const DbvTypeIntV*>(&type) || dynamic_cast<const DbvTypeIntVOld*>(&type))
    return DBJW_INTV;
  if (dynamic_cast<const DbvTypeInt64Base*>(&type)) return DBJW_INT64;
  // Whatever matched no test above is treated as a 32-bit integer, so a new type of another shape
  // needs its own test.
  return DBJW_INT32;
}

// ---- DbGetPut -------------------------------------------------------------------

// ---- DbJournal -------------------------------------------------------------------

DbJournal::~DbJournal() = default;

namespace {

// The word plan of a layout, computed once per layout object. An entry is
// checked against the layout's field types on every use, so a layout built
// later at the address of a freed one gets its own plan.
struct PlanEntry {
  // Compared but never followed, since the layout it points to may already be freed.
  const DbRecord* layout = nullptr;
  std::vector<const DbvType*> types;
  std::vector<DbJournalWord> words;
  bool Matches(const DbRecord& l) const {
    if (layout != &l || static_cast<int>(types.size()) != l.Count()) return false;
    for (int i = 0; i < l.Count(); i++)
      if (types[i] != l.Field(i).type) return false;
    return true;
  }
  void Build(const DbRecord& l) {
    layout = &l;
    types.clear();
    words.clear();
    for (int i = 0; i < l.Count(); i++) {
      types.push_back(l.Field(i).type);
      words.push_back(DbJournalWordOf(*l.Field(i).type));
    }
  }
};

// The cache belongs to the thread, so it needs no lock. Entries are held by pointer, so a returned
// reference stays good when the cache grows; it changes only when another layout appears at the
// same address.
const std::vector<DbJournalWord>& PlanOf(const DbRecord& layout) {
  static thread_local std::vector<std::unique_ptr<PlanEntry>> cache;
  for (auto& en : cache)
    if (en->layout == &layout) {
      if (!en->Matches(layout)) en->Build(layout);
      return en->words;
    }
  cache.push_back(std::make_unique<PlanEntry>());
  cache.back()->Build(layout);
  return cache.back()->words;
}

}  // namespace

// A record of kind 0, version 3 in db.have starts "@pv@ 3 @db.have@ ". A failing e or an unknown
// kind returns before anything is put, so no partial line results.
void DbJournal::PutRecord(const StrPtr& table, const DbRecordIo& layout, int kind, const char* rec,
                          Error* e) {
  if (e->IsFailure()) return;
  const char* word = DbJournalKindWord(kind);
  if (!word) {
    e->Add(MsgJournal::UnknownKind) << kind;
    return;
  }
  PutString(word);
  PutInt(layout.Version());
  PutString(table);
  const std::vector<DbJournalWord>& plan = PlanOf(layout);
  for (int i = 0; i < layout.Count(); i++) {
    const DbvType& t = *layout.Field(i).type;
    const void* v = layout.Value(rec, i);
    switch (plan[i]) {
      case DBJW_INT32:
      case DBJW_INT8:
        PutInt(t.GetInt(v));
        break;
      case DBJW_INT64:
      case DBJW_INTV:
        PutInt64(t.GetInt64(v));
        break;
      case DBJW_OCTET:
        PutOctets(t.GetText(v));
        break;
      case DBJW_OCTETS:
        // The byte count goes first because the layout does not fix it, as it does for DBJW_OCTET.
        // An empty value becomes "0" and two spaces, the second ending an empty word.
        PutInt(static_cast<int32_t>(t.GetText(v).Length()));
        PutOctets(t.GetText(v));
        break;
      case DBJW_STRING:
        PutString(t.GetText(v));
        break;
    }
  }
  EndPut(e);
}

// Returns -1 both for a record without words and for an unknown word; status_ tells which.
int DbJournal::GetKind() {
  bool isString = false;
  if (!GetRawWord(&word_, &isString)) {
    if (!status_.IsFailure()) status_.Add(MsgJournal::RecordShort) << "kind";
    return -1;
  }
  int k = DbJournalKindOf(word_);
  if (k < 0) status_.Add(MsgJournal::UnknownKind) << word_;
  return k;
}

void DbJournal::ShortBefore(const char* field) {
  if (status_.IsFailure()) return;
  StrBuf what("field ");
  what.Append(field);
  status_.Add(MsgJournal::RecordShort) << what;
}

// REQUIRES: kind, version and table already read, and the layout that matches that version. On
// failure the fields before the bad one are already set in rec. Words beyond the last field are
// left for EndRecord to report.
void DbJournal::GetRecord(const DbRecordIo& layout, char* rec) {
  const std::vector<DbJournalWord>& plan = PlanOf(layout);
  StrBuf& bytes = octets_;
  for (int i = 0; i < layout.Count() && !status_.IsFailure(); i++) {
    const DbField& f = layout.Field(i);
    void* v = layout.Value(rec, i);
    bool isString = false;
    bool got = GetRawWord(&word_, &isString);
    if (!got) {
      ShortBefore(f.name);
      return;
    }
    int64_t n = 0;
    switch (plan[i]) {
      case DBJW_INT32:
      case DBJW_INT8:
      case DBJW_INT64:
      case DBJW_INTV: {
        if (isString || !ParseDecimal(word_, &n)) {
          status_.Add(MsgJournal::BadInteger) << word_;
          break;
        }
        // INT8 holds 0 to 255 here, so -1 and 256 are refused; INTV refuses negatives, and INT64
        // takes whatever ParseDecimal accepted.
        bool fits = plan[i] == DBJW_INT32  ? n >= INT32_MIN && n <= INT32_MAX
                    : plan[i] == DBJW_INT8 ? n >= 0 && n <= 255
                    : plan[i] == DBJW_INTV ? n >= 0
                                           : true;
        if (!fits) {
          status_.Add(MsgJournal::FieldRange) << word_ << f.name << f.type->TypeName();
          break;
        }
        f.type->SetInt64(v, n);
        break;
      }
      case DBJW_OCTET:
        // Octets are bare words; the string form "@hex@" is read too.
        if (!DbJournalGetOctets(word_, f.type->Size(), &bytes)) {
          status_.Add(MsgJournal::OctetLength) << word_ << f.type->Size();
          break;
        }
        f.type->SetText(v, bytes);
        break;
      case DBJW_OCTETS:
        if (isString || !ParseDecimal(word_, &n)) {
          status_.Add(MsgJournal::BadInteger) << word_;
          break;
        }
        // Has to come before the cast to uint32_t below, which would turn -1 into 4294967295.
        if (n < 0 || n > INT32_MAX) {
          status_.Add(MsgJournal::FieldRange) << word_ << f.name << f.type->TypeName();
          break;
        }
        if (!GetRawWord(&word_, &isString)) {
          if (!status_.IsFailure() && n == 0) {  // "0 " then the line end
            f.type->SetText(v, StrPtr());
            break;
          }
          ShortBefore(f.name);
          return;
        }
        if (!DbJournalGetOctets(word_, static_cast<uint32_t>(n), &bytes)) {
          status_.Add(MsgJournal::OctetLength) << word_ << n;
          break;
        }
        f.type->SetText(v, bytes);
        break;
      case DBJW_STRING:
        if (!isString) {
          status_.Add(MsgJournal::NotString) << word_;
          break;
        }
        // PutString cuts a value at its first NUL, so a NUL in the input is refused instead of
        // silently shortening the field.
        if (std::memchr(word_.Text(), 0, word_.Length())) {
          status_.Add(MsgJournal::NulInString) << f.name;
          break;
        }
        f.type->SetText(v, word_);
        break;
    }
    // The breaks above leave only the switch; this adds the field's name to the specific error,
    // and the loop condition then ends the read.
    if (status_.IsFailure()) status_.Add(MsgJournal::FieldWord) << f.name;
  }
}

// ---- DbJournalBuf ----------------------------------------------------------------

DbJournalBuf::DbJournalBuf() : threshold_(static_cast<uint32_t>(Tune("dbjournal.bufsize"))) {}

const StrPtr& DbJournalBuf::Name() const {
  static const StrPtr dash("-");
  return dash;
}

void DbJournalBuf::Fail(const MessageDef& def) {
  if (!status_.IsFailure()) status_.Add(def);
}

// Quotes the value in "@", doubling an "@" inside it: a@b becomes "@a@@b@ ". With translate_ a
// newline is written as CR LF, which ReadString undoes under the same setting. The value ends at
// its first NUL.
void DbJournalBuf::PutString(const StrPtr& v) {
  uint32_t n = v.Length();
  const void* nul = std::memchr(v.Text(), 0, n);
  if (nul) n = static_cast<uint32_t>(static_cast<const char*>(nul) - v.Text());
  out_.Extend('@');
  const char* p = v.Text();
  const char* end = p + n;
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '@' && (*p != '\n' || !translate_)) p++;
    out_.Append(run, static_cast<uint32_t>(p - run));
    if (p == end) break;
    if (*p == '@') out_.Append("@@", 2);
    else out_.Append("\r\n", 2);
    p++;
  }
  out_.Append("@ ", 2);
}

void DbJournalBuf::PutOctets(const StrPtr& v) {
  DbJournalPutOctets(v, level_, &out_);
  out_.Extend(' ');
}

void DbJournalBuf::PutInt(int32_t v) {
  out_.AppendInt(v);
  out_.Extend(' ');
}

void DbJournalBuf::PutInt64(int64_t v) {
  out_.AppendInt(v);
  out_.Extend(' ');
}

void DbJournalBuf::EndPut(Error* e) {
  if (crlf_) out_.Extend('\r');
  out_.Extend('\n');
  records_++;
  // The threshold is tested only at the end of a record, so a flush from here passes on whole
  // records and the buffer may exceed the threshold by most of one.
  if (out_.Length() >= threshold_) WriteOut(e);
}

void DbJournalBuf::SetInput(const StrPtr& text) {
  in_.Set(text);
  pos_ = 0;
  line_ = 1;
  // Reads as if a record had just ended: the Get calls find no words until NextRecord is called,
  // and that call has nothing to skip.
  atEnd_ = true;
  status_.Reset();
}

// Looks ahead without consuming, so the first record stays in the window to be read normally. If
// the input ends before such a newline, both settings stay as they were.
void DbJournalBuf::DetectLineEnds() {
  // The convention is that of the newline ending the first record. A string
  // may hold newlines of its own (CR LF ones in a journal written without
  // translation), so the bytes between "@" and its closing "@" are skipped;
  // "@@" inside a string is an escaped "@".
  bool inString = false;
  for (uint32_t i = 0;; i++) {
    int c = Peek(i);
    if (c < 0) return;
    if (c == '@') {
      if (inString && Peek(i + 1) == '@') i++;
      else inString = !inString;
    } else if (c == '\n' && !inString) {
      // The index is taken from pos_ afresh because Peek may have moved the window. A newline at i
      // == 0 has no byte before it to test.
      crlf_ = translate_ = i > 0 && in_[pos_ + i - 1] == '\r';
      return;
    }
  }
}

// Returns the byte as 0 to 255, so 0xFF differs from -1, which means end of input or a failed
// read. It may shift and refill the window: raw pointers into in_ are stale afterwards, while
// positions relative to pos_ still hold.
int DbJournalBuf::Peek(uint32_t ahead) {
  // A loop, since one Fill may bring too few bytes. With pos_ 10, length 12 and ahead 2, the two
  // unread bytes move to the front before more are read.
  while (pos_ + ahead >= in_.Length()) {
    if (pos_ > 0) {  // keep only what is still unread
      uint32_t left = in_.Length() - pos_;
      std::memmove(in_.Value(), in_.Text() + pos_, left);
      in_.SetLength(left);
      pos_ = 0;
    }
    if (!Fill()) return -1;
  }
  return static_cast<unsigned char>(in_[pos_ + ahead]);
}

// REQUIRES: the next byte is "@". Pointers into the window are taken anew in each round because
// Peek may move it.
bool DbJournalBuf::ReadString() {
  pos_++;  // the opening "@"
  for (;;) {
    // Copy the run of ordinary bytes in the window at once.
    const char* p = in_.Text() + pos_;
    const char* end = in_.Text() + in_.Length();
    const char* run = p;
    while (p < end && *p != '@' && *p != '\n' && *p != '\r') p++;
    if (p > run) {
      word_.Append(run, static_cast<uint32_t>(p - run));
      pos_ += static_cast<uint32_t>(p - run);
    }
    int c = Peek();
    if (c < 0) {
      Fail(MsgJournal::Unterminated);
      return false;
    }
    if (c == '@') {
      // The second "@" may lie beyond the window, so it is fetched through Peek; at the end of
      // input the first one closes the string.
      if (Peek(1) == '@') {
        word_.Extend('@');
        pos_ += 2;
        continue;
      }
      pos_++;
      return true;
    }
    // A CR is dropped only under translation and right before a newline; any other CR belongs to
    // the value.
    if (c == '\r' && translate_ && Peek(1) == '\n') {
      pos_++;  // the newline is taken next
      continue;
    }
    // Newlines inside strings count too, so that line_ stays the line number in the text.
    if (c == '\n') line_++;
    word_.Extend(static_cast<char>(c));
    pos_++;
  }
}

bool DbJournalBuf::ReadBare() {
  for (;;) {
    // Copy the run of word bytes in the window at once.
    const char* p = in_.Text() + pos_;
    const char* end = in_.Text() + in_.Length();
    const char* run = p;
    while (p < end && *p != ' ' && *p != '\n' && *p != '\r') p++;
    if (p > run) {
      word_.Append(run, static_cast<uint32_t>(p - run));
      pos_ += static_cast<uint32_t>(p - run);
    }
    int c = Peek();
    // The separator stays unread for ReadTerminator. A CR without a newline after it is part of
    // the word, and the end of input ends the word.
    if (c < 0 || c == ' ' || c == '\n' || (c == '\r' && Peek(1) == '\n')) return true;
    word_.Extend(static_cast<char>(c));
    pos_++;
  }
}

// Takes a single separator; a line end also closes the record. The NoSpace case arises after a
// string's closing "@", as in @a@b, since ReadBare stops only where a branch above applies.
void DbJournalBuf::ReadTerminator() {
  int c = Peek();
  if (c == ' ') {
    pos_++;
  } else if (c == '\n') {
    pos_++, line_++, atEnd_ = true;
  } else if (c == '\r' && Peek(1) == '\n') {
    pos_ += 2, line_++, atEnd_ = true;
  } else if (c < 0) {
    atEnd_ = true;  // the last record may lack its newline
  } else if (!status_.IsFailure()) {
    status_.Add(MsgJournal::NoSpace) << word_;
  }
}

// False without a failure in status_ means the record has no more words, so callers test status_
// before reporting a short record.
bool DbJournalBuf::ReadWord(bool* isString) {
  word_.Clear();
  *isString = false;
  if (status_.IsFailure() || atEnd_) return false;
  int c = Peek();
  if (c < 0) {
    atEnd_ = true;
    return false;
  }
  // Written words each end in a space, so the newline of such a record is met here and not by
  // ReadTerminator.
  if (c == '\n' || (c == '\r' && Peek(1) == '\n')) {
    pos_ += c == '\n' ? 1 : 2;
    line_++;
    atEnd_ = true;
    return false;
  }
  if (c == '@') {
    *isString = true;
    if (!ReadString()) return false;
  } else {
    ReadBare();
  }
  ReadTerminator();
  return !status_.IsFailure();
}

void DbJournalBuf::GetBytes(StrBuf* out) {
  out->Clear();
  bool isString;
  if (!ReadWord(&isString)) return;
  // No byte count is given, so half the word's length is asked for, which is the size of the hex
  // form; an odd length is refused.
  if (isString || word_.Length() % 2 || !DbJournalGetOctets(word_, word_.Length() / 2, out))
    status_.Add(MsgJournal::OctetLength) << word_ << word_.Length() / 2;
}

bool DbJournalBuf::GetRawWord(StrBuf* word, bool* isString) {
  bool ok = ReadWord(isString);
  // GetKind and GetRecord pass word_ itself, which needs no copy.
  if (word != &word_) word->Set(word_);
  return ok;
}

// Skips what is left of the current record and any blank lines. False means end of input or a
// failure, which status_ tells apart.
bool DbJournalBuf::NextRecord() {
  if (status_.IsFailure()) return false;
  if (!atEnd_) SkipRecord();
  for (;;) {
    int c = Peek();
    if (c < 0) return false;
    if (c == '\n') {
      pos_++, line_++;
    } else if (c == '\r' && Peek(1) == '\n') {
      pos_ += 2, line_++;
    } else {
      break;
    }
  }
  recordLine_ = line_;
  atEnd_ = false;
  return true;
}

void DbJournalBuf::SkipRecord() {
  bool isString;
  // Goes word by word instead of searching for a newline, since a string may contain newlines.
  while (ReadWord(&isString)) {
  }
}

// Accepts nothing but the line end or the end of input, so a record with more words than its
// layout has fields is reported.
void DbJournalBuf::EndRecord() {
  if (status_.IsFailure() || atEnd_) return;
  int c = Peek();
  if (c < 0) {
    atEnd_ = true;
  } else if (c == '\n') {
    pos_++, line_++, atEnd_ = true;
  } else if (c == '\r' && Peek(1) == '\n') {
    pos_ += 2, line_++, atEnd_ = true;
  } else {
    status_.Add(MsgJournal::ExtraWords);
  }
}

bool DbJournalBuf::ReadInteger(int64_t* v) {
  bool isString;
  if (!ReadWord(&isString)) {
    if (!status_.IsFailure()) status_.Add(MsgJournal::RecordShort) << "integer";
    return false;
  }
  if (isString || !ParseDecimal(word_, v)) {
    status_.Add(MsgJournal::BadInteger) << word_;
    return false;
  }
  return true;
}

// A failure also gives 0, so a caller must check status_ to tell it from a stored 0.
int64_t DbJournalBuf::GetInt64() {
  int64_t v = 0;
  return ReadInteger(&v) ? v : 0;
}

int32_t DbJournalBuf::GetInt() {
  int64_t v = 0;
  if (!ReadInteger(&v)) return 0;
  if (v < INT32_MIN || v > INT32_MAX) {
    status_.Add(MsgJournal::BadInteger) << word_;
    return 0;
  }
  return static_cast<int32_t>(v);
}

void DbJournalBuf::GetString(StrBuf* out) {
  out->Clear();
  bool isString;
  if (!ReadWord(&isString)) {
    if (!status_.IsFailure()) status_.Add(MsgJournal::RecordShort) << "string";
    return;
  }
  if (!isString) {
    status_.Add(MsgJournal::NotString) << word_;
    return;
  }
  out->Set(word_);
}

void DbJournalBuf::GetOctets(StrBuf* out, uint32_t expected) {
  out->Clear();
  bool isString;
  if (!ReadWord(&isString)) {
    // With zero bytes expected, a missing word is no error: the line may end right after the
    // length.
    if (!status_.IsFailure() && expected > 0) status_.Add(MsgJournal::RecordShort) << "octets";
    return;
  }
  if (isString || !DbJournalGetOctets(word_, expected, out))
    status_.Add(MsgJournal::OctetLength) << word_ << expected;
}

// ---- DbJournalFile ---------------------------------------------------------------

DbJournalFile::~DbJournalFile() {
  if (file_) {
    // There is nobody to report to here; a caller that must know whether the last write succeeded
    // calls Close itself.
    Error ignore;
    Close(&ignore);
  }
}

void DbJournalFile::Open(const StrPtr& name, Error* e) {
  if (e->IsFailure()) return;
  name_.Set(name);
  file_ = FileSys::CreateUnique(FST_BINARY);
  file_->Set(name_);
  file_->Open(FOM_WRITE, e);
  // A failed open drops the handle, so WriteOut and the destructor do nothing afterwards.
  if (e->IsFailure()) file_.reset();
  reading_ = false;
}

void DbJournalFile::OpenRead(const StrPtr& name, Error* e) {
  if (e->IsFailure()) return;
  name_.Set(name);
  file_ = FileSys::CreateUnique(FST_BINARY);
  file_->Set(name_);
  file_->Open(FOM_READ, e);
  if (e->IsFailure()) {
    file_.reset();
    return;
  }
  reading_ = true;
  // Clears the window, line count and status left from earlier input; the first Peek then calls
  // Fill.
  SetInput(StrPtr());
}

void DbJournalFile::Close(Error* e) {
  // Text still below the threshold has to go out while the file is open.
  if (!reading_) Flush(e);
  if (file_) file_->Close(e);
  file_.reset();
}

void DbJournalFile::WriteOut(Error* e) {
  if (!file_ || reading_ || out_.Empty() || e->IsFailure()) return;
  file_->Write(out_, e);
  // Cleared even when the write failed, so the same text is not written twice.
  out_.Clear();
}

bool DbJournalFile::Fill() {
  if (!file_ || !reading_) return false;
  StrBuf& in = InputBuffer();
  uint32_t had = in.Length();
  char* p = in.Alloc(kChunk);
  Error e;
  int n = file_->Read(p, static_cast<int>(kChunk), &e);
  // Alloc has already added the whole chunk to the length; cutting it back, even after a failed
  // read, keeps Peek from returning unset bytes.
  in.SetLength(had + static_cast<uint32_t>(n > 0 ? n : 0));
  if (n < 0 || e.IsFailure()) {
    if (!status_.IsFailure()) status_.Append(e);
    return false;
  }
  return n > 0;
}

// ---- DbJournalDebug --------------------------------------------------------------

void DbJournalDebug::WriteOut(Error*) {
  if (out_.Empty()) return;
  // The text is passed as an argument, so a "%" in a value is not taken for a format.
  DebugPrintf("%s", out_.Text());
  out_.Clear();
}
