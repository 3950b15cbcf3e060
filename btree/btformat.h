// The on-disk format of a table file, and the page-level operations on it.
//
// A table file is an array of pages of one size (recorded in the meta page).
// Page n occupies bytes n * pagesize .. (n + 1) * pagesize - 1. All integers
// are little-endian; they are encoded and decoded here, explicitly, at the
// offsets below (never through a struct's memory layout).
//
// Page 0, the meta page (only the first 56 bytes are used, the rest is zero):
//
//   OFFSET SIZE DESCRIPTION
//      0    4   magic 0xEDFF
//      4    4   version: 1 (0 is read like 1; 2 or more is a later format)
//      8    4   page size in bytes
//     12    4   case order: the case mode + 1; 0 = not recorded
//     16    8   last page: highest page number in use; 0 = last page of the file
//     24    8   free root: root page of the free-page tree; 0 = none yet
//     32    8   generation of the last committed change (1 in a new file)
//     40    4   flags: bit 0 = the table checksum at 44 is maintained
//     44    4   table checksum: XOR over all data entries of CRC-32(key, data)
//     48    4   writer: thread changing the file; 0 = none; 0xFFFFFFFF = not tracked
//     52    4   bad releases: changes begun while another writer was recorded
//
// Every other formatted page (node, overflow or free page) has this header
// and an 8-byte trailer:
//
//   OFFSET SIZE DESCRIPTION
//      0    1   format byte 0x31 (ignored when read)
//      1    1   tree id: 1 data tree, 2 free-page tree, 0 not set
//      2    2   kind: 1 internal, 2 leaf, 4 overflow; bit 0x40 = free page
//      4    2   lower: end of the entry directory, 24 + 2 * entries (32 on overflow pages)
//      6    2   upper: start of the entry heap (0 reads as pagesize - 8)
//      8    8   generation in which the page was last changed
//     16    8   the page's own number
//     24  2*n   directory: offset of each entry, in key order
//   ps-8    8   trailer: copy of the generation at offset 8
//
// A header generation that differs from the trailer marks a torn page; one
// above the meta page's generation marks a page of an uncommitted change.
//
// Leaf entry (kind 2), occupying (k + d + 16) & ~7 heap bytes:
//
//   OFFSET SIZE DESCRIPTION
//      0    4   key size k
//      4    4   data size d
//      8    1   flags: bit 0 = data in an overflow chain (then d = 12); above 1 invalid
//      9    k   key
//    9+k    d   data, or the overflow tag: 8 first page + 4 total data length
//
// Internal entry (kind 1), occupying (k + 19) & ~7 heap bytes:
//
//   OFFSET SIZE DESCRIPTION
//      0    8   child page number
//      8    4   key size k (0 for entry 0, which covers everything below key 1)
//     12    k   separator: the smallest key of the subtree when it was inserted
//
// Overflow page (kind 4): lower = 32, upper = pagesize - 8; bytes 24..31 hold
// the next page of the chain (0 on the last); bytes 32 .. pagesize - 9 hold
// pagesize - 40 bytes of data (the last page: what remains of the length).
//
// Free-page tree (tree id 2): leaf entries with an 8-byte key, the last page
// of a run of free pages (compared as a signed 64-bit number), and 8-byte
// data, the number of pages in the run.
#pragma once

#include <cstdint>
#include <cstring>

namespace btf {

constexpr uint32_t kMagic = 0xEDFF;
constexpr uint32_t kMagicSwapped = 0xFFED0000;
constexpr uint32_t kVersion = 1;
constexpr int kMetaSize = 56;
constexpr uint32_t kWriterOff = 0xFFFFFFFF;

// Meta page offsets.
constexpr int kMetaMagic = 0, kMetaVersion = 4, kMetaPageSize = 8, kMetaCaseOrder = 12,
              kMetaLastPage = 16, kMetaFreeRoot = 24, kMetaGeneration = 32, kMetaFlags = 40,
              kMetaChecksum = 44, kMetaWriter = 48, kMetaBadReleases = 52;

// Node header offsets and values.
constexpr int kHdrFormat = 0, kHdrTree = 1, kHdrKind = 2, kHdrLower = 4, kHdrUpper = 6,
              kHdrGen = 8, kHdrPgno = 16, kHdrSize = 24, kTrailerSize = 8;
constexpr uint8_t kFormatByte = 0x31;
constexpr uint16_t kInternal = 1, kLeaf = 2, kOverflow = 4, kFreeBit = 0x40;
constexpr int kTreeData = 1, kTreeFree = 2;
constexpr int kOverflowNext = 24, kOverflowData = 32;
constexpr int kTagSize = 12;
constexpr int kLeafHdr = 9, kIntHdr = 12;

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
inline void Put16(uint8_t* p, uint32_t v) { p[0] = v & 0xff; p[1] = (v >> 8) & 0xff; }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = v & 0xff; p[1] = (v >> 8) & 0xff; p[2] = (v >> 16) & 0xff; p[3] = (v >> 24) & 0xff;
}
inline void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v)); Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Sizes.
inline int LeafEntrySize(int k, int d) { return (k + d + 16) & ~7; }
inline int IntEntrySize(int k) { return (k + 19) & ~7; }
// Largest key + data kept in a leaf page, and the largest key accepted.
inline int InPageLimit(int ps) { return (ps - 24) / 2 - 11; }
inline int MaxKey(int ps) { return InPageLimit(ps) - 12; }
inline int OverflowChunk(int ps) { return ps - 40; }

