// Journal records: the word forms written, the record reader, and the
// table layer handing its writes to a journal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "db/dbjournal.h"
#include "db/dbtable.h"
#include "support/debug.h"
#include "support/tunables.h"
#include "tests/db/dbtest_util.h"

namespace {

namespace fs = std::filesystem;

// Keeps the full length, 0 bytes included, so binary words can be compared with EXPECT_EQ.
std::string Str(const StrPtr& s) { return s.String(); }

// Each case writes one word into a fresh buffer, so a level or translation set by one case can't
// affect the next. The space that ends each word is part of the expected text.
TEST(DbJournalWords, StringsIntegersAndOctets) {
  struct Case {
    const char* what;
    void (*put)(DbJournalBuf*);
    std::string want;
  };
  // Octets have two spellings. One byte and 16 bytes come out as upper-case hex, while "ab" and
  // "abc" become base64 without '=' padding. An empty value is just the closing space, whereas an
  // empty string still has its two '@' signs. Strings with a 0 byte are passed with an explicit
  // length, as the literal alone would end there.
  const Case cases[] = {
      {"at doubled", [](DbJournalBuf* j) { j->PutString("a@b"); }, "@a@@b@ "},
      {"empty string", [](DbJournalBuf* j) { j->PutString(""); }, "@@ "},
      {"string ends at 0", [](DbJournalBuf* j) { j->PutString(StrPtr("ab\0cd", 5)); }, "@ab@ "},
      {"newline kept", [](DbJournalBuf* j) { j->PutString("a\nb"); }, "@a\nb@ "},
      {"newline translated",
       [](DbJournalBuf* j) {
         j->SetTranslate(true);
         j->PutString("a\nb");
       },
       "@a\r\nb@ "},
      {"int32", [](DbJournalBuf* j) { j->PutInt(-2147483647 - 1); }, "-2147483648 "},
      {"int64", [](DbJournalBuf* j) { j->PutInt64(INT64_MAX); }, "9223372036854775807 "},
      {"empty octets", [](DbJournalBuf* j) { j->PutOctets(""); }, " "},
      {"one byte hex", [](DbJournalBuf* j) { j->PutOctets("\xab"); }, "AB "},
      {"digest hex",
       [](DbJournalBuf* j) { j->PutOctets(StrPtr("\x01\x23\x45\x67\x89\xab\xcd\xef\x00\x11\x22\x33\x44\x55\x66\x77", 16)); },
       "0123456789ABCDEF0011223344556677 "},
      {"3 bytes base64", [](DbJournalBuf* j) { j->PutOctets("abc"); }, "YWJj "},
      {"2 bytes base64, no padding", [](DbJournalBuf* j) { j->PutOctets("ab"); }, "YWI "},
      {"2 bytes hex below 43",
       [](DbJournalBuf* j) {
         // The previous case wrote the same two bytes as base64 without setting a level, so a
         // fresh buffer behaves as at level 43. At 42 'a' and 'b' are spelled 61 and 62.
         j->SetLevel(42);
         j->PutOctets("ab");
       },
       "6162 "},
  };
  for (const Case& c : cases) {
    DbJournalBuf j;
    c.put(&j);
    EXPECT_EQ(Str(j.Output()), c.want) << c.what;
  }
}

TEST(DbJournalWords, FortyByteOctetsByLevel) {
  std::string forty(40, '\0');
  // Products above 255 wrap when narrowed: index 38 gives 266, stored as 10, a newline. The data
  // thus holds a 0 byte, a newline and bytes above 127.
  for (int i = 0; i < 40; i++) forty[i] = static_cast<char>(i * 7);
  DbJournalBuf high;
  high.SetLevel(43);
  high.PutOctets(StrPtr(forty));
  std::string b64 = Str(high.Output());
  // 40 bytes are 13 groups of three, giving 52 characters, and one byte left over, giving 2 more.
  ASSERT_EQ(b64.size(), 55u);  // 54 characters and the space
  DbJournalBuf low;
  low.SetLevel(42);
  low.PutOctets(StrPtr(forty));
  // Two hex digits for each of the 40 bytes, and the space.
  EXPECT_EQ(Str(low.Output()).size(), 81u);
  // Both forms read back to the same bytes.
  for (const std::string& w : {b64, Str(low.Output())}) {
    StrBuf out;
    // The reader gets the expected byte count but not the spelling: 80 characters for 40 bytes is
    // hex, 54 is base64. The closing space is not part of the word, so it is cut off first.
    ASSERT_TRUE(DbJournalGetOctets(StrPtr(w.data(), static_cast<uint32_t>(w.size() - 1)), 40, &out));
    EXPECT_EQ(Str(out), forty);
  }
  StrBuf out;
  // Three base64 characters hold two bytes, far from the 40 asked for.
  EXPECT_FALSE(DbJournalGetOctets("ABC", 40, &out));
  // 'Z' is 25, or 011001 in bits. The first eight bits of the pair are 01100101, which is 'e', and
  // the remaining four are dropped.
  ASSERT_TRUE(DbJournalGetOctets("ZZ", 1, &out));  // not hex: base64 of one byte
  EXPECT_EQ(Str(out), "e");
  // Two characters are too few for two bytes in either spelling.
  EXPECT_FALSE(DbJournalGetOctets("G0", 2, &out));
}

TEST(DbJournalWords, KindWords) {
  // The position of each word must equal its DBJ_ constant, since the loop uses k both as the kind
  // and as the index here.
  const char* words[] = {"pv", "put", "rv", "dv", "del", "vv", "ver", "mx", "ex", "nx", "dl", "pk"};
  for (int k = 0; k < DBJ_KINDS; k++) {
    EXPECT_STREQ(DbJournalKindWord(k), words[k]);
    EXPECT_EQ(DbJournalKindOf(words[k]), k);
  }
  EXPECT_EQ(DbJournalKindOf("xx"), -1);
  EXPECT_EQ(DbJournalKindWord(12), nullptr);
}

// Fixes the order of a record line: kind, layout version, table name, the fields in layout order,
// then the line end.
TEST(DbJournalRecords, CounterRecordIsTheDocumentedLine) {
  DbCatalog::Build();
  const DbTableDesc& d = DbCatalog::Table(DBT_COUNTERS);
  char* rec = d.layout->NewRecord();
  d.layout->SetText(rec, 0, "change");
  d.layout->SetText(rec, 1, "1234");
  DbJournalBuf j;
  Error e;
  j.PutRecord(d.name, *d.layout, DBJ_PV, rec, &e);
  EXPECT_FALSE(e.IsFailure());
  EXPECT_EQ(Str(j.Output()), "@pv@ 1 @db.counters@ @change@ @1234@ \n");
  j.SetCrLf(true);
  // Empties the text but not the record count, which is why Records() gives 2 below although the
  // output holds one line.
  j.ClearOutput();
  j.PutRecord(d.name, *d.layout, DBJ_DV, rec, &e);
  EXPECT_EQ(Str(j.Output()), "@dv@ 1 @db.counters@ @change@ @1234@ \r\n");
  EXPECT_EQ(j.Records(), 2);
  d.layout->FreeRecord(rec);
}

// Every field type of a layout survives write and read, in both line-end
// conventions, including strings that span lines.
TEST(DbJournalRecords, ReadBackEveryCurrentLayout) {
  DbCatalog::Build();
  for (bool crlf : {false, true}) {
    for (int n = 0; n < DBT_COUNT; n++) {
      const DbTableDesc& d = DbCatalog::Table(n);
      const DbRecordIo& l = *d.layout;
      char* a = l.NewRecord();
      char* b = l.NewRecord();
      // The values depend on whether the field index is odd or even, so neighbouring fields of one
      // type differ and a swap or shift between them shows up.
      for (int i = 0; i < l.Count(); i++) {
        const DbvType& t = *l.Field(i).type;
        switch (DbJournalWordOf(t)) {
          case DBJW_STRING: l.SetText(a, i, i % 2 ? "a@b\nc @@" : ""); break;
          // The literal has 24 bytes, so a fixed octet field longer than that needs a longer one
          // here. It includes a 0 byte, an '@' and a newline.
          case DBJW_OCTET: l.SetText(a, i, StrPtr("\x00\xff@\n0123456789abcdefghij", t.Size())); break;
          case DBJW_OCTETS: l.SetText(a, i, i % 2 ? StrPtr("x\0y\n@ 12345", 11) : StrPtr()); break;
          case DBJW_INT8: l.SetInt(a, i, 255); break;
          case DBJW_INT32: l.SetInt(a, i, i % 2 ? -1 : 0x7FFFFFFF); break;
          case DBJW_INT64: l.SetInt(a, i, i % 2 ? -5 : INT64_MAX); break;
          // 0x80000000 is one more than the largest int32, so a reader that narrowed this type to
          // 32 bits would be caught.
          case DBJW_INTV: l.SetInt(a, i, i % 2 ? 0x80000000LL : INT64_MAX); break;
        }
      }
      DbJournalBuf w;
      w.SetCrLf(crlf);
      w.SetTranslate(crlf);
      Error e;
      w.PutRecord(d.name, l, DBJ_RV, a, &e);
      w.PutRecord(d.name, l, DBJ_PV, a, &e);
      ASSERT_FALSE(e.IsFailure());
      DbJournalBuf r;
      // Must match the writer: with translation on, a newline inside a string was written as
      // "\r\n" and has to become "\n" again. The line-end convention itself is not told to the
      // reader.
      r.SetTranslate(crlf);
      r.SetInput(w.Output());
      for (int kind : {DBJ_RV, DBJ_PV}) {
        ASSERT_TRUE(r.NextRecord()) << d.name;
        EXPECT_EQ(r.GetKind(), kind);
        EXPECT_EQ(r.GetInt(), l.Version());
        StrBuf name;
        r.GetString(&name);
        EXPECT_EQ(Str(name), d.name);
        // b is used for both records. Without clearing, a field the reader failed to fill in the
        // second would still hold the right value from the first.
        l.ClearRecord(b);
        r.GetRecord(l, b);
        r.EndRecord();
        ASSERT_FALSE(r.Status().IsFailure()) << d.name << ": " << r.Status().Text().Text();
        EXPECT_EQ(l.Compare(a, b, l, nullptr, 0), 0) << d.name;
        // The printed forms are compared too, to catch a difference that Compare might count as
        // equal.
        StrBuf fa, fb;
        l.FormatRecord(a, &fa);
        l.FormatRecord(b, &fb);
        EXPECT_EQ(Str(fa), Str(fb)) << d.name;
      }
      EXPECT_FALSE(r.NextRecord());
      l.FreeRecord(a);
      l.FreeRecord(b);
    }
  }
}

// Malformed input: each fails with its reason and the record's line.
TEST(DbJournalRecords, ReaderRefusesMalformedWords) {
  DbCatalog::Build();
  const DbRecordIo& rev = *DbCatalog::Table(DBT_REV).layout;
  struct Case {
    std::string text;
    std::string message;
  };
  // The first three words of a record are broken one at a time. The 20-digit number is above the
  // int64 maximum of 9223372036854775807. In the last case the 'x' after the closing '@' is
  // neither a second '@' nor a space.
  const Case cases[] = {
      {"@zz@ 10 @db.rev@\n", "Unknown journal record kind 'zz'."},
      {"zz 10\n", "Unknown journal record kind 'zz'."},
      {"@pv@ x10 @db.rev@\n", "Journal word 'x10' is not an integer."},
      {"@pv@ 99999999999999999999 @db.rev@\n", "is not an integer"},
      {"@pv@ 10 db.rev\n", "Journal word 'db.rev' is not a string"},
      {"@pv@ 10 @db.rev\n", "not terminated"},
      {"@pv@ 10 @db.rev@x\n", "is not followed by a space"},
  };
  for (const Case& c : cases) {
    DbJournalBuf r;
    r.SetInput(StrPtr(c.text));
    ASSERT_TRUE(r.NextRecord());
    // The getters are called without a check in between: a failure in an early word must still be
    // in Status() after the later calls.
    r.GetKind();
    r.GetInt();
    StrBuf name;
    r.GetString(&name);
    ASSERT_TRUE(r.Status().IsFailure()) << c.text;
    EXPECT_NE(Str(r.Status().Text()).find(c.message), std::string::npos)
        << c.text << " -> " << r.Status().Text().Text();
  }
  struct FieldCase {
    std::string fields;
    std::string message;
  };
  // Each entry spoils one thing in an otherwise good db.rev field list. For example 300 exceeds
  // the int8 limit of 255, 2147483648 is one above the int32 maximum, and "0011" gives 2 bytes
  // where the digest needs 16. The entry with a 0 byte passes its length, since the string would
  // otherwise stop at that byte.
  const FieldCase fieldCases[] = {
      {"@//d/f@ 3 65539 300 7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a@ @1.3@ 1 ",
       "Journal value 300 does not fit field REaction (int8)."},
      {"@//d/f@ 3 65539 1 -7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a@ @1.3@ 1 ",
       "does not fit field REchange"},
      {"@//d/f@ 3 65539 1 7 1 1 0011 10 0 0 @a@ @1.3@ 1 ",
       "Journal octet word '0011' does not hold 16 bytes"},
      {"@//d/f@ 3 65539 1 7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a@ @1.3@ ",
       "Journal record ends before its field REatype."},
      {"@//d/f@ 3 65539 1 7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a@ @1.3@ 1 2 ",
       "more words than its fields"},
      {"//d/f 3 65539 1 7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a@ @1.3@ 1 ",
       "Journal word '//d/f' is not a string"},
      {"@//d/f@ 2147483648 65539 1 7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a@ @1.3@ 1 ",
       "does not fit field RErev"},
      {std::string("@//d/f@ 3 65539 1 7 1 1 00112233445566778899AABBCCDDEEFF 10 0 0 @a\0b@ @1.3@ 1 ", 79),
       "holds a 0 byte"},
  };
  char* rec = rev.NewRecord();
  for (const FieldCase& c : fieldCases) {
    DbJournalBuf r;
    r.SetInput(StrPtr("\n\n@pv@ 10 @db.rev@ " + c.fields + "\n"));
    ASSERT_TRUE(r.NextRecord());
    EXPECT_EQ(r.Line(), 3);
    EXPECT_EQ(r.GetKind(), DBJ_PV);
    EXPECT_EQ(r.GetInt(), 10);
    StrBuf name;
    r.GetString(&name);
    r.GetRecord(rev, rec);
    r.EndRecord();
    ASSERT_TRUE(r.Status().IsFailure()) << c.fields;
    EXPECT_NE(Str(r.Status().Text()).find(c.message), std::string::npos)
        << c.fields << " -> " << r.Status().Text().Text();
  }
  rev.FreeRecord(rec);
}

// A debug journal prints each record on the debug channel as it ends.
TEST(DbJournalRecords, DebugJournalPrintsRecords) {
  QXDebugConfig config;
  std::string seen;
  config.SetCallback([](void* user, const StrPtr& line) { *static_cast<std::string*>(user) += line.String(); },
                     &seen);
  QXDebugConfig::Install(&config);
  DbJournalDebug d;
  d.PutString("x@y");
  Error e;
  d.EndPut(&e);
  // Uninstalled before config and seen go out of scope, as the installed pointer and the callback
  // refer to these locals.
  QXDebugConfig::Install(nullptr);
  EXPECT_NE(seen.find("@x@@y@ "), std::string::npos) << seen;
  // Ending the record hands it to the debug channel and leaves the buffer empty.
  EXPECT_TRUE(d.Output().Empty());
  EXPECT_EQ(Str(d.Name()), "-");
}

// Unknown kinds are refused by name; known non-data kinds can be skipped,
// strings spanning lines included, and the line count follows.
TEST(DbJournalRecords, SkipsOtherKindsAndCountsLines) {
  DbJournalBuf r;
  r.SetInput("@ex@ 1 @multi\nline @@ string@ 7 \n@mx@ \r\n@nx@\n@bogus@ 1 \n");
  ASSERT_TRUE(r.NextRecord());
  EXPECT_EQ(r.GetKind(), DBJ_EX);
  // Skipping still has to follow the quoting: the newline inside the string does not end the
  // record, and the doubled '@' does not end the string.
  r.SkipRecord();
  ASSERT_TRUE(r.NextRecord());
  EXPECT_EQ(r.Line(), 3);
  EXPECT_EQ(r.GetKind(), DBJ_MX);
  r.EndRecord();
  ASSERT_TRUE(r.NextRecord());
  EXPECT_EQ(r.GetKind(), DBJ_NX);
  r.EndRecord();
  ASSERT_TRUE(r.NextRecord());
  EXPECT_EQ(r.Line(), 5);
  EXPECT_EQ(r.GetKind(), -1);
  EXPECT_NE(Str(r.Status().Text()).find("Unknown journal record kind 'bogus'."), std::string::npos);
  // Once a record has failed, the reader offers no further one.
  EXPECT_FALSE(r.NextRecord());
}

// Gives each test its own directory. The tunables are shared by the whole process, so TearDown
// resets them; otherwise the small buffer size set by one test would carry over to others.
class DbJournalTableTest : public testing::Test {
 protected:
  void SetUp() override {
    Tunables::Get().Set("dbopen.nofsync=1");
    char tmpl[] = "/tmp/karvex-dbjournal-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    Tunables::Get().ResetAll();
    fs::remove_all(dir_);
  }
  std::string dir_;
};

// The table layer tells its journal of every put and delete: "pv" for a new
// record, "rv" for a replaced one, "dv" for a deleted one; a db.rev line's
// second word is its layout version 10.
TEST_F(DbJournalTableTest, TableWritesGoToTheJournal) {
  DbJournalFile j;
  Error e;
  std::string path = dir_ + "/out.jnl";
  j.Open(StrPtr(path), &e);
  ASSERT_FALSE(e.IsFailure());
  {
    // The journal is declared outside this block because the table set keeps a pointer to it and
    // must be gone before the journal closes.
    DbTableSet db;
    db.SetJournal(&j);
    db.Attach(StrPtr(dir_ + "/root"), DbTableSet::OPEN_NEW, &e);
    DbTable* t = db.GetDb(DBT_REV, 3);
    db.LockAll(&e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    char* rec = t->NewRecord();
    t->Layout().SetText(rec, 0, "//depot/a");
    t->Layout().SetInt(rec, 1, 1);
    t->Put(rec, &e);
    // Same key as the put before, so this one counts as a replacement and is journaled as "rv"
    // even though nothing in the record changed.
    t->Put(rec, &e);
    t->Delete(rec, &e);
    t->FreeRecord(rec);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    db.UnlockAll();
    db.Close(&e);
  }
  // Closing writes out what is still buffered, so it has to come before the file is read.
  j.Close(&e);
  ASSERT_FALSE(e.IsFailure());
  std::ifstream in(path, std::ios::binary);
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(in, line)) lines.push_back(line);
  ASSERT_EQ(lines.size(), 3u);
  const char* kinds[] = {"@pv@ 10 ", "@rv@ 10 ", "@dv@ 10 "};
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(lines[i].rfind(kinds[i], 0), 0u) << lines[i];
    EXPECT_NE(lines[i].find("@db.rev@ @//depot/a@ 1 "), std::string::npos) << lines[i];
    // The digest was never set, so its 16 zero bytes appear as 32 hex zeros.
    EXPECT_NE(lines[i].find(" 00000000000000000000000000000000 "), std::string::npos) << lines[i];
  }
}

