// Damaged and foreign files: each is reported with its message, never
// crashes, and is never written when opened for reading.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>

#include "btree/btformat.h"
#include "btree/msgbtree.h"
#include "bttest.h"

namespace {

// Builds a sound table, alters bytes in a copy of its file image, writes the copy back to the same
// path and checks what opening, walking, looking up, checking or changing the table then reports.
// The image from Build stays unchanged, so each case starts from the same sound bytes and damage
// does not add up. Offsets passed to At count from the start of a page of kPs bytes, so the tables
// must be built with that page size. The random tests print their seed, since their damage differs
// from run to run.
constexpr int kPs = 1024;

class BtDamage : public BtFixture {
 protected:
  // A table of three levels with overflow entries; returns its bytes.
  std::string Build(const std::string& path) {
    BTree bt;
    OpenWrite(&bt, path, Writable(kPs));
    // 37 shares no factor with 1500, so the loop puts each of the 1500 keys exactly once, in
    // scattered order. Every fiftieth record has 3000 bytes, which at 984 bytes per overflow page
    // takes a chain of four pages.
    for (int i = 0; i < 1500; i++) {
      char k[32];
      snprintf(k, sizeof k, "//depot/file%05d", (i * 37) % 1500);
      std::string d(static_cast<size_t>(i % 50 == 0 ? 3000 : i % 30), 'd');
      EXPECT_EQ(Put(&bt, k, d), BT_OK);
    }
    // Removes the key numbers divisible by 5, which include those of the 30 long records. That
    // leaves 1200 entries, the lowest being //depot/file00001, and gives the free-page tree
    // something to hold.
    for (int i = 0; i < 300; i++) {
      char k[32];
      snprintf(k, sizeof k, "//depot/file%05d", i * 5);
      EXPECT_EQ(Del(&bt, k), BT_OK);
    }
    // With three levels there are internal nodes below the root, which FindPage needs because it
    // starts after page 1.
    EXPECT_GE(Check(&bt).depth, 3);
    bt.Close(&closeErr_);
    return ReadAll(path);
  }

  // Opens read-only and exercises every read path; returns the errors seen.
  // The file's bytes must not change.
  std::string ReadEverything(const std::string& path, int* status) {
    // Taken before the open, so that the comparison at the end also covers anything Open itself
    // might write.
    std::string before = ReadAll(path);
    // Holds the first error met; later steps use their own Error objects and copy them here only
    // while this one is empty.
    Error e;
    BTree bt;
    *status = bt.Open(path.c_str(), ReadOnly(), &e);
    if (*status == BT_OK) {
      bt.Lock(BT_LOCK_READ, false, &e);
      BTBytes k, d;
      for (bool physical : {false, true}) {
        Error se;
        auto c = bt.CreateCursor(physical);
        int st = c->Rewind(&se);
        // Damaged links could make a walk go round forever, so it stops after 5000 steps, well
        // above the 1200 entries of the sound table.
        for (int n = 0; st == BT_OK && n < 5000; n++) st = c->Next(&k, &d, &se);
        if (se.Test() && !e.Test()) e = se;
      }
      // Looks up every seventh number, among them deleted keys; a key that is not found sets no
      // error and so does not count as damage.
      for (int i = 0; i < 1500 && !e.Test(); i += 7) {
        char key[32];
        snprintf(key, sizeof key, "//depot/file%05d", i);
        BTBytes kk{StrPtr(key)};
        bt.Get(&kk, &d, &e);
      }
      Error ce;
      BTCheckResult r;
      BTBytes order;
      // The structural check runs even after an earlier error, but its own error is kept only if
      // the walks and lookups found none. An error from any step then turns the status into
      // BT_FAILED, although the open succeeded.
      if (bt.Check(&order, &r, &ce) != BT_OK && !e.Test()) e = ce;
      *status = e.Test() ? BT_FAILED : BT_OK;
    }
    EXPECT_EQ(ReadAll(path), before) << "a read-only open wrote to the file";
    return e.Text().String();
  }

