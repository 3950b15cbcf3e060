// Record layouts, stored records, field lists, record arrays.
#include <gtest/gtest.h>

#include <random>

#include "db/dbarray.h"
#include "db/dbcatalog.h"
#include "db/dmvtype.h"
#include "support/tunables.h"
#include "tests/db/dbtest_util.h"

namespace {

// One record of a catalogue table, released at the end of the scope.
class Rec {
 public:
  // Layout() reads desc_, so desc_ has to be bound before NewRecord() runs. The member order below
  // guarantees that.
  explicit Rec(int table) : desc_(DbCatalog::Table(table)), rec_(Layout().NewRecord()) {}
  ~Rec() { Layout().FreeRecord(rec_); }
  const DbRecordIo& Layout() const { return *desc_.layout; }
  const DbTableDesc& Desc() const { return desc_; }
  char* Get() { return rec_; }
  // Number of leading fields that belong to the key. Key() encodes up to this count and Data()
  // starts from it, so the two strings together cover the record.
  int K() const { return desc_.key->KeyCount(); }
  // Returns the record so that calls can be chained. A literal 0 picks this overload, because an
  // integer conversion ranks above building a std::string.
  Rec& Set(const char* field, int64_t v) { Layout().SetInt(rec_, Layout().MustFind(field), v); return *this; }
  Rec& Set(const char* field, const std::string& v) {
    Layout().SetText(rec_, Layout().MustFind(field), StrPtr(v));
    return *this;
  }
  StrPtr Text(const char* field) const { return Layout().GetText(rec_, Layout().MustFind(field)); }
  int64_t Int(const char* field) const { return Layout().GetInt(rec_, Layout().MustFind(field)); }
  // The error object is not examined here. A failed encoding shows up only as a difference from
  // the bytes a test expects. The result is binary and may hold zero bytes.
  std::string Key() {
    StrBuf k;
    Error e;
    Layout().EncodeKey(rec_, K(), &k, &e);
    return k.String();
  }
  std::string Data() {
    StrBuf d;
    Error e;
    Layout().EncodeData(rec_, K(), &d, &e);
    return d.String();
  }

