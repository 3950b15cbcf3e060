// File format, sizes and single-handle behaviour of the B-tree.
#include "btree/btformat.h"
#include "btree/btimpl.h"
#include "btree/msgbtree.h"
#include "bttest.h"

using btf::Get16;
using btf::Get32;
using btf::Get64;

// Checks the bytes a table leaves in its file and the results of calls on one handle, with
// expected sizes and counts worked out from the page layout. Tests that look at raw bytes first
// commit or end the handle's scope, then read the file and compare fields at fixed offsets. Others
// rely on the structural check for counts of entries, leaves, overflow pages and free pages. The
// free-run test goes below the table interface and calls the implementation directly.
class BtFormat : public BtFixture {};

TEST_F(BtFormat, NewFileIsMetaPageAndEmptyLeaf) {
  BtTempDir dir;
  std::string path = dir / "db.test";
  {
    // Open alone has to create both pages; the test takes no lock and puts nothing. The inner
    // scope ends the handle before the file is read.
    BTree bt;
    Error e;
    ASSERT_EQ(bt.Open(path.c_str(), Writable(8192), &e), BT_OK) << e.Text().Text();
  }
  std::string f = ReadAll(path);
  ASSERT_EQ(f.size(), 2u * 8192);
  const uint8_t* m = reinterpret_cast<const uint8_t*>(f.data());
  EXPECT_EQ(Get32(m + 0), 0xEDFFu);
  EXPECT_EQ(Get32(m + 4), 1u);
  EXPECT_EQ(Get32(m + 8), 8192u);
  EXPECT_EQ(Get32(m + 12), 0u);      // case order not recorded
  EXPECT_EQ(Get64(m + 16), 0u);      // last page: the file's
  EXPECT_EQ(Get64(m + 24), 0u);      // no free tree
  EXPECT_EQ(Get64(m + 32), 1u);      // generation
  EXPECT_EQ(Get32(m + 40), 1u);      // checksum kept
  EXPECT_EQ(Get32(m + 44), 0u);
  EXPECT_EQ(Get32(m + 48), 0u);      // no writer
  EXPECT_EQ(Get32(m + 52), 0u);
  for (int i = 56; i < 8192; i++) ASSERT_EQ(m[i], 0) << "meta byte " << i;
  const uint8_t* p = m + 8192;
  EXPECT_EQ(p[0], 0x31);
  EXPECT_EQ(p[1], 1);
  EXPECT_EQ(Get16(p + 2), 2);        // leaf
  EXPECT_EQ(Get16(p + 4), 24);
  // The heap grows down from the last 8 bytes, which repeat the value at offset 8. With no entries
  // the upper bound is thus 8184 and the lower bound is 24, the end of the header.
  EXPECT_EQ(Get16(p + 6), 8192 - 8);
  EXPECT_EQ(Get64(p + 8), 1u);
  EXPECT_EQ(Get64(p + 16), 1u);
  EXPECT_EQ(Get64(p + 8192 - 8), 1u);
  for (int i = 24; i < 8192 - 8; i++) ASSERT_EQ(p[i], 0) << "page 1 byte " << i;
}

TEST_F(BtFormat, EntrySizes) {
  // An entry has 9 bytes in front of its key and is rounded up to a multiple of 8: 9 + 5 + 3 = 17
  // becomes 24, and 9 + 1 + 0 = 10 becomes 16.
  EXPECT_EQ(btf::LeafEntrySize(5, 3), 24);
  EXPECT_EQ(btf::LeafEntrySize(1, 0), 16);
  EXPECT_EQ(btf::IntEntrySize(0), 16);
  EXPECT_EQ(btf::MaxKey(8192), 4061);
  // One entry of 5 + 3 bytes takes 24 heap bytes and 2 directory bytes.
  BtTempDir dir;
  BTree bt;
  OpenWrite(&bt, dir / "db.t", Writable(8192));
  ASSERT_EQ(Put(&bt, "abcde", "xyz"), BT_OK);
  Error e;
  ASSERT_EQ(bt.Commit(&e), BT_OK);
  std::string f = ReadAll(dir / "db.t");
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data()) + 8192;
  EXPECT_EQ(Get16(p + 4), 26);
  // The entry's 24 bytes are taken from the top of the heap, 8184 - 24 = 8160, while its slot
  // moves the lower bound from 24 to 26.
  EXPECT_EQ(Get16(p + 6), 8192 - 8 - 24);
  // The commit raised this value from 1 to 2, and the copy at the end of the page must follow.
  EXPECT_EQ(Get64(p + 8), 2u);
  EXPECT_EQ(Get64(p + 8192 - 8), 2u);
  const uint8_t* ent = p + Get16(p + 24);
  EXPECT_EQ(Get32(ent), 5u);
  EXPECT_EQ(Get32(ent + 4), 3u);
  EXPECT_EQ(ent[8], 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ent + 9), 8), "abcdexyz");
}

