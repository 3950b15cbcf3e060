// The table-file object: open and recognise a file, create a new one, locks,
// the change protocol (generations, meta page last), get/put/delete and the
// cursor handles.
#include "btree/btree.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>


#include <algorithm>
#include <cstdio>
#include <cstring>

#include "btree/btimpl.h"
#include "btree/msgbtree.h"
#include "support/beneath.h"
#include "support/crc32.h"
#include "support/debug.h"
#include "support/tunables.h"

using btf::Node;

namespace {
// How much of a bulk-written table is written before its pages are sent
// on to the disk (see OsFile::WriteBehind).
constexpr size_t kWriteBehindBytes = 8 << 20;
}  // namespace

// ---------------------------------------------------------------------------
// Cursor handles.

class BTreeCursorImpl : public BTreeCursor {
 public:
  BTreeCursorImpl(BTreeImpl* bt, bool physical) : bt_(bt), physical_(physical), cur_(bt, btf::kTreeData) {
    bt_->Register(this);
  }
  ~BTreeCursorImpl() override {
    Drop();
    bt_->Unregister(this);
  }

  int Rewind(Error* e) override;
  int Seek(const BTKey* key, Error* e) override;
  int Next(BTData* key, BTData* data, Error* e) override;
  void CheckWholeTable(bool on) override {
    checkWhole_ = on;
    whole_ = false;  // only a walk begun by a later Rewind counts
  }
  int64_t Page() const override { return physical_ ? page_ : cur_.LeafPage(); }

  // The tree changed through another cursor.
  void MarkStale() { Drop(); stale_ = true; }
  void Drop() {
    cur_.Reset();
    bt_->Unpin(leaf_);
    leaf_ = nullptr;
  }
  bool OnSameEntry(const BTCursor& c) const { return !physical_ && !stale_ && cur_.SamePosition(c); }

 private:
  int NextPhysical(BTData* key, BTData* data, Error* e);
  // Adds the entry just returned to the walk's checksum.
  void Sum(const BTData* key, const BTData* data);
  // At the end of a whole walk: the sum against the meta page's checksum.
  int EndOfWalk(Error* e);

  BTreeImpl* bt_;
  bool physical_;
  BTCursor cur_;
  bool stale_ = true;
  bool atEnd_ = false;
  // Physical order: the leaf being read and the last entry returned.
  BTPage* leaf_ = nullptr;
  int64_t page_ = 0;
  int index_ = -1;
  // Whole-table check: enabled, walk begun by Rewind and not sought since,
  // the XOR of the entries' CRC-32 so far, and scratch for a caller that
  // does not want the key or the data.
  bool checkWhole_ = false;
  bool whole_ = false;
  uint32_t crc_ = 0;
  BTBytes scratchKey_, scratchData_;
};

void BTreeCursorImpl::Sum(const BTData* key, const BTData* data) {
  uint32_t c = Crc32(0, key->Bytes(), static_cast<size_t>(key->Length()));
  crc_ ^= Crc32(c, data->Bytes(), static_cast<size_t>(data->Length()));
}

int BTreeCursorImpl::EndOfWalk(Error* e) {
  bool counted = whole_;
  whole_ = false;
  if (!counted || !bt_->ChecksumKept() || bt_->LockMode() < BT_LOCK_READ) return BT_NOTFOUND;
  // Changes of this unit of work are not in the meta page yet.
  uint32_t stored = btf::Get32(bt_->meta_->data + btf::kMetaChecksum) ^ bt_->pendingCrc_;
  if (crc_ == stored) return BT_NOTFOUND;
  char reason[160];
  std::snprintf(reason, sizeof reason,
                "table checksum %08x of the records read differs from the meta page's %08x", crc_, stored);
  bt_->Corrupt(e, 0, reason);
  return BT_FAILED;
}

int BTreeCursorImpl::Rewind(Error* e) {
  if (bt_->CheckUsable(e) != BT_OK) return BT_FAILED;
  Drop();
  stale_ = atEnd_ = false;
  page_ = 0;
  index_ = -1;
  whole_ = checkWhole_;
  crc_ = 0;
  if (physical_) return BT_OK;
  return cur_.Find(nullptr, true, e);
}

int BTreeCursorImpl::Seek(const BTKey* key, Error* e) {
  if (bt_->CheckUsable(e) != BT_OK) return BT_FAILED;
  if (physical_) {
    bt_->SystemFail(e, nullptr);
    return BT_FAILED;
  }
  // Seeks of a scan that probes in key order mostly land in the leaf the
  // cursor is on: the path is kept (and Find checks that leaf first) unless
  // the tree changed since it was taken.
  if (stale_) Drop();
  stale_ = atEnd_ = false;
  whole_ = false;
  return cur_.Find(key, false, e);
}

