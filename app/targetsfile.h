// The targets file of a run that writes several targets from one source.
//
// One target per line: the target root, then its split map, separated by
// spaces or tabs. Either may be written in double quotes, for a path that
// holds spaces or starts with "#"; inside quotes \" stands for " and \\ for
// \ (any other backslash is kept). A line holding a NUL byte is bad. Outside quotes a "#" that starts a field
// starts a comment running to the end of the line; blank lines and comment
// lines are skipped. A line ending in CR LF reads as one ending in LF.
// Relative paths are taken from the working directory, as on the command
// line.
//
//   # target root          split map
//   /srv/new/products      maps/products.map
//   "/srv/new/web site"    "maps/web site.map"   # the web team
#pragma once

#include <vector>

#include "support/error.h"
#include "support/strbuf.h"

struct TargetLine {
  int line = 0;  // line number in the file, from 1
  StrBuf target;
  StrBuf map;
};

// Reads the targets file at path into *targets, in file order. Every bad
// line is reported, each naming the file and its line; a file that names
// no target is refused too. Fails e and leaves
// *targets empty when anything is wrong.
void ReadTargetsFile(const StrPtr& path, std::vector<TargetLine>* targets, Error* e);

// Parses one line's text (without its newline): true with *t filled, or
// false with *t untouched. *problem is set to the reason of a bad line,
// and left empty for a blank or comment line (which is false too).
bool ParseTargetLine(const StrPtr& text, TargetLine* t, StrBuf* problem);
