// Rollback copies of the pages a change overwrites (layout in btjournal.h).
#include "btree/btjournal.h"

#include <unistd.h>

#include <cstring>

#include "btree/btformat.h"
#include "support/beneath.h"
#include "support/crc32.h"
#include "support/debug.h"

// Keeps the old images of pages that a change overwrites in place, so that an interrupted change
// can be undone. A change calls Begin, then Save and Sync ahead of the overwrites, and End once
// the meta page is written. Recover needs no journal object: it works from the side file's header
// and the table's meta page, and either puts the images back or just removes the side file.
static const char kSideMagic[8] = {'K', 'V', 'X', 'R', 'O', 'L', 'L', '1'};

StrBuf BTJournal::SidePath(const StrPtr& tablePath) {
  StrBuf p(tablePath);
  p.Append("-rollback");
  return p;
}

BTJournal::BTJournal(const StrPtr& tablePath, int pageSize, bool sync)
    : path_(SidePath(tablePath)), pageSize_(pageSize), sync_(sync) {}

BTJournal::~BTJournal() = default;

void BTJournal::Begin(int64_t origSize, uint64_t generation) {
  active_ = true;
  origSize_ = origSize;
  // Pages from this number up are new in the change and need no copy, since Recover cuts them off:
  // 40960 bytes in 8192-byte pages give 5, so pages 0 to 4 are saved.
  origPages_ = origSize / pageSize_;
  gen_ = generation;
  sideEnd_ = 0;
  unsynced_ = false;
  saved_.assign(static_cast<size_t>(origPages_), 0);
}

void BTJournal::Save(OsFile* table, int64_t pgno, Error* e) {
  if (!active_ || pgno >= origPages_ || saved_[static_cast<size_t>(pgno)]) return;
  if (!side_.IsOpen()) {
    // A leftover side file goes first, or its old records could follow the new ones and be
    // replayed by Recover.
    WriteUnlink(path_.Text());
    side_.Open(path_, true, true, e);
    if (e->Test()) return;
    uint8_t h[kHeader] = {};
    std::memcpy(h, kSideMagic, 8);
    btf::Put32(h + 8, static_cast<uint32_t>(pageSize_));
    btf::Put64(h + 16, static_cast<uint64_t>(origSize_));
    btf::Put64(h + 24, gen_);
    side_.WriteAt(0, h, kHeader, e);
    sideEnd_ = kHeader;
  }
  buf_.resize(static_cast<size_t>(kRecordHeader + pageSize_));
  uint8_t* img = buf_.data() + kRecordHeader;
  int64_t n = table->ReadAt(pgno * pageSize_, img, static_cast<size_t>(pageSize_), e);
  if (e->Test()) return;
  if (n < pageSize_) std::memset(img + (n > 0 ? n : 0), 0, static_cast<size_t>(pageSize_ - (n > 0 ? n : 0)));
  btf::Put64(buf_.data(), static_cast<uint64_t>(pgno));
  btf::Put32(buf_.data() + 8, Crc32(0, img, static_cast<size_t>(pageSize_)));
  btf::Put32(buf_.data() + 12, 0);
  side_.WriteAt(sideEnd_, buf_.data(), buf_.size(), e);
  if (e->Test()) return;
  // The end offset and the saved mark move only after a complete append, so the next record
  // overwrites a failed one.
  sideEnd_ += static_cast<int64_t>(buf_.size());
  unsynced_ = true;
  saved_[static_cast<size_t>(pgno)] = 1;
}

void BTJournal::Sync(Error* e) {
  if (!unsynced_) return;
  unsynced_ = false;
  if (sync_) side_.Sync(e);
}

void BTJournal::End(OsFile* table, Error* e) {
  if (!active_) return;
  active_ = false;
  if (!side_.IsOpen()) return;
  // The table must reach the disk before its old images go; if this sync fails, the side file
  // stays for Recover.
  if (sync_) table->Sync(e);
  if (e->Test()) return;
  side_.Close();
  WriteUnlink(path_.Text());
}

bool BTJournal::Recover(const StrPtr& tablePath, OsFile* table, Error* e) {
  StrBuf path = SidePath(tablePath);
  if (::access(path.Text(), F_OK) != 0) return false;
  OsFile side;
  side.Open(path, false, false, e);
  if (e->Test()) return false;
  uint8_t h[kHeader];
  uint8_t meta[btf::kMetaSize] = {};
  int64_t n = side.ReadAt(0, h, kHeader, e);
  table->ReadAt(0, meta, btf::kMetaSize, e);
  if (e->Test()) return false;
  bool valid = n == kHeader && std::memcmp(h, kSideMagic, 8) == 0;
  int ps = valid ? static_cast<int>(btf::Get32(h + 8)) : 0;
  valid = valid && ps >= 512 && ps <= 65536;
  // The change reached its meta page: it is committed, nothing to undo.
  bool committed = btf::Get64(meta + btf::kMetaGeneration) > btf::Get64(h + 24) &&
                   (btf::Get32(meta + btf::kMetaWriter) == 0 ||
                    btf::Get32(meta + btf::kMetaWriter) == btf::kWriterOff);
  bool rolled = false;
  // With writer tracking on and 7 in the side file, a running change shows 7 and a writer in the
  // meta page, a committed one 8 and no writer.
  if (valid && !committed) {
    std::vector<uint8_t> rec(static_cast<size_t>(kRecordHeader + ps));
    for (int64_t off = kHeader;; off += static_cast<int64_t>(rec.size())) {
      n = side.ReadAt(off, rec.data(), rec.size(), e);
      if (e->Test() || n < static_cast<int64_t>(rec.size())) break;
      const uint8_t* img = rec.data() + kRecordHeader;
      if (btf::Get32(rec.data() + 8) != Crc32(0, img, static_cast<size_t>(ps))) break;
      table->WriteAt(static_cast<int64_t>(btf::Get64(rec.data())) * ps, img, static_cast<size_t>(ps), e);
      if (e->Test()) return false;
    }
    // This drops the pages the change added. The side file is removed only after the sync, so a
    // crash before that lets the next Recover write the same images again.
    table->Truncate(static_cast<int64_t>(btf::Get64(h + 16)), e);
    table->Sync(e);
    if (e->Test()) return false;
    rolled = true;
    if (DebugLevel(DT_DB) >= 1) DebugPrintf("rolled back an interrupted change of %s\n", tablePath.Text());
  }
  side.Close();
  WriteUnlink(path.Text());
  return rolled;
}
