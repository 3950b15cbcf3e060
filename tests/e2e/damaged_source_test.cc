// Damaged sources through the real binaries: a seeded series of damages of
// the sample root's table files (flipped bytes in keys, data, separators and
// page headers, truncation, zeroed pages, a page of another table). For each
// one, karvex and karvex-db dump either stop with the corruption report
// naming the file (and, for a damaged page, the page) or give exactly the
// undamaged result; they never crash or hang, and the source stays byte for
// byte. The split reads some tables only by key ranges and checks every
// page it reads there, but cannot see a changed byte inside a record of a
// sound page: such a run may succeed with a different target, and only
// when the structural check of the source (`karvex-db verify`) finds every
// page of the file sound and the table checksum alone differing.
//
// The seed is printed; KARVEX_DAMAGE_SEED=n replays a series.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>

#include "tests/e2e/e2e.h"

namespace {

constexpr int kPs = 8192;

uint16_t Get16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t Get32(const std::string& b, size_t at) {
  return Get16(b, at) | static_cast<uint32_t>(Get16(b, at + 2)) << 16;
}

// Pages of a table file by kind (low bits of the header's kind field).
std::vector<int64_t> PagesOfKind(const std::string& b, int kind) {
  std::vector<int64_t> out;
  for (int64_t p = 1; (p + 1) * kPs <= static_cast<int64_t>(b.size()); p++)
    if (Get16(b, static_cast<size_t>(p * kPs + 2)) == kind) out.push_back(p);
  return out;
}

struct Damage {
  std::string what;  // printed with the outcome
  int64_t page = -1;  // the damaged page, -1 when the file was cut
};

// Which bytes of a leaf entry to flip: 0 key, 1 data.
bool FlipInLeafEntry(std::string& b, int part, std::mt19937& rng, Damage* d) {
  std::vector<int64_t> leaves = PagesOfKind(b, 2);
  for (int tries = 0; tries < 20 && !leaves.empty(); tries++) {
    int64_t pg = leaves[rng() % leaves.size()];
    size_t base = static_cast<size_t>(pg * kPs);
    int count = (Get16(b, base + 4) - 24) / 2;
    if (count <= 0) continue;
    int i = static_cast<int>(rng() % static_cast<uint32_t>(count));
    size_t off = base + Get16(b, base + 24 + 2 * static_cast<size_t>(i));
    uint32_t k = Get32(b, off), dl = Get32(b, off + 4);
    uint32_t len = part == 0 ? k : dl;
    if (len == 0 || b[off + 8] != 0) continue;  // nothing there, or an overflow tag
    size_t at = off + 9 + (part == 0 ? 0 : k) + rng() % len;
    b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
    d->page = pg;
    d->what = std::string(part == 0 ? "key" : "data") + " byte of entry " + std::to_string(i);
    return true;
  }
  return false;
}

bool FlipInSeparator(std::string& b, std::mt19937& rng, Damage* d) {
  std::vector<int64_t> internal = PagesOfKind(b, 1);
  if (internal.empty()) return false;
  int64_t pg = internal[rng() % internal.size()];
  size_t base = static_cast<size_t>(pg * kPs);
  int count = (Get16(b, base + 4) - 24) / 2;
  if (count < 2) return false;
  int i = 1 + static_cast<int>(rng() % static_cast<uint32_t>(count - 1));
  size_t off = base + Get16(b, base + 24 + 2 * static_cast<size_t>(i));
  uint32_t k = Get32(b, off + 8);
  if (k == 0) return false;
  size_t at = off + 12 + rng() % k;
  b[at] = static_cast<char>(b[at] ^ (1 << (rng() % 8)));
  d->page = pg;
  d->what = "separator byte of entry " + std::to_string(i);
  return true;
}

int64_t AnyPage(const std::string& b, std::mt19937& rng) {
  int64_t pages = static_cast<int64_t>(b.size()) / kPs;
  return 1 + static_cast<int64_t>(rng() % static_cast<uint32_t>(pages - 1));
}

class DamagedSource : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    good_ = new TempDir;
    ReplayFixtures(*good_ / "src", {"demo_source.jnl"});
    RunResult r = RunKarvex({"-r", *good_ / "src", "-t", *good_ / "tgt", "-m", FixturePath("demo.map"), "-a"});
    ASSERT_EQ(r.status, 0) << r.err;
    refTarget_ = new std::string(DumpRoot(*good_ / "tgt"));
    refSource_ = new std::string(DumpRoot(*good_ / "src"));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete refTarget_;
    delete refSource_;
  }

  // A fresh copy of the undamaged source.
  std::string FreshSource(const std::string& dir) {
    std::string src = dir + "/src";
    RunProgram({"/bin/rm", "-rf", src});
    RunProgram({"/bin/cp", "-r", *good_ / "src", src});
    return src;
  }

  static TempDir* good_;
  static std::string* refTarget_;
  static std::string* refSource_;
};