 private:
  // Must stay declared before rec_: members are initialised in declaration order, and rec_ is
  // allocated through this description's layout.
  const DbTableDesc& desc_;
  char* rec_;
};

// Reduces a compare result to -1, 0 or 1, so that tests depend on its sign and not its size: -7
// gives 0 - 1 = -1.
int Sign(int r) { return (r > 0) - (r < 0); }

// Compares encoded keys under the table's own key order. Lengths are passed because the integers
// in a key contain zero bytes.
int CompareKeys(const DbTableDesc& d, const std::string& a, const std::string& b) {
  return Sign(d.key->Compare(a.data(), a.size(), b.data(), b.size()));
}

TEST(DbRecord, RevKeyAndDataString) {
  Rec r(DBT_REV);
  r.Set("REdfile", "//depot/a.c").Set("RErev", 3).Set("REtype", 0x10003).Set("REaction", 1);
  // 0x80000000 is the first change number that no longer fits the four-byte form. The expected
  // data holds two words for it, 0x80000000 and then 1, while a small change such as 5 takes one
  // word.
  r.Set("REchange", 0x80000000LL).Set("REdate", 1700000000).Set("REmodtime", 5);
  r.Layout().SetText(r.Get(), r.Layout().MustFind("REdigest"), StrPtr("0123456789abcdef"));
  // Needs more than 32 bits, so the expected data shows both halves of REsize, low word first: 0,
  // then 1.
  r.Set("REsize", 0x100000000LL).Set("REtraitlot", 0).Set("REalazy", 1);
  r.Set("REafile", "//depot/a.c").Set("REarev", "1.3").Set("REatype", 0x3);
  EXPECT_EQ(r.Key(), Z("//depot/a.c") + Le32(3));
  // The leading byte is the record version, 10. The data fields follow in layout order: integers
  // little-endian, the digest as 16 bare bytes, and texts closed by a zero byte.
  std::string data = std::string(1, 10) + Le32(0x10003) + std::string(1, 1) +
                     Le32(0x80000000) + Le32(1) + Le32(1700000000) + Le32(5) +
                     "0123456789abcdef" + Le32(0) + Le32(1) + Le32(0) + Le32(1) +
                     Z("//depot/a.c") + Z("1.3") + Le32(3);
  EXPECT_EQ(r.Data(), data);

  Rec back(DBT_REV);
  // Kept in a local because Decode is given pointers into the string, which a temporary would not
  // keep alive past its own statement.
  std::string key = r.Key();
  Error e;
  ASSERT_TRUE(back.Layout().Decode(key.data(), key.size(), data.data(), data.size(), back.K(),
                                   back.Get(), "get", "db.rev", &e));
  // Passing the layout itself as the field list compares the whole record, key and data fields
  // alike.
  EXPECT_EQ(r.Layout().Compare(r.Get(), back.Get(), r.Layout(), nullptr, 0), 0);
  EXPECT_EQ(back.Text("REarev"), "1.3");
  EXPECT_EQ(back.Int("REsize"), 0x100000000LL);
}

TEST(DbRecord, CounterChangeValue) {
  Rec r(DBT_COUNTERS);
  r.Set("COname", "change").Set("COvalue", "1234");
  EXPECT_EQ(r.Key(), Z("change"));
  // The literal is split after \x01 because a hex escape would otherwise take the digits 1234 as
  // part of itself. The length 5 covers the version byte and four digits; the terminating zero is
  // added separately.
  EXPECT_EQ(r.Data(), std::string("\x01" "1234", 5) + std::string(1, '\0'));
}

TEST(DbRecord, RevKeysSortByFileThenRevisionDescending) {
  const DbTableDesc& d = DbCatalog::Table(DBT_REV);
  std::string a3 = Z("//depot/a") + Le32(3), a2 = Z("//depot/a") + Le32(2);
  std::string b1 = Z("//depot/b") + Le32(1);
  // Revision 3 sorts before revision 2 of the same file, so a forward scan meets the newest
  // revision first.
  EXPECT_EQ(CompareKeys(d, a3, a2), -1);
  EXPECT_EQ(CompareKeys(d, a2, b1), -1);
  EXPECT_EQ(CompareKeys(d, a3, a3), 0);
  // A prefix file name sorts first, whatever the revisions.
  EXPECT_EQ(CompareKeys(d, Z("//depot/a") + Le32(1), Z("//depot/ab") + Le32(9)), -1);
  // An empty key sorts before any real one, on whichever side it stands.
  EXPECT_EQ(CompareKeys(d, "", a3), -1);
  EXPECT_EQ(CompareKeys(d, a3, ""), 1);
}

TEST(DbRecord, FixrevStoresLayoutOrderAndSortsByChangeFirst) {
  Rec r(DBT_FIXREV);
  r.Set("FXjob", "job1").Set("FXchange", 7).Set("FXdate", 9).Set("FXstatus", "closed");
  EXPECT_EQ(r.Key(), Z("job1") + Le32(7));
  // Version byte 2, the date and the status, then two texts never set on this record, which are
  // stored as empty strings of one zero byte each.
  EXPECT_EQ(r.Data(), std::string(1, 2) + Le32(9) + Z("closed") + Z("") + Z(""));
  const DbTableDesc& fixrev = DbCatalog::Table(DBT_FIXREV);
  const DbTableDesc& fix = DbCatalog::Table(DBT_FIX);
  // db.fix and db.fixrev encode a key the same way, job then change, so the same strings can be
  // compared under both orders.
  std::string a7 = Z("a") + Le32(7), b9 = Z("b") + Le32(9), b7 = Z("b") + Le32(7);
  EXPECT_EQ(CompareKeys(fixrev, b9, a7), -1);  // change 9 first (descending)
  EXPECT_EQ(CompareKeys(fixrev, a7, b7), -1);  // then job name
  EXPECT_EQ(CompareKeys(fix, a7, b9), -1);     // db.fix: job first
  // Within one job the higher change comes first, so b9 precedes b7.
  EXPECT_EQ(CompareKeys(fix, b9, b7), -1);
}

TEST(DbRecord, RevshKeepsFiveKeyFields) {
  Rec rev(DBT_REV), revsh(DBT_REVSH);
  for (Rec* r : {&rev, &revsh})
    r->Set("REdfile", "//d/f").Set("RErev", 1).Set("REtype", 0).Set("REaction", 2).Set("REchange", 5);
  EXPECT_EQ(revsh.K(), 5);
  // The first two key fields match those of db.rev. The type (4 bytes), action (1) and change (4)
  // then follow in the key.
  EXPECT_EQ(revsh.Key(), rev.Key() + Le32(0) + std::string(1, 2) + Le32(5));
  // Those three fields, 4 + 1 + 4 = 9 bytes, have moved from the data to the key, so the data is
  // shorter by exactly that much.
  EXPECT_EQ(revsh.Data().size() + 9, rev.Data().size());
}

TEST(DbRecord, ShortDataStringLeavesTheRestEmpty) {
  Rec r(DBT_COUNTERS);
  // Fills the record with old values first, so the test fails if Decode leaves a field it found no
  // bytes for.
  r.Set("COname", "stale").Set("COvalue", "stale");
  // The data is a single byte of value 1, the version, with no field after it.
  std::string key = Z("change"), data(1, 1);
  Error e;
  ASSERT_TRUE(r.Layout().Decode(key.data(), key.size(), data.data(), data.size(), r.K(), r.Get(),
                                "get", "db.counters", &e));
  EXPECT_EQ(r.Text("COname"), "change");
  EXPECT_EQ(r.Text("COvalue"), "");
}

TEST(DbRecord, UnknownVersionFailsWithBothMessages) {
  Rec r(DBT_REV);
  // The first data byte is read as the version. 42 matches no known layout, so decoding stops
  // there, whatever follows.
  std::string key = Z("//d/f") + Le32(1), data = std::string(1, 42) + Le32(0);
  Error e;
  EXPECT_FALSE(r.Layout().Decode(key.data(), key.size(), data.data(), data.size(), r.K(),
                                 r.Get(), "scan", "db.rev", &e));
  // The operation name passed to Decode appears after "db" in the message, so "scan" gives
  // "dbscan". The second message follows on its own line.
  EXPECT_EQ(e.Text().String(),
            "dbscan: db.rev record format 42 unsupported!\n"
            "Database must be 98.1 through 2026.1 format.");
}

// An older version: REcount (int) that the current layout lacks, and
// REname stored where the current layout keeps it.
struct OldVersionFixture {
  // The second argument is the version number that starts a data string: 2 for the current layout,
  // 1 for the older one.
  DbRecordIo current{"cur", 2, 0};
  DbRecordIo older{"old", 1, 0};
  // Called during Decode with the old values in scratch, laid out as v, and the target in rec,
  // laid out as the current version. Each record must be accessed through its own layout, since
  // offsets and indexes differ between them.
  static void Convert(const DbRecordIo& v, char* rec, char* scratch) {
    // The current REtotal is twice the old REcount.
    int64_t n = v.GetInt(scratch, v.MustFind("REcount"));
    const DbRecordIo* cur = OldVersionFixture::Current();
    cur->SetInt(rec, cur->MustFind("REtotal"), 2 * n);
  }
  // Convert is a plain function without access to the fixture, so the current layout reaches it
  // through this static slot. The slot holds the address of the last fixture built, so decoding
  // must happen while that fixture is alive.
  static const DbRecordIo*& CurrentSlot() { static const DbRecordIo* p; return p; }
  static const DbRecordIo* Current() { return CurrentSlot(); }
  OldVersionFixture() {
    current.AddField("REkey", DmvTypeKey::Get());
    current.AddField("REname", DmvTypeText::Get());
    current.AddField("REtotal", DmvTypeInt::Get());
    current.AddField("REnew", DmvTypeText::Get());
    // Offsets are set once all fields are added, and both layouts are complete before AddPrevious
    // links them.
    current.SetOffsets();
    older.AddField("REkey", DmvTypeKey::Get());
    // REcount sits between the key and REname, so in the older version REname has index 2 and in
    // the current one index 1. Fields are therefore matched by name, not by position.
    older.AddField("REcount", DmvTypeInt::Get());
    older.AddField("REname", DmvTypeText::Get());
    older.SetOffsets();
    older.readConverter = Convert;
    current.AddPrevious(&older);
    CurrentSlot() = &current;
  }
};

TEST(DbRecord, OlderVersionDecodesIntoTheCurrentLayout) {
  OldVersionFixture f;
  // REcount is the one older field with no namesake in the current layout. Its value survives only
  // through the converter.
  EXPECT_EQ(f.older.Unmatched(), 1);
  EXPECT_EQ(f.current.FindVersion(1), &f.older);
  char* rec = f.current.NewRecord();
  f.current.SetText(rec, 3, "stale");
  // Version byte 1 selects the older layout, under which the data reads as REcount 21 and REname
  // "name". The converter then makes REtotal 2 * 21 = 42.
  std::string key = Z("k"), data = std::string(1, 1) + Le32(21) + Z("name");
  Error e;
  ASSERT_TRUE(f.current.Decode(key.data(), key.size(), data.data(), data.size(), 1, rec, "get",
                               "t", &e));
  EXPECT_EQ(f.current.GetText(rec, 0), "k");
  EXPECT_EQ(f.current.GetText(rec, 1), "name");
  EXPECT_EQ(f.current.GetInt(rec, 2), 42);
  EXPECT_EQ(f.current.GetText(rec, 3), "");  // a field the older version lacks
  f.current.FreeRecord(rec);
}

// A depot path that shares its tail with the client path is stored as two hex digits, the offset
// of that tail in the client path, followed by the depot path's head without its "//". For
// "//ws/src/a.c" and "//depot/src/a.c" the tail "/src/a.c" starts at offset 4, giving "04depot".
// Expanding joins "//", "depot" and the client path from offset 4.
TEST(DbRecord, HavePathCompression) {
  struct Case {
    const char *cfile, *dfile, *stored;
  } cases[] = {
      {"//ws/src/a.c", "//depot/src/a.c", "04depot"},
      {"//ws/a/b", "//a/b", "05"},               // tail one short of the whole path
      {"//ws/x/y.c", "//depot/other.h", "//depot/other.h"},  // no common tail
      {"//ws/a.c", "relative/a.c", "relative/a.c"},          // not a depot path
      {"//ws", "//depot/ws", "//depot/ws"},      // client path without a second "/"
      {"//ws//a", "//a", "//a"},                  // whole path in common
      {"", "//depot/a", "//depot/a"},
      {"///abc", "//x/abc", "//x/abc"},          // offset 2 would not read back
      {"//ws/some/longer/dir/file.c", "//depot/some/longer/dir/file.c", "04depot"},
      {"//ws/abcdefgh12345678", "//depot/xbcdefgh12345678", "06depot/x"},  // differ 15 bytes from the end
      {"//ws/xbcdefgh12345678", "//xbcdefgh12345678", "05"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cfile) + " " + c.dfile);
    StrBuf d(c.dfile);
    // Rewrites d in place, or leaves it alone if no short form applies.
    DbHaveShorten(c.cfile, &d);
    EXPECT_EQ(d.String(), c.stored);
    // Needs the same client path that was used for shortening, as the tail is taken from it. Paths
    // stored whole must pass through unchanged.
    DbHaveExpand(c.cfile, &d);
    EXPECT_EQ(d.String(), c.dfile);
  }
  // An offset past the client path's end: "//" and the rest, nothing added.
  StrBuf d("20depot");
  // 0x20 is 32, well past the six characters of "//ws/a", so no tail is appended.
  DbHaveExpand("//ws/a", &d);
  EXPECT_EQ(d.String(), "//depot");
  // Offsets below 3 and texts that are not hex digits stay as they are.
  for (const char* s : {"02abc", "zzabc", "x"}) {
    StrBuf t(s);
    DbHaveExpand("//ws/abc", &t);
    EXPECT_EQ(t.String(), s);
  }
}

