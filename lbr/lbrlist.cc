#include "lbr/lbrlist.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "db/dbvtype.h"
#include "support/beneath.h"
#include "support/casemode.h"
#include "support/runfile.h"

// Packed entry, in memory and in run files alike (integers little-endian):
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
// A run file is a sequence of such entries in list order, nothing else.

namespace {

constexpr size_t kHead = 17;
constexpr uint32_t kSameAsFile = 0xFFFFFFFFu;
// Offsets within a chunk are 32 bits.
constexpr size_t kMaxEntry = 0x7FFFFFFFu;
// Chunks of the entry buffer; an entry larger than this has its own.
constexpr size_t kMaxChunk = 4u << 20;
constexpr size_t kMinMemory = 1024;
constexpr size_t kMinChunk = 256;
constexpr size_t kMinBuffer = 4096;  // read and write buffers of run files
constexpr size_t kMaxReadBuffer = 1u << 20;
constexpr char kRunPrefix[] = "karvex#sort";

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

// One run file read back in order, an entry at a time.
class LbrArchiveList::RunReader {
 public:
  RunReader(const StrBuf& name, int64_t count, size_t bufSize, Error* e)
      : file_(name, bufSize, e), left_(count) {}
  // Loads the next entry; false at the end of the file or on failure.
  bool Next(Error* e) {
    if (e->IsFailure()) return false;
    rec_.resize(kHead);
    size_t got = file_.Read(rec_.data(), kHead, e);
    if (e->IsFailure()) return false;
    if (got == 0 && left_ == 0) return false;
    size_t size = got == kHead ? RecordSize(rec_.data()) : 0;
    if (size > kMaxEntry) size = 0;  // no entry this long was written
    if (size) {
      rec_.resize(size);
      got += file_.Read(rec_.data() + kHead, size - kHead, e);
    }
    if (e->IsFailure()) return false;
    if (!size || got != size || left_-- == 0) {
      // We wrote this file ourselves: a short or impossible entry, or one
      // more or fewer than it got, means it was cut or changed under us.
      e->AddSystemError(EIO, "read", file_.Name());
      return false;
    }
    return true;
  }
  const char* Rec() const { return rec_.data(); }

 private:
  RunFileReader file_;
  std::vector<char> rec_;
  int64_t left_;  // entries still to come
};

// A k-way merge of run readers. Equal keys come from the older run first,
// so the merge keeps the order entries were added in.
class LbrArchiveList::Merger {
 public:
  Merger(const Run* runs, size_t n, size_t bufSize, int caseMode, Error* e) : caseMode_(caseMode) {
    for (size_t i = 0; i < n && !e->IsFailure(); i++) {
      readers_.push_back(std::make_unique<RunReader>(runs[i].name, runs[i].count, bufSize, e));
      if (readers_.back()->Next(e)) Push(static_cast<int>(i));
    }
  }
  // The next entry's bytes, valid until the next call; null at the end or
  // on failure.
  const char* Next(Error* e) {
    if (e->IsFailure()) return nullptr;
    if (last_ >= 0 && readers_[last_]->Next(e)) Push(last_);
    last_ = -1;
    if (e->IsFailure() || heap_.empty()) return nullptr;
    std::pop_heap(heap_.begin(), heap_.end(), After{this});
    last_ = heap_.back();
    heap_.pop_back();
    return readers_[last_]->Rec();
  }

 private:
  // Heap order: the smallest entry (then the oldest run) on top.
  struct After {
    const Merger* m;
    bool operator()(int a, int b) const {
      int r = CompareRaw(m->readers_[a]->Rec(), m->readers_[b]->Rec(), m->caseMode_);
      return r ? r > 0 : a > b;
    }
  };
  void Push(int i) {
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), After{this});
  }

  int caseMode_;
  std::vector<std::unique_ptr<RunReader>> readers_;
  std::vector<int> heap_;
  int last_ = -1;
};

LbrArchiveList::LbrArchiveList(const StrPtr& spillDir, int64_t memory)
    : spillDir_(spillDir),
      memory_(static_cast<size_t>(std::max<int64_t>(memory, kMinMemory))),
      caseMode_(CaseMode()) {}

LbrArchiveList::~LbrArchiveList() {
  merger_.reset();  // closes the files before they go
  for (const Run& r : runs_) WriteUnlink(r.name.Text());
}

int LbrArchiveList::CompareKeys(const LbrListEntry& a, const LbrListEntry& b, int caseMode) {
  int r = DbCompareKeyText(a.afile.Text(), a.afile.Length(), b.afile.Text(), b.afile.Length(),
                           caseMode);
  if (r) return r;
  return DbCompareRevText(a.arev.Text(), a.arev.Length(), b.arev.Text(), b.arev.Length());
}

const char* LbrArchiveList::At(uint64_t ref) const {
  return chunks_[ref >> 32].get() + (ref & 0xFFFFFFFFu);
}

size_t LbrArchiveList::ReadBufferSize() const {
  return std::clamp(memory_ / 64, kMinBuffer, kMaxReadBuffer);
}

size_t LbrArchiveList::FanIn() const {
  size_t n = memory_ / ReadBufferSize();
  return n > 3 ? n - 1 : 2;  // one buffer is the writer's in a merge pass
}

