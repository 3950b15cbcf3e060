// The check of local paths built from record fields: the name rules, the
// containment in a root, symbolic links below the root of a written tree,
// and the naming layer that runs every librarian's names through them.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lbr/lbr.h"
#include "lbr/lbrnaming.h"
#include "lbr/lbrpath.h"
#include "lbr/msglibrarian.h"
#include "lbr/rcsarchive.h"
#include "tests/common/run.h"

namespace {

TEST(LbrPathTest, NameRules) {
  struct Case {
    std::string name;
    int form;
    const char* fault;  // nullptr: accepted
  } const cases[] = {
      {"depot/main/a.c", LBRPATH_RELATIVE, nullptr},
      {"a..b/c.", LBRPATH_RELATIVE, nullptr},
      {"...", LBRPATH_RELATIVE, nullptr},
      {"depot/../x", LBRPATH_RELATIVE, "has a '..' component"},
      {"..", LBRPATH_RELATIVE, "has a '..' component"},
      {"a/..", LBRPATH_RELATIVE, "has a '..' component"},
      {"./a", LBRPATH_RELATIVE, "has a '.' component"},
      {"a//b", LBRPATH_RELATIVE, "has an empty component"},
      {"a/", LBRPATH_RELATIVE, "has an empty component"},
      {"", LBRPATH_RELATIVE, "is empty"},
      {"/etc/passwd", LBRPATH_RELATIVE, "is absolute"},
      {"/srv/arch/a", LBRPATH_ABSOLUTE, nullptr},
      {"/srv/../etc", LBRPATH_ABSOLUTE, "has a '..' component"},
      {"//srv", LBRPATH_ABSOLUTE, "has an empty component"},
      {"/", LBRPATH_ABSOLUTE, "is empty"},
      {std::string("a\0b", 3), LBRPATH_RELATIVE, "holds a NUL byte"},
      {std::string("a/b\0", 4), LBRPATH_ABSOLUTE, "holds a NUL byte"},
      {"1.1", LBRPATH_ONE, nullptr},
      {"1.1/x", LBRPATH_ONE, "is not a single file name"},
      {"1.1/../../../../a/src/victim", LBRPATH_ONE, "has a '..' component"},
      {"..", LBRPATH_ONE, "has a '..' component"},
      {".", LBRPATH_ONE, "has a '.' component"},
      {"/tmp/x", LBRPATH_ONE, "is absolute"},
      {"", LBRPATH_ONE, "is empty"},
      {"//depot/main/a.c", LBRPATH_DEPOT, nullptr},
      {"//depot/../../x", LBRPATH_DEPOT, "has a '..' component"},
      {"//depot//x", LBRPATH_DEPOT, "has an empty component"},
      {"///x", LBRPATH_DEPOT, "has an empty component"},
      {"//", LBRPATH_DEPOT, "is empty"},
      {"/depot/x", LBRPATH_DEPOT, "is not a depot path"},
      {"depot/x", LBRPATH_DEPOT, "is not a depot path"},
  };
  for (const Case& c : cases) {
    StrPtr name(c.name.data(), static_cast<uint32_t>(c.name.size()));
    const char* fault = LbrPath::Fault(name, c.form);
    EXPECT_STREQ(fault, c.fault) << c.name << " form " << c.form;
    Error e;
    EXPECT_EQ(LbrPath::CheckName("lbrRev", name, c.form, &e), c.fault == nullptr) << c.name;
    EXPECT_EQ(e.Contains(MsgLibrarian::PathRefused), c.fault != nullptr) << c.name;
  }
  // The message names the field, the value (a NUL shown as "\0") and the
  // reason.
  Error e;
  LbrPath::CheckName("lbrRev", StrPtr("1.1\0x", 5), LBRPATH_ONE, &e);
  EXPECT_EQ(e.Text().String(),
            "lbrRev '1.1\\0x' gives the path '1.1\\0x', which holds a NUL byte; refused.");
  // A failing Error stays as it is.
  EXPECT_FALSE(LbrPath::CheckName("lbrRev", StrPtr("1.1"), LBRPATH_ONE, &e));
}

TEST(LbrPathTest, InsideTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* reason;  // nullptr: accepted; else a part of the message
  } const cases[] = {
      {"/r", "/r/depot/a,v", nullptr},
      {"/r/", "/r/depot/a,v", nullptr},
      {"/", "/depot/a,v", nullptr},
      {"/r", "/r", "lies outside /r"},
      {"/r", "/r/", "is empty below /r"},
      {"/r", "/rx/a", "lies outside /r"},
      {"/r", "/s/a", "lies outside /r"},
      {"/r", "/r/depot/f.bin,d/1.1/../../../../a/src/victim", "has a '..' component below /r"},
      {"/r", "/r/./a", "has a '.' component below /r"},
      {"/r", "/r//a", "has an empty component below /r"},
      {"", "/srv/arch/a,v", nullptr},  // no root: the name rules alone
      {"", "/srv/../a,v", "has a '..' component"},
  };
  for (const Case& c : cases) {
    Error e;
    bool ok = LbrPath::CheckInside("lbrFile#lbrRev", StrPtr("//depot/a#1.1"), StrPtr(c.root),
                                   StrPtr(c.path), false, &e);
    EXPECT_EQ(ok, c.reason == nullptr) << c.root << " " << c.path;
    if (c.reason) {
      EXPECT_NE(e.Text().String().find(c.reason), std::string::npos) << e.Text().Text();
    }
  }
}