int BTreeCursorImpl::Next(BTData* key, BTData* data, Error* e) {
  if (bt_->CheckUsable(e) != BT_OK) return BT_FAILED;
  if (stale_) {
    bt_->Usage(e, nullptr);
    return BT_FAILED;
  }
  if (atEnd_) return BT_NOTFOUND;
  if (whole_) {
    if (!key) key = &scratchKey_;
    if (!data) data = &scratchData_;
  }
  int st = 0;
  if (physical_) {
    st = NextPhysical(key, data, e);
  } else {
    st = cur_.MoveNext(true, e);
    if (st == BT_NOTFOUND) atEnd_ = true;
    if (st == BT_OK) {
      st = cur_.Retrieve(key, data, e);
      cur_.SetAfter();
    }
  }
  if (st == BT_OK && whole_) Sum(key, data);
  if (st == BT_NOTFOUND) return EndOfWalk(e);
  if (st != BT_OK) whole_ = false;
  return st;
}

// Leaf pages in page order; pages that are not leaves of the data tree, or
// that are too new, are skipped.
int BTreeCursorImpl::NextPhysical(BTData* key, BTData* data, Error* e) {
  int ps = bt_->PageSize();
  for (;;) {
    if (leaf_) {
      Node n{leaf_->data, ps};
      if (++index_ < n.Count()) {
        if (key) key->Set(1, n.LKeySize(index_), n.LKey(index_));
        if (!data) return BT_OK;
        if (n.LFlags(index_) & 1) {
          const uint8_t* tag = reinterpret_cast<const uint8_t*>(n.LData(index_));
          return bt_->ReadChain(static_cast<int64_t>(btf::Get64(tag)), btf::Get32(tag + 8), data, nullptr, e);
        }
        data->Set(1, n.LDataSize(index_), n.LData(index_));
        return BT_OK;
      }
      bt_->Unpin(leaf_);
      leaf_ = nullptr;
    }
    if (++page_ > bt_->LastPage(e)) {
      atEnd_ = true;
      return e->Test() ? BT_FAILED : BT_NOTFOUND;
    }
    int st = 0;
    BTPage* p = bt_->GetRaw(page_, false, &st, e);
    if (!p) {
      if (st == BT_TOONEW) {
        whole_ = false;  // an entry may be missing from the sum
        continue;
      }
      return st;
    }
    Node n{p->data, ps};
    if (n.Kind() != btf::kLeaf || (n.Tree() != 0 && n.Tree() != btf::kTreeData) || n.Pgno() != page_) {
      bt_->Unpin(p);
      continue;
    }
    const char* why = btf::CheckNode(n);
    if (!why && bt_->HasKeyOrder()) why = bt_->KeyOrderProblem(n);
    if (why) {
      bt_->Unpin(p);
      bt_->Corrupt(e, page_, why);
      return BT_FAILED;
    }
    leaf_ = p;
    index_ = -1;
  }
}

// ---------------------------------------------------------------------------
// Errors.

void BTreeImpl::Corrupt(Error* e, int64_t pgno, const char* reason) {
  if (DebugLevel(DT_DB) >= 1) DebugPrintf("corrupt: %s page %lld: %s\n", path_.Text(), (long long)pgno, reason);
  status_ = BT_FAILED;
  if (e->Contains(MsgBTree::Corrupt)) return;
  e->Add(MsgBTree::CorruptAt) << path_ << static_cast<long long>(pgno) << reason;
  e->Add(MsgBTree::Corrupt);
}

void BTreeImpl::Usage(Error* e, const char* diag) {
  if (diag) DebugPrintf("%s", diag);
  e->Add(MsgBTree::Usage);
}

void BTreeImpl::SystemFail(Error* e, const char* diag) {
  if (diag) DebugPrintf("%s", diag);
  e->Add(MsgBTree::System);
}

int BTreeImpl::CheckUsable(Error* e) {
  if (e->Test()) return BT_FAILED;
  if (!open_) {
    e->Add(MsgBTree::Usage);
    return BT_FAILED;
  }
  if (status_) {
    // The failure that made the file unusable, until it is reopened.
    e->Add(status_ == BT_FAILED ? MsgBTree::Corrupt : status_ == 4 ? MsgBTree::Alloc : MsgBTree::System);
    return BT_FAILED;
  }
  return BT_OK;
}

// ---------------------------------------------------------------------------
// Pages.

BTreeImpl::BTreeImpl() { threadId_ = static_cast<uint32_t>(::syscall(SYS_gettid)); }

BTreeImpl::~BTreeImpl() {
  if (!open_) return;
  Error e;
  Close(&e);
  if (e.Test()) DebugPrintf("Error during dirty btree destructor!\n");
}

void BTreeImpl::Unregister(BTreeCursorImpl* h) {
  handles_.erase(std::remove(handles_.begin(), handles_.end(), h), handles_.end());
}

int64_t BTreeImpl::Root(int tree) const {
  if (tree == btf::kTreeData) return 1;
  return static_cast<int64_t>(btf::Get64(meta_->data + btf::kMetaFreeRoot));
}

