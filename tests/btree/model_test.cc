// Model test: random puts, replaces, deletes, gets, seeks and scans against a
// std::map, over several page sizes and cache sizes, closing and reopening
// between batches and running the structural check after each batch.
#include <random>

#include "bttest.h"

namespace {

struct ModelConfig {
  const char* name;
  int pageSize;
  int64_t cacheBytes;
  int freePct;
  int batches;
  int opsPerBatch;
  bool reorder = false;
};

class BtModel : public BtFixture, public ::testing::WithParamInterface<ModelConfig> {};

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int Below(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }

  // Keys share long prefixes (depot paths) and sometimes run long.
  std::string Key(int maxKey) {
    static const char* prefixes[] = {"//depot/main/src/very/long/shared/directory/name/",
                                     "//depot/main/src/very/long/shared/directory/other/",
                                     "//depot/rel/", "", "//depot/main/src/very/long/shared/directory/name/x"};
    std::string k = prefixes[Below(5)];
    int tail = Below(8) == 0 ? Below(maxKey / 2) : Below(12);
    for (int i = 0; i < tail; i++) k += static_cast<char>('a' + Below(4));
    k += std::to_string(Below(3000));
    if (static_cast<int>(k.size()) > maxKey) k.resize(static_cast<size_t>(maxKey));
    return k;
  }

  // From empty to several pages (overflow chains).
  std::string Data(int pageSize) {
    int r = Below(20);
    int len = r < 2 ? 0 : r < 14 ? Below(60) : r < 18 ? Below(pageSize / 2) : Below(pageSize * 4);
    std::string d(static_cast<size_t>(len), ' ');
    char c = static_cast<char>('A' + Below(26));
    for (int i = 0; i < len; i++) d[static_cast<size_t>(i)] = static_cast<char>(c + i % 7);
    return d;
  }

 private:
  std::mt19937 rng_;
};

