// Messages of the foundation layer (files, paths, settings).
#pragma once

#include "support/error.h"

struct MsgSupport {
  // The operating-system failure: operation, argument and the system's text.
  static constexpr MessageDef SystemError =
      MakeMessage(E_FAILED, EV_CLIENT, 0, 1, "%operation%: %arg%: %errmsg%");
  static constexpr MessageDef UnexpectedEof =
      MakeMessage(E_FAILED, EV_FAULT, 0, 2, "Unexpected end of file");
  static constexpr MessageDef PathTooLong = MakeMessage(
      E_FAILED, EV_USAGE, 0, 3,
      "Filename '%filename%' is length %actual% which exceeds the internal length limit of %maxlen%.");
  static constexpr MessageDef AtomicRenameUnsupported = MakeMessage(
      E_FAILED, EV_ADMIN, 0, 4,
      "The filesys.atomic.rename configuration is not supported on this release of Windows.");
  static constexpr MessageDef Corrupt =
      MakeMessage(E_FAILED, EV_FAULT, 0, 5, "%file%: corrupt compressed data: %reason%");
  // A loop stopped at a safe point because a signal asked the process to
  // stop (support/stopsignal.h).
  static constexpr MessageDef Stopped = MakeMessage(E_FAILED, EV_FAULT, 0, 6, "Stopped by %signal%.");
};