TEST(DbRecord, HaveRecordsStoreTheShortFormAndReadTheFullOne) {
  Rec r(DBT_HAVE);
  r.Set("HAcfile", "//ws/src/a.c").Set("HAdfile", "//depot/src/a.c").Set("HArev", 2);
  std::string data = r.Data();
  // Nine bytes are the version byte 4, the seven characters of "04depot" and the closing zero.
  EXPECT_EQ(data.substr(0, 9), std::string(1, 4) + Z("04depot"));
  EXPECT_EQ(r.Text("HAdfile"), "//depot/src/a.c");  // the caller's record is unchanged
  // Reads the bytes through the other have table's layout. The client path needed for expansion
  // comes from the key, so key and data must belong to the same record.
  Rec back(DBT_HAVE_PT);
  std::string key = r.Key();
  Error e;
  ASSERT_TRUE(back.Layout().Decode(key.data(), key.size(), data.data(), data.size(), back.K(),
                                   back.Get(), "get", "db.have", &e));
  EXPECT_EQ(back.Text("HAdfile"), "//depot/src/a.c");
  EXPECT_EQ(back.Int("HArev"), 2);
}

// The data string written straight from a have record is the one its
// write converter's copy gives, byte for byte, whatever the paths hold.
TEST(DbRecord, HaveDataFromTheRecordEqualsTheConvertedCopy) {
  using namespace std::string_literals;
  // std::string members keep the zero bytes inside some of the paths, which a const char* would
  // cut off.
  struct Case {
    std::string cfile, dfile;
  } cases[] = {
      {"//ws/src/a.c", "//depot/src/a.c"},
      {"//ws/a/b", "//a/b"},
      {"//ws/x/y.c", "//depot/other.h"},
      {"//ws/a.c", "relative/a.c"},
      {"//ws", "//depot/ws"},
      {"//ws//a", "//a"},
      {"", "//depot/a"},
      {"///abc", "//x/abc"},
      {"//ws/" + std::string(300, 'd') + "/a.c", "//depot/a.c"},  // offset above 255
      {"//ws/src/a.c", "//de\0pot/src/a.c"s},                      // 0 byte in the head
      {"//ws/src/\0a.c"s, "//depot/src/\0a.c"s},                  // 0 byte in the tail
      {"//ws/src/a.c", "//depot\0/src/a.c"s},
      {"//ws/a", "//"},
      {"//w/ab", "//ab"},
  };
  const DbRecordIo& l = *DbCatalog::Table(DBT_HAVE).layout;
  // Without a direct encoder for this layout, the comparison below would have nothing of its own
  // to check.
  ASSERT_NE(l.dataEncoder, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cfile + " " + c.dfile);
    Rec r(DBT_HAVE);
    r.Set("HAcfile", c.cfile).Set("HAdfile", c.dfile).Set("HArev", 7).Set("HAtype", 0x10003);
    // Above the signed 32-bit range, so a signed conversion on either route would show in the
    // bytes.
    r.Set("HAtime", 0x90000000LL);
    // The write converter changes the record it is given, so it works on a copy and r keeps the
    // full depot path.
    char* copy = l.NewRecord();
    l.CopyRecord(copy, r.Get());
    l.writeConverter(l, copy);
    StrBuf want;
    Error e;
    // EncodeFields appends only fields, so the version byte has to be put in front by hand.
    want.Extend(static_cast<char>(l.Version()));
    // Starts at the first field after the key and runs to the end of the layout, the range that
    // Data() covers.
    l.EncodeFields(copy, r.K(), l.Count(), &want, &e);
    l.FreeRecord(copy);
    EXPECT_EQ(r.Data(), want.String());
    EXPECT_EQ(r.Text("HAdfile"), StrPtr(c.dfile));  // the record itself is unchanged
  }
}

