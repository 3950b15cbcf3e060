#include "support/gzipcheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/crc32.h"
#include "support/filesys.h"
#include "support/msgsupport.h"
#include "tests/common/run.h"

namespace {

std::string Deflated(const std::string& text, int level = 6, int strategy = Z_DEFAULT_STRATEGY, int memLevel = 8) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, level, Z_DEFLATED, 15 + 16, memLevel, strategy), Z_OK);
  std::string out(deflateBound(&z, static_cast<uLong>(text.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The member of Deflated(text) with a header carrying FHCRC: the CRC-32 of
// the header's bytes, low 16 bits, or a wrong one.
std::string WithHeaderCrc(const std::string& text, bool right) {
  std::string m = Deflated(text);
  std::string head = m.substr(0, 10);
  head[3] = static_cast<char>(head[3] | 0x02);
  uint32_t crc = Crc32(0, head.data(), head.size()) ^ (right ? 0 : 1);
  head += static_cast<char>(crc & 0xff);
  head += static_cast<char>((crc >> 8) & 0xff);
  return head + m.substr(10);
}

// What the file layer's reader says of bytes: "" when they read, else
// the message.
std::string ReaderVerdict(const std::string& dir, const std::string& bytes) {
  std::string path = dir + "/f.gz";
  WriteFileText(path, bytes);
  auto f = FileSys::CreateUnique(FST_GZIP);
  f->Set(StrPtr(path.c_str()));
  Error e;
  f->Open(FOM_READ, &e);
  StrBuf all;
  if (!e.IsFailure()) f->ReadAll(&all, &e);
  Error ce;
  f->Close(&ce);
  return e.IsFailure() ? e.Text().String() : "";
}

// What the check says of bytes given in pieces of at most piece bytes.
std::string CheckVerdict(GzipCheck* check, const std::string& dir, const std::string& bytes, size_t piece) {
  std::string path = dir + "/f.gz";
  check->Start(StrPtr(path.c_str()));
  for (size_t at = 0; at < bytes.size() && !check->Failed(); at += piece)
    check->Update(bytes.data() + at, static_cast<int>(std::min(piece, bytes.size() - at)));
  Error e;
  check->Finish(&e);
  EXPECT_EQ(check->Failed(), e.IsFailure());
  return e.IsFailure() ? e.Text().String() : "";
}

TEST(GzipCheck, GivesTheReadersVerdict) {
  TempDir d;
  std::mt19937 rng(26);
  std::string big;  // spans many output buffers of the check
  while (big.size() < 300000) big += "row " + std::to_string(rng() % 5000) + " of the revision\n";
  const std::string small = Deflated("a short revision\n");
  const std::string two = small + Deflated(big);
  struct Case {
    const char* name;
    std::string bytes;
    const char* verdict;  // the reader's, checked first ("" reads)
  } cases[] = {
      {"one member", small, ""},
      {"a large member", Deflated(big), ""},
      {"two members", two, ""},
      {"an empty member", Deflated(""), ""},
      {"a header CRC that matches", WithHeaderCrc("text\n", true), ""},
      {"a header CRC that does not", WithHeaderCrc("text\n", false), "header crc mismatch"},
      {"an empty file", "", "Unexpected end of file"},
      {"cut inside the trailer", small.substr(0, small.size() - 3), "Unexpected end of file"},
      {"cut inside a large member", Deflated(big).substr(0, 20000), "Unexpected end of file"},
      {"one byte of a further header", small + "\x1f", "Unexpected end of file"},
      {"zero bytes after the member", small + std::string(4, '\0'), "incorrect header check"},
      {"text after the member", small + "trailing", "incorrect header check"},
      {"garbage after two members", two + "xyz", "incorrect header check"},
      {"a changed CRC byte", small.substr(0, small.size() - 8) + "\x01" + small.substr(small.size() - 7),
       "incorrect data check"},
      {"a changed length byte", small.substr(0, small.size() - 1) + "\x07", "incorrect length check"},
      {"not gzip", "plain bytes, not compressed\n", "incorrect header check"},
  };
  GzipCheck check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reader = ReaderVerdict(d.path(), c.bytes);
    EXPECT_NE(reader.find(c.verdict), std::string::npos) << reader;
    EXPECT_EQ(reader.empty(), !*c.verdict) << reader;
    for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, c.bytes.size() + 1})
      EXPECT_EQ(CheckVerdict(&check, d.path(), c.bytes, piece), reader) << "pieces of " << piece;
  }
}

