/*
 * Moves field values between their in-memory, stored and marshalled forms, and puts them in order
 * either in memory or straight from stored bytes. Integer types funnel through GetInt64 and
 * SetInt64, byte strings through a StrBuf that lives inside the record, so Init must run before
 * other calls on such a value. Stored input is bounded by a limit and reports -1 when cut short,
 * while marshalled input comes from a DbReader that advances and gives zeros or shortened data
 * once it runs out. The free text comparisons at the top supply the orders that the text types
 * choose between. In-memory and stored comparisons of one type must agree, because both describe
 * the same key order.
 */
#include "db/dbvtype.h"

#include <cstring>
#include <new>

#include "db/msgdb.h"
#include "support/casemode.h"

namespace {

// Bytes are widened as unsigned so that values from 0x80 up do not sign-extend. The top byte is
// cast before its shift because as an int it would reach the sign bit.
uint32_t Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}
uint64_t Le64(const char* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }
// The low byte goes first whatever the host's byte order: 0x01020304 is written as 04 03 02 01.
void PutLe32(StrBuf* out, uint32_t v) {
  char* p = out->Alloc(4);
  for (int i = 0; i < 4; i++) p[i] = static_cast<char>(v >> (8 * i));
}
void PutLe64(StrBuf* out, uint64_t v) {
  PutLe32(out, static_cast<uint32_t>(v));
  PutLe32(out, static_cast<uint32_t>(v >> 32));
}
template <typename T>
int Cmp(T a, T b) { return a < b ? -1 : (a > b ? 1 : 0); }

// Marshalled readers: a short reader yields 0 or what remains.
uint32_t TakeLe32(DbReader* r) {
  // Moving to the end makes the failure stick: leftover bytes cannot be taken for a later field,
  // and each following read also comes up short.
  if (r->Left() < 4) { r->p = r->end; return 0; }
  uint32_t v = Le32(r->p);
  r->p += 4;
  return v;
}
uint64_t TakeLe64(DbReader* r) {
  if (r->Left() < 8) { r->p = r->end; return 0; }
  uint64_t v = Le64(r->p);
  r->p += 8;
  return v;
}
// The count is clipped to what remains, so a count of 10 with 3 bytes left yields 3 bytes. If the
// count itself is cut short it reads as 0 and the result is empty.
void TakeCounted(DbReader* r, StrBuf* out) {
  uint32_t n = TakeLe32(r);
  if (n > r->Left()) n = r->Left();
  out->Set(r->p, n);
  r->p += n;
}

// Reading past the end as 0 lets the comparisons run off the shorter string without a separate
// length test, and makes a prefix sort first.
unsigned char At(const char* s, uint32_t n, uint32_t i) {
  return i < n ? static_cast<unsigned char>(s[i]) : 0;
}
unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Expects size to come from SizeAt, which has checked that the bytes are there. A 4-byte form has
// bit 31 clear, so w is the value; in the 8-byte form bit 31 is only the marker and is masked off,
// and the second word supplies bits 31 and up.
int64_t IntVRead(const char* p, int size) {
  uint32_t w = Le32(p);
  if (size == 4) return w;
  return static_cast<int64_t>((static_cast<uint64_t>(Le32(p + 4)) << 31) | (w & 0x7FFFFFFF));
}

// The text of a stored 0-terminated value, or -1.
int StoredTextLen(const char* p, uint32_t n) {
  const void* z = std::memchr(p, 0, n);
  return z ? static_cast<int>(static_cast<const char*>(z) - p) : -1;
}

}  // namespace

// ---- comparisons on plain bytes -------------------------------------------------

namespace {
// The length of the common start of a and b, both at least n bytes long,
// at most n. Keys of one table share long starts (depot paths): they are
// compared eight bytes at a time, the first differing byte found from the
// lowest differing bit (the bytes are loaded little-endian).
uint32_t CommonPrefix(const char* a, const char* b, uint32_t n) {
  uint32_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  while (i + 8 <= n) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    // The count of trailing zeros is undefined for 0, so it is taken only when the blocks differ.
    // If byte 2 is the first to differ, the lowest set bit is one of 16 to 23, and the shift by 3
    // gives 2.
    if (uint64_t diff = x ^ y) return i + static_cast<uint32_t>(__builtin_ctzll(diff) >> 3);
    i += 8;
  }
#endif
  while (i < n && a[i] == b[i]) i++;
  return i;
}
}  // namespace

