// Peers and helpers shared by the split benches: every entry of a table
// file in key order, and LMDB copying a table's entries from one database
// to another, timed in the same run as the split.
#pragma once

#include <lmdb.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "btree/btree.h"

namespace benchpeers {

[[noreturn]] inline void Die(const char* what) {
  std::fprintf(stderr, "bench: %s\n", what);
  std::exit(1);
}

inline double CpuSelf() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Calls each(key, data) for every entry of the table file, in key order.
template <typename F>
inline void EachEntry(const std::string& path, F each) {
  BTree bt;
  BTOpenParams p;
  Error e;
  if (bt.Open(StrPtr(path.c_str()), p, &e) || bt.Lock(BT_LOCK_READ, false, &e)) Die(e.Text().Text());
  auto c = bt.CreateCursor(false);
  BTBytes k, d;
  c->Rewind(&e);
  while (c->Next(&k, &d, &e) == BT_OK) each(k, d);
  if (e.Test()) Die(e.Text().Text());
}

// LMDB copying a table file's entries from one database to another
// (MDB_APPEND, as they come in key order), no sync; returns the seconds of
// the copy (the load of the first database is not timed).
inline double LmdbCopy(const std::string& dir, const std::string& from, int64_t records, int64_t* copied, double* cpu) {
  MDB_env* env;
  mdb_env_create(&env);
  // Room for both databases: the first, loaded out of memcmp order, holds
  // half-full pages; 1 KiB a record covers both with the freed pages of the
  // load (10,000,000 records did not fit in 4 GiB).
  mdb_env_set_mapsize(env, std::max(size_t(4) << 30, static_cast<size_t>(records) * 1024));
  mdb_env_set_maxdbs(env, 4);
  std::string path = dir + "/peer.lmdb";
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_WRITEMAP, 0644)) Die("lmdb open");
  MDB_txn* txn;
  MDB_dbi a, b;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, "a", MDB_CREATE, &a);
  mdb_dbi_open(txn, "b", MDB_CREATE, &b);
  // The stored keys are not in memcmp order (revisions descend), so the
  // first load does not append.
  EachEntry(from, [&](BTBytes& key, BTBytes& data) {
    MDB_val k{static_cast<size_t>(key.Length()), const_cast<char*>(key.Bytes())};
    MDB_val v{static_cast<size_t>(data.Length()), const_cast<char*>(data.Bytes())};
    if (mdb_put(txn, a, &k, &v, 0)) Die("lmdb put");
  });
  mdb_txn_commit(txn);
  auto t = std::chrono::steady_clock::now();
  double c0 = CpuSelf();
  mdb_txn_begin(env, nullptr, 0, &txn);
  MDB_cursor* c;
  mdb_cursor_open(txn, a, &c);
  MDB_val k, v;
  int64_t n = 0;
  for (int rc = mdb_cursor_get(c, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(c, &k, &v, MDB_NEXT), n++)
    if (mdb_put(txn, b, &k, &v, MDB_APPEND)) Die("lmdb append");
  mdb_cursor_close(c);
  mdb_txn_commit(txn);
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  *cpu = CpuSelf() - c0;
  mdb_env_close(env);
  *copied = n;
  return s;
}

}  // namespace benchpeers
