#include "split/chgfilter.h"

#include <string>

namespace {

// A record of the layout at its lowest values with the change field set.
char* BoundKey(const DbRecord& layout, int field, int64_t value) {
  char* rec = layout.NewRecord();
  layout.SetLowest(rec);
  layout.SetInt(rec, field, value);
  return rec;
}

}  // namespace

// The stage forwards everything to the outermost of the restriction stages
// it builds around its input: the lower bound is tested first ("field=G":
// greater than after), then the upper ("field=l": not greater than upto).
DbPipeChgFilter::DbPipeChgFilter(DbPipePtr input, const char* field, int64_t after, int64_t upto)
    : DbPipeThru(input->Layout()), layout_in_(input->Layout()) {
  const DbRecord& layout = input->Layout();
  int f = layout.MustFind(StrPtr(field));
  DbPipePtr inner = std::move(input);
  if (after != 0) {
    afterKey_ = BoundKey(layout, f, after);
    std::string spec = std::string(field) + "=G";
    inner = std::make_unique<DbPipeRestrict>(std::move(inner), layout, afterKey_, spec.c_str());
  }
  if (upto != 0) {
    uptoKey_ = BoundKey(layout, f, upto);
    std::string spec = std::string(field) + "=l";
    inner = std::make_unique<DbPipeRestrict>(std::move(inner), layout, uptoKey_, spec.c_str());
  }
  input_ = std::move(inner);
}

DbPipeChgFilter::~DbPipeChgFilter() {
  // The restriction stages refer to the keys: destroy them first.
  input_.reset();
  if (afterKey_) layout_in_.FreeRecord(afterKey_);
  if (uptoKey_) layout_in_.FreeRecord(uptoKey_);
}

bool RangeHoldsChange(DbTable* changes, int64_t after, int64_t upto, int64_t* highest, Error* e) {
  *highest = 0;
  const DbRecord& l = changes->Layout();
  const int field = l.MustFind(StrPtr("CHchange"));
  char* rec = l.NewRecord();
  bool holds = false;
  {
    DbCursor first(changes);
    first.Seek(nullptr);
    if (first.Next(rec, e)) *highest = l.GetInt(rec, field);
  }
  if (!e->IsFailure() && *highest > after) {
    if (upto == 0 || *highest <= upto) {
      holds = true;
    } else {
      // The first record at or below upto, in the table's descending order.
      char* want = BoundKey(l, field, upto);
      DbCursor below(changes);
      below.Seek(want);
      holds = below.Next(rec, e) && l.GetInt(rec, field) > after;
      l.FreeRecord(want);
    }
  }
  l.FreeRecord(rec);
  return holds && !e->IsFailure();
}

StrBuf RangeText(int64_t after, int64_t upto) {
  StrBuf t;
  if (after) t << "-A " << static_cast<long long>(after);
  if (after && upto) t << " ";
  if (upto) t << "-B " << static_cast<long long>(upto);
  return t;
}