TEST(DbFieldList, OneSidedDirections) {
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  DbRecord order("t");
  order.SetOrder(rev, "REchange=d,RErev,REdfile=a,REtype=x,REsize=ad");
  ASSERT_EQ(order.Count(), 5);
  // "=d" turns REchange to descending. RErev has no modifier and keeps the layout's descending
  // direction. "=a" is ascending, and both the unknown letter in "=x" and the pair "=ad" end up as
  // 1.
  int dirs[] = {-1, -1, 1, 1, 1};
  for (int i = 0; i < 5; i++) EXPECT_EQ(order.Field(i).direction, dirs[i]) << i;
  // Offsets are taken over from the source layout, so the list can be applied directly to that
  // layout's records.
  EXPECT_EQ(order.Field(0).offset, rev.Field(rev.MustFind("REchange")).offset);
}

TEST(DbFieldList, TwoSidedPairsAndOperators) {
  const DbRecordIo& have = *DbCatalog::Table(DBT_HAVE).layout;
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  const DbRecordIo& revcx = *DbCatalog::Table(DBT_REVCX).layout;
  // Each pair names the left layout's field, a slash, then the right layout's field.
  DbCompareSpec join(have, rev, "HAdfile/REdfile,HArev/RErev");
  EXPECT_EQ(join.Count(), 2);
  EXPECT_STREQ(join.Right().Field(1).name, "RErev");
  // A name without a slash stands for the same field on both sides.
  DbCompareSpec same(rev, rev, "REdfile,REchange/REchange=G");
  EXPECT_STREQ(same.Left().Field(0).name, "REdfile");
  EXPECT_STREQ(same.Right().Field(0).name, "REdfile");
  // "=G" replaces equality by "greater than" for that pair.
  EXPECT_EQ(same.Operators()[1], DB_OP_GT);
  DbCompareSpec range(rev, revcx, "REchange/RXchange=G");
  Rec a(DBT_REV);
  char* b = revcx.NewRecord();
  struct Case {
    int64_t left, right;
    int expect;
  } cases[] = {{5, 5, -1}, {4, 5, -1}, {6, 5, 0}};
  for (const Case& c : cases) {
    a.Set("REchange", c.left);
    revcx.SetInt(b, 0, c.right);
    // RXchange is descending: a result of the operator is turned around.
    EXPECT_EQ(Sign(range.Compare(a.Get(), b)), -c.expect) << c.left;
  }
  revcx.FreeRecord(b);
  // Modifier letters are combined: "d" sets the direction, and of the two operators "g" and "!"
  // the later one stands.
  DbCompareSpec ops(rev, rev, "REchange/REchange=gd!");
  EXPECT_EQ(ops.Operators()[0], DB_OP_NE);
  EXPECT_EQ(ops.Right().Field(0).direction, -1);
}

