// End-to-end: bin/karvex-db replay, dump and verify on real roots.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "db/dbcatalog.h"
#include "db/dbjournal.h"

namespace {

namespace fs = std::filesystem;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

// Every file under a root with its bytes and modification time.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> m;
  if (!fs::exists(root)) return m;
  for (const auto& en : fs::recursive_directory_iterator(root)) {
    struct stat st;
    ::stat(en.path().c_str(), &st);
    m[en.path().string()] = Slurp(en.path().string()) + "|" + std::to_string(st.st_mtim.tv_sec) +
                            "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return m;
}

class KarvexDbJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/karvex-dbj-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Path(const std::string& leaf) const { return dir_ + "/" + leaf; }
  std::string Fixture(const std::string& leaf) const {
    return std::string(KARVEX_SOURCE_DIR) + "/tests/fixtures/" + leaf;
  }
  void Write(const std::string& leaf, const std::string& text) {
    std::ofstream(Path(leaf), std::ios::binary) << text;
  }
  // Runs karvex-db; syncs are off, the tests check content, not durability.
  // env: more NAME=VALUE words for the environment of the command.
  Result Db(const std::string& args, const std::string& settings = "", const std::string& env = "") {
    std::string cmd = "QXDEBUG=dbopen.nofsync=1" + settings + " " + env + " " + std::string(KARVEX_BIN_DIR) + "/karvex-db " +
                      args + " >" + Quote(Path("out")) + " 2>" + Quote(Path("err")) + " </dev/null";
    int st = std::system(cmd.c_str());
    return Result{WIFEXITED(st) ? WEXITSTATUS(st) : -1, Slurp(Path("out")), Slurp(Path("err"))};
  }
  std::string dir_;
};

