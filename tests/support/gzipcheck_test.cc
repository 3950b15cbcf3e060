#include "support/gzipcheck.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/crc32.h"
#include "support/filesys.h"
#include "tests/common/run.h"

namespace {

std::string Deflated(const std::string& text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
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
