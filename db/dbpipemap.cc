// Map stages and record extensions of the record pipelines.
#include <cstring>

#include "db/dbpipe.h"
#include "db/dmvtype.h"
#include "db/msgpipe.h"
#include "support/debug.h"

// ---------------------------------------------------------------------------
// DbPipeMapScan
//
// The map's fixed strings on its side are sorted and no string is a prefix
// of a later one, so the records a map can match lie in the key ranges that
// start with each string, one after another. The stage positions its table
// at the start of a range, reads while records stay inside it, and on the
// first record past it skips to the next range that can still hold records.

DbPipeMapScan::DbPipeMapScan(DbPipePtr table, const char* field, const PathMap& map, int side)
    : DbPipeThru(std::move(table)), strings_(map, side) {
  field_ = input_->Layout().MustFind(StrPtr(field));
  probe_ = input_->Layout().NewRecord();
  scratch_ = input_->Layout().NewRecord();
}

DbPipeMapScan::~DbPipeMapScan() {
  input_->Layout().FreeRecord(probe_);
  input_->Layout().FreeRecord(scratch_);
}

int DbPipeMapScan::Where(int i, const char* rec) const {
  const DbField& f = input_->Layout().Field(field_);
  // Compare the record's path over the string's length (under the field's
  // case rules, the table's own order).
  // Every record of a range is compared with its string: set it once.
  if (scratchString_ != i) {
    input_->Layout().SetText(scratch_, field_, strings_.Get(i));
    scratchString_ = i;
  }
  int c = f.type->ComparePrefix(scratch_ + f.offset, rec + f.offset);
  return c < 0 ? 1 : c > 0 ? -1 : 0;
}

void DbPipeMapScan::PositionAt(int i, const char* rec) {
  const DbRecord& l = input_->Layout();
  if (rec && Where(i, rec) >= 0) {
    // The requested record lies inside (or past) the range: go there.
    l.CopyRecord(probe_, rec);
  } else {
    l.SetLowest(probe_);
    l.SetText(probe_, field_, strings_.Get(i));
  }
  if (!trace_.Empty()) {
    StrBuf t;
    l.FormatRecord(probe_, &t);
    DebugPrintf("%s pos: %s -> %s\n", trace_.Text(), strings_.Get(i).Text(), t.Text());
  }
  input_->Position(probe_);
}

void DbPipeMapScan::Position(const char* rec) {
  started_ = true;
  ended_ = false;
  index_ = 0;
  while (index_ < strings_.Count() && Where(index_, rec) > 0) index_++;
  if (index_ == strings_.Count()) {
    ended_ = true;
    return;
  }
  PositionAt(index_, rec);
}

bool DbPipeMapScan::Next(char* rec, Error* e) {
  if (e->IsFailure()) return false;
  if (!started_) {
    started_ = true;
    index_ = 0;
    if (strings_.Count() == 0) ended_ = true;
    else PositionAt(0, nullptr);
  }
  while (!ended_) {
    if (!input_->Next(rec, e)) {
      ended_ = true;
      break;
    }
    int w = Where(index_, rec);
    if (w == 0) {
      count_++;
      return true;
    }
    if (w < 0) continue;  // before the range: cannot happen after positioning
    // Past this range: find the next range that can still hold records.
    while (index_ < strings_.Count() && Where(index_, rec) > 0) index_++;
    if (index_ == strings_.Count()) {
      ended_ = true;
      break;
    }
    if (Where(index_, rec) == 0) {
      count_++;
      return true;
    }
    PositionAt(index_, nullptr);
  }
  return false;
}

// ---------------------------------------------------------------------------
// DbPipeMapCheck, DbPipeMapTrans

DbPipeMapCheck::DbPipeMapCheck(DbPipePtr input, const char* field, const PathMap& map, int side)
    : DbPipeThru(std::move(input)), map_(map), side_(side) {
  field_ = input_->Layout().MustFind(StrPtr(field));
}

bool DbPipeMapCheck::Next(char* rec, Error* e) {
  while (!e->IsFailure() && input_->Next(rec, e)) {
    StrPtr path = input_->Layout().GetText(rec, field_);
    // The map's answer depends on the path alone, and the records of one
    // file come one after another (every revision of it, each in a row):
    // a path equal to the last one, byte for byte, gets its answer again.
    if (!haveLast_ || path.Length() != last_.Length() || std::memcmp(path.Text(), last_.Text(), path.Length()) != 0) {
      lastMapped_ = map_.Check(side_, path);
      last_.Set(path);
      haveLast_ = true;
    }
    if (lastMapped_) {
      count_++;
      return true;
    }
    if (limit_ >= 0 && ++rejected_ > limit_) {
      e->Add(MsgPipe::MapCheckTooMany);
      return false;
    }
  }
  return false;
}