TEST(LbrPathTest, SymbolicLinksBelowTheRootAreRefused) {
  TempDir dir;
  const std::string root = dir / "tgt";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/depot").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/depot/main").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere/x").c_str(), (root + "/depot/leaf,v").c_str()), 0);
  // The root itself may be a link: the user chose it.
  ASSERT_EQ(::symlink(root.c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string root, path;
    const char* link;  // nullptr: accepted
  } const cases[] = {
      {root, root + "/depot/main/a.c,v", "depot/main"},
      {root, root + "/depot/leaf,v", "depot/leaf,v"},
      {root, root + "/depot/new/a.c,v", nullptr},  // below a missing directory
      {root, root + "/depot/b.c,v", nullptr},
      {dir / "link", dir / "link/depot/b.c,v", nullptr},
      {dir / "link", dir / "link/depot/main/a", "depot/main"},
  };
  for (const Case& c : cases) {
    Error e;
    bool ok = LbrPath::CheckInside("lbrFile#lbrRev", StrPtr("//depot/x#1.1"), StrPtr(c.root),
                                   StrPtr(c.path), true, &e);
    EXPECT_EQ(ok, c.link == nullptr) << c.path;
    if (c.link) {
      EXPECT_NE(e.Text().String().find("passes through the symbolic link " + c.root + "/" + c.link),
                std::string::npos)
          << e.Text().Text();
    }
    // Without noLinks only the names count.
    Error e2;
    EXPECT_TRUE(LbrPath::CheckInside("f", StrPtr("v"), StrPtr(c.root), StrPtr(c.path), false, &e2));
  }
}

// Walks that remember the directories they found: a later walk skips only
// components seen as directories, never a name that merely begins the same
// bytes, a component that was missing or one below another root.
TEST(LbrPathTest, RememberedDirectoriesHideNoLink) {
  TempDir dir;
  const std::string root = dir / "tgt";
  for (const char* d : {"tgt", "tgt/depot", "tgt/depot/ab", "tgt/depot/ab/sub", "elsewhere"})
    ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/depot/abc").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/depot/ab/sub/lnk").c_str()), 0);
  struct Step {
    std::string path;
    const char* link;  // nullptr: accepted
    // Made after this step's walk, before the next one.
    std::function<void()> then;
  } const steps[] = {
      {root + "/depot/ab/a,v", nullptr, nullptr},
      {root + "/depot/abc/a,v", "depot/abc", nullptr},
      {root + "/depot/ab/sub/a,v", nullptr, nullptr},
      {root + "/depot/ab/sub/lnk/a,v", "depot/ab/sub/lnk", nullptr},
      {root + "/depot/ab/sub/lnk", "depot/ab/sub/lnk", nullptr},
      {root + "/depot/new/a,v", nullptr,
       [&] { ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/depot/new").c_str()), 0); }},
      {root + "/depot/new/b,v", "depot/new", nullptr},
      {root + "/depot/ab/b,v", nullptr, nullptr},
      {root + "x/depot/ab/b,v", "", nullptr},  // outside the root
  };
  LbrWalkedDirs walked;
  for (const Step& s : steps) {
    Error e;
    bool ok = LbrPath::CheckInside("lbrFile#lbrRev", StrPtr("//depot/x#1.1"), StrPtr(root), StrPtr(s.path),
                                   true, &walked, &e);
    EXPECT_EQ(ok, s.link == nullptr) << s.path;
    if (s.link && *s.link) {
      EXPECT_NE(e.Text().String().find("passes through the symbolic link " + root + "/" + s.link),
                std::string::npos)
          << e.Text().Text();
    }
    if (s.then) s.then();
  }
}

// Every field that makes a librarian's names, through the naming layer.
TEST(LbrPathTest, NamingRefusesHostileFieldsBeforeAnyLibrarianExists) {
  TempDir dir;
  const std::string root = dir / "tgt";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), (root + "/linked").c_str()), 0);
  LbrNaming target(StrPtr(root), true);
  target.AddDepot("depot", 0, "depot/...");
  target.AddDepot("up", 0, "../up/...");
  target.AddDepot("abs", 0, "/abs/...");
  target.AddDepot("dots", 0, "depot/./...");
  target.AddDepot("linked", 0, "linked/...");
  LbrNaming source(StrPtr(root), false);
  source.AddDepot("abs", 0, "/abs/...");
  source.AddDepot("up", 0, "../up/...");
  struct Case {
    const LbrNaming* naming;
    const char* lbrFile;
    std::string lbrRev;
    int lbrType;
    const char* field;  // nullptr: a librarian is made; else the refused field (or the message)
  } const cases[] = {
      {&target, "//depot/f.bin", "1.1", 0x10001, nullptr},
      {&target, "//depot/f.bin", "1.1/../../../../a/src/victim", 0x10001, "lbrRev"},
      {&target, "//depot/f.bin", "../../x", 0x10003, "lbrRev"},
      {&target, "//depot/f.bin", "/tmp/x", 0x10007, "lbrRev"},
      {&target, "//depot/f.bin", "..", 0x10001, "lbrRev"},
      {&target, "//depot/f.bin", "", 0x10001, "lbrRev"},
      {&target, "//depot/f.bin", std::string("1.1\0x", 5), 0x10001, "lbrRev"},
      {&target, "//depot/f.bin", "1.1/x", 0x10003, "lbrRev"},
      // lbrRev is no file name for these kinds: not a path, not refused.
      {&target, "//depot/t.c", "1.1", 0, nullptr},
      {&target, "//depot/t.o", "", 0x10004, nullptr},
      {&target, "//depot/../../x", "1.1", 0, "lbrFile"},
      {&target, "//depot/a/../../../x", "1.1", 0x10001, "lbrFile"},
      {&target, "//depot//x", "1.1", 0x10001, "lbrFile"},
      {&target, "//depot/./x", "1.1", 0x10001, "lbrFile"},
      {&target, "depot/x", "1.1", 0x10001, "Can't map depot/x to archive!"},
      {&target, "//up/x", "1.1", 0, "depot map of lbrFile"},
      {&target, "//abs/x", "1.1", 0, "depot map of lbrFile"},
      {&target, "//dots/x", "1.1", 0, "depot map of lbrFile"},
      {&target, "//linked/x", "1.1", 0x10001, "lbrFile#lbrRev"},
      {&target, "//linked/x", "1.1", 2, nullptr},  // its content lives in the root's tiny.db
      {&source, "//abs/x", "1.1", 0x10001, nullptr},   // a source map may name its own tree
      {&source, "//up/x", "1.1", 0x10001, "depot map of lbrFile"},
  };
  for (const Case& c : cases) {
    Error e;
    StrPtr rev(c.lbrRev.data(), static_cast<uint32_t>(c.lbrRev.size()));
    auto l = c.naming->Make(StrPtr(c.lbrFile), rev, c.lbrType, &e);
    if (!c.field) {
      EXPECT_NE(l, nullptr) << c.lbrFile << " " << c.lbrRev << ": " << e.Text().Text();
      continue;
    }
    EXPECT_EQ(l, nullptr) << c.lbrFile << " " << c.lbrRev;
    if (e.Contains(MsgLibrarian::CantMap)) {
      EXPECT_EQ(e.Text().String(), c.field);
      continue;
    }
    EXPECT_TRUE(e.Contains(MsgLibrarian::PathRefused)) << c.lbrFile << " " << e.Text().Text();
    EXPECT_EQ(e.Text().String().rfind(std::string(c.field) + " '", 0), 0u) << e.Text().Text();
  }
}

