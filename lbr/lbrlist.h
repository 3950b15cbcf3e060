// LbrArchiveList: the archive list of a target root, sorted in bounded
// memory.
//
// Entries (lbrFile, lbrRev, lbrType, action, depot file) are added in any
// order and read back in (lbrFile, lbrRev) order: lbrFile by the process
// case mode (names the revision tables hold equal are equal here), lbrRev
// by revision-number order. Entries with equal keys keep the order in
// which they were added, so the list is the same whatever the memory.
//
// Each entry is one packed byte record (see lbrlist.cc for its layout) in
// a chunked buffer; an index of 8 bytes per entry is what gets sorted.
// While the buffer and index fit the memory setting nothing touches the
// disk. When they would not, the sorted buffer is written as a run file
// in the spill directory and the buffer starts again; at the end the runs
// are merged (k-way, several passes when there are more runs than the
// memory allows read buffers for) and streamed to the reader.
//
// Run files are named "karvex#sort.<pid>.<n>": a '#' never appears in a
// table file name nor in a depot name, so a run file can clash with
// nothing a root holds; they are created exclusively (an existing file or
// link is never written through) and removed when merged, when the list
// is destroyed and when building it fails.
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
  // spillDir: the directory that receives run files (the target root).
  // memory: bytes for the entries and their index (at least 1 KiB); the
  // list always holds at least one entry, and a merge at least three run
  // file buffers of 4 KiB or more.
  LbrArchiveList(const StrPtr& spillDir, int64_t memory);
  ~LbrArchiveList();
  LbrArchiveList(const LbrArchiveList&) = delete;
  LbrArchiveList& operator=(const LbrArchiveList&) = delete;

  // Adds one entry. Does nothing when e already fails. REQUIRES: Finish
  // not called yet.
  void Add(const LbrListEntry& entry, Error* e);
  // Ends the adding: sorts what is held and merges spilled runs until
  // one pass can stream them. Does nothing when e already fails.
  void Finish(Error* e);
  // The next entry in order; false at the end or on failure (in e). The
  // entry's texts stay valid until the next call. REQUIRES: Finish.
  bool Next(LbrListEntry* entry, Error* e);

  int64_t Count() const { return count_; }
  // Run files written in all (0: the list never left memory).
  int RunsWritten() const { return runsWritten_; }

  // The order of the list: <0, 0, >0.
  static int CompareKeys(const LbrListEntry& a, const LbrListEntry& b, int caseMode);

 private:
  class RunReader;
  class Merger;

  const char* At(uint64_t ref) const;
  bool MakeRoom(size_t bytes, Error* e);
  void SortHeld();
  void Spill(Error* e);
  // Merges runs [first, first + n) into one new run file.
  void MergeRuns(size_t first, size_t n, Error* e);
  size_t ReadBufferSize() const;
  size_t FanIn() const;

  StrBuf spillDir_;
  size_t memory_;
  int caseMode_;
  int64_t count_ = 0;
  int runsWritten_ = 0;
  bool finished_ = false;

  // Held entries: chunks filled in order, refs (chunk << 32 | offset) in
  // the order added, so a ref's value is also its age.
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::vector<size_t> chunkSizes_;
  size_t chunkUsed_ = 0;  // chunks_[current] bytes used
  size_t current_ = 0;
  size_t chunkBytes_ = 0;  // bytes of all chunks allocated
  std::vector<uint64_t> refs_;
  size_t nextRef_ = 0;  // in-memory streaming position

  // Run files not yet merged away, oldest first, with their entry counts
  // (a file that ends early is found out).
  struct Run {
    StrBuf name;
    int64_t count;
  };
  std::vector<Run> runs_;
  std::unique_ptr<Merger> merger_;
  int runSerial_ = 0;
};
