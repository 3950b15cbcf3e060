// Tree operations through a cursor: search, walking, insert with splits,
// remove with merges and root collapse.

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstring>

#include "btree/btimpl.h"
#include "btree/msgbtree.h"
#include "support/crc32.h"
#include "support/debug.h"

using btf::Node;

namespace {

constexpr int kMaxDepth = 40;  // far beyond any real tree; deeper means a cycle

// Binary search of a leaf: exact match (rel 0), before the first greater
// entry (rel 1) or after the last entry (rel 2). At the right edge the last
// entry is probed first, which makes in-order loads cheap.
void SearchLeaf(const Node& n, const BTKey* key, bool rightEdge, int* idx, int* rel) {
  int count = n.Count();
  if (count == 0) { *idx = 0; *rel = 1; return; }
  if (rightEdge) {
    int c = key->Compare(n.LKey(count - 1), n.LKeySize(count - 1));
    if (c > 0) { *idx = count - 1; *rel = 2; return; }
    if (c == 0) { *idx = count - 1; *rel = 0; return; }
  }
  int lo = 0, hi = count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    int c = key->Compare(n.LKey(mid), n.LKeySize(mid));
    if (c == 0) { *idx = mid; *rel = 0; return; }
    if (c < 0) hi = mid; else lo = mid + 1;
  }
  if (lo < count) { *idx = lo; *rel = 1; } else { *idx = count - 1; *rel = 2; }
}

// The entry whose subtree holds key: the last entry i >= 1 with key_i <= key,
// else entry 0 (whose key is never compared).
int SearchInternal(const Node& n, const BTKey* key, bool rightEdge) {
  int count = n.Count();
  if (rightEdge && count > 1 && key->Compare(n.IKey(count - 1), n.IKeySize(count - 1)) >= 0)
    return count - 1;
  int lo = 1, hi = count;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    if (key->Compare(n.IKey(mid), n.IKeySize(mid)) >= 0) lo = mid + 1; else hi = mid;
  }
  return lo - 1;
}

uint32_t EntryCrc(const char* key, int k, const char* data, int d) {
  return Crc32(Crc32(0, key, static_cast<size_t>(k)), data, static_cast<size_t>(d));
}

// Distributes the entries of old plus a new entry at index a over two empty
// targets (see the split rule in the header comment of InsertSplit).
bool SplitEntries(const Node& old, int a, const uint8_t* entry, int size, int f, const Node& left,
                  const Node& right, std::vector<uint8_t>& tmp) {
  int n = old.Count(), ps = old.ps;
  bool leaf = old.IsLeaf();
  int l = old.Lower() + ((f + 7) & ~7) + ps - old.Upper();
  int half = (l - 22) / 2, cap = (4 * l - 88) / 5;
  int e = leaf ? (2 * a + n + 1) / 4 : (a < n ? (n + 1) / 2 : n - 1);
  bool onLeft = true;
  int placedLeft = 0;
  tmp.resize(static_cast<size_t>(ps));
  for (int i = 0; i <= n; i++) {
    const uint8_t* b = i == a ? entry : old.Entry(i < a ? i : i - 1);
    int sz = i == a ? size : old.EntrySize(i < a ? i : i - 1);
    if (onLeft && ((i == n && placedLeft == n) || left.Free() < sz + 2)) onLeft = false;
    const Node& t = onLeft ? left : right;
    if (!leaf && t.Count() == 0) {
      // The first entry of an internal node carries no key.
      btf::MakeIntEntry(tmp.data(), static_cast<int64_t>(btf::Get64(b)), nullptr, 0);
      b = tmp.data();
      sz = btf::IntEntrySize(0);
    }
    if (t.Free() < sz + 2) {
      DebugPrintf(onLeft ? "page split fail - new item fit not left\n" : "page split fail - old item fit not left\n");
      return false;
    }
    btf::InsertEntry(t, t.Count(), b, sz);
    if (onLeft) {
      placedLeft++;
      int used = left.Used();
      if (used > cap || (i >= e && used > half)) onLeft = false;
    }
  }
  return true;
}

}  // namespace

BTCursor::BTCursor(BTreeImpl* bt, int tree) : bt_(bt), tree_(tree) { path_.reserve(10); }

BTCursor::~BTCursor() { Reset(); }

void BTCursor::Reset() {
  for (auto& el : path_) bt_->Unpin(el.page);
  path_.clear();
  positioned_ = false;
}

bool BTCursor::OnEntry() const {
  if (path_.empty()) return false;
  const BTPathElem& el = path_.back();
  return el.rel == 0 && el.index < Node{el.page->data, bt_->PageSize()}.Count();
}

bool BTCursor::SamePosition(const BTCursor& o) const {
  return !path_.empty() && !o.path_.empty() && path_.back().pgno == o.path_.back().pgno &&
         path_.back().index == o.path_.back().index;
}

