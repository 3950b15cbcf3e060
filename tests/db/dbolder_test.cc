// Older stored layouts: the version chains, their converters, and reading
// table files that hold records of older versions.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "db/dbcatalog.h"
#include "support/tunables.h"
#include "db/dbtable.h"
#include "db/dmvtype.h"
#include "tests/common/run.h"
#include "tests/db/dbolder_fixture.h"
#include "tests/db/dbtest_util.h"

namespace {

std::string ErrText(const Error& e) {
  StrBuf b;
  e.Format(&b);
  return b.String();
}

// ---- the chains against the list of older layouts --------------------------------
//
// tests/fixtures/older_layouts.txt lists, per table, each older version
// with its level, its difference from the next newer version and its
// converters. The list is read here on its own terms and applied to the
// current layout; every chain must come out the same, field by field.

struct ListField {
  std::string name;
  const DbvType* type;
};

const DbvType* TypeNamed(const std::string& name) {
  static const std::map<std::string, const DbvType*> types = {
      {"DmvTypeChangeOld", &DmvTypeChangeOld::Get()}, {"DmvTypeDateOld", &DmvTypeDateOld::Get()},
      {"DmvTypeTraitLotOld", &DmvTypeTraitLotOld::Get()}, {"DmvTypeIntVOld", &DmvTypeIntVOld::Get()},
      {"DmvTypeInt", &DmvTypeInt::Get()}, {"DmvTypeInt8", &DmvTypeInt8::Get()},
      {"DmvTypeContents", &DmvTypeContents::Get()}, {"DmvTypeText", &DmvTypeText::Get()},
      {"DmvTypeKey", &DmvTypeKey::Get()}, {"DmvTypeResolved", &DmvTypeResolved::Get()},
      {"DmvTypePerm", &DmvTypePerm::Get()}, {"DmvTypeFileSize", &DmvTypeFileSize::Get()},
  };
  auto it = types.find(name);
  return it == types.end() ? nullptr : it->second;
}

// The names between backquotes, in order.
std::vector<std::string> Quoted(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while ((i = s.find('`', i)) != std::string::npos) {
    size_t j = s.find('`', i + 1);
    out.push_back(s.substr(i + 1, j - i - 1));
    i = j + 1;
  }
  return out;
}

int FindField(const std::vector<ListField>& f, const std::string& name) {
  for (size_t i = 0; i < f.size(); i++)
    if (f[i].name == name) return static_cast<int>(i);
  return -1;
}

// Applies one clause ("without `A`, `B`", "with `X` `T` after `Y`",
// "`X` as `T`, ...", "fields `A`, ...", "the same fields").
void ApplyClause(const std::string& clause, std::vector<ListField>* f, const std::string& where) {
  std::vector<std::string> q = Quoted(clause);
  if (clause == "the same fields") return;
  if (clause.rfind("without ", 0) == 0) {
    for (const std::string& n : q) {
      int i = FindField(*f, n);
      ASSERT_GE(i, 0) << where << ": without " << n;
      f->erase(f->begin() + i);
    }
  } else if (clause.rfind("with ", 0) == 0) {
    ASSERT_EQ(q.size(), 3u) << where;
    int at = FindField(*f, q[2]);
    ASSERT_GE(at, 0) << where;
    ASSERT_NE(TypeNamed(q[1]), nullptr) << q[1];
    f->insert(f->begin() + at + 1, ListField{q[0], TypeNamed(q[1])});
  } else if (clause.rfind("fields ", 0) == 0) {
    std::vector<ListField> ordered;
    for (const std::string& n : q) {
      int i = FindField(*f, n);
      ASSERT_GE(i, 0) << where << ": fields " << n;
      ordered.push_back((*f)[i]);
    }
    ASSERT_EQ(ordered.size(), f->size()) << where;
    *f = ordered;
  } else {
    ASSERT_EQ(q.size() % 2, 0u) << where << ": " << clause;
    for (size_t k = 0; k < q.size(); k += 2) {
      int i = FindField(*f, q[k]);
      ASSERT_GE(i, 0) << where << ": " << q[k];
      ASSERT_NE(TypeNamed(q[k + 1]), nullptr) << q[k + 1];
      (*f)[i].type = TypeNamed(q[k + 1]);
    }
  }
}

TEST(OlderLayouts, EveryChainIsTheListedOne) {
  std::istringstream list(ReadFileText(KARVEX_SOURCE_DIR "/tests/fixtures/older_layouts.txt"));
  std::string line;
  int tables = 0, versions = 0;
  while (std::getline(list, line)) {
    // - `db.x`, current version N (level L). version a (level b): ... | ...
    std::string table = Quoted(line)[0];
    Error e;
    int n = DbCatalog::FindTable(StrPtr(table), &e, nullptr);
    ASSERT_GE(n, 0) << table;
    const DbRecordIo& current = *DbCatalog::Table(n).layout;
    int cv = -1, cl = -1;
    sscanf(line.c_str() + line.find("current version"), "current version %d (level %d)", &cv, &cl);
    EXPECT_EQ(current.Version(), cv) << table;
    EXPECT_EQ(current.Level(), cl) << table;
    std::vector<ListField> fields;
    for (int i = 0; i < current.Count(); i++) fields.push_back({current.Field(i).name, current.Field(i).type});
    std::string rest = line.substr(line.find("). ") + 3);
    if (rest.back() == '.') rest.pop_back();
    const DbRecordIo* v = current.Previous();
    size_t start = 0;
    while (start < rest.size()) {
      size_t end = rest.find(" | ", start);
      if (end == std::string::npos) end = rest.size();
      std::string seg = rest.substr(start, end - start);
      start = end + 3;
      int ov = -1, ol = -1;
      sscanf(seg.c_str(), "version %d (level %d)", &ov, &ol);
      std::string where = table + " version " + std::to_string(ov);
      std::string conv;
      size_t br = seg.find(" [");
      if (br != std::string::npos) conv = seg.substr(br + 2, seg.size() - br - 3);
      std::string diff = seg.substr(seg.find("): ") + 3, br == std::string::npos ? std::string::npos
                                                                             : br - seg.find("): ") - 3);
      size_t cs = 0;
      while (cs < diff.size()) {
        size_t ce = diff.find("; ", cs);
        if (ce == std::string::npos) ce = diff.size();
        ApplyClause(diff.substr(cs, ce - cs), &fields, where);
        if (HasFatalFailure()) return;
        cs = ce + 2;
      }
      ASSERT_NE(v, nullptr) << where << " missing from the chain";
      versions++;
      EXPECT_EQ(v->Version(), ov) << where;
      EXPECT_EQ(v->Level(), ol) << where;
      EXPECT_EQ(v->Current(), &current) << where;
      ASSERT_EQ(v->Count(), static_cast<int>(fields.size())) << where;
      for (int i = 0; i < v->Count(); i++) {
        EXPECT_EQ(v->Field(i).name, fields[i].name) << where << " field " << i;
        EXPECT_EQ(v->Field(i).type, fields[i].type) << where << " " << fields[i].name;
      }
      EXPECT_EQ(v->readConverter != nullptr, conv.find("read converter") != std::string::npos) << where;
      EXPECT_EQ(v->downConverter != nullptr, conv.find("down converter") != std::string::npos) << where;
      EXPECT_EQ(v->writeConverter != nullptr, conv.find("write converter") != std::string::npos) << where;
      EXPECT_EQ(v->readFixup != nullptr, conv.find("read fixup") != std::string::npos) << where;
      v = v->Previous();
    }
    EXPECT_EQ(v, nullptr) << table << " has more versions than listed";
    tables++;
  }
  EXPECT_EQ(tables, 91);
  EXPECT_GT(versions, 300);
}

// Tables the list leaves out have no older versions.
TEST(OlderLayouts, TablesOutsideTheListHaveNoChain) {
  std::string text = ReadFileText(KARVEX_SOURCE_DIR "/tests/fixtures/older_layouts.txt");
  for (int n = 0; n < DbCatalog::TableCount(); n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    bool listed = text.find("- `" + std::string(d.name) + "`,") != std::string::npos;
    EXPECT_EQ(d.layout->Previous() != nullptr, listed) << d.name;
  }
}

// ---- decoding single records ----------------------------------------------------------

// One record of a catalogue table, released at the end of the scope.
class Rec {
 public:
  explicit Rec(int table) : n_(table), desc_(DbCatalog::Table(table)), rec_(L().NewRecord()) {}
  ~Rec() { L().FreeRecord(rec_); }
  const DbRecordIo& L() const { return *desc_.layout; }
  char* Get() { return rec_; }
  int K() const { return desc_.key->KeyCount(); }
  Rec& Set(const char* f, int64_t v) { L().SetInt(rec_, L().MustFind(StrPtr(f)), v); return *this; }
  Rec& Set(const char* f, const std::string& v) {
    L().SetText(rec_, L().MustFind(StrPtr(f)), StrPtr(v));
    return *this;
  }
  std::string Text(const char* f) const { return L().GetText(rec_, L().MustFind(StrPtr(f))).String(); }
  int64_t Int(const char* f) const { return L().GetInt(rec_, L().MustFind(StrPtr(f))); }
  std::string Key() {
    StrBuf k;
    Error e;
    L().EncodeKey(rec_, K(), &k, &e);
    return k.String();
  }
  // Decodes key and data into this record; "" or the error text.
  std::string Decode(const std::string& key, const std::string& data) {
    Error e;
    L().Decode(key.data(), key.size(), data.data(), data.size(), K(), rec_, "scan", StrPtr(desc_.name), &e);
    return ErrText(e);
  }
  std::string Format() const {
    StrBuf b;
    L().FormatRecord(rec_, &b);
    return b.String();
  }
  int n_;

