/*
 * Turns records of the current layout into the data strings of older versions and puts them into
 * table files through the B-tree. BuildOldRecordsRoot drives the whole path: it writes sample
 * records with the table layer, closes it, then has each table's data rewritten, with
 * EncodeOlderData making the new strings. The seed given to FillSampleRecord links the two passes,
 * since remaking a sample and comparing keys tells which version a stored record should get.
 */
#include "tests/db/dbolder_fixture.h"

#include <memory>
#include <utility>
#include <vector>

#include "btree/btree.h"
#include "db/dbtable.h"
#include "support/casemode.h"

std::string EncodeOlderData(int n, int version, const char* rec, const DbOlderExtras& extras) {
  const DbTableDesc& d = DbCatalog::Table(n);
  const DbRecordIo& current = *d.layout;
  const DbRecordIo& v = *current.FindVersion(version);
  int k = d.key->KeyCount();
  char* scratch = v.NewRecord();
  for (int i = 0; i < v.Count() && &v != &current; i++) {
    int j = current.FieldIndex(StrPtr(v.Field(i).name));
    // A srcOffset of 0 or more marks a field shared with the current layout. The others stay at
    // their initial value until the down converter or extras set them.
    if (v.Field(i).srcOffset >= 0) current.Field(j).type->Copy(v.Value(scratch, i), current.Value(rec, j));
  }
  if (&v == &current) v.CopyRecord(scratch, rec);
  if (v.downConverter) v.downConverter(v, rec, scratch);
  // Runs after the down converter so that a test's values win, and before the write converter so
  // that they too are converted for storage.
  if (extras) extras(v, scratch);
  if (v.writeConverter) v.writeConverter(v, scratch);
  StrBuf data;
  data.Extend(static_cast<char>(v.Version()));
  Error e;
  // Starts at field k because the first k fields are stored in the B-tree key. The version byte
  // goes in front of the rest.
  v.EncodeFields(scratch, k, v.Count(), &data, &e);
  v.FreeRecord(scratch);
  return std::string(data.Text(), data.Length());
}

std::string RewriteTableVersions(const std::string& root, int n, const DbVersionFor& versionFor,
                                 const DbOlderExtras& extras) {
  return RewriteTableData(root, n, [&](int i, const char* rec, const std::string&) {
    int version = versionFor(i, rec);
    return version < 0 ? std::string() : EncodeOlderData(n, version, rec, extras);
  });
}

std::string RewriteTableData(const std::string& root, int n, const DbDataFor& dataFor) {
  const DbTableDesc& d = DbCatalog::Table(n);
  std::string path = root + "/" + d.name;
  BTree bt;
  BTOpenParams p;
  p.fileFlags = BT_FILE_WRITE;
  Error e;
  if (bt.Open(StrPtr(path.c_str()), p, &e) != BT_OK) return "open " + path;
  if (bt.Lock(BT_LOCK_WRITE, false, &e) != BT_OK) return "lock " + path;
  // A CaseOrder of 0 leaves the mode alone; otherwise the mode is one less, so 1 selects mode 0.
  // It is set before the puts below have to find their keys.
  if (bt.CaseOrder() && !CaseModeFixed()) SetCaseMode(bt.CaseOrder() - 1, true);
  std::vector<std::pair<std::string, std::string>> entries;
  {
    // All entries are copied out and the cursor is released before the first put, so the tree is
    // not changed during the scan.
    auto cursor = bt.CreateCursor(false);
    cursor->Rewind(&e);
    BTBytes key, data;
    while (cursor->Next(&key, &data, &e) == BT_OK)
      entries.emplace_back(std::string(key.Bytes(), key.Length()), std::string(data.Bytes(), data.Length()));
  }
  const DbRecordIo& l = *d.layout;
  char* rec = l.NewRecord();
  std::string problem;
  for (size_t i = 0; i < entries.size() && problem.empty(); i++) {
    const auto& [key, data] = entries[i];
    if (!l.Decode(key.data(), key.size(), data.data(), data.size(), d.key->KeyCount(), rec, "scan",
                  StrPtr(d.name), &e)) {
      problem = "decode " + path;
      break;
    }
    std::string old = dataFor(static_cast<int>(i), rec, data);
    if (old.empty()) continue;
    DbThang k(d.key);
    k.Buffer()->Set(key.data(), key.size());
    BTBytes v(StrPtr(old.data(), old.size()));
    // The key came from this file, so any result but a replacement means that it was not found
    // again or the write failed.
    if (bt.Put(&k, &v, &e) != BT_REPLACED) problem = "put " + path;
  }
  l.FreeRecord(rec);
  // Unlocks after a failure too, but keeps the earlier problem as the one reported.
  if (bt.Unlock(&e) != BT_OK && problem.empty()) problem = "unlock " + path;
  bt.Close(&e);
  return problem;
}