  Error closeErr_;
};

// The pointer leads into the string's own buffer, so it is valid only until the string is resized
// or assigned.
uint8_t* At(std::string& b, int64_t page, int off) {
  return reinterpret_cast<uint8_t*>(&b[static_cast<size_t>(page * kPs + off)]);
}

// First page of the given kind after page 1 (an internal node or a leaf).
int64_t FindPage(std::string& b, uint16_t kind) {
  // The kind is the 16-bit field at offset 2 of a page. Page 1 is the root and is passed over;
  // callers must test for -1 before they use the result as a page number.
  for (int64_t p = 2; p * kPs < static_cast<int64_t>(b.size()); p++)
    if (btf::Get16(At(b, p, 2)) == kind) return p;
  return -1;
}

TEST_F(BtDamage, MetaPageVariantsGiveTheirMessages) {
  BtTempDir dir;
  std::string path = dir / "db.meta";
  std::string good = Build(path);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    // Only a part of the expected text, searched for within the whole message.
    const char* message;
  } cases[] = {
      {"empty file", [](std::string& b) { b.clear(); }, "BTree is corrupt!"},
      {"zeroed meta page", [](std::string& b) { std::fill(b.begin(), b.begin() + kPs, '\0'); }, "BTree is corrupt!"},
      {"cut inside the meta page", [](std::string& b) { b.resize(40); }, "BTree is corrupt!"},
      {"cut after the meta header", [](std::string& b) { b.resize(100); }, "BTree is corrupt!"},
      {"garbled magic", [](std::string& b) { btf::Put32(At(b, 0, 0), 0x12345678); }, "BTree is corrupt!"},
      {"later version", [](std::string& b) { btf::Put32(At(b, 0, 4), 2); },
       "BTree has already been accessed by a later version of the Velmora server!"},
      {"older server", [](std::string& b) { btf::Put32(At(b, 0, 0), 0xEDB6); },
       "from an older server version - 2013.2 or earlier"},
      {"older server 2", [](std::string& b) { btf::Put32(At(b, 0, 0), 0x53162); },
       "from an older server version - 2013.2 or earlier"},
      {"newer server", [](std::string& b) { btf::Put32(At(b, 0, 0), 0xEE05); }, "from a newer server version"},
      {"other byte order", [](std::string& b) { btf::Put32(At(b, 0, 0), 0xFFED0000); btf::Put32(At(b, 0, 4), 0x01000000); },
       "BTree variation is not supported!"},
      {"page size too large", [](std::string& b) { btf::Put32(At(b, 0, 8), 131072); }, "BTree variation is not supported!"},
      {"odd page size", [](std::string& b) { btf::Put32(At(b, 0, 8), 3000); }, "BTree is corrupt!"},
      {"last page beyond the file", [](std::string& b) { btf::Put64(At(b, 0, 16), uint64_t{1} << 40); },
       "last page beyond the end of the file"},
      {"free root beyond the file", [](std::string& b) { btf::Put64(At(b, 0, 24), 999999); },
       "free root outside the file"},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    WriteAll(path, bytes);
    int st = 0;
    std::string msg = ReadEverything(path, &st);
    EXPECT_EQ(st, BT_FAILED) << c.name;
    EXPECT_NE(msg.find(c.message), std::string::npos) << c.name << ": " << msg;
    // Picks the cases whose expected text contains "server version", the two older ones and the
    // newer one; their message must also name the file. The "later version" text does not contain
    // that phrase and is not held to this.
    if (std::string(c.message).find("server version") != std::string::npos) {
      EXPECT_NE(msg.find(path), std::string::npos) << c.name << " names the file: " << msg;
    }
  }
  // Opened for writing, a later-version file is refused and left untouched.
  std::string later = good;
  btf::Put32(At(later, 0, 4), 2);
  WriteAll(path, later);
  BTree bt;
  Error e;
  // ReadEverything covers only read-only opens. Here the handle may write, so the unchanged bytes
  // show that the version is refused before anything is stored.
  EXPECT_EQ(bt.Open(path.c_str(), Writable(kPs), &e), BT_FAILED);
  EXPECT_TRUE(e.Contains(MsgBTree::LaterVersion));
  EXPECT_EQ(ReadAll(path), later);
}