// The leaf result stands when the key falls inside the leaf already held:
// not before its first entry unless the leaf is the leftmost one, and not
// after its last unless it is the rightmost one.
bool BTCursor::FastFind(const BTKey* key) {
  BTPathElem& el = path_.back();
  Node n{el.page->data, bt_->PageSize()};
  int count = n.Count();
  if (count == 0) return false;
  if (el.right) {
    // Writes in key order: a key at or past the last entry of the rightmost
    // leaf is placed with one comparison, without a search.
    int c = key->Compare(n.LKey(count - 1), n.LKeySize(count - 1));
    if (c >= 0) {
      el.index = count - 1;
      el.rel = c > 0 ? 2 : 0;
      return true;
    }
  }
  if (key->Compare(n.LKey(0), n.LKeySize(0)) < 0) {
    // Below the leaf: the place is before its first entry only when no leaf
    // lies to its left.
    if (!el.left) return false;
    el.index = 0;
    el.rel = 1;
    return true;
  }
  if (!el.right && key->Compare(n.LKey(count - 1), n.LKeySize(count - 1)) > 0) return false;
  // The last entry was compared above: no append hint.
  SearchLeaf(n, key, false, &el.index, &el.rel);
  return true;
}

int BTCursor::Find(const BTKey* key, bool first, Error* e) {
  if (e->Test()) return BT_FAILED;
  if (positioned_ && key && !path_.empty() && FastFind(key)) return BT_OK;
  Reset();
  return Descend(bt_->Root(tree_), key, first, true, true, e);
}

// Descends from pgno to a leaf, pushing one path element per level.
int BTCursor::Descend(int64_t pgno, const BTKey* key, bool first, bool left, bool right, Error* e) {
  for (;;) {
    if (static_cast<int>(path_.size()) >= kMaxDepth) {
      bt_->Corrupt(e, pgno, "tree deeper than any sound tree (a cycle of pages)");
      Reset();
      return BT_FAILED;
    }
    int st = 0;
    BTPage* page = bt_->GetNode(pgno, tree_, &st, e);
    if (!page) {
      if (st != BT_TOONEW) DebugPrintf("BTCursor::find - Unable to read node %lld status %d\n", (long long)pgno, st);
      Reset();
      return st;
    }
    Node n{page->data, bt_->PageSize()};
    if (tree_ == btf::kTreeData && bt_->HasKeyOrder() && !path_.empty()) {
      // The keys must lie where the separators above sent the search: a
      // page that does not (a damaged key or separator, a page of another
      // subtree) would make a range read stop early or skip records.
      StrPtr lo, hi;
      bool haveLo = false, haveHi = false;
      ChildBounds(&lo, &hi, &haveLo, &haveHi);
      if (const char* why = bt_->BoundsProblem(n, haveLo ? &lo : nullptr, haveHi ? &hi : nullptr)) {
        bt_->Unpin(page);
        bt_->Corrupt(e, pgno, why);
        Reset();
        return BT_FAILED;
      }
    }
    BTPathElem el;
    el.page = page;
    el.pgno = pgno;
    el.left = left;
    el.right = right;
    if (!n.IsLeaf()) {
      int count = n.Count();
      el.index = key ? SearchInternal(n, key, right) : (first ? 0 : count - 1);
      left = left && el.index == 0;
      right = right && el.index == count - 1;
      path_.push_back(el);
      pgno = n.Child(el.index);
      if (pgno <= 1 || pgno > bt_->LastPage(e) || pgno == bt_->Root(tree_)) {
        DebugPrintf("BTCursor::find - Invalid node in tree");
        bt_->Corrupt(e, el.pgno, "child reference out of range");
        Reset();
        return BT_FAILED;
      }
      continue;
    }
    if (key) {
      SearchLeaf(n, key, right, &el.index, &el.rel);
      if (el.index == 0 && el.rel == 1 && !left && n.Count() > 0 && tree_ == btf::kTreeData &&
          bt_->HasKeyOrder()) {
        int cst = CheckLeftNeighbour(e);
        if (cst != BT_OK) {
          bt_->Unpin(page);
          Reset();
          return cst;
        }
      }
    } else if (first || n.Count() == 0) {
      el.index = 0;
      el.rel = 1;
    } else {
      el.index = n.Count() - 1;
      el.rel = 2;
    }
    path_.push_back(el);
    positioned_ = true;
    return BT_OK;
  }
}

