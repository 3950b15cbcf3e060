// Several processes on one table file: crash consistency under SIGKILL, the
// file lock between a reader and a writer, torn and too-new pages.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <chrono>
#include <random>

#include "btree/btformat.h"
#include "btree/msgbtree.h"
#include "bttest.h"

namespace {

class BtProcess : public BtFixture {};

using Model = std::map<std::string, std::string>;

// Batch b of the crash test: puts (some with overflow data) and deletes,
// the same in the child that writes and the parent that checks.
void ApplyBatch(uint32_t seed, int b, Model* m, BTree* bt, bool* ok) {
  std::mt19937 rng(seed * 7919u + static_cast<uint32_t>(b));
  for (int i = 0; i < 150; i++) {
    std::string k = "//depot/path/shared/prefix/" + std::to_string(rng() % 900);
    if (rng() % 4 == 0) {
      m->erase(k);
      if (bt) {
        BTBytes key{StrPtr(k)};
        Error e;
        int st = bt->Delete(&key, nullptr, &e);
        *ok = *ok && (st == BT_OK || st == BT_NOTFOUND);
      }
      continue;
    }
    size_t len = rng() % 10 == 0 ? 1500 + rng() % 3000 : rng() % 80;
    std::string d(len, static_cast<char>('a' + b % 26));
    (*m)[k] = d;
    if (bt) {
      BTBytes key{StrPtr(k)}, data{StrPtr(d)};
      Error e;
      int st = bt->Put(&key, &data, &e);
      *ok = *ok && (st == BT_OK || st == BT_REPLACED);
    }
  }
}

// Reads the whole table into a map.
Model Contents(BTree* bt) {
  Model m;
  auto c = bt->CreateCursor(false);
  Error e;
  c->Rewind(&e);
  BTBytes k, d;
  while (c->Next(&k, &d, &e) == BT_OK) m[k.View().String()] = d.View().String();
  EXPECT_FALSE(e.Test()) << e.Text().Text();
  return m;
}

TEST_F(BtProcess, KilledWriterLeavesStateBeforeOrAfterCommit) {
  uint32_t seed = static_cast<uint32_t>(std::random_device()());
  std::printf("crash test seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 delays(seed);
  BtTempDir dir;
  std::string path = dir / "db.crash";
  // Small pages and a small cache: changes are written in the middle of a
  // unit of work too, not only at its commit.
  BTOpenParams params = Writable(1024, 12 * 1024);
  Model model;
  int next = 0;  // first batch not in model
  int rollbacks = 0;
  for (int round = 0; round < 12; round++) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      BTree bt;
      Error e;
      if (bt.Open(path.c_str(), params, &e) || bt.Lock(BT_LOCK_WRITE, false, &e)) _exit(3);
      Model scratch;
      for (int b = next; b < next + 1000; b++) {
        bool ok = true;
        ApplyBatch(seed, b, &scratch, &bt, &ok);
        if (!ok || bt.Commit(&e) != BT_OK) _exit(4);
        if (write(fds[1], &b, sizeof b) != sizeof b) _exit(5);
      }
      _exit(0);
    }
    close(fds[1]);
    struct timespec ts = {0, static_cast<long>(1000000 + delays() % 40000000)};
    nanosleep(&ts, nullptr);
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);
    int last = next - 1, b = 0;
    while (read(fds[0], &b, sizeof b) == sizeof b) last = b;
    close(fds[0]);
    for (int i = next; i <= last; i++) ApplyBatch(seed, i, &model, nullptr, nullptr);
    Model after = model;
    ApplyBatch(seed, last + 1, &after, nullptr, nullptr);
    // The next writer puts back what the killed one had half written.
    if (access((path + "-rollback").c_str(), F_OK) == 0) rollbacks++;
    BTree bt;
    OpenWrite(&bt, path, params);
    Check(&bt);
    Model got = Contents(&bt);
    if (got == after) {
      model = after;
      next = last + 2;
    } else {
      ASSERT_TRUE(got == model) << "round " << round << ": state is neither before nor after batch "
                                << last + 1 << " (" << got.size() << " entries)";
      next = last + 1;
    }
  }
  std::printf("crash test: %d batches committed over 12 kills, %d interrupted changes rolled back\n",
              next, rollbacks);
}

