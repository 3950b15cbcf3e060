// Record layouts.
//
// DbRecord     an ordered list of typed fields (DbField) and the layout of a
//              flat in-memory record: each value at its field's offset, each
//              offset aligned for its type; size rounded to the largest
//              alignment. Records are raw blocks created by NewRecord and
//              released by FreeRecord of the same layout.
// DbRecordIo   one stored version of a table's record; the newest is the
//              current layout, older ones hang off previous (newest first).
// DbRecordDb   a table's key description: the key fields in key order, and
//              the comparison of stored key strings that orders the table.
//
// Stored record of a table with k key fields and n fields:
//   key string   fields 0..k-1 of the current layout, stored encodings
//                concatenated in layout order (no tags, no padding);
//   data string  one byte: the layout version; then fields k..n-1 of that
//                version, concatenated.
//
// Field lists name fields: comma-separated items, no spaces.
//   one-sided  "REdfile,RErev"  "REchange=d"  (=d descending, =a ascending;
//              only the first letter after "=" counts, others keep the
//              field's own direction)
//   two-sided  "HAdfile/REdfile,HArev/RErev"  "REchange/RXchange=G"
//              (left/right, or one name for both; letters d g G l L !)
// A name that the layout lacks is a fatal misuse ("Bad type attr %attr%!").
#pragma once

#include <cstdint>

#include "db/dbvtype.h"

struct DbField {
  const char* name;      // "REdfile": table prefix and lower-case name
  const DbvType* type;
  int32_t direction;     // +1 ascending, -1 descending
  int16_t offset;        // of the value in an in-memory record
  int16_t srcOffset;     // older versions: offset of the same field in the
                         // current layout, or -1 (decoded into a scratch record)
};

// Comparison modes of DbRecord::Compare.
enum DbCompareMode {
  DB_CMP_PLAIN = 0,    // each type's Compare
  DB_CMP_NATURAL = 1,  // text fields by CompareNatural
  DB_CMP_NOCASE = 2,   // text fields by CompareNoCase
};

// Pair operators of two-sided lists (DbRecord::Compare with operators).
enum DbCompareOp {
  DB_OP_NONE = 0,
  DB_OP_GE = 1,   // "g": -1 if r < 0, else 0
  DB_OP_GT = 2,   // "G": -1 if r <= 0, else 0
  DB_OP_LE = 3,   // "l": 1 if r > 0, else 0
  DB_OP_LT = 4,   // "L": 1 if r >= 0, else 0
  DB_OP_NE = 5,   // "!": 1 if r == 0, else 0
};

class DbRecord {
 public:
  static constexpr int kMaxFields = 96;

  // trace names the layout in fatal reports and debug output; it must
  // outlive the layout (a literal).
  explicit DbRecord(const char* trace = "");
  virtual ~DbRecord();
  DbRecord(const DbRecord&) = delete;
  DbRecord& operator=(const DbRecord&) = delete;

  // Appends one field (offset 0 until SetOffsets). More than kMaxFields is
  // fatal ("Too many fields!"). name must outlive the layout.
  void AddField(const char* name, const DbvType& type, int direction = 1);
  // Fills this (empty) layout from a one-sided field list, each name looked
  // up in layout; the fields keep layout's offsets, so this layout orders or
  // projects records of layout. The list text is copied.
  void SetOrder(const DbRecord& layout, const char* list);
  // Computes offsets and size from the field types.
  void SetOffsets();
  // Appends the fields of other after this layout's end (join records).
  void Append(const DbRecord& other);

  const char* Trace() const { return trace_; }
  int Count() const { return count_; }
  const DbField& Field(int i) const { return fields_[i]; }
  DbField& MutableField(int i) { return fields_[i]; }
  int Size() const { return size_; }
  int AlignMask() const { return alignMask_; }
  // Index of the field with exactly this name, or -1.
  int FieldIndex(const StrPtr& name) const;
  // Index of the field; fatal ("Bad type attr %attr%!") when missing.
  int MustFind(const StrPtr& name) const;

  char* NewRecord() const;
  void FreeRecord(char* rec) const;
  void InitRecord(char* rec) const;
  void ReleaseRecord(char* rec) const;
  // Resets every field to its initial value (0 or empty).
  void ClearRecord(char* rec) const;
  void CopyRecord(char* dst, const char* src) const;
  // Copies field i of src (layout srcLayout) into field i of dst, for every
  // field of this layout. REQUIRES: srcLayout has at least Count() fields of
  // the same in-memory kinds.
  void CopyRecord(char* dst, const char* src, const DbRecord& srcLayout) const;
  // Each field to its minimum when ascending, maximum when descending.
  void SetLowest(char* rec) const;

