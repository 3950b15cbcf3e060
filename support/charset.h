// The process-wide character set of file names.
//
//   0  none: names are bytes
//   1  UTF-8
//
// It starts as 0 and is set once a run has read the configuration of the
// server root it serves (the source of a split): 1 when that server runs
// in Unicode mode. Every archive name this process makes, in any root,
// follows it: a case-insensitive server in Unicode mode folds its archive
// names by a UTF-8 aware lower-casing, so the target of a split, written
// for a server in the same mode, must be named the same way even though
// its own configuration may say nothing.
#pragma once

enum { CHARSET_NONE = 0, CHARSET_UTF8 = 1 };

int CharSet();
void SetCharSet(int charset);
// Whether names are UTF-8 (the Unicode mode of the server).
inline bool CharSetUnicode() { return CharSet() == CHARSET_UTF8; }
