// The record decoder on arbitrary stored key and data strings, for every
// table and through every older layout version the data's version byte can
// name. Input: one byte choosing the table, two bytes of key length, the key
// string, then the data string. A record that decodes, encoded again with
// the current layout, decodes to the same record, and that encoding is a
// fixpoint. A failure is a reported error, never a fatal report.
#include "db/dbcatalog.h"
#include "db/dbrecord.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = (DbCatalog::Build(), true);
  (void)once;
  if (size < 3) return 0;
  int number = data[0] % DBT_COUNT;
  size_t klen = std::min<size_t>(size - 3, static_cast<size_t>(data[1] | data[2] << 8));
  const char* key = reinterpret_cast<const char*>(data + 3);
  const char* dat = key + klen;
  uint32_t dlen = static_cast<uint32_t>(size - 3 - klen);
  const DbTableDesc& d = DbCatalog::Table(number);
  const DbRecordIo& l = *d.layout;
  int k = d.key->KeyCount();
  StrPtr name(d.name);
  char* rec = l.NewRecord();
  char* again = l.NewRecord();
  Error e;
  if (l.Decode(key, static_cast<uint32_t>(klen), dat, dlen, k, rec, "fuzz", name, &e)) {
    StrBuf k1, d1, k2, d2, t1, t2;
    Error ee;
    l.EncodeKey(rec, k, &k1, &ee);
    l.EncodeData(rec, k, &d1, &ee);
    if (!ee.IsFailure()) {
      Error de;
      FuzzCheck(l.Decode(k1.Text(), k1.Length(), d1.Text(), d1.Length(), k, again, "fuzz", name, &de),
                "a re-encoded record does not decode", std::string(d.name) + ": " + de.Text().Text());
      l.FormatRecord(rec, &t1);
      l.FormatRecord(again, &t2);
      // A have record's depot path is stored shortened against its client
      // path ("04depot"); a value that is no depot path ("0Axyz" read from
      // an older version that stored it as it was) has no stored form that
      // reads back the same. Such values are outside what the format holds.
      int hd = l.FieldIndex(StrPtr("HAdfile"));
      bool haveNonPath = hd == 1 && !l.GetText(rec, hd).StartsWith("//");
      FuzzCheck(t1 == t2 || haveNonPath, "a re-encoded record decodes differently",
                std::string(d.name) + "\n" + t1.Text() + "\n" + t2.Text());
      l.EncodeKey(again, k, &k2, &ee);
      l.EncodeData(again, k, &d2, &ee);
      FuzzCheck((k1 == k2 && d1 == d2) || haveNonPath, "encoding is not a fixpoint", d.name);
    }
  } else {
    FuzzCheck(e.IsFailure(), "a refused record has no message", d.name);
  }
  l.FreeRecord(rec);
  l.FreeRecord(again);
  return 0;
}
