// Page allocation: the free-page tree (runs of free pages keyed by their last
// page), growth at the end of the file, delayed frees of the free tree's own
// pages, overflow chains, and page release.

#include <algorithm>
#include <cstring>

#include "btree/btimpl.h"
#include "btree/msgbtree.h"
#include "support/crc32.h"
#include "support/debug.h"
#include "support/tunables.h"

using btf::Node;

// Takes exactly 8 bytes and copies them whatever the first argument says, since the number lives
// in the object's own array. With another length it returns false and keeps the old value, so a
// damaged entry is refused rather than half read.
bool BTFreeData::Set(int, int length, const char* bytes) {
  if (length != 8) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("fd init len %d\n", length);
    return false;
  }
  std::memcpy(b_, bytes, 8);
  return true;
}

// The storage is a fixed 8 bytes, so there is nothing to grow. The call only confirms that the
// size fits.
bool BTFreeData::Reserve(int length) {
  if (length == 8) return true;
  if (DebugLevel(DT_DB) >= 1) DebugPrintf("fd init sz err %d\n", length);
  return false;
}

// Partial writes are refused, because part of an encoded page number or run length would decode to
// a different number.
bool BTFreeData::Put(int offset, int length, const char* bytes) {
  if (offset != 0 || length != 8) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("fd adddata err\n");
    return false;
  }
  std::memcpy(b_, bytes, 8);
  return true;
}

bool BTFreeData::Get(int offset, int length, char* out) const {
  if (offset != 0 || length != 8) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("fd dump len %d\n", length);
    return false;
  }
  std::memcpy(out, b_, 8);
  return true;
}

// Returns -1, 0 or 1 for this number against the encoded one. Both sides are decoded first because
// the stored form is little-endian: 256 begins with byte 0 and 1 begins with byte 1, so a plain
// byte comparison would put 256 first. A right side of the wrong length compares as smaller.
int BTFreeData::Compare(const char* bytes, int length) const {
  if (length != 8) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("fd comp rhs size %d\n", length);
    return 1;
  }
  int64_t a = Value(), b = static_cast<int64_t>(btf::Get64(reinterpret_cast<const uint8_t*>(bytes)));
  return a < b ? -1 : (a > b ? 1 : 0);
}

// The free-page tree's current entry as (last page, run length).
int BTreeImpl::FreeEntry(int64_t* last, int64_t* len, Error* e) {
  BTFreeData k, d;
  if (free_->Retrieve(&k, &d, e) != BT_OK) return BT_FAILED;
  StrPtr raw = free_->CurrentKey();
  *last = k.Value();
  *len = d.Value();
  // A run covers last - len + 1 .. last. Requiring len <= last keeps its start at 1 or higher, so
  // a damaged entry can't hand out page 0, the meta page. For example, last 5 with length 6 would
  // start at 0 and is reported as corrupt.
  if (raw.Length() != 8 || *len <= 0 || *len > *last) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("free tree retrieve failed! s = %d\n", 1);
    Corrupt(e, Root(btf::kTreeFree), "bad free-page run");
    return BT_FAILED;
  }
  return BT_OK;
}

// Positions the free cursor on the run with the greatest last page <= x.
int BTreeImpl::SeekLE(int64_t x, Error* e) {
  BTFreeData k(x);
  int st = free_->Find(&k, false, e);
  if (st != BT_OK) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("free tree find for find failed! s = %d\n", st);
    return st;
  }
  return free_->MoveNext(false, e);
}

// Positions the free cursor on the run with the smallest last page >= x.
int BTreeImpl::SeekGE(int64_t x, Error* e) {
  BTFreeData k(x);
  int st = free_->Find(&k, false, e);
  if (st != BT_OK) return st;
  return free_->MoveNext(true, e);
}

// Replaces the current run's length (same sizes: in place) or inserts a run.
int BTreeImpl::SetFreeLength(int64_t last, int64_t len, Error* e) {
  BTFreeData k(last), d(len);
  // Insert works from the position Find leaves, so the search has to come first even when a caller
  // has just visited this run.
  int st = free_->Find(&k, false, e);
  if (st != BT_OK) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("find for insert failed! s = %d\n", st);
    return st;
  }
  bool replaced = false;
  st = free_->Insert(&k, &d, &replaced, e);
  if (st != BT_OK && DebugLevel(DT_DB) >= 1) DebugPrintf("insert failed!\n");
  return st;
}

