// RCS archives: parse, rebuild revisions, check in, remove, write, commit.
//
// An archive "<path>,v" holds every revision of one file: the newest trunk
// revision (the head) in full, and every other revision as an edit script
// against a neighbour. On the trunk a node's script turns the text of the
// node above it (newer) into its own; on a branch, the text of the node
// before it (older, or the revision the branch sprouts from).
//
// File layout (tokens as RcsLexer scans them; white space between them is
// free on reading):
//
//   admin part, entries in any order, ended by desc:
//     head <rev>? ;            branch <rev>? ;
//     access <items> ;         symbols <items> ;      locks <items> ;
//     strict ;                 comment <string> ;     expand <string> ;
//     format <word> ;          ext <string>
//     <rev> date <rev> ; author <word> ; state <word> ;
//           branches <rev>* ; next <rev>? ;           (one per revision)
//     desc <string>
//   delta texts, until the end of the file:
//     <rev> log <string> text <string>
//
// An item is "name", "name:rev" or "rev". Written archives use CR LF
// between entries and the exact spacing of Write() below; strings are
// always written in "@" form (a "%" counted string is accepted on reading).
//
// Usage:
//   RcsArchive a;
//   a.Open("dir/file", RCS_OPEN_READ | RCS_OPEN_WRITE, &e);
//   a.Checkin("1.2", "content", "qx", "Exp", 0, &e);
//   a.Write(&e);
//   a.Commit(&e);   // renames the output over dir/file,v
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lbr/rcsreader.h"
#include "lbr/rcsrev.h"
#include "lbr/rcssource.h"
#include "support/error.h"
#include "support/filesys.h"
#include "support/strbuf.h"

enum RcsOpenFlags {
  RCS_OPEN_READ = 1,      // read and parse the existing archive
  RCS_OPEN_WRITE = 2,     // make the directory, lock, create the output file
  RCS_OPEN_WRITABLE = 4,  // the written archive keeps the owner's write bit
  RCS_OPEN_REMOVE = 8,    // commit removes the archive instead of replacing it
};

// A server-lock context: locks archive names between processes. Used only
// when the setting lbr.rcs.locking is non-zero.
class RcsLockContext {
 public:
  virtual ~RcsLockContext();
  // Locks name for reading or writing (waiting for it). False on failure.
  virtual bool Lock(const StrPtr& name, bool write, Error* e) = 0;
  virtual void Unlock(const StrPtr& name) = 0;
};

// A lock context that locks one lock file per archive name in a directory.
class RcsFileLockContext : public RcsLockContext {
 public:
  explicit RcsFileLockContext(const StrPtr& dir);
  ~RcsFileLockContext() override;
  bool Lock(const StrPtr& name, bool write, Error* e) override;
  void Unlock(const StrPtr& name) override;

 private:
  struct Held;
  StrBuf dir_;
  std::vector<std::unique_ptr<Held>> held_;
};

struct RcsItem {
  StrBuf name;  // may be empty
  StrBuf rev;   // may be empty
};

struct RcsNode {
  StrBuf num;
  uint32_t hash = 0;
  StrBuf date, author, state;
  std::vector<StrBuf> branches;  // first revisions of branches sprouting here
  StrBuf next;                   // empty when none
  RcsString log, text;
  bool hasText = false;  // its delta text was read
  int removal = 0;       // non-zero: left out when written
};

class RcsArchive {
 public:
  RcsArchive();
  ~RcsArchive();  // Close()
  RcsArchive(const RcsArchive&) = delete;
  RcsArchive& operator=(const RcsArchive&) = delete;

  // Opens "<base>,v" with RcsOpenFlags. With RCS_OPEN_READ and a non-empty
  // stopAfter, parsing of a trunk revision's read stops after its delta
  // text. lock (optional) must outlive the archive. With caseFold the
  // lower-cased name is tried first. Opening for writing an archive that
  // does not exist starts an empty archive. REQUIRES: called once.
  void Open(const StrPtr& base, int flags, Error* e, const StrPtr& stopAfter = StrPtr(),
            RcsLockContext* lock = nullptr, bool caseFold = false);

