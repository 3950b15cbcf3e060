// The structural check of a whole table file. Every page must be reached
// exactly once: page 0, the data tree from page 1, the free-page tree from
// the meta page's free root, the overflow chains of leaf entries, and the
// pages of the free runs. Each node page passes the page check; keys are in
// order by the caller's comparison and within their parent's bounds; all
// leaves lie at one depth; the XOR of the entries' CRC-32 equals the meta
// page's table checksum.

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "btree/btimpl.h"
#include "btree/msgbtree.h"
#include "support/crc32.h"

using btf::Node;

// State for one run of the check. Walk descends both trees and hands leaves to LeafEntries, which
// follows overflow chains and collects the free runs that FreeRuns looks at afterwards. All of
// them claim pages through Mark, so a page used in two places shows up whichever part gets there
// first. Findings go through Problem and do not stop the run.
class BTreeChecker {
 public:
  BTreeChecker(BTreeImpl* bt, BTKey* order, BTCheckResult* r) : bt_(bt), order_(order), r_(r) {}
  int Run(Error* e);

 private:
  // The format string is argument 3 because the implicit this counts as the first.
  void Problem(int64_t pg, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  bool Mark(int64_t pg, const char* what);
  void Walk(int64_t pg, int tree, int depth, const std::string* lo, const std::string* hi);
  void LeafEntries(const Node& n, int tree, const std::string* lo, const std::string* hi);
  void Chain(int64_t first, uint32_t len, uint32_t* crc);
  int Compare(int tree, const char* a, int al, const char* b, int bl);
  void FreeRuns();

  BTreeImpl* bt_;
  BTKey* order_;
  BTCheckResult* r_;
  int ps_ = 0;
  int64_t npages_ = 0;
  // One byte per page, set by Mark; what is still 0 at the end was not reached.
  std::vector<uint8_t> seen_;
  // Depth of the first leaf met in each tree, indexed by tree number; -1 until then.
  int leafDepth_[3] = {-1, -1, -1};
  // Free runs as (last page, length), so that sorting orders them by where they end.
  std::vector<std::pair<int64_t, int64_t>> runs_;
  int64_t problems_ = 0;
  int64_t firstPage_ = 0;
  std::string first_;
};

// Counts every problem but writes out only the first 100. The first one is also kept for the error
// that Run returns.
void BTreeChecker::Problem(int64_t pg, const char* fmt, ...) {
  problems_++;
  if (problems_ > 100) return;  // enough to tell what is wrong
  char line[300];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (problems_ == 1) {
    firstPage_ = pg;
    first_ = line;
  }
  r_->problems << "page " << static_cast<long long>(pg) << ": " << line << "\n";
}

// Claims a page for one use. On false the caller must not follow the page, which is also what ends
// a cycle of links. Page 0 is refused, so a zero link met where a page is due is reported here.
bool BTreeChecker::Mark(int64_t pg, const char* what) {
  if (pg <= 0 || pg >= npages_) {
    Problem(pg, "%s page number outside the file (%lld pages)", what, (long long)npages_);
    return false;
  }
  if (seen_[static_cast<size_t>(pg)]) {
    Problem(pg, "%s page reached twice", what);
    return false;
  }
  seen_[static_cast<size_t>(pg)] = 1;
  return true;
}

// Free-tree keys have their own 8-byte order; data keys go through the caller's key object, whose
// content is overwritten. A free key of the wrong size compares as equal, which the order test
// between neighbours reports.
int BTreeChecker::Compare(int tree, const char* a, int al, const char* b, int bl) {
  if (tree == btf::kTreeFree) {
    if (al != 8 || bl != 8) return 0;
    BTFreeData k;
    k.Set(1, 8, a);
    return k.Compare(b, 8);
  }
  order_->Set(1, al, a);
  return order_->Compare(b, bl);
}

// Adds the overflow bytes of one entry to its CRC. After an early return the CRC covers only part
// of the data, so the table checksum can differ as well.
void BTreeChecker::Chain(int64_t first, uint32_t len, uint32_t* crc) {
  int chunk = btf::OverflowChunk(ps_);
  // Rounds up, and an empty value still owns one page. With a chunk of 100 bytes, 250 bytes give
  // (250 + 99) / 100 = 3 pages, holding 100, 100 and 50.
  int64_t pages = std::max<int64_t>(1, (static_cast<int64_t>(len) + chunk - 1) / chunk);
  int64_t pg = first;
  uint32_t off = 0;
  for (int64_t i = 0; i < pages; i++) {
    if (!Mark(pg, "overflow")) return;
    Error e;
    int st = 0;
    BTPage* p = bt_->GetRaw(pg, false, &st, &e);
    if (!p) {
      Problem(pg, "overflow page unreadable");
      return;
    }
    Node n{p->data, ps_};
    if (n.Kind() != btf::kOverflow || n.Pgno() != pg) {
      Problem(pg, "overflow chain reaches a page of kind %x", n.Kind());
      bt_->Unpin(p);
      return;
    }
    r_->overflowPages++;
    uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(chunk), len - off);
    *crc = Crc32(*crc, p->data + btf::kOverflowData, static_cast<size_t>(take));
    off += take;
    // The link must be read while the page is still pinned.
    int64_t next = static_cast<int64_t>(btf::Get64(p->data + btf::kOverflowNext));
    bt_->Unpin(p);
    if (i + 1 == pages && next != 0) Problem(pg, "last overflow page links to %lld", (long long)next);
    pg = next;
  }
}