TEST_F(BtDamage, DamagedPagesAreReportedWithTheirPage) {
  BtTempDir dir;
  std::string path = dir / "db.pages";
  std::string good = Build(path);
  std::string probe = good;
  int64_t internal = FindPage(probe, btf::kInternal), leaf = FindPage(probe, btf::kLeaf);
  ASSERT_GT(internal, 1);
  ASSERT_GT(leaf, 1);
  struct Case {
    const char* name;
    // Also decides what the message must contain: only damage on a page above 0 is expected to be
    // reported with the file and a page.
    int64_t page;
    // The 16-bit value at offset 24 is the first directory slot, and it gives the offset of the
    // first entry within the page. The cases follow it to reach that entry: its child number in an
    // internal node, or in a leaf its key size at +0 and its flags at +8.
    std::function<void(std::string&, int64_t)> damage;
  } cases[] = {
      {"root lower past upper", 1, [](std::string& b, int64_t p) { btf::Put16(At(b, p, 4), 2000); }},
      {"root kind garbage", 1, [](std::string& b, int64_t p) { btf::Put16(At(b, p, 2), 9); }},
      {"page number field", 1, [](std::string& b, int64_t p) { btf::Put64(At(b, p, 16), 77); }},
      {"child beyond the file", internal,
       [](std::string& b, int64_t p) { btf::Put64(At(b, p, btf::Get16(At(b, p, 24))), 999999); }},
      {"child loops to the root", internal,
       [](std::string& b, int64_t p) { btf::Put64(At(b, p, btf::Get16(At(b, p, 24))), 1); }},
      {"directory offset outside the heap", leaf, [](std::string& b, int64_t p) { btf::Put16(At(b, p, 24), 30); }},
      {"key size huge", leaf,
       [](std::string& b, int64_t p) { btf::Put32(At(b, p, btf::Get16(At(b, p, 24))), 0x7fffffff); }},
      {"leaf flags", leaf, [](std::string& b, int64_t p) { *At(b, p, btf::Get16(At(b, p, 24)) + 8) = 5; }},
      {"zeroed leaf", leaf, [](std::string& b, int64_t p) { std::fill_n(At(b, p, 0), kPs, 0); }},
      {"file cut inside a leaf", leaf, [](std::string& b, int64_t p) { b.resize(static_cast<size_t>(p * kPs + 100)); }},
      {"table checksum", 0, [](std::string& b, int64_t p) { btf::Put32(At(b, p, 44), 0xdeadbeef); }},
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes, c.page);
    WriteAll(path, bytes);
    int st = 0;
    std::string msg = ReadEverything(path, &st);
    EXPECT_EQ(st, BT_FAILED) << c.name;
    EXPECT_NE(msg.find("BTree is corrupt!"), std::string::npos) << c.name << ": " << msg;
    if (c.page > 0) {
      // Stops before the number, so the page named may be another than the damaged one.
      std::string where = path + ": page ";
      EXPECT_NE(msg.find(where), std::string::npos) << c.name << " names file and page: " << msg;
    }
  }
}

