// CRC-32 with the values of zlib's crc32 (the gzip polynomial, initial
// value 0, chainable: Crc32(Crc32(0, a), b) is the CRC of a followed by b),
// computed with the CPU's carry-less multiply where it has one.
#pragma once

#include <cstddef>
#include <cstdint>

uint32_t Crc32(uint32_t crc, const void* data, size_t length);