// A search that lands before the first key of a leaf that is not the
// leftmost one: the key lies between the separator that led to the leaf
// and its first key, where a sound tree stores nothing (an in-order load
// makes the separator the first key, so this is rare). Every key of the
// left neighbour must then lie below that separator; one that does not
// (a damaged separator) is where the records sought are, and a range read
// would skip them. The neighbour is the rightmost leaf left of the path.
int BTCursor::CheckLeftNeighbour(Error* e) {
  int ps = bt_->PageSize();
  size_t j = path_.size();
  while (j > 0 && path_[j - 1].index == 0) j--;
  if (j == 0) return BT_OK;  // the leftmost leaf after all
  const BTPathElem& up = path_[j - 1];
  Node parent{up.page->data, ps};
  StrPtr sep(parent.IKey(up.index), static_cast<uint32_t>(parent.IKeySize(up.index)));
  int64_t pg = parent.Child(up.index - 1);
  for (size_t depth = j;; depth++) {
    if (static_cast<int>(depth) >= kMaxDepth || pg <= 1 || pg > bt_->LastPage(e)) {
      bt_->Corrupt(e, up.pgno, "child reference out of range");
      return BT_FAILED;
    }
    int st = 0;
    BTPage* p = bt_->GetNode(pg, tree_, &st, e);
    if (!p) return st;
    Node n{p->data, ps};
    int count = n.Count();
    if (!n.IsLeaf()) {
      int64_t next = n.Child(count - 1);
      bt_->Unpin(p);
      pg = next;
      continue;
    }
    bool below = count == 0 ||
                 bt_->CompareKeys(sep.Text(), static_cast<int>(sep.Length()), n.LKey(count - 1),
                                  n.LKeySize(count - 1)) > 0;
    bt_->Unpin(p);
    if (below) return BT_OK;
    char reason[80];
    std::snprintf(reason, sizeof reason, "entry %d not below the next separator", count - 1);
    bt_->Corrupt(e, pg, reason);
    return BT_FAILED;
  }
}

void BTCursor::ChildBounds(StrPtr* lo, StrPtr* hi, bool* haveLo, bool* haveHi) const {
  int ps = bt_->PageSize();
  for (size_t j = path_.size(); j-- > 0 && !(*haveLo && *haveHi);) {
    Node up{path_[j].page->data, ps};
    int i = path_[j].index;
    if (!*haveLo && i > 0) {
      *lo = StrPtr(up.IKey(i), static_cast<uint32_t>(up.IKeySize(i)));
      *haveLo = true;
    }
    if (!*haveHi && i + 1 < up.Count()) {
      *hi = StrPtr(up.IKey(i + 1), static_cast<uint32_t>(up.IKeySize(i + 1)));
      *haveHi = true;
    }
  }
}

// Descends to the leftmost (forward) or rightmost leaf under pgno, landing on
// its first or last entry.
int BTCursor::DescendEdge(int64_t pgno, bool forward, bool left, bool right, Error* e) {
  int st = Descend(pgno, nullptr, forward, left, right, e);
  if (st != BT_OK) return st;
  BTPathElem& el = path_.back();
  int count = Node{el.page->data, bt_->PageSize()}.Count();
  if (count == 0) {
    bt_->Corrupt(e, el.pgno, "empty leaf below the root");
    Reset();
    return BT_FAILED;
  }
  el.index = forward ? 0 : count - 1;
  el.rel = 0;
  return BT_OK;
}

int BTCursor::MoveNext(bool forward, Error* e) {
  if (e->Test()) return BT_FAILED;
  if (path_.empty()) {
    DebugPrintf("movetoNextEntry depth was zero!\n");
    bt_->Usage(e, nullptr);
    return BT_FAILED;
  }
  BTPathElem& leaf = path_.back();
  int count = Node{leaf.page->data, bt_->PageSize()}.Count();
  int target = leaf.index;
  if (forward && leaf.rel == 2) target++;
  if (!forward && leaf.rel == 1) target--;
  if (target >= 0 && target < count) {
    leaf.index = target;
    leaf.rel = 0;
    return BT_OK;
  }
  // Climb until a level has a next entry, then descend its subtree.
  while (!path_.empty()) {
    bt_->Unpin(path_.back().page);
    path_.pop_back();
    if (path_.empty()) break;
    BTPathElem& up = path_.back();
    int n = Node{up.page->data, bt_->PageSize()}.Count();
    int idx = up.index + (forward ? 1 : -1);
    if (idx < 0 || idx >= n) continue;
    up.index = idx;
    int64_t child = Node{up.page->data, bt_->PageSize()}.Child(idx);
    return DescendEdge(child, forward, up.left && idx == 0, up.right && idx == n - 1, e);
  }
  positioned_ = false;
  return BT_NOTFOUND;
}

StrPtr BTCursor::CurrentKey() const {
  const BTPathElem& el = path_.back();
  Node n{el.page->data, bt_->PageSize()};
  return StrPtr(n.LKey(el.index), static_cast<uint32_t>(n.LKeySize(el.index)));
}

int BTCursor::Retrieve(BTData* key, BTData* data, Error* e) {
  if (e->Test()) return BT_FAILED;
  if (!OnEntry()) {
    DebugPrintf("retrieve from unpositioned cursor - leaf_ is null\n");
    bt_->SystemFail(e, "retrievekeydata failure\n");
    return BT_FAILED;
  }
  const BTPathElem& el = path_.back();
  Node n{el.page->data, bt_->PageSize()};
  int i = el.index;
  if (key && !key->Set(1, n.LKeySize(i), n.LKey(i))) {
    bt_->SystemFail(e, "retrievekeydata failure\n");
    return BT_FAILED;
  }
  if (!data) return BT_OK;
  if (n.LFlags(i) & 1) {
    const uint8_t* tag = reinterpret_cast<const uint8_t*>(n.LData(i));
    return bt_->ReadChain(static_cast<int64_t>(btf::Get64(tag)), btf::Get32(tag + 8), data, nullptr, e);
  }
  if (!data->Set(1, n.LDataSize(i), n.LData(i))) {
    bt_->SystemFail(e, "retrievedata failure\n");
    return BT_FAILED;
  }
  return BT_OK;
}