  // Field i by field i against other's layout; see DbCompareOp for ops
  // (may be null). The result carries the direction of other's field.
  int Compare(const char* a, const char* b, const DbRecord& other, const int* ops,
              int mode) const;
  // ComparePrefix field by field (b compared over the length of a's value).
  int LeftCompare(const char* a, const char* b) const;

  // Appends the stored encodings of fields first..end-1. Fails e only for a
  // negative DbvTypeIntV value.
  void EncodeFields(const char* rec, int first, int end, StrBuf* out, Error* e) const;
  // Decodes fields *index..end-1 from p (n bytes) into rec, advancing
  // *index; stops early when the bytes run out. Returns the bytes used.
  int DecodeFields(const char* p, uint32_t n, int* index, int end, char* rec) const;

  // Value access by field index.
  void* Value(char* rec, int i) const { return rec + fields_[i].offset; }
  const void* Value(const char* rec, int i) const { return rec + fields_[i].offset; }
  int64_t GetInt(const char* rec, int i) const { return fields_[i].type->GetInt64(Value(rec, i)); }
  void SetInt(char* rec, int i, int64_t v) const { fields_[i].type->SetInt64(Value(rec, i), v); }
  StrPtr GetText(const char* rec, int i) const { return fields_[i].type->GetText(Value(rec, i)); }
  void SetText(char* rec, int i, const StrPtr& v) const { fields_[i].type->SetText(Value(rec, i), v); }
  // "name=value" per field, separated by spaces (debug and test output).
  void FormatRecord(const char* rec, StrBuf* out) const;

 protected:
  void Reserve();
  void ParseList(const DbRecord& layout, const char* list, bool twoSided, const DbRecord* right,
                 DbRecord* rightOut, int* ops);

  const char* trace_;
  DbField* fields_ = nullptr;  // kMaxFields slots, allocated on first use
  int count_ = 0;
  int size_ = 0;
  int alignMask_ = 0;
  StrBuf listCopy_;            // field names of a parsed list point in here

  friend class DbCompareSpec;
};

class DbRecordIo : public DbRecord {
 public:
  // Called after a record of this version was decoded: the current record
  // and a scratch record (this version's layout) holding the fields that
  // the current layout lacks; scratch is null when there are none
  // (Unmatched() == 0).
  using ReadConverter = void (*)(const DbRecordIo& version, char* rec, char* scratch);
  // The reverse, for writing this version: fills scratch from rec.
  using DownConverter = void (*)(const DbRecordIo& version, const char* rec, char* scratch);
  // Changes a copy of the record before its data fields are encoded.
  using WriteConverter = void (*)(const DbRecordIo& version, char* copy);
  // Called on the record after every decode of this version.
  using ReadFixup = void (*)(const DbRecordIo& version, char* rec);
  // Appends the data fields k..n-1 of rec in the form the write converter's
  // copy would give them, from rec itself: a layout whose records are
  // written often spares the copy of every record.
  using DataEncoder = void (*)(const DbRecordIo& version, const char* rec, int k, StrBuf* data,
                               Error* e);

  DbRecordIo(const char* trace, int version, int level);

  int Version() const { return version_; }
  int Level() const { return level_; }
  const DbRecordIo* Previous() const { return previous_; }
  // The current layout of this version's chain (itself for a current one).
  const DbRecordIo* Current() const { return current_; }
  int Unmatched() const { return unmatched_; }

  ReadConverter readConverter = nullptr;
  DownConverter downConverter = nullptr;
  WriteConverter writeConverter = nullptr;
  ReadFixup readFixup = nullptr;
  DataEncoder dataEncoder = nullptr;  // with a write converter only

  // Links an older version behind this (current) layout and computes its
  // source offsets by exact name; a field whose in-memory form differs
  // from the current field's is treated as unmatched. REQUIRES: both
  // layouts have their offsets set. older must outlive this layout.
  void AddPrevious(DbRecordIo* older);
  // The first layout of the chain (this, previous, ...) with version v.
  const DbRecordIo* FindVersion(int v) const;