// Allocates count consecutive pages from the free runs, starting at the run
// ending at or before near and going round; 0 when no run is long enough.
int64_t BTreeImpl::TreeAlloc(int count, int64_t near, Error* e) {
  // Without a free root nothing has been freed yet. The result 0 means "grow the file" only if e
  // is clear, so callers must test e as well.
  if (btf::Get64(meta_->data + btf::kMetaFreeRoot) == 0 || e->Test()) return 0;
  int st = SeekLE(near, e);
  // Every run ends above near, so the search starts at the first one after it.
  if (st == BT_NOTFOUND) st = SeekGE(near, e);
  if (st != BT_OK) {
    free_->Reset();
    return 0;
  }
  int64_t start = -1, result = 0;
  for (;;) {
    int64_t last = 0, len = 0;
    if (FreeEntry(&last, &len, e) != BT_OK) break;
    // The runs form a ring, and meeting the first run's last page again means each was tried once.
    // Without this test a request larger than every run would loop forever.
    if (last == start) break;  // went round
    if (start < 0) start = last;
    if (len >= count) {
      // Pages are taken from the front of the run, so its key, the last page, stays valid and only
      // the length changes. Taking 2 pages from the run with last 20 and length 5 (16..20) returns
      // 16 and leaves last 20 with length 3 (18..20).
      result = last - len + 1;
      if (len == count) {
        if (free_->Remove(e) != BT_OK && DebugLevel(DT_DB) >= 1) DebugPrintf("delete failed!\n");
      } else {
        SetFreeLength(last, len - count, e);
      }
      if (DebugLevel(DT_DB) >= 5) DebugPrintf("alloc ret %lld cnt %d near %lld\n", (long long)result, count, (long long)near);
      break;
    }
    // Marks the current run as passed, so that the step leads to the next one.
    free_->SetAfter();
    st = free_->MoveNext(true, e);
    if (st == BT_NOTFOUND) {
      // Past the greatest key the cursor has been reset, so the walk resumes before the first
      // entry.
      st = free_->Find(nullptr, true, e);
      if (st == BT_OK) st = free_->MoveNext(true, e);
    }
    if (st != BT_OK) {
      if (DebugLevel(DT_DB) >= 1) DebugPrintf("move to next entry on free list failed s = %d\n", st);
      break;
    }
  }
  free_->Reset();
  // A run may have been picked before its removal or shortening failed. Returning 0 then keeps the
  // caller from using pages the tree may still list as free.
  return e->Test() ? 0 : result;
}

// Creates the free-page tree when the first page is freed. NewPage takes pages for this tree from
// the end of the file, so creating the root doesn't search the tree that is still missing.
int BTreeImpl::EnsureFreeRoot(Error* e) {
  if (btf::Get64(meta_->data + btf::kMetaFreeRoot) != 0) return BT_OK;
  BTPage* root = NewPage(btf::kTreeFree, btf::kLeaf, e);
  if (!root) return BT_FAILED;
  btf::Put64(meta_->data + btf::kMetaFreeRoot, static_cast<uint64_t>(root->pgno));
  Unpin(root);
  return Stamp(meta_, e) ? BT_OK : BT_FAILED;
}

// Records count pages from first as free, merging with the runs that end
// just before or start just after them.
void BTreeImpl::TreeFree(int64_t first, int count, Error* e) {
  if (e->Test() || EnsureFreeRoot(e) != BT_OK) return;
  // Example: with runs 7..9 and 12..14, freeing 10..11 gives last 11 and len 2. The run ending at
  // 9 is removed and len becomes 5; the run ending at 14 starts at 12, so its length becomes 3 + 5
  // = 8, leaving the single run 7..14.
  int64_t last = first + count - 1, len = count;
  int st = SeekLE(last, e);
  if (st == BT_OK) {
    int64_t pl = 0, plen = 0;
    if (FreeEntry(&pl, &plen, e) != BT_OK) { free_->Reset(); return; }
    if (pl >= first) {
      free_->Reset();
      if (DebugLevel(DT_DB) >= 5) DebugPrintf("treefree return page %lld cnt %d error\n", (long long)first, count);
      Corrupt(e, first, "page freed twice");
      return;
    }
    if (pl == first - 1) {
      // Runs are keyed by their last page, so growing this one upward changes its key. It is
      // removed here and its pages go into the entry written below.
      if (free_->Remove(e) != BT_OK) { free_->Reset(); return; }
      len += plen;
    }
  }
  free_->Reset();
  st = SeekGE(last + 1, e);
  if (st == BT_OK) {
    int64_t nl = 0, nlen = 0;
    if (FreeEntry(&nl, &nlen, e) != BT_OK) { free_->Reset(); return; }
    if (nl - nlen + 1 == last + 1) {
      free_->Reset();
      // The following run keeps its last page as key, so a longer length is enough to absorb the
      // freed pages.
      SetFreeLength(nl, nlen + len, e);
      free_->Reset();
      return;
    }
  }
  free_->Reset();
  SetFreeLength(last, len, e);
  free_->Reset();
}

