// Value types: how one field value is held in memory, stored in a table
// file, compared and printed.
//
// A value type is a stateless singleton (Get()); record layouts point at it.
// Every operation works on a value inside a flat in-memory record, passed as
// a raw pointer to the value's bytes:
//
//   type                 in memory          stored form
//   DbvTypeInt, IntR     int32_t            4 bytes little-endian
//   DbvTypeInt8          uint8_t            1 byte
//   DbvTypeInt64         int64_t            8 bytes little-endian
//   DbvTypeIntV          int64_t            4 bytes when below 2^31, else 8:
//                                           (v & 0x7FFFFFFF) | 0x80000000,
//                                           then v >> 31 (both little-endian)
//   DbvTypeIntVOld       int64_t            4 bytes, v & 0x7FFFFFFF; a stored
//                                           word with bit 31 set reads as 0
//   DbvTypeOctet(n)      n raw bytes        the n bytes
//   DbvTypeOctets        StrBuf             4-byte length, then the bytes
//   DbvTypeText/Key/RCS  StrBuf             the bytes, then one 0 byte
//
// Stored encodings are read with a pointer and a limit: Decode and
// StoredSize return -1 instead of reading past the limit.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "support/error.h"
#include "support/strbuf.h"
#include "support/strdict.h"

// A bounded reader over the portable (marshalled) form.
struct DbReader {
  const char* p;
  const char* end;
  uint32_t Left() const { return static_cast<uint32_t>(end - p); }
};

// Typed value streams of PutValue / GetValue.
class DbValueSink {
 public:
  virtual ~DbValueSink() = default;
  virtual void PutInt(int32_t v) = 0;
  virtual void PutInt64(int64_t v) = 0;
  virtual void PutBytes(const StrPtr& v) = 0;
  virtual void PutString(const StrPtr& v) = 0;
};
class DbValueSource {
 public:
  virtual ~DbValueSource() = default;
  // Each returns the next item; a source that runs dry yields 0 or empty.
  virtual int32_t GetInt() = 0;
  virtual int64_t GetInt64() = 0;
  virtual void GetBytes(StrBuf* out) = 0;
  virtual void GetString(StrBuf* out) = 0;
};

// Three-way comparison of two key strings under case mode 0, 1 or 2: bytes
// past a string's length count as 0, so a prefix sorts first.
int DbCompareKeyText(const char* a, uint32_t an, const char* b, uint32_t bn, int mode);
// Dotted revision numbers ("1.2" < "1.2.1" < "1.10").
int DbCompareRevText(const char* a, uint32_t an, const char* b, uint32_t bn);
// Natural order with case folding (digit runs compare as numbers).
int DbCompareNaturalText(const char* a, uint32_t an, const char* b, uint32_t bn);
// Byte order after folding "A" to "Z".
int DbCompareNoCaseText(const char* a, uint32_t an, const char* b, uint32_t bn);

class DbvType {
 public:
  explicit DbvType(uint16_t size) : size_(size) {}
  virtual ~DbvType() = default;
  DbvType(const DbvType&) = delete;
  DbvType& operator=(const DbvType&) = delete;

  // In-memory size of a value in bytes.
  uint16_t Size() const { return size_; }

