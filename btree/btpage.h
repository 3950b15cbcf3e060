// The page file and the page cache of a table file.
//
// Design rules of the cache (CheckOrder asserts the bookkeeping behind 1 and 2
// in debug builds):
//   1. A page that another page points to is written before it: a new child
//      before its parent, overflow pages before the leaf holding their tag,
//      later pages of a chain before earlier ones, a page merged away or
//      emptied before the page that absorbed or dropped it. Writing a page
//      first writes every dirty page on its before-list.
//   2. The meta page (page 0) is written last by a flush; it is never written
//      through a before-list.
//   3. A pinned buffer is never evicted; when every buffer is pinned the cache
//      grows past its maximum and gives the surplus back at Invalidate.
//   4. Buffers are reused, never returned to the allocator while the cache
//      lives, and a closed cache hands its buffers to a process-wide pool
//      that the next cache draws from: memory touched for the first time
//      costs more than reading a page.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/osfile.h"

// Read statuses.
enum BTReadStatus {
  BTR_OK = 0,
  BTR_NONE = 1,     // nothing read (end of file or error)
  BTR_EOF = 2,      // get page: the page lies beyond the end of the file
  BTR_ALLOC = 4,    // no buffer could be allocated
  BTR_SHORT = 12,   // fewer bytes than a page
  BTR_TORN = 14,    // header and trailer generations differ (after the retries, if any)
  BTR_TOONEW = 15,  // page of an uncommitted change
};

// Hooks of the table-file object.
class BTPageHooks {
 public:
  virtual ~BTPageHooks() = default;
  // After each complete read: BTR_OK, BTR_TORN (retry) or BTR_TOONEW.
  virtual int OnRead(int64_t pgno, uint8_t* buf) = 0;
  // Before page pgno is written (keeps the rollback copy).
  virtual void BeforeWrite(int64_t pgno, Error* e) = 0;
};

class BTPageFile {
 public:
  BTPageFile(OsFile* file, int pageSize, BTPageHooks* hooks);
  // 0, BTR_NONE, BTR_SHORT, BTR_TORN or BTR_TOONEW; OS failures in e.
  // A torn page is read again (dbopen.retry times, dbopen.mismatch.delay ms
  // apart) only while the file is not locked.
  int Read(int64_t pgno, uint8_t* buf, Error* e);
  bool Write(int64_t pgno, const uint8_t* buf, Error* e);
  int64_t Size(Error* e) { return file_->Size(e); }
  // 0, 8 (busy, try only) or 1.
  int Lock(bool exclusive, bool tryOnly, Error* e);
  void Unlock(Error* e);
  bool Locked() const { return locked_; }
  bool Exclusive() const { return exclusive_; }
  int PageSize() const { return pageSize_; }
  OsFile* File() { return file_; }
  // Reads made again because a page was torn.
  int64_t Rereads() const { return rereads_; }

 private:
  OsFile* file_;
  int pageSize_;
  BTPageHooks* hooks_;
  bool locked_ = false, exclusive_ = false;
  int retries_, delayMs_;
  int64_t rereads_ = 0;
};

struct BTPage {
  uint8_t* data = nullptr;  // pageSize bytes, from the buffer pool
  int64_t pgno = -1;
  int pins = 0;
  bool dirty = false;
  bool writing = false;
  bool onFree = false;
  bool checked = false;  // node content validated since it was read
  std::vector<BTPage*> before;   // written before this page
  std::vector<BTPage*> waiting;  // wait for this page
  BTPage* lruPrev = nullptr;
  BTPage* lruNext = nullptr;
  BTPage* hashNext = nullptr;
};

class BTPageCache {
 public:
  static constexpr int kChains = 53;

  BTPageCache(BTPageFile* file, int pageSize, int maxBuffers);
  ~BTPageCache();

  // The page, pinned; null with *status set (BTR_EOF when beyond the end
  // unless mayBeBeyond, which yields a zeroed buffer).
  BTPage* Get(int64_t pgno, int* status, bool mayBeBeyond, Error* e);
  // A page the caller formats at once, every byte of it (just allocated at
  // the end of the file): pinned, neither read nor cleared when it is not
  // cached (its buffer holds whatever it held).
  BTPage* GetForOverwrite(int64_t pgno, int* status, Error* e);
  void Pin(BTPage* p) { p->pins++; }
  void Release(BTPage* p);
  // A zeroed buffer for a new page at the end of the file, written at once.
  BTPage* GetNewPage(Error* e);
  void MarkDirty(BTPage* p);
  // Records that child must reach the disk before parent.
  void AddDependency(BTPage* parent, BTPage* child);
  // Writes every dirty page, page 0 last. 0, 1 or 8 (not locked exclusively).
  int FlushAll(bool sync, Error* e);
  bool Flush(BTPage* p, Error* e);
  // Forgets every page (page 0 stays when keepPage0). REQUIRES: no pins
  // except page 0's when kept.
  void Invalidate(bool keepPage0);
  int64_t NumPages(Error* e);
  void ForgetSize() { numPages_ = -1; }
  bool HasDirty() const { return dirtyCount_ > 0; }
  int Buffers() const { return allocated_; }
  template <class F>
  void ForEachDirty(F f) {
    for (BTPage* p = lruHead_; p; p = p->lruNext)
      if (p->dirty) f(p);
  }
  // Asserts the write-ordering bookkeeping (debug builds; no-op otherwise):
  // before- and waiting-lists mirror each other and never hold page 0.
  void CheckOrder() const;
  int MaxBuffers() const { return max_; }

  int64_t lookups = 0, reads = 0, writes = 0, releases = 0;

 private:
  BTPage* NewBuffer();
  BTPage* TakeBuffer(Error* e, int* status);
  // Makes buffer b the clean, pinned, most recent copy of page pgno.
  BTPage* Install(BTPage* b, int64_t pgno);
  // The cached page, pinned and made most recent; null when not cached.
  BTPage* Lookup(int64_t pgno);
  void Unhash(BTPage* p);
  void Hash(BTPage* p);
  void LruRemove(BTPage* p);
  void LruAppend(BTPage* p);
  bool WriteOne(BTPage* p, Error* e);

  BTPageFile* file_;
  int pageSize_;
  int max_;
  int allocated_ = 0;
  int64_t numPages_ = -1;
  BTPage* chains_[kChains] = {};
  BTPage* lruHead_ = nullptr;  // least recently used
  BTPage* lruTail_ = nullptr;
  std::vector<BTPage*> free_;
  std::vector<std::unique_ptr<BTPage>> all_;
  bool written_ = false;
  int dirtyCount_ = 0;
};