int64_t BTreeImpl::LastPage(Error* e) {
  int64_t last = static_cast<int64_t>(btf::Get64(meta_->data + btf::kMetaLastPage));
  if (last > 0) return last;
  return cache_->NumPages(e) - 1;
}

// Validation of every page read, other than page 0 and pages never formatted.
int BTreeImpl::OnRead(int64_t pgno, uint8_t* buf) {
  if (pgno == 0 || btf::Get64(buf + btf::kHdrPgno) == 0) return BTR_OK;
  uint64_t gen = btf::Get64(buf + btf::kHdrGen), trailer = btf::Get64(buf + ps_ - 8);
  if (gen != trailer) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("generation number mismatch %lld %lld\n", (long long)gen, (long long)trailer);
    return BTR_TORN;
  }
  uint64_t limit = changing_ ? newGen_ : committedGen_;
  if (gen > limit) {
    if (DebugLevel(DT_DB) >= 1)
      DebugPrintf("page %lld gen %lld newer than meta gen %lld\n", (long long)pgno, (long long)gen, (long long)limit);
    return BTR_TOONEW;
  }
  return BTR_OK;
}

void BTreeImpl::BeforeWrite(int64_t pgno, Error* e) {
  if (readOnly_) {
    // A read-only table file is never written.
    SystemFail(e, "write to a read-only table file\n");
    return;
  }
  if (!changing_) return;
  // The old image must be durable before the page is overwritten in place.
  journal_->Save(&file_, pgno, e);
  journal_->Sync(e);
}

BTPage* BTreeImpl::GetRaw(int64_t pgno, bool mayBeBeyond, int* st, Error* e) {
  *st = BT_OK;
  if (e->Test()) { *st = BT_FAILED; return nullptr; }
  int64_t last = LastPage(e);
  if (pgno <= 0 || (pgno > last && !mayBeBeyond)) {
    *st = BT_FAILED;
    Corrupt(e, pgno, "page number beyond the last page");
    return nullptr;
  }
  int rs = 0;
  BTPage* p = cache_->Get(pgno, &rs, mayBeBeyond, e);
  if (p) return p;
  if (rs == BTR_TOONEW) { *st = BT_TOONEW; return nullptr; }
  *st = BT_FAILED;
  if (rs == BTR_ALLOC) { status_ = 4; e->Add(MsgBTree::Alloc); return nullptr; }
  if (!e->Test() || rs == BTR_TORN || rs == BTR_SHORT || rs == BTR_EOF)
    Corrupt(e, pgno, rs == BTR_TORN ? "torn page (header and trailer generations differ)"
                     : rs == BTR_SHORT ? "short page" : rs == BTR_EOF ? "page beyond the end of the file"
                     : "unreadable page");
  return nullptr;
}

BTPage* BTreeImpl::GetNode(int64_t pgno, int tree, int* st, Error* e) {
  BTPage* p = GetRaw(pgno, false, st, e);
  if (!p || p->checked) return p;
  Node n{p->data, ps_};
  const char* why = nullptr;
  if (n.Pgno() != pgno) why = "page number in the header differs";
  else if (n.Kind() != btf::kLeaf && n.Kind() != btf::kInternal) {
    DebugPrintf("page format problem a: pg %lld hdr pg %lld flags %x lower %d upper %d\n", (long long)pgno,
                (long long)n.Pgno(), n.Kind(), n.Lower(), n.Upper());
    DebugPrintf("generation on page %lld, from meta %lld\n", (long long)n.Gen(), (long long)committedGen_);
    why = "page is not a tree node";
  } else {
    why = btf::CheckNode(n);
    if (!why && tree == btf::kTreeData && order_) why = KeyOrderProblem(n);
  }
  if (why) {
    Unpin(p);
    *st = BT_FAILED;
    Corrupt(e, pgno, why);
    return nullptr;
  }
  if (n.Tree() == 0) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("Read page %lld wrong tree %d should be %d fixing\n", (long long)pgno, 0, tree);
    p->data[btf::kHdrTree] = static_cast<uint8_t>(tree);
  } else if (n.Tree() != tree && DebugLevel(DT_DB) >= 1) {
    DebugPrintf("Read page %lld wrong tree %d should be %d\n", (long long)pgno, n.Tree(), tree);
  }
  p->checked = true;
  return p;
}

const char* BTreeImpl::KeyOrderProblem(const Node& n) {
  bool leaf = n.IsLeaf();
  for (int i = leaf ? 1 : 2; i < n.Count(); i++) {
    if (CompareKeys(n.Key(i - 1), n.KeySize(i - 1), n.Key(i), n.KeySize(i)) < 0) continue;
    std::snprintf(reason_, sizeof reason_, leaf ? "entry %d out of key order" : "separator %d out of order", i);
    return reason_;
  }
  return nullptr;
}