 private:
  const DbTableDesc& desc_;
  char* rec_;
};

std::string Le64(uint64_t v) { return Le32(static_cast<uint32_t>(v)) + Le32(static_cast<uint32_t>(v >> 32)); }

// A db.rev data string of version 9, written byte by byte: change, date,
// modification time and trait lot in their old 4-byte forms.
TEST(OlderRecords, RevVersion9ReadsItsOldForms) {
  Rec r(DBT_REV);
  r.Set("REdfile", "//depot/a.c").Set("RErev", 3);
  std::string key = r.Key();
  std::string data = std::string(1, 9) + Le32(0x10003) + std::string(1, 1) + Le32(1234) +
                     Le32(1700000000) + Le32(0x80000005) + std::string(16, 'D') + Le64(77) + Le32(6) +
                     Le32(2) + Z("//depot/a.c") + Z("1.3") + Le32(0x10003);
  Rec out(DBT_REV);
  out.Set("REsize", 99).Set("REafile", "stale");
  ASSERT_EQ(out.Decode(key, data), "");
  EXPECT_EQ(out.Text("REdfile"), "//depot/a.c");
  EXPECT_EQ(out.Int("RErev"), 3);
  EXPECT_EQ(out.Int("REtype"), 0x10003);
  EXPECT_EQ(out.Int("REaction"), 1);
  EXPECT_EQ(out.Int("REchange"), 1234);
  EXPECT_EQ(out.Int("REdate"), 1700000000);
  EXPECT_EQ(out.Int("REmodtime"), 0) << "an old-form word with bit 31 set reads 0";
  EXPECT_EQ(out.Text("REdigest"), std::string(16, 'D'));
  EXPECT_EQ(out.Int("REsize"), 77);
  EXPECT_EQ(out.Int("REtraitlot"), 6);
  EXPECT_EQ(out.Int("REalazy"), 2);
  EXPECT_EQ(out.Text("REafile"), "//depot/a.c");
  EXPECT_EQ(out.Text("REarev"), "1.3");
  EXPECT_EQ(out.Int("REatype"), 0x10003);

}

TEST(OlderRecords, HaveVersion2ReadsTimeZero) {
  Rec r(DBT_HAVE);
  r.Set("HAcfile", "//ws/src/a.c");
  std::string data = std::string(1, 2) + Z("//depot/src/a.c") + Le32(4) + Le32(0x20);
  Rec out(DBT_HAVE);
  out.Set("HAtime", 123);
  ASSERT_EQ(out.Decode(r.Key(), data), "");
  EXPECT_EQ(out.Text("HAdfile"), "//depot/src/a.c");
  EXPECT_EQ(out.Int("HArev"), 4);
  EXPECT_EQ(out.Int("HAtype"), 0x20);
  EXPECT_EQ(out.Int("HAtime"), 0);
}

TEST(OlderRecords, CountersVersion0GivesTheDecimalText) {
  Rec r(DBT_COUNTERS);
  r.Set("COname", "change");
  for (int table : {DBT_COUNTERS, DBT_NAMEVAL}) {
    Rec out(table);
    ASSERT_EQ(out.Decode(r.Key(), std::string(1, 0) + Le32(1234)), "");
    EXPECT_EQ(out.Text("COvalue"), "1234");
  }
  // Two entries carry version 0; the lookup finds the newer (level 20).
  const DbRecordIo& l = *DbCatalog::Table(DBT_COUNTERS).layout;
  EXPECT_EQ(l.FindVersion(0)->Level(), 20);
  EXPECT_EQ(l.FindVersion(0)->Previous()->Version(), 0);
  EXPECT_EQ(l.FindVersion(0)->Previous()->Level(), 0);
}

// The two down converters of db.counters version 0: the older one caps the
// counter "upgrade" at 9.
TEST(OlderRecords, CountersDownConverters) {
  const DbRecordIo& l = *DbCatalog::Table(DBT_COUNTERS).layout;
  const DbRecordIo* v20 = l.FindVersion(0);
  const DbRecordIo* v0 = v20->Previous();
  struct Case {
    const DbRecordIo* version;
    const char* name;
    const char* value;
    int64_t stored;
  } cases[] = {{v20, "upgrade", "12", 12}, {v0, "upgrade", "12", 9}, {v0, "change", "12", 12},
               {v0, "upgrade", "7", 7}};
  for (const Case& c : cases) {
    Rec r(DBT_COUNTERS);
    r.Set("COname", c.name).Set("COvalue", c.value);
    char* scratch = c.version->NewRecord();
    c.version->downConverter(*c.version, r.Get(), scratch);
    EXPECT_EQ(c.version->GetInt(scratch, c.version->MustFind(StrPtr("COival"))), c.stored) << c.name;
    c.version->FreeRecord(scratch);
  }
}

TEST(OlderRecords, UnknownVersionFailsNamingTableAndVersion) {
  Rec r(DBT_DESC);
  r.Set("DEkey", 5);
  Rec out(DBT_DESC);
  std::string err = out.Decode(r.Key(), std::string(1, 7) + Z("text"));
  EXPECT_NE(err.find("Database must be 98.1 through 2026.1 format."), std::string::npos) << err;
  EXPECT_NE(err.find("dbscan: db.desc record format 7 unsupported!"), std::string::npos) << err;
}

// Fields that only an older version has reach the current record through
// its read converter alone; the fields after them still land right.
TEST(OlderRecords, ExtraFieldsReachTheRecordThroughConverters) {
  struct Case {
    int table;
    int version;
    const char* extra;
    int64_t value;
    const char* field;    // current field the converter sets, or null
    std::string expected;
  } cases[] = {
      {DBT_REV, 1, "REishead", 1, nullptr, ""},
      {DBT_DOMAIN, 3, "DOmapstate", 5, nullptr, ""},
      {DBT_DOMAIN, 6, "DOpartition", 2, "DOcontents", "2"},
      {DBT_USER, 0, "USojobview", 1, "USjobview", "*"},
      {DBT_USER, 0, "USojobview", 0, "USjobview", ""},
      {DBT_PROTECT, 4, "PRperm8", 0x8F, "PRperm", "143"},
      {DBT_PROTECT, 1, "PRperm8", 0x03, "PRperm", "3"},
      {DBT_PROTECT, 0, "PRperm", 3, "PRperm", "15"},
      {DBT_RESOLVE, 0, "RSres", 1, "RSstate", "1"},
      {DBT_FIX, 0, "FXstat992", 1, "FXstatus", "closed"},
      {DBT_FIX, 0, "FXstat992", 2, "FXstatus", "suspended"},
      {DBT_FIX, 0, "FXstat992", 9, "FXstatus", "9"},
      {DBT_TEMPLATE, 1, "TVccmap", 42, "TVcmap", "42"},
      {DBT_STORAGE, 0, "SRcompcksum", 99, "SRcompcksum", "99"},
  };
  for (const Case& c : cases) {
    std::string where = std::string(DbCatalog::Table(c.table).name) + " v" + std::to_string(c.version) + " " + c.extra;
    Rec r(c.table);
    FillSampleRecord(c.table, r.Get(), 3);
    std::string data = EncodeOlderData(c.table, c.version, r.Get(), [&](const DbRecordIo& v, char* s) {
      v.SetInt(s, v.MustFind(StrPtr(c.extra)), c.value);
    });
    Rec out(c.table);
    ASSERT_EQ(out.Decode(r.Key(), data), "") << where;
    const DbRecordIo& l = out.L();
    const DbRecordIo& v = *l.FindVersion(c.version);
    // Every field the version stores in its data string (and shares with
    // the current layout) reads back unchanged.
    for (int i = r.K(); i < v.Count(); i++) {
      int j = l.FieldIndex(StrPtr(v.Field(i).name));
      if (v.Field(i).srcOffset < 0 || (c.field && std::string(c.field) == v.Field(i).name)) continue;
      EXPECT_EQ(l.Field(j).type->Compare(l.Value(out.Get(), j), l.Value(r.Get(), j)), 0)
          << where << ": " << v.Field(i).name;
    }
    if (c.field) {
      StrBuf shown;
      int j = l.MustFind(StrPtr(c.field));
      l.Field(j).type->Format(l.Value(out.Get(), j), &shown);
      EXPECT_EQ(shown.String(), c.expected) << where;
    }
  }
}

// An older data string cut short anywhere decodes without reading past its
// end, and the fields it no longer reaches read empty, not stale.
TEST(OlderRecords, CutShortOlderDataLeavesTheRestEmpty) {
  for (int version : {9, 1}) {
    Rec r(DBT_REV);
    FillSampleRecord(DBT_REV, r.Get(), 2);
    std::string data = EncodeOlderData(DBT_REV, version, r.Get());
    const DbRecordIo& v = *r.L().FindVersion(version);
    for (size_t cut = 1; cut < data.size(); cut++) {
      Rec out(DBT_REV);
      FillSampleRecord(DBT_REV, out.Get(), 5);  // stale values to be cleared
      std::string part = data.substr(0, cut);
      ASSERT_EQ(out.Decode(r.Key(), part), "") << cut;
      // The fields whose whole encoding lies inside the cut are read.
      uint32_t used = 1;
      for (int i = r.K(); i < v.Count(); i++) {
        int size = v.Field(i).type->StoredSize(part.data() + used, part.size() - used);
        int j = out.L().FieldIndex(StrPtr(v.Field(i).name));
        if (size >= 0) used += size;
        if (j < 0) continue;
        const DbvType* t = out.L().Field(j).type;
        if (size >= 0) {
          EXPECT_EQ(t->Compare(out.L().Value(out.Get(), j), out.L().Value(r.Get(), j)), 0)
              << "v" << version << " cut " << cut << " " << v.Field(i).name;
        } else {
          char* empty = out.L().NewRecord();
          EXPECT_EQ(t->Compare(out.L().Value(out.Get(), j), out.L().Value(empty, j)), 0)
              << "v" << version << " cut " << cut << " " << v.Field(i).name;
          out.L().FreeRecord(empty);
          used = static_cast<uint32_t>(part.size());
        }
      }
    }
  }
}

// db.have version 3 stores the depot path relative to the client path as
// the current version does; its read fixup expands it again.
TEST(OlderRecords, HaveVersion3ExpandsThePath) {
  Rec r(DBT_HAVE);
  r.Set("HAcfile", "//ws/src/a.c").Set("HAdfile", "//depot/src/a.c").Set("HArev", 2).Set("HAtime", 77);
  std::string data = EncodeOlderData(DBT_HAVE, 3, r.Get());
  EXPECT_EQ(data, std::string(1, 3) + Z("04depot") + Le32(2) + Le32(0) + Le32(77));
  Rec out(DBT_HAVE);
  ASSERT_EQ(out.Decode(r.Key(), data), "");
  EXPECT_EQ(out.Text("HAdfile"), "//depot/src/a.c");
  EXPECT_EQ(out.Int("HAtime"), 77);
}

// ---- table files holding older records ---------------------------------------------------

// What a record of version v reads as: the key fields, the fields the
// version stores in its data string, the rest as the converters leave them.
void ExpectReadsAsVersion(int n, const char* got, const char* original, int version, const std::string& where) {
  const DbTableDesc& d = DbCatalog::Table(n);
  const DbRecordIo& l = *d.layout;
  const DbRecordIo& v = *l.FindVersion(version);
  int k = d.key->KeyCount();
  std::vector<bool> carried(l.Count(), false);
  for (int i = 0; i < k; i++) carried[i] = true;
  for (int i = k; i < v.Count(); i++)
    if (&v == &l || v.Field(i).srcOffset >= 0) carried[l.FieldIndex(StrPtr(v.Field(i).name))] = true;
  // The fields that converters set from fields only older versions have
  // are checked case by case above; every other field holds what the
  // version carried, or its initial value.
  static const std::set<std::string> kConverted = {"COvalue", "REsize", "DOcontents", "USjobview",
                                                   "PRperm", "FXstatus", "RSstate", "TVcmap", "SRcompcksum"};
  char* empty = l.NewRecord();
  for (int j = 0; j < l.Count(); j++) {
    std::string name = l.Field(j).name;
    if (!carried[j] && kConverted.count(name)) continue;
    const void* want = carried[j] ? l.Value(original, j) : l.Value(empty, j);
    EXPECT_EQ(l.Field(j).type->Compare(l.Value(got, j), want), 0) << where << ": " << name;
  }
  l.FreeRecord(empty);
}

class OlderRoot : public ::testing::Test {
 protected:
  void SetUp() override { Tunables::Get().Set("dbopen.nofsync=1"); }
  TempDir dir;
};

// Every table with older versions holds one record per version of its
// chain; the table layer reads each back as a current record.
TEST_F(OlderRoot, EveryVersionOfEveryChainReads) {
  std::string root = dir / "old";
  ASSERT_EQ(BuildOldRecordsRoot(root), "");
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root), DbTableSet::OPEN_READ, &e);
  ASSERT_FALSE(e.IsFailure()) << ErrText(e);
  int records = 0;
  std::vector<DbTable*> handles;
  for (int n : TablesWithChains()) handles.push_back(db.GetDb(n, 2));
  db.LockAll(&e);
  for (int n : TablesWithChains()) {
    const DbRecordIo& l = *DbCatalog::Table(n).layout;
    std::vector<int> versions;
    for (const DbRecordIo* v = &l; v; v = v->Previous()) versions.push_back(v->Version());
    DbTable* t = db.GetDb(n, 2);
    DbCursor c(t);
    char* rec = l.NewRecord();
    char* original = l.NewRecord();
    int seen = 0;
    while (c.Next(rec, &e)) {
      // Find the seed that made this record (its key fields).
      int seed = -1;
      for (int s = 0; s < static_cast<int>(versions.size()) && seed < 0; s++) {
        l.ClearRecord(original);
        FillSampleRecord(n, original, s);
        const DbRecordDb& key = *DbCatalog::Table(n).key;
        if (key.Compare(rec, original, key, nullptr, 0) == 0) seed = s;
      }
      ASSERT_GE(seed, 0) << DbCatalog::Table(n).name;
      ExpectReadsAsVersion(n, rec, original, versions[seed],
                           std::string(DbCatalog::Table(n).name) + " v" + std::to_string(versions[seed]));
      seen++;
    }
    EXPECT_FALSE(e.IsFailure()) << ErrText(e);
    EXPECT_EQ(seen, static_cast<int>(versions.size())) << DbCatalog::Table(n).name;
    records += seen;
    l.FreeRecord(rec);
    l.FreeRecord(original);
  }
  db.Close(&e);
  EXPECT_GT(records, 200);
}