TEST_F(BtProcess, FailedWriteLeavesTheLastCommit) {
  BtTempDir dir;
  std::string path = dir / "db.full";
  Model model;
  {
    BTree bt;
    OpenWrite(&bt, path, Writable(1024, 16 * 1024));
    for (int i = 0; i < 500; i++) {
      std::string k = "k" + std::to_string(i);
      model[k] = std::string(40, 'a');
      ASSERT_EQ(Put(&bt, k, model[k]), BT_OK);
    }
  }
  int64_t size = static_cast<int64_t>(ReadAll(path).size());
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The file may grow by a few pages only: a big change fails half way.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {static_cast<rlim_t>(size + 8 * 1024), static_cast<rlim_t>(size + 8 * 1024)};
    setrlimit(RLIMIT_FSIZE, &rl);
    BTree bt;
    Error e;
    if (bt.Open(path.c_str(), Writable(1024, 16 * 1024), &e) || bt.Lock(BT_LOCK_WRITE, false, &e)) _exit(2);
    int failed = 0;
    for (int i = 0; i < 5000 && !failed; i++) {
      std::string k = "n" + std::to_string(i), d(200, 'b');
      BTBytes key{StrPtr(k)}, data{StrPtr(d)};
      if (bt.Put(&key, &data, &e) == BT_FAILED) failed = 1;
    }
    if (!failed && bt.Commit(&e) == BT_OK) _exit(3);
    // The failure sticks.
    BTBytes key{StrPtr("k1")}, data;
    Error e2;
    if (bt.Get(&key, &data, &e2) != BT_FAILED) _exit(4);
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(access((path + "-rollback").c_str(), F_OK), 0) << "pages were overwritten before the failure";
  BTree bt;
  OpenWrite(&bt, path, Writable(1024));
  Check(&bt);
  EXPECT_EQ(Contents(&bt), model);
}

