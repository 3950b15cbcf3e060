// An archive tree for a source root built from journal fixtures.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/common/run.h"

// Writes the archive revision of every revision of db.rev and db.revsh whose
// content is stored, through the root's depot map (as the demo does with
// karvex-db lbr-put), oldest revision of an archive first. The content of
// each is "content of FILE revision REV\nline two\n". Fails the test on error.
void MakeArchives(const std::string& root);

// A test of runs on the demo root (demo_source.jnl and demo_archives.jnl)
// with its archive tree, made afresh for each test: src, map (the demo's
// split map) and tgt (not made yet) below dir; scratch, for what a run
// prints, lies outside them.
class DemoArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override;

  TempDir dir, scratch;
  std::string src, map, tgt;
};
