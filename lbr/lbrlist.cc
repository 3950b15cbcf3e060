#include "lbr/lbrlist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/dbvtype.h"
#include "support/casemode.h"

// Packed entry (integers little-endian):
//
//   OFFSET  SIZE  DESCRIPTION
//   0       4     length of lbrFile
//   4       4     length of lbrRev
//   8       4     length of the depot file, or kSameAsFile when its bytes
//                 are those of lbrFile (then they are not stored again)
//   12      4     lbrType
//   16      1     action
//   17      ...   lbrFile, lbrRev, then the depot file unless shared
//

namespace {

constexpr size_t kHead = 17;
constexpr uint32_t kSameAsFile = 0xFFFFFFFFu;
// Chunks of the entry buffer; an entry larger than this has its own.
constexpr size_t kChunk = 4u << 20;

void Put32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

uint32_t Get32(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<uint32_t>(u[3]) << 24);
}

bool SharesFile(const LbrListEntry& x) {
  return x.dfile.Length() == x.afile.Length() &&
         std::memcmp(x.dfile.Text(), x.afile.Text(), x.afile.Length()) == 0;
}

size_t EncodedSize(const LbrListEntry& x) {
  size_t n = kHead + x.afile.Length() + x.arev.Length();
  return SharesFile(x) ? n : n + x.dfile.Length();
}

void Encode(const LbrListEntry& x, char* p) {
  bool shared = SharesFile(x);
  Put32(p, x.afile.Length());
  Put32(p + 4, x.arev.Length());
  Put32(p + 8, shared ? kSameAsFile : x.dfile.Length());
  Put32(p + 12, static_cast<uint32_t>(x.atype));
  p[16] = static_cast<char>(x.action);
  char* q = p + kHead;
  std::memcpy(q, x.afile.Text(), x.afile.Length());
  q += x.afile.Length();
  std::memcpy(q, x.arev.Text(), x.arev.Length());
  q += x.arev.Length();
  if (!shared) std::memcpy(q, x.dfile.Text(), x.dfile.Length());
}

// Bytes of the entry whose head is at p.
size_t RecordSize(const char* p) {
  uint32_t d = Get32(p + 8);
  return kHead + Get32(p) + Get32(p + 4) + (d == kSameAsFile ? 0 : d);
}

void Decode(const char* p, LbrListEntry* x) {
  uint32_t a = Get32(p), r = Get32(p + 4), d = Get32(p + 8);
  x->afile = StrPtr(p + kHead, a);
  x->arev = StrPtr(p + kHead + a, r);
  x->dfile = d == kSameAsFile ? x->afile : StrPtr(p + kHead + a + r, d);
  x->atype = static_cast<int32_t>(Get32(p + 12));
  x->action = static_cast<signed char>(p[16]);
}

int CompareRaw(const char* a, const char* b, int mode) {
  uint32_t al = Get32(a), bl = Get32(b);
  int r = DbCompareKeyText(a + kHead, al, b + kHead, bl, mode);
  if (r) return r;
  return DbCompareRevText(a + kHead + al, Get32(a + 4), b + kHead + bl, Get32(b + 4));
}

}  // namespace

LbrArchiveList::LbrArchiveList() : caseMode_(CaseMode()) {}

LbrArchiveList::~LbrArchiveList() = default;

int LbrArchiveList::CompareKeys(const LbrListEntry& a, const LbrListEntry& b, int caseMode) {
  int r = DbCompareKeyText(a.afile.Text(), a.afile.Length(), b.afile.Text(), b.afile.Length(),
                           caseMode);
  if (r) return r;
  return DbCompareRevText(a.arev.Text(), a.arev.Length(), b.arev.Text(), b.arev.Length());
}

const char* LbrArchiveList::At(uint64_t ref) const {
  return chunks_[ref >> 32].get() + (ref & 0xFFFFFFFFu);
}

void LbrArchiveList::MakeRoom(size_t bytes) {
  if (!chunks_.empty() && chunkUsed_ + bytes <= chunkSizes_.back()) return;
  size_t size = std::max(kChunk, bytes);
  chunks_.push_back(std::make_unique<char[]>(size));
  chunkSizes_.push_back(size);
  chunkUsed_ = 0;
}

void LbrArchiveList::Add(const LbrListEntry& entry, Error* e) {
  if (e->IsFailure()) return;
  size_t bytes = EncodedSize(entry);
  if (bytes > 0x7FFFFFFFu) {
    e->AddSystemError(EOVERFLOW, "archive list", entry.afile);
    return;
  }
  MakeRoom(bytes);
  Encode(entry, chunks_.back().get() + chunkUsed_);
  refs_.push_back(static_cast<uint64_t>(chunks_.size() - 1) << 32 | chunkUsed_);
  chunkUsed_ += bytes;
  count_++;
}

void LbrArchiveList::SortHeld() {
  int mode = caseMode_;
  std::sort(refs_.begin(), refs_.end(), [this, mode](uint64_t a, uint64_t b) {
    int r = CompareRaw(At(a), At(b), mode);
    return r ? r < 0 : a < b;  // a ref's value is its age
  });
}

void LbrArchiveList::Finish(Error* e) {
  if (e->IsFailure() || finished_) return;
  finished_ = true;
  SortHeld();
}

bool LbrArchiveList::Next(LbrListEntry* entry, Error* e) {
  if (e->IsFailure()) return false;
  if (nextRef_ >= refs_.size()) return false;
  Decode(At(refs_[nextRef_++]), entry);
  return true;
}
