// A table file of arbitrary bytes through open, page reads and the
// structural check. Opened read-only the file is never written. When the
// check finds the file sound, every read path agrees with it: the key-order
// walk returns the checked number of entries in strictly ascending order and
// its whole-table checksum matches, the page-order walk returns the same
// entries, and Get finds each one with its data.
#include <map>

#include "btree/btree.h"
#include "support/tunables.h"
#include "tests/fuzz/fuzz.h"

namespace {

// Walks the whole table; false with the error when a read fails.
bool Walk(BTree* bt, bool physical, bool sound, std::map<std::string, std::string>* out, Error* e) {
  auto c = bt->CreateCursor(physical);
  c->CheckWholeTable(true);
  BTBytes k, d;
  int st = c->Rewind(e);
  std::string last;
  bool first = true;
  while (st == BT_OK) {
    st = c->Next(&k, &d, e);
    if (st != BT_OK) break;
    std::string key(k.Bytes(), static_cast<size_t>(k.Length()));
    if (!physical && sound) {
      FuzzCheck(first || last < key, "the key-order walk of a sound table is out of order");
      last = key;
      first = false;
    }
    (*out)[key] = std::string(d.Bytes(), static_cast<size_t>(d.Length()));
    if (out->size() > 100000) break;
  }
  return st == BT_NOTFOUND;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A torn page is re-read after a delay, for a writer that may still be
  // at work; no one writes these files.
  static bool once = (Tunables::Get().Set(StrPtr("dbopen.retry=0,dbopen.mismatch.delay=10")), true);
  (void)once;
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string path = FuzzDir() + "/db.fuzz";
  FuzzWrite(path, bytes);
  {
    BTree bt;
    BTOpenParams p;
    p.fileFlags = BT_FILE_READ;
    p.cacheBytes = 16 * 8192;
    Error e;
    if (bt.Open(StrPtr(path.c_str()), p, &e) == BT_OK && bt.Lock(BT_LOCK_READ, false, &e) == BT_OK) {
      BTBytes order;
      BTCheckResult r;
      Error ce;
      bool sound = bt.Check(&order, &r, &ce) == BT_OK;
      FuzzCheck(sound == r.problems.Empty(), "the check's status and its problem list disagree");
      std::map<std::string, std::string> byKey, byPage;
      Error ke, pe;
      bool keyOk = Walk(&bt, false, sound, &byKey, &ke);
      bool pageOk = Walk(&bt, true, sound, &byPage, &pe);
      if (sound) {
        FuzzCheck(keyOk, "a sound table does not walk in key order", ke.Text().Text());
        FuzzCheck(pageOk, "a sound table does not walk in page order", pe.Text().Text());
        FuzzCheck(static_cast<int64_t>(byKey.size()) == r.entries, "the key-order walk misses entries");
        FuzzCheck(byKey == byPage, "the page-order walk differs from the key-order walk");
        for (auto& [k, d] : byKey) {
          BTBytes key{StrPtr(k.data(), static_cast<uint32_t>(k.size()))}, got;
          Error ge;
          FuzzCheck(bt.Get(&key, &got, &ge) == BT_OK, "an entry of a sound table is not found", ge.Text().Text());
          FuzzCheck(std::string(got.Bytes(), static_cast<size_t>(got.Length())) == d, "Get returns other data");
        }
      }
    }
    Error ignore;
    bt.Close(&ignore);
  }
  FuzzCheck(FuzzRead(path) == bytes, "a read-only open changed the table file");
  return 0;
}