const char* BTreeImpl::BoundsProblem(const Node& n, const StrPtr* lo, const StrPtr* hi) {
  bool leaf = n.IsLeaf();
  int first = leaf ? 0 : 1, last = n.Count() - 1;
  if (last < first) return nullptr;
  int loCmp = lo ? CompareKeys(lo->Text(), static_cast<int>(lo->Length()), n.Key(first), n.KeySize(first)) : -1;
  if (loCmp > 0 || (!leaf && loCmp == 0)) {
    std::snprintf(reason_, sizeof reason_, "%s %d below its parent's separator", leaf ? "entry" : "separator", first);
    return reason_;
  }
  if (hi && CompareKeys(hi->Text(), static_cast<int>(hi->Length()), n.Key(last), n.KeySize(last)) <= 0) {
    std::snprintf(reason_, sizeof reason_, "%s %d not below the next separator", leaf ? "entry" : "separator", last);
    return reason_;
  }
  return nullptr;
}

// Begin of a change: the next generation, writer tracking, and the meta page
// written at once with the writer recorded.
bool BTreeImpl::Begin(Error* e) {
  if (readOnly_ || !pf_->Exclusive()) {
    e->Add(MsgBTree::Usage);
    return false;
  }
  int64_t size = file_.Size(e);
  if (size < 0) return false;
  journal_->Begin(size, committedGen_);
  newGen_ = committedGen_ + 1;
  changing_ = true;
  uint8_t* m = meta_->data;
  uint32_t writer = btf::Get32(m + btf::kMetaWriter);
  if (writer == btf::kWriterOff) return true;
  if (writer != 0) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf(">>>> BAD LOCK RELEASE by %d <<<<<\n", static_cast<int>(writer));
    btf::Put32(m + btf::kMetaBadReleases, btf::Get32(m + btf::kMetaBadReleases) + 1);
  }
  btf::Put32(m + btf::kMetaWriter, threadId_);
  cache_->MarkDirty(meta_);
  return cache_->Flush(meta_, e);
}

bool BTreeImpl::Stamp(BTPage* p, Error* e) {
  if (!changing_ && !Begin(e)) return false;
  if (p->pgno != 0) {
    btf::Put64(p->data + btf::kHdrGen, newGen_);
    btf::Put64(p->data + ps_ - 8, newGen_);
  }
  cache_->MarkDirty(p);
  return true;
}

// ---------------------------------------------------------------------------
// Open, create, close.

int BTreeImpl::Open(const StrPtr& path, const BTOpenParams& params, Error* e) {
  if (e->Test()) return BT_FAILED;
  if (open_) Close(e);
  path_.Set(path);
  params_ = params;
  status_ = 0;
  if ((params.fileFlags & 3) != 0 && (params.fileFlags & 3) != 2) {
    DebugPrintf("file_flags bad value 0x%x\n", params.fileFlags);
    e->Add(MsgBTree::Usage);
    return BT_FAILED;
  }
  if (!(params.tableFlags & BT_TABLE)) {
    DebugPrintf("btree_flags bad value 0x%x\n", params.tableFlags);
    e->Add(MsgBTree::Usage);
    return BT_FAILED;
  }
  readOnly_ = (params.fileFlags & 3) == 0;
  bool create = !readOnly_ && (params.fileFlags & BT_FILE_CREATE);
  file_.Open(path, !readOnly_, create, e);
  if (e->Test()) {
    e->Add(MsgBTree::OpenFailed);
    return BT_FAILED;
  }
  // A table written whole and synced at its close (a new root being
  // filled) has its pages sent to the disk as it grows: the close then
  // waits for the last few megabytes instead of the whole file.
  if (!readOnly_ && params.syncOnClose && !Tune("dbopen.nofsync")) file_.WriteBehind(kWriteBehindBytes);
  int st = OpenExisting(e);
  if (st != BT_OK) {
    meta_ = nullptr;
    cache_.reset();
    pf_.reset();
    file_.Close();
    return BT_FAILED;
  }
  open_ = true;
  return BT_OK;
}

// Recognises page 0 by its magic (the table in btformat.h's terms):
// 0 accepted, else the failure is reported.
int BTreeImpl::Classify(const uint8_t* m, int64_t n, Error* e) {
  uint32_t magic = btf::Get32(m), version = btf::Get32(m + 4);
  if (n >= btf::kMetaSize && magic == btf::kMagic) {
    if (version <= 1) return BT_OK;
    e->Add(MsgBTree::LaterVersion);
    return BT_FAILED;
  }
  if (n >= btf::kMetaSize && magic == btf::kMagicSwapped && (version == 0 || version == 0x01000000)) {
    // Files of the other byte order are refused rather than converted.
    e->Add(MsgBTree::OtherByteOrder) << path_;
    e->Add(MsgBTree::Variation);
    return BT_FAILED;
  }
  if (n >= 8 && (magic == 0xEDB6 || magic == 0x53162)) {
    e->Add(MsgBTree::OlderServer) << path_;
    return BT_FAILED;
  }
  if (n >= 8 && magic >= 0xEE00 && magic <= 0xEE09) {
    e->Add(MsgBTree::NewerServer) << path_;
    return BT_FAILED;
  }
  return -1;  // unrecognised
}

