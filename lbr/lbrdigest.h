// The MD5 digest of a revision's content, read through its librarian.
#pragma once

#include <cstdint>

#include "lbr/lbr.h"

// Opens l (unopened) for reading, reads its whole content in lbr.bufsize
// buffers and closes it. On success *md5 holds the 16 digest bytes and
// *size the content length. False with e set on any failure.
bool LbrContentDigest(Lbr* l, StrBuf* md5, int64_t* size, Error* e);

// The 32 lower-case hexadecimal digits of 16 digest bytes.
StrBuf LbrDigestHex(const StrPtr& md5);
