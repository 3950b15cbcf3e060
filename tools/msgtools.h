// Messages of the administrator tools (karvex-db).
#pragma once

#include "support/error.h"

struct MsgTools {
  static constexpr int kSub = 1;
  static constexpr MessageDef DbUsage = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 600, "Usage: karvex-db %command% %args%");
  static constexpr MessageDef DbUnknownCommand = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 601, "Unknown karvex-db command '%command%'. Commands:%list%");
  static constexpr MessageDef DbWriteFailed = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 602, "karvex-db: can't write standard output");
};
