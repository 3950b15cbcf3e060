// The change-range filter: a stage placed behind the reading of a history
// table that passes only records whose change field lies in the range
// (after, upto]: strictly after `after`, up to and including `upto`. A bound
// of 0 means no bound. The input need not be ordered by the change field:
// the restrictions never stop early.
#pragma once

#include "db/dbpipe.h"

class DbPipeChgFilter : public DbPipeThru {
 public:
  // Takes ownership of input. field names the change field of its layout.
  DbPipeChgFilter(DbPipePtr input, const char* field, int64_t after, int64_t upto);
  ~DbPipeChgFilter() override;

 private:
  const DbRecord& layout_in_;
  char* afterKey_ = nullptr;
  char* uptoKey_ = nullptr;
};
