// The storage records rebuild of a split target.
//
// The split copies revision records but no storage records. After the
// archive extraction, the target's archive reference tables are rebuilt by
// two named upgrade steps, each recorded in db.upgrades (state 2 running,
// 3 completed, 5 failed with the failure text):
//
//   "BuildStorage191"         empties db.storage, db.storagesh and
//     db.storagesx; walks db.revsh, db.revtx, db.revsx and db.revux in key
//     order, in batches of 1000 referencing records (locks released and
//     the walk resumed after the last record between batches), counting
//     one reference per live revision into db.storage (db.storagesh and
//     db.storagesx for shelved ones); empties db.revstg and sets the
//     counter "storage_top" to the counter "change". db.rev itself is not
//     walked: the server counts its references below storage_top.
//   "BuildShelfStorageIndex"  puts a db.storagesx record for every
//     db.storagesh record with a digest.
//
// A revision whose type expands keywords cannot take its digest from the
// record; with lbr.storage.skipkeyed 0 the archive content is read through
// its librarian and digested (MD5), with 1 a line is written to the error
// file, with 2 (the default) nothing. Faulty records are listed in
// "storage_upgrade_errors" in the root; the step then reports the phase
// problem as a notice and still completes.
#pragma once

#include "support/error.h"
#include "support/strbuf.h"

// Rebuilds the storage tables of the database at root.
void StorageRebuild(const StrPtr& root, Error* e);

// Sequence numbers of the two steps' db.upgrades records.
enum { kBuildStorage191Seq = 191, kBuildShelfStorageIndexSeq = 202 };
