// One line of a split map file.
//
// A split map is a text file of depot paths, one per line:
//
//   # comment                      ignored (after optional white space)
//   //depot/dir/...                included, unquoted: ends at white space
//   -//depot/dir/x/...             excluded
//   "//depot/dir with spaces/..."  included, quoted: ends at the next quote;
//                                  whatever follows the quote is ignored
//   "-//depot/x y/..."             excluded, quoted
//
// An empty line is skipped; a line of white space only is not (it has no
// path). The depot name is the text between the leading "//" and the next
// "/", and may be empty ("///x/...").
#pragma once

#include "support/strbuf.h"

struct SplitMapLine {
  enum Kind { kEmpty, kComment, kPath };
  Kind kind = kEmpty;
  bool exclude = false;
  StrPtr path;   // points into the parsed line
  StrPtr depot;  // points into the parsed line
};

// Parses one line (without its line end). Returns nullptr on success, or the
// description of what is wrong ("Invalid character at start of line!",
// "Path does not start with '//'!", "Wrong number of words.",
// "No matching end quote.", "Incomplete mapping!").
const char* ParseSplitMapLine(const StrPtr& line, SplitMapLine* out);