// The fixture holds newlines and "@" in strings, empty strings, the largest
// IntV values, counted octets in base64, descending keys, skipped kinds and
// a delete. Its dump is the golden file, byte for byte, and a dump
// replayed into an empty root dumps the same bytes again.
TEST_F(KarvexDbJournalTest, AwkwardFixtureRoundTrip) {
  Result r = Db("replay " + Quote(Path("a")) + " " + Quote(Fixture("journal_awkward.jnl")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "db.counters: 3 put, 1 deleted\n"
            "db.rev: 3 put, 0 deleted\n"
            "db.traits: 2 put, 0 deleted\n"
            "db.change: 2 put, 0 deleted\n"
            "db.desc: 1 put, 0 deleted\n"
            "skipped vv: 1\n"
            "skipped ex: 1\n");
  r = Db("dump " + Quote(Path("a")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, Slurp(Fixture("journal_awkward.dump")));
  const std::string first = r.out;
  Write("dump1", first);
  ASSERT_EQ(Db("replay " + Quote(Path("b")) + " " + Quote(Path("dump1"))).status, 0);
  r = Db("dump " + Quote(Path("b")));
  EXPECT_EQ(r.out, first);
  // Named tables only, still in catalogue order.
  r = Db("dump " + Quote(Path("a")) + " db.desc db.counters");
  EXPECT_EQ(r.out.substr(0, 26), "@pv@ 1 @db.counters@ @@ @@");
  EXPECT_NE(r.out.find("@db.desc@"), std::string::npos);
  EXPECT_EQ(r.out.find("@db.rev@"), std::string::npos);
  r = Db("verify " + Quote(Path("a")));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("db.rev: 3 records, "), std::string::npos) << r.out;
}

// The line ends of a journal are those ending its first record: with CR LF
// ones, CR LF inside a string is a newline and the dump ends its lines in
// LF. Newlines inside the first record's strings do not decide it: a journal
// with LF line ends keeps a CR LF of a string (as a dump writes it), also
// after an escaped "@", and its dump replays to the same records.
TEST_F(KarvexDbJournalTest, LineEndsOfTheFirstRecord) {
  struct Case {
    const char* journal;
    const char* dump;
  } cases[] = {
      {"@pv@ 1 @db.desc@ 4 @one\r\ntwo@ \r\n@pv@ 1 @db.desc@ 3 @x@ \r\n",
       "@pv@ 1 @db.desc@ 4 @one\ntwo@ \n@pv@ 1 @db.desc@ 3 @x@ \n"},
      {"@pv@ 1 @db.desc@ 4 @one\r\ntwo@ \n@pv@ 1 @db.desc@ 3 @x\r\n@ \n",
       "@pv@ 1 @db.desc@ 4 @one\r\ntwo@ \n@pv@ 1 @db.desc@ 3 @x\r\n@ \n"},
      {"@pv@ 1 @db.desc@ 4 @a@@\r\n@@@ \n",
       "@pv@ 1 @db.desc@ 4 @a@@\r\n@@@ \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.journal);
    fs::remove_all(Path("a"));
    fs::remove_all(Path("b"));
    Write("in.jnl", c.journal);
    Result r = Db("replay " + Quote(Path("a")) + " " + Quote(Path("in.jnl")));
    ASSERT_EQ(r.status, 0) << r.err;
    std::string dump = Db("dump " + Quote(Path("a"))).out;
    EXPECT_EQ(dump, c.dump);
    Write("dump.jnl", dump);
    r = Db("replay " + Quote(Path("b")) + " " + Quote(Path("dump.jnl")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Db("dump " + Quote(Path("b"))).out, dump);
  }
}

// "put" stores like "pv" and "rv"; "del" deletes like "dv"; deleting a
// record that is not stored is no error.
TEST_F(KarvexDbJournalTest, PutDelKinds) {
  Write("k.jnl",
        "@put@ 1 @db.desc@ 1 @one@ \n@rv@ 1 @db.desc@ 2 @two@ \n@pv@ 1 @db.desc@ 3 @three@ \n"
        "@del@ 1 @db.desc@ 2 @@ \n@dv@ 1 @db.desc@ 9 @@ \n@rv@ 1 @db.desc@ 1 @uno@ \n");
  Result r = Db("replay " + Quote(Path("a")) + " " + Quote(Path("k.jnl")));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "db.desc: 4 put, 1 deleted\n");
  EXPECT_EQ(Db("dump " + Quote(Path("a"))).out,
            "@pv@ 1 @db.desc@ 3 @three@ \n@pv@ 1 @db.desc@ 1 @uno@ \n");
}

// Every current layout: three records per table with awkward values, the
// key fields descending between records; replay, dump, replay the dump,
// dump again. The first dump holds exactly the records written.
TEST_F(KarvexDbJournalTest, EveryLayoutRoundTrips) {
  DbCatalog::Build();
  DbJournalBuf j;
  Error e;
  std::set<std::string> written;
  for (int n = 0; n < DBT_COUNT; n++) {
    const DbTableDesc& d = DbCatalog::Table(n);
    if (d.flags & DBF_PARTITIONED) continue;
    const DbRecordIo& l = *d.layout;
    char* rec = l.NewRecord();
    for (int v = 0; v < 3; v++) {
      for (int i = 0; i < l.Count(); i++) {
        const DbvType& t = *l.Field(i).type;
        switch (DbJournalWordOf(t)) {
          case DBJW_STRING: {
            const char* texts[] = {"z@@\nline\n", "", "m @x"};
            l.SetText(rec, i, texts[v]);
            break;
          }
          case DBJW_OCTET: l.SetText(rec, i, StrPtr(std::string(t.Size(), static_cast<char>(0xF0 + v)))); break;
          case DBJW_OCTETS: l.SetText(rec, i, StrPtr(v == 1 ? std::string() : std::string(40 + v, '\n'))); break;
          case DBJW_INT8: l.SetInt(rec, i, 255 - v); break;
          case DBJW_INT32: l.SetInt(rec, i, v == 0 ? 0x7FFFFFFF : -v); break;
          case DBJW_INT64: l.SetInt(rec, i, v == 0 ? INT64_MAX : v); break;
          case DBJW_INTV: l.SetInt(rec, i, v == 0 ? INT64_MAX : 0x80000000LL - v); break;
        }
      }
      DbJournalBuf one;
      one.PutRecord(d.name, l, DBJ_PV, rec, &e);
      written.insert(one.Output().String());
      j.PutRecord(d.name, l, DBJ_PV, rec, &e);
    }
    l.FreeRecord(rec);
  }
  ASSERT_FALSE(e.IsFailure());
  Write("all.jnl", j.Output().String());
  Result r = Db("replay " + Quote(Path("a")) + " " + Quote(Path("all.jnl")));
  ASSERT_EQ(r.status, 0) << r.err;
  r = Db("dump " + Quote(Path("a")));
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string first = r.out;
  // Split the dump into records again and compare them as a set.
  DbJournalBuf reader;
  reader.SetInput(StrPtr(first));
  int count = 0;
  while (reader.NextRecord()) {
    reader.SkipRecord();
    count++;
  }
  EXPECT_FALSE(reader.Status().IsFailure());
  EXPECT_EQ(count, static_cast<int>(written.size()));
  for (const std::string& w : written) {
    EXPECT_NE(first.find(w), std::string::npos) << w;
  }
  Write("dump1", first);
  ASSERT_EQ(Db("replay " + Quote(Path("b")) + " " + Quote(Path("dump1"))).status, 0);
  r = Db("dump " + Quote(Path("b")));
  EXPECT_EQ(r.out, first);
  r = Db("verify " + Quote(Path("b")));
  EXPECT_EQ(r.status, 0) << r.out;
}

// A malformed record anywhere, in any file, leaves the root as it was: a
// missing root is not created, an existing one keeps every byte and time.
TEST_F(KarvexDbJournalTest, MalformedJournalLeavesRootUntouched) {
  Write("good.jnl", "@pv@ 1 @db.counters@ @change@ @1@ \n");
  ASSERT_EQ(Db("replay " + Quote(Path("root")) + " " + Quote(Path("good.jnl"))).status, 0);
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"@pv@ 1 @db.counters@ @x@ @1@ \n@pv@ 1 @db.counters@ @y@ \n",
       "bad.jnl line 2: record refused.\n\tJournal record ends before its field COvalue."},
      {"@pv@ 1 @db.desc@ 1 @a\nb@ \n@zz@ 1 \n", "bad.jnl line 3: record refused.\n\tUnknown journal record kind 'zz'."},
      {"@pv@ 1 @db.nosuch@ @x@ \n", "Table db.nosuch not known."},
      {"@pv@ 11 @db.rev@ @x@ \n", "dbput: db.rev record format 11 unsupported!\n\tDatabase must be 98.1 through 2026.1 format."},
      {"@pv@ 9 @db.rev@ @x@ \n", "Journal record ends before its field RErev."},
      {"@pv@ 1 @db.desc@ -1 @x@ \n", "Journal value -1 does not fit field DEkey (intv)."},
      {"@pv@ 1 @db.counters@ @" + std::string(5000, 'k') + "@ @1@ \n", "exceeds the limit"},
      {"@pv@ 1 @db.counters@ @x@ @1@ 7 \n", "more words than its fields"},
      {"@pv@ 1 @db.counters@ @x@ @unterminated \n", "not terminated"},
  };
  for (const std::string& root : {Path("root"), Path("fresh")}) {
    for (const Case& c : cases) {
      Write("bad.jnl", c.text);
      auto before = Snapshot(root);
      Result r = Db("replay " + Quote(root) + " " + Quote(Path("good.jnl")) + " " + Quote(Path("bad.jnl")));
      EXPECT_EQ(r.status, 1) << c.text;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_TRUE(r.out.empty());
      EXPECT_EQ(Snapshot(root), before) << c.text;
    }
  }
  EXPECT_FALSE(fs::exists(Path("fresh")));
}

