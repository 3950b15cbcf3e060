// DbPutAside: puts records into target tables on a worker thread, in the
// order they are given, while the caller goes on reading and deciding.
//
// The caller encodes each record into its stored key and data bytes (the
// layout's encoding, as DbTable::Put does) and appends them to a batch;
// a full batch is handed to a worker thread, which puts its records one
// after the other with DbTable::PutStored while the next batch fills. Each
// table gets the same puts in the same order as direct puts would give,
// so its file is the same byte for byte.
//
// A table may be given to the writer only when a put of it touches nothing
// but its own file (DbTable::PutsAlone: no journal, no put trace): the
// journal and the trace are shared by every table of the set and must see
// the puts in the caller's order. Such a table is put directly, at once.
// While a batch is out, no other code may use the tables of the writer:
// Finish (or the destructor) waits for the worker.
//
// The worker reports into an Error of its own; its failure reaches the
// caller's Error at the next hand-off or at Finish (the records given in
// between are dropped), so a step that tests its Error after each call
// stops soon after. Without a worker (one worker for the run, or off)
// each record is put at once, as a direct put.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "db/dbtable.h"
#include "support/hugealloc.h"

class DbPutAside {
 public:
  // batchBytes: the encoded bytes a batch holds before it is handed over;
  // the writer holds up to twice that.
  explicit DbPutAside(size_t batchBytes);
  // Waits for the worker; records not yet handed over are dropped: call
  // Finish first.
  ~DbPutAside();
  DbPutAside(const DbPutAside&) = delete;
  DbPutAside& operator=(const DbPutAside&) = delete;

  // Whether batches are put by a worker thread (default: when the run has
  // more than one worker). Set before the first Put.
  void InBackground(bool on) { background_ = on; }

  // Puts rec (a record of t's layout) into t, now or with its batch.
  void Put(DbTable* t, const char* rec, Error* e);
  // The same for a record in its stored form (DbTable::PutStored).
  void PutStored(DbTable* t, const StrPtr& key, const StrPtr& data, Error* e);
  // Hands over the records held; returns at once. Finish still waits.
  void Send(Error* e);
  // Every record given so far is in its table, or the failure is in e.
  // A step calls it before it prints a line after puts, so that a failed
  // put stops it before the line, as a direct put would; more puts may
  // follow.
  void Finish(Error* e);

 private:
  struct Item {
    DbTable* table;
    uint32_t key;
    uint32_t data;
  };
  using Bytes = std::vector<char, HugeAllocator<char>>;
  using Items = std::vector<Item>;
  struct Batch {
    Bytes bytes;
    Items items;
  };

  static void PutBatch(const Batch& b, Error* e);
  void Hold(DbTable* t, const StrPtr& key, const StrPtr& data, Error* e);
  void Join(Error* e);

  size_t budget_;
  bool background_;
  Batch filling_, out_;
  std::thread worker_;
  Error outError_;
  StrBuf key_, data_;
};