TEST(DbFieldListDeathTest, MisuseIsFatal) {
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  const DbRecordIo& have = *DbCatalog::Table(DBT_HAVE).layout;
  struct Case {
    // Lambdas without captures convert to a plain function pointer, so the layouts are handed in
    // as parameters.
    void (*run)(const DbRecordIo&, const DbRecordIo&);
    const char* message;
  } cases[] = {
      {[](const DbRecordIo& r, const DbRecordIo&) { DbRecord o; o.SetOrder(r, "REdfile,REnope"); },
       "Bad type attr REnope!"},
      {[](const DbRecordIo& r, const DbRecordIo&) {
         // Six fields are more than a compare spec accepts.
         DbCompareSpec s(r, r, "REdfile,RErev,REtype,REaction,REchange,REdate");
       },
       "Too many keys!"},
      {[](const DbRecordIo& r, const DbRecordIo& h) { DbCompareSpec s(r, h, "REdfile/HArev"); },
       "Keys REdfile HArev have incompatible base types!"},
      {[](const DbRecordIo& r, const DbRecordIo&) { DbRecordDb k(r, "RErev"); },
       "Bad type attr REdfile!"},
      {[](const DbRecordIo& r, const DbRecordIo&) { DbRecordDb k(r, "REdfile", 12); },
       "DbRecord REdfile size [0-9]+ vs 12!"},
      {[](const DbRecordIo&, const DbRecordIo&) {
         DbRecordIo l("t", 0, 0);
         // Repeating one name is enough, since the limit is on the number of fields added.
         for (int i = 0; i < 97; i++) l.AddField("XXf", DbvTypeInt::Get());
       },
       "Too many fields!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // The call runs in a child process, so its fatal exit with status 255 does not end the test
    // program. The message is matched as a regular expression.
    EXPECT_EXIT(c.run(rev, have), testing::ExitedWithCode(255), c.message);
  }
}

TEST(DbFieldListDeathTest, KeyWithMoreFieldsThanTheLayout) {
  DbRecordIo l("small", 0, 0);
  l.AddField("XXa", DbvTypeInt::Get());
  l.SetOffsets();
  // The key lists two names while the layout has a single field. The message gives both numbers.
  EXPECT_EXIT(DbRecordDb(l, "XXa,XXa"), testing::ExitedWithCode(255),
              "DbRecord XXa,XXa attributes 2 >= 1!");
}

TEST(DbArray, SortSearchUniq) {
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  DbArray array(rev);
  Rec r(DBT_REV);
  Error e;
  int changes[] = {5, 3, 9, 3, 7, 5, 5};
  for (int c : changes) {
    // The file name carries the change number, so the record left at a position can be recognised
    // later. The same r is refilled each time, so Append has to store a copy of it.
    r.Set("REchange", c).Set("REdfile", "//f" + std::to_string(c));
    ASSERT_NE(array.Append(r.Get(), &e), nullptr);
  }
  DbRecord byChange("t");
  byChange.SetOrder(rev, "REchange=d");
  array.Sort(byChange, 0);
  int idx = rev.MustFind("REchange");
  for (int i = 1; i < array.Count(); i++)
    EXPECT_GE(rev.GetInt(array.Item(i - 1), idx), rev.GetInt(array.Item(i), idx));
  r.Set("REchange", 6);
  // The sorted changes are 9, 7, 5, 5, 5, 3, 3. No 6 is present, so the result is the position
  // where it would go.
  EXPECT_EQ(array.Search(r.Get(), byChange, 0), 2);  // after 9 and 7
  // Uniq must be given the order the array was sorted by, as equal records have to be adjacent. 9,
  // 7, 5 and 3 remain, so item 3 is "//f3".
  array.Uniq(byChange, 0);
  EXPECT_EQ(array.Count(), 4);
  EXPECT_EQ(rev.GetText(array.Item(3), 0), "//f3");
}

TEST(DbArrayDeathTest, SearchMisuseIsFatal) {
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  DbRecord byChange("t"), byFile("t");
  byChange.SetOrder(rev, "REchange");
  byFile.SetOrder(rev, "REdfile");
  Rec r(DBT_REV);
  // Search relies on the order recorded by Sort, so calling it on an unsorted array is fatal.
  EXPECT_EXIT(
      {
        DbArray a(rev);
        a.Search(r.Get(), byChange, 0);
      },
      testing::ExitedWithCode(255), "DbVarArray::Compare\\(\\) called before keys set!");
  // The field list is the same, but the last argument is 1 where Sort had 0. Both have to agree.
  EXPECT_EXIT(
      {
        DbArray a(rev);
        a.Sort(byChange, 0);
        a.Search(r.Get(), byChange, 1);
      },
      testing::ExitedWithCode(255), "DbArray::Search\\(\\) called with mismatched sort order!");
  // Sorted by change, then asked to drop duplicates by file: the field lists differ, which is
  // fatal too.
  EXPECT_EXIT(
      {
        DbArray a(rev);
        a.Sort(byChange, 0);
        a.Uniq(byFile, 0);
      },
      testing::ExitedWithCode(255), "DbArray::Uniq\\(\\) called with mismatched keys!");
}

// An observer that refuses the second growth of the pointer store.
class Refuser : public DbArrayObserver {
 public:
  // The first call returns true (1 < 2), the second and later ones false.
  bool Grow(size_t) override { return ++grows < 2; }
  void Progress(int count) override { last = count; }
  // last starts at -1, a value no count can have, so a reported 0 proves that Progress was called.
  int grows = 0, last = -1;
};

TEST(DbArray, GrowthRefusedReportsMemory) {
  // Set before the array exists, so that the small value governs its growth from the start.
  Tunables::Get().Set("dbarray.putcheck=3");
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  Refuser obs;
  DbArray array(rev, &obs);
  Error e;
  int added = 0;
  while (array.NewSlot(&e)) added++;
  // The setting is held outside this test, so it is restored before the checks and cannot affect
  // other tests.
  Tunables::Get().ResetAll();
  // Two slots are handed out, then the refused growth makes NewSlot return null and fill in the
  // error, which ends the loop.
  EXPECT_EQ(added, 2);
  EXPECT_STREQ(e.Text().Text(), "Request too large for server memory (try later?).");
  EXPECT_EQ(obs.last, 0);
}

}  // namespace

