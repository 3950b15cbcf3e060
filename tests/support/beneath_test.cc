// Writes below a claimed root never follow a symbolic link nor climb out of
// it, whether the kernel resolves beneath the root (openat2) or each
// directory is opened in turn.
#include "support/beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "tests/common/run.h"

namespace {

class Beneath : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    WriteRootWalkOnly(GetParam());
    root = dir / "root";
    outside = dir / "outside";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/a").c_str(), 0755), 0);
    WriteFileText(outside + "/f", "outside\n");
    // A link to outside, in the place of a directory and of a file.
    ASSERT_EQ(symlink(outside.c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/f").c_str(), (root + "/a/flink").c_str()), 0);
    ASSERT_TRUE(SetWriteRoot(StrPtr(root.c_str())));
  }
  void TearDown() override {
    ClearWriteRoot();
    WriteRootWalkOnly(false);
    EXPECT_EQ(ReadFileText(outside + "/f"), "outside\n");
    struct stat st;
    EXPECT_NE(stat((outside + "/new").c_str(), &st), 0) << "a file was made outside the root";
  }

  TempDir dir;
  std::string root, outside;
};

// Returns errno of a call that failed, 0 when it succeeded.
int Err(int r) { return r < 0 ? errno : 0; }

TEST_P(Beneath, ALinkOnTheWayIsNeverFollowed) {
  int fd = WriteOpen((root + "/a/new").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  const int creat = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  EXPECT_EQ(Err(WriteOpen((root + "/link/new").c_str(), creat, 0600)), ELOOP);
  EXPECT_EQ(Err(WriteOpen((root + "/a/flink").c_str(), creat, 0600)), ELOOP);
  EXPECT_EQ(Err(WriteMkdir((root + "/link/new").c_str(), 0755)), ELOOP);
  EXPECT_EQ(Err(WriteRename((root + "/a/new").c_str(), (root + "/link/new").c_str())), ELOOP);
  EXPECT_EQ(Err(WriteUnlink((root + "/link/f").c_str())), ELOOP);
  EXPECT_EQ(Err(WriteChmod((root + "/a/flink").c_str(), 0444)), ELOOP);
  struct timeval tv[2] = {{1, 0}, {1, 0}};
  EXPECT_EQ(Err(WriteUtimes((root + "/a/flink").c_str(), tv)), ELOOP);
  EXPECT_NE(Err(WriteOpen((root + "/a/../../outside/new").c_str(), creat, 0600)), 0);
  // Inside, every call works; removing a link removes the link only.
  EXPECT_EQ(Err(WriteMkdir((root + "/a/b").c_str(), 0755)), 0);
  EXPECT_EQ(Err(WriteRename((root + "/a/new").c_str(), (root + "/a/b/moved").c_str())), 0);
  EXPECT_EQ(Err(WriteChmod((root + "/a/b/moved").c_str(), 0444)), 0);
  EXPECT_EQ(Err(WriteUtimes((root + "/a/b/moved").c_str(), tv)), 0);
  struct stat st;
  ASSERT_EQ(stat((root + "/a/b/moved").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  EXPECT_EQ(st.st_mtime, 1);
  EXPECT_EQ(Err(WriteUnlink((root + "/a/b/moved").c_str())), 0);
  EXPECT_EQ(Err(WriteRmdir((root + "/a/b").c_str())), 0);
  EXPECT_EQ(Err(WriteUnlink((root + "/a/flink").c_str())), 0);
}

TEST_P(Beneath, RelativePathsAndPathsElsewhere) {
  // After a chdir into the root, its relative paths are below it too.
  char cwd[PATH_MAX];
  ASSERT_TRUE(getcwd(cwd, sizeof cwd));
  ASSERT_EQ(chdir(root.c_str()), 0);
  EXPECT_EQ(Err(WriteOpen("link/new", O_WRONLY | O_CREAT | O_CLOEXEC, 0600)), ELOOP);
  int fd = WriteOpen("./a//x", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(ReadFileText(root + "/a/x"), "");
  // A path outside the root is the plain call (which follows links).
  std::string other = dir / "other";
  EXPECT_EQ(Err(WriteMkdir(other.c_str(), 0755)), 0);
  EXPECT_EQ(Err(symlink(dir.path().c_str(), (other + "/up").c_str())), 0);
  fd = WriteOpen((other + "/up/plain").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  EXPECT_EQ(ReadFileText(dir / "plain"), "");
}

// The directory of the last call is kept: a swap of it for a link after
// that leaves the writes in the directory that was reached (wherever it
// moved), never through the link; a directory this process renames or
// removes is resolved again at the next call.
TEST_P(Beneath, AKeptDirectoryIsTheOneThatWasReached) {
  const int creat = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  int fd = WriteOpen((root + "/a/one").c_str(), creat, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  // Swapped behind the process's back: a link to outside in its place.
  ASSERT_EQ(rename((root + "/a").c_str(), (root + "/a.moved").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/a").c_str()), 0);
  fd = WriteOpen((root + "/a/new").c_str(), creat, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  struct stat st;
  EXPECT_EQ(lstat((root + "/a.moved/new").c_str(), &st), 0) << "not in the directory that was reached";
  // Through this process: renamed away, a new directory in its place.
  ASSERT_EQ(unlink((root + "/a").c_str()), 0);
  ASSERT_EQ(rename((root + "/a.moved").c_str(), (root + "/a").c_str()), 0);
  fd = WriteOpen((root + "/a/two").c_str(), creat, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  EXPECT_EQ(lstat((root + "/a/two").c_str(), &st), 0);
  ASSERT_EQ(Err(WriteRename((root + "/a").c_str(), (root + "/b").c_str())), 0);
  EXPECT_EQ(Err(WriteOpen((root + "/a/three").c_str(), creat, 0600)), ENOENT);
  ASSERT_EQ(Err(WriteMkdir((root + "/a").c_str(), 0755)), 0);
  fd = WriteOpen((root + "/a/three").c_str(), creat, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  EXPECT_EQ(lstat((root + "/a/three").c_str(), &st), 0) << "written into the renamed directory";
  EXPECT_NE(lstat((root + "/b/three").c_str(), &st), 0);
  // Removed and made again.
  fd = WriteOpen((root + "/b/four").c_str(), creat, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  for (const char* f : {"/b/one", "/b/new", "/b/two", "/b/four", "/b/flink"})
    EXPECT_EQ(Err(WriteUnlink((root + f).c_str())), 0) << f;
  fd = WriteOpen((root + "/b/five").c_str(), creat, 0600);  // b kept
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  EXPECT_EQ(Err(WriteUnlink((root + "/b/five").c_str())), 0);
  ASSERT_EQ(rename((root + "/b").c_str(), (root + "/c").c_str()), 0);
  ASSERT_EQ(mkdir((root + "/b").c_str(), 0755), 0);
  EXPECT_EQ(Err(WriteRmdir((root + "/c").c_str())), 0);
  EXPECT_EQ(Err(WriteRmdir((root + "/b").c_str())), 0);
  EXPECT_EQ(Err(WriteMkdir((root + "/b").c_str(), 0755)), 0);
  fd = WriteOpen((root + "/b/five").c_str(), creat, 0600);
  ASSERT_GE(fd, 0) << errno;
  close(fd);
  EXPECT_EQ(lstat((root + "/b/five").c_str(), &st), 0);
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, Beneath, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Walk" : "OpenAt2"; });

}  // namespace
