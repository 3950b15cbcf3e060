// Page file and page cache (see the design rules in btpage.h).
#include "btree/btpage.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <mutex>

#include "support/debug.h"
#include "support/tunables.h"

// Moves whole pages between the table file and memory, and caches them in reusable buffers. The
// cache finds a page through hash chains and keeps cached pages in least-recently-used order; a
// miss takes a buffer, evicting if it must, and fills it through the page file, whose hooks check
// each complete read and save the old image before a write. Callers release every page they get,
// and mark changed pages dirty. Dirty pages reach the disk by eviction or by a flush, both of
// which need the exclusive lock and follow the recorded write order.
BTPageFile::BTPageFile(OsFile* file, int pageSize, BTPageHooks* hooks)
    : file_(file), pageSize_(pageSize), hooks_(hooks) {
  retries_ = Tune("dbopen.retry");
  delayMs_ = Tune("dbopen.mismatch.delay");
}

int BTPageFile::Read(int64_t pgno, uint8_t* buf, Error* e) {
  for (int attempt = 0;; attempt++) {
    int64_t n = file_->ReadAt(pgno * pageSize_, buf, static_cast<size_t>(pageSize_), e);
    // End of file and a failed read look the same here; the caller tells them apart by e.
    if (n <= 0) return BTR_NONE;
    if (n < pageSize_) return BTR_SHORT;
    int st = hooks_ ? hooks_->OnRead(pgno, buf) : BTR_OK;
    // A torn page is a writer's page caught half written, and reading it
    // again helps only while a writer may be at work. A file locked by this
    // reader (shared or exclusive) keeps every other writer out: the page
    // stays as it is, and is reported at once.
    if (st != BTR_TORN || locked_ || attempt >= retries_) return st;
    rereads_++;
    usleep(static_cast<useconds_t>(delayMs_) * 1000);
  }
}

bool BTPageFile::Write(int64_t pgno, const uint8_t* buf, Error* e) {
  if (hooks_) hooks_->BeforeWrite(pgno, e);
  // Without its rollback copy the page must not be overwritten, so a failing hook stops the write.
  if (e->Test()) return false;
  file_->WriteAt(pgno * pageSize_, buf, static_cast<size_t>(pageSize_), e);
  return !e->Test();
}

int BTPageFile::Lock(bool exclusive, bool tryOnly, Error* e) {
  OsFile::LockMode m = exclusive ? (tryOnly ? OsFile::LOCK_EXCLUSIVE_TRY : OsFile::LOCK_EXCLUSIVE_WAIT)
                                 : (tryOnly ? OsFile::LOCK_SHARED_TRY : OsFile::LOCK_SHARED_WAIT);
  int r = file_->Lock(m, e);
  if (r == 1) return 8;
  if (r < 0) return 1;
  // Set only once the lock is held: Read stops retrying torn pages on this flag, and Flush relies
  // on the exclusive one.
  locked_ = true;
  exclusive_ = exclusive;
  return 0;
}

void BTPageFile::Unlock(Error* e) {
  if (!locked_) {
    DebugPrintf("Unlocking unlocked file\n");
    return;
  }
  file_->Lock(OsFile::LOCK_UNLOCK, e);
  locked_ = exclusive_ = false;
}

namespace {

// Page buffers of closed caches, kept for the next cache (up to kPoolBytes).
struct BufferPool {
  static constexpr int64_t kPoolBytes = 64 << 20;
  std::mutex mu;
  std::vector<std::pair<int, uint8_t*>> free;
  int64_t bytes = 0;
};

BufferPool& Pool() {
  static BufferPool* pool = new BufferPool;  // lives as long as the process
  return *pool;
}

// Only a buffer of exactly the wanted size fits, and it keeps its former contents. The last entry
// fills the gap, as the order of the list does not matter. Returns null when memory runs out.
uint8_t* TakePooled(int size) {
  BufferPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  for (size_t i = p.free.size(); i-- > 0;) {
    if (p.free[i].first != size) continue;
    uint8_t* b = p.free[i].second;
    p.free[i] = p.free.back();
    p.free.pop_back();
    p.bytes -= size;
    return b;
  }
  return new (std::nothrow) uint8_t[static_cast<size_t>(size)];
}

void GiveToPool(uint8_t* b, int size) {
  BufferPool& p = Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  // The limit of 64 << 20 bytes holds 8192 buffers of 8192 bytes; past it a buffer is freed at
  // once.
  if (p.bytes + size > BufferPool::kPoolBytes) {
    delete[] b;
    return;
  }
  p.free.emplace_back(size, b);
  p.bytes += size;
}

}  // namespace

