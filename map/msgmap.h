// Messages of the mapping engine.
//
// The six pattern errors are raised when a line is validated (see
// PathHalf::Validate and PathMap::ValidateLine); JoinTooBig is the empty
// reason of a join that ran out of room or wildcards.
#pragma once

#include "support/error.h"

struct MsgMap {
  static constexpr int kSubsystem = 7;

  static constexpr MessageDef TooManyDots = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 1, "Only three %'...'% permitted in '%arg%'.");
  static constexpr MessageDef TooManyStars = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 2, "Too many %'*'%'s in '%arg%'.");
  static constexpr MessageDef DuplicateWild = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 3, "Duplicate wildcards in '%arg%'.");
  static constexpr MessageDef Juxtaposed = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 4, "Senseless juxtaposition of wildcards in '%arg%'.");
  static constexpr MessageDef TooManyWild = MakeMessage(
      E_FAILED, EV_TOOBIG, kSubsystem, 5, "Excessive combinations of wildcards in path and maps.");
  static constexpr MessageDef Incompatible = MakeMessage(
      E_FAILED, EV_USAGE, kSubsystem, 6, "Incompatible wildcards '%arg%' %'<->'% '%arg2%'.");
  static constexpr MessageDef JoinTooBig = MakeMessage(
      E_FAILED, EV_TOOBIG, kSubsystem, 7,
      "Excessive combinations of wildcard %'...'% in path and maps.");
};
