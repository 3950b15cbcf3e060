// karvex-db info: what an administrator reads first about a root.
//
//   info ROOT
//       Opens ROOT read-only and prints, in this order: the root, the
//       writer's marker when a run or replay did not finish, the case order
//       the table files record, the upgrade level and highest change number
//       of db.counters, the server settings a split reads (the server id,
//       server.depot.root, unicode, defaultChangeType), the depots with
//       their types and archive maps, every table file with its record
//       count and size, and the archive trees the depots map to with their
//       file counts and sizes. Records are counted by walking each file's
//       pages in page order (the files keep no count). Status 0; 1 when
//       ROOT is not a directory, holds no table file, is being written, or
//       a table file cannot be read (still listed, with the reason); 2 for
//       a usage error.
#pragma once

#include "support/error.h"

int DbInfoCommand(char** args, Error* e);
