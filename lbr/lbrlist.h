// LbrArchiveList: the archive list of a target root.
//
// Entries (lbrFile, lbrRev, lbrType, action, depot file) are added in any
// order and read back in (lbrFile, lbrRev) order: lbrFile by the process
// case mode (names the revision tables hold equal are equal here), lbrRev
// by revision-number order. Entries with equal keys keep the order in
// which they were added.
//
// Each entry is one packed byte record (see lbrlist.cc for its layout) in
// a chunked buffer; an index of 8 bytes per entry is what gets sorted.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

struct LbrListEntry {
  StrPtr afile;  // lbrFile
  StrPtr arev;   // lbrRev
  int atype = 0;
  int action = 0;
  StrPtr dfile;  // the revision's depot file
};

class LbrArchiveList {
 public:
  LbrArchiveList();
  ~LbrArchiveList();
  LbrArchiveList(const LbrArchiveList&) = delete;
  LbrArchiveList& operator=(const LbrArchiveList&) = delete;

  // Adds one entry. Does nothing when e already fails. REQUIRES: Finish
  // not called yet.
  void Add(const LbrListEntry& entry, Error* e);
  // Ends the adding: sorts the entries. Does nothing when e already fails.
  void Finish(Error* e);
  // The next entry in order; false at the end or on failure (in e). The
  // entry's texts stay valid until the next call. REQUIRES: Finish.
  bool Next(LbrListEntry* entry, Error* e);

  int64_t Count() const { return count_; }

  // The order of the list: <0, 0, >0.
  static int CompareKeys(const LbrListEntry& a, const LbrListEntry& b, int caseMode);

 private:
  const char* At(uint64_t ref) const;
  void MakeRoom(size_t bytes);
  void SortHeld();

  int caseMode_;
  int64_t count_ = 0;
  bool finished_ = false;

  // Held entries: chunks filled in order, refs (chunk << 32 | offset) in
  // the order added, so a ref's value is also its age.
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<size_t> chunkSizes_;
  size_t chunkUsed_ = 0;  // chunks_.back() bytes used
  std::vector<uint64_t> refs_;
  size_t nextRef_ = 0;  // in-memory streaming position
};