// A writer that keeps running after a failed write, or gives its change up,
// leaves the file at its last commit when it closes: no writer recorded, no
// rollback copy, whether the change failed half way (Close), was abandoned
// (Abandon), or its lock was released (Unlock never lets a change go
// uncommitted).
TEST_F(BtProcess, AnUncommittedChangeIsRolledBackWhenTheWriterLetsGo) {
  BtTempDir dir;
  for (int how = 0; how < 3; how++) {
    std::string path = dir / ("db.t" + std::to_string(how));
    Model model;
    {
      BTree bt;
      OpenWrite(&bt, path, Writable(1024, 16 * 1024));
      for (int i = 0; i < 500; i++) {
        std::string k = "k" + std::to_string(i);
        model[k] = std::string(40, 'a');
        ASSERT_EQ(Put(&bt, k, model[k]), BT_OK);
      }
    }
    int64_t size = static_cast<int64_t>(ReadAll(path).size());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      if (how == 0) {
        // The file may grow by a few pages only: the change fails half way.
        struct rlimit rl = {static_cast<rlim_t>(size + 8 * 1024), static_cast<rlim_t>(size + 8 * 1024)};
        setrlimit(RLIMIT_FSIZE, &rl);
      }
      BTree bt;
      Error e;
      if (bt.Open(path.c_str(), Writable(1024, 16 * 1024), &e) || bt.Lock(BT_LOCK_WRITE, false, &e)) _exit(2);
      bool failed = false;
      for (int i = 0; i < (how == 0 ? 5000 : 300) && !failed; i++) {
        std::string k = "n" + std::to_string(i), d(200, 'b');
        BTBytes key{StrPtr(k)}, data{StrPtr(d)};
        if (bt.Put(&key, &data, &e) == BT_FAILED) failed = true;
      }
      if ((how == 0) != failed) _exit(3);
      Error c;
      if (how == 0) bt.Close(&c);
      if (how == 1) bt.Abandon(&c);
      if (how == 2) {
        // Make the commit of the unlock fail: the caller's Error already
        // fails, so nothing may be written; the change is rolled back.
        c.Add(MsgBTree::Usage);
        bt.Unlock(&c);
      }
      _exit(access((path + "-rollback").c_str(), F_OK) == 0 ? 4 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << how;
    EXPECT_NE(access((path + "-rollback").c_str(), F_OK), 0) << how;
    EXPECT_EQ(static_cast<int64_t>(ReadAll(path).size()), size) << how;
    BTree bt;
    Error e;
    ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
    ASSERT_EQ(bt.Lock(BT_LOCK_READ, false, &e), BT_OK);
    Check(&bt);
    EXPECT_EQ(Contents(&bt), model) << how;
  }
}

bool Readable(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1;
}

TEST_F(BtProcess, ReaderMakesWriterWait) {
  BtTempDir dir;
  std::string path = dir / "db.lock";
  {
    BTree bt;
    OpenWrite(&bt, path, Writable());
    ASSERT_EQ(Put(&bt, "before", "1"), BT_OK);
  }
  BTree reader;
  Error e;
  ASSERT_EQ(reader.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(reader.Lock(BT_LOCK_READ, false, &e), BT_OK);
  std::string d;
  ASSERT_EQ(Get(&reader, "before", &d), BT_OK);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    BTree w;
    Error ce;
    if (w.Open(path.c_str(), Writable(), &ce)) _exit(2);
    if (w.Lock(BT_LOCK_WRITE, true, &ce) != BT_NOTLOCKED) _exit(3);
    char c = 't';
    if (write(fds[1], &c, 1) != 1) _exit(4);
    if (w.Lock(BT_LOCK_WRITE, false, &ce) != BT_OK) _exit(5);
    c = 'l';
    if (write(fds[1], &c, 1) != 1) _exit(6);
    BTBytes k{StrPtr("after")}, v{StrPtr("2")};
    if (w.Put(&k, &v, &ce) != BT_OK) _exit(7);
    if (w.Unlock(&ce) != BT_OK) _exit(8);
    _exit(0);
  }
  close(fds[1]);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 't') << "a try lock against a reader reports busy";
  usleep(150 * 1000);
  EXPECT_FALSE(Readable(fds[0])) << "the writer got the lock while the reader held it";
  ASSERT_EQ(reader.Unlock(&e), BT_OK);
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'l');
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Locking again sees the writer's commit.
  ASSERT_EQ(reader.Lock(BT_LOCK_READ, false, &e), BT_OK);
  ASSERT_EQ(Get(&reader, "after", &d), BT_OK);
  EXPECT_EQ(d, "2");
}

class PageEdit {
 public:
  PageEdit(const std::string& path, int ps) : path_(path), ps_(ps), bytes_(ReadAll(path)) {}
  uint8_t* Page(int64_t n) { return reinterpret_cast<uint8_t*>(&bytes_[static_cast<size_t>(n * ps_)]); }
  void Save() { WriteAll(path_, bytes_); }
  std::string& Bytes() { return bytes_; }

 private:
  std::string path_;
  int ps_;
  std::string bytes_;
};

