// An archive tree for a source root built from journal fixtures.
#pragma once

#include <string>

// Writes the archive revision of every revision of db.rev and db.revsh whose
// content is stored, through the root's depot map (as the demo does with
// karvex-db lbr-put), oldest revision of an archive first. The content of
// each is "content of FILE revision REV\nline two\n". Fails the test on error.
void MakeArchives(const std::string& root);
