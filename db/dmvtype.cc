/*
 * Builds the display text of the domain types and defines their shared instances. A Display method
 * reads its value through GetInt64 and appends words to the caller's buffer without clearing it
 * first. Small codes index a name table, mostly through NameOr; limits, changes and dates share
 * one helper per pair of types; a file type is composed from a base name plus modifier letters.
 * The tables are constant and the instances hold no changing state, so calls need no particular
 * order.
 */
#include "db/dmvtype.h"

#include <ctime>

// The instance is a function-local static, built on the first Get() and the same object on each
// later call, so its address can identify the type.
#define KARVEX_SINGLETON(T) \
  const T& T::Get() {       \
    static const T t;       \
    return t;               \
  }
// Each class that declares Get() in the header needs its own line here. The declaration hides the
// base's Get(), so a class left out fails at link time once its Get() is called, instead of
// falling back to the base's instance.
KARVEX_SINGLETON(DmvTypeInt)
KARVEX_SINGLETON(DmvTypeInt8)
KARVEX_SINGLETON(DmvTypeIntV)
KARVEX_SINGLETON(DmvTypeIntVOld)
KARVEX_SINGLETON(DmvTypeOctet)
KARVEX_SINGLETON(DmvTypeOctet20)
KARVEX_SINGLETON(DmvTypeOctets)
KARVEX_SINGLETON(DmvTypeText)
KARVEX_SINGLETON(DmvTypeKey)
KARVEX_SINGLETON(DmvTypeRCS)
KARVEX_SINGLETON(DmvType2FAState)
KARVEX_SINGLETON(DmvTypeContents)
KARVEX_SINGLETON(DmvTypeDepotType)
KARVEX_SINGLETON(DmvTypeDomainOpts)
KARVEX_SINGLETON(DmvTypeFileType)
KARVEX_SINGLETON(DmvTypeLdapBind)
KARVEX_SINGLETON(DmvTypeLdapEncrypt)
KARVEX_SINGLETON(DmvTypeLdapOpts)
KARVEX_SINGLETON(DmvTypeLdapPort)
KARVEX_SINGLETON(DmvTypeLdapScope)
KARVEX_SINGLETON(DmvTypeLocked)
KARVEX_SINGLETON(DmvTypeMapFlag)
KARVEX_SINGLETON(DmvTypeMaxResult)
KARVEX_SINGLETON(DmvTypeObjectType)
KARVEX_SINGLETON(DmvTypePerm)
KARVEX_SINGLETON(DmvTypeRefAction)
KARVEX_SINGLETON(DmvTypeRefType)
KARVEX_SINGLETON(DmvTypeRemoteOpts)
KARVEX_SINGLETON(DmvTypeRepoOpts)
KARVEX_SINGLETON(DmvTypeResolveState)
KARVEX_SINGLETON(DmvTypeResolved)
KARVEX_SINGLETON(DmvTypeRev)
KARVEX_SINGLETON(DmvTypeRunState)
KARVEX_SINGLETON(DmvTypeServerOpts)
KARVEX_SINGLETON(DmvTypeServerType)
KARVEX_SINGLETON(DmvTypeStreamPathType)
KARVEX_SINGLETON(DmvTypeStreamType)
KARVEX_SINGLETON(DmvTypeStrength)
KARVEX_SINGLETON(DmvTypeSvrViewType)
KARVEX_SINGLETON(DmvTypeTamperCheck)
KARVEX_SINGLETON(DmvTypeTimeout)
KARVEX_SINGLETON(DmvTypeTopologyRecType)
KARVEX_SINGLETON(DmvTypeTraitType)
KARVEX_SINGLETON(DmvTypeTrigger)
KARVEX_SINGLETON(DmvTypeUpgradeState)
KARVEX_SINGLETON(DmvTypeUserAuth)
KARVEX_SINGLETON(DmvTypeUserLevel)
KARVEX_SINGLETON(DmvTypeUserType)
KARVEX_SINGLETON(DmvTypeAction)
KARVEX_SINGLETON(DmvTypeDomainType)
KARVEX_SINGLETON(DmvTypeIntegHow)
KARVEX_SINGLETON(DmvTypeJobStat)
KARVEX_SINGLETON(DmvTypeReviewer)
KARVEX_SINGLETON(DmvTypeStashType)
KARVEX_SINGLETON(DmvTypeStatus)
KARVEX_SINGLETON(DmvTypeFileSize)
KARVEX_SINGLETON(DmvTypeJournalOffset)
KARVEX_SINGLETON(DmvTypeServerServices)
KARVEX_SINGLETON(DmvTypeChange)
KARVEX_SINGLETON(DmvTypeDate)
KARVEX_SINGLETON(DmvTypeTraitLot)
KARVEX_SINGLETON(DmvTypeChangeOld)
KARVEX_SINGLETON(DmvTypeDateOld)
KARVEX_SINGLETON(DmvTypeTraitLotOld)
KARVEX_SINGLETON(DmvTypeDigest)
KARVEX_SINGLETON(DmvTypeSHA1)
KARVEX_SINGLETON(DmvTypeErrorValue)
KARVEX_SINGLETON(DmvTypeObjectData)
KARVEX_SINGLETON(DmvTypeTraitValue)
KARVEX_SINGLETON(DmvTypeDescShort)
KARVEX_SINGLETON(DmvTypeFixStatus)
KARVEX_SINGLETON(DmvTypePassword)
KARVEX_SINGLETON(DmvTypeRefName)
KARVEX_SINGLETON(DmvTypeValue)
KARVEX_SINGLETON(DmvTypeCounter)
KARVEX_SINGLETON(DmvTypeDomain)
KARVEX_SINGLETON(DmvTypeDomainCIDR)
KARVEX_SINGLETON(DmvTypeFile)
KARVEX_SINGLETON(DmvTypeMapping)
KARVEX_SINGLETON(DmvTypeJob)
KARVEX_SINGLETON(DmvTypeLdap)
KARVEX_SINGLETON(DmvTypeRemoteID)
KARVEX_SINGLETON(DmvTypeRepoName)
KARVEX_SINGLETON(DmvTypeServerID)
KARVEX_SINGLETON(DmvTypeTraitKey)
KARVEX_SINGLETON(DmvTypeUser)
KARVEX_SINGLETON(DmvTypeLbrRev)
#undef KARVEX_SINGLETON