TEST(GzipCheck, EveryDamagedByteAndCutOfAMemberAsTheReader) {
  TempDir d;
  const std::string m = Deflated("revision content, line one\nline two\n") + Deflated("second member\n");
  GzipCheck check;
  int refused = 0;
  for (size_t i = 0; i <= m.size(); i++) {
    SCOPED_TRACE(i);
    std::string cut = m.substr(0, i);
    std::string reader = ReaderVerdict(d.path(), cut);
    EXPECT_EQ(CheckVerdict(&check, d.path(), cut, 5), reader);
    // A cut at a member's end reads; any other does not.
    refused += !reader.empty();
    if (i == m.size()) continue;
    for (int bit : {0x01, 0x80}) {
      std::string flipped = m;
      flipped[i] = static_cast<char>(flipped[i] ^ bit);
      reader = ReaderVerdict(d.path(), flipped);
      EXPECT_EQ(CheckVerdict(&check, d.path(), flipped, 3), reader) << "bit " << bit;
    }
  }
  EXPECT_EQ(refused, static_cast<int>(m.size()) - 1);
}

}  // namespace

namespace {

// The check as zlib alone gives it: every byte through inflate, member
// after member, in the pieces given.
std::string ZlibVerdict(const std::string& path, const std::string& bytes, size_t piece) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string reason;
  bool saw = false, done = false;
  static char out[1 << 16];
  for (size_t at = 0; at < bytes.size() && reason.empty(); at += piece) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
    z.avail_in = static_cast<uInt>(std::min(piece, bytes.size() - at));
    while (z.avail_in > 0) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int r = inflate(&z, Z_NO_FLUSH);
      saw = true;
      done = false;
      if (r == Z_STREAM_END) {
        done = true;
        inflateReset(&z);
      } else if (r == Z_BUF_ERROR) {
        break;
      } else if (r != Z_OK) {
        reason = z.msg ? z.msg : "inflate failed";
        break;
      }
    }
  }
  inflateEnd(&z);
  Error e;
  if (!reason.empty()) e.Add(MsgSupport::Corrupt) << StrPtr(path.c_str()) << StrPtr(reason.c_str());
  else if (!saw || !done) e.Add(MsgSupport::UnexpectedEof);
  return e.IsFailure() ? e.Text().String() : "";
}

// What the check says of bytes given in two calls, cut at cut.
std::string CutVerdict(GzipCheck* check, const std::string& path, const std::string& bytes, size_t cut) {
  check->Start(StrPtr(path.c_str()));
  check->Update(bytes.data(), static_cast<int>(cut));
  check->Update(bytes.data() + cut, static_cast<int>(bytes.size() - cut));
  Error e;
  check->Finish(&e);
  return e.IsFailure() ? e.Text().String() : "";
}

// Deflate bits, low bit first; Huffman codes go top bit first.
class BitWriter {
 public:
  void Put(uint32_t v, int n) {
    for (int i = 0; i < n; i++) Bit((v >> i) & 1);
  }
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; i--) Bit((code >> i) & 1);
  }
  std::string Bytes() const { return bytes_; }

 private:
  void Bit(uint32_t b) {
    if (used_ % 8 == 0) bytes_ += '\0';
    bytes_.back() = static_cast<char>(bytes_.back() | (b << (used_ % 8)));
    used_++;
  }
  std::string bytes_;
  int used_ = 0;
};

// The canonical codes of a list of code lengths.
std::vector<uint32_t> Canonical(const std::vector<int>& lens) {
  int counts[16] = {0};
  for (int l : lens) counts[l]++;
  counts[0] = 0;
  uint32_t next[16], code = 0;
  for (int l = 1; l < 16; l++) next[l] = code = (code + counts[l - 1]) << 1;
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); s++)
    if (lens[s]) codes[s] = next[lens[s]]++;
  return codes;
}

// A fixed-code literal/length symbol and a distance symbol.
void FixedSymbol(BitWriter* w, int sym) {
  if (sym < 144) w->Code(0x30 + sym, 8);
  else if (sym < 256) w->Code(0x190 + sym - 144, 9);
  else if (sym < 280) w->Code(sym - 256, 7);
  else w->Code(0xc0 + sym - 280, 8);
}

// A gzip member around raw deflate data that expands to content.
std::string Member(const std::string& deflate, const std::string& content, int flags = 0) {
  std::string m("\x1f\x8b\x08", 3);
  m += static_cast<char>(flags);
  m += std::string(6, '\0');
  m += deflate;
  uint32_t crc = Crc32(0, content.data(), content.size()), len = static_cast<uint32_t>(content.size());
  for (uint32_t v : {crc, len})
    for (int i = 0; i < 4; i++) m += static_cast<char>((v >> (8 * i)) & 0xff);
  return m;
}