// Mode 0 orders by bytes, mode 1 by folded letters alone, and other modes by folded letters with
// the byte difference as tie-break. For "AB" and "ab" that gives -32, 0 and -32; "Ab" against "aC"
// is -32 in mode 0 but -1 in the others, since b sorts before c.
int DbCompareKeyText(const char* a, uint32_t an, const char* b, uint32_t bn, int mode) {
  // Stored key text holds no 0 byte, so a shorter string differs from the
  // longer one at its end: the common run is found within both lengths.
  uint32_t n = an < bn ? an : bn, i = CommonPrefix(a, b, n);
  int d = At(a, an, i) - At(b, bn, i);
  if (mode == 0 || d == 0) return d;
  // Folding can start at the first differing byte, because everything before it is identical and
  // folds the same.
  for (uint32_t j = i;; j++) {
    unsigned char fa = Fold(At(a, an, j)), fb = Fold(At(b, bn, j));
    if (fa != fb) return fa - fb;
    // Past the end of a its byte is 0, and an equal folded byte in b means that b has ended too.
    // This relies on key text without 0 bytes.
    if (j >= an) break;
  }
  return mode == 1 ? 0 : d;
}

// Walks both strings one dotted component at a time and stops at the first unequal pair. A
// character that is no digit counts as the digit 0, so "1a" ranks like "10".
int DbCompareRevText(const char* a, uint32_t an, const char* b, uint32_t bn) {
  uint32_t i = 0, j = 0;
  for (;;) {
    bool aEnd = i >= an, bEnd = j >= bn;
    if (aEnd && bEnd) return 0;
    // A missing component stays -1, below a real component of 0, so "1" sorts before "1.0".
    int64_t x = -1, y = -1;
    if (!aEnd) {
      x = 0;
      while (i < an && a[i] != '.') x = x * 10 + (IsDigit(a[i]) ? a[i] - '0' : 0), i++;
      // Steps over the dot. After the last component this leaves i at an + 1, which is why the end
      // tests use >= and not ==.
      i++;
    }
    if (!bEnd) {
      y = 0;
      while (j < bn && b[j] != '.') y = y * 10 + (IsDigit(b[j]) ? b[j] - '0' : 0), j++;
      j++;
    }
    if (x != y) return x < y ? -1 : 1;
  }
}

