// karvex-db archive commands: print, verify --archives, lbr-put.
//
// Each takes the command's arguments (null-terminated, the command name not
// included) and an Error, and returns the exit status: 0 success, 1 failure
// (reported in e) or a problem found, 2 a usage error.
//
//   print ROOT //depot/path#REV
//       Writes the content of that revision to standard output: the record
//       is looked up in db.rev (then db.revsx, db.revsh, db.revbx), its
//       archive named through the root's depot map and read through the
//       librarian of its type. Read-only.
//   verify [--archives] [--json] [--manifest FILE] ROOT
//       verify ROOT as the database check does; with --archives also every
//       revision of db.rev, db.revsx, db.revsh and db.revbx whose content
//       should be stored (not deleted, purged, moved away, archived or held
//       by a trigger) must have a readable archive, and its MD5 must equal
//       REdigest where the record carries one and the type expands no
//       keywords. With --manifest, ROOT is checked against the manifest
//       of a split target (tools/targetmanifest.h). Lists every problem;
//       status 1 when there is one. Read-only.
//   lbr-put ROOT LBRFILE REV TYPE FILE
//       Stores FILE's bytes as revision REV of archive LBRFILE of type TYPE
//       (decimal or 0x hex) under ROOT, through the root's depot map and the
//       librarian of that type (RCS check-in, ",d/" files, gzip, tiny.db).
#pragma once

#include "support/error.h"

int LbrPrintCommand(char** args, Error* e);
int LbrVerifyCommand(char** args, Error* e);
int LbrPutCommand(char** args, Error* e);