// Output reaches the file once the buffer holds dbjournal.bufsize bytes,
// not before; Close writes the rest.
TEST_F(DbJournalTableTest, FlushThreshold) {
  Tunables::Get().Set("dbjournal.bufsize=64");
  DbJournalFile j;
  Error e;
  std::string path = dir_ + "/t.jnl";
  j.Open(StrPtr(path), &e);
  EXPECT_EQ(Str(j.Name()), path);
  // Ten characters, two '@' signs, the space and the newline make 14 bytes, below the limit of 64.
  j.PutString("0123456789");
  j.EndPut(&e);
  EXPECT_EQ(fs::file_size(path), 0u);
  // This record takes 60 + 4 = 64 bytes. With the 14 waiting, the buffer holds 78, passes the
  // limit and is written whole, not just up to byte 64.
  j.PutString(StrPtr(std::string(60, 'x')));
  j.EndPut(&e);
  EXPECT_EQ(fs::file_size(path), 14u + 64u);
  // 4 + 4 = 8 bytes, which stay in the buffer until Close.
  j.PutString("tail");
  j.EndPut(&e);
  j.Close(&e);
  EXPECT_FALSE(e.IsFailure());
  EXPECT_EQ(fs::file_size(path), 14u + 64u + 8u);
  DbJournalBuf mem;
  EXPECT_EQ(Str(mem.Name()), "-");
  DbJournalFile unopened;
  EXPECT_EQ(Str(unopened.Name()), "-");
  // Read back from the file.
  DbJournalFile r;
  r.OpenRead(StrPtr(path), &e);
  int n = 0;
  StrBuf s;
  // These records have no kind word, and the reader does not insist on one. s is overwritten each
  // time, so it ends up with the last string.
  while (r.NextRecord()) {
    r.GetString(&s);
    r.EndRecord();
    n++;
  }
  EXPECT_FALSE(r.Status().IsFailure());
  EXPECT_EQ(n, 3);
  EXPECT_EQ(Str(s), "tail");
}

}  // namespace
