/*
 * Describes records as ordered lists of typed fields and moves them between a flat block of memory
 * and stored key and data bytes. Key orders and compare pairs are parsed from comma-separated
 * lists against a layout and reuse its offsets, so they read that layout's records in place. Older
 * layouts are chained behind the current one; the first data byte picks the version to decode
 * with, and matching fields land straight in the current record. Stored keys are compared without
 * building a record. A bad definition ends the process through DbFatal, while an unknown stored
 * version is reported in the caller's Error.
 */
#include "db/dbrecord.h"

#include <cstdio>
#include <cstdlib>

#include "db/msgdb.h"
#include "support/debug.h"

void DbFatal(Error* e) {
  Reporter().ReportAndExit(e);
  std::exit(-1);  // ReportAndExit returns only for an Error that does not fail
}

namespace {

[[noreturn]] void FatalBadAttr(const StrPtr& name) {
  Error e;
  e.Add(MsgDb::BadTypeAttr) << name;
  DbFatal(&e);
}

// Turns a compare result into "condition met" (0) or the side on which it fails. With DB_OP_GE, r
// = 3 gives 0 and r = -3 gives -1; with DB_OP_LT, r = 0 gives 1. Without an operator r passes
// through, so only equality counts as met.
int ApplyOp(int op, int r) {
  switch (op) {
    case DB_OP_GE: return r < 0 ? -1 : 0;
    case DB_OP_GT: return r <= 0 ? -1 : 0;
    case DB_OP_LE: return r > 0 ? 1 : 0;
    case DB_OP_LT: return r >= 0 ? 1 : 0;
    case DB_OP_NE: return r == 0 ? 1 : 0;
    default: return r;
  }
}

}  // namespace

// ---- DbRecord ----------------------------------------------------------------

DbRecord::DbRecord(const char* trace) : trace_(trace ? trace : "") {}
DbRecord::~DbRecord() { delete[] fields_; }

// The array is allocated once at its full size and never grows, so references to its elements stay
// valid while fields are added.
void DbRecord::Reserve() {
  if (!fields_) fields_ = new DbField[kMaxFields];
}

// Keeps the address of type, which must outlive the record. The offset stays 0 until SetOffsets or
// the caller fills it in, and the source offset -1 means no counterpart in a newer layout.
void DbRecord::AddField(const char* name, const DbvType& type, int direction) {
  Reserve();
  if (count_ >= kMaxFields) {
    Error e;
    e.Add(MsgDb::TooManyFields);
    DbFatal(&e);
  }
  fields_[count_++] = DbField{name, &type, direction < 0 ? -1 : 1, 0, -1};
}

int DbRecord::FieldIndex(const StrPtr& name) const {
  for (int i = 0; i < count_; i++)
    if (name == fields_[i].name) return i;
  return -1;
}

int DbRecord::MustFind(const StrPtr& name) const {
  int i = FieldIndex(name);
  if (i < 0) FatalBadAttr(name);
  return i;
}

// Replaces the field list. The fields keep their offsets in layout, so this order can be applied
// directly to layout's records.
void DbRecord::SetOrder(const DbRecord& layout, const char* list) {
  count_ = 0;
  ParseList(layout, list, false, nullptr, nullptr, nullptr);
  if (DebugLevel(DT_DB) > 2) {
    DebugPrintf("SetOrder:\n");
    for (int i = 0; i < count_; i++)
      DebugPrintf("\t%s %d + %d (%s)\n", fields_[i].name, fields_[i].offset,
                  fields_[i].type->Size(), fields_[i].direction < 0 ? "down" : "up");
  }
}