BTPageCache::BTPageCache(BTPageFile* file, int pageSize, int maxBuffers)
    : file_(file), pageSize_(pageSize), max_(std::max(maxBuffers, 8)) {}

// Dirty pages are not written here, so changes that must last have to be flushed before the cache
// goes.
BTPageCache::~BTPageCache() {
  for (auto& p : all_) GiveToPool(p->data, pageSize_);
}

BTPage* BTPageCache::NewBuffer() {
  auto p = std::make_unique<BTPage>();
  p->data = TakePooled(pageSize_);
  if (!p->data) return nullptr;
  all_.push_back(std::move(p));
  allocated_++;
  return all_.back().get();
}

// A buffer for a page not in the cache: a free one, a new one while under the
// maximum, else the least recently used unpinned one (written first when
// dirty), else a new one past the maximum.
BTPage* BTPageCache::TakeBuffer(Error* e, int* status) {
  if (!free_.empty()) {
    BTPage* p = free_.back();
    free_.pop_back();
    p->onFree = false;
    return p;
  }
  if (allocated_ < max_) {
    // When the allocation fails, the search below may still find a page to evict.
    if (BTPage* p = NewBuffer()) return p;
  }
  for (BTPage* p = lruHead_; p; p = p->lruNext) {
    // Page 0 is passed over even when unpinned, so eviction never writes it ahead of the other
    // pages.
    if (p->pins || p->pgno == 0) continue;
    if (p->dirty && !Flush(p, e)) {
      *status = BTR_NONE;
      return nullptr;
    }
    Unhash(p);
    LruRemove(p);
    releases++;
    return p;
  }
  BTPage* p = NewBuffer();
  if (!p) *status = BTR_ALLOC;
  return p;
}

void BTPageCache::Hash(BTPage* p) {
  // Pages 7, 60 and 113 all share chain 7, so a search has to compare page numbers.
  BTPage** head = &chains_[p->pgno % kChains];
  p->hashNext = *head;
  *head = p;
}

void BTPageCache::Unhash(BTPage* p) {
  // The chain is worked out from pgno, so a page must be unhashed before its number changes.
  // Walking the links rather than the pages lets the head be removed like any other entry.
  for (BTPage** q = &chains_[p->pgno % kChains]; *q; q = &(*q)->hashNext) {
    if (*q == p) {
      *q = p->hashNext;
      break;
    }
  }
  p->hashNext = nullptr;
}

void BTPageCache::LruRemove(BTPage* p) {
  if (p->lruPrev) p->lruPrev->lruNext = p->lruNext; else lruHead_ = p->lruNext;
  if (p->lruNext) p->lruNext->lruPrev = p->lruPrev; else lruTail_ = p->lruPrev;
  p->lruPrev = p->lruNext = nullptr;
}

void BTPageCache::LruAppend(BTPage* p) {
  p->lruPrev = lruTail_;
  p->lruNext = nullptr;
  if (lruTail_) lruTail_->lruNext = p; else lruHead_ = p;
  lruTail_ = p;
}

BTPage* BTPageCache::Lookup(int64_t pgno) {
  lookups++;
  for (BTPage* p = chains_[pgno % kChains]; p; p = p->hashNext) {
    if (p->pgno != pgno) continue;
    if (p != lruTail_) {
      LruRemove(p);
      LruAppend(p);
    }
    p->pins++;
    return p;
  }
  return nullptr;
}