// A journal from a pipe can be read only once, and replay reads each
// journal twice (check, then write): it used to store nothing and succeed.
TEST_F(KarvexDbJournalTest, JournalFromAPipe) {
  std::string journal = Fixture("demo_source.jnl");
  ASSERT_EQ(Db("replay " + Quote(Path("file")) + " " + Quote(journal)).status, 0);
  std::string fifo = Path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto feed = [&](const std::string& from) {
    ASSERT_EQ(std::system(("(cat " + Quote(from) + " > " + Quote(fifo) + ") &").c_str()), 0);
  };
  std::string tmp = Path("tmp");
  fs::create_directory(tmp);
  std::string env = "TMPDIR=" + Quote(tmp);  // where the spool goes
  feed(journal);
  Result r = Db("replay " + Quote(Path("piped")) + " " + Quote(fifo), "", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Db("dump " + Quote(Path("piped"))).out, Db("dump " + Quote(Path("file"))).out);
  // A refused record names the pipe, as the command line does.
  Write("bad.jnl", "@pv@ 1 @db.counters@ @x@ @1@ \n@zz@ 1 \n");
  feed(Path("bad.jnl"));
  r = Db("replay " + Quote(Path("bad")) + " " + Quote(fifo), "", env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(fifo + " line 2: record refused."), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("bad")));
  EXPECT_TRUE(fs::is_empty(tmp)) << "a spool was left";
}

