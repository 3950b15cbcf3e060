// The librarian family: naming and suffixes, the kinds' round trips through
// Copy, failure handling that never touches the final file, the purged and
// script kinds, the naming layer's refusal of names that leave the root.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "lbr/lbr.h"
#include "lbr/lbrdigest.h"
#include "lbr/lbrnaming.h"
#include "lbr/msglbr.h"
#include "lbr/msglibrarian.h"
#include "support/tunables.h"
#include "tests/common/run.h"

namespace {

// A file that cannot be opened yields an empty string, not an error, so a caller comparing
// contents should know that the file exists.
std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// The first name is fixed at "//depot/x", so messages and script expansions show that name
// whatever path is passed. An unsupported kind gives a null pointer and a failure in e.
std::unique_ptr<Lbr> Make(int type, const std::string& dir, const char* path, const char* rev, Error* e) {
  return Lbr::Create(type, StrPtr("//depot/x"), StrPtr(dir), StrPtr(path), StrPtr(rev), e);
}

// Runs the whole store sequence in its required order. Only Checkin makes the content final; a
// librarian that stops after Write leaves the stored file as it was. All four calls share one
// Error, so callers check it once afterwards.
void Put(Lbr* l, const std::string& text, Error* e) {
  l->Open(LBR_OPEN_WRITE, e);
  l->Write(text.data(), static_cast<int>(text.size()), e);
  l->Close(e);
  l->Checkin(e);
}

// Reads until Read returns zero or less, then hands back what was gathered, so a failed open comes
// back as an empty string with the reason in e.
std::string Get(Lbr* l, Error* e) {
  l->Open(LBR_OPEN_READ, e);
  std::string out;
  char buf[7];  // small on purpose: several reads per content
  for (;;) {
    int n = l->Read(buf, sizeof buf, e);
    if (n <= 0) break;
    out.append(buf, n);
  }
  // Closing a librarian that is not open reports NotOpen, so the test keeps a failed Open from
  // adding a second error.
  if (l->IsOpen()) l->Close(e);
  return out;
}

// Bits above the low four do not change the name: 0x10003 behaves as kind 3 and gets ".gz", while
// 0x20 behaves as kind 0 and gets ",v". Kinds without a file of their own per name or revision
// give an empty string.
TEST(LbrNamingTest, RevisionFileNamesBySuffix) {
  struct Case {
    int type;
    const char* want;
  } const cases[] = {
      {0x10003, "depot/a,d/1.4.gz"}, {0x10001, "depot/a,d/1.4"}, {0, "depot/a,v"},
      {0x20, "depot/a,v"},           {7, "depot/a,d/1.4.gz"},   {2, ""},
      {4, ""},                       {9, ""},
  };
  for (const Case& c : cases) {
    // The name is tried with and without its leading slashes, which must not affect the result.
    EXPECT_EQ(Lbr::RevisionFileName("//depot/a", "1.4", c.type).String(), c.want) << c.type;
    EXPECT_EQ(Lbr::RevisionFileName("depot/a", "1.4", c.type).String(), c.want) << c.type;
  }
}

TEST(LbrNamingTest, KindsTenToFifteenAreUnsupported) {
  for (int kind = 10; kind <= 15; kind++) {
    Error e;
    // The specific message and the general OpenError have to arrive together in the same Error.
    EXPECT_EQ(Make(0x10000 | kind, "/tmp", "a", "1.1", &e), nullptr);
    EXPECT_TRUE(e.Contains(MsgLibrarian::UnsupportedType)) << kind;
    EXPECT_TRUE(e.Contains(MsgLibrarian::OpenError)) << kind;
  }
  // Kind 5 can be created like the others here; its refusal comes only at Open.
  for (int kind = 0; kind <= 9; kind++) {
    Error e;
    auto l = Make(0x20000 | kind, "/tmp", "a", "1.1", &e);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->Kind(), kind);
    EXPECT_EQ(l->IsGzip(), kind == 3 || kind == 6 || kind == 7);
    EXPECT_EQ(l->IsBinary(), kind == 1);
  }
}

