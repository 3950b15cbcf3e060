// Internals of a table file: the file object, its two trees (the data tree
// and the free-page tree) and the cursor that works on either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "btree/btformat.h"
#include "btree/btjournal.h"
#include "btree/btpage.h"
#include "btree/btree.h"
#include "support/osfile.h"

class BTreeImpl;

// The 8-byte key or data of the free-page tree: one signed 64-bit number,
// compared numerically.
class BTFreeData : public BTKey {
 public:
  explicit BTFreeData(int64_t v = 0) { Store(v); }
  int64_t Value() const { return static_cast<int64_t>(btf::Get64(b_)); }
  void Store(int64_t v) { btf::Put64(b_, static_cast<uint64_t>(v)); }
  int Length() const override { return 8; }
  bool Set(int copy, int length, const char* bytes) override;
  bool Reserve(int length) override;
  bool Put(int offset, int length, const char* bytes) override;
  bool Get(int offset, int length, char* out) const override;
  const char* Bytes() const override { return reinterpret_cast<const char*>(b_); }
  int Compare(const char* bytes, int length) const override;

 private:
  uint8_t b_[8];
};

// One level of a cursor's path: the pinned node, the entry index and where
// the position lies relative to it (internal levels always 0: the child of
// entry index was taken).
struct BTPathElem {
  BTPage* page = nullptr;
  int64_t pgno = 0;
  int index = 0;
  int rel = 0;  // 0 on the entry, 1 before it, 2 after it
  bool left = true, right = true;  // node on the tree's left / right edge
};

// A position in one tree, and the operations that change the tree through
// it. The path stays pinned between operations; Reset drops it.
class BTCursor {
 public:
  BTCursor(BTreeImpl* bt, int tree);
  ~BTCursor();
  BTCursor(const BTCursor&) = delete;
  BTCursor& operator=(const BTCursor&) = delete;

  void Reset();
  // Positions on key (rel 0), before the first greater entry (rel 1) or
  // after the last smaller one (rel 2). Without a key: before the first
  // entry (first) or after the last. 0, 1 or 15.
  int Find(const BTKey* key, bool first, Error* e);
  // Steps to the next (or previous) entry. 0, BT_NOTFOUND past the end
  // (the cursor is then reset), 1 or 15.
  int MoveNext(bool forward, Error* e);
  bool OnEntry() const;
  // Copies the current entry (rel 0). key may be null.
  int Retrieve(BTData* key, BTData* data, Error* e);
  // The current entry's key bytes (rel 0); valid until the next change.
  StrPtr CurrentKey() const;
  void SetAfter() { if (!path_.empty()) path_.back().rel = 2; }
  // Inserts after Find(key); *replaced tells an equal key was there.
  int Insert(const BTKey* key, BTData* data, bool* replaced, Error* e);
  // Removes the entry the cursor is on.
  int Remove(Error* e);
  bool SamePosition(const BTCursor& o) const;
  int Depth() const { return static_cast<int>(path_.size()); }
  // The page number of the leaf the cursor is in, 0 when unpositioned.
  int64_t LeafPage() const { return path_.empty() ? 0 : path_.back().pgno; }
  void Dump() const;

 private:
  int Descend(int64_t pgno, const BTKey* key, bool first, bool left, bool right, Error* e);
  // The separators that lead to the child the deepest path level points
  // at: the nearest separator at or left of it (lo) and right of it (hi) on
  // the way down; either is left null when there is none.
  void ChildBounds(StrPtr* lo, StrPtr* hi, bool* haveLo, bool* haveHi) const;
  int CheckLeftNeighbour(Error* e);
  bool FastFind(const BTKey* key);
  int DescendEdge(int64_t pgno, bool forward, bool left, bool right, Error* e);
  int InsertSplit(BTPathElem& leaf, int at, const uint8_t* entry, int size, int f, bool append,
                  BTPage* chain, Error* e);
  int InsertAtLevel(int level, BTPage* left, BTPage* right, Error* e);
  int ConvertRoot(BTPage* root, BTPage* left, BTPage* right, Error* e);
  int RemoveAtLevel(int level, int a, Error* e);
  int MergeInternal(int level, Error* e);
  int CollapseRoot(BTPage* root, Error* e);
  int SmallestKey(BTPage* page, std::string* out, Error* e);
  bool FollowAppend(int level, BTPage* right);
  // Releases the pages a change left behind and, unless keepPath (and the
  // change succeeded), drops the path.
  int Finish(int status, Error* e, bool keepPath = false);
  int Reorder(int level, Error* e);