// Parses one list. One-sided: each item adds layout's field to this. Two-
// sided: the left name adds layout's field to this, the right name
// right's field to rightOut, and the letters set ops[pair].
void DbRecord::ParseList(const DbRecord& layout, const char* list, bool twoSided,
                         const DbRecord* right, DbRecord* rightOut, int* ops) {
  Reserve();
  const char* p = list ? list : "";
  while (*p) {
    // A two-sided example: in "x/y=dG,z" the first item pairs left x with right y, descending,
    // with DB_OP_GT. The second has no slash and no letters, so both sides use z, their own
    // directions and DB_OP_NONE.
    const char* end = p;
    while (*end && *end != ',') end++;
    const char* eq = p;
    while (eq < end && *eq != '=') eq++;
    const char* slash = p;
    while (twoSided && slash < eq && *slash != '/') slash++;
    bool hasSlash = twoSided && slash < eq;
    StrBuf leftName(StrPtr(p, static_cast<uint32_t>((hasSlash ? slash : eq) - p)));
    StrBuf rightName(hasSlash ? StrPtr(slash + 1, static_cast<uint32_t>(eq - slash - 1))
                              : StrPtr(leftName));
    // Tested before the pair is added, so ops is written only at indexes below kMaxPairs.
    if (twoSided && count_ >= DbCompareSpec::kMaxPairs) {
      Error e;
      e.Add(MsgDb::TooManyKeys);
      DbFatal(&e);
    }
    const DbField& lf = layout.Field(layout.MustFind(leftName));
    AddField(lf.name, *lf.type, lf.direction);
    fields_[count_ - 1].offset = lf.offset;
    int dir = 0, op = DB_OP_NONE;
    // An item without '=' has eq == end, so the loop is skipped and the defaults hold. When
    // letters of one kind repeat, the last one wins.
    for (const char* l = eq + 1; eq < end && l < end; l++) {
      switch (*l) {
        case 'd': dir = -1; break;
        case 'a': dir = 1; break;
        case 'g': op = DB_OP_GE; break;
        case 'G': op = DB_OP_GT; break;
        case 'l': op = DB_OP_LE; break;
        case 'L': op = DB_OP_LT; break;
        case '!': op = DB_OP_NE; break;
        default: break;
      }
      if (!twoSided) break;  // one-sided lists: only the first letter counts
    }
    // Without a direction letter each side keeps its field's direction.
    fields_[count_ - 1].direction = dir ? dir : lf.direction;
    if (twoSided) {
      const DbField& rf = right->Field(right->MustFind(rightName));
      rightOut->AddField(rf.name, *rf.type, dir ? dir : rf.direction);
      rightOut->fields_[rightOut->count_ - 1].offset = rf.offset;
      ops[count_ - 1] = op;
    }
    p = *end ? end + 1 : end;
  }
  // The whole layout's size and alignment, not those of the listed fields: a record read through
  // this order is a full layout record.
  size_ = layout.size_;
  alignMask_ = layout.alignMask_;
}

// Places each field at the next multiple of its alignment and pads the end to the strictest one.
// An 8-byte field (mask 7) followed by a 4-byte field (mask 3) get offsets 0 and 8; the end at 12
// is rounded up to a size of 16.
void DbRecord::SetOffsets() {
  int off = 0, mask = 0;
  for (int i = 0; i < count_; i++) {
    int a = fields_[i].type->AlignMask();
    off = (off + a) & ~a;
    fields_[i].offset = static_cast<int16_t>(off);
    off += fields_[i].type->Size();
    if (a > mask) mask = a;
  }
  alignMask_ = mask;
  size_ = (off + mask) & ~mask;
  if (DebugLevel(DT_DB) >= 3) {
    DebugPrintf("DbRecord %s size %d\n", trace_, size_);
    for (int i = 0; i < count_; i++)
      DebugPrintf("\t%s %d + %d (%s)\n", fields_[i].name, fields_[i].offset,
                  fields_[i].type->Size(), fields_[i].direction < 0 ? "down" : "up");
  }
}

