// Compressed files through the file layer: arbitrary bytes read as a gzip
// file (type binary with gzip on disk). The file layer must agree with
// zlib's own decoding of the gzip members: what it reads without error is
// exactly their content, and a stream zlib refuses is refused. The archive
// copy's check of gzip files gives the reader's verdict and message. Content
// that reads is written back compressed and reads the same.
#include <zlib.h>

#include <algorithm>

#include "support/filesys.h"
#include "support/gzipcheck.h"
#include "tests/fuzz/fuzz.h"

namespace {

// Decodes one or more concatenated gzip members filling the whole input.
bool Reference(const std::string& in, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  bool ok = !in.empty();
  while (ok) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int r = inflate(&z, Z_NO_FLUSH);
    out->append(buf, sizeof buf - z.avail_out);
    if (r == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      continue;
    }
    if (r != Z_OK && !(r == Z_BUF_ERROR && z.avail_out == 0)) ok = false;
    if (r == Z_OK && z.avail_in == 0 && z.avail_out != 0) ok = false;  // ended inside a member
    if (out->size() > (64u << 20)) ok = false;
  }
  inflateEnd(&z);
  return ok;
}

bool ReadGzip(const std::string& path, std::string* out, Error* e) {
  auto f = FileSys::CreateUnique(FST_GZIP);
  f->Set(StrPtr(path.c_str()));
  f->Open(FOM_READ, e);
  char buf[8192];
  while (!e->IsFailure()) {
    int n = f->Read(buf, sizeof buf, e);
    if (n <= 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > (64u << 20)) break;
  }
  Error ce;
  f->Close(&ce);
  return !e->IsFailure();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string path = FuzzDir() + "/file.gz";
  FuzzWrite(path, bytes);
  std::string ours, ref;
  Error e;
  bool ok = ReadGzip(path, &ours, &e);
  bool refOk = Reference(bytes, &ref);
  FuzzCheck(FuzzRead(path) == bytes, "reading a gzip file changed it");
  if (ok) FuzzCheck(refOk && ours == ref, "the file layer read content that zlib does not", e.Text().Text());
  if (refOk) FuzzCheck(ok, "the file layer refused a sound gzip file", e.Text().Text());
  if (ours.size() <= (64u << 20)) {  // the reader read to the end
    // In pieces of 1000 bytes, and whole (where members are checked at
    // once).
    for (size_t piece : {size_t{1000}, size + 1}) {
      GzipCheck check;
      check.Start(StrPtr(path.c_str()));
      for (size_t at = 0; at < size; at += piece)
        check.Update(bytes.data() + at, static_cast<int>(std::min<size_t>(piece, size - at)));
      Error ce;
      check.Finish(&ce);
      FuzzCheck(ce.IsFailure() == !ok && ce.Text() == e.Text(), "the copy's gzip check and the reader disagree",
                ce.Text().Text());
    }
  }
  if (!ok) return 0;

  std::string copy = FuzzDir() + "/copy.gz";
  {
    auto f = FileSys::CreateUnique(FST_GZIP);
    f->Set(StrPtr(copy.c_str()));
    Error we;
    f->Open(FOM_WRITE, &we);
    f->Write(ours.data(), static_cast<int>(ours.size()), &we);
    f->Close(&we);
    FuzzCheck(!we.IsFailure(), "content does not write compressed", we.Text().Text());
  }
  std::string back;
  Error re;
  FuzzCheck(ReadGzip(copy, &back, &re) && back == ours, "written content reads back differently");
  return 0;
}