TempDir* DamagedSource::good_ = nullptr;
std::string* DamagedSource::refTarget_ = nullptr;
std::string* DamagedSource::refSource_ = nullptr;

// What the structural check of the source says of one table file.
enum class Verdict {
  kSound,          // nothing wrong
  kChecksumOnly,   // every page sound; the records' checksum differs
  kDamagedPage,    // a page (or the file) fails the check
};

Verdict VerifyVerdict(const std::string& verifyOut, const std::string& table) {
  std::string line;
  for (const std::string& l : Lines(verifyOut))
    if (l.rfind(table + ": ", 0) == 0) line = l;
  if (line.size() >= 4 && line.compare(line.size() - 4, 4, ", ok") == 0) return Verdict::kSound;
  // "db.rev: 171 records, 12 pages, page 0: table checksum ... differs ..."
  size_t at = line.find(", page ");
  if (at == std::string::npos) return Verdict::kDamagedPage;
  std::string problems = line.substr(at + 2);
  if (problems.rfind("page 0: table checksum ", 0) == 0 && problems.find("; ") == std::string::npos)
    return Verdict::kChecksumOnly;
  return Verdict::kDamagedPage;
}

// True when the report names the file and a page of it (a cut file too).
bool NamesFileAndPage(const std::string& err, const std::string& table) {
  if (err.find(table) == std::string::npos) return false;
  // "db.rev: page 7: ..." (the page that failed its check, which may lie
  // below or above the damaged one).
  return err.find(table + ": page ") != std::string::npos;
}

