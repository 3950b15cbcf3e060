#include "split/archivecopies.h"

#include <cstring>

#include "db/dbvtype.h"
#include "map/pathhalf.h"
#include "support/casemode.h"

namespace {

bool BeginsRoot(const StrPtr& path) {
  return path.Length() >= 2 && path.Text()[0] == '/' && path.Text()[1] == '/';
}

}  // namespace

ArchiveCopies::ArchiveCopies(DbPipePtr table, const char* field, int caseMode)
    : DbPipe(&table->Layout()), input_(std::move(table)), caseMode_(caseMode) {
  field_ = input_->Layout().MustFind(StrPtr(field));
  probe_ = input_->Layout().NewRecord();
}

ArchiveCopies::~ArchiveCopies() { input_->Layout().FreeRecord(probe_); }

void ArchiveCopies::Select(const StrPtr& dfile) {
  StrBuf pattern("//*");
  if (dfile.Length() > 0) pattern.Append(dfile.Text() + 1, dfile.Length() - 1);
  map_.Clear();
  map_.SetCaseMode(caseMode_);
  map_.Insert(pattern, StrPtr(), MapInclude);
  state_ = kStart;

  // The ranges are key ranges of the table: they hold every spelling the
  // map can match unless the map folds letter case over a table ordered
  // by bytes (a folding table's range holds the exact spelling too).
  const bool tableFolds = CaseMode() != 0;
  eqMode_ = tableFolds ? 1 : 0;
  narrowed_ = BeginsRoot(dfile) && (tableFolds || !MapFolds(caseMode_));
  if (!narrowed_) return;
  // The pattern's cells: "/", "/", "*", then the rest, which begins with
  // the file's second "/". The literal cells up to the next wildcard are
  // one byte each.
  const PathHalf& half = map_.Get(0)->Left();
  int cell = 3;
  while (!MapIsWild(half.Cell(cell).kind) && half.Cell(cell).kind != kMapEnd) cell++;
  exact_ = half.Cell(cell).kind == kMapEnd;
  tail_.Set(StrPtr(pattern.Text() + 3, static_cast<uint32_t>(cell - 3)));
}

void ArchiveCopies::SeekTo(const StrBuf& key) {
  const DbRecord& l = input_->Layout();
  l.SetLowest(probe_);
  if (eqMode_) {
    // The capitals spelling sorts first among the case variants of a name.
    StrBuf upper;
    for (uint32_t i = 0; i < key.Length(); i++) {
      char c = key.Text()[i];
      upper.Extend(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    l.SetText(probe_, field_, upper);
  } else {
    l.SetText(probe_, field_, key);
  }
  input_->Position(probe_);
}

int ArchiveCopies::Where(const StrPtr& path) const {
  uint32_t n = range_.Length();
  int c = exact_ ? DbCompareKeyText(range_.Text(), n, path.Text(), path.Length(), eqMode_)
                 : DbCompareKeyText(range_.Text(), n, path.Text(), path.Length() < n ? path.Length() : n, eqMode_);
  return c > 0 ? -1 : c < 0 ? 1 : 0;
}

bool ArchiveCopies::Next(char* rec, Error* e) {
  const DbRecord& l = input_->Layout();
  while (!e->IsFailure()) {
    switch (state_) {
      case kDone:
        return false;
      case kStart:
        SeekTo(StrBuf("//"));
        state_ = narrowed_ ? kHead : kWhole;
        continue;
      default:
        break;
    }
    if (!input_->Next(rec, e)) break;
    StrPtr path = l.GetText(rec, field_);
    if (!BeginsRoot(path)) break;  // past every record under "//"
    if (state_ == kWhole) {
      if (Copy(path)) {
        count_++;
        return true;
      }
      continue;
    }
    if (state_ == kRange) {
      int w = Where(path);
      if (w <= 0) {  // before the range: cannot happen after the seek
        if (w == 0 && Copy(path)) {
          count_++;
          return true;
        }
        continue;
      }
      // Past the component's range: on to the next component.
      SeekTo(next_);
      state_ = kHead;
      continue;
    }
    // kHead: the first record of a first component.
    const char* name = path.Text() + 2;
    const char* slash = static_cast<const char*>(std::memchr(name, '/', path.Length() - 2));
    if (!slash) continue;  // no "/" after its first component: not a copy
    const uint32_t len = static_cast<uint32_t>(slash - path.Text());
    range_.Set(StrPtr(path.Text(), len));
    range_.Append(tail_);
    next_.Set(StrPtr(path.Text(), len));
    next_.Append("0");
    int w = Where(path);
    if (w > 0) {
      SeekTo(next_);  // the component holds nothing in range
      continue;
    }
    state_ = kRange;
    if (w < 0) {
      SeekTo(range_);
      continue;
    }
    if (Copy(path)) {
      count_++;
      return true;
    }
  }
  state_ = kDone;
  return false;
}