BTPage* BTPageCache::GetForOverwrite(int64_t pgno, int* status, Error* e) {
  *status = BTR_OK;
  if (BTPage* p = Lookup(pgno)) return p;
  BTPage* b = TakeBuffer(e, status);
  if (!b) return nullptr;
  // Not zeroed: the caller formats the whole page at once.
  return Install(b, pgno);
}

BTPage* BTPageCache::Get(int64_t pgno, int* status, bool mayBeBeyond, Error* e) {
  *status = BTR_OK;
  if (BTPage* p = Lookup(pgno)) return p;
  BTPage* b = TakeBuffer(e, status);
  if (!b) return nullptr;
  int st = file_->Read(pgno, b->data, e);
  // A failed read also gives BTR_NONE, so e is checked before the page is taken to lie beyond the
  // end and zeroed.
  if (st == BTR_NONE && mayBeBeyond && !e->Test()) {
    std::memset(b->data, 0, static_cast<size_t>(pageSize_));
    st = BTR_OK;
  }
  if (st != BTR_OK) {
    // An evicted buffer still carries its old page number here; onFree keeps Invalidate from
    // unlinking it a second time.
    b->onFree = true;
    free_.push_back(b);
    *status = (st == BTR_NONE && !e->Test()) ? BTR_EOF : st;
    return nullptr;
  }
  reads++;
  return Install(b, pgno);
}

BTPage* BTPageCache::Install(BTPage* b, int64_t pgno) {
  b->pgno = pgno;
  b->dirty = b->checked = b->writing = false;
  b->pins = 1;
  Hash(b);
  LruAppend(b);
  return b;
}

void BTPageCache::Release(BTPage* p) {
  assert(p->pins > 0);
  p->pins--;
}

int64_t BTPageCache::NumPages(Error* e) {
  if (numPages_ < 0) {
    int64_t size = file_->Size(e);
    if (size < 0) return -1;
    // A partial page at the end is not counted: 20000 bytes with 8192-byte pages give 2.
    numPages_ = size / pageSize_;
  }
  return numPages_;
}

BTPage* BTPageCache::GetNewPage(Error* e) {
  int64_t n = NumPages(e);
  if (n < 0) return nullptr;
  int status = 0;
  BTPage* b = TakeBuffer(e, &status);
  if (!b) return nullptr;
  std::memset(b->data, 0, static_cast<size_t>(pageSize_));
  b->pgno = n;
  // Writing the zeroed page at once makes the file grow, so the number is taken: with 5 pages in
  // the file the new one is page 5 and the count becomes 6.
  if (!file_->Write(n, b->data, e)) {
    b->pgno = -1;
    free_.push_back(b);
    return nullptr;
  }
  numPages_ = n + 1;
  b->dirty = b->checked = false;
  b->pins = 1;
  Hash(b);
  LruAppend(b);
  return b;
}

void BTPageCache::MarkDirty(BTPage* p) {
  // Counted only on the change from clean to dirty, since FlushAll and HasDirty rely on the exact
  // number.
  if (!p->dirty) dirtyCount_++;
  p->dirty = true;
}

void BTPageCache::AddDependency(BTPage* parent, BTPage* child) {
  if (parent == child || child->pgno == 0) return;
  if (std::find(parent->before.begin(), parent->before.end(), child) != parent->before.end()) return;
  parent->before.push_back(child);
  child->waiting.push_back(parent);
}