// Insert (after Find on the key). The entry goes into the leaf when it fits;
// key + data above the in-page limit, or data of a quarter of it or more when
// a split would be needed, goes to an overflow chain written first. In an
// in-order load (cursor at the right edge of the data tree) dbopen.freepct of
// each page stays free.
int BTCursor::Insert(const BTKey* key, BTData* data, bool* replaced, Error* e) {
  *replaced = false;
  if (e->Test()) return BT_FAILED;
  if (path_.empty()) {
    bt_->SystemFail(e, "insert - Unable to add entry to tree\n");
    return BT_FAILED;
  }
  int ps = bt_->PageSize();
  BTPathElem& leaf = path_.back();
  Node n{leaf.page->data, ps};
  int k = key->Length(), d = data->Length();
  bool keepCrc = tree_ == btf::kTreeData && bt_->ChecksumKept();
  uint32_t crc = keepCrc ? EntryCrc(key->Bytes(), k, data->Bytes(), d) : 0;
  if (leaf.rel == 0) {
    *replaced = true;
    int i = leaf.index;
    int ok = n.LKeySize(i), od = n.LDataSize(i);
    bool ovf = n.LFlags(i) & 1;
    if (keepCrc && !ovf) crc ^= EntryCrc(n.LKey(i), ok, n.LData(i), od);
    if (ok == k && od == d && !ovf) {
      // Same sizes: overwrite key and data in place.
      std::memcpy(const_cast<char*>(n.LKey(i)), key->Bytes(), static_cast<size_t>(k));
      if (d) std::memcpy(const_cast<char*>(n.LData(i)), data->Bytes(), static_cast<size_t>(d));
      if (!bt_->Stamp(leaf.page, e)) return BT_FAILED;
      bt_->AddChecksum(crc);
      return BT_OK;
    }
    if (ovf) {
      const uint8_t* tag = reinterpret_cast<const uint8_t*>(n.LData(i));
      int64_t first = static_cast<int64_t>(btf::Get64(tag));
      uint32_t len = btf::Get32(tag + 8);
      uint32_t oc = 0;
      if (keepCrc) {
        BTBytes sink;
        if (bt_->ReadChain(first, len, &sink, nullptr, e) != BT_OK) return BT_FAILED;
        oc = EntryCrc(n.LKey(i), ok, sink.Bytes(), sink.Length());
        crc ^= oc;
      }
      if (bt_->FreeChain(first, len, e) != BT_OK) {
        DebugPrintf("insert - remove for replace failed\n");
        return BT_FAILED;
      }
    }
    btf::RemoveEntry(n, i);
    leaf.rel = 1;
    if (!bt_->Stamp(leaf.page, e)) return BT_FAILED;
  }
  int at = leaf.index + (leaf.rel == 2 ? 1 : 0);
  if (n.Count() == 0) at = 0;
  bool append = tree_ == btf::kTreeData && leaf.right && at == n.Count();
  int p = append ? bt_->FreePct() : 0;
  int limit = btf::InPageLimit(ps);
  int fr = n.Free();
  bool fits = fr >= ((k + d + p * ps / 100) & ~7) + 18;
  bool overflow = false, split = false;
  if (fits) {
    overflow = k + d > limit;
  } else if (k + d > limit || d >= limit / 4) {
    overflow = true;
    split = fr < btf::LeafEntrySize(k, btf::kTagSize) + 2;
  } else {
    split = true;
  }
  int dd = overflow ? btf::kTagSize : d;
  int size = btf::LeafEntrySize(k, dd);
  scratch_.resize(static_cast<size_t>(size));
  BTPage* chain = nullptr;
  if (overflow) {
    int64_t first = 0;
    if (bt_->WriteChain(data->Bytes(), d, &first, &chain, e) != BT_OK) {
      DebugPrintf("insert - Unable to write overflow data to disk\n");
      return BT_FAILED;
    }
    uint8_t tag[btf::kTagSize];
    btf::Put64(tag, static_cast<uint64_t>(first));
    btf::Put32(tag + 8, static_cast<uint32_t>(d));
    btf::MakeLeafEntry(scratch_.data(), key->Bytes(), k, reinterpret_cast<const char*>(tag), dd, 1);
  } else {
    btf::MakeLeafEntry(scratch_.data(), key->Bytes(), k, data->Bytes(), d, 0);
  }
  int st = BT_OK;
  if (!split) {
    btf::InsertEntry(n, at, scratch_.data(), size);
    if (chain) bt_->Depend(leaf.page, chain);
    leaf.index = at;
    leaf.rel = 0;
    if (!bt_->Stamp(leaf.page, e)) st = BT_FAILED;
  } else {
    st = InsertSplit(leaf, at, scratch_.data(), size, k + dd + btf::kLeafHdr, append, chain, e);
  }
  bt_->Unpin(chain);
  if (st == BT_OK) bt_->AddChecksum(crc);
  return st;
}