namespace {

// N is deduced from the table, so adding a name widens the accepted range by itself. The test is
// made in 64 bits and covers negatives: with the ten depot types, 9 gives "trait", while 10 and -1
// give other.
template <size_t N>
void NameOr(int64_t v, const char* const (&names)[N], const char* other, StrBuf* out) {
  out->Append(v >= 0 && v < static_cast<int64_t>(N) ? names[v] : other);
}

const char* const kDepotTypes[] = {"local", "remote", "spec",    "stream",    "archive",
                                   "unload", "tangent", "graph", "extension", "trait"};
const char* const kActions[] = {"add",   "edit",  "delete",      "branch",   "integrate",
                                "import", "purge", "move/delete", "move/add", "archive"};
// The position is the stored code, so entries must keep their place and new ones go at the end.
// Several texts repeat, such as "ignored" at 6, 16 and 18, so a text can't be turned back into a
// single code.
const char* const kIntegHow[] = {
    "merge from", "merge into", "branch from", "branch into",
    "copy from", "copy into", "ignored", "ignored by", "delete from", "delete into",
    "edit into", "add into", "edit from", "add from", "moved from", "moved into", "ignored",
    "ignored by", "ignored", "ignored by", "branch from", "delete into", "undid", "undone by",
    "moved from/undid", "moved into/undone", "copied parent paths from parent",
    "copied parent paths into child", "removed paths originally from parent",
    "removed parent paths into child"};
const char* const kJobStat[] = {"open", "closed", "suspended"};
const char* const kMapFlag[] = {"", "-", "+", "$", "@", "&"};
const char* const kObjectType[] = {"commit", "tree", "tag", "NULL"};
const char* const kRefAction[] = {"create", "update", "force", "delete"};
const char* const kRefType[] = {"branch", "remote", "tag", "head", "have", "ref", "changelist"};
const char* const kLdapBind[] = {"simple", "search", "sasl"};
const char* const kLdapEncrypt[] = {"none", "ssl", "tls"};
const char* const kLdapScope[] = {"baseonly", "subtree", "children"};
// Codes 4 and 5 both show as "task", so the display form doesn't tell them apart.
const char* const kStreamType[] = {"mainline", "release", "development", "virtual",
                                   "task",     "task",    "sparserel",   "sparsedev"};

// The two largest 64-bit values are reserved as words; INT64_MAX is also what SetMax stores in
// these types. They are matched against the 64-bit in-memory value, before the plain number case.
void ShowChange(int64_t v, StrBuf* out) {
  if (v == 0) out->Append("default");
  else if (v == INT64_MAX - 1) out->Append("now");
  else if (v == INT64_MAX) out->Append("unset");
  else out->AppendInt(v);
}

}  // namespace

