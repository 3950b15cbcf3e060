// Journal records: a text file of database changes, one record per line.
//
//   DbGetPut         typed word input and output (the value streams that
//                    DbvType::PutValue / GetValue use)
//   DbJournal        records made of words: PutRecord writes a data record,
//                    the reader side returns kinds, fields and record ends
//   DbJournalBuf     a journal in a memory buffer (output buffer, input window)
//   DbJournalFile    a journal file; "-" is standard input or output
//   DbJournalDebug   a buffer whose records go to the debug channel
//
// Record format
// -------------
// Every word is followed by one space; a record ends with a newline, which a
// journal that writes CR LF line ends precedes by a carriage return.
//
//   integers   decimal digits, "-" for negative values
//   strings    "@", the bytes with every "@" doubled, "@". A string ends at
//              its first 0 byte. With line-end translation a newline inside
//              a string is written (and read back) as CR LF.
//   octets     upper-case hexadecimal, two digits per byte, when the length
//              is 0, 1, 16, 20 or 32 or the format level is below 43; else
//              base64 (standard alphabet, no padding). Readers know the
//              expected length and tell the two forms apart by word length;
//              they also take an octet word written as a string ("@hex@").
//
// The first word of a record is its kind, written as a string:
//   0 "pv" 1 "put" 2 "rv" 3 "dv" 4 "del" 5 "vv" 6 "ver" 7 "mx" 8 "ex"
//   9 "nx" 10 "dl" 11 "pk"
// The table layer writes 0 for a new record, 2 for a replaced one, 3 for a
// deleted one. A data record ("pv", "rv", "dv") is
//   kind  layout-version  @table@  field...
// with every field of that layout version in layout order: DbvTypeInt and
// DbvTypeInt8 (and their domain types) as 32-bit integers; DbvTypeInt64,
// IntV and IntVOld as 64-bit integers; DbvTypeOctet and Octet20 as octets;
// DbvTypeOctets as its length (an integer) then its bytes as octets; text,
// key and RCS values as strings. Example, a new counter "change" = 1234:
//   @pv@ 1 @db.counters@ @change@ @1234@ \n
//
// Errors: writers report file failures in the caller's Error. Readers keep
// the first failure (unknown kind, malformed integer, octets of the wrong
// length, a record that ends early ...) in Status() until ClearStatus();
// every read after a failure returns 0 or empty.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/dbrecord.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/strbuf.h"

// Messages of journal reading (database layer, numbers 200 and up).
struct MsgJournal {
  static constexpr int kSubsystem = 5;
  static constexpr MessageDef UnknownKind =
      MakeMessage(E_FAILED, EV_USAGE, kSubsystem, 200, "Unknown journal record kind '%kind%'.");
  static constexpr MessageDef BadInteger =
      MakeMessage(E_FAILED, EV_USAGE, kSubsystem, 201, "Journal word '%word%' is not an integer.");
  static constexpr MessageDef NotString = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 202, "Journal word '%word%' is not a string (@...@).");
  static constexpr MessageDef OctetLength = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 203,
      "Journal octet word '%word%' does not hold %count% bytes in hexadecimal or base64.");
  static constexpr MessageDef Unterminated = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 204, "Journal string not terminated before the end of the input.");
  static constexpr MessageDef RecordShort =
      MakeMessage(E_FAILED, EV_USAGE, kSubsystem, 205, "Journal record ends before its %what%.");
  static constexpr MessageDef ExtraWords = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 206, "Journal record has more words than its fields.");
  static constexpr MessageDef NoSpace = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 207, "Journal word '%word%' is not followed by a space.");
  static constexpr MessageDef FieldRange = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 208, "Journal value %value% does not fit field %field% (%type%).");
  static constexpr MessageDef NulInString = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 209, "Journal string for field %field% holds a 0 byte.");
  static constexpr MessageDef FieldWord = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 210, "The word is field %field% of the record.");
};

enum DbJournalKind {
  DBJ_PV = 0,   // new record (put)
  DBJ_PUT = 1,
  DBJ_RV = 2,   // replaced record
  DBJ_DV = 3,   // deleted record
  DBJ_DEL = 4,
  DBJ_VV = 5,
  DBJ_VER = 6,
  DBJ_MX = 7,
  DBJ_EX = 8,
  DBJ_NX = 9,
  DBJ_DL = 10,
  DBJ_PK = 11,
  DBJ_KINDS = 12
};