// Split of a full leaf. In an in-order load the new entry alone starts a new
// right leaf and the full leaf stays as it is (its content moves to a new
// left page first when it is the root). Otherwise the old entries and the
// new one are spread over two new leaves by the split rule: entries go left
// until the left page holds more than 4/5 of the bytes, or, from the target
// count e = (2a + n + 1) / 4 on, more than half; the rest go right.
int BTCursor::InsertSplit(BTPathElem& leaf, int at, const uint8_t* entry, int size, int f,
                          bool append, BTPage* chain, Error* e) {
  int ps = bt_->PageSize();
  bool isRoot = leaf.pgno == bt_->Root(tree_);
  int level = static_cast<int>(path_.size()) - 1;
  BTPage* right = bt_->NewPage(tree_, btf::kLeaf, e);
  if (!right) {
    DebugPrintf("split no new right!\n");
    return Finish(BT_FAILED, e);
  }
  BTPage* left = nullptr;
  int st = BT_OK;
  bool keep = false;
  if (append) {
    Node r{right->data, ps};
    btf::InsertEntry(r, 0, entry, size);
    if (chain) bt_->Depend(right, chain);
    bt_->Stamp(right, e);
    if (isRoot) {
      left = bt_->NewPage(tree_, btf::kLeaf, e);
      if (!left) {
        DebugPrintf("insert - Unable to inorder split\n");
        bt_->Unpin(right);
        return Finish(BT_FAILED, e);
      }
      std::memcpy(left->data, leaf.page->data, static_cast<size_t>(ps));
      btf::Put64(left->data + btf::kHdrPgno, static_cast<uint64_t>(left->pgno));
      bt_->Stamp(left, e);
      st = ConvertRoot(leaf.page, left, right, e);
    } else {
      st = InsertAtLevel(level - 1, leaf.page, right, e);
      if (st == BT_OK && !e->Test()) keep = FollowAppend(level, right);
    }
  } else {
    left = bt_->NewPage(tree_, btf::kLeaf, e);
    if (!left) {
      DebugPrintf("split no new left\n");
      bt_->Unpin(right);
      return Finish(BT_FAILED, e);
    }
    Node old{leaf.page->data, ps}, l{left->data, ps}, r{right->data, ps};
    std::vector<uint8_t> tmp;
    if (!SplitEntries(old, at, entry, size, f, l, r, tmp)) {
      DebugPrintf("insert - failed split\n");
      bt_->SystemFail(e, nullptr);
      st = BT_FAILED;
    } else {
      if (chain) { bt_->Depend(left, chain); bt_->Depend(right, chain); }
      bt_->Stamp(left, e);
      bt_->Stamp(right, e);
      if (isRoot) {
        st = ConvertRoot(leaf.page, left, right, e);
      } else {
        toRelease_.push_back(leaf.pgno);
        st = InsertAtLevel(level - 1, left, right, e);
      }
    }
  }
  bt_->Stats().leafSplits++;
  bt_->Unpin(left);
  bt_->Unpin(right);
  return Finish(st, e, keep);
}

// After an in-order split whose new right leaf went into its parent without
// splitting it: the cursor moves onto the new leaf (on its only entry, the
// one just added), so the next key of the load is placed there with one
// comparison instead of a descent from the root. When the parent split, the
// root grew or leaves were reordered, the path is rebuilt by the next find.
bool BTCursor::FollowAppend(int level, BTPage* right) {
  int misorder = 0, occup = 0;
  if (level < 1 || !toRelease_.empty() || bt_->ReorderThresholds(&misorder, &occup)) return false;
  BTPathElem& pe = path_[static_cast<size_t>(level - 1)];
  Node parent{pe.page->data, bt_->PageSize()};
  int last = parent.Count() - 1;
  if (parent.IsLeaf() || last < 1 || !pe.right || parent.Child(last) != right->pgno) return false;
  pe.index = last;
  BTPathElem& leaf = path_[static_cast<size_t>(level)];
  bt_->Unpin(leaf.page);
  bt_->Cache()->Pin(right);
  leaf.page = right;
  leaf.pgno = right->pgno;
  leaf.index = 0;
  leaf.rel = 0;
  leaf.left = false;
  leaf.right = true;
  return true;
}

// The smallest key under page: entry 0 of the leftmost leaf below it.
int BTCursor::SmallestKey(BTPage* page, std::string* out, Error* e) {
  int ps = bt_->PageSize();
  BTPage* p = page;
  bt_->Cache()->Pin(p);
  for (int depth = 0;; depth++) {
    Node n{p->data, ps};
    if (n.IsLeaf()) {
      if (n.Count() == 0) break;
      out->assign(n.LKey(0), static_cast<size_t>(n.LKeySize(0)));
      bt_->Unpin(p);
      return BT_OK;
    }
    if (depth >= kMaxDepth) break;
    int st = 0;
    BTPage* c = bt_->GetNode(n.Child(0), tree_, &st, e);
    bt_->Unpin(p);
    if (!c) return st;
    p = c;
  }
  bt_->Unpin(p);
  DebugPrintf("insert at level - Problem finding left key\n");
  bt_->Corrupt(e, page->pgno, "no smallest key under a node");
  return BT_FAILED;
}