  virtual const char* TypeName() const = 0;
  virtual void SetMin(void* v) const = 0;
  virtual void SetMax(void* v) const = 0;
  // Brings raw record memory into an empty value / frees it again.
  virtual void Init(void* v) const { std::memset(v, 0, size_); }
  virtual void Release(void*) const {}
  virtual void Marshal(StrBuf* out, const void* v) const = 0;
  virtual void Unmarshal(DbReader* r, void* v) const = 0;
  virtual void Copy(void* dst, const void* src) const { std::memcpy(dst, src, size_); }
  // Integer access: GetInt/SetInt on every integer type, GetInt64/SetInt64
  // too. Byte-string access: GetText/SetText. Others are fatal misuse.
  virtual void SetInt(void* v, int32_t i) const;
  virtual int32_t GetInt(const void* v) const;
  virtual void SetInt64(void* v, int64_t i) const;
  virtual int64_t GetInt64(const void* v) const;
  virtual StrPtr GetText(const void* v) const;
  virtual void SetText(void* v, const StrPtr& t) const;
  // 3 for 32-bit integers, 0 for bytes and fixed octets, 7 otherwise.
  virtual int AlignMask() const = 0;
  // Reads one stored encoding from p (at most n bytes); returns the bytes
  // consumed, or -1 (value untouched) when the encoding runs past n.
  virtual int Decode(const char* p, uint32_t n, void* v) const = 0;
  // Appends the stored encoding. Only DbvTypeIntV can fail.
  virtual void Encode(const void* v, StrBuf* out, Error* e) const = 0;
  virtual int Compare(const void* a, const void* b) const = 0;
  virtual int CompareNatural(const void* a, const void* b) const;
  virtual int CompareNoCase(const void* a, const void* b) const;
  virtual int ComparePrefix(const void* a, const void* b) const;
  virtual int ComparePrefixExact(const void* a, const void* b) const;
  // Length of the stored encoding at p (at most n bytes), or -1.
  virtual int StoredSize(const char* p, uint32_t n) const = 0;
  // Three-way comparison of two stored encodings; each pointer and length
  // covers at least the encoding (the rest of a key string may follow).
  virtual int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const = 0;
  // StoredSize of both encodings (-1 for an empty one, n == 0, without
  // looking at it) into *sa and *sb and, when both are there, CompareStored
  // of them; else 0. One call where a key comparison needs all three: the
  // types that keys are made of find each size once.
  virtual int CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const;
  virtual void ParseText(const StrPtr& text, void* v) const = 0;
  // The value as text (integers in decimal, octets in hexadecimal).
  virtual void Format(const void* v, StrBuf* out) const = 0;
  void SetVar(const void* v, StrDict* dict, const StrPtr& name) const;
  virtual void PutValue(const void* v, DbValueSink* sink) const = 0;
  virtual void GetValue(DbValueSource* src, void* v) const = 0;
  virtual const char* DomainName() const { return TypeName(); }
  virtual const char* FormatName() const = 0;
  // Display form: Format() unless a domain type overrides it.
  virtual void Display(const void* v, StrBuf* out) const { Format(v, out); }
  void DisplayVar(const void* v, StrDict* dict, const StrPtr& name) const;
  virtual bool IsText() const { return false; }
  virtual bool IsInteger() const { return false; }

 protected:
  [[noreturn]] void Misuse(const char* op) const;

 private:
  uint16_t size_;
};

// ---- integers --------------------------------------------------------------

class DbvTypeIntBase : public DbvType {
 public:
  using DbvType::DbvType;
  bool IsInteger() const override { return true; }
  void ParseText(const StrPtr& t, void* v) const override { SetInt64(v, t.Atoi64()); }
  void Format(const void* v, StrBuf* out) const override { out->AppendInt(GetInt64(v)); }
  const char* FormatName() const override { return "integer"; }
  void SetInt(void* v, int32_t i) const override { SetInt64(v, i); }
  int32_t GetInt(const void* v) const override { return static_cast<int32_t>(GetInt64(v)); }
};

