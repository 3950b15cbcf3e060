// Rollback copies for one change of a table file.
//
// Pages are updated in place and the meta page is written last, so a writer
// killed in the middle of writing a change would leave some pages new and the
// rest old. Before a page that existed when the change began is overwritten
// for the first time, its old image is appended to the side file
// "<table file>-rollback"; the file is removed once the meta page of the
// change is on disk. The next writer that finds the side file (under the
// exclusive lock) puts the old images back and cuts the table file to its old
// length, unless the meta page shows the change committed. Readers never
// write it; they see the interrupted change's pages as too new.
//
// Side file layout (little-endian):
//   OFFSET SIZE DESCRIPTION
//      0    8   "KVXROLL1"
//      8    4   page size
//     12    4   reserved, 0
//     16    8   file length when the change began
//     24    8   committed generation when the change began
//   then records: 8 page number, 4 CRC-32 of the image, 4 reserved, image
// A record cut short or with a wrong CRC was never followed by the page's
// overwrite (records are complete before the page is written) and is ignored.
#pragma once

#include <cstdint>
#include <vector>

#include "support/error.h"
#include "support/osfile.h"
#include "support/strbuf.h"

class BTJournal {
 public:
  static constexpr int kHeader = 32, kRecordHeader = 16;

  BTJournal(const StrPtr& tablePath, int pageSize, bool sync);
  ~BTJournal();
  // Starts a change: pages below origSize / pageSize are saved before their
  // first overwrite. The side file is created at the first save.
  void Begin(int64_t origSize, uint64_t generation);
  // Saves page pgno's current image from table when needed. The copy is
  // durable only after Sync.
  void Save(OsFile* table, int64_t pgno, Error* e);
  // Makes the saved copies durable (when syncing is on and any are new);
  // required before the pages they protect are overwritten.
  void Sync(Error* e);
  // The change is committed: syncs table (when sync) and removes the file.
  void End(OsFile* table, Error* e);
  bool Active() const { return active_; }

  // Puts back the images of an interrupted change, when there is one.
  // committedGen reads the meta generation on disk. Returns true when a
  // rollback was made.
  static bool Recover(const StrPtr& tablePath, OsFile* table, Error* e);
  static StrBuf SidePath(const StrPtr& tablePath);

 private:
  StrBuf path_;
  int pageSize_;
  bool sync_;
  bool active_ = false;
  int64_t origPages_ = 0, origSize_ = 0;
  uint64_t gen_ = 0;
  OsFile side_;
  int64_t sideEnd_ = 0;
  bool unsynced_ = false;
  std::vector<uint8_t> saved_;
  std::vector<uint8_t> buf_;
};