// Moves the other layout as one block, so its fields keep their distances from each other. With
// size_ 4 and an other of size 16 and mask 7, base is 8, its field at 8 lands at 16, and the new
// size is 24.
void DbRecord::Append(const DbRecord& other) {
  Reserve();
  int base = (size_ + other.alignMask_) & ~other.alignMask_;
  for (int i = 0; i < other.count_; i++) {
    const DbField& f = other.fields_[i];
    AddField(f.name, *f.type, f.direction);
    fields_[count_ - 1].offset = static_cast<int16_t>(base + f.offset);
  }
  if (other.alignMask_ > alignMask_) alignMask_ = other.alignMask_;
  size_ = (base + other.size_ + alignMask_) & ~alignMask_;
}

// The caller owns the result and returns it through FreeRecord of the same layout, which releases
// the field values before the memory. An empty layout still asks for one byte, because malloc(0)
// may return null and would abort here.
char* DbRecord::NewRecord() const {
  // malloc aligns for every value type (at most 8).
  char* rec = static_cast<char*>(std::malloc(size_ ? size_ : 1));
  if (!rec) std::abort();
  InitRecord(rec);
  return rec;
}

void DbRecord::FreeRecord(char* rec) const {
  if (!rec) return;
  ReleaseRecord(rec);
  std::free(rec);
}

// For raw memory only: earlier values are overwritten without being released. ClearRecord is the
// one for a record already in use.
void DbRecord::InitRecord(char* rec) const {
  std::memset(rec, 0, size_);
  for (int i = 0; i < count_; i++) fields_[i].type->Init(Value(rec, i));
}

void DbRecord::ReleaseRecord(char* rec) const {
  for (int i = 0; i < count_; i++) fields_[i].type->Release(Value(rec, i));
}

void DbRecord::ClearRecord(char* rec) const {
  for (int i = 0; i < count_; i++) {
    fields_[i].type->Release(Value(rec, i));
    fields_[i].type->Init(Value(rec, i));
  }
}

void DbRecord::CopyRecord(char* dst, const char* src) const {
  for (int i = 0; i < count_; i++) fields_[i].type->Copy(Value(dst, i), Value(src, i));
}

// Pairs fields by position, not by name, and copies with this record's types, so the leading
// fields of both layouts must agree. Fields past the shorter list keep their value in dst.
void DbRecord::CopyRecord(char* dst, const char* src, const DbRecord& srcLayout) const {
  for (int i = 0; i < count_ && i < srcLayout.count_; i++)
    fields_[i].type->Copy(Value(dst, i), srcLayout.Value(src, i));
}

// Builds the start point of a scan in this order: a descending field sorts its greatest value
// first, so it gets the maximum.
void DbRecord::SetLowest(char* rec) const {
  for (int i = 0; i < count_; i++) {
    if (fields_[i].direction < 0) fields_[i].type->SetMax(Value(rec, i));
    else fields_[i].type->SetMin(Value(rec, i));
  }
}

// Compares field by field up to the shorter of the two lists; records that agree that far are
// equal. The mode affects text fields only.
int DbRecord::Compare(const char* a, const char* b, const DbRecord& other, const int* ops,
                      int mode) const {
  bool trace = DebugLevel(DT_DB) > 5;
  if (trace) DebugPrintf("DbRecord::Compare()\n");
  int n = count_ < other.count_ ? count_ : other.count_;
  for (int i = 0; i < n; i++) {
    const DbvType* t = fields_[i].type;
    const void* x = Value(a, i);
    const void* y = other.Value(b, i);
    int r;
    if (mode == DB_CMP_NATURAL && t->IsText()) r = t->CompareNatural(x, y);
    else if (mode >= DB_CMP_NOCASE && t->IsText()) r = t->CompareNoCase(x, y);
    else r = t->Compare(x, y);
    // The operator judges the plain value order, before the direction is applied. For DB_OP_GE on
    // a descending field, r = -1 stays -1 here and is returned as 1: the failing record lies after
    // the other in key order.
    if (ops) r = ApplyOp(ops[i], r);
    if (trace) DebugPrintf("\t%s %d\n", fields_[i].name, r);
    if (r) return r * other.fields_[i].direction;
  }
  return 0;
}

