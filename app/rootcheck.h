// Where the target root stands against the source root, on the file system
// as it is: the comparison follows symbolic links, ".." and bind mounts.
#pragma once

#include "support/strbuf.h"

enum RootRelation {
  ROOTS_APART = 0,
  ROOTS_SAME,       // one directory
  TARGET_INSIDE,    // the target lies below the source
  TARGET_CONTAINS,  // the source lies below the target
};

// A path as the file system resolves it: the real path (no symbolic link,
// "." or "..") of its nearest existing ancestor, then the components that
// do not exist yet with "." and ".." applied to the text, as making the
// directories one by one would apply them.
StrBuf ResolveRoot(const StrPtr& path);

// Compares the resolved paths, then the device and inode numbers of the
// directories themselves and of their ancestors, so that neither a second
// name of a directory (a symbolic link, a bind mount, a case-insensitive
// file system) nor a path written with ".." hides the relation.
RootRelation RelateRoots(const StrPtr& source, const StrPtr& target);