// A free run whose numbers reach far past the file (a damaged entry of the
// free-page tree) is one problem of the structural check, which looks only
// at the run's pages inside the file: it once stepped through every page
// number of the run, for as long as 2^62 steps.
TEST_F(BtDamage, FreeRunReachingPastTheFileIsOneProblem) {
  BtTempDir dir;
  std::string path = dir / "db.freerun";
  std::string bytes = Build(path);
  const int64_t pages = static_cast<int64_t>(bytes.size()) / kPs;
  // The meta page holds the page number of the free tree's root. The deletes in Build must have
  // left free pages, or there would be no tree to damage.
  int64_t pg = static_cast<int64_t>(btf::Get64(At(bytes, 0, btf::kMetaFreeRoot)));
  ASSERT_GT(pg, 1);
  btf::Node n{At(bytes, pg, 0), kPs};
  // Follows the last child at each level to reach the leaf with the highest run. The limit of 8
  // levels ends the descent if the links do not lead to a leaf.
  for (int depth = 0; !n.IsLeaf() && depth < 8; depth++) {
    pg = n.Child(n.Count() - 1);
    // Tested before a node is laid over the page, since At does not check its range.
    ASSERT_TRUE(pg > 1 && pg < pages);
    n = btf::Node{At(bytes, pg, 0), kPs};
  }
  ASSERT_TRUE(n.IsLeaf());
  ASSERT_GT(n.Count(), 0);
  // The highest run: it ends at 2^62 and starts just past the file.
  auto* entry = reinterpret_cast<uint8_t*>(const_cast<char*>(n.LKey(n.Count() - 1)));
  const int64_t last = int64_t{1} << 62;
  // An entry's key holds the run's last page and then its length. For a file of 400 pages the
  // length becomes 2^62 - 400, so the run covers pages 401 to 2^62. Changing the highest entry
  // upwards keeps the keys in order.
  btf::Put64(entry, static_cast<uint64_t>(last));
  btf::Put64(entry + 8, static_cast<uint64_t>(last - pages));
  WriteAll(path, bytes);
  BTree bt;
  Error e;
  ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK) << e.Text().Text();
  bt.Lock(BT_LOCK_READ, false, &e);
  BTCheckResult r;
  BTBytes order;
  EXPECT_EQ(bt.Check(&order, &r, &e), BT_FAILED);
  std::string problems = r.problems.Text();
  EXPECT_NE(problems.find("reaches beyond the file"), std::string::npos) << problems;
  // Counts lines of the problem list, to show that the run is not reported page by page.
  EXPECT_LT(std::count(problems.begin(), problems.end(), '\n'), 20) << problems;
}

// A flipped byte inside a record leaves every page sound; only the table
// checksum tells. A walk over the whole table with the check on finds it at
// the end, in key and in page order; a walk begun by Seek, or with the
// check off, reads the records without judging them.
TEST_F(BtDamage, WholeTableWalkChecksTheTableChecksum) {
  BtTempDir dir;
  std::string path = dir / "db.sum";
  std::string good = Build(path);
  int64_t leaf = FindPage(good, btf::kLeaf);
  ASSERT_GT(leaf, 1);
  std::string bytes = good;
  // Within an entry the key starts after 9 bytes, so +3 is its fourth byte. In a key that begins
  // with //depot the change turns the e into E; lengths, flags and directory stay as they were.
  int off = btf::Get16(At(bytes, leaf, 24));
  *At(bytes, leaf, off + 9 + 3) ^= 0x20;  // inside the key of the leaf's first entry
  WriteAll(path, bytes);

  struct Case {
    const char* name;
    bool physical, check, seek;
    bool fails;
  } cases[] = {
      {"key order, checked", false, true, false, true},
      {"page order, checked", true, true, false, true},
      {"key order, not checked", false, false, false, false},
      {"key order from a Seek", false, true, true, false},
  };
  for (const Case& c : cases) {
    BTree bt;
    Error e;
    ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
    ASSERT_EQ(bt.Lock(BT_LOCK_READ, false, &e), BT_OK);
    auto cur = bt.CreateCursor(c.physical);
    cur->CheckWholeTable(c.check);
    // This is the lowest key left by Build, so the Seek case passes over the same records as
    // Rewind. What differs is only how the walk began.
    BTBytes first{StrPtr("//depot/file00001")}, k, d;
    int st = c.seek ? cur->Seek(&first, &e) : cur->Rewind(&e);
    int n = 0;
    // The loop leaves the final status in st, while n counts only the records that were really
    // returned.
    while (st == BT_OK) {
      st = cur->Next(&k, &d, &e);
      if (st == BT_OK) n++;
    }
    // Holds for the failing cases too: the records are handed out first, and the mismatch shows
    // only in the call that would have reported the end.
    EXPECT_GT(n, 1000) << c.name;
    if (c.fails) {
      EXPECT_EQ(st, BT_FAILED) << c.name;
      EXPECT_TRUE(e.Contains(MsgBTree::Corrupt)) << c.name;
      std::string msg = e.Text().String();
      // Page 0 is named because the expected sum is stored in the meta page; the sum cannot tell
      // which leaf was changed.
      EXPECT_NE(msg.find(path + ": page 0: table checksum "), std::string::npos) << c.name << ": " << msg;
      EXPECT_NE(msg.find("differs from the meta page's "), std::string::npos) << c.name << ": " << msg;
    } else {
      EXPECT_EQ(st, BT_NOTFOUND) << c.name << ": " << e.Text().Text();
    }
  }
  // The undamaged table passes the same walk.
  WriteAll(path, good);
  BTree bt;
  Error e;
  ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(bt.Lock(BT_LOCK_READ, false, &e), BT_OK);
  auto cur = bt.CreateCursor(false);
  cur->CheckWholeTable(true);
  BTBytes k, d;
  // The walk below passes null for the key; it must reach the end without a false mismatch
  // although the caller takes only the data.
  int st = cur->Rewind(&e);
  while (st == BT_OK) st = cur->Next(nullptr, &d, &e);
  EXPECT_EQ(st, BT_NOTFOUND) << e.Text().Text();
}

