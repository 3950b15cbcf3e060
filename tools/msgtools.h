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

  // Database commands.
  static constexpr MessageDef BadCaseOption = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 610, "Option -C takes 0, 1 or 2, not '%value%'.");
  static constexpr MessageDef CaseConflict = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 611,
      "Root %root% records case order %order% (%table%); -C %value% disagrees.");
  static constexpr MessageDef MixedCaseOrders = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 612, "Root %root% holds tables of different case orders (%table%).");
  static constexpr MessageDef At = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 613, "%file% line %line%: record refused.");
  static constexpr MessageDef Partitioned = MakeMessage(
      E_FAILED, EV_NOTYET, kSub, 615, "Table %table% is partitioned; replay writes unpartitioned tables only.");
  static constexpr MessageDef KeyTooLong = MakeMessage(
      E_FAILED, EV_TOOBIG, kSub, 616, "%table% record key of %length% bytes exceeds the limit of %limit%.");
  static constexpr MessageDef NoRoot =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 617, "Root %root% is not a directory.");
  static constexpr MessageDef ReplayApply = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 618, "%file% line %line%: applying the record failed.");
  static constexpr MessageDef RootProbe = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 619, "Table file %file% could not be read.");
  static constexpr MessageDef NoCheckTables = MakeMessage(
      E_FAILED, EV_UNKNOWN, kSub, 630, "Root %root% holds none of the tables the checks read.");
  static constexpr MessageDef NoTables = MakeMessage(
      E_FAILED, EV_UNKNOWN, kSub, 640, "Root %root% holds no table file (db.*).");
};