// Page 1 (or the free tree's root) becomes an internal node over left and
// right; the tree grows by one level.
int BTCursor::ConvertRoot(BTPage* root, BTPage* left, BTPage* right, Error* e) {
  std::string sep;
  int st = SmallestKey(right, &sep, e);
  if (st != BT_OK) {
    DebugPrintf("insert - Problem converting root\n");
    return st;
  }
  int ps = bt_->PageSize();
  btf::Format(root->data, ps, root->pgno, btf::kInternal, tree_);
  Node n{root->data, ps};
  uint8_t e0[16];
  btf::MakeIntEntry(e0, left->pgno, nullptr, 0);
  btf::InsertEntry(n, 0, e0, 16);
  std::vector<uint8_t> e1(static_cast<size_t>(btf::IntEntrySize(static_cast<int>(sep.size()))));
  btf::MakeIntEntry(e1.data(), right->pgno, sep.data(), static_cast<int>(sep.size()));
  btf::InsertEntry(n, 1, e1.data(), static_cast<int>(e1.size()));
  bt_->Depend(root, left);
  bt_->Depend(root, right);
  return bt_->Stamp(root, e) ? BT_OK : BT_FAILED;
}

// After the child at path level+1 split into left and right: point the
// parent's reference at left and add (right, smallest key under right),
// splitting the parent in turn when it is full.
int BTCursor::InsertAtLevel(int level, BTPage* left, BTPage* right, Error* e) {
  int ps = bt_->PageSize();
  std::string sep;
  int st = SmallestKey(right, &sep, e);
  if (st != BT_OK) return st;
  BTPathElem& pe = path_[static_cast<size_t>(level)];
  Node parent{pe.page->data, ps};
  int ci = pe.index;
  if (ci < 0 || ci >= parent.Count()) {
    DebugPrintf("Trying to replace non-existent entry in BTInternalNode::replaceRef\n");
    bt_->SystemFail(e, nullptr);
    return BT_FAILED;
  }
  parent.SetChild(ci, left->pgno);
  int k = static_cast<int>(sep.size());
  int size = btf::IntEntrySize(k);
  std::vector<uint8_t> entry(static_cast<size_t>(size));
  btf::MakeIntEntry(entry.data(), right->pgno, sep.data(), k);
  if (parent.Free() >= size + 2) {
    btf::InsertEntry(parent, ci + 1, entry.data(), size);
    bt_->Depend(pe.page, left);
    bt_->Depend(pe.page, right);
    if (!bt_->Stamp(pe.page, e)) return BT_FAILED;
    if (level == static_cast<int>(path_.size()) - 2 && level >= 1) return Reorder(level, e);
    return BT_OK;
  }
  BTPage* nl = bt_->NewPage(tree_, btf::kInternal, e);
  BTPage* nr = nl ? bt_->NewPage(tree_, btf::kInternal, e) : nullptr;
  if (!nr) {
    bt_->Unpin(nl);
    return BT_FAILED;
  }
  Node l{nl->data, ps}, r{nr->data, ps};
  std::vector<uint8_t> tmp;
  if (!SplitEntries(parent, ci + 1, entry.data(), size, k + btf::kIntHdr, l, r, tmp)) {
    DebugPrintf("insert at level - Problem spliting a node\n");
    bt_->SystemFail(e, nullptr);
    st = BT_FAILED;
  } else {
    for (BTPage* p : {nl, nr}) {
      bt_->Depend(p, left);
      bt_->Depend(p, right);
      bt_->Stamp(p, e);
    }
    bt_->Stats().internalSplits++;
    if (pe.pgno == bt_->Root(tree_)) {
      st = ConvertRoot(pe.page, nl, nr, e);
    } else {
      toRelease_.push_back(pe.pgno);
      st = InsertAtLevel(level - 1, nl, nr, e);
    }
  }
  bt_->Unpin(nl);
  bt_->Unpin(nr);
  return st;
}

