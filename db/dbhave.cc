// db.have path compression.
//
// A have record maps a client path (HAcfile, the key) to a depot path
// (HAdfile). The two usually share a long tail, so the depot path is stored
// as two upper-case hex digits p followed by its head: reading it back puts
// "//" in front and appends the client path from offset p.
//
//   client //ws/src/a.c, depot //depot/src/a.c  ->  stored "04depot"
//
// A stored value that starts with "//" is a full path.
#include <cstring>

#include "db/dbcatalog.h"
#include "db/dbvtype.h"

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789ABCDEF";

// The length of the tail of dfile that its stored form leaves out (read
// back from cfile at offset *p), or 0 when dfile is stored whole.
uint32_t ShortTail(const StrPtr& cfile, const StrPtr& dfile, uint32_t* p) {
  uint32_t cl = cfile.Length(), dl = dfile.Length();
  uint32_t i = 2;
  while (i < cl && cfile[i] != '/') i++;
  if (i >= cl || dl < 2 || !dfile.StartsWith("//")) return 0;
  uint32_t limit = cl - i < dl ? cl - i : dl;
  // The common tail, eight bytes at a time while they all agree.
  const char* ce = cfile.Text() + cl;
  const char* de = dfile.Text() + dl;
  uint32_t j = 0;
  for (uint64_t a, b; j + 8 <= limit; j += 8) {
    std::memcpy(&a, ce - j - 8, 8);
    std::memcpy(&b, de - j - 8, 8);
    if (a != b) break;
  }
  while (j < limit && ce[-1 - static_cast<int64_t>(j)] == de[-1 - static_cast<int64_t>(j)]) j++;
  if (j + 2 > dl) {
    if (j + 1 != dl) return 0;
    j--;
  }
  *p = cl - j;
  // p below 3 would not be expanded again on reading: keep the full path.
  if (j == 0 || *p > 255 || *p < 3) return 0;
  return j;
}
}  // namespace

void DbHaveShorten(const StrPtr& cfile, StrBuf* dfile) {
  uint32_t p = 0;
  uint32_t j = ShortTail(cfile, *dfile, &p);
  if (!j) return;
  dfile->SetLength(dfile->Length() - j);
  dfile->Value()[0] = kHex[p >> 4];
  dfile->Value()[1] = kHex[p & 15];
}

void DbHaveExpand(const StrPtr& cfile, StrBuf* dfile) {
  if (dfile->Length() < 2 || dfile->StartsWith("//")) return;
  int hi = HexValue((*dfile)[0]), lo = HexValue((*dfile)[1]);
  if (hi < 0 || lo < 0) return;
  uint32_t p = static_cast<uint32_t>(hi * 16 + lo);
  if (cfile.Empty() || p < 3 || p > 255) return;
  dfile->Value()[0] = '/';
  dfile->Value()[1] = '/';
  if (cfile.Length() >= p) dfile->Append(cfile.Text() + p, cfile.Length() - p);
}

void DbHaveWriteConverter(const DbRecordIo& layout, char* copy) {
  StrBuf d(layout.GetText(copy, 1));
  DbHaveShorten(layout.GetText(copy, 0), &d);
  layout.SetText(copy, 1, d);
}

void DbHaveEncodeData(const DbRecordIo& layout, const char* rec, int k, StrBuf* data, Error* e) {
  if (k > 1) {
    layout.EncodeFields(rec, k, layout.Count(), data, e);
    return;
  }
  StrPtr d = layout.GetText(rec, 1);
  uint32_t p = 0;
  uint32_t j = ShortTail(layout.GetText(rec, 0), d, &p);
  if (!j) {
    layout.EncodeFields(rec, 1, layout.Count(), data, e);
    return;
  }
  // The text's stored form, as the copy would encode it: the short path up
  // to a 0 byte in it, then one 0 byte.
  uint32_t head = d.Length() - j - 2;
  const char* zero = static_cast<const char*>(std::memchr(d.Text() + 2, 0, head));
  if (zero) head = static_cast<uint32_t>(zero - (d.Text() + 2));
  char* out = data->Alloc(head + 3);
  out[0] = kHex[p >> 4];
  out[1] = kHex[p & 15];
  std::memcpy(out + 2, d.Text() + 2, head);
  out[head + 2] = 0;
  layout.EncodeFields(rec, 2, layout.Count(), data, e);
}

void DbHaveReadFixup(const DbRecordIo& layout, char* rec) {
  // Expanded where it lies: HAdfile is a text value, held as a StrBuf.
  DbHaveExpand(layout.GetText(rec, 0), DbvTypeOctets::Buf(layout.Value(rec, 1)));
}