namespace {

// Random values for a field: short names from a small alphabet (so that
// prefixes, case variants and equal values are frequent) and integers
// around the 4/8-byte boundary of the IntV form.
void RandomValue(const DbRecord& l, char* rec, int i, std::mt19937_64& rng) {
  const DbvType* t = l.Field(i).type;
  if (t->IsInteger()) {
    static const int64_t ints[] = {0, 1, 2, 9, 10, 0x7FFFFFFF, 0x80000000LL, 0x80000001LL,
                                   0x123456789ALL, INT64_MAX - 1};
    int64_t v = ints[rng() % 10];
    // Cuts the value to what the field can hold. For four bytes the top bit goes too, so
    // 0x80000001 becomes 1 and no value turns negative when read back.
    if (t->Size() == 1) v &= 0xFF;
    if (t->Size() == 4) v &= 0x7FFFFFFF;
    l.SetInt(rec, i, v);
  } else if (t->IsText()) {
    static const char alphabet[] = "aAbB.1/9";
    std::string s;
    for (int n = static_cast<int>(rng() % 5); n > 0; n--) s.push_back(alphabet[rng() % 8]);
    l.SetText(rec, i, StrPtr(s));
  } else {
    // For other types the value is one byte (0, 1 or 2) repeated, so equal values are common.
    // Fixed-size fields get exactly their size. Where the size is that of a StrBuf, it describes
    // the holder and not the value, so three bytes are used.
    std::string s(t->Size() == sizeof(StrBuf) ? 3 : t->Size(), static_cast<char>(rng() % 3));
    l.SetText(rec, i, StrPtr(s));
  }
}

// The order of stored keys equals the order of the same records compared in
// memory by the key fields, in every case mode, for tables whose key order
// differs from their layout order too.
TEST(DbRecordModel, StoredKeyOrderMatchesRecordOrder) {
  uint64_t seed = std::random_device{}();
  // The seed is different on each run. A failure prints it, and putting it in place of the random
  // one repeats the same sequence.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const int tables[] = {DBT_REV, DBT_FIXREV, DBT_REFHIST, DBT_CHANGE, DBT_REVSH,
                        DBT_TOPOLOGY, DBT_BODTEXTSX, DBT_ARCHIVE, DBT_STORAGESX, DBT_REVCX};
  for (int mode = 0; mode < 3; mode++) {
    CaseModeScope scope(mode);
    for (int table : tables) {
      const DbTableDesc& d = DbCatalog::Table(table);
      const DbRecordIo& l = *d.layout;
      char* a = l.NewRecord();
      char* b = l.NewRecord();
      for (int step = 0; step < 400; step++) {
        // The comma keeps both calls in the loop body and in a fixed order, so a given seed always
        // fills a and b alike.
        for (int i = 0; i < l.Count(); i++) RandomValue(l, a, i, rng), RandomValue(l, b, i, rng);
        if (step % 4 == 0) l.CopyRecord(b, a);  // equal keys too
        StrBuf ka, kb;
        Error e;
        l.EncodeKey(a, d.key->KeyCount(), &ka, &e);
        l.EncodeKey(b, d.key->KeyCount(), &kb, &e);
        // Compares the encoded strings, while the next call compares the records they came from.
        // Only the signs need to agree.
        int stored = d.key->Compare(ka.Text(), ka.Length(), kb.Text(), kb.Length());
        int memory = d.key->Compare(a, b, *d.key, nullptr, 0);
        // gtest evaluates the streamed part only on failure, so the records are not formatted on
        // the normal path.
        ASSERT_EQ(Sign(stored), Sign(memory)) << d.name << " mode " << mode << ": "
                                              << [&] { StrBuf t; l.FormatRecord(a, &t); t << " | "; l.FormatRecord(b, &t); return t.String(); }();
        // With the first key field's value made equal, the compare that
        // starts after it gives the same order.
        int f0 = d.key->LayoutIndex(0);
        if (l.Field(f0).type->IsInteger()) l.SetInt(b, f0, l.GetInt(a, f0));
        else l.SetText(b, f0, l.GetText(a, f0));
        // b has changed since kb was written, so its key is encoded again into a new buffer.
        StrBuf kc;
        l.EncodeKey(b, d.key->KeyCount(), &kc, &e);
        // CompareAfterFirst skips the first key field and is meaningful only when that field is
        // equal in both keys, which the step above arranged.
        ASSERT_EQ(Sign(d.key->CompareAfterFirst(ka.Text(), ka.Length(), kc.Text(), kc.Length())),
                  Sign(d.key->Compare(ka.Text(), ka.Length(), kc.Text(), kc.Length())))
            << d.name << " mode " << mode;
        // Decoding the key returns the same key fields.
        char* c = l.NewRecord();
        EXPECT_EQ(l.DecodeKey(ka.Text(), ka.Length(), d.key->KeyCount(), c), d.key->KeyCount());
        // Only key fields are compared, since c was filled from the key alone and its other fields
        // were never decoded.
        EXPECT_EQ(d.key->Compare(a, c, *d.key, nullptr, 0), 0);
        l.FreeRecord(c);
      }
      l.FreeRecord(a);
      l.FreeRecord(b);
    }
  }
}

}  // namespace

