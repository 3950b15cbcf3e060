// Naming of archives in one server root.
//
// Each depot record of the root's db.depot contributes the mapping
// "//<depot name>/..." -> DPmap (the depot's archive map, e.g.
// "depot/..."); a revision's lbrFile is translated through these mappings
// into a local path relative to the root's depot root directory (an
// absolute DPmap gives an absolute path, used as it is). On a
// case-insensitive server the local path is folded to lower case (UTF-8
// aware when the server runs in Unicode mode). Both modes are those of the
// process (support/casemode.h, support/charset.h), the same for every root
// it names archives in.
//
// Archive names come from database records, so every name is checked
// (lbr/lbrpath.h) before a librarian is made: lbrFile itself, the result
// of the depot map (relative where the root requires relative names: the
// target), lbrRev where it is a file name, and the librarian's full file
// name, which must lie inside the depot root and, in the target, pass
// through no symbolic link. A refused name fails like an unmapped one and
// is never opened.
#pragma once

#include <memory>

#include "db/dbtable.h"
#include "lbr/lbr.h"
#include "lbr/lbrpath.h"
#include "map/pathmap.h"
#include "support/error.h"
#include "support/strbuf.h"

class LbrNaming {
 public:
  // depotRoot: the directory local paths are relative to. relativeOnly
  // marks the tree this program writes: absolute translations are refused
  // and no symbolic link below depotRoot is followed.
  LbrNaming(const StrPtr& depotRoot, bool relativeOnly);

  // Loads the depot map and archive-depot map from db.depot of tables, and
  // the folding from the process's case mode and character set. Takes and
  // releases read locks in tables' own context unless the tables are
  // already locked.
  void Load(DbTableSet* tables, Error* e);
  // Adds one depot by hand (tests and tools): name, type, map.
  void AddDepot(const StrPtr& name, int type, const StrPtr& map);
  void SetFold(bool fold, bool unicode) { fold_ = fold; unicode_ = unicode; }
  // For a written tree that this process has claimed (the target of a
  // run): the directories that Make's link walk finds are remembered
  // between calls (LbrWalkedDirs), so that the files of one directory do
  // not look at its components again.
  void RememberWalkedDirs() { remember_ = true; }

  // lbrFile translated (and folded), into *local. False with "Can't map
  // %lbrFile% to archive!", or the refusal message, in e.
  bool Map(const StrPtr& lbrFile, StrBuf* local, Error* e) const;
  // True when lbrFile lies in a depot of type archive.
  bool InArchiveDepot(const StrPtr& lbrFile) const;
  // A librarian of (lbrFile, lbrRev, lbrType) below the depot root,
  // unopened, or nullptr with e set (unmapped, or a refused name).
  std::unique_ptr<Lbr> Make(const StrPtr& lbrFile, const StrPtr& lbrRev, int lbrType,
                            Error* e) const;

  const StrPtr& DepotRoot() const { return depotRoot_; }
  const PathMap& DepotMap() const { return depotMap_; }
  bool Folds() const { return fold_; }
  // Prints the depot map under the name "LbrHandle".
  void Dump() const;

  // ASCII or (unicode) UTF-8 aware lower-casing.
  static StrBuf Lower(const StrPtr& s, bool unicode);

 private:
  StrBuf depotRoot_;
  bool relativeOnly_;
  PathMap depotMap_;
  PathMap archiveMap_;
  bool fold_ = false;
  bool unicode_ = false;
  bool remember_ = false;
  mutable LbrWalkedDirs walked_;
};