// Reorder of the leaves under a parent of the leaf level (when the table
// asks for it): when the parent is nearly full and most of its children do
// not follow each other in the file, the parent and its leaves move to
// count + 1 consecutive pages near the start of the file, in key order, so
// that a scan reads the file forwards.
int BTCursor::Reorder(int level, Error* e) {
  int misorder = 0, occup = 0;
  if (tree_ != btf::kTreeData || !bt_->ReorderThresholds(&misorder, &occup)) return BT_OK;
  int ps = bt_->PageSize();
  BTPathElem& pe = path_[static_cast<size_t>(level)];
  Node parent{pe.page->data, ps};
  int n = parent.Count();
  int out = 0;
  for (int i = 1; i < n; i++)
    if (parent.Child(i) != parent.Child(i - 1) + 1) out++;
  if (parent.Free() * 100 > occup * ps || out * 100 <= misorder * n) return BT_OK;
  int64_t first = bt_->AllocPages(n + 1, 0, e);
  if (!first) return e->Test() ? BT_FAILED : BT_OK;
  if (DebugLevel(DT_DB) >= 2) {
    DebugPrintf("doing resequence old node %lld new node %lld\n", (long long)pe.pgno, (long long)first);
    const BTPathElem& gp = path_[static_cast<size_t>(level - 1)];
    DebugPrintf("parent_loc node %lld index_ %d relation_ %d where %d\n", (long long)gp.pgno, gp.index, gp.rel, level);
  }
  int st = 0;
  BTPage* np = bt_->GetRaw(first, true, &st, e);
  if (!np) return st;
  std::memcpy(np->data, pe.page->data, static_cast<size_t>(ps));
  btf::Put64(np->data + btf::kHdrPgno, static_cast<uint64_t>(first));
  np->checked = true;
  Node moved{np->data, ps};
  for (int i = 0; i < n && !e->Test(); i++) {
    int64_t old = moved.Child(i), to = first + 1 + i;
    BTPage* c = bt_->GetNode(old, tree_, &st, e);
    BTPage* nc = c ? bt_->GetRaw(to, true, &st, e) : nullptr;
    if (!nc) {
      bt_->Unpin(c);
      break;
    }
    std::memcpy(nc->data, c->data, static_cast<size_t>(ps));
    btf::Put64(nc->data + btf::kHdrPgno, static_cast<uint64_t>(to));
    nc->checked = true;
    bt_->Stamp(nc, e);
    moved.SetChild(i, to);
    bt_->Depend(np, nc);
    bt_->Depend(nc, c);
    bt_->Unpin(c);
    bt_->Unpin(nc);
    toRelease_.push_back(old);
  }
  bt_->Stamp(np, e);
  BTPathElem& gp = path_[static_cast<size_t>(level - 1)];
  Node{gp.page->data, ps}.SetChild(gp.index, first);
  bt_->Depend(gp.page, np);
  bt_->Stamp(gp.page, e);
  bt_->Unpin(np);
  toRelease_.push_back(pe.pgno);
  bt_->Stats().reorders++;
  return e->Test() ? BT_FAILED : BT_OK;
}

// Remove the entry the cursor is on. An emptied leaf below the root is
// released and its reference removed from the parent.
int BTCursor::Remove(Error* e) {
  if (e->Test()) return BT_FAILED;
  if (!OnEntry()) {
    DebugPrintf("remove from unpositioned cursor\n");
    bt_->SystemFail(e, "remove failure\n");
    return BT_FAILED;
  }
  int ps = bt_->PageSize();
  BTPathElem& leaf = path_.back();
  Node n{leaf.page->data, ps};
  int i = leaf.index;
  bool keepCrc = tree_ == btf::kTreeData && bt_->ChecksumKept();
  if (n.LFlags(i) & 1) {
    const uint8_t* tag = reinterpret_cast<const uint8_t*>(n.LData(i));
    int64_t first = static_cast<int64_t>(btf::Get64(tag));
    uint32_t len = btf::Get32(tag + 8);
    if (keepCrc) {
      uint32_t c = Crc32(0, n.LKey(i), static_cast<size_t>(n.LKeySize(i)));
      if (bt_->ReadChain(first, len, nullptr, &c, e) != BT_OK) return BT_FAILED;
      bt_->AddChecksum(c);
    }
    if (bt_->FreeChain(first, len, e) != BT_OK) return BT_FAILED;
  } else if (keepCrc) {
    bt_->AddChecksum(EntryCrc(n.LKey(i), n.LKeySize(i), n.LData(i), n.LDataSize(i)));
  }
  btf::RemoveEntry(n, i);
  if (!bt_->Stamp(leaf.page, e)) return BT_FAILED;
  int count = n.Count();
  if (count > 0 || leaf.pgno == bt_->Root(tree_)) {
    if (count == 0) { leaf.index = 0; leaf.rel = 1; }
    else if (i < count) leaf.rel = 1;
    else { leaf.index = count - 1; leaf.rel = 2; }
    return BT_OK;
  }
  toRelease_.push_back(leaf.pgno);
  int level = static_cast<int>(path_.size()) - 2;
  bt_->Depend(path_[static_cast<size_t>(level)].page, leaf.page);
  int st = RemoveAtLevel(level, path_[static_cast<size_t>(level)].index, e);
  return Finish(st, e);
}

// Removes entry a of the internal node at path level; merges the node with a
// sibling when it has become sparse, collapses the root when it is left with
// one child.
int BTCursor::RemoveAtLevel(int level, int a, Error* e) {
  int ps = bt_->PageSize();
  BTPathElem& el = path_[static_cast<size_t>(level)];
  Node n{el.page->data, ps};
  bool isRoot = el.pgno == bt_->Root(tree_);
  if (a < 0 || a >= n.Count()) {
    DebugPrintf("internal node remove failure\n");
    bt_->SystemFail(e, nullptr);
    return BT_FAILED;
  }
  if (a == 0 && n.Count() == 1) {
    if (isRoot) {
      btf::Format(el.page->data, ps, el.pgno, btf::kLeaf, tree_);
      return bt_->Stamp(el.page, e) ? BT_OK : BT_FAILED;
    }
    toRelease_.push_back(el.pgno);
    bt_->Depend(path_[static_cast<size_t>(level - 1)].page, el.page);
    return RemoveAtLevel(level - 1, path_[static_cast<size_t>(level - 1)].index, e);
  }
  if (a == 0) {
    // Entry 0 keeps its empty key: it takes over the child of entry 1.
    n.SetChild(0, n.Child(1));
    a = 1;
  }
  btf::RemoveEntry(n, a);
  if (!bt_->Stamp(el.page, e)) return BT_FAILED;
  if (n.Count() > 1 && 2 * ps >= 3 * n.Free()) return BT_OK;
  if (!isRoot) return MergeInternal(level, e);
  if (n.Count() == 1) return CollapseRoot(el.page, e);
  return BT_OK;
}