void DmvTypeDepotType::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kDepotTypes, "invalid", out);
}
void DmvTypeAction::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kActions, "invalid", out);
}
void DmvTypeIntegHow::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kIntegHow, "invalid", out);
}
void DmvTypeJobStat::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kJobStat, "invalid", out);
}
// Code 0 appends nothing at all, while an unnamed code appends "?", so an empty result means 0 and
// not an unknown flag.
void DmvTypeMapFlag::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kMapFlag, "?", out);
}
// Any code outside 0 to 3 shows as "blob", so here the other text is an ordinary name and not an
// error mark.
void DmvTypeObjectType::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kObjectType, "blob", out);
}
void DmvTypeRefAction::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kRefAction, "invalid", out);
}
void DmvTypeRefType::Display(const void* v, StrBuf* out) const {
  NameOr(GetInt64(v), kRefType, "invalid", out);
}
// The three LDAP tables and the stream types name no "other" value: an
// unnamed value shows as its number.
void DmvTypeLdapBind::Display(const void* v, StrBuf* out) const {
  // The bound is a literal and must be changed together with the table; the same holds for the two
  // LDAP methods and the stream type below.
  int64_t x = GetInt64(v);
  if (x >= 0 && x < 3) out->Append(kLdapBind[x]); else out->AppendInt(x);
}
void DmvTypeLdapEncrypt::Display(const void* v, StrBuf* out) const {
  int64_t x = GetInt64(v);
  if (x >= 0 && x < 3) out->Append(kLdapEncrypt[x]); else out->AppendInt(x);
}
void DmvTypeLdapScope::Display(const void* v, StrBuf* out) const {
  int64_t x = GetInt64(v);
  if (x >= 0 && x < 3) out->Append(kLdapScope[x]); else out->AppendInt(x);
}
void DmvTypeStreamType::Display(const void* v, StrBuf* out) const {
  int64_t x = GetInt64(v);
  if (x >= 0 && x < 8) out->Append(kStreamType[x]); else out->AppendInt(x);
}
void DmvTypeReviewer::Display(const void* v, StrBuf* out) const {
  out->Append(GetInt64(v) == 0 ? "review" : "invalid");
}
// Codes 2 and 5 share a letter, and 1 falls into the default with all unlisted values.
void DmvTypeRunState::Display(const void* v, StrBuf* out) const {
  switch (GetInt64(v)) {
    case 0: out->Append("R"); break;
    case 2: case 5: out->Append("P"); break;
    case 3: out->Append("F"); break;
    case 4: out->Append("B"); break;
    default: out->Append("T");
  }
}
void DmvTypeChange::Display(const void* v, StrBuf* out) const { ShowChange(GetInt64(v), out); }
void DmvTypeChangeOld::Display(const void* v, StrBuf* out) const { ShowChange(GetInt64(v), out); }
// Only -1 and 0 have words; other values get a "#" prefix, so 3 gives "#3".
void DmvTypeRev::Display(const void* v, StrBuf* out) const {
  int64_t x = GetInt64(v);
  if (x == -1) out->Append("#unset");
  else if (x == 0) out->Append("#none");
  else { out->Extend('#'); out->AppendInt(x); }
}
// Only positive values are real limits. Zero and any negative other than -1 read as "unset".
static void ShowLimit(int64_t x, StrBuf* out) {
  if (x > 0) out->AppendInt(x);
  else out->Append(x == -1 ? "unlimited" : "unset");
}
void DmvTypeMaxResult::Display(const void* v, StrBuf* out) const { ShowLimit(GetInt64(v), out); }
void DmvTypeTimeout::Display(const void* v, StrBuf* out) const { ShowLimit(GetInt64(v), out); }

// Bit 0x100 picks the first word, then each set bit of the table adds its word after a space, in
// table order. For example 0x2100 gives "validated token", and 0 gives "required". Bits not in the
// table, such as 0x4000, are ignored.
void DmvType2FAState::Display(const void* v, StrBuf* out) const {
  static const struct { int bit; const char* name; } kBits[] = {
      {0x200, "persistent"}, {0x400, "forced"}, {0x800, "skipped"},
      {0x1000, "waiting"},   {0x2000, "token"}, {0x8000, "rejected"}};
  int64_t x = GetInt64(v);
  out->Append((x & 0x100) ? "validated" : "required");
  for (const auto& b : kBits)
    if (x & b.bit) { out->Extend(' '); out->Append(b.name); }
}

// The text depends on the process time zone, so the same value can read differently on two
// machines. Zero isn't special and shows as the epoch in local time.
void DmvFormatDate(int64_t seconds, StrBuf* out) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm;
  char buf[32];
  // localtime_r fills the caller's own struct, so threads don't share a result. It fails when the
  // year doesn't fit in tm, and strftime returns 0 when the text doesn't fit, which leaves buf
  // unusable; both cases fall back to the plain number.
  if (!localtime_r(&t, &tm) || !strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm)) {
    out->AppendInt(seconds);
    return;
  }
  out->Append(buf);
}
void DmvTypeDate::Display(const void* v, StrBuf* out) const { DmvFormatDate(GetInt64(v), out); }
void DmvTypeDateOld::Display(const void* v, StrBuf* out) const { DmvFormatDate(GetInt64(v), out); }

