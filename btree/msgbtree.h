// Messages of the B-tree storage engine.
#pragma once

#include "support/error.h"

// Defines the storage engine's errors as compile-time constants; parameters named between percent
// signs, such as %file%, are supplied by the code that reports the error. The entries share their
// first three arguments and differ in the fourth, which runs from 1 to 13 without a gap, so a new
// entry needs a number outside that range.
struct MsgBTree {
  // Table-file statuses (the status a failed file keeps).
  static constexpr MessageDef Corrupt = MakeMessage(E_FAILED, EV_FAULT, 6, 1, "BTree is corrupt!");
  static constexpr MessageDef OpenFailed =
      MakeMessage(E_FAILED, EV_FAULT, 6, 2, "BTree could not be opened or created!");
  // A key-order cursor's Next also reports this after a Put or Delete until it is rewound or
  // sought again, so it can mean a wrong order of calls.
  static constexpr MessageDef Usage =
      MakeMessage(E_FAILED, EV_FAULT, 6, 3, "Internal BTree usage is not supported!");
  static constexpr MessageDef Alloc = MakeMessage(E_FAILED, EV_FAULT, 6, 4, "Allocation failure in db!");
  static constexpr MessageDef Variation =
      MakeMessage(E_FAILED, EV_FAULT, 6, 5, "BTree variation is not supported!");
  static constexpr MessageDef LaterVersion = MakeMessage(
      E_FAILED, EV_FAULT, 6, 6,
      "BTree has already been accessed by a later version of the Velmora server!");
  static constexpr MessageDef System =
      MakeMessage(E_FAILED, EV_FAULT, 6, 7, "Internal BTree system failure!");
  static constexpr MessageDef NewerServer =
      MakeMessage(E_FAILED, EV_FAULT, 6, 8, "BTree %file% from a newer server version");
  static constexpr MessageDef OlderServer = MakeMessage(
      E_FAILED, EV_FAULT, 6, 9, "BTree %file% from an older server version - 2013.2 or earlier");
  // A recorded case order of 0 means none was recorded; a writer then stores mode + 1 instead of
  // reporting a mismatch.
  static constexpr MessageDef CaseOrderMismatch = MakeMessage(
      E_FAILED, EV_FAULT, 6, 10, "BTree Case Order Mismatch! Check %'qxd -Cx'% flag usage.");
  // Where a corruption was found: every corruption report carries it.
  static constexpr MessageDef CorruptAt =
      MakeMessage(E_FAILED, EV_FAULT, 6, 11, "%file%: page %page%: %reason%");
  static constexpr MessageDef OtherByteOrder = MakeMessage(
      E_FAILED, EV_FAULT, 6, 12,
      "BTree %file% is in the other byte order, which is not supported");
  static constexpr MessageDef InternalMerge =
      MakeMessage(E_FAILED, EV_FAULT, 6, 13, "internal merge failure!");
};
