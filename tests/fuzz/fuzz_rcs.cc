// The RCS lexer, parser and revision reader on arbitrary archive bytes. A
// read-only open changes nothing and leaves nothing behind. When a revision
// reads, writing the parsed archive back and reading it again gives the same
// text (the parser and the writer agree).
#include "lbr/rcsarchive.h"
#include "lbr/rcsreader.h"
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::string dir = FuzzDir() + "/rcs";
  FuzzFreshDir(dir);
  std::string base = dir + "/file";
  FuzzWrite(base + ",v", bytes);
  std::vector<std::pair<std::string, std::string>> texts;  // revision, text
  {
    RcsArchive a;
    Error e;
    a.Open(StrPtr(base.c_str()), RCS_OPEN_READ, &e);
    if (!e.IsFailure()) {
      size_t n = std::min<size_t>(a.NodeCount(), 20);
      for (size_t i = 0; i < n; i++) {
        Error re;
        StrBuf text;
        std::string rev = a.Node(i)->num.Text();
        a.ReadText(StrPtr(rev.c_str()), &text, &re, true);
        if (!re.IsFailure()) texts.emplace_back(rev, std::string(text.Text(), text.Length()));
      }
    }
  }
  FuzzCheck(FuzzRead(base + ",v") == bytes, "reading an archive changed it");
  FuzzCheck(FuzzListing(dir) == "file,v\n", "reading an archive left files behind", FuzzListing(dir));
  if (texts.empty()) return 0;

  // Written back by the writer, the archive reads the same.
  {
    RcsArchive a;
    Error e;
    a.Open(StrPtr(base.c_str()), RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
    a.Write(&e);
    a.Commit(&e);
    if (e.IsFailure()) {
      FuzzCheck(FuzzRead(base + ",v") == bytes, "a failed rewrite changed the archive");
      return 0;
    }
  }
  RcsArchive b;
  Error e;
  b.Open(StrPtr(base.c_str()), RCS_OPEN_READ, &e);
  FuzzCheck(!e.IsFailure(), "a rewritten archive does not parse", e.Text().Text());
  for (const auto& [rev, text] : texts) {
    StrBuf again;
    Error re;
    b.ReadText(StrPtr(rev.c_str()), &again, &re, true);
    FuzzCheck(!re.IsFailure(), "a revision of the rewritten archive does not read", rev + ": " + re.Text().Text());
    FuzzCheck(std::string(again.Text(), again.Length()) == text, "a rewritten revision reads differently", rev);
  }
  return 0;
}