// Dump and verify open read-only; a case order that disagrees with the
// root's is refused before anything is written.
TEST_F(KarvexDbJournalTest, ReadOnlyCommandsAndCaseOrder) {
  ASSERT_EQ(Db("replay -C 0 " + Quote(Path("root")) + " " + Quote(Fixture("journal_awkward.jnl"))).status, 0);
  auto before = Snapshot(Path("root"));
  EXPECT_EQ(Db("dump " + Quote(Path("root"))).status, 0);
  EXPECT_EQ(Db("verify " + Quote(Path("root"))).status, 0);
  EXPECT_EQ(Snapshot(Path("root")), before);
  Write("one.jnl", "@pv@ 1 @db.desc@ 5 @x@ \n");
  Result r = Db("replay -C1 " + Quote(Path("root")) + " " + Quote(Path("one.jnl")));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("records case order 0 (db.counters); -C 1 disagrees."), std::string::npos) << r.err;
  EXPECT_EQ(Snapshot(Path("root")), before);
  // Without -C the root's order is kept.
  EXPECT_EQ(Db("replay " + Quote(Path("root")) + " " + Quote(Path("one.jnl"))).status, 0);
  // Case-sensitive order: "B" before "a".
  Write("case.jnl", "@pv@ 1 @db.counters@ @a@ @1@ \n@pv@ 1 @db.counters@ @B@ @2@ \n");
  ASSERT_EQ(Db("replay -C 0 " + Quote(Path("c0")) + " " + Quote(Path("case.jnl"))).status, 0);
  ASSERT_EQ(Db("replay " + Quote(Path("c1")) + " " + Quote(Path("case.jnl"))).status, 0);
  EXPECT_LT(Db("dump " + Quote(Path("c0"))).out.find("@B@"), Db("dump " + Quote(Path("c0"))).out.find("@a@"));
  EXPECT_GT(Db("dump " + Quote(Path("c1"))).out.find("@B@"), Db("dump " + Quote(Path("c1"))).out.find("@a@"));
}

// A damaged page is found (exit 1) and named on the table's line; files
// that no catalogue table names are reported too.
TEST_F(KarvexDbJournalTest, VerifyFindsDamage) {
  DbCatalog::Build();
  const DbRecordIo& l = *DbCatalog::Table(DBT_DESC).layout;
  DbJournalBuf j;
  Error e;
  char* rec = l.NewRecord();
  for (int i = 0; i < 3000; i++) {
    l.SetInt(rec, 0, i);
    l.SetText(rec, 1, StrPtr(std::string(40, 'a' + i % 26)));
    j.PutRecord("db.desc", l, DBJ_PV, rec, &e);
  }
  l.FreeRecord(rec);
  Write("many.jnl", j.Output().String());
  ASSERT_EQ(Db("replay " + Quote(Path("root")) + " " + Quote(Path("many.jnl"))).status, 0);
  Result r = Db("verify " + Quote(Path("root")));
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("db.desc: 3000 records, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" pages, ok\n"), std::string::npos);
  // Damage the middle of the file (a data page).
  std::string file = Path("root/db.desc");
  std::string bytes = Slurp(file);
  ASSERT_GT(bytes.size(), 8192u * 8);
  for (size_t k = 0; k < 64; k++) bytes[bytes.size() / 2 + 100 + k] ^= 0x5A;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  r = Db("verify " + Quote(Path("root")));
  EXPECT_EQ(r.status, 1) << r.out;
  size_t line = r.out.find("db.desc: ");
  ASSERT_NE(line, std::string::npos) << r.out;
  std::string descLine = r.out.substr(line, r.out.find('\n', line) - line);
  EXPECT_EQ(descLine.find(", ok"), std::string::npos) << descLine;
  EXPECT_EQ(Slurp(file), bytes);  // verify changed nothing
  // An unknown db.* file.
  std::ofstream(Path("root/db.bogus")) << "x";
  r = Db("verify " + Quote(Path("root")));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("db.bogus: not a table of the catalogue\n"), std::string::npos) << r.out;
}