TEST_F(DamagedSource, EveryDamageIsReportedOrHarmless) {
  uint32_t seed = 7;
  if (const char* s = std::getenv("KARVEX_DAMAGE_SEED")) seed = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  std::printf("damaged source seed %u (KARVEX_DAMAGE_SEED)\n", seed);
  std::mt19937 rng(seed);
  // The tables read by key ranges take more rounds of the byte damages:
  // there a damaged page is seen only by the checks of the pages read.
  struct Series {
    const char* table;
    int rounds;
  };
  const Series tables[] = {{"db.rev", 4}, {"db.integed", 4}, {"db.change", 4},
                           {"db.domain", 1}, {"db.counters", 1}, {"db.config", 1}};
  const char* byteKinds[] = {"key", "data", "separator", "header"};
  const char* fileKinds[] = {"truncate", "zero", "foreign"};
  TempDir work;
  int reported = 0, harmless = 0, keyRange = 0;
  for (const Series& series : tables) {
    const char* table = series.table;
    std::vector<const char*> kinds;
    for (int r = 0; r < series.rounds; r++) kinds.insert(kinds.end(), std::begin(byteKinds), std::end(byteKinds));
    kinds.insert(kinds.end(), std::begin(fileKinds), std::end(fileKinds));
    for (const char* kind : kinds) {
      std::string src = FreshSource(work.path());
      std::string path = src + "/" + table;
      std::string bytes = ReadFileText(path);
      Damage d;
      bool done = true;
      if (!std::strcmp(kind, "key")) {
        done = FlipInLeafEntry(bytes, 0, rng, &d);
      } else if (!std::strcmp(kind, "data")) {
        done = FlipInLeafEntry(bytes, 1, rng, &d);
      } else if (!std::strcmp(kind, "separator")) {
        done = FlipInSeparator(bytes, rng, &d);
      } else if (!std::strcmp(kind, "header")) {
        d.page = AnyPage(bytes, rng);
        int off = 1 + static_cast<int>(rng() % 23);  // byte 0, the format mark, is ignored by readers
        size_t at = static_cast<size_t>(d.page * kPs + off);
        bytes[at] = static_cast<char>(bytes[at] ^ (1 << (rng() % 8)));
        d.what = "header byte " + std::to_string(off);
      } else if (!std::strcmp(kind, "truncate")) {
        size_t cut = kPs + rng() % (bytes.size() - kPs);
        bytes.resize(cut);
        d.what = "cut at " + std::to_string(cut);
      } else if (!std::strcmp(kind, "zero")) {
        d.page = AnyPage(bytes, rng);
        std::memset(&bytes[static_cast<size_t>(d.page * kPs)], 0, kPs);
        d.what = "zeroed";
      } else {
        // A page of another table, at the same page number when it has one.
        std::string other = ReadFileText(src + (!std::strcmp(table, "db.rev") ? "/db.integed" : "/db.rev"));
        d.page = AnyPage(bytes, rng);
        int64_t from = std::min<int64_t>(d.page, static_cast<int64_t>(other.size()) / kPs - 1);
        if (from < 1) from = 1;
        bytes.replace(static_cast<size_t>(d.page * kPs), kPs, other, static_cast<size_t>(from * kPs), kPs);
        d.what = "page " + std::to_string(from) + " of another table";
      }
      if (!done) continue;  // the table has no such part (no internal page)
      WriteFileText(path, bytes);
      std::string label = std::string(table) + " " + kind + ": " + d.what +
                          (d.page >= 0 ? " on page " + std::to_string(d.page) : "");
      auto before = Snapshot(src);

      std::string tgt = work / "tgt";
      RunProgram({"/bin/rm", "-rf", tgt});
      RunResult k = RunProgram({"/usr/bin/timeout", "-s", "KILL", "120", BinPath("karvex"), "-r", src, "-t", tgt,
                                "-m", FixturePath("demo.map"), "-a"},
                               "", {"QXDEBUG=dbopen.nofsync=1"});
      const char* outcome = "reported";
      if (k.status == 0) {
        std::string dump = DumpRoot(tgt);
        if (dump == *refTarget_) {
          outcome = "harmless";
          harmless++;
        } else {
          // Only a changed byte inside a record of a sound page, in a table
          // the split reads by key ranges, may pass unseen: the structural
          // check must find every page of the file sound and only the
          // table checksum differing.
          outcome = "a changed record byte in a sound page; verify reports the checksum";
          keyRange++;
          RunResult v = RunProgram({BinPath("karvex-db"), "verify", src});
          EXPECT_EQ(v.status, 1) << label << ": karvex exited 0 with a different target and verify said\n" << v.out;
          EXPECT_EQ(VerifyVerdict(v.out, table), Verdict::kChecksumOnly)
              << label << ": karvex exited 0 with a different target, and the damage is not a changed byte "
              << "in a sound page; verify said\n" << v.out;
          EXPECT_TRUE(std::string(table) == "db.rev" || std::string(table) == "db.integed" ||
                      std::string(table) == "db.change")
              << label << ": a table read whole passed a damage";
        }
      } else {
        reported++;
        EXPECT_EQ(k.status, 255) << label << "\n" << k.err;
        EXPECT_TRUE(NamesFileAndPage(k.err, table)) << label << ": " << k.err;
        EXPECT_NE(k.err.find("karvex-db verify"), std::string::npos) << label << ": " << k.err;
      }
      std::printf("  %-60s karvex %d, %s\n", label.c_str(), k.status, outcome);

      RunResult dump = RunProgram({"/usr/bin/timeout", "-s", "KILL", "120", BinPath("karvex-db"), "dump", src});
      if (dump.status == 0) {
        EXPECT_EQ(dump.out, *refSource_) << label << ": dump exited 0 with altered records";
      } else {
        EXPECT_EQ(dump.status, 1) << label << "\n" << dump.err;
        EXPECT_TRUE(NamesFileAndPage(dump.err, table)) << label << ": " << dump.err;
      }
      EXPECT_TRUE(Snapshot(src) == before) << label << ": the source was modified";
    }
  }
  std::printf("damaged source: %d reported, %d harmless, %d unseen by key-range reads\n", reported, harmless,
              keyRange);
  EXPECT_GT(reported, 0);
}