// One table whose records carry different versions, record by record.
TEST_F(OlderRoot, TableMixingVersionsRecordByRecord) {
  std::string root = dir / "mixed";
  const int kVersions[] = {10, 9, 0, 6, 1, 10, 4, 8, 2, 3, 5, 7};
  {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
    DbTable* t = db.GetDb(DBT_REV, 3);
    Rec r(DBT_REV);
    for (int i = 0; i < 12; i++) {
      FillSampleRecord(DBT_REV, r.Get(), i);
      r.Set("REdfile", "//depot/f" + std::to_string(10 + i));
      t->Put(r.Get(), &e);
    }
    db.Close(&e);
    ASSERT_FALSE(e.IsFailure()) << ErrText(e);
  }
  ASSERT_EQ(RewriteTableVersions(root, DBT_REV, [&](int i, const char*) { return kVersions[i]; }), "");
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root), DbTableSet::OPEN_READ, &e);
  DbCursor c(db.GetDb(DBT_REV, 2));
  Rec got(DBT_REV), want(DBT_REV);
  int i = 0;
  while (c.Next(got.Get(), &e)) {
    FillSampleRecord(DBT_REV, want.Get(), i);
    want.Set("REdfile", "//depot/f" + std::to_string(10 + i));
    ExpectReadsAsVersion(DBT_REV, got.Get(), want.Get(), kVersions[i], "record " + std::to_string(i));
    // Versions 4 and older have no size: it reads as not recorded.
    EXPECT_EQ(got.Int("REsize"), kVersions[i] <= 4 ? -1 : want.Int("REsize"));
    if (kVersions[i] == 0) {
      EXPECT_EQ(got.Text("REdigest"), std::string(16, '\0'));
    }
    i++;
  }
  EXPECT_FALSE(e.IsFailure()) << ErrText(e);
  EXPECT_EQ(i, 12);
  // The cursor goes before the table set that owns its table.
}