TEST_F(BtFormat, LargestKeyAndStatuses) {
  BtTempDir dir;
  for (int ps : {1024, 8192, 16384}) {
    BTree bt;
    OpenWrite(&bt, dir / ("db.k" + std::to_string(ps)), Writable(ps));
    // Gives 477 for pages of 1024 bytes, 4061 for 8192 and 8157 for 16384.
    int max = (ps - 24) / 2 - 11 - 12;
    EXPECT_EQ(bt.MaxKeyLength(), max);
    EXPECT_EQ(Put(&bt, std::string(max, 'k'), "d"), BT_OK);
    // One byte too many is refused by status alone; the Put helper would fail the test if an error
    // were set as well.
    EXPECT_EQ(Put(&bt, std::string(max + 1, 'k'), "d"), BT_KEYTOOLONG);
    EXPECT_EQ(Put(&bt, std::string(max, 'k'), "e"), BT_REPLACED);
    std::string d;
    EXPECT_EQ(Get(&bt, std::string(max, 'k'), &d), BT_OK);
    EXPECT_EQ(d, "e");
    EXPECT_EQ(Get(&bt, "nothere", &d), BT_NOTFOUND);
    EXPECT_EQ(Del(&bt, "nothere"), BT_NOTFOUND);
    Check(&bt);
  }
  // Read-only and unlocked tables refuse changes.
  BTree ro;
  Error e;
  ASSERT_EQ(ro.Open((dir / "db.k1024").c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(ro.Lock(BT_LOCK_READ, false, &e), BT_OK);
  EXPECT_EQ(Put(&ro, "a", "b"), BT_READONLY);
  EXPECT_EQ(ro.Lock(BT_LOCK_WRITE, false, &e), BT_FAILED);  // already locked
  // The refused second lock left its error in e, which has to be cleared before e is used again.
  e.Reset();
  BTree unlocked;
  ASSERT_EQ(unlocked.Open((dir / "db.k8192").c_str(), Writable(), &e), BT_OK);
  EXPECT_EQ(Put(&unlocked, "a", "b"), BT_NOTLOCKED);
  ASSERT_EQ(unlocked.Lock(BT_LOCK_READ, false, &e), BT_OK);
  // A read lock is not enough for a change, even on a handle opened for writing.
  EXPECT_EQ(Put(&unlocked, "a", "b"), BT_NOTLOCKED);
}

TEST_F(BtFormat, OverflowBoundaryAndRelease) {
  BtTempDir dir;
  BTree bt;
  OpenWrite(&bt, dir / "db.o", Writable(1024));
  // An overflow page carries 984 bytes of data here, so 984 bytes need one page, 985 need two,
  // 2952 exactly three, and 5000 need six.
  int chunk = 1024 - 40;
  struct Case { int len; int pages; } cases[] = {{chunk, 1}, {chunk + 1, 2}, {3 * chunk, 3}, {5000, 6}};
  for (const Case& c : cases) {
    std::string data(static_cast<size_t>(c.len), 'x');
    // The pattern repeats every 23 bytes, which does not divide 984, so pages of a chain joined in
    // the wrong order would change the text.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 23);
    ASSERT_EQ(Put(&bt, "key", data), BT_OK);
    BTCheckResult r = Check(&bt);
    EXPECT_EQ(r.overflowPages, c.pages) << c.len;
    std::string back;
    ASSERT_EQ(Get(&bt, "key", &back), BT_OK);
    EXPECT_EQ(back, data);
    // Pages freed by earlier rounds may still be counted, so the test compares the growth and not
    // the total.
    int64_t freeBefore = r.freePages;
    ASSERT_EQ(Del(&bt, "key"), BT_OK);
    r = Check(&bt);
    EXPECT_EQ(r.overflowPages, 0);
    EXPECT_EQ(r.freePages, freeBefore + c.pages) << "every chain page released";
  }
  // Data just above the in-page limit goes to overflow; below stays in page.
  int limit = (1024 - 24) / 2 - 11;
  // The limit is 1000 / 2 - 11 = 489 bytes for key and data together. With the one-byte key, 488
  // bytes of data still fit and 489 go to an overflow page.
  ASSERT_EQ(Put(&bt, "k", std::string(static_cast<size_t>(limit - 1), 'y')), BT_OK);
  EXPECT_EQ(Check(&bt).overflowPages, 0);
  ASSERT_EQ(Put(&bt, "k", std::string(static_cast<size_t>(limit), 'y')), BT_REPLACED);
  EXPECT_EQ(Check(&bt).overflowPages, 1);
}

TEST_F(BtFormat, ReplaceInPlaceAndResized) {
  BtTempDir dir;
  BTree bt;
  OpenWrite(&bt, dir / "db.r", Writable(1024));
  for (int i = 0; i < 200; i++) ASSERT_EQ(Put(&bt, "key" + std::to_string(i), "v" + std::to_string(i)), BT_OK);
  EXPECT_EQ(Put(&bt, "key7", "w7"), BT_REPLACED);       // same length: in place
  EXPECT_EQ(Put(&bt, "key8", "longer value"), BT_REPLACED);
  EXPECT_EQ(Put(&bt, "key9", ""), BT_REPLACED);
  std::string d;
  EXPECT_EQ(Get(&bt, "key7", &d), BT_OK);
  EXPECT_EQ(d, "w7");
  EXPECT_EQ(Get(&bt, "key8", &d), BT_OK);
  EXPECT_EQ(d, "longer value");
  EXPECT_EQ(Get(&bt, "key9", &d), BT_OK);
  EXPECT_EQ(d, "");
  BTCheckResult r = Check(&bt);
  // Replacing a value, even with an empty one, must leave the number of entries alone.
  EXPECT_EQ(r.entries, 200);
}

TEST_F(BtFormat, InOrderLoadFillsLeavesToFreePct) {
  for (int pct : {0, 20}) {
    BtTempDir dir;
    BTree bt;
    BTOpenParams p = Writable(1024);
    p.freePct = pct;
    OpenWrite(&bt, dir / "db.i", p);
    const int n = 3000;
    char key[16];
    // The zero-padded numbers make the keys rise in byte order, so every Put goes to the end of
    // the last leaf.
    for (int i = 0; i < n; i++) {
      snprintf(key, sizeof key, "k%08d", i);
      ASSERT_EQ(Put(&bt, key, "0123456789"), BT_OK);
    }
    BTCheckResult r = Check(&bt);
    // Entry: 9 + 9 + 10 -> 32 heap bytes + 2 directory bytes; an entry goes
    // in while the free space is at least ((19 + pct% of the page) & ~7) + 18.
    int threshold = ((19 + pct * 1024 / 100) & ~7) + 18;
    // Of 1024 bytes, 32 go to the header and the trailing 8 bytes. For 0 percent the threshold is
    // 34 and a leaf takes 958 / 34 + 1 = 29 entries, so 104 leaves; for 20 percent it is 234,
    // giving 23 entries and 131 leaves.
    int perLeaf = (1024 - 32 - threshold) / 34 + 1;
    EXPECT_EQ(r.leafPages, (n + perLeaf - 1) / perLeaf) << "pct " << pct;
    EXPECT_EQ(r.entries, n);
  }
}

TEST_F(BtFormat, DeletingEverythingLeavesEmptyRootLeaf) {
  BtTempDir dir;
  std::string path = dir / "db.d";
  {
    BTree bt;
    OpenWrite(&bt, path, Writable(1024));
    std::vector<std::string> keys;
    // 7919 shares no factor with 2000, so all 2000 keys are distinct and come in scattered order.
    for (int i = 0; i < 2000; i++) keys.push_back("some/long/shared/prefix/" + std::to_string(i * 7919 % 2000));
    for (auto& k : keys) ASSERT_EQ(Put(&bt, k, std::string(static_cast<size_t>(keys.size() % 50), 'd')), BT_OK);
    EXPECT_GE(Check(&bt).depth, 3);
    // The step of 13 also visits each key once, but in another order than the inserts, so the
    // deletes do not simply undo them backwards.
    for (size_t i = 0; i < keys.size(); i++) ASSERT_EQ(Del(&bt, keys[(i * 13) % keys.size()]), BT_OK) << i;
    BTCheckResult r = Check(&bt);
    EXPECT_EQ(r.entries, 0);
    EXPECT_EQ(r.depth, 1);
  }
  std::string f = ReadAll(path);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(f.data()) + 1024;
  EXPECT_EQ(Get16(p + 2), 2);
  EXPECT_EQ(Get16(p + 4), 24);
  EXPECT_EQ(Get16(p + 6), 1024 - 8);
  // Offset 44 of the meta page holds the table checksum; it has to return to 0, its value in a new
  // file, once all records are gone.
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(f.data()) + 44), 0u) << "checksum of an empty table";
}