// The lower bound is inclusive and the upper exclusive: between separators "g" and "m", key "g"
// belongs here and "m" does not. A null bound means that side is open.
void BTreeChecker::LeafEntries(const Node& n, int tree, const std::string* lo, const std::string* hi) {
  for (int i = 0; i < n.Count(); i++) {
    const char* k = n.LKey(i);
    int kl = n.LKeySize(i);
    if (i > 0 && Compare(tree, n.LKey(i - 1), n.LKeySize(i - 1), k, kl) >= 0)
      Problem(n.Pgno(), "entry %d out of key order", i);
    if (lo && Compare(tree, lo->data(), static_cast<int>(lo->size()), k, kl) > 0)
      Problem(n.Pgno(), "entry %d below its parent's separator", i);
    if (hi && Compare(tree, hi->data(), static_cast<int>(hi->size()), k, kl) <= 0)
      Problem(n.Pgno(), "entry %d not below the next separator", i);
    if (tree == btf::kTreeFree) {
      if (kl != 8 || n.LDataSize(i) != 8 || n.LFlags(i)) {
        Problem(n.Pgno(), "free-tree entry %d is not 8 + 8 bytes", i);
        continue;
      }
      const uint8_t* d = reinterpret_cast<const uint8_t*>(n.LData(i));
      runs_.emplace_back(static_cast<int64_t>(btf::Get64(reinterpret_cast<const uint8_t*>(k))),
                         static_cast<int64_t>(btf::Get64(d)));
      continue;
    }
    r_->entries++;
    uint32_t crc = Crc32(0, k, static_cast<size_t>(kl));
    // Flag bit 0 means the data lies in an overflow chain, and the leaf holds just its first page
    // (8 bytes) and length (4 bytes). The CRC runs over key and then data either way.
    if (n.LFlags(i) & 1) {
      const uint8_t* tag = reinterpret_cast<const uint8_t*>(n.LData(i));
      Chain(static_cast<int64_t>(btf::Get64(tag)), btf::Get32(tag + 8), &crc);
    } else {
      crc = Crc32(crc, n.LData(i), static_cast<size_t>(n.LDataSize(i)));
    }
    // XOR makes the table checksum independent of the order in which entries are visited.
    r_->checksum ^= crc;
  }
}