int BTreeImpl::OpenExisting(Error* e) {
  uint8_t m[btf::kMetaSize] = {};
  if (!readOnly_ && ::access(BTJournal::SidePath(path_).Text(), F_OK) == 0) {
    // An interrupted change: put the old pages back under the exclusive lock.
    if (file_.Lock(OsFile::LOCK_EXCLUSIVE_WAIT, e) != 0) return BT_FAILED;
    BTJournal::Recover(path_, &file_, e);
    file_.Lock(OsFile::LOCK_UNLOCK, e);
    if (e->Test()) return BT_FAILED;
  }
  int64_t n = file_.ReadAt(0, m, sizeof m, e);
  if (n < 0) return BT_FAILED;
  if (n == 0 && !readOnly_) return CreateFile(e);
  int c = Classify(m, n, e);
  if (c == -1) {
    // Perhaps another process is creating the file: look again under the lock.
    bool excl = !readOnly_;
    if (file_.Lock(excl ? OsFile::LOCK_EXCLUSIVE_WAIT : OsFile::LOCK_SHARED_WAIT, e) != 0) return BT_FAILED;
    std::memset(m, 0, sizeof m);
    n = file_.ReadAt(0, m, sizeof m, e);
    file_.Lock(OsFile::LOCK_UNLOCK, e);
    if (e->Test()) return BT_FAILED;
    if (n == 0 && !readOnly_) return CreateFile(e);
    c = Classify(m, n, e);
  }
  if (c == -1) {
    Corrupt(e, 0, n == 0 ? "empty file" : "unrecognised meta page");
    return BT_FAILED;
  }
  if (c != BT_OK) return BT_FAILED;
  uint32_t ps = btf::Get32(m + btf::kMetaPageSize);
  if (ps > 65536) {
    e->Add(MsgBTree::Variation);
    return BT_FAILED;
  }
  if (ps < 1024 || ps % 512) {
    if (ps > 32768) e->Add(MsgBTree::Variation);
    else Corrupt(e, 0, "bad page size");
    return BT_FAILED;
  }
  return Setup(static_cast<int>(ps), e);
}

// A committed file holds every page up to the meta page's last page, and its
// free root lies among them; anything else is damage (and would let a
// damaged length or reference reach past the file).
bool BTreeImpl::MetaFits(Error* e) {
  int64_t pages = cache_->NumPages(e);
  if (pages < 0) return false;
  const uint8_t* m = meta_->data;
  int64_t last = static_cast<int64_t>(btf::Get64(m + btf::kMetaLastPage));
  int64_t freeRoot = static_cast<int64_t>(btf::Get64(m + btf::kMetaFreeRoot));
  if (pages < 2 || last < 0 || last > pages - 1) {
    Corrupt(e, 0, "last page beyond the end of the file");
    return false;
  }
  if (freeRoot < 0 || freeRoot == 1 || freeRoot > LastPage(e)) {
    Corrupt(e, 0, "free root outside the file");
    return false;
  }
  return true;
}

// Builds the page file and cache for the file's page size (the cache keeps
// its byte budget) and pins the meta page.
int BTreeImpl::Setup(int ps, Error* e) {
  ps_ = ps;
  pf_ = std::make_unique<BTPageFile>(&file_, ps, this);
  int64_t buffers = std::max<int64_t>(8, params_.cacheBytes / ps);
  cache_ = std::make_unique<BTPageCache>(pf_.get(), ps, static_cast<int>(std::min<int64_t>(buffers, 1 << 24)));
  journal_ = std::make_unique<BTJournal>(path_, ps, !Tune("dbopen.nofsync") && !params_.syncOnClose);
  int rs = 0;
  meta_ = cache_->Get(0, &rs, false, e);
  if (!meta_) {
    if (!e->Test()) Corrupt(e, 0, "unreadable meta page");
    return BT_FAILED;
  }
  committedGen_ = btf::Get64(meta_->data + btf::kMetaGeneration);
  if (!MetaFits(e)) return BT_FAILED;
  main_ = std::make_unique<BTCursor>(this, btf::kTreeData);
  free_ = std::make_unique<BTCursor>(this, btf::kTreeFree);
  changing_ = false;
  pendingCrc_ = 0;
  delayed_.clear();
  return BT_OK;
}