  // Key string: fields 0..k-1.
  void EncodeKey(const char* rec, int k, StrBuf* key, Error* e) const;
  // Data string: the version byte, then fields k..n-1 (through the data
  // encoder, else the write converter when there is one; rec itself is not
  // changed).
  void EncodeData(const char* rec, int k, StrBuf* data, Error* e) const;
  // Fills rec (of this current layout) from stored strings: the key fields,
  // then the data fields of the version named by the first data byte. A
  // version without layout fails e with "Database must be 98.1 through
  // 2026.1 format." and "db%op%: %table% record format %level%
  // unsupported!" and returns false.
  bool Decode(const char* key, uint32_t keyLen, const char* data, uint32_t dataLen, int k,
              char* rec, const char* op, const StrPtr& table, Error* e) const;
  // Fills rec (of this current layout) from old, a whole in-memory record
  // of the older version v of this chain (as a journal of an older server
  // lists it): the shared fields by name, then v's read converter. No read
  // fixup: that undoes the stored form of a value, which old never holds.
  void ConvertOlder(const DbRecordIo& v, char* old, char* rec) const;
  // Decodes only the key fields; returns the number filled.
  int DecodeKey(const char* key, uint32_t keyLen, int k, char* rec) const;

 private:
  void DecodeOlder(const DbRecordIo& v, const char* p, uint32_t n, int first, char* rec) const;

  int version_;
  int level_;
  const DbRecordIo* previous_ = nullptr;
  const DbRecordIo* current_ = this;
  int unmatched_ = 0;
  // Older versions (set by AddPrevious): the current-layout fields this
  // version lacks, which every decode resets, and for each field of this
  // version the index of the same field in the current layout, or -1.
  int16_t missing_[kMaxFields];
  int16_t srcIndex_[kMaxFields];
  int missingCount_ = 0;
};

class DbRecordDb : public DbRecord {
 public:
  // Builds the key description of a table from its current layout and key
  // string, with the construction checks (each fatal): the key lists
  // exactly the leading fields of the layout, in any order. expectedSize,
  // when not negative, is the record size the caller was built for.
  DbRecordDb(const DbRecordIo& layout, const char* keyString, int expectedSize = -1);

  const DbRecordIo& Layout() const { return *layout_; }
  int KeyCount() const { return count_; }
  // Layout index of key field i (key order).
  int LayoutIndex(int i) const { return layoutIndex_[i]; }
  bool ShortKey() const { return shortKey_; }
  void SetShortKey(bool on) { shortKey_ = on; }

  // The order of stored key strings: field by field in key order, each by
  // its type's CompareStored on the stored bytes.
  int Compare(const char* a, uint32_t an, const char* b, uint32_t bn) const;
  // Compare of two stored keys whose first key fields hold equal values
  // (the sorts that order by that field's value first know this): the
  // same result, without comparing the first field again where its stored
  // size can be read directly (an IntV first field stored first).
  int CompareAfterFirst(const char* a, uint32_t an, const char* b, uint32_t bn) const;
  // In-memory records of the table compared by the key fields in key order.
  using DbRecord::Compare;

 private:
  // The fields from key field first on; a and b are the stored strings
  // from that field's encoding on. kInOrder: the key fields are stored in
  // key order (inLayoutOrder_); else first must be 0.
  template <bool kInOrder>
  int CompareFrom(int first, const char* a, uint32_t an, const char* b, uint32_t bn) const;

  const DbRecordIo* layout_;
  int layoutIndex_[kMaxFields];
  bool inLayoutOrder_ = true;
  bool firstIntV_ = false;  // in layout order, the first field an IntV
  bool shortKey_ = false;
};

// A two-sided field list compiled against a left and a right layout.
class DbCompareSpec {
 public:
  static constexpr int kMaxPairs = 5;

  // Fatal: unknown names, a sixth pair ("Too many keys!"), a pair whose
  // base types differ ("Keys %s %s have incompatible base types!").
  DbCompareSpec(const DbRecord& left, const DbRecord& right, const char* list);

  const DbRecord& Left() const { return left_; }
  const DbRecord& Right() const { return right_; }
  const int* Operators() const { return ops_; }
  int Count() const { return left_.Count(); }
  // a: record of the left layout, b: of the right layout.
  int Compare(const char* a, const char* b, int mode = DB_CMP_PLAIN) const {
    return left_.Compare(a, b, right_, ops_, mode);
  }

 private:
  DbRecord left_;
  DbRecord right_;
  int ops_[kMaxPairs] = {};
};
