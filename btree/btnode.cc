// Page-level operations on node pages: format, entry insert and remove,
// validation and the diagnostic dump. Layouts are documented in btformat.h.
#include <cstdio>
#include <cstring>

#include "btree/btformat.h"
#include "support/debug.h"

namespace btf {

// Builds, edits and checks node pages, where a directory of two-byte slots grows up from the
// header and entry bodies grow down from the trailer. Format sets up an empty page; the Make
// functions build an entry in a caller's buffer, which InsertEntry then copies in. The lower and
// upper header fields bound the free gap, and insert and remove move both. Removal closes holes at
// once, so the heap stays compact, and the checks rely on that to detect overlaps by adding up
// sizes.
void Format(uint8_t* p, int ps, int64_t pgno, uint16_t kind, int tree) {
  std::memset(p, 0, static_cast<size_t>(ps));
  p[kHdrFormat] = kFormatByte;
  p[kHdrTree] = static_cast<uint8_t>(tree);
  Put16(p + kHdrKind, kind);
  Put16(p + kHdrLower, kind == kOverflow ? kOverflowData : kHdrSize);
  Put16(p + kHdrUpper, static_cast<uint32_t>(ps - kTrailerSize));
  Put64(p + kHdrPgno, static_cast<uint64_t>(pgno));
}

// Nothing here checks for room: the caller must ensure the gap holds size + 2 bytes, for the entry
// and its slot. i may equal the count, which appends.
void InsertEntry(const Node& n, int i, const uint8_t* entry, int size) {
  int lower = n.Lower(), upper = n.Upper() - size;
  std::memcpy(n.p + upper, entry, static_cast<size_t>(size));
  uint8_t* slot = n.p + kHdrSize + 2 * i;
  // Slot order is the entry order, whatever the heap order. Inserting at 1 among three slots
  // shifts slots 1 and 2, four bytes.
  std::memmove(slot + 2, slot, static_cast<size_t>(lower - (kHdrSize + 2 * i)));
  Put16(slot, static_cast<uint32_t>(upper));
  Put16(n.p + kHdrLower, static_cast<uint32_t>(lower + 2));
  Put16(n.p + kHdrUpper, static_cast<uint32_t>(upper));
}

void RemoveEntry(const Node& n, int i) {
  // These values are read before anything moves, since size and offset come from the page itself.
  // Example: entry i at 4000 is 30 bytes, another at 3980 is 20, and upper is 3980. Removing entry
  // i copies the other to 4010, changes its slot to 4010 and sets upper to 4010.
  int off = n.Off(i), size = n.EntrySize(i), upper = n.Upper(), count = n.Count();
  // Entries below the removed one move up by its size.
  std::memmove(n.p + upper + size, n.p + upper, static_cast<size_t>(off - upper));
  for (int j = 0; j < count; j++) {
    int o = n.Off(j);
    if (o < off) Put16(n.p + kHdrSize + 2 * j, static_cast<uint32_t>(o + size));
  }
  uint8_t* slot = n.p + kHdrSize + 2 * i;
  std::memmove(slot, slot + 2, static_cast<size_t>(2 * (count - i - 1)));
  Put16(n.p + kHdrSize + 2 * (count - 1), 0);
  std::memset(n.p + upper, 0, static_cast<size_t>(size));
  Put16(n.p + kHdrLower, static_cast<uint32_t>(n.Lower() - 2));
  Put16(n.p + kHdrUpper, static_cast<uint32_t>(upper + size));
}

// out needs LeafEntrySize(k, d) bytes. Null data with d above 0 leaves d zero bytes in place of
// the value.
void MakeLeafEntry(uint8_t* out, const char* key, int k, const char* data, int d, int flags) {
  int size = LeafEntrySize(k, d);
  std::memset(out, 0, static_cast<size_t>(size));
  Put32(out, static_cast<uint32_t>(k));
  Put32(out + 4, static_cast<uint32_t>(d));
  out[8] = static_cast<uint8_t>(flags);
  if (k) std::memcpy(out + kLeafHdr, key, static_cast<size_t>(k));
  if (d && data) std::memcpy(out + kLeafHdr + k, data, static_cast<size_t>(d));
}

void MakeIntEntry(uint8_t* out, int64_t child, const char* key, int k) {
  int size = IntEntrySize(k);
  std::memset(out, 0, static_cast<size_t>(size));
  Put64(out, static_cast<uint64_t>(child));
  Put32(out + 8, static_cast<uint32_t>(k));
  if (k) std::memcpy(out + kIntHdr, key, static_cast<size_t>(k));
}

// Bounds of entry i: "" when it lies inside the heap, else a reason.
static const char* CheckEntry(const Node& n, int i, int* size) {
  // Returns nullptr for a good entry and sets *size only then.
  int end = n.ps - kTrailerSize, off = n.Off(i);
  bool leaf = n.IsLeaf();
  // The margin of 9 or 12 bytes keeps the fixed fields read below inside the page: a leaf entry is
  // read up to byte 8, an internal one up to byte 11.
  if (off < n.Upper() || off > n.ps - (leaf ? 9 : 12)) return "directory offset out of the heap";
  const uint8_t* e = n.p + off;
  int64_t total;
  if (leaf) {
    uint32_t k = Get32(e), d = Get32(e + 4);
    // Compared unsigned and before the int casts, so a huge length cannot turn negative or
    // overflow the size sum.
    if (k > static_cast<uint32_t>(n.ps) || d > static_cast<uint32_t>(n.ps)) return "entry past the page end";
    if (e[8] > 1) return "bad leaf entry flags";
    if (e[8] == 1 && d != kTagSize) return "bad overflow tag size";
    total = LeafEntrySize(static_cast<int>(k), static_cast<int>(d));
  } else {
    uint32_t k = Get32(e + 8);
    if (k > static_cast<uint32_t>(n.ps)) return "entry past the page end";
    total = IntEntrySize(static_cast<int>(k));
  }
  if (off + total > end) return "entry past the page end";
  *size = static_cast<int>(total);
  return nullptr;
}

const char* CheckNode(const Node& n) {
  uint16_t kind = n.Kind();
  if (kind != kLeaf && kind != kInternal) return "not a tree node";
  int lower = n.Lower(), upper = n.Upper();
  // The header must hold before the count and the offsets can be used. Slots are two bytes wide,
  // so an odd lower is refused.
  if (lower < kHdrSize || (lower & 1) || lower > upper || upper > n.ps - kTrailerSize)
    return "corrupt header";
  if (kind == kInternal && n.Count() == 0) return "internal page has zero entries";
  int64_t sum = 0;
  for (int i = 0; i < n.Count(); i++) {
    int size = 0;
    if (const char* r = CheckEntry(n, i, &size)) return r;
    sum += size;
  }
  // Entries may not overlap: with a compact heap their sizes add up exactly.
  if (sum != n.ps - kTrailerSize - upper) return "heap is not compact";
  return nullptr;
}

// Unlike CheckNode, it accepts an empty leaf only as the root, wants a key in each internal entry
// after the first, and writes the reason, with the item number for entry errors, into the caller's
// buffer.
bool CheckPageFull(const Node& n, bool isRoot, char* reason, int reasonSize) {
  bool leaf = n.IsLeaf();
  const char* what = leaf ? "leaf" : "internal";
  if (n.Kind() != kLeaf && n.Kind() != kInternal) {
    std::snprintf(reason, reasonSize, "page kind %x is not a tree node", n.Kind());
    return false;
  }
  if (n.Lower() > n.ps || n.Upper() > n.ps || n.Lower() < kHdrSize || n.Lower() > n.Upper()) {
    if (DebugLevel(DT_DB) >= 3) DebugPrintf("%s page %lld in tree has corrupt header\n", what, (long long)n.Pgno());
    std::snprintf(reason, reasonSize, "%s page has corrupt header", what);
    return false;
  }
  if (n.Count() == 0 && !(leaf && isRoot)) {
    if (DebugLevel(DT_DB) >= 3) DebugPrintf("%s page %lld in tree has zero entries\n", what, (long long)n.Pgno());
    std::snprintf(reason, reasonSize, "%s page has zero entries", what);
    return false;
  }
  int64_t sum = 0;
  for (int i = 0; i < n.Count(); i++) {
    int size = 0;
    if (const char* r = CheckEntry(n, i, &size)) {
      if (DebugLevel(DT_DB) >= 3 && leaf && n.Entry(i)[8] > 1)
        DebugPrintf("bad flags %x pg %lld item %d\n", n.Entry(i)[8], (long long)n.Pgno(), i);
      std::snprintf(reason, reasonSize, "item %d: %s", i, r);
      return false;
    }
    if (!leaf && i > 0 && n.IKeySize(i) == 0) {
      DebugPrintf("internal bad ksize pg %lld item %d\n", (long long)n.Pgno(), i);
      std::snprintf(reason, reasonSize, "internal item %d has an empty key", i);
      return false;
    }
    if (!leaf && DebugLevel(DT_DB) >= 4) DebugPrintf("entry index %d, end %d\n", i, n.Off(i) + size);
    sum += size;
  }
  // Above 0, some heap bytes belong to no entry; below 0, entries overlap. With ps 4096, upper
  // 4000 and entries of 88 bytes in total, 4096 - 4000 - 88 - 8 gives 0.
  int64_t diff = n.ps - n.Upper() - sum - 8;
  if (diff != 0) {
    if (DebugLevel(DT_DB) >= 3) {
      if (leaf) DebugPrintf("LEAF BAD SPACE: page check %lld: entry_sum %d diff %d\n", (long long)n.Pgno(), (int)sum, (int)diff);
      else DebugPrintf("INTERNAL BAD SPACE: page check %lld: diff %d\n", (long long)n.Pgno(), (int)diff);
    }
    std::snprintf(reason, reasonSize, "%s page heap is not compact (diff %d)", what, (int)diff);
    return false;
  }
  return true;
}

static const char* KindName(uint16_t kind) {
  // The free bit is tested first and as a mask, so a freed page prints as Free whatever its other
  // bits.
  if (kind & kFreeBit) return "Free ";
  switch (kind) {
    case kLeaf: return "Leaf";
    case kInternal: return "Internal";
    case kOverflow: return "Overflow";
    default: return "Unknown";
  }
}

void DumpPage(const Node& n) {
  DebugPrintf("%s Node Page %lld with %d entries (%d bytes free):\n", KindName(n.Kind()),
              (long long)n.Pgno(), n.Count(), n.Free());
  DebugPrintf("hdr: pgno %lld gen %lld treeid %u flags %x lower %d upper %d\n", (long long)n.Pgno(),
              (long long)n.Gen(), (unsigned)n.Tree(), n.Kind(), n.Lower(), n.Upper());
  if (CheckNode(n)) return;  // entries of a damaged page are not trusted
  for (int i = 0; i < n.Count(); i++) {
    if (n.IsLeaf()) {
      DebugPrintf("%2d: index %d flags %x key size %d data size %d", i, n.Off(i), n.LFlags(i),
                  n.LKeySize(i), n.LDataSize(i));
      if (n.LFlags(i) == 1) {
        // With flag 1 the data is an overflow tag, whose size CheckNode has already confirmed
        // above.
        const uint8_t* t = reinterpret_cast<const uint8_t*>(n.LData(i));
        DebugPrintf(" chain %lld datasize %u", (long long)Get64(t), Get32(t + 8));
      }
      DebugPrintf("\n");
    } else {
      DebugPrintf("%3d: index %d pgno %lld key size %d\n", i, n.Off(i), (long long)n.Child(i), n.IKeySize(i));
    }
  }
}

}  // namespace btf