// The split holds the shared lock of every source table for the whole run,
// which keeps writers out: a torn page there cannot heal by waiting, and
// stops the run at once, read once (the db debug category prints a line
// for every read of a torn page), not dbopen.retry times 300 ms apart.
TEST_F(DamagedSource, ATornPageOfTheLockedSourceIsReportedAtOnce) {
  TempDir work;
  std::string src = FreshSource(work.path());
  std::string bytes = ReadFileText(src + "/db.rev");
  bytes[2 * kPs - 8] ^= 0x01;  // the trailer's generation of the root page
  WriteFileText(src + "/db.rev", bytes);
  auto start = std::chrono::steady_clock::now();
  RunResult k = RunProgram({BinPath("karvex"), "-r", src, "-t", work / "tgt", "-m", FixturePath("demo.map"), "-a"},
                           "", {"QXDEBUG=dbopen.nofsync=1,db=1"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(k.status, 255) << k.err;
  EXPECT_NE(k.err.find("db.rev: page 1: torn page"), std::string::npos) << k.err;
  size_t reads = 0;
  for (size_t at = 0; (at = k.out.find("generation number mismatch", at)) != std::string::npos; at++) reads++;
  EXPECT_EQ(reads, 1u) << k.out;
  EXPECT_LT(seconds, 2.5) << "the torn page was waited for";
}

// --verify-source checks the structure of every source table the split
// reads before anything is written: a changed byte inside a record of a
// sound page, which a split reading the table by key ranges cannot see,
// stops the run (status 255) with the problems listed and no target made.
// A table the split does not read (db.locks, in a core split) is not
// checked, and a sound source splits as without the option.
TEST_F(DamagedSource, VerifySourceChecksTheTablesReadBeforeWriting) {
  TempDir work;
  struct Case {
    const char* name;
    const char* table;  // damaged table, or null
    std::function<void(std::string&)> damage;
    int status;
    const char* listed;  // expected in the report when the run stops
  } cases[] = {
      {"sound source", nullptr, nullptr, 0, nullptr},
      {"a changed data byte in a sound page of db.change", "db.change",
       [](std::string& b) {
         size_t off = kPs + Get16(b, kPs + 24 + 2 * 3);
         b[off + 9 + Get32(b, off) + 1] ^= 0x01;  // a data byte of entry 3
       },
       255, "db.change: page 0: table checksum "},
      {"keys out of order in db.rev", "db.rev",
       [](std::string& b) {
         std::vector<int64_t> leaves = PagesOfKind(b, 2);
         size_t base = static_cast<size_t>(leaves.back() * kPs);
         std::swap(b[base + 24], b[base + 26]);  // entries 0 and 1 change places
         std::swap(b[base + 25], b[base + 27]);
       },
       255, " out of key order"},
      {"a zeroed page of db.locks, which a core split does not read", "db.locks",
       [](std::string& b) { std::memset(&b[kPs], 0, kPs); }, 0, nullptr},
  };
  for (const Case& c : cases) {
    std::string src = FreshSource(work.path());
    if (c.table) {
      std::string bytes = ReadFileText(src + "/" + c.table);
      c.damage(bytes);
      WriteFileText(src + "/" + c.table, bytes);
      RunResult v = RunProgram({BinPath("karvex-db"), "verify", src});
      EXPECT_EQ(v.status, 1) << c.name << ": the damage is not one verify finds\n" << v.out;
    }
    auto before = Snapshot(src);
    std::string tgt = work / "tgt";
    RunProgram({"/bin/rm", "-rf", tgt});
    RunResult k = RunProgram({BinPath("karvex"), "-r", src, "-t", tgt, "-m", FixturePath("demo.map"), "-a",
                              "--verify-source"},
                             "", {"QXDEBUG=dbopen.nofsync=1"});
    EXPECT_EQ(k.status, c.status) << c.name << "\n" << k.err;
    if (c.status == 0) {
      EXPECT_EQ(DumpRoot(tgt), *refTarget_) << c.name;
    } else {
      EXPECT_NE(k.err.find("The structural check of the source found "), std::string::npos) << c.name << k.err;
      EXPECT_NE(k.err.find(c.listed), std::string::npos) << c.name << "\n" << k.err;
      EXPECT_FALSE(Exists(tgt)) << c.name << ": the target was written";
    }
    EXPECT_TRUE(Snapshot(src) == before) << c.name << ": the source was modified";
  }
}

}  // namespace
