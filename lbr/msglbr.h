// Messages of the archive layer (RCS archives).
#pragma once

#include "support/error.h"

// Defines the errors raised while an RCS archive is scanned, parsed, read, changed and committed.
// Each entry fixes a severity, a generic code, a number within the subsystem and a text; the
// raising code adds it to an Error and streams in the values, so the order of the %names% is the
// order of the arguments. Some entries are added on top of a more specific error: ReadRevision
// puts CheckoutFailed after whatever PathTo reported.
struct MsgLbr {
  // MsgLibrarian uses the same number, so the two sets are kept apart by their codes: 1 to 28
  // here, 60 to 80 there. A new message needs a code that is free in both.
  static constexpr int kSub = 3;

  // Lexer.
  static constexpr MessageDef EofInString =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 1, "RCS EOF in @ block!");
  static constexpr MessageDef TokenTooBig =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 2, "RCS token too big!");
  static constexpr MessageDef Expected =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 3, "RCS expected %token%, got %token2%!");

  // Parser.
  static constexpr MessageDef ExpectedOptionalRev =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 4, "RCS expected optional revision!");
  static constexpr MessageDef ExpectedSemicolon =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 5, "RCS expected ;!");
  static constexpr MessageDef ExpectedDesc =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 6, "RCS expected desc!");
  // EV_UNKNOWN because the caller asked for a revision the archive does not hold; a revision that
  // the archive itself refers to but lacks is RevisionMissing, an EV_FAULT.
  static constexpr MessageDef NoSuchRevision =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 7, "RCS no such revision %rev%!");
  static constexpr MessageDef LogWithoutRevision =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 8, "RCS log without matching revision!");
  static constexpr MessageDef ExpectedEof =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 9, "RCS expected EOF!");
  static constexpr MessageDef ParseError =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 10, "RCS parse error at line %line%!");

  // Path to a revision.
  static constexpr MessageDef NoSuchBranch =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 11, "RCS no such branch %branch%!");
  // Names the node whose next or branch entry does not lead further towards the wanted revision,
  // for example a node 1.3 whose next is again 1.3.
  static constexpr MessageDef Loop =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 12, "RCS loop in revision tree at %name%!");
  // Covers both a missing node and a node whose delta text was never read; Write refuses the
  // latter too.
  static constexpr MessageDef RevisionMissing =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 13, "RCS expected revision %rev% missing!");
  static constexpr MessageDef NoRevisionAfter =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 14, "RCS no revision after %name%!");
  static constexpr MessageDef CheckoutFailed =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 15, "RCS checkout %file% failed!");

  // Edit scripts.
  static constexpr MessageDef PieceDeleteBogus =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 16, "RCS editLineCount bogus in RcsPieceDelete!");
  static constexpr MessageDef LineNumberPast =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 17, "RCS editLineNumber past currLineNumber!");
  static constexpr MessageDef EditLineBogus =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 18, "RCS editLine '%line%' bogus!");

  // Check-in and removal.
  static constexpr MessageDef NoBranchTo =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 19, "RCS no branch to revision %rev%!");
  static constexpr MessageDef AuthorStateEmpty =
      MakeMessage(E_FAILED, EV_USAGE, kSub, 20, "RCS checkin author/state empty!");
  static constexpr MessageDef CheckinFailed =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 21, "RCS checkin %file%#%rev% failed!");
  static constexpr MessageDef DeltaMangled =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 22, "RCS delta mangled: %text%!");
  static constexpr MessageDef DiffFailed =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 23, "RCS diff %file% failed!");
  static constexpr MessageDef NoRevisionToDelete =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 24, "RCS non-existant revision %rev% to delete!");
  // A check-in revision whose number cannot hang anywhere in the tree (a
  // branch number, or a number that mismatches the tree's shape).
  static constexpr MessageDef BadCheckinRevision =
      MakeMessage(E_FAILED, EV_USAGE, kSub, 25, "RCS revision %rev% does not fit the revision tree!");

  // Files, commit and locking.
  static constexpr MessageDef CantMakeDirectory =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 26, "RCS can't make directory for %file%!");
  // Also reported when the temporary output cannot be created, and by Write when there is no
  // output, so it does not prove that a lock was refused.
  static constexpr MessageDef LockFailed =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 27, "RCS lock on %file% failed!");
  // Stands for a failure in any step of Commit: closing, flushing, setting permissions, renaming
  // or removing.
  static constexpr MessageDef CantCommit =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 28, "RCS can't commit changes to %file%!");
};
