// The build identification and the version text.
#pragma once

#include "support/strbuf.h"

struct BuildIdent {
  const char* ident;  // "@(#)" marker, then product/platform/release/change
  const char* date;
};

const BuildIdent& KarvexBuild();

// The identification without its marker.
StrPtr IdentText(const BuildIdent& b);

// Appends the version text. Mode 0 names the threading line; 2 names the
// memory manager line; other modes leave that line out.
void VersionText(const BuildIdent& b, int mode, StrBuf* out);