// Pages beyond the highest page in use; they are created when first written.
int64_t BTreeImpl::AppendAlloc(int count, Error* e) {
  int64_t h = static_cast<int64_t>(btf::Get64(meta_->data + btf::kMetaLastPage));
  // A recorded last page of 0 means the file length decides.
  if (h <= 0) h = cache_->NumPages(e) - 1;
  // The file has no page after the meta page, so the cache creates the first one. It makes one
  // page per call, so a larger count yields 0 without an error, which NewPage would report as an
  // allocation failure.
  if (h <= 0) {
    if (count != 1) return 0;
    BTPage* p = cache_->GetNewPage(e);
    if (!p) return 0;
    h = p->pgno;
    Unpin(p);
    btf::Put64(meta_->data + btf::kMetaLastPage, static_cast<uint64_t>(h));
    return Stamp(meta_, e) ? h : 0;
  }
  // With last page 40 and count 3 this records 43 and returns 41, the first of the new pages.
  btf::Put64(meta_->data + btf::kMetaLastPage, static_cast<uint64_t>(h + count));
  return Stamp(meta_, e) ? h + 1 : 0;
}

// Returns only the number of the first page; the pages are neither formatted nor pinned, unlike
// NewPage's result.
int64_t BTreeImpl::AllocPages(int count, int64_t near, Error* e) {
  int migrate = Tune("db.page.migrate");
  int64_t last = LastPage(e);
  // Requests close to the end of the file are searched from the front instead. With migrate 10 and
  // last page 1000, near 950 is at 95 percent, above 90, and moves to 2, while near 900 stays. The
  // test of last also prevents a division by zero.
  if (migrate > 0 && last > 0 && near * 100.0 / last > 100 - migrate) {
    if (DebugLevel(DT_DB) >= 2)
      DebugPrintf("migrating page allocation %llu pos %4lf\n", (unsigned long long)near, near * 100.0 / last);
    near = 2;
  }
  int64_t pg = TreeAlloc(count, near, e);
  // A failed search must not fall through to growing the file, so e is tested along with the page
  // number.
  if (pg || e->Test()) return pg;
  if (DebugLevel(DT_DB) >= 1) DebugPrintf("growing table by %d near %lld\n", count, (long long)near);
  return AppendAlloc(count, e);
}

// Data pages reuse free runs before the file grows. Pages of the free tree always come from the
// end, because taking one from a run would change that tree in the middle of its own change. The
// caller must unpin the result.
BTPage* BTreeImpl::NewPage(int tree, uint16_t kind, Error* e) {
  int64_t pg = 0;
  bool fromRun = false;
  if (tree == btf::kTreeData) {
    pg = TreeAlloc(1, 2, e);
    fromRun = pg != 0;
    if (!pg && !e->Test()) {
      if (DebugLevel(DT_DB) >= 1) DebugPrintf("Growing table by one page\n");
      pg = AppendAlloc(1, e);
    }
  } else {
    pg = AppendAlloc(1, e);
  }
  if (!pg) {
    if (!e->Test()) e->Add(MsgBTree::Alloc);
    return nullptr;
  }
  int st = 0;
  BTPage* p = nullptr;
  if (fromRun) {
    p = GetRaw(pg, true, &st, e);
  } else {
    // Beyond the pages in use: whatever the file holds there is formatted
    // over without being looked at, so it is not read.
    p = cache_->GetForOverwrite(pg, &st, e);
    if (!p && st == BTR_ALLOC) {
      status_ = 4;
      e->Add(MsgBTree::Alloc);
    } else if (!p && !e->Test()) {
      Corrupt(e, pg, "no buffer for a new page");
    }
  }
  if (!p) return nullptr;
  Node old{p->data, ps_};
  // This has to run before Format wipes the old header. A page number of 0 is accepted as a page
  // that holds no header yet; otherwise the free bit set by ReleasePage must be there.
  if (fromRun && old.Pgno() != 0 && !(old.Kind() & btf::kFreeBit)) {
    // A damaged free-page tree must not hand out a page still in use.
    Unpin(p);
    Corrupt(e, pg, "page in a free run is in use");
    return nullptr;
  }
  btf::Format(p->data, ps_, pg, kind, tree);
  p->checked = true;
  if (!Stamp(p, e)) {
    Unpin(p);
    return nullptr;
  }
  return p;
}