// A new table file: a meta page and an empty root leaf at page 1, both of
// generation 1, page 1 written first.
int BTreeImpl::CreateFile(Error* e) {
  if (file_.Lock(OsFile::LOCK_EXCLUSIVE_WAIT, e) != 0) return BT_FAILED;
  uint8_t probe[btf::kMetaSize];
  int64_t n = file_.ReadAt(0, probe, sizeof probe, e);
  if (n != 0) {
    file_.Lock(OsFile::LOCK_UNLOCK, e);
    if (e->Test()) return BT_FAILED;
    return OpenExisting(e);  // another process created it meanwhile
  }
  int ps = params_.pageSize;
  if (ps < 1024 || ps > 65536 || ps % 512) ps = 8192;
  mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(file_.Fd(), static_cast<mode_t>(params_.permissions) & ~mask);
  // The meta page and the empty root leaf go in one write: a process
  // killed while it creates the file leaves it empty (made again by the
  // next writer) or whole, never a leaf without its meta page, which
  // would read as a damaged table.
  std::vector<uint8_t> pages(2 * static_cast<size_t>(ps), 0);
  uint8_t* leaf = pages.data() + ps;
  btf::Format(leaf, ps, 1, btf::kLeaf, btf::kTreeData);
  btf::Put64(leaf + btf::kHdrGen, 1);
  btf::Put64(leaf + ps - 8, 1);
  uint8_t* m = pages.data();
  btf::Put32(m + btf::kMetaMagic, btf::kMagic);
  btf::Put32(m + btf::kMetaVersion, btf::kVersion);
  btf::Put32(m + btf::kMetaPageSize, static_cast<uint32_t>(ps));
  btf::Put64(m + btf::kMetaGeneration, 1);
  btf::Put32(m + btf::kMetaFlags, 1);
  btf::Put32(m + btf::kMetaWriter, (params_.tableFlags & BT_NOWRITER) ? btf::kWriterOff : 0);
  file_.WriteAt(0, pages.data(), pages.size(), e);
  if (!e->Test() && !Tune("dbopen.nofsync") && !params_.syncOnClose) file_.Sync(e);
  if (e->Test()) return AbandonCreate();
  file_.Lock(OsFile::LOCK_UNLOCK, e);
  if (e->Test()) return BT_FAILED;
  return Setup(ps, e);
}

// A new table file that could not be written whole (a full disk, say) is
// not left half formatted, which would read as a damaged table: it goes
// again, still under the exclusive lock taken while it was found empty, so
// the root simply lacks the table. The caller's error keeps the report.
int BTreeImpl::AbandonCreate() {
  Error ignore;
  file_.Truncate(0, &ignore);
  WriteUnlink(path_.Text());
  file_.Lock(OsFile::LOCK_UNLOCK, &ignore);
  return BT_FAILED;
}

void BTreeImpl::Close(Error* e) { CloseFile(true, e); }

void BTreeImpl::Abandon(Error* e) { CloseFile(false, e); }

void BTreeImpl::CloseFile(bool commit, Error* e) {
  if (!open_) return;
  for (BTreeCursorImpl* h : handles_) h->Drop();
  if (commit && changing_ && !status_) Commit(e);
  RollBack(e);
  main_.reset();
  free_.reset();
  if (lockMode_ >= BT_LOCK_READ) pf_->Unlock(e);
  lockMode_ = BT_LOCK_NONE;
  if (!Tune("dbopen.nofsync") && !readOnly_) file_.Sync(e);
  meta_ = nullptr;
  cache_.reset();
  pf_.reset();
  journal_.reset();
  file_.Close();
  open_ = false;
  changing_ = false;
}

// ---------------------------------------------------------------------------
// Locks, commit, refresh.

void BTreeImpl::ResetCursors() {
  if (main_) main_->Reset();
  if (free_) free_->Reset();
  for (BTreeCursorImpl* h : handles_) h->MarkStale();
}

// Reads the meta page again; the cache is dropped when another writer has
// committed since (or is in the middle of a change).
int BTreeImpl::ReloadMeta(Error* e) {
  uint8_t m[btf::kMetaSize];
  if (file_.ReadAt(0, m, sizeof m, e) < static_cast<int64_t>(sizeof m)) {
    if (!e->Test()) Corrupt(e, 0, "meta page unreadable");
    return BT_FAILED;
  }
  if (btf::Get32(m) != btf::kMagic || btf::Get32(m + btf::kMetaPageSize) != static_cast<uint32_t>(ps_)) {
    Corrupt(e, 0, "meta page changed its magic or page size");
    return BT_FAILED;
  }
  uint32_t writer = btf::Get32(m + btf::kMetaWriter);
  bool busy = writer != 0 && writer != btf::kWriterOff && writer != threadId_;
  if (busy && DebugLevel(DT_DB) >= 1) DebugPrintf(">>> Locked Pid %d - invalidating cache\n", static_cast<int>(writer));
  if (busy || btf::Get64(m + btf::kMetaGeneration) != committedGen_) {
    ResetCursors();
    cache_->Invalidate(true);
  }
  cache_->ForgetSize();
  std::memcpy(meta_->data, m, sizeof m);
  committedGen_ = btf::Get64(m + btf::kMetaGeneration);
  return MetaFits(e) ? BT_OK : BT_FAILED;
}

