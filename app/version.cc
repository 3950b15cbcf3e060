/*
 * Holds the build identification and composes the version text from it. VersionText appends fixed
 * lines, the OpenSSL version and the identification that IdentText has stripped of its marker.
 */
#include "app/version.h"

#include <openssl/crypto.h>

#include <cstring>

#if defined(__x86_64__)
// Joined into kIdent at compile time as adjacent string literals, so it must stay a literal.
#define KARVEX_PLATFORM "LINUX64"
#elif defined(__aarch64__)
#define KARVEX_PLATFORM "LINUXARM64"
#else
#define KARVEX_PLATFORM "LINUX"
#endif

// The marker lets file-inspection tools (what(1)) find the identification.
static const char kIdent[] = "@(#)KARVEX/" KARVEX_PLATFORM "/2026.1/3112262";

const BuildIdent& KarvexBuild() {
  static const BuildIdent b = {kIdent, "2026/10/21"};
  return b;
}

StrPtr IdentText(const BuildIdent& b) {
  // The result points into b.ident, four characters in when the marker is there; text without a
  // marker is returned whole.
  const char* t = b.ident;
  if (std::strncmp(t, "@(#)", 4) == 0) t += 4;
  return StrPtr(t);
}

void VersionText(const BuildIdent& b, int mode, StrBuf* out) {
  out->Append("karvex - split a qxd server root by a split map\n");
  out->Append("Copyright 2026 the karvex developers. All rights reserved.\n");
  out->Append("This product includes software developed by the OpenSSL Project\n");
  out->Append("for use in the OpenSSL Toolkit (https://www.openssl.org/)\n");
  out->Append("Version of OpenSSL Libraries: ");
  // Asks the library in use at run time, which can differ from the headers compiled against.
  out->Append(OpenSSL_version(OPENSSL_VERSION));
  out->Append("\n");
  out->Append("See 'qx help [ -l ] legal' for additional license information on\n");
  out->Append("these licenses and others.\n");
  if (mode == 0) out->Append("Parallel sync threading built-in.\n");
  else if (mode == 2) out->Append("Using no memory manager.\n");
  out->Append("Rev. ");
  out->Append(IdentText(b));
  out->Append(" (");
  out->Append(b.date);
  out->Append(").\n");
}
