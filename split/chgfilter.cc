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