// Text fields need only match as prefixes, so 0 does not mean that the records are equal. Other
// fields are compared whole.
int DbRecord::LeftCompare(const char* a, const char* b) const {
  if (DebugLevel(DT_DB) > 5) DebugPrintf("DbRecord::LeftCompare()\n");
  for (int i = 0; i < count_; i++) {
    const DbvType* t = fields_[i].type;
    int r = t->IsText() ? t->ComparePrefix(Value(a, i), Value(b, i))
                        : t->Compare(Value(a, i), Value(b, i));
    if (r) return r * fields_[i].direction;
  }
  return 0;
}

// Appends to out without clearing it, which lets EncodeData put the version byte in front.
void DbRecord::EncodeFields(const char* rec, int first, int end, StrBuf* out, Error* e) const {
  for (int i = first; i < end && i < count_; i++) fields_[i].type->Encode(Value(rec, i), out, e);
}

// On return *index is the first field not decoded, which is how callers notice a short string. The
// result counts only the bytes of fields that decoded.
int DbRecord::DecodeFields(const char* p, uint32_t n, int* index, int end, char* rec) const {
  uint32_t used = 0;
  while (*index < end && *index < count_) {
    int size = fields_[*index].type->Decode(p + used, n - used, Value(rec, *index));
    if (size < 0) break;
    used += static_cast<uint32_t>(size);
    ++*index;
  }
  return static_cast<int>(used);
}

void DbRecord::FormatRecord(const char* rec, StrBuf* out) const {
  for (int i = 0; i < count_; i++) {
    if (i) out->Extend(' ');
    out->Append(fields_[i].name);
    out->Extend('=');
    fields_[i].type->Format(Value(rec, i), out);
  }
}

// ---- DbRecordIo --------------------------------------------------------------

DbRecordIo::DbRecordIo(const char* trace, int version, int level)
    : DbRecord(trace), version_(version), level_(level) {}

namespace {
// Two value types share an in-memory form when a value of one may be
// decoded into a slot of the other.
bool SameMemoryForm(const DbvType* a, const DbvType* b) {
  if (a->Size() != b->Size() || a->IsInteger() != b->IsInteger()) return false;
  // Size and integer kind alone do not separate an octet type from other types of equal size, so
  // it may pair only with another octet type.
  bool octetA = dynamic_cast<const DbvTypeOctet*>(a) != nullptr;
  bool octetB = dynamic_cast<const DbvTypeOctet*>(b) != nullptr;
  return octetA == octetB;
}
}  // namespace

// Call it on the current layout, after both layouts have their fields and offsets, since the
// offsets are copied here. The older version is mapped to this layout and not to its neighbour in
// the chain, so a record of any age decodes in one step.
void DbRecordIo::AddPrevious(DbRecordIo* older) {
  DbRecordIo* tail = this;
  while (tail->previous_) tail = const_cast<DbRecordIo*>(tail->previous_);
  tail->previous_ = older;
  older->current_ = this;
  older->unmatched_ = 0;
  bool filled[kMaxFields] = {};
  for (int i = 0; i < older->count_; i++) {
    DbField& f = older->fields_[i];
    // Fields match by name and memory form. If the older version has a, b, x and this one a, b, c,
    // with a and b alike, srcIndex_ becomes 0, 1, -1, unmatched_ is 1 and missing_ holds 2. A
    // field whose form changed counts as both unmatched and missing.
    int j = FieldIndex(f.name);
    bool match = j >= 0 && SameMemoryForm(f.type, fields_[j].type);
    f.srcOffset = match ? fields_[j].offset : -1;
    if (!match) older->unmatched_++;
    if (match) filled[j] = true;
    older->srcIndex_[i] = static_cast<int16_t>(match ? j : -1);
  }
  older->missingCount_ = 0;
  for (int j = 0; j < count_; j++)
    if (!filled[j]) older->missing_[older->missingCount_++] = static_cast<int16_t>(j);
}

