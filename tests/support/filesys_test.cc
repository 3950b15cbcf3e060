/*
 * Exercises file access through FileSys and its types: line end translation, gzip, standard
 * streams, temporary files, renames and directories, then the locks of OsFile and the path
 * arithmetic of PathSys. Most cases create an object by type, set its path, and run open, transfer
 * and close with one Error that collects the outcome. ReadWith and WriteWith wrap that sequence,
 * while the plain helpers ReadFileText and WriteFileText show or prepare the raw bytes on disk.
 * Tunables are shared by the whole process, so a test that sets them resets them before the next
 * one runs.
 */
#include "support/filesys.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/osfile.h"
#include "support/pathsys.h"
#include "support/tunables.h"
#include "tests/common/run.h"

namespace {

// Uses EXPECT because ASSERT returns without a value and does not compile in a function that
// returns a string. After a failure the caller still gets whatever was read.
std::string ReadWith(int type, const std::string& path) {
  auto f = FileSys::CreateUnique(type);
  f->Set(StrPtr(path.c_str()));
  Error e;
  f->Open(FOM_READ, &e);
  EXPECT_FALSE(e.IsFailure()) << e.Text().String();
  StrBuf all;
  f->ReadAll(&all, &e);
  EXPECT_FALSE(e.IsFailure()) << e.Text().String();
  f->Close(&e);
  return all.String();
}

// A failed ASSERT leaves only this helper, and the calling test goes on.
void WriteWith(int type, const std::string& path, const std::string& text, FileOpenMode mode = FOM_WRITE) {
  auto f = FileSys::CreateUnique(type);
  f->Set(StrPtr(path.c_str()));
  Error e;
  f->Open(mode, &e);
  ASSERT_FALSE(e.IsFailure()) << e.Text().String();
  f->Write(text.data(), static_cast<int>(text.size()), &e);
  f->Close(&e);
  // Checked after Close, so that an error which shows up only when the file is closed is caught
  // too.
  ASSERT_FALSE(e.IsFailure()) << e.Text().String();
}

struct LineCase {
  int type;
  const char* disk;      // bytes written for "a\nb\n"
  const char* readback;  // what "x\r\ny\rz\n" on disk reads as
};

TEST(FileSysText, LineEndConventions) {
  TempDir d;
  // Each type translates only its own line end. With CR, "x\r\n" reads as "x\n\n", since the CR
  // becomes LF and the real LF stays. With CR LF, the lone CR after y is kept. LFCRLF takes all
  // three forms as LF on reading and writes plain LF.
  const LineCase cases[] = {
      {FST_TEXT | FST_L_LF, "a\nb\n", "x\r\ny\rz\n"},
      {FST_TEXT | FST_L_CR, "a\rb\r", "x\n\ny\nz\n"},
      {FST_TEXT | FST_L_CRLF, "a\r\nb\r\n", "x\ny\rz\n"},
      {FST_TEXT, "a\r\nb\r\n", "x\ny\rz\n"},  // no bits: CR LF
      {FST_TEXT | FST_L_LFCRLF, "a\nb\n", "x\ny\nz\n"},
  };
  for (const auto& c : cases) {
    WriteWith(c.type, d / "t", "a\nb\n");
    EXPECT_EQ(ReadFileText(d / "t"), c.disk) << std::hex << c.type;
    WriteFileText(d / "r", "x\r\ny\rz\n");
    EXPECT_EQ(ReadWith(c.type, d / "r"), c.readback) << std::hex << c.type;
  }
  // Untranslated write keeps LF.
  WriteWith(FST_TEXT | FST_L_CRLF, d / "u", "a\n", FOM_UWRITE);
  EXPECT_EQ(ReadFileText(d / "u"), "a\n");
}

TEST(FileSysText, CrLfSplitAcrossBufferFills) {
  TempDir d;
  Tunables::Get().Set(StrPtr("filesys.bufsize=4096"));
  // The CR sits at offset at. With a buffer of 4096 bytes, 4094 puts the pair at the very end of
  // the first fill, 4095 splits it between two fills, and 4096 puts it at the start of the second.
  for (int at : {4094, 4095, 4096}) {
    std::string body(static_cast<size_t>(at), 'x');
    WriteFileText(d / "f", body + "\r\nnext\r");
    auto f = FileSys::CreateUnique(FST_TEXT | FST_L_CRLF);
    f->Set(StrPtr((d / "f").c_str()));
    Error e;
    f->Open(FOM_READ, &e);
    StrBuf line;
    ASSERT_TRUE(f->ReadLine(&line, &e));
    EXPECT_EQ(line.Length(), static_cast<uint32_t>(at));
    ASSERT_TRUE(f->ReadLine(&line, &e));
    EXPECT_EQ(line.String(), "next\r");  // a lone CR at the end stays
    EXPECT_FALSE(f->ReadLine(&line, &e));
    EXPECT_FALSE(e.IsFailure());
    // Here the lone CR at the end does become a line end, in contrast to the CR LF type above.
    EXPECT_EQ(ReadWith(FST_TEXT | FST_L_LFCRLF, d / "f"), body + "\nnext\n");
  }
  Tunables::Get().ResetAll();
}

TEST(FileSysGzip, InteroperatesWithGzip) {
  TempDir d;
  std::string text;
  for (int i = 0; i < 20000; i++) text += "line " + std::to_string(i * 7919 % 1000) + "\n";
  // The explicit length keeps the NUL byte, at which a plain C string would stop. The bytes check
  // that gzip data is not treated as text.
  text += std::string("\0\x01\xff", 3);
  WriteWith(FST_GZIP, d / "ours.gz", text);
  // The gzip program is the independent judge: a matching error in our own reader and writer would
  // cancel out in a round trip.
  RunResult r = RunProgram({"/bin/sh", "-c", "gzip -dc '" + (d / "ours.gz") + "'"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, text);

  WriteFileText(d / "plain", text);
  ASSERT_EQ(std::system(("gzip -c '" + (d / "plain") + "' > '" + (d / "theirs.gz") + "'").c_str()), 0);
  EXPECT_EQ(ReadWith(FST_GZIP, d / "theirs.gz"), text);

  // Reading a plain file as FST_GUNZIP yields a gzip stream of it.
  WriteFileText(d / "z.gz", ReadWith(FST_GUNZIP, d / "plain"));
  r = RunProgram({"/bin/sh", "-c", "gzip -dc '" + (d / "z.gz") + "'"});
  EXPECT_EQ(r.out, text);
  // Writing a gzip stream through FST_GUNZIP stores its content.
  WriteWith(FST_GUNZIP, d / "back", ReadFileText(d / "theirs.gz"));
  EXPECT_EQ(ReadFileText(d / "back"), text);

  // Two members read as one text, as gzip does.
  ASSERT_EQ(std::system(("cat '" + (d / "theirs.gz") + "' '" + (d / "theirs.gz") + "' > '" + (d / "two.gz") + "'").c_str()), 0);
  EXPECT_EQ(ReadWith(FST_GZIP, d / "two.gz"), text + text);
}

TEST(FileSysGzip, TruncatedInputIsReported) {
  TempDir d;
  WriteWith(FST_GZIP, d / "t.gz", std::string(100000, 'q') + "tail");
  std::string gz = ReadFileText(d / "t.gz");
  // Half of the stream loses its end and the gzip trailer, so the reader runs out of input before
  // the data is complete.
  WriteFileText(d / "cut.gz", gz.substr(0, gz.size() / 2));
  auto f = FileSys::CreateUnique(FST_GZIP);
  f->Set(StrPtr((d / "cut.gz").c_str()));
  Error e;
  f->Open(FOM_READ, &e);
  StrBuf all;
  // The error is examined only after the read, so the test fixes its text but not the call that
  // raises it.
  f->ReadAll(&all, &e);
  EXPECT_TRUE(e.IsFailure());
  EXPECT_EQ(e.Text().String(), "Unexpected end of file");
}

TEST(FileSys, OpenFailuresNameTheOperation) {
  struct {
    FileOpenMode mode;
    const char* path;
    const char* want;
  } cases[] = {
      {FOM_READ, "/nonexistent/x", "open for read: /nonexistent/x: No such file or directory"},
      {FOM_WRITE, "/nonexistent/x", "open for write: /nonexistent/x: No such file or directory"},
      {FOM_RW, "/nonexistent/x", "open for read/write: /nonexistent/x: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto f = FileSys::CreateUnique(FST_BINARY);
    f->Set(StrPtr(c.path));
    Error e;
    f->Open(c.mode, &e);
    EXPECT_EQ(e.Text().String(), c.want);
    // The errno value stays available on the object besides the formatted message.
    EXPECT_EQ(f->SysError(), ENOENT);
  }
  // An unknown type yields a null pointer, not a default object.
  EXPECT_EQ(FileSys::Create(99), nullptr);
}

TEST(FileSys, ExclusiveCreateKeepsTheExistingFile) {
  TempDir d;
  WriteFileText(d / "x", "keep");
  {
    // The object is destroyed at the end of this block, before the content is checked, so neither
    // the failed open nor the destructor may touch the existing file.
    auto f = FileSys::CreateUnique(FST_BINARY | FST_M_EXCL);
    f->Set(StrPtr((d / "x").c_str()));
    Error e;
    f->Open(FOM_WRITE, &e);
    EXPECT_TRUE(e.IsFailure());
  }
  EXPECT_EQ(ReadFileText(d / "x"), "keep");
}

TEST(FileSys, EmptyTypeReadsNothingAndDiscards) {
  auto f = FileSys::CreateUnique(FST_EMPTY);
  // The path cannot exist, so the open would fail if this type went to the disk at all.
  f->Set(StrPtr("/nonexistent/anything"));
  Error e;
  f->Open(FOM_WRITE, &e);
  f->Write("data", 4, &e);
  char buf[4];
  EXPECT_EQ(f->Read(buf, 4, &e), 0);
  f->Close(&e);
  EXPECT_FALSE(e.IsFailure());
}

TEST(FileSys, DashIsStandardInputAndOutput) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  // The child gets the pipes as its standard streams, which leaves those of the test program
  // alone.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept this write end, its own ReadAll would never see the end of the input.
    close(in[1]);
    close(out[0]);
    Error e;
    auto r = FileSys::CreateUnique(FST_BINARY);
    r->Set(StrPtr("-"));
    r->Open(FOM_READ, &e);
    StrBuf all;
    r->ReadAll(&all, &e);
    auto w = FileSys::CreateUnique(FST_BINARY);
    w->Set(StrPtr("-"));
    w->Open(FOM_WRITE, &e);
    w->Write("got:", 4, &e);
    w->Write(all, &e);
    w->Close(&e);
    // _exit skips the exit handlers and the buffered output that the child inherited from the test
    // program.
    _exit(e.IsFailure() ? 1 : 0);
  }
  close(in[0]);
  // The read loop below ends only when no process holds the write end any more, so the parent must
  // give up its copy.
  close(out[1]);
  ASSERT_EQ(write(in[1], "hello", 5), 5);
  // Closing the pipe is what tells the child that the input is complete.
  close(in[1]);
  std::string got;
  char buf[64];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  close(out[0]);
  int st;
  waitpid(pid, &st, 0);
  EXPECT_EQ(WEXITSTATUS(st), 0);
  EXPECT_EQ(got, "got:hello");
}

TEST(FileSysRename, ReplacesContainedNamesAndCountsAttempts) {
  TempDir d;
  // Writes the file and returns an object set to its path but not opened, which is all that Rename
  // needs.
  auto make = [&](const std::string& name, const std::string& text) {
    WriteFileText(d / name, text);
    auto f = FileSys::CreateUnique(FST_BINARY);
    f->Set(StrPtr((d / name).c_str()));
    return f;
  };
  Error e;
  auto src = make("a.txt", "new");
  auto dst = make("b.txt", "old");
  src->Rename(dst.get(), &e);
  EXPECT_FALSE(e.IsFailure()) << e.Text().String();
  EXPECT_EQ(ReadFileText(d / "b.txt"), "new");
  EXPECT_NE(access((d / "a.txt").c_str(), F_OK), 0);

  // The source path is a prefix of the target path here, so names must be compared whole.
  auto a = make("c.txt", "C");
  auto bak = make("c.txt.bak", "old");
  a->Rename(bak.get(), &e);
  EXPECT_FALSE(e.IsFailure());
  EXPECT_EQ(ReadFileText(d / "c.txt.bak"), "C");

  // A rename that keeps failing is tried 1 + sys.rename.max times, and the
  // target is left as it was.
  Tunables::Get().Set(StrPtr("sys.rename.wait=50,sys.rename.max=10"));
  auto missing = FileSys::CreateUnique(FST_BINARY);
  missing->Set(StrPtr((d / "missing").c_str()));
  auto keep = make("keep", "kept");
  missing->Rename(keep.get(), &e);
  Tunables::Get().ResetAll();
  // With sys.rename.max at 10 the count is 1 + 10 = 11. The message names the target, not the
  // missing source.
  EXPECT_EQ(e.Text().String(), "rename: failed to rename " + (d / "keep") +
                                   " after 11 attempts: No such file or directory");
  EXPECT_EQ(ReadFileText(d / "keep"), "kept");
}

// The renamed file keeps its mode, read-only or not, and nothing of the
// mode is left on the name it had.
TEST(FileSysRename, KeepsTheMode) {
  TempDir d;
  // The source is written anew in each round because the rename takes it away. A read-only file
  // can be moved too, since a rename needs write permission on the directory, not on the file.
  for (mode_t mode : {0444, 0400, 0644, 0600, 0755, 0640}) {
    SCOPED_TRACE(mode);
    WriteFileText(d / "from", "x");
    // chmod ignores the creation mask, so the starting mode is exact whatever the user's mask is.
    ASSERT_EQ(::chmod((d / "from").c_str(), mode), 0);
    auto from = FileSys::CreateUnique(FST_BINARY);
    from->Set(StrPtr((d / "from").c_str()));
    auto to = FileSys::CreateUnique(FST_BINARY);
    to->Set(StrPtr((d / "to").c_str()));
    Error e;
    from->Rename(to.get(), &e);
    ASSERT_FALSE(e.IsFailure()) << e.Text().String();
    struct stat st;
    ASSERT_EQ(::stat((d / "to").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_NE(::access((d / "from").c_str(), F_OK), 0);
    ::unlink((d / "to").c_str());
  }
}

// An exclusive creation with a permission gets that mode under any creation
// mask, and keeps it through the rename into place. Each case runs in a
// child of its own: the mask is read once per process.
TEST(FileSysRename, ExclusiveCreationGetsItsModeUnderAnyMask) {
  TempDir d;
  // The masks would spoil a mode that was merely passed to open: 0644 under 077 becomes 0600, and
  // under 0222 it becomes 0444.
  for (mode_t mask : {022, 077, 0, 0222}) {
    for (FilePerm perm : {FPM_RW, FPM_RO, FPM_RWO}) {
      mode_t want = perm == FPM_RO ? 0444 : perm == FPM_RWO ? 0600 : 0644;
      SCOPED_TRACE(std::to_string(mask) + " " + std::to_string(want));
      pid_t pid = fork();
      if (pid == 0) {
        ::umask(mask);
        Error e;
        auto tmp = FileSys::CreateUnique(FST_BINARY | FST_M_EXCL);
        // The temporary name lies in the directory of the final file, so the rename stays within
        // one file system.
        tmp->MakeLocalTemp(StrPtr((d / "final").c_str()));
        tmp->SetCreatePerm(perm);
        tmp->Open(FOM_WRITE, &e);
        tmp->Write("x", 1, &e);
        tmp->Close(&e);
        struct stat st;
        // The exit status tells the parent which step failed: 1 for the creation, 2 for the
        // rename, 3 for the removal.
        if (e.IsFailure() || ::stat(tmp->Path(), &st) != 0 || (st.st_mode & 07777) != want) _exit(1);
        auto final = FileSys::CreateUnique(FST_BINARY);
        final->Set(StrPtr((d / "final").c_str()));
        tmp->Rename(final.get(), &e);
        if (e.IsFailure() || ::stat((d / "final").c_str(), &st) != 0 || (st.st_mode & 07777) != want) _exit(2);
        // Removing the file lets the next combination of mask and permission start without it.
        _exit(::unlink((d / "final").c_str()) == 0 ? 0 : 3);
      }
      int st = 0;
      waitpid(pid, &st, 0);
      // WIFEXITED comes first because the exit status means something only if the child ended
      // normally. A child killed by a signal fails here too.
      EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    }
  }
}

// Temporary names carry the process id; a forked child's are its own, so
// parent and child never race for one name.
TEST(FileSys, TemporaryNamesOfAForkedChildAreItsOwn) {
  auto named = [] {
    auto f = FileSys::CreateUnique(FST_BINARY);
    f->MakeLocalTemp(StrPtr("/d/x"));
    return f->Name().String();
  };
  // rfind with position 0 can match only at the start, so this asks whether the name begins with
  // the prefix. It also makes the parent build names before the fork, so a process id remembered
  // from then would show up as wrong in the child.
  EXPECT_EQ(named().rfind("/d/tmp." + std::to_string(::getpid()) + ".", 0), 0u) << named();
  pid_t pid = fork();
  if (pid == 0) _exit(named().rfind("/d/tmp." + std::to_string(::getpid()) + ".", 0) == 0 ? 0 : 1);
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
}

TEST(FileSys, DirectoriesAndTemporaries) {
  TempDir d;
  Error e;
  auto f = FileSys::CreateUnique(FST_BINARY);
  f->Set(StrPtr((d / "x/y/z/file").c_str()));
  // Creates the directories above the file, x, x/y and x/y/z, but not the file itself.
  f->MkDir(&e);
  ASSERT_FALSE(e.IsFailure());
  f->Open(FOM_WRITE, &e);
  f->Close(&e);
  auto dir = FileSys::CreateUnique(FST_DIRECTORY);
  dir->Set(StrPtr((d / "x/y/z").c_str()));
  EXPECT_EQ(dir->ScanDir(&e), std::vector<std::string>{"file"});
  EXPECT_TRUE(dir->Stat() & FSF_DIRECTORY);

  auto t = FileSys::CreateUnique(FST_BINARY);
  t->MakeLocalTemp(StrPtr((d / "x/y/z/file").c_str()));
  EXPECT_EQ(std::string(t->Path()).rfind(d / "x/y/z/", 0), 0u);
  t->SetDeleteOnClose();
  t->Open(FOM_WRITE, &e);
  t->Write("tmp", 3, &e);
  // Called without a Close, so Cleanup alone has to remove the file that is still open.
  t->Cleanup();
  EXPECT_NE(access(t->Path(), F_OK), 0);

  // The file goes first, because a directory can be removed only when it is empty.
  f->Unlink(&e);
  f->RmDir(&e);
  EXPECT_FALSE(e.IsFailure());
  EXPECT_NE(access((d / "x").c_str(), F_OK), 0);  // emptied parents removed
}

TEST(OsFile, LockConflictsBetweenHandles) {
  TempDir d;
  Error e;
  // Both handles belong to one process, yet they must conflict. Classic fcntl record locks are
  // owned by the process and would not do so, hence the lock has to belong to the open file.
  OsFile a, b;
  a.Open(StrPtr((d / "db.x").c_str()), true, true, &e);
  b.Open(StrPtr((d / "db.x").c_str()), true, false, &e);
  ASSERT_FALSE(e.IsFailure());
  EXPECT_EQ(a.Lock(OsFile::LOCK_SHARED_TRY, &e), 0);
  EXPECT_EQ(b.Lock(OsFile::LOCK_SHARED_TRY, &e), 0);  // readers share
  EXPECT_EQ(b.Lock(OsFile::LOCK_UNLOCK, &e), 0);
  // 1 means that the lock is held elsewhere. It is a normal answer and does not set the error.
  EXPECT_EQ(b.Lock(OsFile::LOCK_EXCLUSIVE_TRY, &e), 1);  // a reader holds it
  EXPECT_EQ(a.Lock(OsFile::LOCK_UNLOCK, &e), 0);
  EXPECT_EQ(b.Lock(OsFile::LOCK_EXCLUSIVE_TRY, &e), 0);
  // A waiting lock with a callback gives up when told to.
  Tunables::Get().Set(StrPtr("filesys.lockdelay=5,filesys.locktimeout=10"));
  int calls = 0;
  // Returns true to go on waiting. The counter reaches 3 on the third call, 3 < 3 is false, and
  // the wait ends with 1 while b still holds its exclusive lock.
  auto giveUp = [](void* c) { return ++*static_cast<int*>(c) < 3; };
  EXPECT_EQ(a.Lock(OsFile::LOCK_SHARED_WAIT, &e, giveUp, &calls), 1);
  EXPECT_EQ(calls, 3);
  Tunables::Get().ResetAll();
  // The lock byte lies beyond any data: writes are unaffected.
  b.WriteAt(0, "abc", 3, &e);
  char buf[3];
  // The read succeeds although b holds the exclusive lock: the lock binds only those who ask for
  // it.
  EXPECT_EQ(a.ReadAt(0, buf, 3, &e), 3);
  EXPECT_FALSE(e.IsFailure());
}

TEST(PathSys, JoinResolveParent) {
  PathSys p;
  p.Join(StrPtr("/root"), StrPtr("db.rev"));
  EXPECT_EQ(p.String(), "/root/db.rev");
  p.Join(StrPtr("/root/"), StrPtr("a/b"));
  EXPECT_EQ(p.String(), "/root/a/b");
  // A root spelled "null" counts as no root at all, so the path comes back alone.
  p.Join(StrPtr("null"), StrPtr("x"));
  EXPECT_EQ(p.String(), "x");

  struct {
    // Each ".." removes one component of the root: from /a/b, "./../../c/d" goes through /a to /
    // and ends at /c/d. An absolute path replaces the root.
    const char *root, *path, *want;
  } cases[] = {{"/a/b", "c", "/a/b/c"},         {"/a/b", "../c", "/a/c"},
               {"/a/b", "./../../c/d", "/c/d"}, {"/a/b", "/abs/x", "/abs/x"}};
  for (const auto& c : cases) {
    p.Resolve(StrPtr(c.root), StrPtr(c.path));
    EXPECT_EQ(p.String(), c.want) << c.path;
  }
  PathSys q(StrPtr("/a/b/c"));
  EXPECT_TRUE(q.ToParent());
  EXPECT_EQ(q.String(), "/a/b");
  EXPECT_EQ(q.Leaf().String(), "b");
  PathSys r(StrPtr("/"));
  // The root has no parent, and the false result gives a loop that climbs upwards its end.
  EXPECT_FALSE(r.ToParent());

  EXPECT_TRUE(PathSys::IsContained(StrPtr("depot/a/b,v")));
  // One ".." cancels "depot" and the second climbs above the start. In "a..b" below, the dots are
  // just part of a name.
  EXPECT_FALSE(PathSys::IsContained(StrPtr("depot/../../etc")));
  EXPECT_FALSE(PathSys::IsContained(StrPtr("/etc/passwd")));
  EXPECT_FALSE(PathSys::IsContained(StrPtr("..")));
  EXPECT_TRUE(PathSys::IsContained(StrPtr("a..b/c")));
}

}  // namespace
