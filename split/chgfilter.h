// The change-range filter: a stage placed behind the reading of a history
// table that passes only records whose change field lies in the range
// (after, upto]: strictly after `after`, up to and including `upto`. A bound
// of 0 means no bound. The input need not be ordered by the change field:
// the restrictions never stop early.
#pragma once

#include "db/dbpipe.h"
#include "db/dbtable.h"
#include "support/strbuf.h"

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

// Whether changes (a db.change handle) holds a change inside the range
// (after, upto], 0 meaning no bound; *highest is the highest change number
// it holds, 0 when it holds none. db.change is keyed by its change number
// in descending order, so this reads at most two records.
bool RangeHoldsChange(DbTable* changes, int64_t after, int64_t upto, int64_t* highest, Error* e);

// The range as the command line gives it: "-A n", "-B n" or "-A n -B m".
StrBuf RangeText(int64_t after, int64_t upto);
