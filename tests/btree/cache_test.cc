// The page cache alone: write ordering, the meta page last, growth past the
// maximum while every buffer is pinned.
#include <algorithm>

#include "btree/btpage.h"
#include "bttest.h"

namespace {

// Records the order in which pages reach the file.
class Recorder : public BTPageHooks {
 public:
  int OnRead(int64_t, uint8_t*) override { return BTR_OK; }
  void BeforeWrite(int64_t pgno, Error*) override { order.push_back(pgno); }
  std::vector<int64_t> order;
};

class BtCache : public BtFixture {
 protected:
  void SetUp() override {
    BtFixture::SetUp();
    Error e;
    file_.Open(StrPtr((dir_ / "db.cache").c_str()), true, true, &e);
    ASSERT_FALSE(e.Test());
    pf_ = std::make_unique<BTPageFile>(&file_, 1024, &rec_);
    ASSERT_EQ(pf_->Lock(true, false, &e), 0);
    cache_ = std::make_unique<BTPageCache>(pf_.get(), 1024, 8);
  }
  BTPage* Page(int64_t n) {
    Error e;
    int st = 0;
    BTPage* p = cache_->Get(n, &st, true, &e);
    EXPECT_NE(p, nullptr);
    return p;
  }
  int64_t Position(int64_t pgno) {
    auto it = std::find(rec_.order.begin(), rec_.order.end(), pgno);
    return it == rec_.order.end() ? -1 : it - rec_.order.begin();
  }

  BtTempDir dir_;
  OsFile file_;
  Recorder rec_;
  std::unique_ptr<BTPageFile> pf_;
  std::unique_ptr<BTPageCache> cache_;
};

TEST_F(BtCache, ChildrenBeforeParentsMetaLast) {
  // Page 0 is touched first and so is the least recently used, yet it is
  // written last; a chain 2 <- 3 <- 4 is written from its end.
  BTPage* meta = Page(0);
  BTPage* leaf = Page(5);
  BTPage* parent = Page(2);
  BTPage* child = Page(3);
  BTPage* grandchild = Page(4);
  for (BTPage* p : {meta, leaf, parent, child, grandchild}) cache_->MarkDirty(p);
  cache_->AddDependency(parent, child);
  cache_->AddDependency(child, grandchild);
  cache_->AddDependency(parent, meta);  // never through a before-list
  Error e;
  ASSERT_EQ(cache_->FlushAll(false, &e), 0) << e.Text().Text();
  ASSERT_EQ(rec_.order.size(), 5u);
  EXPECT_EQ(rec_.order.back(), 0);
  EXPECT_LT(Position(4), Position(3));
  EXPECT_LT(Position(3), Position(2));
  EXPECT_FALSE(cache_->HasDirty());
  // A change of one page writes that page, then the meta page, nothing else.
  rec_.order.clear();
  cache_->MarkDirty(leaf);
  cache_->MarkDirty(meta);
  ASSERT_EQ(cache_->FlushAll(false, &e), 0);
  EXPECT_EQ(rec_.order, (std::vector<int64_t>{5, 0}));
  for (BTPage* p : {meta, leaf, parent, child, grandchild}) cache_->Release(p);
}

TEST_F(BtCache, EvictionWritesDependenciesFirst) {
  BTPage* parent = Page(1);
  BTPage* child = Page(2);
  cache_->MarkDirty(parent);
  cache_->MarkDirty(child);
  cache_->AddDependency(parent, child);
  cache_->Release(parent);
  cache_->Release(child);
  // Six more pages fill the cache; the next one evicts page 1, the least
  // recently used, which needs page 2 on disk first.
  for (int n = 10; n < 17; n++) cache_->Release(Page(n));
  EXPECT_EQ(rec_.order, (std::vector<int64_t>{2, 1}));
  EXPECT_EQ(cache_->Buffers(), 8);
}

TEST_F(BtCache, GrowsPastMaximumWhilePinnedAndShrinksAtInvalidate) {
  std::vector<BTPage*> pinned;
  for (int n = 1; n <= 8; n++) pinned.push_back(Page(n));
  EXPECT_EQ(cache_->Buffers(), 8);
  BTPage* extra = Page(9);
  EXPECT_EQ(cache_->Buffers(), 9);
  cache_->Release(extra);
  for (BTPage* p : pinned) cache_->Release(p);
  cache_->Invalidate(false);
  EXPECT_EQ(cache_->Buffers(), 8);
  // A page read again after the invalidate comes from the file.
  int64_t reads = cache_->reads;
  cache_->Release(Page(3));
  EXPECT_EQ(cache_->reads, reads + 1);
}

}  // namespace