  BTreeImpl* bt_;
  int tree_;
  std::vector<BTPathElem> path_;
  bool positioned_ = false;
  std::vector<int64_t> toRelease_;
  std::vector<uint8_t> scratch_;
};

class BTreeCursorImpl;

class BTreeImpl : public BTPageHooks {
 public:
  BTreeImpl();
  ~BTreeImpl() override;

  int Open(const StrPtr& path, const BTOpenParams& params, Error* e);
  void Close(Error* e);
  void Abandon(Error* e);
  int Lock(int mode, bool tryOnly, Error* e);
  int Unlock(Error* e);
  int Get(BTKey* key, BTData* data, Error* e);
  int Put(BTKey* key, BTData* data, Error* e);
  int Delete(BTKey* key, BTData* oldData, Error* e);
  int Commit(Error* e);
  int Refresh(bool relock, Error* e);
  int SetCaseOrder(int value, Error* e);
  int Check(BTKey* orderKey, BTCheckResult* result, Error* e);

  // BTPageHooks.
  int OnRead(int64_t pgno, uint8_t* buf) override;
  void BeforeWrite(int64_t pgno, Error* e) override;

  // Services of the trees.
  int PageSize() const { return ps_; }
  int64_t Root(int tree) const;
  // A node of tree, pinned and validated; null with *st 1 (reported) or 15.
  // Validated once per read from the file: the page layout (CheckNode) and,
  // in the data tree when a key order is set, its keys in order.
  BTPage* GetNode(int64_t pgno, int tree, int* st, Error* e);
  // The key order of the data tree, for the checks of the pages read; null
  // (the default) checks the page layout only. scratch is set to stored
  // keys; not owned, and must outlive the use of the file.
  void SetKeyOrder(BTKey* scratch) { order_ = scratch; }
  bool HasKeyOrder() const { return order_ != nullptr; }
  // Stored keys a and b of the data tree by the key order: negative when a
  // sorts before b. REQUIRES: HasKeyOrder().
  int CompareKeys(const char* a, int al, const char* b, int bl) {
    order_->Set(1, al, a);
    return order_->Compare(b, bl);
  }
  // Null when the keys of a data-tree node are in order (leaf keys rising,
  // separators rising from entry 1), else a reason (valid until the next
  // call). REQUIRES: HasKeyOrder() and a node that passed CheckNode.
  const char* KeyOrderProblem(const btf::Node& n);
  // Null when the keys of such a node lie within the separators that led to
  // it (lo and hi, either may be null: no bound), else a reason: leaf keys
  // lo <= k < hi, separators lo < s < hi (in a sound tree every subtree
  // holds a key, at or above its own separator). Only the first and the
  // last key are compared: the keys are in order already.
  const char* BoundsProblem(const btf::Node& n, const StrPtr* lo, const StrPtr* hi);
  // Any page, pinned; null with *st 1 (reported) or 15.
  BTPage* GetRaw(int64_t pgno, bool mayBeBeyond, int* st, Error* e);
  void Unpin(BTPage* p) { if (p) cache_->Release(p); }
  // Stamps a changed page with the change's generation and marks it dirty.
  bool Stamp(BTPage* p, Error* e);
  void Depend(BTPage* parent, BTPage* child) { cache_->AddDependency(parent, child); }
  // A newly allocated, formatted and stamped page of tree, pinned.
  BTPage* NewPage(int tree, uint16_t kind, Error* e);
  // Marks a page free and hands it to the free-page manager of tree.
  void ReleasePage(int tree, int64_t pgno, Error* e);
  // Reports a damaged file: "BTree is corrupt!" with the file and page.
  void Corrupt(Error* e, int64_t pgno, const char* reason);
  void Usage(Error* e, const char* diag);
  void SystemFail(Error* e, const char* diag);
  int64_t LastPage(Error* e);

