// DbArray: an in-memory array of records of one layout, with sorting,
// binary search and duplicate removal. The array owns its records; the
// pointer store (DbVarArray) grows in steps of dbarray.putcheck, and the
// optional observer hears of the count and of every growth.
#pragma once

#include <vector>

#include "db/dbrecord.h"

class DbArrayObserver {
 public:
  virtual ~DbArrayObserver() = default;
  // Called before a record is added whenever the count is a multiple of 10.
  virtual void Progress(int count) { (void)count; }
  // Called before the pointer store grows by bytes; false refuses it.
  virtual bool Grow(size_t bytes) { (void)bytes; return true; }
};

// The pointer store and the sort state.
class DbVarArray {
 public:
  std::vector<char*> items;
  const DbRecord* sortLayout = nullptr;  // fields and directions of the last Sort
  int mode = 0;
  // Compares two records by the sort layout; fatal before the first Sort
  // ("DbVarArray::Compare() called before keys set!").
  int Compare(const char* a, const char* b) const;
};

class DbArray : public DbRecord {
 public:
  // The records have the layout of layout (copied field by field; layout
  // need not outlive the array).
  explicit DbArray(const DbRecord& layout, DbArrayObserver* observer = nullptr);
  ~DbArray() override;

  // Copies rec into a new slot. Returns the slot, or nullptr with "Request
  // too large for server memory (try later?)." in e.
  char* Append(const char* rec, Error* e);
  // A fresh initialised record at the end, or nullptr (as Append).
  char* NewSlot(Error* e);
  void Get(int i, char* rec) const { CopyRecord(rec, store_.items[i]); }
  char* Item(int i) const { return store_.items[i]; }
  int Count() const { return static_cast<int>(store_.items.size()); }
  void DropLast();
  // Frees records from..Count()-1.
  void Clear(int from = 0);

  // Sorts by the fields of layout (a layout over this array's records, as
  // SetOrder builds) under mode. Not stable.
  void Sort(const DbRecord& layout, int mode);
  // Position of the first record not less than rec. REQUIRES: the layout and
  // mode of the last Sort (fatal otherwise).
  int Search(const char* rec, const DbRecord& layout, int mode) const;
  // Keeps the first of every run of equal records. Same requirement.
  void Uniq(const DbRecord& layout, int mode);

 private:
  bool MakeRoom(Error* e);
  void CheckOrder(const char* method, const DbRecord& layout, int mode) const;

  DbVarArray store_;
  DbArrayObserver* observer_;
  // "dbarray.putcheck", read when the array is made: the store grows in
  // steps of this many records.
  size_t putCheck_;
};
