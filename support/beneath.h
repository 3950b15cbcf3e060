// Writes confined to the root a process claimed for writing.
//
// The checks that refuse a path through a symbolic link (lbr/lbrpath.h)
// look at the tree before a file is opened; a link swapped in after the
// look could still carry the open outside the root. So every call that
// creates, opens for writing, renames or removes a file or directory
// below the claimed root goes through this layer: the path is reached
// from a descriptor of the root, one component at a time, never following
// a symbolic link and never climbing above the root. Where the kernel has
// openat2, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS resolves the directory in
// one call; elsewhere each directory is opened with openat(O_NOFOLLOW).
// The last component is then created, opened (O_NOFOLLOW), renamed or
// removed relative to that directory. A link met on the way fails the call
// with ELOOP ("Too many levels of symbolic links"), a ".." that would climb
// out with EXDEV. The checks before stay, and give the messages users see;
// this layer is what makes them hold.
//
// Which paths are below the root is decided by their text: an absolute
// path, or a relative one taken from the current directory, that begins
// with the root as given (made absolute when it was set) or with its real
// path (what the current directory reads as after a chdir into it). Any
// other path, and the root itself, goes to the plain system call.
//
// The functions return what the system call would, -1 with errno set on
// failure. The write, rename and mkdir classes of the fault layer
// (support/faultfs.h) apply to them as to the plain calls.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "support/strbuf.h"

// From now on, writes below root are confined to it. Returns false with
// errno set when root cannot be opened as a directory. One root per
// process; a later call replaces it.
bool SetWriteRoot(const StrPtr& root);
void ClearWriteRoot();

int WriteOpen(const char* path, int flags, mode_t mode);
int WriteMkdir(const char* path, mode_t mode);
int WriteRename(const char* from, const char* to);
int WriteUnlink(const char* path);
int WriteRmdir(const char* path);
// chmod and utimes of a file below the root, through a descriptor of it
// opened without following a link.
int WriteChmod(const char* path, mode_t mode);
int WriteUtimes(const char* path, const struct timeval times[2]);

// For tests: resolve without openat2, as on a kernel that lacks it.
void WriteRootWalkOnly(bool on);