class DbvTypeInt : public DbvTypeIntBase {
 public:
  DbvTypeInt() : DbvTypeIntBase(4) {}
  static const DbvTypeInt& Get();
  const char* TypeName() const override { return "int"; }
  void SetMin(void* v) const override { SetInt64(v, 0); }
  void SetMax(void* v) const override { SetInt64(v, 0x7FFFFFFF); }
  void Marshal(StrBuf* out, const void* v) const override;
  void Unmarshal(DbReader* r, void* v) const override;
  void SetInt64(void* v, int64_t i) const override;
  int64_t GetInt64(const void* v) const override;
  int AlignMask() const override { return 3; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int Compare(const void* a, const void* b) const override;
  int StoredSize(const char*, uint32_t n) const override { return n >= 4 ? 4 : -1; }
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  void PutValue(const void* v, DbValueSink* s) const override { s->PutInt(GetInt(v)); }
  void GetValue(DbValueSource* s, void* v) const override { SetInt(v, s->GetInt()); }
};

// Same as DbvTypeInt; no table layout uses it.
class DbvTypeIntR : public DbvTypeInt {
 public:
  static const DbvTypeIntR& Get();
  const char* TypeName() const override { return "intr"; }
};

class DbvTypeInt8 : public DbvTypeIntBase {
 public:
  DbvTypeInt8() : DbvTypeIntBase(1) {}
  static const DbvTypeInt8& Get();
  const char* TypeName() const override { return "int8"; }
  void SetMin(void* v) const override { SetInt64(v, 0); }
  void SetMax(void* v) const override { SetInt64(v, 255); }
  void Marshal(StrBuf* out, const void* v) const override;
  void Unmarshal(DbReader* r, void* v) const override;
  void SetInt64(void* v, int64_t i) const override { *static_cast<uint8_t*>(v) = static_cast<uint8_t>(i); }
  int64_t GetInt64(const void* v) const override { return *static_cast<const uint8_t*>(v); }
  int AlignMask() const override { return 0; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int Compare(const void* a, const void* b) const override;
  int StoredSize(const char*, uint32_t n) const override { return n >= 1 ? 1 : -1; }
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  void PutValue(const void* v, DbValueSink* s) const override { s->PutInt(GetInt(v)); }
  void GetValue(DbValueSource* s, void* v) const override { SetInt(v, s->GetInt()); }
};

// Common part of the three 64-bit in-memory integer types.
class DbvTypeInt64Base : public DbvTypeIntBase {
 public:
  DbvTypeInt64Base() : DbvTypeIntBase(8) {}
  void SetMin(void* v) const override { SetInt64(v, 0); }
  void SetMax(void* v) const override { SetInt64(v, INT64_MAX); }
  void SetInt64(void* v, int64_t i) const override { std::memcpy(v, &i, 8); }
  int64_t GetInt64(const void* v) const override { int64_t i; std::memcpy(&i, v, 8); return i; }
  int AlignMask() const override { return 7; }
  int Compare(const void* a, const void* b) const override;
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  void PutValue(const void* v, DbValueSink* s) const override { s->PutInt64(GetInt64(v)); }
  void GetValue(DbValueSource* s, void* v) const override { SetInt64(v, s->GetInt64()); }
  void Marshal(StrBuf* out, const void* v) const override;
  void Unmarshal(DbReader* r, void* v) const override;
};

class DbvTypeInt64 : public DbvTypeInt64Base {
 public:
  static const DbvTypeInt64& Get();
  const char* TypeName() const override { return "int64"; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int StoredSize(const char*, uint32_t n) const override { return n >= 8 ? 8 : -1; }
};

class DbvTypeIntV : public DbvTypeInt64Base {
 public:
  static const DbvTypeIntV& Get();
  const char* TypeName() const override { return "intv"; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  // A negative value fails e with "High order bit set in IntV database
  // field." and appends nothing.
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int StoredSize(const char* p, uint32_t n) const override;
  int CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const override;
  // The stored form's size at p (at most n bytes): 4, or 8 when bit 7 of
  // the fourth byte is set; -1 when cut short.
  static int SizeAt(const char* p, uint32_t n) {
    if (n < 4) return -1;
    if (!(static_cast<unsigned char>(p[3]) & 0x80)) return 4;
    return n >= 8 ? 8 : -1;
  }
  void Marshal(StrBuf* out, const void* v) const override;
  void Unmarshal(DbReader* r, void* v) const override;
};

class DbvTypeIntVOld : public DbvTypeInt64Base {
 public:
  static const DbvTypeIntVOld& Get();
  const char* TypeName() const override { return "intvold"; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int StoredSize(const char*, uint32_t n) const override { return n >= 4 ? 4 : -1; }
};

// ---- byte strings ------------------------------------------------------------

// Fixed-length raw bytes; the length is the type's size.
class DbvTypeOctet : public DbvType {
 public:
  explicit DbvTypeOctet(uint16_t n = 16) : DbvType(n) {}
  static const DbvTypeOctet& Get();
  const char* TypeName() const override { return "octet"; }
  void SetMin(void* v) const override { std::memset(v, 0x00, Size()); }
  void SetMax(void* v) const override { std::memset(v, 0xFF, Size()); }
  void Marshal(StrBuf* out, const void* v) const override;
  void Unmarshal(DbReader* r, void* v) const override;
  StrPtr GetText(const void* v) const override { return StrPtr(static_cast<const char*>(v), Size()); }
  // Copies at most Size() bytes and zero-fills the rest.
  void SetText(void* v, const StrPtr& t) const override;
  int AlignMask() const override { return 0; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int Compare(const void* a, const void* b) const override;
  int StoredSize(const char*, uint32_t n) const override { return n >= Size() ? Size() : -1; }
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  void ParseText(const StrPtr& t, void* v) const override { SetText(v, t); }
  void Format(const void* v, StrBuf* out) const override;
  void PutValue(const void* v, DbValueSink* s) const override { s->PutBytes(GetText(v)); }
  void GetValue(DbValueSource* s, void* v) const override;
  const char* FormatName() const override { return "hex"; }
  // True when every byte is 0 (the empty digest).
  bool IsZero(const void* v) const;
};

class DbvTypeOctet20 : public DbvTypeOctet {
 public:
  DbvTypeOctet20() : DbvTypeOctet(20) {}
  static const DbvTypeOctet20& Get();
  const char* TypeName() const override { return "octet20"; }
};

// Counted byte string, held as a StrBuf.
class DbvTypeOctets : public DbvType {
 public:
  DbvTypeOctets() : DbvType(sizeof(StrBuf)) {}
  static const DbvTypeOctets& Get();
  const char* TypeName() const override { return "octets"; }
  void SetMin(void* v) const override { Buf(v)->Clear(); }
  void SetMax(void* v) const override { Buf(v)->Set("\x1f", 1); }
  void Init(void* v) const override { new (v) StrBuf(); }
  void Release(void* v) const override { Buf(v)->~StrBuf(); }
  void Marshal(StrBuf* out, const void* v) const override;
  void Unmarshal(DbReader* r, void* v) const override;
  void Copy(void* dst, const void* src) const override { Buf(dst)->Set(*Buf(src)); }
  StrPtr GetText(const void* v) const override { return *Buf(v); }
  void SetText(void* v, const StrPtr& t) const override { Buf(v)->Set(t); }
  int AlignMask() const override { return 7; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int Compare(const void* a, const void* b) const override;
  int StoredSize(const char* p, uint32_t n) const override;
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  void ParseText(const StrPtr& t, void* v) const override { SetText(v, t); }
  void Format(const void* v, StrBuf* out) const override;
  void PutValue(const void* v, DbValueSink* s) const override { s->PutBytes(GetText(v)); }
  void GetValue(DbValueSource* s, void* v) const override { s->GetBytes(Buf(v)); }
  const char* FormatName() const override { return "hex"; }

  static StrBuf* Buf(void* v) { return static_cast<StrBuf*>(v); }
  static const StrBuf* Buf(const void* v) { return static_cast<const StrBuf*>(v); }
};

// Text: compared byte for byte, stored 0-terminated.
class DbvTypeText : public DbvTypeOctets {
 public:
  static const DbvTypeText& Get();
  const char* TypeName() const override { return "text"; }
  int Decode(const char* p, uint32_t n, void* v) const override;
  // The bytes up to an embedded 0, then one 0 byte.
  void Encode(const void* v, StrBuf* out, Error* e) const override;
  int Compare(const void* a, const void* b) const override;
  int CompareNatural(const void* a, const void* b) const override;
  int CompareNoCase(const void* a, const void* b) const override;
  int ComparePrefix(const void* a, const void* b) const override;
  int ComparePrefixExact(const void* a, const void* b) const override;
  int StoredSize(const char* p, uint32_t n) const override;
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  int CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const override;
  void Format(const void* v, StrBuf* out) const override { out->Append(GetText(v)); }
  void PutValue(const void* v, DbValueSink* s) const override { s->PutString(GetText(v)); }
  void GetValue(DbValueSource* s, void* v) const override { s->GetString(Buf(v)); }
  const char* FormatName() const override { return "string"; }
  bool IsText() const override { return true; }

 protected:
  // The stored text at p without its terminator; -1 when unterminated.
  static int TextLen(const char* p, uint32_t n);
};

// Names and depot paths: compared under the process case mode.
class DbvTypeKey : public DbvTypeText {
 public:
  static const DbvTypeKey& Get();
  const char* TypeName() const override { return "key"; }
  int Compare(const void* a, const void* b) const override;
  int ComparePrefix(const void* a, const void* b) const override;
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  int CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const override;
};

// Archive revisions ("1.3"): compared as dotted numbers.
class DbvTypeRCS : public DbvTypeKey {
 public:
  static const DbvTypeRCS& Get();
  const char* TypeName() const override { return "RCS"; }
  int Compare(const void* a, const void* b) const override;
  int CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const override;
  // Sizes as text, order as dotted numbers.
  int CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const override {
    return DbvType::CompareSized(a, an, b, bn, sa, sb);
  }
};
