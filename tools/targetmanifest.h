// The manifest of a split target: what a copy of the target must hold, to
// prove the copy on another host without its source.
//
// A text file, one entry a line, the table lines first:
//   # a comment line
//   table NAME RECORDS MD5   for every catalogue table with a file: its
//                            record count and the MD5 of its dump lines
//                            (each record as a pv journal line with its
//                            newline, in key order; the dates the storage
//                            rebuild stamps set to 0)
//   file PATH BYTES MD5      for every other regular file below the target
//                            (the db.* files at its top excepted), PATH
//                            relative to the target, in the order of a
//                            walk that lists each directory sorted by name
// PATH runs from after "file " to the last two words, so it may hold
// spaces. Symbolic links and other non-regular files are not listed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "db/dbjournal.h"
#include "db/dbtable.h"
#include "support/error.h"
#include "tools/jsonreport.h"

// MD5 over any sequence of byte runs.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const char* p, size_t n);
  // Lower-case hex.
  std::string Hex();

 private:
  struct Ctx;
  Ctx* ctx_;
  bool ok_;
};

// One table of one root read in key order, each record as its journal line
// (without its newline), with one record of look-ahead. The dates the
// storage rebuild stamps (db.upgrades, db.storage, db.storagesh,
// db.storagesx) read as 0: they are no part of what a split selects.
class TableLineReader {
 public:
  TableLineReader(const std::string& root, int number, Error* e);
  ~TableLineReader();
  TableLineReader(const TableLineReader&) = delete;
  TableLineReader& operator=(const TableLineReader&) = delete;

  bool Have() const { return haveCur_; }
  const std::string& Cur() const { return cur_; }
  bool HaveNext() const { return haveNext_; }
  const std::string& Next() const { return next_; }
  int64_t Count() const { return count_; }
  void Advance(Error* e);

 private:
  void Fill(std::string* out, bool* have, Error* e);

  DbTableSet db_;
  DbTable* table_ = nullptr;
  bool locked_ = false;
  char* rec_ = nullptr;
  std::vector<int> dates_;
  std::unique_ptr<DbCursor> cursor_;
  DbJournalBuf jnl_;
  std::string cur_, next_;
  bool haveCur_ = false, haveNext_ = false;
  int64_t count_ = 0;
};

// Writes the manifest of the root at target (absolute) to file.
void WriteTargetManifest(const std::string& target, const char* file, Error* e);

// What a check of a root against a manifest found.
struct ManifestCheck {
  int64_t tables = 0;   // table lines of the manifest checked
  int64_t files = 0;    // file lines of the manifest checked
  std::vector<JsonProblem> problems;  // every difference, in order
};

// Checks the root (absolute) against the manifest file: every table's
// count and digest, every file's presence, size and digest, and no table
// file or file the manifest lacks. Prints one line per difference and a
// summary line. e fails only when the manifest or the root cannot be read.
void CheckTargetManifest(const std::string& root, const char* file, ManifestCheck* out, Error* e);