// ---- file types ---------------------------------------------------------------------

namespace {

struct FileTypeName {
  const char* name;
  int32_t bits;
};
// Order matters: Display takes the first entry with matching content bits as the base name, so a
// plain type must precede its variants. "binary" comes before "ubinary" and "tempobj", which share
// its content bit 0x10000.
const FileTypeName kFileTypes[] = {
    {"text", 0x0},           {"binary", 0x10003},    {"symlink", 0x40000},
    {"unicode", 0x80000},    {"resource", 0x50003},  {"submodule", 0x1050009},
    {"apple", 0xD0003},      {"utf8", 0x1040000},    {"utf16", 0x1080000},
    {"ltext", 0x1},          {"ctext", 0x3},         {"ktext", 0x20},
    {"ttext", 0x2},          {"xtext", 0x20000},     {"cxtext", 0x20003},
    {"xltext", 0x20001},     {"kxtext", 0x20020},    {"ubinary", 0x10001},
    {"tbinary", 0x10002},    {"uxbinary", 0x30001},  {"xbinary", 0x30003},
    {"xunicode", 0xA0000},   {"uresource", 0x50001}, {"tempobj", 0x110081},
    {"xtempobj", 0x130081},  {"ctempobj", 0x110083}, {"xutf8", 0x1060000},
    {"xutf16", 0x10A0000},   {"auto", 0x1010005},
};

// A modifier applies when the value's bits under mask equal bits exactly. The mask covers the
// whole field, so a code such as storage 3 doesn't also match the entries for 1 and 2.
struct Modifier {
  const char* letters;
  int32_t mask;
  int32_t bits;
};
// In display order; "o" (old keywords) spells "ko".
const Modifier kModifiers[] = {
    {"C", 0xF, 3},           {"D", 0xF, 0},           {"F", 0xF, 1},
    {"T", 0xF, 2},           {"X", 0xF, 8},           {"k", 0x30, 0x20},
    {"ko", 0x30, 0x10},      {"l", 0x40, 0x40},       {"S", 0x80, 0x80},
    {"m", 0x200000, 0x200000}, {"w", 0x100000, 0x100000}, {"x", 0x20000, 0x20000},
};

}  // namespace

// Without bit 7 the count code is ignored and the result is 1.
int DmvFileTypeStoredRevs(int32_t type) {
  if (!(type & FT_STORED_REVS)) return 1;
  int code = (type >> 8) & 0xF;
  // Codes 0 to 9 count 1 to 10, then the count doubles from 16: code 10 gives 16, code 11 gives 32
  // and code 15 gives 512.
  return code < 10 ? code + 1 : 16 << (code - 10);
}

// Tries an exact name first, then builds base name, "+" and letters. For example 0x110381 matches
// no name; its content bits give "binary", and storage 1, count code 3 and the writable bit give
// "binary+FS4w".
void DmvTypeFileType::Display(const void* v, StrBuf* out) const {
  int32_t x = static_cast<int32_t>(GetInt64(v));
  // Must come before the bit tests, which would otherwise read this value as a mix of storage,
  // keyword and count fields.
  if (x == FT_UNSET) { out->Append("unset"); return; }
  // No table entry has count bits, so a value with them can't match exactly and skips the search.
  if (!(x & FT_REVS_MASK))
    for (const auto& f : kFileTypes)
      if (f.bits == x) { out->Append(f.name); return; }
  // Content bits that match no entry leave "text" as the base.
  const FileTypeName* base = &kFileTypes[0];
  for (const auto& f : kFileTypes)
    if ((f.bits & FT_CONTENT_MASK) == (x & FT_CONTENT_MASK)) { base = &f; break; }
  out->Append(base->name);
  bool plus = false;
  for (const auto& m : kModifiers) {
    // Letters the base name already implies are left out. 0x10023 gives "binary+k" because
    // "binary" includes storage 3, while 0x10000 gives "binary+D" because its storage differs from
    // the base's.
    if ((x & m.mask) != m.bits || (base->bits & m.mask) == m.bits) continue;
    if (!plus) { out->Extend('+'); plus = true; }
    out->Append(m.letters);
    int revs = DmvFileTypeStoredRevs(x);
    // A count of 1 is implied by a bare "S": 0x80 gives "text+S" and 0x980 gives "text+S10".
    if (m.bits == FT_STORED_REVS && revs > 1) out->AppendInt(revs);
  }
}