  // Overflow chains.
  int WriteChain(const char* data, int len, int64_t* first, BTPage** firstPage, Error* e);
  int ReadChain(int64_t first, uint32_t len, BTData* out, uint32_t* crc, Error* e);
  int FreeChain(int64_t first, uint32_t len, Error* e);

  bool ChecksumKept() const { return btf::Get32(meta_->data + btf::kMetaFlags) & 1; }
  void AddChecksum(uint32_t c) { pendingCrc_ ^= c; }
  int FreePct() const { return params_.freePct; }
  bool ReorderThresholds(int* misorder, int* occup) const {
    *misorder = params_.reorgMisorder;
    *occup = params_.reorgOccup;
    return *misorder >= 0 && *occup >= 0;
  }
  BTStats& Stats() { return stats_; }
  const StrPtr& Path() const { return path_; }
  bool IsOpen() const { return open_; }
  int CaseOrder() const { return open_ ? static_cast<int>(btf::Get32(meta_->data + btf::kMetaCaseOrder)) : 0; }
  int LockMode() const { return lockMode_; }
  uint64_t Generation() const { return committedGen_; }
  BTPageCache* Cache() { return cache_.get(); }
  BTPageFile* PageFile() { return pf_.get(); }

  void Register(BTreeCursorImpl* h) { handles_.push_back(h); }
  void Unregister(BTreeCursorImpl* h);
  int CheckUsable(Error* e);

  // Free-page managers.
  int64_t TreeAlloc(int count, int64_t near, Error* e);
  void TreeFree(int64_t first, int count, Error* e);
  int64_t AppendAlloc(int count, Error* e);
  int64_t AllocPages(int count, int64_t near, Error* e);
  // Histogram of free pages over ten tenths of the file.
  void FreeHistogram(int64_t total, int64_t buckets[10], Error* e);
  // The free runs as (last page, length), in order.
  std::vector<std::pair<int64_t, int64_t>> FreeRunList(Error* e);

 private:
  // Close (commit true: the pending change is committed first) and
  // Abandon (commit false).
  void CloseFile(bool commit, Error* e);
  void RollBack(Error* e);
  int OpenExisting(Error* e);
  int Classify(const uint8_t* meta, int64_t n, Error* e);
  int CreateFile(Error* e);
  int AbandonCreate();
  int Setup(int ps, Error* e);
  int ReloadMeta(Error* e);
  bool MetaFits(Error* e);
  bool Begin(Error* e);
  void ResetCursors();
  void NotifyChange();
  int SeekLE(int64_t x, Error* e);
  int SeekGE(int64_t x, Error* e);
  int FreeEntry(int64_t* last, int64_t* len, Error* e);
  int SetFreeLength(int64_t last, int64_t len, Error* e);
  int EnsureFreeRoot(Error* e);
  int ApplyDelayedFrees(Error* e);

  friend class BTCursor;
  friend class BTreeChecker;
  friend class BTreeCursorImpl;

  StrBuf path_;
  BTOpenParams params_;
  bool open_ = false;
  bool readOnly_ = true;
  OsFile file_;
  std::unique_ptr<BTPageFile> pf_;
  std::unique_ptr<BTPageCache> cache_;
  std::unique_ptr<BTJournal> journal_;
  BTPage* meta_ = nullptr;
  int ps_ = 0;
  int lockMode_ = BT_LOCK_NONE;
  int status_ = 0;  // sticky failure status of the file (1 corrupt)
  uint64_t committedGen_ = 0;
  bool changing_ = false;
  uint64_t newGen_ = 0;
  uint32_t pendingCrc_ = 0;
  uint32_t threadId_ = 0;
  std::vector<int64_t> delayed_;
  std::unique_ptr<BTCursor> main_;
  std::unique_ptr<BTCursor> free_;
  std::vector<BTreeCursorImpl*> handles_;
  BTStats stats_;
  BTKey* order_ = nullptr;
  char reason_[120] = {};
};