// A version byte no entry carries stops the scan with both messages.
TEST_F(OlderRoot, UnknownVersionStopsTheScan) {
  std::string root = dir / "bad";
  {
    DbTableSet db;
    Error e;
    db.Open(StrPtr(root), DbTableSet::OPEN_NEW, &e);
    Rec r(DBT_CHANGE);
    FillSampleRecord(DBT_CHANGE, r.Get(), 1);
    db.GetDb(DBT_CHANGE, 3)->Put(r.Get(), &e);
    db.Close(&e);
  }
  // Version 8: one past the current version 7.
  ASSERT_EQ(RewriteTableData(root, DBT_CHANGE, [](int, const char*, const std::string& data) {
              return std::string(1, 8) + data.substr(1);
            }),
            "");
  DbTableSet db;
  Error e;
  db.Open(StrPtr(root), DbTableSet::OPEN_READ, &e);
  DbCursor c(db.GetDb(DBT_CHANGE, 2));
  Rec got(DBT_CHANGE);
  EXPECT_FALSE(c.Next(got.Get(), &e));
  std::string err = ErrText(e);
  EXPECT_NE(err.find("Database must be 98.1 through 2026.1 format."), std::string::npos) << err;
  EXPECT_NE(err.find("db.change record format 8 unsupported!"), std::string::npos) << err;
}

}  // namespace