TEST_F(BtFormat, PageSizeOfTheFileWins) {
  BtTempDir dir;
  std::string path = dir / "db.ps";
  {
    BTree bt;
    OpenWrite(&bt, path, Writable(16384));
    ASSERT_EQ(Put(&bt, "a", "b"), BT_OK);
  }
  BTree bt;
  // Asks for 8192 on purpose; an existing file keeps the size it was created with, and the Put
  // must work with that one.
  OpenWrite(&bt, path, Writable(8192));
  EXPECT_EQ(bt.PageSize(), 16384);
  ASSERT_EQ(Put(&bt, "c", "d"), BT_OK);
  Check(&bt);
}

TEST_F(BtFormat, CaseOrderIsRecorded) {
  BtTempDir dir;
  std::string path = dir / "db.c";
  {
    BTree bt;
    OpenWrite(&bt, path, Writable());
    EXPECT_EQ(bt.CaseOrder(), 0);
    Error e;
    ASSERT_EQ(bt.SetCaseOrder(2, &e), BT_OK);
  }
  BTree bt;
  Error e;
  ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  // Read through a second handle without any lock, so the value must come from the file.
  EXPECT_EQ(bt.CaseOrder(), 2);
}

TEST_F(BtFormat, CursorHandles) {
  BtTempDir dir;
  BTree bt;
  OpenWrite(&bt, dir / "db.cur", Writable(1024));
  std::map<std::string, std::string> model;
  // Only even numbers are stored, which leaves gaps for the Seek cases: k00101 must land on
  // k00102, and k00499 lies past the last key, k00498.
  for (int i = 0; i < 500; i += 2) {
    char k[16];
    snprintf(k, sizeof k, "k%05d", i);
    model[k] = std::string(static_cast<size_t>(i % 40), 'v');
    ASSERT_EQ(Put(&bt, k, model[k]), BT_OK);
  }
  Error e;
  auto c = bt.CreateCursor(false);
  BTBytes k, d;
  // Seek lands on the first key >= the sought one.
  for (const char* want : {"k00100", "k00101", "", "k00498", "k00499", "zzz"}) {
    BTBytes key{StrPtr(want)};
    ASSERT_EQ(c->Seek(&key, &e), BT_OK);
    auto it = model.lower_bound(want);
    // Seek reports BT_OK even when no such key exists; only the following Next tells, with
    // BT_NOTFOUND.
    int st = c->Next(&k, &d, &e);
    if (it == model.end()) {
      EXPECT_EQ(st, BT_NOTFOUND) << want;
    } else {
      ASSERT_EQ(st, BT_OK) << want;
      EXPECT_EQ(k.View().String(), it->first);
    }
  }
  // A handle used after another change must be re-sought.
  ASSERT_EQ(c->Rewind(&e), BT_OK);
  ASSERT_EQ(c->Next(&k, &d, &e), BT_OK);
  ASSERT_EQ(Put(&bt, "k00001", "new"), BT_OK);
  EXPECT_EQ(c->Next(&k, &d, &e), BT_FAILED);
  EXPECT_TRUE(e.Contains(MsgBTree::Usage)) << e.Text().Text();
  e.Reset();
  // Deleting the entry a handle stands on moves it to before the next one.
  BTBytes at{StrPtr("k00100")};
  // Unlike the Put above, this delete hits the very entry the handle has just returned, and the
  // handle stays usable without a new Seek.
  ASSERT_EQ(c->Seek(&at, &e), BT_OK);
  ASSERT_EQ(c->Next(&k, &d, &e), BT_OK);
  ASSERT_EQ(Del(&bt, "k00100"), BT_OK);
  ASSERT_EQ(c->Next(&k, &d, &e), BT_OK) << e.Text().Text();
  EXPECT_EQ(k.View().String(), "k00102");
  model.erase("k00100");
  model["k00001"] = "new";
  // A physical-order scan returns every entry exactly once.
  auto pc = bt.CreateCursor(true);
  ASSERT_EQ(pc->Rewind(&e), BT_OK);
  std::map<std::string, std::string> seen;
  int st;
  while ((st = pc->Next(&k, &d, &e)) == BT_OK) {
    // A failed emplace reveals an entry returned twice; the comparison with the model after the
    // loop reveals a missing one.
    EXPECT_TRUE(seen.emplace(k.View().String(), d.View().String()).second) << k.View().String();
  }
  EXPECT_EQ(st, BT_NOTFOUND) << e.Text().Text();
  EXPECT_EQ(seen, model);
}