int BTreeImpl::Lock(int mode, bool tryOnly, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  if (lockMode_ != BT_LOCK_NONE) {
    e->Add(MsgBTree::Usage);
    return BT_FAILED;
  }
  if (mode == BT_LOCK_WRITE && readOnly_) return BT_READONLY;
  if (mode == BT_LOCK_PEEK) {
    if (DebugLevel(DT_PEEK) >= 3) DebugPrintf("Peeking at '%s'\n", path_.Text());
  } else if (mode == BT_LOCK_READ || mode == BT_LOCK_WRITE) {
    int r = pf_->Lock(mode == BT_LOCK_WRITE, tryOnly, e);
    if (r != 0) return r;
    if (mode == BT_LOCK_WRITE && BTJournal::Recover(path_, &file_, e)) {
      ResetCursors();
      cache_->Invalidate(true);
    }
  } else {
    e->Add(MsgBTree::Usage);
    return BT_FAILED;
  }
  lockMode_ = mode;
  if (ReloadMeta(e) != BT_OK) {
    Unlock(e);
    return BT_FAILED;
  }
  return BT_OK;
}

// A change that was not committed (abandoned, or it failed half way): its
// overwritten pages go back now, under the write lock still held, so the
// file is left at its last commit, with no writer recorded and no rollback
// copy beside it.
void BTreeImpl::RollBack(Error* e) {
  if (!changing_ || lockMode_ != BT_LOCK_WRITE) return;
  Error re;
  BTJournal::Recover(path_, &file_, &re);
  if (re.Test()) e->Append(re);
  changing_ = false;
  ResetCursors();
  if (cache_) cache_->Invalidate(false);
}

int BTreeImpl::Unlock(Error* e) {
  int st = BT_OK;
  // A file whose change failed is not committed again but rolled back; so
  // is a change whose commit fails now: the lock is never released in the
  // middle of a change.
  if (changing_ && status_) RollBack(e);
  if (changing_) st = Commit(e);
  if (changing_) RollBack(e);
  if (lockMode_ >= BT_LOCK_READ) pf_->Unlock(e);
  else if (lockMode_ == BT_LOCK_NONE) DebugPrintf("Unlocking unlocked file\n");
  lockMode_ = BT_LOCK_NONE;
  return e->Test() ? BT_FAILED : st;
}

int BTreeImpl::Commit(Error* e) {
  if (e->Test()) return BT_FAILED;
  if (!open_ || !changing_) return BT_OK;
  if (ApplyDelayedFrees(e) != BT_OK) {
    if (!status_) status_ = 7;
    return BT_FAILED;
  }
  uint8_t* m = meta_->data;
  if (ChecksumKept()) btf::Put32(m + btf::kMetaChecksum, btf::Get32(m + btf::kMetaChecksum) ^ pendingCrc_);
  pendingCrc_ = 0;
  btf::Put64(m + btf::kMetaGeneration, newGen_);
  if (btf::Get32(m + btf::kMetaWriter) != btf::kWriterOff) btf::Put32(m + btf::kMetaWriter, 0);
  cache_->MarkDirty(meta_);
  // Old images of every page about to be overwritten, made durable at once.
  cache_->ForEachDirty([&](BTPage* p) { journal_->Save(&file_, p->pgno, e); });
  journal_->Sync(e);
  int st = e->Test() ? BT_FAILED : cache_->FlushAll(false, e);
  if (st == 8) return BT_NOTLOCKED;
  if (st == BT_OK) journal_->End(&file_, e);
  if (st != BT_OK || e->Test()) {
    // Half written: only a reopen (which rolls the change back) may go on.
    if (!status_) status_ = 7;
    return BT_FAILED;
  }
  committedGen_ = newGen_;
  changing_ = false;
  return BT_OK;
}

int BTreeImpl::Refresh(bool relock, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  uint64_t old = committedGen_;
  ResetCursors();
  if (changing_) {
    // Only a reader refreshes; a writer's own change is never too new.
    e->Add(MsgBTree::Usage);
    return BT_FAILED;
  }
  cache_->Invalidate(true);
  int mode = lockMode_;
  if (relock && mode >= BT_LOCK_READ) {
    pf_->Unlock(e);
    lockMode_ = BT_LOCK_NONE;
    int r = Lock(mode, false, e);
    if (r != BT_OK) return r;
  } else if (ReloadMeta(e) != BT_OK) {
    return BT_FAILED;
  }
  if (committedGen_ == old) {
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("reread fails to advance generation %lld\n", (long long)old);
    return BT_TOONEW;
  }
  return BT_OK;
}

// ---------------------------------------------------------------------------
// Record operations.