// Checks one page and then its subtree. A page that fails its own check is not descended into, so
// pages below it are later reported as not reached too.
void BTreeChecker::Walk(int64_t pg, int tree, int depth, const std::string* lo, const std::string* hi) {
  if (depth > 40) {
    Problem(pg, "tree deeper than 40 levels");
    return;
  }
  if (!Mark(pg, tree == btf::kTreeData ? "data tree" : "free tree")) return;
  Error e;
  int st = 0;
  BTPage* p = bt_->GetRaw(pg, false, &st, &e);
  if (!p) {
    Problem(pg, "unreadable (status %d)", st);
    return;
  }
  Node n{p->data, ps_};
  char reason[200];
  bool isRoot = depth == 0;
  if (n.Pgno() != pg) {
    Problem(pg, "header names page %lld", (long long)n.Pgno());
  } else if (!btf::CheckPageFull(n, isRoot, reason, sizeof reason)) {
    Problem(pg, "%s", reason);
  } else {
    if (n.Tree() != 0 && n.Tree() != tree) Problem(pg, "page of tree %d in tree %d", n.Tree(), tree);
    if (tree == btf::kTreeFree) r_->freeTreePages++;
    if (n.IsLeaf()) {
      if (tree == btf::kTreeData) r_->leafPages++;
      if (leafDepth_[tree] < 0) leafDepth_[tree] = depth;
      else if (leafDepth_[tree] != depth) Problem(pg, "leaf at depth %d, others at %d", depth, leafDepth_[tree]);
      LeafEntries(n, tree, lo, hi);
    } else {
      if (tree == btf::kTreeData) r_->internalPages++;
      int count = n.Count();
      if (n.IKeySize(0) != 0) Problem(pg, "internal entry 0 has a key");
      // Keys and children are copied out so the page can be unpinned before the recursion;
      // otherwise every level would hold a pin, and the bounds passed down must outlive it.
      std::vector<std::string> keys(static_cast<size_t>(count));
      std::vector<int64_t> kids(static_cast<size_t>(count));
      for (int i = 0; i < count; i++) {
        keys[static_cast<size_t>(i)].assign(n.IKey(i), static_cast<size_t>(n.IKeySize(i)));
        kids[static_cast<size_t>(i)] = n.Child(i);
      }
      bt_->Unpin(p);
      // Keeps the Unpin at the end from releasing the page a second time.
      p = nullptr;
      // Entry 0 carries no key, so the first pair to compare is 1 and 2.
      for (int i = 1; i < count; i++) {
        const std::string& k = keys[static_cast<size_t>(i)];
        if (i > 1 && Compare(tree, keys[static_cast<size_t>(i - 1)].data(), static_cast<int>(keys[static_cast<size_t>(i - 1)].size()), k.data(), static_cast<int>(k.size())) >= 0)
          Problem(pg, "separator %d out of order", i);
      }
      // Each child lies between its own separator and the next. With separators "g" and "m", child
      // 0 gets lo to "g", child 1 "g" to "m", child 2 "m" to hi.
      for (int i = 0; i < count; i++) {
        const std::string* clo = i == 0 ? lo : &keys[static_cast<size_t>(i)];
        const std::string* chi = i + 1 < count ? &keys[static_cast<size_t>(i + 1)] : hi;
        Walk(kids[static_cast<size_t>(i)], tree, depth + 1, clo, chi);
      }
    }
  }
  if (p) bt_->Unpin(p);
}

