// Messages of the administrator tools (karvex-db).
#pragma once

#include "support/error.h"

// Defines the message texts and codes that the karvex-db commands put into an Error or show as
// option help. Each entry joins a severity, a generic category, the shared subsystem number and
// its own code to a format text. A caller adds an entry to an Error and streams the values with
// <<, one for each %name% placeholder, in the order they stand in the text. Codes must stay unique
// within the subsystem, and they are not listed in numeric order, so look through the whole struct
// before taking a new one.
struct MsgTools {
  static constexpr int kSub = 1;
  static constexpr MessageDef DbUsage = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 600, "Usage: karvex-db %command% %args%");
  // The list follows the colon directly, so its value must begin with its own separator.
  static constexpr MessageDef DbUnknownCommand = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 601, "Unknown karvex-db command '%command%'. Commands:%list%");
  static constexpr MessageDef DbNoCommand = MakeMessage(E_FAILED, EV_USAGE, kSub, 603, "No karvex-db command given.");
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
  // Gives only the place, not the reason, so the cause has to come from another message.
  static constexpr MessageDef At = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 613, "%file% line %line%: record refused.");
  static constexpr MessageDef Partitioned = MakeMessage(
      E_FAILED, EV_NOTYET, kSub, 615, "Table %table% is partitioned; replay writes unpartitioned tables only.");
  static constexpr MessageDef KeyTooLong = MakeMessage(
      E_FAILED, EV_TOOBIG, kSub, 616, "%table% record key of %length% bytes exceeds the limit of %limit%.");
  // The plan command also raises this when stat fails, so a path that does not exist gets the same
  // text, with status 1 rather than the usage status 2.
  static constexpr MessageDef NoRoot =
      MakeMessage(E_FAILED, EV_UNKNOWN, kSub, 617, "Root %root% is not a directory.");
  static constexpr MessageDef ReplayApply = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 618, "%file% line %line%: applying the record failed.");
  static constexpr MessageDef RootProbe = MakeMessage(
      E_FAILED, EV_FAULT, kSub, 619, "Table file %file% could not be read.");
  static constexpr MessageDef NoCheckTables = MakeMessage(
      E_FAILED, EV_UNKNOWN, kSub, 630, "Root %root% holds none of the tables the checks read.");
  static constexpr MessageDef NoTables = MakeMessage(
      E_FAILED, EV_UNKNOWN, kSub, 632, "Root %root% holds no table file (db.*).");
  static constexpr MessageDef NoTableFiles = MakeMessage(
      E_FAILED, EV_EMPTY, kSub, 631, "%root%: no table file (db.*) in this directory.");

  // The command lines of plan, compare and check (karvex's options and
  // their own).
  static constexpr MessageDef CaseValue = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 640, "Invalid command line syntax.\n\t-C<n> must be set to '0' or '1'");
  // The text supplies the dash: operand "/a" and option "r" read "as /a and by -r".
  static constexpr MessageDef GivenTwice = MakeMessage(
      E_FAILED, EV_USAGE, kSub, 641, "The %what% is given twice: as %operand% and by -%option%.");
  // Takes the long name without dashes, so "json" reads "--json".
  static constexpr MessageDef OnceOnly =
      MakeMessage(E_FAILED, EV_USAGE, kSub, 642, "Option --%option% may be given once.");
  // The plan command's option table keeps a pointer to this entry, which static storage keeps
  // valid.
  static constexpr MessageDef JsonHelp =
      MakeMessage(E_INFO, EV_EMPTY, kSub, 650, "--json: write the plan as one JSON object.");
  static constexpr MessageDef JsonResultHelp =
      MakeMessage(E_INFO, EV_EMPTY, kSub, 653, "--json: write the result as one JSON object.");
  static constexpr MessageDef ManifestHelp = MakeMessage(
      E_INFO, EV_EMPTY, kSub, 651, "--manifest: write the target's record counts and digests to a file.");
  static constexpr MessageDef RerunHelp = MakeMessage(
      E_INFO, EV_EMPTY, kSub, 654, "--rerun: derive the expected tables by running the split again.");
  // Several reports as one message, each formatted on its own: the values
  // of an Error's messages are kept by placeholder name, so two messages
  // of one kind in one Error would show the same values.
  static constexpr MessageDef Reports = MakeMessage(E_FAILED, EV_USAGE, kSub, 660, "%reports%");
  // Help codes 650 to 654 are all taken.
  static constexpr MessageDef FixHelp =
      MakeMessage(E_INFO, EV_EMPTY, kSub, 652, "--fix: write the repairs to a file as a journal.");
};