// A torn page (header and trailer generations differ) is a writer's page
// caught half written. verify holds the shared lock of each file it checks,
// which keeps every writer out, so a torn page cannot heal: it is reported
// at once, read once, not dbopen.retry times dbopen.mismatch.delay ms apart
// (by default 10 x 300 ms, which made 40 torn pages take two minutes).
TEST_F(KarvexDbJournalTest, VerifyReportsTornPagesAtOnce) {
  DbCatalog::Build();
  const DbRecordIo& l = *DbCatalog::Table(DBT_DESC).layout;
  DbJournalBuf j;
  Error e;
  char* rec = l.NewRecord();
  for (int i = 0; i < 8000; i++) {
    l.SetInt(rec, 0, i);
    l.SetText(rec, 1, StrPtr(std::string(40, 'a' + i % 26)));
    j.PutRecord("db.desc", l, DBJ_PV, rec, &e);
  }
  l.FreeRecord(rec);
  Write("many.jnl", j.Output().String());
  ASSERT_EQ(Db("replay " + Quote(Path("root")) + " " + Quote(Path("many.jnl"))).status, 0);
  std::string file = Path("root/db.desc");
  std::string bytes = Slurp(file);
  const size_t ps = 8192;
  int torn = 0;
  for (size_t p = 2; (p + 1) * ps <= bytes.size() && torn < 40; p++) {
    if (static_cast<uint8_t>(bytes[p * ps + 2]) != 2) continue;  // leaves only
    bytes[(p + 1) * ps - 8] ^= 0x40;  // the trailer's generation
    torn++;
  }
  ASSERT_EQ(torn, 40);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  auto start = std::chrono::steady_clock::now();
  // The db debug category prints a line for every read of a torn page.
  Result r = Db("verify " + Quote(Path("root")), ",db=1");
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("db.desc: "), std::string::npos) << r.out;
  size_t reads = 0;
  for (size_t at = 0; (at = r.out.find("generation number mismatch", at)) != std::string::npos; at++) reads++;
  EXPECT_EQ(reads, 40u) << "each torn page read once";
  EXPECT_LT(seconds, 10.0) << "torn pages waited for";
  EXPECT_EQ(Slurp(file), bytes);
}

TEST_F(KarvexDbJournalTest, HelpAndUsage) {
  Result r = Db("--help");
  EXPECT_EQ(r.status, 0);
  for (const char* c : {"replay [-C 0|1|2] ROOT JOURNAL...", "dump ROOT [TABLE...]", "verify [--archives] [--json] [--manifest FILE] ROOT", "rcs-cat"})
    EXPECT_NE(r.out.find(c), std::string::npos) << c;
  r = Db("dump --help");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: karvex-db dump ROOT [TABLE...]\n", 0), 0u) << r.out;
  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"replay", "Usage: karvex-db replay [-C 0|1|2] ROOT JOURNAL..."},
      {"replay " + Quote(Path("r")), "Usage: karvex-db replay"},
      {"replay -C 3 " + Quote(Path("r")) + " x", "Option -C takes 0, 1 or 2, not '3'."},
      {"replay -X " + Quote(Path("r")) + " x", "Usage: karvex-db replay"},
      {"replay " + Quote(Path("r")) + " -", "Usage: karvex-db replay"},
      {"dump", "Usage: karvex-db dump ROOT [TABLE...]"},
      {"verify a b", "Usage: karvex-db verify [--archives] [--json] [--manifest FILE] ROOT"},
      {"nonsense", "Unknown karvex-db command 'nonsense'."},
  };
  for (const Case& c : cases) {
    r = Db(c.args);
    EXPECT_EQ(r.status, 2) << c.args;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    EXPECT_NE(r.err.find("Try 'karvex-db "), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(Path("r")));
  r = Db("dump " + Quote(Path("missing")));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("is not a directory"), std::string::npos);
  r = Db("dump " + Quote(dir_) + " db.nosuch");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Table db.nosuch not known."), std::string::npos);
  // A directory without a table file, empty or not, is no root to dump.
  fs::create_directories(Path("plain"));
  for (int round = 0; round < 2; round++) {
    if (round) std::ofstream(Path("plain/notes.txt")) << "x";
    for (const char* tables : {"", " db.rev"}) {
      r = Db("dump " + Quote(Path("plain")) + tables);
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.empty()) << r.out;
      EXPECT_NE(r.err.find(Path("plain") + ": no table file (db.*) in this directory."), std::string::npos) << r.err;
    }
  }
  // No command at all: the usage, as a usage error.
  r = Db("");
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty()) << r.out;
  EXPECT_NE(r.err.find("No karvex-db command given.\nUsage: karvex-db COMMAND ARGS...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  lbr-put ROOT LBRFILE REV TYPE FILE\n"), std::string::npos) << r.err;
}

}  // namespace
