// DbPutSorter: puts records into a table in the table's key order although
// they arrive in another. Records are held in their stored form (key and
// data bytes) up to a byte budget; then the held records are sorted by the
// table's key order and put in one ascending run, so the table is changed
// leaf after leaf instead of at a random page per record. Records whose keys
// compare equal are put in the order they came, so the last one wins, as
// with direct puts.
//
// With a spill directory, a full buffer is not put but written, sorted, as a
// run file there ("karvex#puts.<pid>.<n>", created exclusively: '#' is in
// no table or depot name), and Flush merges the runs and the held records
// (sorted in memory, not written) into one ascending sequence of puts: the table is then written once, in
// key order, whatever its size. Run files are removed when merged and when
// the sorter is destroyed. Without one, each full buffer is put as its own
// ascending run.
//
// When the run has more than one worker (support/workers.h), a full buffer
// is sorted and written by a worker thread while the next one fills: the
// sorter then holds up to twice its budget. The worker owns the buffer it
// writes and reports into an Error of its own; its failure reaches the
// caller's Error at the next spill or at Flush (the records put in between
// are dropped with the rest). The merge of Flush then hands the merged
// records to a worker thread that puts them in batches (DbPutAside, up to
// 8 MiB more) while it reads on. The run files, and so the table, are the
// same as with one worker.
//
// A record is in the table only after the Flush that follows it (or, with
// no spill directory, the one a full buffer starts). Every function taking
// an Error* does nothing when it already fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/dbtable.h"
#include "support/hugealloc.h"

class DbPutSorter {
 public:
  // REQUIRES: table (opened for writing) outlives the sorter. leadInt,
  // when given, names the table's first key field and that field holds
  // integers whose numeric order is the key order (change numbers): records
  // are then ordered by its value first and compared field by field only
  // when it is equal, which saves most of the sort's cost.
  DbPutSorter(DbTable* table, size_t budgetBytes, const char* leadInt = nullptr,
              const StrPtr& spillDir = StrPtr());
  // Records still held are dropped and run files removed: call Flush first.
  ~DbPutSorter();
  DbPutSorter(const DbPutSorter&) = delete;
  // Whether full buffers are written by a worker thread (default: when the
  // run has more than one worker and a spill directory is given).
  void SpillInBackground(bool on) { background_ = on && !spillDir_.Empty(); }
  DbPutSorter& operator=(const DbPutSorter&) = delete;

  // Holds rec (encoded by the table's layout); a full buffer is flushed.
  void Put(const char* rec, Error* e);
  // Puts every held record into the table, in key order, and empties the
  // buffer.
  void Flush(Error* e);
  // In place of Flush, for a reader of the records in the table's key
  // order that needs no table of them (the table, perhaps read-only, gives
  // only the layout and the order): hands out every record held or in a
  // run file, one a call, without putting it; of equal keys every record,
  // in the order they were put. True with the next record's stored key
  // and data (valid until the next call), false after the last one (the
  // run files are then removed) or on failure. Put may not be called once
  // the first record was handed out.
  bool NextSorted(StrPtr* key, StrPtr* data, Error* e);

  // Keeps in *leads the lead field's values of the records as they are put,
  // a run of one value once, while they form one ascending sequence and
  // number at most max; past that the list is emptied and Leads() says it
  // is incomplete. REQUIRES: a lead field (the constructor's leadInt).
  void WatchLeads(std::vector<int64_t>* leads, size_t max);
  // Whether the watched list holds the value of every record put so far.
  bool LeadsComplete() const { return leads_ && !leadsLost_; }
  // The lead field's values are stored times this (-1 for a field the key
  // orders highest first).
  int Direction() const { return direction_; }
  // Records held now, runs put or spilled so far, and run files written
  // (for tests and reports).
  size_t Held() const { return items_.size(); }
  int64_t Runs() const { return runs_; }
  int64_t Spilled() const { return spilled_; }

 private:
  struct Item {
    int64_t lead;    // the lead field's value times its direction, or 0
    size_t offset;   // of the key in bytes_; the data follows it
    uint32_t key;    // key length
    uint32_t data;   // data length
  };

  class Reader;
  using Bytes = std::basic_string<char, std::char_traits<char>, HugeAllocator<char>>;
  using Items = std::vector<Item, HugeAllocator<Item>>;
  void Sort(Items* items, const Bytes& bytes) const;
  void Spill(Error* e);
  // Sorts items and writes them as the next run file; its name goes to
  // *name. Touches no member but serial_ (the worker owns it meanwhile).
  void WriteRun(Items* items, const Bytes& bytes, std::string* name, Error* e);
  // Waits for the worker's run, and takes over its name or its failure.
  void Join(Error* e);
  void Merge(Error* e);
  // Of two runs' current records, whether run x's comes after run y's (of
  // equal keys that of the earlier run first).
  bool Later(size_t x, size_t y) const;
  void RemoveRuns();
  void Seen(int64_t lead);

  DbTable* table_;
  size_t budget_;
  StrBuf spillDir_;
  std::vector<std::string> runFiles_;
  int64_t spilled_ = 0;
  int serial_ = 0;  // of the run file names
  int lead_ = -1;      // layout index of the lead field, -1 none
  int direction_ = 1;  // of the lead field in the key
  Bytes bytes_;
  Items items_;
  // The buffer a worker writes, and its outcome.
  bool background_ = false;
  std::thread worker_;
  Bytes spillBytes_;
  Items spillItems_;
  std::string spillName_;
  Error spillError_;
  StrBuf key_, data_;
  int64_t runs_ = 0;
  // NextSorted: begun; the next held record; the runs being merged, the
  // heap of those with a record, and the run whose record was handed out.
  bool draining_ = false;
  size_t nextHeld_ = 0;
  std::vector<std::unique_ptr<Reader>> drain_;
  std::vector<size_t> heap_;
  size_t handed_ = SIZE_MAX;
  std::vector<int64_t>* leads_ = nullptr;
  size_t leadsMax_ = 0;
  bool leadsLost_ = false;
};