// "pv" for 0 ...; nullptr outside 0..11.
const char* DbJournalKindWord(int kind);
// The kind number of a word, or -1.
int DbJournalKindOf(const StrPtr& word);

// Octet words: hexadecimal or base64 (no padding) by length and level.
void DbJournalPutOctets(const StrPtr& bytes, int level, StrBuf* out);
// Decodes an octet word of `expected` bytes; false when the word has
// neither form's length or holds a character outside the form's alphabet.
bool DbJournalGetOctets(const StrPtr& word, uint32_t expected, StrBuf* out);

// Typed word input and output. The virtual operations, in slot order:
// GetString, GetOctets, GetInt64, GetInt, PutString, PutOctets, PutInt,
// PutInt64. As a DbValueSource, GetBytes reads hexadecimal octets of any
// even length (the expected length is unknown there).
class DbGetPut : public DbValueSink, public DbValueSource {
 public:
  void GetString(StrBuf* out) override = 0;
  // expected: the byte count the word must decode to.
  virtual void GetOctets(StrBuf* out, uint32_t expected) = 0;
  int64_t GetInt64() override = 0;
  int32_t GetInt() override = 0;
  void PutString(const StrPtr& v) override = 0;
  virtual void PutOctets(const StrPtr& v) = 0;
  void PutInt(int32_t v) override = 0;
  void PutInt64(int64_t v) override = 0;

  void PutBytes(const StrPtr& v) override { PutOctets(v); }
};

// How one field travels as words (computed once per layout).
enum DbJournalWord : uint8_t {
  DBJW_INT32,
  DBJW_INT8,     // a 32-bit integer word holding 0..255
  DBJW_INT64,
  DBJW_INTV,     // a 64-bit integer word holding 0..2^63-1
  DBJW_OCTET,    // fixed length: the type's size
  DBJW_OCTETS,   // counted: length word, then octets
  DBJW_STRING,
};
DbJournalWord DbJournalWordOf(const DbvType& type);

class DbJournal : public DbGetPut {
 public:
  ~DbJournal() override;

  // Writes one data record of kind (0, 2 or 3; any kind number is written
  // with its word) for table. REQUIRES: rec is a record of layout.
  void PutRecord(const StrPtr& table, const DbRecordIo& layout, int kind, const char* rec,
                 Error* e);
  // Ends the record being written (newline, flush at the threshold).
  virtual void EndPut(Error* e) = 0;
  // Writes out buffered output when there is any.
  virtual void Flush(Error* e) = 0;
  // Flushes and closes the file.
  virtual void Close(Error* e) = 0;
  // "-" when the journal has no file.
  virtual const StrPtr& Name() const = 0;

  // ---- reading --------------------------------------------------------------
  // Moves to the start of the next record (empty lines are skipped). False
  // at the end of the input or after a failure.
  virtual bool NextRecord() = 0;
  // The kind word of the record ("@pv@" or the bare word); -1 with
  // "Unknown journal record kind '%kind%'." for a word not in the list.
  int GetKind();
  // Reads every field of layout into rec, checked against its type.
  void GetRecord(const DbRecordIo& layout, char* rec);
  // Reads the remaining words of the record, whatever they are.
  virtual void SkipRecord() = 0;
  // The record must end here (only a newline may follow).
  virtual void EndRecord() = 0;
  // The line of the record being read (1-based).
  virtual int64_t Line() const = 0;

  const Error& Status() const { return status_; }
  void ClearStatus() { status_.Reset(); }

  // Words the reader takes next: the raw word as it stands (no decoding),
  // false at the end of the record or on failure.
  virtual bool GetRawWord(StrBuf* word, bool* isString) = 0;

 protected:
  void ShortBefore(const char* field);

  Error status_;  // first reading failure
  StrBuf word_;   // scratch for one word
  StrBuf octets_; // scratch for decoded octets
};

class DbJournalBuf : public DbJournal {
 public:
  DbJournalBuf();