void FillSampleRecord(int n, char* rec, int seed) {
  const DbRecordIo& l = *DbCatalog::Table(n).layout;
  for (int i = 0; i < l.Count(); i++) {
    const DbvType* t = l.Field(i).type;
    void* v = l.Value(rec, i);
    int64_t num = 1000 + seed * 97 + i * 13;
    if (t->IsInteger()) {
      // One-byte fields get 1 to 200, which fits and is never 0. Seed 2 and field 3 give 14 there,
      // and 1000 + 194 + 39 = 1233 in wider fields.
      t->SetInt64(v, t->Size() == 1 ? (seed * 5 + i) % 200 + 1 : num);
    } else if (t->IsText()) {
      std::string text = "//" + std::string(l.Field(i).name) + "/s" + std::to_string(seed);
      t->SetText(v, StrPtr(text.c_str()));
    } else {
      // Octets: a fixed value spelled by the seed.
      StrBuf bytes;
      for (int b = 0; b < t->Size(); b++) bytes.Extend(static_cast<char>('a' + (seed + b) % 26));
      StrBuf s;
      s.Set(bytes);
      t->ParseText(s, v);
    }
  }
}

std::vector<int> TablesWithChains() {
  std::vector<int> out;
  std::vector<const DbRecordIo*> seen;
  for (int n = 0; n < DbCatalog::TableCount(); n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    if (!d.layout->Previous() || (d.flags & DBF_PARTITIONED)) continue;
    bool dup = false;
    // Tables sharing a layout point to the same object, so comparing pointers is enough.
    for (const DbRecordIo* s : seen) dup = dup || s == d.layout;
    if (dup) continue;
    seen.push_back(d.layout);
    out.push_back(n);
  }
  return out;
}

std::string BuildOldRecordsRoot(const std::string& root) {
  std::vector<int> tables = TablesWithChains();
  {
    // The block closes the table set before the same files are opened directly further down.
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root.c_str()), DbTableSet::OPEN_NEW, &e);
    if (e.IsFailure()) return "open " + root;
    std::vector<DbTable*> handles;
    for (int n : tables) handles.push_back(db.GetDb(n, 3));
    db.LockAll(&e);
    for (size_t h = 0; h < tables.size(); h++) {
      int n = tables[h];
      DbTable* t = handles[h];
      const DbRecordIo& l = *t->Desc().layout;
      char* rec = l.NewRecord();
      int seed = 0;
      for (const DbRecordIo* v = &l; v; v = v->Previous(), seed++) {
        l.ClearRecord(rec);
        FillSampleRecord(n, rec, seed);
        t->Put(rec, &e);
      }
      l.FreeRecord(rec);
    }
    db.UnlockAll();
    db.Close(&e);
    if (e.IsFailure()) {
      StrBuf b;
      e.Format(&b);
      return "write " + root + ": " + b.String();
    }
  }
  for (int n : tables) {
    // The records' seeds name their chain position: seed s is stored as the
    // s-th version of the chain (0 the current one).
    const DbRecordIo& l = *DbCatalog::Table(n).layout;
    std::vector<int> versions;
    for (const DbRecordIo* v = &l; v; v = v->Previous()) versions.push_back(v->Version());
    // The index is ignored: records arrive in key order, which need not be seed order, so the seed
    // is found by comparing keys.
    std::string problem = RewriteTableVersions(root, n, [&](int, const char* rec) {
      for (int s = 0; s < static_cast<int>(versions.size()); s++) {
        char* probe = l.NewRecord();
        FillSampleRecord(n, probe, s);
        const DbRecordDb& key = *DbCatalog::Table(n).key;
        bool same = key.Compare(rec, probe, key, nullptr, 0) == 0;
        l.FreeRecord(probe);
        // Seed 0 keeps the current record the table layer wrote.
        if (same) return s ? versions[s] : -1;
      }
      return -1;
    });
    if (!problem.empty()) return problem;
  }
  return "";
}