// With the key order set, every page read is checked as the structural
// check does: its keys in order, and within the separators that led to
// it. A page that is sound by its layout but holds keys where the tree
// does not send a search (two keys swapped, a separator raised or lowered)
// is reported with the file and the page by range reads and lookups, which
// would otherwise stop early or skip records. The sound table, which has
// gaps between separators and first keys after its deletes, passes.
TEST_F(BtDamage, PagesReadAreCheckedAgainstTheKeyOrder) {
  BtTempDir dir;
  std::string path = dir / "db.order";
  std::string good = Build(path);
  // An internal page right above the leaves, with a child 1 of two keys or more.
  int64_t parent = -1;
  for (int64_t p = 1; parent < 0 && p * kPs < static_cast<int64_t>(good.size()); p++) {
    btf::Node n{At(good, p, 0), kPs};
    if (n.Kind() != btf::kInternal || n.Count() < 3) continue;
    btf::Node c0{At(good, n.Child(0), 0), kPs}, c1{At(good, n.Child(1), 0), kPs};
    if (c0.Kind() == btf::kLeaf && c1.Kind() == btf::kLeaf && c1.Count() >= 2 && n.IKeySize(1) == 17) parent = p;
  }
  ASSERT_GT(parent, 0);
  btf::Node pn{At(good, parent, 0), kPs};
  const int64_t left = pn.Child(0), right = pn.Child(1);
  btf::Node ln{At(good, left, 0), kPs}, rn{At(good, right, 0), kPs};
  const std::string leftLast(ln.LKey(ln.Count() - 1), static_cast<size_t>(ln.LKeySize(ln.Count() - 1)));
  const std::string rightSecond(rn.LKey(1), static_cast<size_t>(rn.LKeySize(1)));
  ASSERT_EQ(leftLast.size(), 17u);
  ASSERT_EQ(rightSecond.size(), 17u);
  auto setSeparator = [parent](std::string& b, const std::string& key) {
    btf::Node n{At(b, parent, 0), kPs};
    std::memcpy(const_cast<char*>(n.IKey(1)), key.data(), key.size());
  };
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    int64_t page;         // the page reported
    const char* reason;
    std::string lookup;   // a key that a lookup must not miss silently
  } cases[] = {
      {"two keys of a leaf swapped", [&](std::string& b) {
         uint16_t o0 = btf::Get16(At(b, right, 24)), o1 = btf::Get16(At(b, right, 26));
         btf::Put16(At(b, right, 24), o1);
         btf::Put16(At(b, right, 26), o0);
       }, right, "entry 1 out of key order", rightSecond},
      {"separator raised above the first key of its leaf",
       [&](std::string& b) { setSeparator(b, rightSecond); }, right, "entry 0 below its parent's separator", ""},
      {"separator lowered to the last key of the leaf before",
       [&](std::string& b) { setSeparator(b, leftLast); }, left, "not below the next separator", leftLast},
  };
  auto open = [&](BTree* bt, BTBytes* order, Error* e) {
    ASSERT_EQ(bt->Open(path.c_str(), ReadOnly(), e), BT_OK);
    ASSERT_EQ(bt->Lock(BT_LOCK_READ, false, e), BT_OK);
    bt->SetKeyOrder(order);
  };
  // A range read as the split makes one: from a Seek to the end.
  auto rangeRead = [](BTree* bt, Error* e, int* records) {
    auto cur = bt->CreateCursor(false);
    BTBytes from{StrPtr("//depot/file00000")}, k, d;
    int st = cur->Seek(&from, e);
    *records = 0;
    while (st == BT_OK && (st = cur->Next(&k, &d, e)) == BT_OK) ++*records;
    return st;
  };
  for (const Case& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    WriteAll(path, bytes);
    std::string where = path + ": page " + std::to_string(c.page) + ": ";
    {
      BTree bt;
      BTBytes order;
      Error e;
      open(&bt, &order, &e);
      int records = 0;
      EXPECT_EQ(rangeRead(&bt, &e, &records), BT_FAILED) << c.name << " (" << records << " records)";
      EXPECT_TRUE(e.Contains(MsgBTree::Corrupt)) << c.name;
      EXPECT_NE(e.Text().String().find(where), std::string::npos) << c.name << ": " << e.Text().Text();
      EXPECT_NE(e.Text().String().find(c.reason), std::string::npos) << c.name << ": " << e.Text().Text();
    }
    if (!c.lookup.empty()) {
      BTree bt;
      BTBytes order;
      Error e;
      open(&bt, &order, &e);
      BTBytes key{StrPtr(c.lookup)}, d;
      EXPECT_EQ(bt.Get(&key, &d, &e), BT_FAILED) << c.name << ": lookup of " << c.lookup;
      EXPECT_NE(e.Text().String().find(where), std::string::npos) << c.name << ": " << e.Text().Text();
    }
  }
  // The sound table: every record by the range read, every key (deleted
  // ones too) by lookups, no report.
  WriteAll(path, good);
  BTree bt;
  BTBytes order;
  Error e;
  open(&bt, &order, &e);
  int records = 0;
  EXPECT_EQ(rangeRead(&bt, &e, &records), BT_NOTFOUND) << e.Text().Text();
  EXPECT_EQ(records, 1200);
  for (int i = 0; i < 1500; i++) {
    char k[32];
    snprintf(k, sizeof k, "//depot/file%05d", i);
    BTBytes key{StrPtr(k)}, d;
    EXPECT_EQ(bt.Get(&key, &d, &e), i % 5 == 0 ? BT_NOTFOUND : BT_OK) << k;
  }
  EXPECT_FALSE(e.Test()) << e.Text().Text();
}

