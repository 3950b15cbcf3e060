// Reads the first block header of a raw deflate stream (RFC 1951), to
// tell whether the stream is one block that keeps to the part of the
// format that decoders read alike.
//
// Decoders differ at the edges of the format: one reads literal/length
// symbols 286 and 287 or distance symbols 30 and 31 (which have codes in
// fixed-code blocks) as lengths and distances, another refuses them; one
// takes more than 286 or 30 code lengths, an incomplete code, a code of
// one symbol read through either bit, or code lengths repeated past their
// count, another refuses them. In a dynamic block with none of these in
// its header (as in every block zlib's deflate writes) every code is
// complete and none has a code for those symbols: each bit sequence reads
// as the same symbols in every strict decoder, which all refuse the same
// distances (those reaching before the start), so they read the block
// alike. A stored block reads alike once its length matches its
// complement. A fixed-code block has codes for those symbols, so only
// decoding it would show that it does not use them; and only the first
// block's header can be found without decoding the symbols before the
// next. So only a stream of one stored or dynamic block is shown.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the n bytes at p start a deflate stream whose first block is
// its final block and is stored, with a length that matches its
// complement, or dynamic, of at
// most 286 literal/length and 30 distance code lengths, its code-length
// code, literal/length code (with a code for the end of block) and
// distance code complete, with no repeat before the first length or past
// the last. False says nothing of the stream: only that it is not shown
// to be one of these.
bool DeflateOneSoundBlock(const unsigned char* p, size_t n);