TEST(LbrPathTest, LockNamesStayOneFileInTheLockDirectory) {
  TempDir dir;
  RcsFileLockContext locks(StrPtr(dir.path()));
  Error e;
  ASSERT_TRUE(locks.Lock(StrPtr("../../x,v"), true, &e)) << e.Text().Text();
  locks.Unlock(StrPtr("../../x,v"));
  // One encoded file name, inside the directory.
  ASSERT_EQ(::access((dir / "%2e.%2f..%2fx,v").c_str(), F_OK), 0);
  Error empty;
  EXPECT_FALSE(locks.Lock(StrPtr(""), true, &empty));
  EXPECT_TRUE(empty.Contains(MsgLibrarian::PathRefused));
}

// With the case flag only the archive's own name is folded: a directory
// whose lower-cased name also exists is another tree and is left alone.
TEST(LbrPathTest, CaseFoldingNeverFoldsTheRoot) {
  TempDir dir;
  // Relative names below the temporary directory, whose own name may hold
  // capitals.
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  ASSERT_EQ(::mkdir("Root", 0755), 0);
  ASSERT_EQ(::mkdir("root", 0755), 0);
  ASSERT_EQ(::mkdir("root/depot", 0755), 0);
  WriteFileText("root/depot/a,v", "another tree\n");
  Error e;
  auto l = Lbr::Create(LBR_RCS, StrPtr("//depot/a"), StrPtr("Root"), StrPtr("depot/a"), StrPtr("1.1"), &e);
  l->SetCaseFold(true);
  l->Open(LBR_OPEN_WRITE, &e);
  l->Write("text\n", 5, &e);
  l->Close(&e);
  l->Checkin(&e);
  EXPECT_FALSE(e.IsFailure()) << e.Text().Text();
  EXPECT_EQ(l->FileName().String(), "Root/depot/a,v");
  EXPECT_EQ(ReadFileText("root/depot/a,v"), "another tree\n");
  EXPECT_NE(ReadFileText("Root/depot/a,v").find("text"), std::string::npos);
  ASSERT_EQ(::chdir(cwd), 0);
}

}  // namespace