// Writes p after every dirty page it depends on. A page already being
// written (a cycle) is not written again.
bool BTPageCache::WriteOne(BTPage* p, Error* e) {
  // If A and B each wait for the other, a write of A reaches B, finds A already in progress,
  // writes B and then A; without this test the recursion would not end.
  if (p->writing) return true;
  p->writing = true;
  std::vector<BTPage*> before;
  // The list is taken out first because writing a child erases that child from its parents'
  // before-lists, which would upset the loop below.
  before.swap(p->before);
  for (BTPage* b : before) {
    if (b->dirty && b->pgno != 0 && !WriteOne(b, e)) {
      p->writing = false;
      return false;
    }
  }
  for (BTPage* b : before) {
    auto& w = b->waiting;
    w.erase(std::remove(w.begin(), w.end(), p), w.end());
  }
  bool ok = file_->Write(p->pgno, p->data, e);
  p->writing = false;
  if (!ok) return false;
  if (p->dirty) dirtyCount_--;
  p->dirty = false;
  writes++;
  written_ = true;
  // A page from GetForOverwrite may lie past the known end: writing page 7 when 6 pages are known
  // makes the count 8.
  if (numPages_ >= 0 && p->pgno >= numPages_) numPages_ = p->pgno + 1;
  for (BTPage* w : p->waiting) {
    auto& b = w->before;
    b.erase(std::remove(b.begin(), b.end(), p), b.end());
  }
  p->waiting.clear();
  return true;
}

bool BTPageCache::Flush(BTPage* p, Error* e) {
  if (!p->dirty) return true;
  if (!file_->Exclusive()) {
    e->AddSystemError(EBADF, "WriteFile", file_->File()->Path());
    return false;
  }
  return WriteOne(p, e);
}

void BTPageCache::CheckOrder() const {
#ifndef NDEBUG
  auto has = [](const std::vector<BTPage*>& v, const BTPage* p) {
    return std::find(v.begin(), v.end(), p) != v.end();
  };
  for (const auto& up : all_) {
    const BTPage* p = up.get();
    for (const BTPage* b : p->before) {
      assert(b->pgno != 0 && "the meta page is never written through a before-list");
      assert(has(b->waiting, p));
    }
    for (const BTPage* w : p->waiting) assert(has(w->before, p));
  }
#endif
}

int BTPageCache::FlushAll(bool sync, Error* e) {
  CheckOrder();
  if (dirtyCount_ > 0 && !file_->Exclusive()) return 8;
  BTPage* meta = nullptr;
  for (BTPage* p = lruHead_; p; p = p->lruNext) {
    if (p->pgno == 0) { meta = p; continue; }
    // WriteOne leaves the LRU links alone, so the walk stays valid; pages it wrote as dependencies
    // are clean by the time they are reached.
    if (p->dirty && !WriteOne(p, e)) return 1;
  }
  if (meta && meta->dirty && !WriteOne(meta, e)) return 1;
  // written_ also covers pages written by an earlier eviction, so a sync can be due even when
  // nothing is dirty now.
  if (sync && written_) {
    file_->File()->Sync(e);
    if (e->Test()) return 1;
  }
  written_ = false;
  return 0;
}

void BTPageCache::Invalidate(bool keepPage0) {
  numPages_ = -1;
  for (auto& up : all_) {
    BTPage* p = up.get();
    if (p->onFree || p->pgno < 0) continue;
    if ((keepPage0 && p->pgno == 0) || p->pins) continue;
    Unhash(p);
    LruRemove(p);
    // Unwritten changes are thrown away, which is what a rollback in btree.cc needs once the old
    // pages are back in the file.
    if (p->dirty) dirtyCount_--;
    p->pgno = -1;
    p->dirty = p->checked = false;
    p->before.clear();
    p->waiting.clear();
    p->onFree = true;
    free_.push_back(p);
  }
  // Give back the buffers grown past the maximum while all were pinned.
  while (allocated_ > max_ && !free_.empty()) {
    BTPage* p = free_.back();
    free_.pop_back();
    // The data goes to the pool before the erase destroys its BTPage, which does not free it. With
    // a maximum of 8 and 11 buffers allocated, up to 3 are given back.
    GiveToPool(p->data, pageSize_);
    all_.erase(std::find_if(all_.begin(), all_.end(), [p](auto& u) { return u.get() == p; }));
    allocated_--;
  }
}