TEST_F(BtFormat, FreeRunsMergeAndAllocate) {
  BtTempDir dir;
  BTree bt;
  OpenWrite(&bt, dir / "db.f", Writable(1024));
  BTreeImpl* impl = bt.Impl();
  Error e;
  auto runs = [&] { return impl->FreeRunList(&e); };
  // Runs 5-9 and 13-20; freeing 10-12 joins them into 5-20.
  impl->TreeFree(5, 5, &e);
  impl->TreeFree(13, 8, &e);
  impl->TreeFree(10, 3, &e);
  ASSERT_FALSE(e.Test()) << e.Text().Text();
  // Runs are listed as last page and length, so pages 5 to 20 appear as 20 and 16, while TreeFree
  // takes the first page and the length.
  EXPECT_EQ(runs(), (std::vector<std::pair<int64_t, int64_t>>{{20, 16}}));
  // Runs 40-41 and 50-55: three pages near 0 come from 50-52.
  impl->TreeAlloc(16, 0, &e);
  impl->TreeFree(40, 2, &e);
  impl->TreeFree(50, 6, &e);
  // The run 40-41 is too short for three pages. Taking 50-52 from the front of the other leaves
  // 53-55, listed as 55 and 3.
  EXPECT_EQ(impl->TreeAlloc(3, 0, &e), 50);
  EXPECT_EQ(runs(), (std::vector<std::pair<int64_t, int64_t>>{{41, 2}, {55, 3}}));
  // The longest run left has three pages, so a request for four yields 0, meaning none was found.
  EXPECT_EQ(impl->TreeAlloc(4, 0, &e), 0);
  // Both runs could supply two pages; 40-41 ends 4 pages below the wanted 45, while 53-55 starts 8
  // above it.
  EXPECT_EQ(impl->TreeAlloc(2, 45, &e), 40);
  EXPECT_EQ(runs(), (std::vector<std::pair<int64_t, int64_t>>{{55, 3}}));
  int64_t buckets[10];
  impl->FreeHistogram(100, buckets, &e);
  // Ten buckets over 100 pages cover ten pages each, so pages 53 to 55 all fall in bucket 5.
  EXPECT_EQ(buckets[5], 3);
  ASSERT_FALSE(e.Test()) << e.Text().Text();
}