TEST_F(BtProcess, TornPageIsRetriedNotTrusted) {
  BtTempDir dir;
  std::string path = dir / "db.torn";
  {
    BTree bt;
    OpenWrite(&bt, path, Writable(1024));
    ASSERT_EQ(Put(&bt, "k", "v"), BT_OK);
  }
  std::string good = ReadAll(path);
  PageEdit torn(path, 1024);
  btf::Put64(torn.Page(1) + 1024 - 8, 999);  // trailer disagrees with the header
  torn.Save();
  // Another process finishes its write while the reader retries.
  Tunables::Get().Set("dbopen.retry=50,dbopen.mismatch.delay=10");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    usleep(60 * 1000);
    // The page is rewritten in place, as a writer would.
    int fd = open(path.c_str(), O_WRONLY);
    ssize_t n = pwrite(fd, good.data() + 1024, 1024, 1024);
    _exit(n == 1024 ? 0 : 1);
  }
  BTree bt;
  Error e;
  ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(bt.Lock(BT_LOCK_PEEK, false, &e), BT_OK);
  std::string d;
  EXPECT_EQ(Get(&bt, "k", &d), BT_OK);
  EXPECT_EQ(d, "v");
  waitpid(pid, nullptr, 0);
  EXPECT_GT(bt.Stats().tornRereads, 0);
  // Torn for good: the page is reported, never used. Read without a lock
  // it is read again dbopen.retry times first, since a writer may be at
  // work; under a lock (shared or exclusive) no writer can be, and it is
  // reported at once.
  Tunables::Get().Set("dbopen.retry=3");
  torn.Save();
  struct Case {
    int lock;
    BTOpenParams params;
    int64_t rereads;
  } cases[] = {{BT_LOCK_PEEK, ReadOnly(), 3},
               {BT_LOCK_READ, ReadOnly(), 0},
               {BT_LOCK_WRITE, Writable(1024), 0}};
  for (const Case& c : cases) {
    BTree bt2;
    Error e2;
    ASSERT_EQ(bt2.Open(path.c_str(), c.params, &e2), BT_OK);
    ASSERT_EQ(bt2.Lock(c.lock, false, &e2), BT_OK);
    BTBytes key{StrPtr("k")}, data;
    EXPECT_EQ(bt2.Get(&key, &data, &e2), BT_FAILED) << "lock " << c.lock;
    EXPECT_TRUE(e2.Contains(MsgBTree::Corrupt)) << "lock " << c.lock;
    EXPECT_NE(e2.Text().View().find("page 1: torn page"), std::string::npos) << e2.Text().Text();
    EXPECT_EQ(bt2.Stats().tornRereads, c.rereads) << "lock " << c.lock;
  }
}

TEST_F(BtProcess, TooNewPageAsksForRefresh) {
  BtTempDir dir;
  std::string path = dir / "db.new";
  {
    BTree bt;
    OpenWrite(&bt, path, Writable(1024));
    ASSERT_EQ(Put(&bt, "k", "v"), BT_OK);
  }
  PageEdit f(path, 1024);
  uint64_t gen = btf::Get64(f.Page(0) + 32);
  // Page 1 as an uncommitted change of generation gen + 1 would leave it.
  btf::Put64(f.Page(1) + 8, gen + 1);
  btf::Put64(f.Page(1) + 1024 - 8, gen + 1);
  f.Save();
  BTree bt;
  Error e;
  ASSERT_EQ(bt.Open(path.c_str(), ReadOnly(), &e), BT_OK);
  ASSERT_EQ(bt.Lock(BT_LOCK_READ, false, &e), BT_OK);
  BTBytes key{StrPtr("k")}, data;
  EXPECT_EQ(bt.Get(&key, &data, &e), BT_TOONEW);
  EXPECT_FALSE(e.Test());
  EXPECT_EQ(bt.Refresh(true, &e), BT_TOONEW) << "generation did not advance";
  EXPECT_FALSE(e.Test());
  // The writer commits: the meta page reaches the new generation.
  btf::Put64(f.Page(0) + 32, gen + 1);
  f.Save();
  EXPECT_EQ(bt.Refresh(true, &e), BT_OK);
  EXPECT_EQ(bt.Get(&key, &data, &e), BT_OK) << e.Text().Text();
  EXPECT_EQ(data.View(), StrPtr("v"));
}

}  // namespace