TEST(LbrNamingTest, DepotMapTranslatesFoldsAndRefuses) {
  // With true as the second argument a mapping has to stay relative to the root, so the "abs"
  // depot can be added but its names are refused in Map.
  LbrNaming n("/root", true);
  n.AddDepot("depot", 0, "depot/...");
  n.AddDepot("arch", 4, "archived/...");
  n.AddDepot("abs", 0, "/elsewhere/...");
  struct Case {
    const char* lbrFile;
    bool fold;
    const char* want;  // nullptr: refused or unmapped
  } const cases[] = {
      {"//depot/main/A.c", false, "depot/main/A.c"},
      {"//depot/main/A.c", true, "depot/main/a.c"},
      {"//arch/x", false, "archived/x"},
      {"//nodepot/x", false, nullptr},
      {"//depot/../../etc/passwd", false, nullptr},
      {"//depot/a/../b", false, nullptr},
      {"//abs/x", false, nullptr},  // absolute where relative names are required
  };
  // "//depot/a/../b" is refused although it would resolve to a place inside the depot: a ".."
  // component is enough. A refusal must both return false and leave a failure in e.
  for (const Case& c : cases) {
    // The fold setting stays on the shared object, so it is set again for each case.
    n.SetFold(c.fold, false);
    Error e;
    StrBuf out;
    bool ok = n.Map(c.lbrFile, &out, &e);
    EXPECT_EQ(ok, c.want != nullptr) << c.lbrFile << " " << e.Text().Text();
    if (c.want) EXPECT_EQ(out.String(), c.want);
    else EXPECT_TRUE(e.IsFailure());
  }
  Error e;
  StrBuf out;
  EXPECT_FALSE(n.Map("//nodepot/x", &out, &e));
  EXPECT_TRUE(e.Contains(MsgLibrarian::CantMap));
  EXPECT_TRUE(n.InArchiveDepot("//arch/x"));
  EXPECT_FALSE(n.InArchiveDepot("//depot/x"));

  LbrNaming source("/root", false);  // the source may name absolute trees
  source.AddDepot("abs", 0, "/elsewhere/...");
  Error se;
  EXPECT_TRUE(source.Map("//abs/x", &out, &se));
  EXPECT_EQ(out.String(), "/elsewhere/x");
}

// Without the flag only ASCII letters change, so "Ü" survives; with it "ÜNÏ" becomes "ünï". The
// malformed literals are split in two because a hex escape would otherwise swallow the following
// letter as another digit.
TEST(LbrNamingTest, UnicodeLowerCasing) {
  EXPECT_EQ(LbrNaming::Lower("ABC/Ünï", false).String(), "abc/Ünï");
  EXPECT_EQ(LbrNaming::Lower("ABC/ÜNÏ", true).String(), "abc/ünï");
  // Malformed UTF-8 is kept byte by byte.
  EXPECT_EQ(LbrNaming::Lower("A\xff" "B", true).String(), "a\xff" "b");
}