TEST_F(BtDamage, RandomFlipsNeverCrash) {
  BtTempDir dir;
  std::string path = dir / "db.flip";
  std::string good = Build(path);
  // To repeat a failing run, put the printed seed here in place of the random one.
  uint32_t seed = static_cast<uint32_t>(std::random_device()());
  std::printf("flip test seed %u\n", seed);
  std::mt19937 rng(seed);
  int64_t pages = static_cast<int64_t>(good.size()) / kPs;
  int reported = 0;
  for (int round = 0; round < 30; round++) {
    std::string bytes = good;
    for (int i = 0, n = 1 + static_cast<int>(rng() % 8); i < n; i++) {
      // Yields 1 to pages - 1, so the meta page is left alone; its damage has a test of its own.
      int64_t p = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(pages - 1));
      // Mostly the header and directory, where damage matters most.
      int off = rng() % 2 ? static_cast<int>(rng() % 64) : static_cast<int>(rng() % kPs);
      // The XOR value is 1 to 255 and never 0, so each flip does change its byte.
      bytes[static_cast<size_t>(p * kPs + off)] ^= static_cast<char>(1 + rng() % 255);
    }
    WriteAll(path, bytes);
    int st = 0;
    std::string msg = ReadEverything(path, &st);
    if (st != BT_OK) {
      reported++;
      EXPECT_FALSE(msg.empty());
    }
  }
  std::printf("flip test: %d of 30 damaged files reported\n", reported);
  // Not every flip has to be noticed, so the test asks only that at least 13 of the 30 files are
  // reported.
  EXPECT_GT(reported, 12);
}