void BTreeImpl::ReleasePage(int tree, int64_t pgno, Error* e) {
  if (e->Test()) return;
  int st = 0;
  BTPage* p = GetRaw(pgno, false, &st, e);
  if (!p) return;
  // The old kind stays readable beneath the bit: a leaf, 2, becomes 0x42. NewPage looks for this
  // bit before reusing the page.
  btf::Put16(p->data + btf::kHdrKind, btf::Get16(p->data + btf::kHdrKind) | btf::kFreeBit);
  p->checked = false;
  Stamp(p, e);
  Unpin(p);
  if (tree == btf::kTreeFree) {
    // Freeing into the free tree now would re-enter it: done at commit.
    delayed_.push_back(pgno);
    return;
  }
  TreeFree(pgno, 1, e);
}

int BTreeImpl::ApplyDelayedFrees(Error* e) {
  if (delayed_.empty()) return BT_OK;
  if (DebugLevel(DT_DB) >= 2) DebugPrintf("delayed free of %d pages\n", static_cast<int>(delayed_.size()));
  // Each page is popped before it is freed, because TreeFree can shrink the free tree and push
  // further pages onto this list. The loop therefore runs until the list is really empty. After an
  // error the rest stays queued.
  while (!delayed_.empty() && !e->Test()) {
    int64_t pg = delayed_.back();
    delayed_.pop_back();
    TreeFree(pg, 1, e);
  }
  if (DebugLevel(DT_DB) >= 2) DebugPrintf("delayed free complete\n");
  return e->Test() ? BT_FAILED : BT_OK;
}

void BTreeImpl::FreeHistogram(int64_t total, int64_t buckets[10], Error* e) {
  std::fill(buckets, buckets + 10, 0);
  if (total <= 0 || btf::Get64(meta_->data + btf::kMetaFreeRoot) == 0) return;
  int st = free_->Find(nullptr, true, e);
  // The cursor starts before the first run, and SetAfter at the end of each round lets MoveNext go
  // on to the next.
  while (st == BT_OK && (st = free_->MoveNext(true, e)) == BT_OK) {
    int64_t last = 0, len = 0;
    if (FreeEntry(&last, &len, e) != BT_OK) break;
    for (int64_t pg = last - len + 1; pg <= last;) {
      // Page numbers at or above total are clamped into the last tenth. The run is then counted in
      // slices rather than page by page: with total 100, the run 95..100 falls in bucket 9 and
      // adds 6 in one step.
      int b = static_cast<int>(std::min<int64_t>(9, pg * 10 / total));
      int64_t edge = b < 9 ? (b + 1) * total / 10 + 1 : last + 1;
      int64_t end = std::min(last + 1, std::max(edge, pg + 1));
      buckets[b] += end - pg;
      pg = end;
    }
    free_->SetAfter();
  }
  free_->Reset();
}

// After an error the list holds only the runs read so far, so the caller must check e.
std::vector<std::pair<int64_t, int64_t>> BTreeImpl::FreeRunList(Error* e) {
  std::vector<std::pair<int64_t, int64_t>> out;
  if (btf::Get64(meta_->data + btf::kMetaFreeRoot) == 0) return out;
  int st = free_->Find(nullptr, true, e);
  while (st == BT_OK && (st = free_->MoveNext(true, e)) == BT_OK) {
    int64_t last = 0, len = 0;
    if (FreeEntry(&last, &len, e) != BT_OK) break;
    out.emplace_back(last, len);
    free_->SetAfter();
  }
  free_->Reset();
  return out;
}

