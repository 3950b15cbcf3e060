// Messages of the record pipelines.
#pragma once

#include "support/error.h"

// Gives the record pipelines their error texts, each one pairing subsystem 6 with a number of its
// own. Misuse of the stage interface is E_FATAL and takes numbers 1 to 4; a rejected result is
// only E_FAILED and starts at 10.
struct MsgPipe {
  static constexpr int kSubsystem = 6;

  // Misuse of the stage interface (fatal).
  static constexpr MessageDef NotPositionable =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 1, "Position against non-positionable pipe!");
  static constexpr MessageDef NotProbing =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 2, "Probe against non-probing pipe!");
  static constexpr MessageDef NoArray =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 3, "GetIndex() call without an array!");
  static constexpr MessageDef DoubleRelease =
      MakeMessage(E_FATAL, EV_FAULT, kSubsystem, 4, "Double DbPipeDb::Release()!");

  static constexpr MessageDef MapCheckTooMany =
      MakeMessage(E_FAILED, EV_FAULT, kSubsystem, 10, "%'MapCheck'% rejected too many rows.");
};