TEST_F(BtDamage, WritersOnRandomlyDamagedFilesNeverCrash) {
  BtTempDir dir;
  std::string path = dir / "db.wflip";
  std::string good = Build(path);
  uint32_t seed = static_cast<uint32_t>(std::random_device()());
  std::printf("writer flip test seed %u\n", seed);
  std::mt19937 rng(seed);
  int64_t pages = static_cast<int64_t>(good.size()) / kPs;
  for (int round = 0; round < 20; round++) {
    std::string bytes = good;
    for (int i = 0; i < 4; i++) {
      int64_t p = 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(pages - 1));
      // All flips fall in the first 64 bytes of a page, that is the 24-byte header and the first
      // 20 directory slots.
      bytes[static_cast<size_t>(p * kPs + static_cast<int>(rng() % 64))] ^= static_cast<char>(1 + rng() % 255);
    }
    WriteAll(path, bytes);
    BTree bt;
    Error e;
    // Damage may already show at the open or the lock; the round is then over and the next one
    // starts.
    if (bt.Open(path.c_str(), Writable(kPs), &e) != BT_OK || bt.Lock(BT_LOCK_WRITE, false, &e) != BT_OK) continue;
    for (int i = 0; i < 400 && !e.Test(); i++) {
      char k[32];
      snprintf(k, sizeof k, "//depot/file%05d", static_cast<int>(rng() % 1600));
      // Numbers up to 1599 also give keys that Build never put. About one value in four has 2500
      // bytes, too long to stay in a page of this size, so overflow pages are allocated as well.
      BTBytes key{StrPtr(k)}, data{StrPtr(std::string(rng() % 4 ? 20 : 2500, 'w'))};
      if (rng() % 3) {
        bt.Put(&key, &data, &e);
      } else {
        bt.Delete(&key, nullptr, &e);
      }
    }
    if (e.Test()) {
      // A round may end without an error, but if there is one it has to be the corruption message.
      EXPECT_TRUE(e.Contains(MsgBTree::Corrupt)) << e.Text().Text();
    }
  }
}

TEST_F(BtDamage, WriterRefusesToWorkOnADamagedTree) {
  BtTempDir dir;
  std::string path = dir / "db.w";
  std::string good = Build(path);
  std::string bytes = good;
  btf::Put16(At(bytes, 1, 2), 9);
  WriteAll(path, bytes);
  BTree bt;
  // Opening and locking succeed with a garbled root kind; the damage comes to light only at the
  // Put that reads the root.
  OpenWrite(&bt, path, Writable(kPs));
  BTBytes k{StrPtr("x")}, d{StrPtr("y")};
  Error e;
  EXPECT_EQ(bt.Put(&k, &d, &e), BT_FAILED);
  EXPECT_TRUE(e.Contains(MsgBTree::Corrupt));
  // The failure sticks: the table stays unusable until reopened.
  Error e2;
  // A fresh Error object shows that the failure is kept by the table and not by the caller's
  // Error.
  EXPECT_EQ(bt.Get(&k, &d, &e2), BT_FAILED);
  EXPECT_TRUE(e2.Contains(MsgBTree::Corrupt));
}

}  // namespace