// A final dynamic block with the given code lengths (their counts say
// HLIT and HDIST), sent through a code-length code of sixteen 4-bit codes
// for the lengths 0 to 13, 15 and the zero repeat 18 (no length is 14).
// With overrun >= 0 the trailing zero lengths of dist (at least 11) go as
// one repeat of that many more. Then the literal/length symbols of body
// (-1: distance symbol 0 follows, one bit 0 for an empty distance code;
// -2: the bit 1), then the end of block.
std::string Dynamic(const std::vector<int>& lit, const std::vector<int>& dist, const std::vector<int>& body,
                    int overrun = -1) {
  BitWriter w;
  w.Put(1, 1);
  w.Put(2, 2);
  w.Put(static_cast<uint32_t>(lit.size() - 257), 5);
  w.Put(static_cast<uint32_t>(dist.size() - 1), 5);
  w.Put(15, 4);
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  std::vector<int> pre(19, 0);
  for (int s = 0; s < 14; s++) pre[s] = 4;
  pre[15] = pre[18] = 4;
  for (int s : order) w.Put(static_cast<uint32_t>(pre[s]), 3);
  std::vector<uint32_t> preCodes = Canonical(pre);
  std::vector<int> all = lit;
  all.insert(all.end(), dist.begin(), dist.end());
  size_t zeros = 0;
  if (overrun >= 0)
    while (zeros < dist.size() && dist[dist.size() - 1 - zeros] == 0) zeros++;
  for (size_t i = 0; i + zeros < all.size(); i++) w.Code(preCodes[all[i]], 4);
  if (overrun >= 0) {
    w.Code(preCodes[18], 4);
    w.Put(static_cast<uint32_t>(zeros + overrun - 11), 7);
  }
  std::vector<uint32_t> litCodes = Canonical(lit), distCodes = Canonical(dist);
  for (int s : body) {
    if (s == -1) w.Code(distCodes[0], dist[0] ? dist[0] : 1);
    else if (s == -2) w.Code(1, 1);
    else w.Code(litCodes[s], lit[s]);
  }
  w.Code(litCodes[256], lit[256]);
  return w.Bytes();
}

// Literal/length lengths: 0-255 of 9 bits, then the rest (count - 256
// symbols) filling the other half of the code space.
std::vector<int> LitLens(int count) {
  std::vector<int> l(256, 9);
  if (count == 288) l.resize(288, 6);
  else {  // 286: two of 5 bits and 28 of 6
    l.push_back(5);
    l.push_back(5);
    l.resize(286, 6);
  }
  return l;
}

}  // namespace

// The check against zlib alone, for crafted members at the edges where
// decoders differ and for zlib's own output damaged at random: the same
// verdict and message whatever the pieces the bytes come in.
TEST(GzipCheck, AgreesWithZlibAloneAtEveryCut) {
  const std::string path = "/archive/f.gz";
  std::string a259(259, 'a'), many(258 * 100 + 1 + 3, 'a');
  // Fixed-code blocks: a literal, then a length and a distance.
  auto fixed = [](const std::vector<std::pair<int, int>>& matches, int dsym) {
    BitWriter w;
    w.Put(1, 1);
    w.Put(1, 2);
    FixedSymbol(&w, 'a');
    for (auto [lsym, count] : matches)
      for (int i = 0; i < count; i++) {
        FixedSymbol(&w, lsym);
        w.Code(lsym == 257 ? static_cast<uint32_t>(dsym) : 0, 5);
        if (lsym == 257 && dsym == 30) w.Put(0, 13);
      }
    FixedSymbol(&w, 256);
    return w.Bytes();
  };
  std::vector<int> two(30, 0);
  two[0] = two[1] = 1;
  std::vector<int> one(30, 0);
  one[0] = 1;
  const std::vector<int> aaa = {'a', 'a', 'a'};
  struct Case {
    const char* name;
    std::string bytes;
    bool whole = false;  // given whole, checked without zlib
  } cases[] = {
      {"a fixed block", Member(fixed({{285, 1}}, 0), std::string(259, 'a'))},
      {"length symbol 286", Member(fixed({{286, 1}}, 0), a259)},
      {"distance symbol 30", Member(fixed({{285, 100}, {257, 1}}, 30), many)},
      {"a dynamic block", Member(Dynamic(LitLens(286), two, aaa), "aaa"), true},
      {"288 length codes", Member(Dynamic(LitLens(288), two, aaa), "aaa")},
      {"32 distance codes", Member(Dynamic(LitLens(286), std::vector<int>(32, 5), aaa), "aaa")},
      {"a zero repeat", Member(Dynamic(LitLens(286), two, aaa, 0), "aaa"), true},
      {"a repeat past the lengths", Member(Dynamic(LitLens(286), two, aaa, 5), "aaa")},
      {"an empty distance code used", Member(Dynamic(LitLens(286), {0}, {'a', 257, -1}), "aaaa")},
      {"a one-symbol distance code", Member(Dynamic(LitLens(286), one, {'a', 257, -1}), "aaaa")},
      {"a one-symbol code through its other bit", Member(Dynamic(LitLens(286), one, {'a', 257, -2}), "aaaa")},
      {"a header CRC that does not match", WithHeaderCrc("text\n", false)},
      {"reserved flags", Member(fixed({}, 0), "a", 0x20)},
      {"name, comment and extra field",
       Member(std::string("\x05\x00xxxxxname\0comment\0", 20) + Dynamic(LitLens(286), two, aaa), "aaa",
              0x04 | 0x08 | 0x10),
       true},
      {"a name without its end", Member(std::string("name") + Dynamic(LitLens(286), two, aaa), "aaa", 0x08)},
  };
  GzipCheck check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = ZlibVerdict(path, c.bytes, c.bytes.size());
    int64_t before = check.WholeMembersChecked();
    EXPECT_EQ(CutVerdict(&check, path, c.bytes, 0), want);
    EXPECT_EQ(check.WholeMembersChecked() - before, c.whole ? 1 : 0);
    for (size_t cut = 0; cut <= c.bytes.size(); cut++) EXPECT_EQ(CutVerdict(&check, path, c.bytes, cut), want) << cut;
    EXPECT_EQ(CheckVerdict(&check, "/archive", c.bytes, 1), want);
  }
}