const DbRecordIo* DbRecordIo::FindVersion(int v) const {
  for (const DbRecordIo* l = this; l; l = l->previous_)
    if (l->version_ == v) return l;
  return nullptr;
}

void DbRecordIo::EncodeKey(const char* rec, int k, StrBuf* key, Error* e) const {
  key->Clear();
  EncodeFields(rec, 0, k, key, e);
}

void DbRecordIo::EncodeData(const char* rec, int k, StrBuf* data, Error* e) const {
  data->Clear();
  // The version takes a single byte, so it must fit in 0 to 255. Decode reads it back unsigned:
  // 200 returns as 200, not -56.
  data->Extend(static_cast<char>(version_));
  if (!writeConverter) {
    EncodeFields(rec, k, count_, data, e);
    return;
  }
  // Consulted only when a writeConverter is set: it produces the converted bytes itself and so
  // saves the copy below.
  if (dataEncoder) {
    dataEncoder(*this, rec, k, data, e);
    return;
  }
  // The converter changes the record it is given, so it works on a copy. EncodeKey reads the
  // unconverted record, so a change the converter makes to a key field does not reach the stored
  // key.
  char* copy = NewRecord();
  CopyRecord(copy, rec);
  writeConverter(*this, copy);
  EncodeFields(copy, k, count_, data, e);
  FreeRecord(copy);
}

int DbRecordIo::DecodeKey(const char* key, uint32_t keyLen, int k, char* rec) const {
  int index = 0;
  DecodeFields(key, keyLen, &index, k, rec);
  return index;
}

bool DbRecordIo::Decode(const char* key, uint32_t keyLen, const char* data, uint32_t dataLen,
                        int k, char* rec, const char* op, const StrPtr& table, Error* e) const {
  // The number of key fields actually decoded; the data string is decoded from that field on.
  int first = DecodeKey(key, keyLen, k, rec);
  // Empty data gives -1, a value no version byte can have, so it is reported as an unknown
  // version.
  int v = dataLen ? static_cast<unsigned char>(data[0]) : -1;
  const DbRecordIo* layout = FindVersion(v);
  if (!layout) {
    e->Add(MsgDb::DbFormat);
    e->Add(MsgDb::RecordFormat) << op << table << v;
    return false;
  }
  if (layout == this) {
    DecodeFields(data + 1, dataLen - 1, &first, count_, rec);
    // A data string cut short leaves the rest empty, not stale.
    for (int i = first; i < count_; i++) {
      fields_[i].type->Release(Value(rec, i));
      fields_[i].type->Init(Value(rec, i));
    }
  } else {
    DecodeOlder(*layout, data + 1, dataLen - 1, first, rec);
  }
  // Runs last for current and older versions alike, on a record whose fields are all set, and is
  // given the layout the record was stored with.
  if (layout->readFixup) layout->readFixup(*layout, rec);
  return true;
}

// Fields of an older version land at their source offsets in the current
// record, or in a scratch record that the version's read converter reads.
//
// Only the current fields that the version lacks are reset first: the
// others are overwritten by the decode (which keeps their buffers), and a
// version without unmatched fields needs no scratch record at all. Both
// keep an older record nearly as cheap to read as a current one.
void DbRecordIo::DecodeOlder(const DbRecordIo& v, const char* p, uint32_t n, int first,
                             char* rec) const {
  for (int m = 0; m < v.missingCount_; m++) {
    int j = v.missing_[m];
    // Fields below first were just filled from the key, so a reset would wipe them.
    if (j < first) continue;
    fields_[j].type->Release(Value(rec, j));
    fields_[j].type->Init(Value(rec, j));
  }
  // A field that this version places among the key fields is never read
  // from its data string: where it is a data field of the current layout it
  // reads empty too.
  for (int i = 0; i < first && i < v.count_; i++) {
    int j = v.srcIndex_[i];
    if (j < first) continue;
    fields_[j].type->Release(Value(rec, j));
    fields_[j].type->Init(Value(rec, j));
  }
  // Allocated exactly when some field has no source offset, so the scratch branch below never
  // works from a null pointer.
  char* scratch = v.unmatched_ ? v.NewRecord() : nullptr;
  uint32_t used = 0;
  for (int i = first; i < v.count_; i++) {
    const DbField& f = v.fields_[i];
    char* dst = f.srcOffset >= 0 ? rec + f.srcOffset : scratch + f.offset;
    int size = f.type->Decode(p + used, n - used, dst);
    if (size < 0) {
      // A data string cut short leaves the rest empty, not stale.
      for (; i < v.count_; i++) {
        int j = v.srcIndex_[i];
        if (j < 0) continue;
        fields_[j].type->Release(Value(rec, j));
        fields_[j].type->Init(Value(rec, j));
      }
      break;
    }
    used += static_cast<uint32_t>(size);
  }
  // The scratch pointer is null when all the version's fields matched, so such a version's
  // converter must not read through it.
  if (v.readConverter) v.readConverter(v, rec, scratch);
  if (scratch) v.FreeRecord(scratch);
}

