// The validated command line, handed to the run sequence.
#pragma once

#include <cstdint>

#include "support/strbuf.h"

// Split flag bits selected by the -S letters.
enum SplitFlagBits {
  SF_USERS = 0x1,        // u: users, groups and protections
  SF_CLIENTS = 0x2,      // c: client workspace specifications
  SF_HAVE = 0x4,         // h: have list
  SF_OPENED = 0x8,       // w: opened files
  SF_SHELVED = 0x10,     // s: shelved files
  SF_LABELS = 0x20,      // l: mapped labels
  SF_JOBS = 0x40,        // j: jobs and relevant fixes
  SF_BRANCHES = 0x80,    // b: branch specifications
  SF_SERVERS = 0x100,    // d: server specifications (triggers among them)
  SF_SPECDEPOT = 0x200,  // p: spec depot
  SF_SERVERS2 = 0x400,   // d: the rest of the server specifications
  SF_REMOTES = 0x800,    // r: remote specifications
  SF_TASKSTREAMS = 0x1000,  // x: task streams
  SF_ALL = 0xffff,          // A
  SF_LETTERS = 0x1fff,      // every bit a letter selects (A sets more, which select nothing)
};

// Archive mode bits.
enum ArchiveMode {
  AM_FORCE = 1,  // -f: skip archive files that fail
  AM_EXACT = 2,  // -l: extract revision by revision
};

struct RunOptions {
  StrBuf sourceRoot;
  StrBuf targetRoot;
  StrBuf mapFile;
  int splitFlags = 0;
  StrBuf splitLetters;  // every -S value, in order (named in messages)
  // --resume: go on with the interrupted run that left the target
  // incomplete (app/runrecord.h).
  bool resume = false;
  int64_t changeLow = 0;   // -A: history strictly after; 0 = no bound
  int64_t changeHigh = 0;  // -B: history up to, inclusive; 0 = no bound
  int archiveMode = 0;
  bool skipArchive = false;
  int caseMode = -1;  // -C, or -1 when not given
  // --verify-source: the full structural check of the source tables the
  // split reads, before anything is written.
  bool verifySource = false;

  // Review-data slicing.
  bool vantleEnabled = false;
  bool vantleVerbose = false;
  int64_t vantleProgress = 0;  // applied only when greater than 0
  StrBuf vantleLog;
  StrBuf vantleChanges;
  bool vantleStats = false;
};

// Decodes the -S letters of one value into *flags, left to right. Returns
// false at the first bad letter, stored in *bad.
bool DecodeSplitFlags(const StrPtr& letters, int* flags, char* bad);