// Overflow chain: pages of kind 4, each holding pagesize - 40 bytes, linked
// through bytes 24..31. Later pages reach the disk before earlier ones.
int BTreeImpl::WriteChain(const char* data, int len, int64_t* first, BTPage** firstPage, Error* e) {
  int chunk = btf::OverflowChunk(ps_);
  BTPage* prev = nullptr;
  *first = 0;
  *firstPage = nullptr;
  // Runs at least once, so empty data still gets one page, matching the minimum of one that
  // ReadChain and FreeChain count. With 4096-byte pages a chunk is 4056, and 10000 bytes take
  // three pages holding 4056, 4056 and 1888.
  for (int off = 0; off < len || off == 0; off += chunk) {
    BTPage* p = NewPage(btf::kTreeData, btf::kOverflow, e);
    if (!p) {
      // The first page stays pinned for the caller through *firstPage, even on failure, so only a
      // later page is released here.
      if (prev && prev != *firstPage) Unpin(prev);
      return BT_FAILED;
    }
    int n = std::min(chunk, len - off);
    if (n > 0) std::memcpy(p->data + btf::kOverflowData, data + off, static_cast<size_t>(n));
    Stamp(p, e);
    if (!prev) {
      *first = p->pgno;
      *firstPage = p;
    } else {
      // The successor's number is known only once it is allocated, so the link is added one round
      // later and the page stamped again. The last page keeps the 0 that Format left.
      btf::Put64(prev->data + btf::kOverflowNext, static_cast<uint64_t>(p->pgno));
      Stamp(prev, e);
      Depend(prev, p);
      if (prev != *firstPage) Unpin(prev);
    }
    prev = p;
    if (len == 0) break;
  }
  if (prev && prev != *firstPage) Unpin(prev);
  return e->Test() ? BT_FAILED : BT_OK;
}

// Reads a chain into out (when given) and/or continues *crc over it.
int BTreeImpl::ReadChain(int64_t first, uint32_t len, BTData* out, uint32_t* crc, Error* e) {
  int chunk = btf::OverflowChunk(ps_);
  int64_t pages = (static_cast<int64_t>(len) + chunk - 1) / chunk;
  if (pages == 0) pages = 1;
  // Checked before Reserve, so a damaged length can't ask for a huge buffer. Reserve also takes an
  // int, hence the second limit.
  if (pages > LastPage(e) || len > 0x7fffffffu) {
    Corrupt(e, first, "overflow length beyond the file");
    return BT_FAILED;
  }
  if (out && !out->Reserve(static_cast<int>(len))) {
    SystemFail(e, "retrievedata failure\n");
    return BT_FAILED;
  }
  int64_t pg = first;
  uint32_t off = 0;
  // The page count comes from the length, not from the links, so a chain that loops back on itself
  // still ends.
  for (int64_t i = 0; i < pages; i++) {
    int st = 0;
    BTPage* p = GetRaw(pg, false, &st, e);
    if (!p) return st;
    Node n{p->data, ps_};
    // The kind is compared whole, so an overflow page already marked free, 0x44, is refused too.
    if (n.Kind() != btf::kOverflow || n.Pgno() != pg) {
      Unpin(p);
      Corrupt(e, pg, "not an overflow page");
      return BT_FAILED;
    }
    uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(chunk), len - off);
    const char* src = reinterpret_cast<const char*>(p->data + btf::kOverflowData);
    if (out) out->Put(static_cast<int>(off), static_cast<int>(take), src);
    if (crc) *crc = Crc32(*crc, src, static_cast<size_t>(take));
    off += take;
    pg = static_cast<int64_t>(btf::Get64(p->data + btf::kOverflowNext));
    Unpin(p);
  }
  return BT_OK;
}

// Walks the chain by the count derived from len, as ReadChain does. If it fails midway, the pages
// before that point have already been released.
int BTreeImpl::FreeChain(int64_t first, uint32_t len, Error* e) {
  int chunk = btf::OverflowChunk(ps_);
  int64_t pages = std::max<int64_t>(1, (static_cast<int64_t>(len) + chunk - 1) / chunk);
  if (pages > LastPage(e)) {
    Corrupt(e, first, "overflow length beyond the file");
    return BT_FAILED;
  }
  int64_t pg = first;
  for (int64_t i = 0; i < pages && !e->Test(); i++) {
    int st = 0;
    BTPage* p = GetRaw(pg, false, &st, e);
    if (!p) return st;
    Node n{p->data, ps_};
    if (n.Kind() != btf::kOverflow || n.Pgno() != pg) {
      Unpin(p);
      Corrupt(e, pg, "not an overflow page");
      return BT_FAILED;
    }
    // The link is read while the page is still pinned, as the buffer may not be used after Unpin.
    int64_t next = static_cast<int64_t>(btf::Get64(p->data + btf::kOverflowNext));
    Unpin(p);
    ReleasePage(btf::kTreeData, pg, e);
    pg = next;
  }
  return e->Test() ? BT_FAILED : BT_OK;
}