// Merges the sparse internal node at path level with a sibling: into its left
// sibling, or, when it is its parent's first child, its right sibling into
// it. The absorbed node's entry 0 takes the separator from the parent.
int BTCursor::MergeInternal(int level, Error* e) {
  int ps = bt_->PageSize();
  BTPathElem& el = path_[static_cast<size_t>(level)];
  BTPathElem& pe = path_[static_cast<size_t>(level - 1)];
  Node parent{pe.page->data, ps};
  if (parent.Count() < 2) return BT_OK;
  int pi = pe.index, sepIdx = pi > 0 ? pi : 1;
  int st = 0;
  BTPage* other = bt_->GetNode(parent.Child(pi > 0 ? pi - 1 : 1), tree_, &st, e);
  if (!other) return st;
  BTPage* recv = pi > 0 ? other : el.page;
  BTPage* absb = pi > 0 ? el.page : other;
  Node r{recv->data, ps}, a{absb->data, ps};
  if (r.IsLeaf() || a.IsLeaf()) {
    bt_->Unpin(other);
    bt_->Corrupt(e, other->pgno, "sibling of an internal node is a leaf");
    return BT_FAILED;
  }
  std::string sep(parent.IKey(sepIdx), static_cast<size_t>(parent.IKeySize(sepIdx)));
  int s = static_cast<int>(sep.size());
  int grow = btf::IntEntrySize(s) - btf::IntEntrySize(a.IKeySize(0));
  if (r.Lower() + a.Lower() + ps - r.Upper() - a.Upper() + grow > 0) {
    bt_->Unpin(other);
    return BT_OK;
  }
  std::vector<uint8_t> buf(static_cast<size_t>(ps));
  for (int i = 0; i < a.Count(); i++) {
    const uint8_t* b = a.Entry(i);
    int sz = a.ISize(i);
    if (i == 0) {
      btf::MakeIntEntry(buf.data(), a.Child(0), sep.data(), s);
      b = buf.data();
      sz = btf::IntEntrySize(s);
    }
    if (r.Free() < sz + 2) {
      DebugPrintf("merge middle insert fail!\n");
      bt_->Unpin(other);
      e->Add(MsgBTree::InternalMerge);
      return BT_FAILED;
    }
    btf::InsertEntry(r, r.Count(), b, sz);
  }
  bt_->Depend(recv, absb);
  bt_->Stamp(recv, e);
  toRelease_.push_back(absb->pgno);
  bt_->Stats().merges++;
  bt_->Unpin(other);
  return RemoveAtLevel(level - 1, sepIdx, e);
}

// The root's only child moves into the root page (which keeps its number).
int BTCursor::CollapseRoot(BTPage* root, Error* e) {
  int ps = bt_->PageSize();
  int st = 0;
  int64_t child = Node{root->data, ps}.Child(0);
  BTPage* c = bt_->GetNode(child, tree_, &st, e);
  if (!c) return st;
  std::memcpy(root->data, c->data, static_cast<size_t>(ps));
  btf::Put64(root->data + btf::kHdrPgno, static_cast<uint64_t>(root->pgno));
  bt_->Depend(root, c);
  bt_->Unpin(c);
  toRelease_.push_back(child);
  return bt_->Stamp(root, e) ? BT_OK : BT_FAILED;
}

// After a structural change: the path no longer describes the tree, so it is
// dropped, and the pages split or merged away are released.
int BTCursor::Finish(int status, Error* e, bool keepPath) {
  if (!keepPath || status != BT_OK) Reset();
  std::vector<int64_t> rel;
  rel.swap(toRelease_);
  for (int64_t pg : rel) bt_->ReleasePage(tree_, pg, e);
  return e->Test() ? BT_FAILED : status;
}

void BTCursor::Dump() const {
  DebugPrintf("cursor dump: cur_depth %d leafentisright %d leaf %x\n", Depth(),
              path_.empty() ? 0 : (int)path_.back().right, path_.empty() ? 0u : (unsigned)path_.back().pgno);
  if (!path_.empty())
    DebugPrintf("leaf %lld index %d rel %d treeid %d\n", (long long)path_.back().pgno, path_.back().index,
                path_.back().rel, tree_);
  for (size_t i = 0; i < path_.size(); i++) {
    DebugPrintf("pos %d node %lld index %d loccng %d rel %d\n", (int)i, (long long)path_[i].pgno,
                path_[i].index, 0, path_[i].rel);
    btf::DumpPage(Node{path_[i].page->data, bt_->PageSize()});
  }
}
