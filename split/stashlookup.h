// The stash lookup: a client's db.stash records of one stash kind.
//
// db.stash is keyed by "SSclient", "SSid", "SStype", "SSseq", so a client's
// stashes form one key range and the kind is the third key field. The
// lookup reads that range alone, in key order, and keeps the records whose
// "SStype" is the kind asked for; other clients' records are never read.
// The client name is compared by the table's key order (the process case
// mode), never by bytes.
#pragma once

#include <cstdint>

#include "db/dbarray.h"
#include "db/dbtable.h"
#include "support/error.h"

// Appends to out (an array of db.stash's layout) the records of table whose
// "SSclient" is client and "SStype" is kind, in key order. Returns the
// number of records read from the table (those of the client's range, and
// the one that ends it). Does nothing (returns 0) when e already fails.
int64_t StashLookup(DbTable* table, const StrPtr& client, int kind, DbArray* out, Error* e);