TEST(GzipCheck, AgreesWithZlibAloneOnDamagedMembers) {
  const std::string path = "/archive/f.gz";
  std::mt19937 rng(30);
  std::string text, binary;
  while (text.size() < 200000) text += "row " + std::to_string(rng() % 5000) + " of the revision\n";
  while (binary.size() < 6000) binary += static_cast<char>(rng() % 7 == 0 ? rng() : 'x');
  const std::string small = text.substr(0, 3000);
  std::vector<std::string> bases = {
      Deflated(small, 6, Z_DEFAULT_STRATEGY),
      Deflated(small, 1, Z_FIXED),
      Deflated(small, 0, Z_DEFAULT_STRATEGY),
      Deflated(binary, 9, Z_HUFFMAN_ONLY),
      Deflated(binary, 6, Z_RLE),
      Deflated("x", 6, Z_DEFAULT_STRATEGY) + Deflated(small, 6, Z_DEFAULT_STRATEGY),
      // Many blocks in one member.
      Deflated(text, 6, Z_DEFAULT_STRATEGY, 1),
  };
  GzipCheck check;
  int64_t fast = check.WholeMembersChecked();
  int differ = 0;
  for (size_t b = 0; b < bases.size(); b++) {
    const std::string& base = bases[b];
    EXPECT_EQ(CheckVerdict(&check, "/archive", base, base.size()), "");
    const int rounds = base.size() > 20000 ? 40 : 300;
    for (int round = 0; round < rounds; round++) {
      std::string m = base;
      // One to three damaged bits or bytes, or a cut, or an insertion.
      int kind = static_cast<int>(rng() % 4);
      int count = 1 + static_cast<int>(rng() % 3);
      for (int i = 0; i < count; i++) {
        size_t at = rng() % m.size();
        if (kind == 0) m[at] = static_cast<char>(m[at] ^ (1 << (rng() % 8)));
        else if (kind == 1) m[at] = static_cast<char>(rng());
        else if (kind == 2) m.resize(at);
        else m.insert(at, 1, static_cast<char>(rng()));
        if (m.empty()) break;
      }
      SCOPED_TRACE(testing::Message() << "base " << b << " round " << round);
      std::string want = ZlibVerdict(path, m, m.size());
      differ += !want.empty();
      EXPECT_EQ(CheckVerdict(&check, "/archive", m, m.size() + 1), want);
      EXPECT_EQ(CheckVerdict(&check, "/archive", m, 1000), want);
      for (int k = 0; k < 3 && !m.empty(); k++) {
        size_t cut = rng() % (m.size() + 1);
        EXPECT_EQ(CutVerdict(&check, path, m, cut), want) << cut;
      }
    }
  }
  EXPECT_GT(differ, 0);
  EXPECT_GT(check.WholeMembersChecked(), fast);
}