  // Line ends: CR LF after every record; newlines inside strings as CR LF
  // (and CR LF inside strings read back as a newline).
  void SetCrLf(bool on) { crlf_ = on; }
  void SetTranslate(bool on) { translate_ = on; }
  bool CrLf() const { return crlf_; }
  bool Translate() const { return translate_; }
  // Octets longer than 1 byte (other than 16, 20, 32) are base64 at 43 and
  // above. Defaults to kCurrentLevel.
  static constexpr int kCurrentLevel = 58;
  void SetLevel(int level) { level_ = level; }
  int Level() const { return level_; }
  // Output is written out once the buffer holds this many bytes
  // (dbjournal.bufsize at construction).
  void SetThreshold(uint32_t bytes) { threshold_ = bytes; }

  // Records written.
  int64_t Records() const { return records_; }
  // The buffered output (all of it for a memory journal).
  const StrBuf& Output() const { return out_; }
  void ClearOutput() { out_.Clear(); }

  // Sets both line-end flags when the first record of the input ends in
  // CR LF (a journal written with CR LF line ends translates newlines
  // inside strings too); newlines inside its strings do not count. Call
  // before the first NextRecord.
  void DetectLineEnds();
  // Reading from memory: the journal reads text (copied).
  void SetInput(const StrPtr& text);

  void PutString(const StrPtr& v) override;
  void PutOctets(const StrPtr& v) override;
  void PutInt(int32_t v) override;
  void PutInt64(int64_t v) override;
  void GetString(StrBuf* out) override;
  void GetOctets(StrBuf* out, uint32_t expected) override;
  int64_t GetInt64() override;
  int32_t GetInt() override;
  // Hexadecimal octets of any even length.
  void GetBytes(StrBuf* out) override;

  void EndPut(Error* e) override;
  void Flush(Error* e) override { WriteOut(e); }
  void Close(Error* e) override { Flush(e); }
  const StrPtr& Name() const override;

  bool NextRecord() override;
  void SkipRecord() override;
  void EndRecord() override;
  // The line on which the current record starts.
  int64_t Line() const override { return recordLine_; }
  bool GetRawWord(StrBuf* word, bool* isString) override;

 protected:
  // Writes the buffered output somewhere; a memory journal keeps it.
  virtual void WriteOut(Error*) {}
  // Appends more input to in_ (from in_.Length() on); false at the end.
  virtual bool Fill() { return false; }
  void Fail(const MessageDef& def);
  StrBuf& InputBuffer() { return in_; }
  static constexpr uint32_t kChunk = 1 << 16;

  StrBuf out_;
  int64_t records_ = 0;
  bool crlf_ = false;
  bool translate_ = false;
  int level_ = kCurrentLevel;
  uint32_t threshold_;

 private:
  // The byte at pos_ + ahead, filling as needed; -1 at the end of input.
  int Peek(uint32_t ahead = 0);
  // Reads one word into word_; false at the record end or on failure.
  bool ReadWord(bool* isString);
  bool ReadString();
  bool ReadBare();
  // After a word: one space, or the record's line end.
  void ReadTerminator();
  bool ReadInteger(int64_t* v);

  StrBuf in_;
  uint32_t pos_ = 0;
  int64_t line_ = 1;
  int64_t recordLine_ = 1;
  bool atEnd_ = true;  // the current record's line end was read
};

// A journal file. Write: Open(name, e) creates or truncates it ("-" writes
// to standard output). Read: OpenRead(name, e) ("-" reads standard input).
class DbJournalFile : public DbJournalBuf {
 public:
  DbJournalFile() = default;
  ~DbJournalFile() override;

  void Open(const StrPtr& name, Error* e);
  void OpenRead(const StrPtr& name, Error* e);
  void Close(Error* e) override;
  const StrPtr& Name() const override { return name_; }

 protected:
  void WriteOut(Error* e) override;
  bool Fill() override;

 private:
  std::unique_ptr<FileSys> file_;
  StrBuf name_{"-"};
  Error readError_;
  bool reading_ = false;
};

// Prints every record on the debug channel as it is ended.
class DbJournalDebug : public DbJournalBuf {
 public:
  DbJournalDebug() { SetThreshold(1); }

 protected:
  void WriteOut(Error* e) override;
};