TEST_P(BtModel, RandomOperationsMatchMap) {
  const ModelConfig& cfg = GetParam();
  uint32_t seed = static_cast<uint32_t>(std::random_device()());
  if (const char* s = getenv("KARVEX_SEED")) seed = static_cast<uint32_t>(atol(s));
  std::printf("model %s seed %u (rerun with KARVEX_SEED=%u)\n", cfg.name, seed, seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  Gen g(seed);
  BtTempDir dir;
  std::string path = dir / "db.model";
  BTOpenParams params = Writable(cfg.pageSize, cfg.cacheBytes);
  params.freePct = cfg.freePct;
  if (cfg.reorder) {
    // Thresholds that make every qualifying parent reorder.
    params.reorgMisorder = 10;
    params.reorgOccup = 60;
  }
  int64_t reorders = 0;
  std::map<std::string, std::string> model;
  for (int batch = 0; batch < cfg.batches; batch++) {
    BTree bt;
    OpenWrite(&bt, path, params);
    int maxKey = bt.MaxKeyLength();
    // Every third batch: an ascending bulk load of new keys.
    bool bulk = batch % 3 == 1;
    std::string bulkBase = "//bulk/" + std::to_string(batch) + "/";
    for (int op = 0; op < cfg.opsPerBatch; op++) {
      int kind = g.Below(100);
      if (bulk) {
        char n[16];
        snprintf(n, sizeof n, "%06d", op);
        std::string k = bulkBase + n, d = g.Data(cfg.pageSize);
        ASSERT_EQ(Put(&bt, k, d), model.count(k) ? BT_REPLACED : BT_OK);
        model[k] = d;
      } else if (kind < 45) {
        std::string k = g.Key(maxKey), d = g.Data(cfg.pageSize);
        ASSERT_EQ(Put(&bt, k, d), model.count(k) ? BT_REPLACED : BT_OK) << k;
        model[k] = d;
      } else if (kind < 55 && !model.empty()) {
        // Replace an existing key, with the same length or another.
        auto it = model.lower_bound(g.Key(maxKey));
        if (it == model.end()) it = model.begin();
        std::string d = g.Below(2) ? std::string(it->second.size(), 'r') : g.Data(cfg.pageSize);
        ASSERT_EQ(Put(&bt, it->first, d), BT_REPLACED);
        it->second = d;
      } else if (kind < 80) {
        std::string k = g.Key(maxKey);
        auto it = model.lower_bound(k);
        if (g.Below(3) && it != model.end()) k = it->first;
        bool present = model.count(k) > 0;
        ASSERT_EQ(Del(&bt, k), present ? BT_OK : BT_NOTFOUND) << k;
        model.erase(k);
      } else if (kind < 92) {
        std::string k = g.Key(maxKey);
        auto it = model.lower_bound(k);
        if (g.Below(2) && it != model.end()) k = it->first;
        std::string d;
        int st = Get(&bt, k, &d);
        auto m = model.find(k);
        ASSERT_EQ(st, m == model.end() ? BT_NOTFOUND : BT_OK) << k;
        if (m != model.end()) {
          ASSERT_EQ(d, m->second) << k;
        }
      } else {
        // Seek and walk a few entries.
        std::string k = g.Key(maxKey);
        auto c = bt.CreateCursor(false);
        BTBytes key{StrPtr(k)}, ok, od;
        Error e;
        ASSERT_EQ(c->Seek(&key, &e), BT_OK);
        auto it = model.lower_bound(k);
        for (int step = 0; step < 5; step++, ++it) {
          int st = c->Next(&ok, &od, &e);
          if (it == model.end()) {
            ASSERT_EQ(st, BT_NOTFOUND);
            break;
          }
          ASSERT_EQ(st, BT_OK) << e.Text().Text();
          ASSERT_EQ(ok.View().String(), it->first);
          ASSERT_EQ(od.View().String(), it->second);
        }
      }
    }
    // Half the batches end with a commit of their own, the others leave it
    // to Close.
    if (batch % 2) {
      Error e;
      ASSERT_EQ(bt.Commit(&e), BT_OK) << e.Text().Text();
    }
    BTCheckResult r = Check(&bt);
    ASSERT_EQ(r.entries, static_cast<int64_t>(model.size())) << r.problems.Text();
    BTStats stats = bt.Stats();
    reorders += stats.reorders;
    std::printf("  batch %d: %lld entries, depth %d, %lld pages (%lld free, %lld overflow), splits %lld/%lld, merges %lld\n",
                batch, (long long)r.entries, r.depth, (long long)r.pages, (long long)r.freePages,
                (long long)r.overflowPages, (long long)stats.leafSplits, (long long)stats.internalSplits,
                (long long)stats.merges);
    ExpectContent(&bt, model);
    if (batch == cfg.batches - 2) {
      // Delete everything but a few.
      std::vector<std::string> keys;
      for (auto& kv : model) keys.push_back(kv.first);
      for (size_t i = 0; i + 3 < keys.size(); i++) {
        ASSERT_EQ(Del(&bt, keys[i]), BT_OK);
        model.erase(keys[i]);
      }
      Check(&bt);
    }
  }
  if (cfg.reorder) {
    EXPECT_GT(reorders, 0);
  }
  std::printf("  reorders %lld\n", (long long)reorders);
  // Reopened read-only, the file holds the model.
  BTree ro;
  Error e;
  ASSERT_EQ(ro.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(ro.Lock(BT_LOCK_READ, false, &e), BT_OK);
  ExpectContent(&ro, model);
  Check(&ro);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, BtModel,
    ::testing::Values(ModelConfig{"small_pages", 1024, 16 * 1024, 0, 7, 1500},
                      ModelConfig{"small_pages_freepct", 1024, 64 * 1024, 25, 5, 1200},
                      ModelConfig{"default_pages", 8192, 96 * 8192, 0, 5, 2000},
                      ModelConfig{"wide_pages", 16384, 8 * 16384, 10, 4, 1500},
                      ModelConfig{"small_pages_reorder", 1024, 32 * 1024, 0, 5, 1500, true}),
    [](const ::testing::TestParamInfo<ModelConfig>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

class BtSeek : public BtFixture {};

// One cursor handle sought again and again, as a probing scan does: in
// ascending and descending order, below the first key, past the last, on and
// between keys, with puts between some seeks (which make the handle seek
// afresh). Every seek must land where std::map's lower_bound does.
TEST_F(BtSeek, RepeatedSeeksOfOneHandleMatchMap) {
  BtTempDir dir;
  BTree bt;
  OpenWrite(&bt, dir / "db.seek", Writable(1024, 16 * 1024));
  std::map<std::string, std::string> model;
  auto key = [](int i) {
    char b[16];
    std::snprintf(b, sizeof b, "k%07d", i);
    return std::string(b);
  };
  for (int i = 100; i < 20000; i += 3) {
    ASSERT_EQ(Put(&bt, key(i), "d" + std::to_string(i)), BT_OK);
    model[key(i)] = "d" + std::to_string(i);
  }
  ASSERT_GE(Check(&bt).depth, 3);
  auto c = bt.CreateCursor(false);
  std::mt19937 rng(11);
  std::vector<int> order;
  for (int i = 0; i < 20200; i += 7) order.push_back(i);                 // ascending, from below the first
  for (int i = 20200; i >= 0; i -= 5) order.push_back(i);                // descending, from past the last
  for (int i = 0; i < 3000; i++) order.push_back(static_cast<int>(rng() % 20300));  // anywhere
  Error e;
  for (size_t n = 0; n < order.size(); n++) {
    if (n % 500 == 499) {
      int k = 1 + 3 * static_cast<int>(rng() % 7000);
      Put(&bt, key(k), "new");
      model[key(k)] = "new";
    }
    std::string k = key(order[n]);
    BTBytes probe{StrPtr(k)}, ok, od;
    ASSERT_EQ(c->Seek(&probe, &e), BT_OK);
    auto it = model.lower_bound(k);
    for (int step = 0; step < 2; step++, ++it) {
      int st = c->Next(&ok, &od, &e);
      if (it == model.end()) {
        ASSERT_EQ(st, BT_NOTFOUND) << k;
        break;
      }
      ASSERT_EQ(st, BT_OK) << k << " " << e.Text().Text();
      ASSERT_EQ(ok.View().String(), it->first) << "seek " << k;
      ASSERT_EQ(od.View().String(), it->second);
    }
  }
}

}  // namespace

namespace {

class BtAppendMix : public BtFixture {};

// Loads in key order (each key above every stored one) interleaved with
// random puts, replaces of the last key, deletes (the last key among them,
// so later appends land below keys the tree once held) and gets; after
// every few hundred steps the structure is checked and the whole content
// compared with std::map, and the file is reopened between rounds.
TEST_F(BtAppendMix, AppendsMixedWithRandomChangesMatchMap) {
  struct Config {
    int pageSize;
    int64_t cacheBytes;
    int freePct;
  };
  for (const Config& cfg : {Config{1024, 8 * 1024, 0}, Config{1024, 64 * 1024, 25}, Config{8192, 96 * 8192, 10}}) {
    uint32_t seed = static_cast<uint32_t>(std::random_device()());
    if (const char* s = getenv("KARVEX_SEED")) seed = static_cast<uint32_t>(atol(s));
    std::printf("append mix page %d seed %u (rerun with KARVEX_SEED=%u)\n", cfg.pageSize, seed, seed);
    SCOPED_TRACE("page " + std::to_string(cfg.pageSize) + " seed " + std::to_string(seed));
    Gen g(seed);
    BtTempDir dir;
    BTOpenParams params = Writable(cfg.pageSize, cfg.cacheBytes);
    params.freePct = cfg.freePct;
    std::map<std::string, std::string> model;
    int next = 0;
    auto appendKey = [&]() {
      char b[32];
      snprintf(b, sizeof b, "//z/%08d", next);
      next += 1 + g.Below(3);
      return std::string(b);
    };
    for (int round = 0; round < 3; round++) {
      BTree bt;
      OpenWrite(&bt, dir / "db.mix", params);
      for (int op = 1; op <= 3000; op++) {
        int kind = g.Below(100);
        if (kind < 60) {
          std::string k = appendKey(), d = g.Data(cfg.pageSize);
          ASSERT_EQ(Put(&bt, k, d), model.count(k) ? BT_REPLACED : BT_OK) << k;
          model[k] = d;
        } else if (kind < 72) {
          std::string k = g.Key(bt.MaxKeyLength()), d = g.Data(cfg.pageSize);
          ASSERT_EQ(Put(&bt, k, d), model.count(k) ? BT_REPLACED : BT_OK) << k;
          model[k] = d;
        } else if (kind < 77 && !model.empty()) {
          // The last key again: replaced in place or re-inserted.
          auto last = std::prev(model.end());
          std::string d = g.Below(2) ? std::string(last->second.size(), 'r') : g.Data(cfg.pageSize);
          ASSERT_EQ(Put(&bt, last->first, d), BT_REPLACED);
          last->second = d;
        } else if (kind < 87 && !model.empty()) {
          // Mostly the last keys, so whole rightmost leaves empty.
          auto it = g.Below(4) ? std::prev(model.end()) : model.lower_bound(g.Key(bt.MaxKeyLength()));
          if (it == model.end()) it = model.begin();
          ASSERT_EQ(Del(&bt, it->first), BT_OK) << it->first;
          model.erase(it);
          if (g.Below(3) == 0 && next > 3) next -= 3;  // the next append may go below a deleted key
        } else {
          std::string k = g.Below(2) && !model.empty() ? std::prev(model.end())->first : g.Key(bt.MaxKeyLength());
          std::string d;
          auto m = model.find(k);
          ASSERT_EQ(Get(&bt, k, &d), m == model.end() ? BT_NOTFOUND : BT_OK) << k;
          if (m != model.end()) {
            ASSERT_EQ(d, m->second) << k;
          }
        }
        if (op % 500 == 0) {
          BTCheckResult r = Check(&bt);
          ASSERT_EQ(r.entries, static_cast<int64_t>(model.size())) << r.problems.Text();
          ExpectContent(&bt, model);
        }
      }
    }
    BTree ro;
    Error e;
    ASSERT_EQ(ro.Open((dir / "db.mix").c_str(), ReadOnly(), &e), BT_OK);
    ASSERT_EQ(ro.Lock(BT_LOCK_READ, false, &e), BT_OK);
    ExpectContent(&ro, model);
    Check(&ro);
  }
}

}  // namespace