namespace {
// Digit runs that start with "0" compare digit by digit from the left.
int NatLeft(const char* a, uint32_t an, uint32_t i, const char* b, uint32_t bn, uint32_t j) {
  // As in a fraction, the first difference decides even when the lengths differ: "05" sorts before
  // "1", and "012" before "02". If all shared digits match, the longer run is larger.
  for (;; i++, j++) {
    unsigned char ca = At(a, an, i), cb = At(b, bn, j);
    if (!IsDigit(ca) && !IsDigit(cb)) return 0;
    if (!IsDigit(ca)) return -1;
    if (!IsDigit(cb)) return 1;
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}
// Other digit runs: the longer is larger, else the first difference decides.
int NatRight(const char* a, uint32_t an, uint32_t i, const char* b, uint32_t bn, uint32_t j) {
  // Remembers the first difference until the lengths are known. "19" against "21" sets -1 and both
  // runs end together, so -1 stands; "12" against "9" also sets -1, but the second run ends first
  // and the result is 1.
  int bias = 0;
  for (;; i++, j++) {
    unsigned char ca = At(a, an, i), cb = At(b, bn, j);
    if (!IsDigit(ca) && !IsDigit(cb)) return bias;
    if (!IsDigit(ca)) return -1;
    if (!IsDigit(cb)) return 1;
    if (ca != cb && !bias) bias = ca < cb ? -1 : 1;
  }
}
}  // namespace

// White space is skipped before each character, so "a b" and "ab" compare equal. A result of 0
// therefore does not mean that the strings have the same bytes.
int DbCompareNaturalText(const char* a, uint32_t an, const char* b, uint32_t bn) {
  uint32_t i = 0, j = 0;
  for (;;) {
    while (i < an && IsSpace(At(a, an, i))) i++;
    while (j < bn && IsSpace(At(b, bn, j))) j++;
    unsigned char ca = At(a, an, i), cb = At(b, bn, j);
    if (IsDigit(ca) && IsDigit(cb)) {
      // A zero at the start of either run selects the left-aligned rule for both. A result of 0
      // means the runs match digit for digit, so the loop can go on one character at a time
      // through them.
      int r = (ca == '0' || cb == '0') ? NatLeft(a, an, i, b, bn, j) : NatRight(a, an, i, b, bn, j);
      if (r) return r;
    }
    if (i >= an && j >= bn) return 0;
    ca = Fold(ca);
    cb = Fold(cb);
    if (ca != cb) return ca < cb ? -1 : 1;
    i++;
    j++;
  }
}

// Bytes are compared as unsigned, and length decides only when the shorter string is a folded
// prefix of the longer.
int DbCompareNoCaseText(const char* a, uint32_t an, const char* b, uint32_t bn) {
  uint32_t n = an < bn ? an : bn;
  for (uint32_t i = 0; i < n; i++) {
    unsigned char fa = Fold(static_cast<unsigned char>(a[i]));
    unsigned char fb = Fold(static_cast<unsigned char>(b[i]));
    if (fa != fb) return fa - fb;
  }
  return Cmp(an, bn);
}

// ---- DbvType defaults -----------------------------------------------------------

void DbvType::Misuse(const char* op) const {
  // Declared noreturn, so the value-returning defaults below need no return statement; DbFatal
  // must not come back.
  Error e;
  e.Add(MsgDb::TypeLacksOp) << TypeName() << op;
  DbFatal(&e);
}
void DbvType::SetInt(void*, int32_t) const { Misuse("SetInt"); }
int32_t DbvType::GetInt(const void*) const { Misuse("GetInt"); }
void DbvType::SetInt64(void*, int64_t) const { Misuse("SetInt64"); }
int64_t DbvType::GetInt64(const void*) const { Misuse("GetInt64"); }
StrPtr DbvType::GetText(const void*) const { Misuse("GetText"); }
void DbvType::SetText(void*, const StrPtr&) const { Misuse("SetText"); }
// Types without a natural or case-free order of their own fall back to Compare, whereas the prefix
// comparisons have no such fallback and end in Misuse.
int DbvType::CompareNatural(const void* a, const void* b) const { return Compare(a, b); }
// A result of 0 means equal only if both sizes are non-negative, so callers must look at *sa and
// *sb first. StoredSize and CompareStored are virtual, so a type that replaces either is served
// here too.
int DbvType::CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const {
  *sa = an ? StoredSize(a, an) : -1;
  *sb = bn ? StoredSize(b, bn) : -1;
  if (*sa < 0 || *sb < 0) return 0;
  return CompareStored(a, an, b, bn);
}
int DbvType::CompareNoCase(const void* a, const void* b) const { return Compare(a, b); }
int DbvType::ComparePrefix(const void*, const void*) const { Misuse("ComparePrefix"); }
int DbvType::ComparePrefixExact(const void*, const void*) const { Misuse("ComparePrefixExact"); }

void DbvType::SetVar(const void* v, StrDict* dict, const StrPtr& name) const {
  StrBuf t;
  Format(v, &t);
  dict->SetVar(name, t);
}
void DbvType::DisplayVar(const void* v, StrDict* dict, const StrPtr& name) const {
  StrBuf t;
  Display(v, &t);
  dict->SetVar(name, t);
}

// ---- integers -------------------------------------------------------------------

#define KARVEX_SINGLETON(T) \
  const T& T::Get() {       \
    static const T t;       \
    return t;               \
  }
// Each Get() builds its object on the first call, and the language makes that initialization
// thread-safe. Layouts can hold the reference, as it names the same object on every call.
KARVEX_SINGLETON(DbvTypeInt)
KARVEX_SINGLETON(DbvTypeIntR)
KARVEX_SINGLETON(DbvTypeInt8)
KARVEX_SINGLETON(DbvTypeInt64)
KARVEX_SINGLETON(DbvTypeIntV)
KARVEX_SINGLETON(DbvTypeIntVOld)
KARVEX_SINGLETON(DbvTypeOctet)
KARVEX_SINGLETON(DbvTypeOctet20)
KARVEX_SINGLETON(DbvTypeOctets)
KARVEX_SINGLETON(DbvTypeText)
KARVEX_SINGLETON(DbvTypeKey)
KARVEX_SINGLETON(DbvTypeRCS)
#undef KARVEX_SINGLETON

void DbvTypeInt::SetInt64(void* v, int64_t i) const {
  // Keeps the low 32 bits, so 2^32 + 5 is held as 5. Copying with memcpy also avoids any demand on
  // the alignment of v.
  int32_t x = static_cast<int32_t>(i);
  std::memcpy(v, &x, 4);
}
int64_t DbvTypeInt::GetInt64(const void* v) const {
  int32_t x;
  std::memcpy(&x, v, 4);
  return x;
}
void DbvTypeInt::Marshal(StrBuf* out, const void* v) const { PutLe32(out, GetInt(v)); }
void DbvTypeInt::Unmarshal(DbReader* r, void* v) const {
  SetInt64(v, static_cast<int32_t>(TakeLe32(r)));
}
int DbvTypeInt::Decode(const char* p, uint32_t n, void* v) const {
  if (n < 4) return -1;
  SetInt64(v, static_cast<int32_t>(Le32(p)));
  return 4;
}
void DbvTypeInt::Encode(const void* v, StrBuf* out, Error*) const { PutLe32(out, GetInt(v)); }
// Subtracting could overflow for operands of opposite sign, so the order comes from Cmp.
int DbvTypeInt::Compare(const void* a, const void* b) const { return Cmp(GetInt64(a), GetInt64(b)); }
// The lengths are not checked: both encodings must be known to hold 4 bytes, as CompareSized makes
// sure before it calls this.
int DbvTypeInt::CompareStored(const char* a, uint32_t, const char* b, uint32_t) const {
  return Cmp(static_cast<int32_t>(Le32(a)), static_cast<int32_t>(Le32(b)));
}

// The portable form spends 4 bytes on this type although the stored form is a single byte;
// Unmarshal must read the same 4 and keeps the low byte.
void DbvTypeInt8::Marshal(StrBuf* out, const void* v) const { PutLe32(out, GetInt(v)); }
void DbvTypeInt8::Unmarshal(DbReader* r, void* v) const { SetInt64(v, TakeLe32(r)); }
int DbvTypeInt8::Decode(const char* p, uint32_t n, void* v) const {
  if (n < 1) return -1;
  SetInt64(v, static_cast<unsigned char>(p[0]));
  return 1;
}
void DbvTypeInt8::Encode(const void* v, StrBuf* out, Error*) const {
  out->Extend(static_cast<char>(GetInt64(v)));
}
int DbvTypeInt8::Compare(const void* a, const void* b) const {
  // Both values lie in 0 to 255, so the difference cannot overflow.
  return static_cast<int>(GetInt64(a) - GetInt64(b));
}
int DbvTypeInt8::CompareStored(const char* a, uint32_t, const char* b, uint32_t) const {
  return static_cast<unsigned char>(a[0]) - static_cast<unsigned char>(b[0]);
}

int DbvTypeInt64Base::Compare(const void* a, const void* b) const {
  return Cmp(GetInt64(a), GetInt64(b));
}
int DbvTypeInt64Base::CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  // Decode is virtual, so this one comparison serves each 64-bit stored layout. It leaves the
  // variable alone on short input, which makes a truncated encoding compare as 0.
  int64_t x = 0, y = 0;
  Decode(a, an, &x);
  Decode(b, bn, &y);
  return Cmp(x, y);
}
void DbvTypeInt64Base::Marshal(StrBuf* out, const void* v) const { PutLe64(out, GetInt64(v)); }
void DbvTypeInt64Base::Unmarshal(DbReader* r, void* v) const {
  SetInt64(v, static_cast<int64_t>(TakeLe64(r)));
}