// Makes room for an entry of bytes at chunks_[current_] + chunkUsed_,
// spilling the held entries when a new chunk would pass the memory.
bool LbrArchiveList::MakeRoom(size_t bytes, Error* e) {
  size_t target = std::clamp(memory_ / 16, kMinChunk, kMaxChunk);
  for (;;) {
    if (!chunks_.empty() && chunkUsed_ + bytes <= chunkSizes_[current_]) return true;
    if (!chunks_.empty() && current_ + 1 < chunks_.size() && bytes <= chunkSizes_[current_ + 1]) {
      current_++;
      chunkUsed_ = 0;
      return true;
    }
    size_t size = std::max(target, bytes);
    if (!refs_.empty() && chunkBytes_ + size + refs_.capacity() * sizeof(uint64_t) > memory_) {
      Spill(e);
      if (e->IsFailure()) return false;
      continue;
    }
    // Not zeroed: only the bytes entries are encoded into are touched,
    // so a short list costs the pages it fills, not the whole chunk.
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
    chunkSizes_.push_back(size);
    chunkBytes_ += size;
    current_ = chunks_.size() - 1;
    chunkUsed_ = 0;
    return true;
  }
}

void LbrArchiveList::Add(const LbrListEntry& entry, Error* e) {
  if (e->IsFailure()) return;
  size_t bytes = EncodedSize(entry);
  if (bytes > kMaxEntry) {
    e->AddSystemError(EOVERFLOW, "archive list", entry.afile);
    return;
  }
  if (refs_.size() == refs_.capacity()) {
    // The index grows by copying: the old and the new store are both held
    // for a moment, and both must fit.
    size_t cap = refs_.capacity();
    size_t room = memory_ > chunkBytes_ ? (memory_ - chunkBytes_) / sizeof(uint64_t) : 0;
    size_t grow = room > 2 * cap ? std::min(std::max<size_t>(1024, cap), room - 2 * cap) : 0;
    if (grow == 0 && !refs_.empty()) {
      Spill(e);
      if (e->IsFailure()) return;
    } else {
      refs_.reserve(cap + std::max<size_t>(grow, 1));
    }
  }
  if (!MakeRoom(bytes, e)) return;
  Encode(entry, chunks_[current_].get() + chunkUsed_);
  refs_.push_back(static_cast<uint64_t>(current_) << 32 | chunkUsed_);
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

void LbrArchiveList::Spill(Error* e) {
  if (e->IsFailure() || refs_.empty()) return;
  SortHeld();
  RunFileWriter w(ReadBufferSize());
  w.Create(spillDir_, kRunPrefix, &runSerial_, e);
  for (uint64_t ref : refs_) {
    const char* p = At(ref);
    w.Write(p, RecordSize(p), e);
    if (e->IsFailure()) break;
  }
  w.Commit(e);
  if (e->IsFailure()) return;
  runs_.push_back(Run{w.Name(), static_cast<int64_t>(refs_.size())});
  runsWritten_++;
  refs_.clear();
  current_ = 0;
  chunkUsed_ = 0;
}

void LbrArchiveList::MergeRuns(size_t first, size_t n, Error* e) {
  if (e->IsFailure()) return;
  StrBuf name;
  {
    Merger m(&runs_[first], n, ReadBufferSize(), caseMode_, e);
    RunFileWriter w(ReadBufferSize());
    w.Create(spillDir_, kRunPrefix, &runSerial_, e);
    while (const char* p = m.Next(e)) w.Write(p, RecordSize(p), e);
    w.Commit(e);
    name.Set(w.Name());
  }
  if (e->IsFailure()) return;
  int64_t count = 0;
  for (size_t i = first; i < first + n; i++) {
    count += runs_[i].count;
    WriteUnlink(runs_[i].name.Text());
  }
  runs_.erase(runs_.begin() + static_cast<std::ptrdiff_t>(first + 1),
              runs_.begin() + static_cast<std::ptrdiff_t>(first + n));
  runs_[first] = Run{name, count};
  runsWritten_++;
}

void LbrArchiveList::Finish(Error* e) {
  if (e->IsFailure() || finished_) return;
  finished_ = true;
  if (runs_.empty()) {
    SortHeld();
    return;
  }
  Spill(e);
  // The held entries are on disk: give their memory to the merge.
  refs_ = std::vector<uint64_t>();
  chunks_.clear();
  chunkSizes_.clear();
  chunkBytes_ = 0;
  current_ = 0;
  chunkUsed_ = 0;
  size_t fan = FanIn();
  // Consecutive runs merge into one, so older entries stay ahead of newer
  // equal ones through every pass.
  while (runs_.size() > fan && !e->IsFailure()) {
    for (size_t first = 0; first + 1 < runs_.size() && !e->IsFailure(); first++)
      MergeRuns(first, std::min(fan, runs_.size() - first), e);
  }
  if (e->IsFailure()) return;
  merger_ = std::make_unique<Merger>(runs_.data(), runs_.size(), ReadBufferSize(), caseMode_, e);
}

bool LbrArchiveList::Next(LbrListEntry* entry, Error* e) {
  if (e->IsFailure()) return false;
  const char* p;
  if (merger_) {
    p = merger_->Next(e);
    if (!p) return false;
  } else {
    if (nextRef_ >= refs_.size()) return false;
    p = At(refs_[nextRef_++]);
  }
  Decode(p, entry);
  return true;
}