DbPipeMapTrans::DbPipeMapTrans(DbPipePtr input, const char* field, const PathMap& map, int side,
                               const char* target, const char* lineField, const char* flagField,
                               bool allowUntranslated)
    : DbPipe(nullptr), input_(std::move(input)), out_("maptrans"), map_(map), side_(side),
      allow_(allowUntranslated) {
  const DbRecord& in = input_->Layout();
  DbPipeAddFields(&out_, in);
  if (lineField) out_.AddField(lineField, DmvTypeInt::Get());
  if (flagField) out_.AddField(flagField, DmvTypeInt::Get());
  out_.SetOffsets();
  field_ = in.MustFind(StrPtr(field));
  target_ = in.MustFind(StrPtr(target));
  if (lineField) line_ = out_.MustFind(StrPtr(lineField));
  if (flagField) flag_ = out_.MustFind(StrPtr(flagField));
  layout_ = &out_;
  inRec_ = in.NewRecord();
}

DbPipeMapTrans::~DbPipeMapTrans() { input_->Layout().FreeRecord(inRec_); }

bool DbPipeMapTrans::Next(char* rec, Error* e) {
  const DbRecord& in = input_->Layout();
  while (!e->IsFailure() && input_->Next(inRec_, e)) {
    const PathMapEntry* m = map_.Translate(side_, in.GetText(inRec_, field_), &buf_);
    if (!m && !allow_) continue;
    out_.ClearRecord(rec);
    DbPipeCopyFields(out_, rec, 0, in, inRec_);
    if (m) {
      out_.SetText(rec, target_, buf_);
      if (line_ >= 0) out_.SetInt(rec, line_, m->Position());
      if (flag_ >= 0) out_.SetInt(rec, flag_, m->Type());
    } else {
      out_.SetText(rec, target_, StrPtr());
      if (line_ >= 0) out_.SetInt(rec, line_, -1);
      if (flag_ >= 0) out_.SetInt(rec, flag_, 1);
    }
    count_++;
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Extended records

DbPipeExtendedRec::DbPipeExtendedRec(DbPipePtr input, const DbvType& type, const char* field)
    : DbPipe(nullptr), input_(std::move(input)), out_("extended") {
  const DbRecord& in = input_->Layout();
  DbPipeAddFields(&out_, in);
  out_.AddField(field, type);
  out_.SetOffsets();
  added_ = out_.Count() - 1;
  layout_ = &out_;
  inRec_ = in.NewRecord();
}

DbPipeExtendedRec::~DbPipeExtendedRec() { input_->Layout().FreeRecord(inRec_); }

bool DbPipeExtendedRec::Next(char* rec, Error* e) {
  const DbRecord& in = input_->Layout();
  if (e->IsFailure() || !input_->Next(inRec_, e)) return false;
  out_.ClearRecord(rec);
  DbPipeCopyFields(out_, rec, 0, in, inRec_);
  Extend(rec);
  count_++;
  return true;
}

DbPipeHaveExtendedRec::DbPipeHaveExtendedRec(DbPipePtr input, const char* field, const DbvType* type)
    : DbPipeExtendedRec(std::move(input), type ? *type : DmvTypeText::Get(), field) {}

void DbPipeHaveExtendedRec::Extend(char* rec) {
  StrPtr first = out_.GetText(rec, 0);
  const char* p = first.Text();
  const char* end = first.End();
  if (end - p >= 2 && p[0] == '/' && p[1] == '/') p += 2;
  const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
  out_.SetText(rec, added_, StrPtr(p, static_cast<uint32_t>((slash ? slash : end) - p)));
}

DbPipeRevbxExtendedRec::DbPipeRevbxExtendedRec(DbPipePtr input, const char* field, const DbvType* type)
    : DbPipeExtendedRec(std::move(input), type ? *type : DmvTypeText::Get(), field) {}

void DbPipeRevbxExtendedRec::Extend(char* rec) {
  StrPtr first = out_.GetText(rec, 0);
  const char* p = first.Text();
  const char* end = first.End();
  if (end - p >= 2 && p[0] == '/' && p[1] == '/') p += 2;
  const char* slash = static_cast<const char*>(std::memchr(p, '/', static_cast<size_t>(end - p)));
  StrBuf v("/");
  if (slash) v.Append(slash, static_cast<uint32_t>(end - slash));
  out_.SetText(rec, added_, v);
}

int64_t Drain(DbPipe* pipe, DbArray* array, Error* e) {
  int64_t n = 0;
  for (;;) {
    char* slot = array->NewSlot(e);
    if (!slot) break;
    if (!pipe->Next(slot, e)) {
      array->DropLast();
      break;
    }
    n++;
  }
  return n;
}
