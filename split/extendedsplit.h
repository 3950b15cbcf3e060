// The extended split: the core split plus, for each split flag bit that is
// set, the tables a target needs to serve its users.
//
//   0x1     users, groups, protections and review subscriptions
//   0x2     client definitions      0x4    have records
//   0x8     opened files               0x10   shelved files and stashes
//   0x20    labels and labelled files  0x40   jobs and fixes
//   0x80    branch definitions
//   0x100   server definitions, triggers, directory services, 't' domains
//   0x200   the forms depot (type 2) whether the split map names it or not
//   0x400   properties, keys and the user-text index
//   0x800   remote definitions      0x1000 task-stream history
//
// The run never writes db.config (a split target gets its own
// configuration) and copies db.upgrades whole.
//
// Paths of these definitions (view lines, review lines, protections,
// triggers) are patterns, not files: such a line is kept when the split map
// selects any part of what it names, not only when the pattern text itself
// is a path the split map maps ("//depot/..." under a map of
// "//depot/main/..." is kept).
#pragma once

#include "split/coresplit.h"

class ExtendedSplit : public CoreSplit {
 public:
  using CoreSplit::CoreSplit;
  void Split(Error* e) override;
  std::vector<int> SourceTables(bool reviewTables) const override;

 protected:
  void DepotStep(Error* e) override;
  DbPipePtr TargetChanges() override;

 private:
  // Steps of the run, in their order.
  void UsersStep(Error* e);
  void HaveStep(Error* e);
  void WorkingStep(Error* e);
  void ShelvedStep(Error* e);
  void TaskStreamStep(Error* e);
  void JobsStep(Error* e);
  void LabelsStep(Error* e);
  void ServerSpecsStep(Error* e);
  void PropertiesStep(Error* e);
  void RemotesStep(Error* e);

  // Whether the revision (file, rev) is one the target holds, in db.rev or
  // in the task-stream history the run copies.
  bool RevisionInTarget(const StrPtr& dfile, int64_t rev, Error* e);
  // Copies the source table whole and reports it.
  void CopyWhole(int number, Error* e);
  // db.nameval without the review product's keys ("vantle-"), which the
  // review key extraction decides when review slicing is on.
  void CopyNamevalWithoutReviewKeys(Error* e);
  // Calls fn with the name of every client the target's db.domain holds,
  // in key order, until e fails.
  template <typename Fn>
  void ForEachTargetClient(Fn fn, Error* e);
};