// Like DecodeOlder, but starts from a record in v's memory layout. The old record itself serves as
// the converter's scratch, since unmatched fields have the same offsets in both. A converter
// should read only unmatched fields there: in DecodeOlder's scratch the matched ones are empty.
// The readFixup step is not run here.
void DbRecordIo::ConvertOlder(const DbRecordIo& v, char* old, char* rec) const {
  ClearRecord(rec);
  for (int i = 0; i < v.count_; i++) {
    const DbField& f = v.fields_[i];
    if (f.srcOffset < 0) continue;
    int j = FieldIndex(f.name);
    fields_[j].type->Copy(Value(rec, j), v.Value(old, i));
  }
  if (v.readConverter) v.readConverter(v, rec, old);
}

// ---- DbRecordDb ----------------------------------------------------------------

DbRecordDb::DbRecordDb(const DbRecordIo& layout, const char* keyString, int expectedSize)
    : DbRecord(keyString), layout_(&layout) {
  SetOrder(layout, keyString);
  // A negative expectedSize turns this check off.
  if (expectedSize >= 0 && expectedSize != layout.Size()) {
    Error e;
    e.Add(MsgDb::RecordSize) << keyString << layout.Size() << expectedSize;
    DbFatal(&e);
  }
  // Tested first, so that the loop over the leading layout fields below stays inside the layout.
  if (count_ > layout.Count()) {
    Error e;
    e.Add(MsgDb::AttrCount) << keyString << count_ << layout.Count();
    DbFatal(&e);
  }
  for (int i = 0; i < count_; i++) {
    layoutIndex_[i] = layout.FieldIndex(fields_[i].name);
    if (layoutIndex_[i] != i) inLayoutOrder_ = false;
  }
  // Lets CompareAfterFirst step over the first stored field by its size alone, which works only
  // when that field is also first in the key.
  firstIntV_ = inLayoutOrder_ && count_ > 0 && dynamic_cast<const DbvTypeIntV*>(layout.Field(0).type) != nullptr;
  // A stored key holds the first count_ layout fields, so the key must be a permutation of them.
  // For a layout a, b, c the key "b,a" gives indexes 1, 0 and passes; "a,c" gives 0, 2 and fails
  // on b. A repeated name fails too, as it leaves another field out.
  for (int j = 0; j < count_; j++) {
    bool found = false;
    for (int i = 0; i < count_ && !found; i++) found = layoutIndex_[i] == j;
    if (!found) FatalBadAttr(layout.Field(j).name);
    // A short key must follow the layout order exactly, because the compare stops where the string
    // ends and that must be a prefix of the key order.
    if (shortKey_ && layoutIndex_[j] != j) {
      Error e;
      e.Add(MsgDb::BadAttrOrder) << keyString << j << fields_[j].name << layout.Field(j).name;
      DbFatal(&e);
    }
  }
}

