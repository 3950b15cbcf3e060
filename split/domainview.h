// The view of a domain (client, label, branch, task-stream domain...): the
// mapping its db.view lines make.
//
// A domain's view lines are the db.view records whose "VIname" is the
// domain's name, read in key order, so in "VIseq" order. Each becomes one
// line of a PathMap: "VIdfile" (the depot side) on the left, "VIvfile" (the
// client side, or the second branch side) on the right, the line type the
// value of "VImapflag" (0 include, 1 exclude, 2 overlay, 3 '$', 4 '@',
// 5 '&'; see map/pathmap.h). Later lines are newer, so a later exclude
// hides an earlier include, as the server reads a view.
//
// Names are compared by db.view's key order (the process case mode), never
// by bytes: under case-insensitive handling the lines of "WS1" are those of
// "ws1". Only the domain's key range is read.
#pragma once

#include "db/dbarray.h"
#include "db/dbtable.h"
#include "map/pathmap.h"
#include "support/error.h"

// Fills view (cleared first) with the view of the domain name from the
// db.view table `table` (of a source or a target root), and, when lines is
// not null, appends the db.view records themselves to it (an array of
// db.view's layout) in the same order. Does nothing when e already fails.
void DomainView(DbTable* table, const StrPtr& name, PathMap* view, DbArray* lines, Error* e);

// The map line type of a "VImapflag" value: values outside 0..5 are read as
// includes, the way the server reads a line flag it does not know.
int DomainViewLineType(int64_t mapflag);
