// The core split: configuration and counters, depots, revisions with their
// derived tables, archive mappings, integration history, the changelists
// the extracted revisions need, traits, stream definitions and exclusive
// locks, copied from the source into the target table by table.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "db/dbarray.h"
#include "split/splitter.h"

class CoreSplit : public Splitter {
 public:
  using Splitter::Splitter;
  void Split(Error* e) override;
  std::vector<int> SourceTables(bool reviewTables) const override;

 protected:
  virtual void DepotStep(Error* e);
  // The depot rule for one depot domain record of the source: remote
  // depots stay behind, the forms depot (type 2) only with 0x200 or when the split
  // map reaches into it; a taken depot gets the map "<name>/..." and is
  // written with its domain. Returns true when the depot was taken.
  bool TakeDepot(const DbRecord& dl, const char* drec, Error* e);
  // The change numbers whose changelists the changelist step copies:
  // those of the target's revisions, shelved revisions and locks. Called
  // once, by the changelist step.
  virtual DbPipePtr TargetChanges();
  void CountersStep(Error* e);
  void ConfigStep(Error* e);
  void SpecMapStep(Error* e);
  void RevisionStep(Error* e);
  void ArchiveMapStep(Error* e);
  void IntegrationStep(Error* e);
  void ChangelistStep(Error* e);
  void TraitStep(Error* e);
  void StreamStep(Error* e);

  // Copies the source table whole.
  int64_t CopyTable(int number, Error* e);
  // Whether a name equals another under the process case mode, the key
  // order of every table of both roots.
  static bool SameName(const StrPtr& a, const StrPtr& b);
  static bool SameName(const StrPtr& a, const char* b) { return SameName(a, StrPtr(b)); }

 private:
  // The trait lots of the revisions the revision step wrote (a run of one
  // lot once), kept for the trait step so that it need not read the
  // target's db.rev again; null when the source's db.rev has no lots.
  std::unique_ptr<DbArray> revLots_;
  // The change numbers of the db.revcx records the revision step wrote,
  // each once, in key order, times revChangesDirection_, for the changelist
  // step; revChangesKept_ is false when there were too many to keep (the
  // step then reads db.revcx) and once the step has taken them.
  std::vector<int64_t> revChanges_;
  bool revChangesKept_ = false;
  int revChangesDirection_ = 1;
};