// The caller must already know that the first fields are equal, as they are not looked at on the
// fast path. The fallbacks compare the whole key, which gives the same answer under that
// condition.
int DbRecordDb::CompareAfterFirst(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  if (!firstIntV_) return Compare(a, an, b, bn);
  int sa = DbvTypeIntV::SizeAt(a, an), sb = DbvTypeIntV::SizeAt(b, bn);
  if (sa < 0 || sb < 0) return Compare(a, an, b, bn);  // cut short: the full rule
  return CompareFrom<true>(1, a + sa, an - static_cast<uint32_t>(sa), b + sb, bn - static_cast<uint32_t>(sb));
}

int DbRecordDb::Compare(const char* a, uint32_t an, const char* b, uint32_t bn) const {
  return inLayoutOrder_ ? CompareFrom<true>(0, a, an, b, bn) : CompareFrom<false>(0, a, an, b, bn);
}

template <bool kInOrder>
int DbRecordDb::CompareFrom(int first, const char* a, uint32_t an, const char* b, uint32_t bn) const {
  const DbField* lf = &layout_->Field(0);
  bool trace = DebugLevel(DT_DB) > 5;
  if (trace) DebugPrintf("DbRecordDb::Compare()\n");
  const char *pa = a, *pb = b;
  uint32_t na = an, nb = bn;
  // A start above 0 is meant for keys in layout order, with a and b already advanced past the
  // skipped fields.
  for (int i = first; i < count_; i++) {
    int li = kInOrder ? i : layoutIndex_[i];
    if (!kInOrder) {
      // Stored in layout order, compared in key order: skip the encodings
      // of the layout fields before this one, from the start.
      pa = a, pb = b, na = an, nb = bn;
      // For a key "b,a" over a layout a, b, the first round skips a to reach b and the second
      // starts at the front again. A field cut short uses up the rest of its string, so later
      // fields see no bytes left.
      for (int j = 0; j < li; j++) {
        int sa = na ? lf[j].type->StoredSize(pa, na) : 0;
        int sb = nb ? lf[j].type->StoredSize(pb, nb) : 0;
        sa = sa < 0 ? static_cast<int>(na) : sa;
        sb = sb < 0 ? static_cast<int>(nb) : sb;
        pa += sa, na -= sa, pb += sb, nb -= sb;
      }
    }
    int sa, sb;
    int r = lf[li].type->CompareSized(pa, na, pb, nb, &sa, &sb);
    if (sa < 0 || sb < 0) {
      // A string that ends (or is cut short) here sorts first.
      if (shortKey_) return 0;
      if (sa < 0) return sb < 0 ? 0 : -1;
      return 1;
    }
    if (trace) DebugPrintf("\t%s %d\n", lf[li].name, r);
    if (r) return r * fields_[i].direction;
    pa += sa, na -= sa, pb += sb, nb -= sb;
  }
  return 0;
}

// ---- DbCompareSpec -----------------------------------------------------------------

DbCompareSpec::DbCompareSpec(const DbRecord& left, const DbRecord& right, const char* list)
    : left_(list), right_(list) {
  // Fills both sides in step, so field i of left_, field i of right_ and ops_[i] describe one
  // pair.
  left_.ParseList(left, list, true, &right, &right_, ops_);
  // ParseList sets the size and alignment of the left side only.
  right_.size_ = right.Size();
  right_.alignMask_ = right.AlignMask();
  for (int i = 0; i < left_.Count(); i++) {
    const DbField& l = left_.Field(i);
    const DbField& r = right_.Field(i);
    // DbRecord::Compare applies the left field's type to both values, so a pair of different types
    // would misread the right one.
    if (std::strcmp(l.type->TypeName(), r.type->TypeName()) != 0) {
      // The format holds two printf-style "%s": fill them here, since the
      // process ends right after the report.
      static char text[256];
      std::snprintf(text, sizeof text, MsgDb::IncompatibleKeys.fmt, l.name, r.name);
      Error e;
      e.Add(MessageDef{MsgDb::IncompatibleKeys.code, text});
      DbFatal(&e);
    }
  }
}