class LbrKinds : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(LbrKinds, EveryStoringKindRoundTripsThroughCopy) {
  // The text has "@" characters that RCS must double, control bytes, and no final newline, so a
  // kind that treats content as plain lines would show a difference.
  const std::string text = "line one\nline two @@ @\n\x01\x02 binary-ish tail";
  // 7 before 3: both name ",d/1.1.gz"; the gzip check below sees kind 3.
  const int kinds[] = {0, 1, 2, 7, 3, 4, 6, 9};
  for (int kind : kinds) {
    Error e;
    // Source and target sit in separate trees, since a copy between librarians naming the same
    // file is refused.
    auto a = Make(kind, dir / "a", "depot/f", "1.1", &e);
    Put(a.get(), text, &e);
    ASSERT_FALSE(e.IsFailure()) << kind << e.Text().Text();
    auto b = Make(kind, dir / "b", "depot/f", "1.1", &e);
    // Copy opens, transfers and checks in on its own; b needs no call before or after it.
    b->Copy(a.get(), &e);
    ASSERT_FALSE(e.IsFailure()) << kind << e.Text().Text();
    // A third librarian does the reading, so the text comes from what was stored and not from
    // state left in b.
    auto c = Make(kind, dir / "b", "depot/f", "1.1", &e);
    EXPECT_EQ(Get(c.get(), &e), text) << kind;
    EXPECT_FALSE(e.IsFailure()) << kind << e.Text().Text();
  }
  // The gzip kinds really store gzip.
  EXPECT_EQ(RunProgram({"/usr/bin/gzip", "-t", dir / "b/depot/f,d/1.1.gz"}).status, 0);
  EXPECT_EQ(RunProgram({"/usr/bin/gzip", "-t", dir / "b/depot/f.gz"}).status, 0);
  // GNU co reads what LbrRcs checked in.
  RunResult co = RunProgram({"/usr/bin/co", "-q", "-p1.1", dir / "b/depot/f,v"});
  EXPECT_EQ(co.out, text);
}

// The two librarians are distinct objects with the same directory, path and revision, so the
// refusal must rest on what they name and not on their addresses.
TEST_F(LbrKinds, CopyOntoItselfIsRefused) {
  Error e;
  auto a = Make(1, dir.path(), "f", "1.1", &e);
  auto b = Make(1, dir.path(), "f", "1.1", &e);
  b->Copy(a.get(), &e);
  EXPECT_TRUE(e.Contains(MsgLibrarian::BothTargetAndSource));
}