int DbvTypeInt64::Decode(const char* p, uint32_t n, void* v) const {
  if (n < 8) return -1;
  SetInt64(v, static_cast<int64_t>(Le64(p)));
  return 8;
}
void DbvTypeInt64::Encode(const void* v, StrBuf* out, Error*) const { PutLe64(out, GetInt64(v)); }

int DbvTypeIntV::StoredSize(const char* p, uint32_t n) const { return SizeAt(p, n); }
// The sizes found here are passed on to IntVRead, which saves decoding each length twice.
int DbvTypeIntV::CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const {
  *sa = an ? SizeAt(a, an) : -1;
  *sb = bn ? SizeAt(b, bn) : -1;
  if (*sa < 0 || *sb < 0) return 0;
  return Cmp(IntVRead(a, *sa), IntVRead(b, *sb));
}
int DbvTypeIntV::Decode(const char* p, uint32_t n, void* v) const {
  int size = SizeAt(p, n);
  if (size > 0) SetInt64(v, IntVRead(p, size));
  return size;
}
void DbvTypeIntV::Encode(const void* v, StrBuf* out, Error* e) const {
  int64_t x = GetInt64(v);
  if (x < 0) {
    // With an Error the value is refused and nothing is appended. Marshal passes null and cannot
    // report a failure, so there the sign bit is dropped and -1 goes out as INT64_MAX.
    if (e) {
      e->Add(MsgDb::IntVHighBit);
      return;
    }
    x &= INT64_MAX;
  }
  if (x < 0x80000000LL) {
    PutLe32(out, static_cast<uint32_t>(x));
    return;
  }
  // Bit 31 tells SizeAt that a second word follows, so only 31 value bits fit in the first. 2^32 +
  // 5 becomes 0x80000005 and then 2, and reads back as (2 << 31) | 5. The remaining 32 bits of a
  // non-negative value just fill the second word.
  PutLe32(out, static_cast<uint32_t>((x & 0x7FFFFFFF) | 0x80000000));
  PutLe32(out, static_cast<uint32_t>(x >> 31));
}
void DbvTypeIntV::Marshal(StrBuf* out, const void* v) const { Encode(v, out, nullptr); }
void DbvTypeIntV::Unmarshal(DbReader* r, void* v) const {
  int size = SizeAt(r->p, r->Left());
  // Follows the rule of the other marshalled readers: a cut-off value reads as 0 and uses up the
  // rest of the input.
  if (size < 0) {
    r->p = r->end;
    SetInt64(v, 0);
    return;
  }
  SetInt64(v, IntVRead(r->p, size));
  r->p += size;
}