  // A reader of revision rev's text, or nullptr with e set. The reader must
  // not outlive the archive.
  std::unique_ptr<RcsReader> ReadRevision(const StrPtr& rev, Error* e);
  // Convenience: the whole text of rev; with raw, CR LF line ends are kept.
  void ReadText(const StrPtr& rev, StrBuf* out, Error* e, bool raw = false);

  // Checks in rev from the content file (read whole) with author, state and
  // date (seconds since the epoch; 0 for now). Changes nothing on failure.
  void Checkin(const StrPtr& rev, const StrPtr& contentFile, const StrPtr& author,
               const StrPtr& state, int64_t date, Error* e);
  // As Checkin, with the content in memory; name is used in messages.
  void CheckinText(const StrPtr& rev, const StrPtr& content, const StrPtr& name,
                   const StrPtr& author, const StrPtr& state, int64_t date, Error* e);

  // Marks rev deleted (and drops it when it and its successors all are).
  void Remove(const StrPtr& rev, Error* e);

  // Writes the archive to the output file. REQUIRES: opened for writing.
  void Write(Error* e);
  // Closes the output and renames it over the archive (or removes the
  // archive with RCS_OPEN_REMOVE, or when Remove() emptied it).
  void Commit(Error* e);
  // Releases the output (removing it unless committed) and the lock.
  void Close();

  // The nodes on the path from the head to rev, head first.
  void PathTo(const StrPtr& rev, std::vector<RcsNode*>* path, Error* e);
  RcsNode* Find(const StrPtr& rev);

  const StrPtr& FileName() const { return path_; }
  const StrPtr& Head() const { return head_; }
  const StrPtr& Branch() const { return branch_; }
  const std::vector<RcsItem>& Access() const { return access_; }
  const std::vector<RcsItem>& Symbols() const { return symbols_; }
  const std::vector<RcsItem>& Locks() const { return locks_; }
  bool Strict() const { return strict_; }
  const RcsString& Comment() const { return comment_; }
  const RcsString& Expand() const { return expand_; }
  const RcsString& Desc() const { return desc_; }
  // The revision nodes in file order. A parsed archive keeps the order of
  // its delta entries; a check-in that adds a node puts the list in tree
  // order, the order in which other RCS tools write and expect delta
  // entries: a node, then the rest of its chain (with everything sprouting
  // from it), then its branches in list order.
  size_t NodeCount() const { return nodes_.size(); }
  RcsNode* Node(size_t i) { return nodes_[i].get(); }
  // Edit commands of the last difference made by a check-in.
  int ChangeCount() const { return changeCount_; }
  bool RemovesAtCommit() const { return removeAtCommit_; }

 private:
  struct Place;
  class Parser;

  void Parse(const StrPtr& stopAfter, Error* e);
  RcsNode* NewNode(const StrPtr& num, RcsNode* after);
  void FindPlace(const StrPtr& rev, Place* pl, Error* e);
  // The edit script turning from into to, as a string of escape mode 1.
  // diffName names the content file in messages.
  void MakeScript(const StrPtr& from, const StrPtr& to, const StrPtr& diffName, RcsString* out,
                  Error* e);
  void OpenOutput(int flags, Error* e);
  void WriteAll(StrBuf* out, Error* e);
  void Reorder();

  StrBuf path_;
  int flags_ = 0;
  RcsLockContext* lock_ = nullptr;
  bool locked_ = false;
  std::shared_ptr<RcsSource> src_;
  std::unique_ptr<FileSys> out_;
  bool removeAtCommit_ = false;
  bool syncAtCommit_ = false;

  StrBuf head_, branch_;
  std::vector<RcsItem> access_, symbols_, locks_;
  bool strict_ = false;
  RcsString comment_, expand_, desc_;
  std::vector<std::unique_ptr<RcsNode>> nodes_;
  size_t lastFound_ = 0;
  int changeCount_ = 0;
};
