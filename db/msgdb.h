// Messages of the database layer: value types, record layouts, the table
// catalogue and table access.
//
// The fatal group reports misuse of the layer's own interfaces (a field list
// naming an unknown field, a record array searched in another order than it
// was sorted in, ...). They go through DbFatal(), which prints the report and
// ends the process with status -1.
#pragma once

#include "support/error.h"

struct MsgDb {
  static constexpr int kSubsystem = 5;

  // Programming errors (fatal).
  static constexpr MessageDef TooManyFields =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 1, "Too many fields!");
  static constexpr MessageDef BadTypeAttr =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 2, "Bad type attr %attr%!");
  static constexpr MessageDef BadAttrOrder = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 3, "Bad attr order for %trace% at %d %attr% vs %other%!");
  static constexpr MessageDef AttrCount = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 4, "DbRecord %trace% attributes %found% >= %other%!");
  static constexpr MessageDef RecordSize = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 5, "DbRecord %trace% size %size% vs %dataSize%!");
  static constexpr MessageDef TooManyKeys =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 6, "Too many keys!");
  static constexpr MessageDef IncompatibleKeys = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 7, "Keys %s %s have incompatible base types!");
  static constexpr MessageDef ArraySortOrder = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 8, "DbArray::%method%() called with mismatched sort order!");
  static constexpr MessageDef ArrayKeys = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 9, "DbArray::%method%() called with mismatched keys!");
  static constexpr MessageDef ArrayNoKeys = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 10, "DbVarArray::Compare() called before keys set!");
  // A value operation asked of a type that lacks it (GetText of an integer).
  static constexpr MessageDef TypeLacksOp = MakeMessage(
      E_FATAL, EV_FAULT, kSubsystem, 11, "DbvType %type% has no %op% operation!");
  // Unlocking failed: the lock state of the process is no longer known.
  static constexpr MessageDef UnlockFailed =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 12, "Database unlocking error on %table%!");

  // Data errors.
  static constexpr MessageDef IntVHighBit = MakeMessage(
      E_FAILED, EV_FAULT, kSubsystem, 20, "High order bit set in IntV database field.");
  static constexpr MessageDef DbFormat = MakeMessage(
      E_FAILED, EV_UPGRADE, kSubsystem, 21, "Database must be 98.1 through 2026.1 format.");
  static constexpr MessageDef RecordFormat = MakeMessage(
      E_FAILED, EV_UPGRADE, kSubsystem, 22, "db%op%: %table% record format %level% unsupported!");
  static constexpr MessageDef MemoryRequest = MakeMessage(
      E_FAILED, EV_TOOBIG, kSubsystem, 23, "Request too large for server memory (try later?).");

  // Catalogue.
  static constexpr MessageDef TableUnknown =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSubsystem, 30, "Table %table% not known.");
  static constexpr MessageDef NotPartitioned = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 31, "The table %ptable% is not a partitioned table.");

  // Table access and locking.
  static constexpr MessageDef TargetHasDb = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 40, "Target directory '%path%' already contains a database!");
  static constexpr MessageDef CaseOrderMismatch = MakeMessage(
      E_FAILED, EV_CONFIG, kSubsystem, 41, "BTree Case Order Mismatch! Check %'qxd -Cx'% flag usage.");
  static constexpr MessageDef OpenError =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 42, "Database open error on %table%!");
  static constexpr MessageDef LockedAfter = MakeMessage(
      E_FAILED, EV_FAULT, kSubsystem, 43, "Locking failure: %table% locked after %table2%!");
  static constexpr MessageDef NoUpgrade = MakeMessage(
      E_FAILED, EV_FAULT, kSubsystem, 44, "Locking failure: no upgrading %table%'s lock!");
  static constexpr MessageDef RecursiveLock = MakeMessage(
      E_FAILED, EV_FAULT, kSubsystem, 45, "Recursive database lock detected on %table%!");
  static constexpr MessageDef LockError =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 46, "Database locking error on %table%!");
  static constexpr MessageDef GetNoLock =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 47, "dbget %table%: no read lock!");
  static constexpr MessageDef RetryExhausted = MakeMessage(
      E_FAILED, EV_FAULT, kSubsystem, 48,
      "Generation number on page repeatedly newer than generation number on metapage.");
  static constexpr MessageDef GetError =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 49, "Database get error on %table%!");
  static constexpr MessageDef PutNoLock =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 50, "dbput %table%: no write lock!");
  static constexpr MessageDef KeyTooLong =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 51, "Record key exceeds max size!");
  static constexpr MessageDef WriteError =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 52, "Database write error on %table%!");
  static constexpr MessageDef DelNoLock =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 53, "dbdel %table%: no write lock!");
  static constexpr MessageDef DeleteError =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 54, "Database delete error on %table%!");
  static constexpr MessageDef ScanNoLock =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 55, "dbscan %table%: no read lock!");
  static constexpr MessageDef ScanError =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 56, "Database scan error on %table%!");
  static constexpr MessageDef ErrorAlreadySet = MakeMessage(
      E_FAILED, EV_FAULT, kSubsystem, 57, "Error object passed to database already set with an error");
};

// Reports a fatal misuse built by the caller and ends the process with
// status -1. Never returns.
[[noreturn]] void DbFatal(Error* e);
