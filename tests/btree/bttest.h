// Shared helpers of the B-tree tests: a temporary directory, a table opened
// for writing, and a full comparison against a std::map.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "btree/btree.h"
#include "support/tunables.h"

// Gives the B-tree tests a scratch directory that is removed with its object, whole-file reads and
// writes, and a fixture with common settings and checked calls. The fixture sets the tunables
// before a test and resets them after it, so changes made by one test do not reach the next. Its
// table wrappers fail the test when an error is set but hand plain statuses back, so the caller
// judges results such as BT_REPLACED or BT_NOTFOUND itself.
class BtTempDir {
 public:
  BtTempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/karvex-btree-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~BtTempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

inline void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Settings every B-tree test runs with: no fsync (speed), short retries.
class BtFixture : public ::testing::Test {
 protected:
  // A fixture that overrides this has to call it first, or its tables open without these settings.
  void SetUp() override {
    Tunables::Get().Set("dbopen.nofsync=1,dbopen.retry=2,dbopen.mismatch.delay=10");
  }
  void TearDown() override { Tunables::Get().ResetAll(); }

  static BTOpenParams Writable(int pageSize = 8192, int64_t cacheBytes = 96 * 8192) {
    BTOpenParams p;
    p.fileFlags = BT_FILE_WRITE | BT_FILE_CREATE;
    p.pageSize = pageSize;
    p.cacheBytes = cacheBytes;
    return p;
  }
  static BTOpenParams ReadOnly() { return BTOpenParams(); }

  // Opens and write-locks; fails the test on error.
  static void OpenWrite(BTree* bt, const std::string& path, const BTOpenParams& p) {
    // A failed ASSERT leaves only this function, so the calling test runs on with a table that may
    // not be open or locked.
    Error e;
    ASSERT_EQ(bt->Open(path.c_str(), p, &e), BT_OK) << e.Text().Text();
    ASSERT_EQ(bt->Lock(BT_LOCK_WRITE, false, &e), BT_OK) << e.Text().Text();
  }

  static int Put(BTree* bt, const std::string& k, const std::string& d) {
    BTBytes key{StrPtr(k)}, data{StrPtr(d)};
    Error e;
    int st = bt->Put(&key, &data, &e);
    EXPECT_FALSE(e.Test()) << e.Text().Text();
    return st;
  }

  static int Get(BTree* bt, const std::string& k, std::string* d) {
    BTBytes key{StrPtr(k)}, data;
    Error e;
    int st = bt->Get(&key, &data, &e);
    EXPECT_FALSE(e.Test()) << e.Text().Text();
    d->assign(data.Bytes(), static_cast<size_t>(data.Length()));
    return st;
  }

  static int Del(BTree* bt, const std::string& k) {
    BTBytes key{StrPtr(k)};
    Error e;
    int st = bt->Delete(&key, nullptr, &e);
    EXPECT_FALSE(e.Test()) << e.Text().Text();
    return st;
  }

  // The structural check must pass.
  static BTCheckResult Check(BTree* bt) {
    BTBytes order;
    BTCheckResult r;
    Error e;
    EXPECT_EQ(bt->Check(&order, &r, &e), BT_OK) << e.Text().Text() << "\n" << r.problems.Text();
    return r;
  }

  // Every entry in key order equals the model.
  static void ExpectContent(BTree* bt, const std::map<std::string, std::string>& model) {
    auto c = bt->CreateCursor(false);
    Error e;
    ASSERT_EQ(c->Rewind(&e), BT_OK);
    BTBytes k, d;
    auto it = model.begin();
    int st;
    while ((st = c->Next(&k, &d, &e)) == BT_OK) {
      // The end test comes before the iterator is dereferenced, so an extra key gives a failure
      // and not a read past the model.
      ASSERT_NE(it, model.end()) << "extra key " << k.View().String();
      ASSERT_EQ(k.View().String(), it->first);
      ASSERT_EQ(d.View().String(), it->second) << "key " << it->first;
      ++it;
    }
    ASSERT_EQ(st, BT_NOTFOUND) << e.Text().Text();
    // The message reads the iterator only on failure, when it stands on the first model entry the
    // cursor did not return.
    ASSERT_EQ(it, model.end()) << "missing key " << it->first;
  }
};