// A node page viewed through its header. All accessors trust the page: a
// page read from disk goes through CheckNode (btnode.cc) first.
struct Node {
  uint8_t* p;
  int ps;

  uint16_t Kind() const { return Get16(p + kHdrKind); }
  int Tree() const { return p[kHdrTree]; }
  int Lower() const { return Get16(p + kHdrLower); }
  int Upper() const { int u = Get16(p + kHdrUpper); return u ? u : ps - 8; }
  int64_t Pgno() const { return static_cast<int64_t>(Get64(p + kHdrPgno)); }
  uint64_t Gen() const { return Get64(p + kHdrGen); }
  uint64_t TrailerGen() const { return Get64(p + ps - kTrailerSize); }
  bool IsLeaf() const { return (Kind() & 0x1f) == kLeaf; }
  int Count() const { return (Lower() - kHdrSize) / 2; }
  int Free() const { return Upper() - Lower(); }
  int Used() const { return Lower() + ps - Upper(); }
  int Off(int i) const { return Get16(p + kHdrSize + 2 * i); }
  uint8_t* Entry(int i) const { return p + Off(i); }

  // Leaf entries.
  int LKeySize(int i) const { return static_cast<int>(Get32(Entry(i))); }
  int LDataSize(int i) const { return static_cast<int>(Get32(Entry(i) + 4)); }
  int LFlags(int i) const { return Entry(i)[8]; }
  const char* LKey(int i) const { return reinterpret_cast<const char*>(Entry(i) + kLeafHdr); }
  const char* LData(int i) const { return LKey(i) + LKeySize(i); }
  int LSize(int i) const { return LeafEntrySize(LKeySize(i), LDataSize(i)); }

  // Internal entries.
  int64_t Child(int i) const { return static_cast<int64_t>(Get64(Entry(i))); }
  void SetChild(int i, int64_t c) const { Put64(Entry(i), static_cast<uint64_t>(c)); }
  int IKeySize(int i) const { return static_cast<int>(Get32(Entry(i) + 8)); }
  const char* IKey(int i) const { return reinterpret_cast<const char*>(Entry(i) + kIntHdr); }
  int ISize(int i) const { return IntEntrySize(IKeySize(i)); }

  int EntrySize(int i) const { return IsLeaf() ? LSize(i) : ISize(i); }
  const char* Key(int i) const { return IsLeaf() ? LKey(i) : IKey(i); }
  int KeySize(int i) const { return IsLeaf() ? LKeySize(i) : IKeySize(i); }
};

// Zeroes the page and writes an empty header of the kind (generation left
// for the caller's stamp).
void Format(uint8_t* p, int ps, int64_t pgno, uint16_t kind, int tree);
// Inserts an entry of size bytes (already laid out in entry, size a
// multiple of 8) at directory index i. REQUIRES: Free() >= size + 2.
void InsertEntry(const Node& n, int i, const uint8_t* entry, int size);
// Removes entry i and compacts the heap.
void RemoveEntry(const Node& n, int i);
// Lays out a leaf entry in out (LeafEntrySize bytes); data may be null when
// d bytes are filled in later.
void MakeLeafEntry(uint8_t* out, const char* key, int k, const char* data, int d, int flags);
void MakeIntEntry(uint8_t* out, int64_t child, const char* key, int k);

// Validates what the tree code trusts in a node page read from disk: kind,
// bounds of lower/upper, every directory offset and entry inside the heap,
// leaf flags, the overflow tag size. Returns null when sound, else a short
// reason.
const char* CheckNode(const Node& n);

// The full page check of the structural check: CheckNode plus the compact
// heap and non-empty keys. Appends problem lines to out; returns false when
// the page is corrupt.
bool CheckPageFull(const Node& n, bool isRoot, char* reason, int reasonSize);

// Diagnostic dump of a page into the debug channel.
void DumpPage(const Node& n);

}  // namespace btf
