// Messages of the librarians (archive kinds), the archive extraction and
// the storage rebuild.
#pragma once

#include "support/error.h"

// Defines the messages for the librarians, the archive extraction, the storage rebuild and the
// administrator's tool. Severity separates them: the storage rebuild has one warning and several
// E_INFO notes about single revisions, while the rest are E_FAILED. Values are streamed in by
// position, so changing the order of the %names% in a text means changing the code that raises it.
struct MsgLibrarian {
  // Shared with MsgLbr, whose codes run from 1 to 28; the codes here start at 60, and a new one
  // must not repeat a number from either set.
  static constexpr int kSub = 3;

  static constexpr MessageDef UnsupportedType =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 60, "Unsupported librarian file type %lbrType%!");
  static constexpr MessageDef OpenError = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 61, "Error opening librarian file %lbrFile% revision %lbrRev%.");
  static constexpr MessageDef NotSeekable =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 62, "Librarian for %path% is not seekable!");
  // Takes three values in the order path, revision, type.
  static constexpr MessageDef BothTargetAndSource = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 63,
      "Librarian for %path% [rev %rev% and type %type%] is both target and source!");
  static constexpr MessageDef CantMap =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 64, "Can't map %lbrFile% to archive!");
  static constexpr MessageDef NotOpen = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 65, "Librarian %op% attempted on %path% which is not open!");
  static constexpr MessageDef Purged = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 66,
      "Old revision %lbrRev% of tempobj %lbrFile% purged; try using head revision.");
  static constexpr MessageDef ScriptFailed =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 67, "%trigger% %op%: %result%");
  static constexpr MessageDef NoScriptSupport =
      MakeMessage(E_FAILED, EV_NOTYET, kSub, 68, "Script/Extension support not present in this build.");
  // A local path built from a record field that could lead out of its
  // root (lbr/lbrpath.h): field name, field value, path, reason.
  static constexpr MessageDef PathRefused = MakeMessage(
      E_FAILED, EV_ILLEGAL, kSub, 69, "%field% '%value%' gives the path '%path%', which %reason%; refused.");
  static constexpr MessageDef TempFileFailed = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 70, "Can't create a temporary file for librarian file %path%!");

  // Storage rebuild.
  static constexpr MessageDef StoragePhaseProblem = MakeMessage(
      E_WARN, EV_EMPTY, kSub, 71,
      "The storage upgrade phase %num% has detected a problem. View the file \"%errorfile%\" in the server root for details.");
  // E_INFO, so it describes one bad record rather than a failed run; the table name tells which of
  // the revision tables holds the record.
  static constexpr MessageDef InvalidLbrFields = MakeMessage(
      E_INFO, EV_EMPTY, kSub, 72,
      "Revision %file%#%rev% from table %tbl% has at least one invalid lbr field.");
  static constexpr MessageDef NoLibrarian =
      MakeMessage(E_INFO, EV_EMPTY, kSub, 73, "Unable to find librarian file for revision %file%#%rev%.");
  // Takes four values: the depot file and its revision first, then the archive file and the
  // archive's own revision, which can differ from the depot's.
  static constexpr MessageDef NoDigest = MakeMessage(
      E_INFO, EV_EMPTY, kSub, 74,
      "Failed to create digest for revision %file%#%rev%. Archive %lbrfile% %lbrrev%");
  static constexpr MessageDef SkippedDigest =
      MakeMessage(E_INFO, EV_EMPTY, kSub, 75, "Skipped generating digest for %file%#%rev%.");
  // Unlike the two digest notes above, this is E_FAILED and takes no values, so it cannot say
  // which revision was concerned.
  static constexpr MessageDef DigestFailed =
      MakeMessage(E_FAILED, EV_FAULT, kSub, 76, "MD5 digest computation failed!");

  // The administrator's tool.
  static constexpr MessageDef BadRevisionSpec =
      MakeMessage(E_FAILED, EV_USAGE, kSub, 77, "Expected //depot/path#REV, got '%arg%'.");
  static constexpr MessageDef NoSuchFileRevision =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 78, "%file%#%rev% - no such revision.");
  // The revision exists but its action leaves nothing to read, hence EV_EMPTY; a revision that
  // does not exist is NoSuchFileRevision with EV_UNKNOWN.
  static constexpr MessageDef DeletedRevision =
      MakeMessage(E_FAILED, EV_EMPTY, kSub, 79, "%file%#%rev% - %action% revision has no content.");
  static constexpr MessageDef BadFileType =
      MakeMessage(E_FAILED, EV_USAGE, kSub, 80, "Bad librarian file type '%arg%'.");
};