int BTreeImpl::Get(BTKey* key, BTData* data, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  int st = main_->Find(key, false, e);
  if (st != BT_OK) return st;
  if (!main_->OnEntry()) return BT_NOTFOUND;
  return main_->Retrieve(key->WantsStoredKey() ? key : nullptr, data, e);
}

void BTreeImpl::NotifyChange() {
  for (BTreeCursorImpl* h : handles_) h->MarkStale();
}

int BTreeImpl::Put(BTKey* key, BTData* data, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  if (readOnly_) return BT_READONLY;
  if (lockMode_ != BT_LOCK_WRITE) return BT_NOTLOCKED;
  if (key->Length() > btf::MaxKey(ps_)) return BT_KEYTOOLONG;
  int st = main_->Find(key, false, e);
  if (st != BT_OK) return st;
  NotifyChange();
  bool replaced = false;
  st = main_->Insert(key, data, &replaced, e);
  if (st != BT_OK) return st;
  return replaced ? BT_REPLACED : BT_OK;
}

int BTreeImpl::Delete(BTKey* key, BTData* oldData, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  if (readOnly_) return BT_READONLY;
  if (lockMode_ != BT_LOCK_WRITE) return BT_NOTLOCKED;
  int st = main_->Find(key, false, e);
  if (st != BT_OK) return st;
  if (!main_->OnEntry()) return BT_NOTFOUND;
  if (oldData && main_->Retrieve(nullptr, oldData, e) != BT_OK) return BT_FAILED;
  // Handles standing on the entry continue after it; the others must re-seek.
  std::vector<BTreeCursorImpl*> onIt;
  for (BTreeCursorImpl* h : handles_)
    if (h->OnSameEntry(*main_)) onIt.push_back(h);
  NotifyChange();
  st = main_->Remove(e);
  if (st != BT_OK) return st;
  for (BTreeCursorImpl* h : onIt) h->Seek(key, e);
  return e->Test() ? BT_FAILED : BT_OK;
}

int BTreeImpl::SetCaseOrder(int value, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  if (readOnly_) return BT_READONLY;
  if (lockMode_ != BT_LOCK_WRITE) return BT_NOTLOCKED;
  if (!Stamp(meta_, e)) return BT_FAILED;
  btf::Put32(meta_->data + btf::kMetaCaseOrder, static_cast<uint32_t>(value));
  return BT_OK;
}

// ---------------------------------------------------------------------------
// The public object.

BTree::BTree() : impl_(std::make_unique<BTreeImpl>()) {}
BTree::~BTree() = default;
int BTree::Open(const StrPtr& path, const BTOpenParams& params, Error* e) { return impl_->Open(path, params, e); }
void BTree::Close(Error* e) { impl_->Close(e); }
void BTree::Abandon(Error* e) { impl_->Abandon(e); }
bool BTree::IsOpen() const { return impl_->IsOpen(); }
const StrPtr& BTree::Path() const { return impl_->Path(); }
int BTree::CaseOrder() const { return impl_->CaseOrder(); }
int BTree::SetCaseOrder(int value, Error* e) { return impl_->SetCaseOrder(value, e); }
int BTree::Lock(int mode, bool tryOnly, Error* e) { return impl_->Lock(mode, tryOnly, e); }
int BTree::Unlock(Error* e) { return impl_->Unlock(e); }
int BTree::LockMode() const { return impl_->LockMode(); }
int BTree::Get(BTKey* key, BTData* data, Error* e) { return impl_->Get(key, data, e); }
int BTree::Put(BTKey* key, BTData* data, Error* e) { return impl_->Put(key, data, e); }
int BTree::Delete(BTKey* key, BTData* oldData, Error* e) { return impl_->Delete(key, oldData, e); }
int BTree::Commit(Error* e) { return impl_->Commit(e); }
int BTree::Refresh(bool relock, Error* e) { return impl_->Refresh(relock, e); }
std::unique_ptr<BTreeCursor> BTree::CreateCursor(bool physicalOrder) {
  return std::make_unique<BTreeCursorImpl>(impl_.get(), physicalOrder);
}
int BTree::Check(BTKey* orderKey, BTCheckResult* result, Error* e) { return impl_->Check(orderKey, result, e); }
void BTree::SetKeyOrder(BTKey* orderKey) { impl_->SetKeyOrder(orderKey); }
int BTree::PageSize() const { return impl_->PageSize(); }
int BTree::MaxKeyLength() const { return btf::MaxKey(impl_->PageSize()); }
uint64_t BTree::Generation() const { return impl_->Generation(); }
BTStats BTree::Stats() const {
  BTStats s = const_cast<BTreeImpl*>(impl_.get())->Stats();
  if (BTPageCache* c = const_cast<BTreeImpl*>(impl_.get())->Cache()) {
    s.lookups = c->lookups;
    s.reads = c->reads;
    s.writes = c->writes;
  }
  if (BTPageFile* f = const_cast<BTreeImpl*>(impl_.get())->PageFile()) s.tornRereads = f->Rereads();
  return s;
}