int DbvTypeIntVOld::Decode(const char* p, uint32_t n, void* v) const {
  if (n < 4) return -1;
  uint32_t w = Le32(p);
  SetInt64(v, (w & 0x80000000) ? 0 : w);
  return 4;
}
void DbvTypeIntVOld::Encode(const void* v, StrBuf* out, Error*) const {
  // The mask keeps bit 31 clear, which Decode needs in order to return the word. Higher bits are
  // not kept: 2^31 + 5 is stored as 5.
  PutLe32(out, static_cast<uint32_t>(GetInt64(v) & 0x7FFFFFFF));
}

// ---- fixed octets ------------------------------------------------------------------

void DbvTypeOctet::SetText(void* v, const StrPtr& t) const {
  uint32_t n = t.Length() < Size() ? t.Length() : Size();
  std::memcpy(v, t.Text(), n);
  std::memset(static_cast<char*>(v) + n, 0, Size() - n);
}
void DbvTypeOctet::Marshal(StrBuf* out, const void* v) const {
  out->Append(static_cast<const char*>(v), Size());
}
void DbvTypeOctet::Unmarshal(DbReader* r, void* v) const {
  uint32_t n = r->Left() < Size() ? r->Left() : Size();
  // Going through SetText zero-fills the tail when the reader holds fewer than Size() bytes, so no
  // old bytes stay in the value.
  SetText(v, StrPtr(r->p, n));
  r->p += n;
}
int DbvTypeOctet::Decode(const char* p, uint32_t n, void* v) const {
  if (n < Size()) return -1;
  std::memcpy(v, p, Size());
  return Size();
}
void DbvTypeOctet::Encode(const void* v, StrBuf* out, Error*) const {
  out->Append(static_cast<const char*>(v), Size());
}
int DbvTypeOctet::Compare(const void* a, const void* b) const { return std::memcmp(a, b, Size()); }
int DbvTypeOctet::CompareStored(const char* a, uint32_t, const char* b, uint32_t) const {
  return std::memcmp(a, b, Size());
}
void DbvTypeOctet::Format(const void* v, StrBuf* out) const {
  static const char hex[] = "0123456789ABCDEF";
  const auto* u = static_cast<const unsigned char*>(v);
  // Two digits per byte are written in place, high half first: the byte 0xAB becomes "AB".
  char* p = out->Alloc(2 * Size());
  for (int i = 0; i < Size(); i++) p[2 * i] = hex[u[i] >> 4], p[2 * i + 1] = hex[u[i] & 15];
}
void DbvTypeOctet::GetValue(DbValueSource* s, void* v) const {
  StrBuf t;
  s->GetBytes(&t);
  SetText(v, t);
}
bool DbvTypeOctet::IsZero(const void* v) const {
  const auto* u = static_cast<const unsigned char*>(v);
  for (int i = 0; i < Size(); i++)
    if (u[i]) return false;
  return true;
}

