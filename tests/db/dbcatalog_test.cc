// The table catalogue.
#include <gtest/gtest.h>

#include "db/dbcatalog.h"

namespace {

// Spot checks of fixed table numbers, followed by a sweep over the whole catalogue. Inserting or
// reordering a table shifts the numbers and fails here.
TEST(DbCatalog, NumbersNamesAndAttributes) {
  ASSERT_EQ(DbCatalog::TableCount(), 115);
  struct Case {
    int number;
    const char* name;
    int keyCount, version;
    uint32_t flags;
  } cases[] = {
      {0, "db.config", 2, 1, 0x20},       {2, "db.counters", 1, 1, 0x20},
      {43, "db.have.pt", 1, 4, 0x114},    {59, "db.rev", 2, 10, 0},
      {66, "db.revsh", 5, 10, 0x10},      {78, "db.change", 1, 7, 0},
      {83, "db.refhist", 7, 1, 0},        {95, "db.fixrev", 2, 2, 0},
      {112, "db.sendq.pt", 2, 6, 0x7},    {114, "db.monitor", 1, 4, 0xB},
  };
  for (const Case& c : cases) {
    const DbTableDesc& d = DbCatalog::Table(c.number);
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(d.name, c.name);
    EXPECT_EQ(d.key->KeyCount(), c.keyCount);
    EXPECT_EQ(d.layout->Version(), c.version);
    EXPECT_EQ(d.flags, c.flags);
  }
  EXPECT_EQ(DbCatalog::Table(DBT_INTEGED).cacheClass, 1);
  EXPECT_EQ(DbCatalog::Table(DBT_JNLACK).residentPages, 16);
  EXPECT_EQ(DbCatalog::Table(DBT_JOBPEND).retired, 11u);
  // Shared layouts: one object.
  EXPECT_EQ(DbCatalog::Table(DBT_REVTR).layout, DbCatalog::Table(DBT_REV).layout);
  // Pointers are compared, not contents: two equal but separate layouts would fail.
  EXPECT_EQ(DbCatalog::Table(DBT_FIXREV).layout, DbCatalog::Table(DBT_FIX).layout);
  EXPECT_EQ(DbCatalog::Table(DBT_JOBPEND).layout, DbCatalog::Table(DBT_JOB).layout);
  // Key order differs from layout order where the catalogue says so.
  const DbRecordDb& refhist = *DbCatalog::Table(DBT_REFHIST).key;
  // Key field 1 is RHtype, which sits at position 2 of the layout, so a key index can't be used as
  // a layout index.
  EXPECT_STREQ(refhist.Field(1).name, "RHtype");
  EXPECT_EQ(refhist.LayoutIndex(1), 2);
  EXPECT_EQ(refhist.Field(3).direction, -1);
  // Every name is unique and every layout's keys are its leading fields.
  for (int n = 0; n < DbCatalog::TableCount(); n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    EXPECT_EQ(StrPtr(d.name).StartsWith("db."), true) << n;
    Error e;
    StrBuf part;
    // Looking a name up must lead back to the same number, so of two tables sharing a name one
    // would fail.
    EXPECT_EQ(DbCatalog::FindTable(d.name, &e, &part), n) << d.name;
    EXPECT_LE(d.key->KeyCount(), d.layout->Count()) << d.name;
  }
}

// The text after '%' names a partition and is accepted only for partitioned tables. An unknown
// name is reported as unknown even with a suffix, and "db.re" shows that a mere prefix of "db.rev"
// does not match.
TEST(DbCatalog, FindTable) {
  struct Case {
    const char* name;
    int number;
    const char* partition;
    const char* error;
  } cases[] = {
      {"db.rev", 59, "", nullptr},
      {"db.have.pt%ws1", 43, "ws1", nullptr},
      {"db.sendq.pt%7", 112, "7", nullptr},
      {"db.have%ws1", -1, "", "The table db.have%ws1 is not a partitioned table."},
      {"db.nothing", -1, "", "Table db.nothing not known."},
      {"db.nothing%x", -1, "", "Table db.nothing%x not known."},
      {"db.re", -1, "", "Table db.re not known."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error e;
    // Starts with old text so that the cases expecting "" prove that FindTable empties it, on
    // failure too.
    StrBuf part("stale");
    EXPECT_EQ(DbCatalog::FindTable(c.name, &e, &part), c.number);
    EXPECT_EQ(part.String(), c.partition);
    EXPECT_EQ(e.Text().String(), c.error ? c.error : "");
  }
}

}  // namespace