namespace {

TEST(DbRecordOps, CompareModesLowestPrefixAndAppend) {
  DbRecordIo l("t", 0, 0);
  l.AddField("XXname", DmvTypeText::Get());
  l.AddField("XXpath", DmvTypeFile::Get());
  // The -1 makes this field descending, which decides the results for XXnum and for the lowest
  // record below.
  l.AddField("XXnum", DmvTypeChange::Get(), -1);
  l.SetOffsets();
  char* a = l.NewRecord();
  char* b = l.NewRecord();
  l.SetText(a, 0, "file9");
  l.SetText(b, 0, "FILE10");
  EXPECT_GT(l.Compare(a, b, l, nullptr, DB_CMP_PLAIN), 0);    // 'f' > 'F'
  EXPECT_LT(l.Compare(a, b, l, nullptr, DB_CMP_NATURAL), 0);  // 9 < 10, case folded
  // Now the names differ only in case and the numbers are still equal, so the case-insensitive
  // compare finds no difference. After that, XXnum alone decides.
  l.SetText(b, 0, "FILE9");
  EXPECT_EQ(l.Compare(a, b, l, nullptr, DB_CMP_NOCASE), 0);
  l.SetInt(a, 2, 5);
  l.SetInt(b, 2, 7);
  EXPECT_GT(l.Compare(a, b, l, nullptr, DB_CMP_NOCASE), 0);  // descending number

  // LeftCompare: b's value over the length of a's.
  DbRecord path("p");
  path.SetOrder(l, "XXpath");
  l.SetText(a, 1, "//depot/main/");
  l.SetText(b, 1, "//depot/main/sub/file.c");
  EXPECT_EQ(path.LeftCompare(a, b), 0);
  // Swapped, the longer path is on the left and the shorter one cannot match over its full length.
  EXPECT_NE(path.LeftCompare(b, a), 0);

  // The lowest record in the layout's order.
  l.SetLowest(a);
  EXPECT_EQ(l.GetText(a, 0), "");
  // For a descending field the largest value sorts first, so the lowest record holds the maximum
  // here and not the minimum.
  EXPECT_EQ(l.GetInt(a, 2), INT64_MAX);

  // Append: the joined record holds both layouts' fields, aligned.
  DbRecordIo small("s", 0, 0);
  small.AddField("YYbyte", DmvTypeInt8::Get());
  small.SetOffsets();
  DbRecord joined("j");
  joined.Append(small);
  joined.Append(l);
  ASSERT_EQ(joined.Count(), 4);
  EXPECT_EQ(joined.Field(0).offset, 0);
  // The one-byte field comes first, yet the next layout starts at a multiple of 8, so padding is
  // inserted between the two parts.
  EXPECT_EQ(joined.Field(1).offset % 8, 0);
  EXPECT_GE(joined.Size(), 1 + l.Size());
  char* j = joined.NewRecord();
  // Indexes in the joined record are shifted by the one field of small: XXpath moves from 1 to 2
  // and XXnum from 2 to 3.
  joined.SetText(j, 2, "//x");
  joined.SetInt(j, 3, 0x80000000LL);
  // The part that came from l keeps its inner offsets, so a pointer to its first field can be used
  // as a complete record of l.
  l.CopyRecord(b, j + joined.Field(1).offset);
  EXPECT_EQ(l.GetText(b, 1), "//x");
  EXPECT_EQ(l.GetInt(b, 2), 0x80000000LL);
  // Each record is released through the layout that allocated it.
  joined.FreeRecord(j);
  l.FreeRecord(a);
  l.FreeRecord(b);
}

}  // namespace

namespace {

// Filling a large array reserves a bounded number of times and never far
// more than it needs.
class GrowthCounter : public DbArrayObserver {
 public:
  // Accepts each request while counting the calls and adding up the bytes asked for.
  bool Grow(size_t bytes) override { grows++, total += bytes; return true; }
  int grows = 0;
  size_t total = 0;
};

TEST(DbArray, GrowthStaysProportional) {
  const DbRecordIo& counters = *DbCatalog::Table(DBT_COUNTERS).layout;
  GrowthCounter obs;
  DbArray array(counters, &obs);
  Error e;
  for (int i = 0; i < 100000; i++) ASSERT_NE(array.NewSlot(&e), nullptr);
  // Growing by a fixed step would need far more calls for 100000 slots. Doubling, for instance,
  // gets there in about 17.
  EXPECT_LT(obs.grows, 30);
  // The sum over all requests may reach 200,000 pointers plus 4,000 for the start, which is
  // 1,632,000 bytes with 8-byte pointers.
  EXPECT_LE(obs.total, 2 * 100000 * sizeof(char*) + 4000 * sizeof(char*));
}

}  // namespace