// ---- counted octets and text ----------------------------------------------------

void DbvTypeOctets::Marshal(StrBuf* out, const void* v) const {
  PutLe32(out, Buf(v)->Length());
  out->Append(*Buf(v));
}
void DbvTypeOctets::Unmarshal(DbReader* r, void* v) const { TakeCounted(r, Buf(v)); }
int DbvTypeOctets::StoredSize(const char* p, uint32_t n) const {
  if (n < 4) return -1;
  uint32_t len = Le32(p);
  // The length is tested against n - 4 before 4 is added. Adding first would wrap for a length of
  // 0xFFFFFFFF, giving 3, and would pass for a tiny encoding.
  return len <= n - 4 ? static_cast<int>(len + 4) : -1;
}
int DbvTypeOctets::Decode(const char* p, uint32_t n, void* v) const {
  int size = StoredSize(p, n);
  if (size >= 0) Buf(v)->Set(p + 4, size - 4);
  return size;
}
// Both forms are a count and the bytes here. DbvTypeText replaces Encode but inherits Marshal, so
// its portable form stays counted and carries an embedded 0 that its stored form would cut off.
void DbvTypeOctets::Encode(const void* v, StrBuf* out, Error*) const { Marshal(out, v); }
int DbvTypeOctets::Compare(const void* a, const void* b) const { return Buf(a)->Compare(*Buf(b)); }
int DbvTypeOctets::CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  int sa = StoredSize(a, an), sb = StoredSize(b, bn);
  // A truncated encoding has size -1 and sorts before a complete one; two truncated ones compare
  // equal.
  if (sa < 0 || sb < 0) return Cmp(sa, sb);
  return StrPtr(a + 4, sa - 4).Compare(StrPtr(b + 4, sb - 4));
}
void DbvTypeOctets::Format(const void* v, StrBuf* out) const {
  static const char hex[] = "0123456789ABCDEF";
  const StrBuf* s = Buf(v);
  for (uint32_t i = 0; i < s->Length(); i++) {
    unsigned char c = static_cast<unsigned char>((*s)[i]);
    out->Extend(hex[c >> 4]);
    out->Extend(hex[c & 15]);
  }
}