TEST_F(BtFormat, CommitsWithSyncAndNoWriterTracking) {
  // The durable path: rollback copies and the table synchronised.
  Tunables::Get().Set("dbopen.nofsync=0");
  BtTempDir dir;
  std::string path = dir / "db.sync";
  std::map<std::string, std::string> model;
  for (int unit = 0; unit < 3; unit++) {
    BTree bt;
    BTOpenParams p = Writable(1024);
    p.tableFlags = BT_TABLE | BT_NOWRITER;
    OpenWrite(&bt, path, p);
    for (int i = 0; i < 300; i++) {
      std::string k = "k" + std::to_string((i * 31 + unit) % 500);
      model[k] = std::string(static_cast<size_t>(i % 90), 'a' + unit);
      // The units share some of their keys, so BT_REPLACED is as good a result here as BT_OK.
      ASSERT_NE(Put(&bt, k, model[k]), BT_FAILED);
    }
    Error e;
    ASSERT_EQ(bt.Unlock(&e), BT_OK) << e.Text().Text();
    EXPECT_NE(access((path + "-rollback").c_str(), F_OK), 0) << "rollback copies removed at commit";
  }
  std::string f = ReadAll(path);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(f.data()) + 48), 0xFFFFFFFFu) << "writer tracking off";
  BTree bt;
  Error e;
  ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(bt.Lock(BT_LOCK_READ, false, &e), BT_OK);
  ExpectContent(&bt, model);
  Check(&bt);
  // A new file starts at generation 1, and each of the three units adds one with its commit.
  EXPECT_EQ(bt.Generation(), 4u);
}