TEST_F(LbrKinds, FailedWriteLeavesTheFinalFileUntouched) {
  for (int kind : {0, 1, 3, 4}) {
    Error e;
    auto a = Make(kind, dir.path(), "keep", "1.1", &e);
    Put(a.get(), "original\n", &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().Text();
    std::string file = a->FileName().String();
    std::string before = ReadBytes(file);
    {
      // Written, never checked in (the copy failed on the way).
      auto b = Make(kind, dir.path(), "keep", "1.1", &e);
      // b is destroyed at the end of this block while still open for writing; the comparison after
      // it and the count of temporaries at the end check what its destructor leaves.
      b->Open(LBR_OPEN_WRITE, &e);
      b->Write("half", 4, &e);
    }
    EXPECT_EQ(ReadBytes(file), before) << kind;
    // A copy whose source fails does not check in either.
    auto missing = Make(kind, dir.path(), "nothere", "1.1", &e);
    auto c = Make(kind, dir.path(), "keep", "1.1", &e);
    c->Copy(missing.get(), &e);
    // Which of the two messages appears depends on the kind, so either is accepted.
    EXPECT_TRUE(e.Contains(MsgLibrarian::OpenError) || e.Contains(MsgLbr::CheckoutFailed)) << kind;
    EXPECT_EQ(ReadBytes(file), before) << kind;
  }
  // No temporaries are left behind.
  RunResult ls = RunProgram({"/bin/sh", "-c", "find '" + dir.path() + "' -name 'tmp.*' | wc -l"});
  EXPECT_EQ(ls.out, "0\n");
}

TEST_F(LbrKinds, PurgedAndMissingOpens) {
  Error e;
  auto p = Make(5, dir.path(), "f", "1.3", &e);
  p->Open(LBR_OPEN_READ, &e);
  EXPECT_TRUE(e.Contains(MsgLibrarian::Purged));
  EXPECT_NE(e.Text().String().find("Old revision 1.3 of tempobj //depot/x purged"), std::string::npos);
  Error r;
  char buf[4];
  // Reading after the refused open gives end of content at once, so a read loop would stop.
  EXPECT_EQ(p->Read(buf, 4, &r), 0);
  EXPECT_FALSE(p->Exists(&r));

  Error m;
  auto rcs = Make(0, dir.path(), "none", "1.1", &m);
  rcs->Open(LBR_OPEN_READ, &m);
  EXPECT_TRUE(m.Contains(MsgLibrarian::OpenError));
  // A fresh Error shows that NotOpen comes from Close and not from the failed Open before it.
  Error c;
  rcs->Close(&c);
  EXPECT_TRUE(c.Contains(MsgLibrarian::NotOpen));

  Error s;
  auto bin = Make(3, dir.path(), "f", "1.1", &s);
  bin->Seek(0, &s);
  EXPECT_TRUE(s.Contains(MsgLibrarian::NotSeekable));
}

// A trigger starting with "pass" or "fail" is decided in place after its % fields are filled in.
// Any other command is refused with NoScriptSupport.
TEST_F(LbrKinds, ScriptKindPassesAndFailsWithoutRunningAnything) {
  Error e;
  auto l = Make(8, dir.path(), "f", "1.2", &e);
  // The cast relies on Create returning an LbrScript for kind 8.
  auto* s = static_cast<LbrScript*>(l.get());
  s->SetTrigger("archive", "pass %op% %file%#%rev%");
  EXPECT_EQ(s->Filled("read").String(), "pass read //depot/x#1.2");
  s->Open(LBR_OPEN_READ, &e);
  EXPECT_FALSE(e.IsFailure());
  char buf[4];
  EXPECT_EQ(s->Read(buf, 4, &e), 0);
  s->Close(&e);

  s->SetTrigger("archive", "fail no %op% for %rev%");
  s->Open(LBR_OPEN_WRITE, &e);
  EXPECT_EQ(e.Text().String(), "archive write: fail no write for 1.2");

  Error r;
  // The command would leave a visible file, so its absence proves that nothing was started.
  s->SetTrigger("archive", StrPtr("touch " + dir / "ran"));
  s->Open(LBR_OPEN_READ, &r);
  EXPECT_TRUE(r.Contains(MsgLibrarian::NoScriptSupport));
  EXPECT_FALSE(Exists(dir / "ran"));
}

// The digest and size describe the content and not the stored gzip bytes: "abc" has size 3 and its
// well-known MD5.
TEST_F(LbrKinds, DigestOfContent) {
  Error e;
  auto l = Make(3, dir.path(), "f", "1.1", &e);
  Put(l.get(), "abc", &e);
  StrBuf md5;
  int64_t size = 0;
  ASSERT_TRUE(LbrContentDigest(l.get(), &md5, &size, &e)) << e.Text().Text();
  EXPECT_EQ(LbrDigestHex(md5).String(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(size, 3);
}

// Folding applies to the name used as key. "Depot/F" written with folding on is found as "depot/f"
// by a reader that does not fold, and as "DEPOT/F" by one that does. Folding is set before the
// librarian is used.
TEST_F(LbrKinds, TableKindFoldsCase) {
  Error e;
  auto w = Make(2, dir.path(), "Depot/F", "1.1", &e);
  w->SetCaseFold(true);
  Put(w.get(), "folded", &e);
  auto r = Make(2, dir.path(), "depot/f", "1.1", &e);
  EXPECT_EQ(Get(r.get(), &e), "folded");
  auto r2 = Make(2, dir.path(), "DEPOT/F", "1.1", &e);
  r2->SetCaseFold(true);
  EXPECT_EQ(Get(r2.get(), &e), "folded");
  EXPECT_FALSE(e.IsFailure()) << e.Text().Text();
  Error m;
  auto missing = Make(2, dir.path(), "depot/f", "1.9", &m);
  missing->Open(LBR_OPEN_READ, &m);
  EXPECT_NE(m.Text().String().find("RCS checkout depot/f/1.9 failed!"), std::string::npos);
}

}  // namespace