int DbvTypeText::TextLen(const char* p, uint32_t n) { return StoredTextLen(p, n); }
int DbvTypeText::StoredSize(const char* p, uint32_t n) const {
  int len = TextLen(p, n);
  // The terminator is part of the encoding, so empty text takes 1 byte and not 0.
  return len < 0 ? -1 : len + 1;
}
int DbvTypeText::Decode(const char* p, uint32_t n, void* v) const {
  int len = TextLen(p, n);
  if (len < 0) return -1;
  Buf(v)->Set(p, len);
  return len + 1;
}
void DbvTypeText::Encode(const void* v, StrBuf* out, Error*) const {
  const StrBuf* s = Buf(v);
  // An embedded 0 would end the stored text early and leave the rest to be read as the next field,
  // so the value is cut there: "ab", 0, "cd" is stored as "ab" and one 0.
  int len = StoredTextLen(s->Text(), s->Length());
  out->Append(s->Text(), len < 0 ? s->Length() : static_cast<uint32_t>(len));
  out->Extend(0);
}
int DbvTypeText::Compare(const void* a, const void* b) const { return Buf(a)->Compare(*Buf(b)); }
int DbvTypeText::CompareNatural(const void* a, const void* b) const {
  const StrBuf *x = Buf(a), *y = Buf(b);
  return DbCompareNaturalText(x->Text(), x->Length(), y->Text(), y->Length());
}
int DbvTypeText::CompareNoCase(const void* a, const void* b) const {
  const StrBuf *x = Buf(a), *y = Buf(b);
  return DbCompareNoCaseText(x->Text(), x->Length(), y->Text(), y->Length());
}
int DbvTypeText::ComparePrefix(const void* a, const void* b) const { return ComparePrefixExact(a, b); }
// The first argument is the prefix. The second is cut to its length, so "//depot/" against
// "//depot/a" gives 0, while a second value shorter than the prefix cannot match.
int DbvTypeText::ComparePrefixExact(const void* a, const void* b) const {
  const StrBuf *x = Buf(a), *y = Buf(b);
  uint32_t n = x->Length();
  return StrPtr(x->Text(), n).Compare(StrPtr(y->Text(), y->Length() < n ? y->Length() : n));
}
int DbvTypeText::CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  int la = TextLen(a, an), lb = TextLen(b, bn);
  // Without a terminator the text is taken to run to the limit, unlike CompareSized, which reports
  // -1 for it and compares nothing.
  return StrPtr(a, la < 0 ? an : la).Compare(StrPtr(b, lb < 0 ? bn : lb));
}
int DbvTypeText::CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const {
  // One scan per side yields both the size and the text length. Empty input is not scanned.
  int la = an ? TextLen(a, an) : -1, lb = bn ? TextLen(b, bn) : -1;
  *sa = la < 0 ? -1 : la + 1;
  *sb = lb < 0 ? -1 : lb + 1;
  if (la < 0 || lb < 0) return 0;
  return StrPtr(a, la).Compare(StrPtr(b, lb));
}

int DbvTypeKey::Compare(const void* a, const void* b) const {
  const StrBuf *x = Buf(a), *y = Buf(b);
  // The in-memory, stored and sized comparisons of this type pass the same CaseMode() to the same
  // function. They must change together, or lookups would disagree with the order of the stored
  // keys.
  return DbCompareKeyText(x->Text(), x->Length(), y->Text(), y->Length(), CaseMode());
}
// Only this prefix test follows the case mode; ComparePrefixExact is inherited from DbvTypeText
// and stays byte for byte.
int DbvTypeKey::ComparePrefix(const void* a, const void* b) const {
  const StrBuf *x = Buf(a), *y = Buf(b);
  uint32_t n = x->Length();
  return DbCompareKeyText(x->Text(), n, y->Text(), y->Length() < n ? y->Length() : n, CaseMode());
}
int DbvTypeKey::CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  int la = TextLen(a, an), lb = TextLen(b, bn);
  return DbCompareKeyText(a, la < 0 ? an : la, b, lb < 0 ? bn : lb, CaseMode());
}
int DbvTypeKey::CompareSized(const char* a, uint32_t an, const char* b, uint32_t bn, int* sa, int* sb) const {
  int la = an ? TextLen(a, an) : -1, lb = bn ? TextLen(b, bn) : -1;
  *sa = la < 0 ? -1 : la + 1;
  *sb = lb < 0 ? -1 : lb + 1;
  if (la < 0 || lb < 0) return 0;
  return DbCompareKeyText(a, la, b, lb, CaseMode());
}

int DbvTypeRCS::Compare(const void* a, const void* b) const {
  const StrBuf *x = Buf(a), *y = Buf(b);
  return DbCompareRevText(x->Text(), x->Length(), y->Text(), y->Length());
}
// CompareSized for this type goes back to the DbvType version, which calls this method. Under the
// inherited key version "1.10" would sort before "1.9"; here 10 is compared with 9 and it sorts
// after.
int DbvTypeRCS::CompareStored(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  int la = TextLen(a, an), lb = TextLen(b, bn);
  return DbCompareRevText(a, la < 0 ? an : la, b, lb < 0 ? bn : lb);
}