// Needs runs_ complete, and the tree pages already marked, so that a free page still in use is
// caught by Mark.
void BTreeChecker::FreeRuns() {
  std::sort(runs_.begin(), runs_.end());
  // Pages 0 and 1 are the meta page and the data root, so no run may include them. A run ending at
  // 5 may have length 4 (pages 2 to 5), but 5 > 5 - 1 is refused.
  int64_t prevLast = 1;
  for (auto& [last, len] : runs_) {
    // Runs end after the one before and start after its end (written so
    // that damaged numbers cannot overflow).
    if (len <= 0 || last <= prevLast || len > last - prevLast) {
      Problem(last, "free run of %lld pages overlaps or is empty", (long long)len);
      continue;
    }
    // A refused run does not get here, so its numbers do not affect the test of the next one.
    prevLast = last;
    // A run reaching past the file (a damaged length or end) is one
    // problem, and only its pages inside the file are looked at: its
    // numbers can span any stretch of the 64-bit range.
    int64_t first = last - len + 1, end = last;
    if (end >= npages_) {
      Problem(last, "free run of %lld pages from page %lld reaches beyond the file (%lld pages)", (long long)len,
              (long long)first, (long long)npages_);
      end = npages_ - 1;
    }
    for (int64_t pg = first; pg <= end; pg++) {
      if (!Mark(pg, "free")) continue;
      r_->freePages++;
      Error e;
      int st = 0;
      BTPage* p = bt_->GetRaw(pg, false, &st, &e);
      if (!p) {
        Problem(pg, "free page unreadable");
        continue;
      }
      if (!(Node{p->data, ps_}.Kind() & btf::kFreeBit)) Problem(pg, "page in a free run is not marked free");
      bt_->Unpin(p);
    }
  }
}

// The order matters: walking the free tree fills runs_, FreeRuns then marks those pages, and only
// after both can an unmarked page be called unreached.
int BTreeChecker::Run(Error* e) {
  ps_ = bt_->PageSize();
  int64_t last = bt_->LastPage(e);
  int64_t inFile = bt_->Cache()->NumPages(e);
  if (e->Test()) return BT_FAILED;
  npages_ = last + 1;
  r_->pages = npages_;
  if (inFile < npages_) Problem(last, "last page in use lies beyond the %lld pages of the file", (long long)inFile);
  if (inFile > npages_) Problem(inFile - 1, "file holds pages beyond the last page in use %lld", (long long)last);
  // At least one element, since page 0 is marked without a test.
  seen_.assign(static_cast<size_t>(std::max<int64_t>(npages_, 1)), 0);
  seen_[0] = 1;
  if (npages_ > 1) Walk(1, btf::kTreeData, 0, nullptr, nullptr);
  // Levels rather than depth: a root that is itself a leaf gives 1, and no readable leaf gives 0.
  r_->depth = leafDepth_[btf::kTreeData] + 1;
  int64_t freeRoot = bt_->Root(btf::kTreeFree);
  if (freeRoot) Walk(freeRoot, btf::kTreeFree, 0, nullptr, nullptr);
  FreeRuns();
  for (int64_t pg = 1; pg < npages_; pg++)
    if (!seen_[static_cast<size_t>(pg)]) Problem(pg, "page not reached");
  const uint8_t* m = bt_->meta_->data;
  // The checksum is compared only when bit 0 of the meta flags is set.
  if ((btf::Get32(m + btf::kMetaFlags) & 1) && r_->checksum != btf::Get32(m + btf::kMetaChecksum))
    Problem(0, "table checksum %08x differs from the meta page's %08x", r_->checksum,
            btf::Get32(m + btf::kMetaChecksum));
  if (problems_ == 0) return BT_OK;
  if (problems_ > 1) first_ += " (and " + std::to_string(problems_ - 1) + " more problems)";
  // Two messages: the place and text of the first problem, then the general one. The full list
  // stays in the result.
  e->Add(MsgBTree::CorruptAt) << bt_->Path() << static_cast<long long>(firstPage_) << first_;
  e->Add(MsgBTree::Corrupt);
  return BT_FAILED;
}

// A change in progress is committed first, so this call can write to the file. On BT_FAILED from
// the checker, the result still holds the counts and problems gathered.
int BTreeImpl::Check(BTKey* orderKey, BTCheckResult* result, Error* e) {
  if (CheckUsable(e) != BT_OK) return BT_FAILED;
  if (changing_ && Commit(e) != BT_OK) return BT_FAILED;
  *result = BTCheckResult();
  BTreeChecker c(this, orderKey, result);
  return c.Run(e);
}
