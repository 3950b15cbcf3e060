/*
 * Hands the running CRC and the data to libdeflate's implementation.
 */
#include "support/crc32.h"

#include <libdeflate.h>

uint32_t Crc32(uint32_t crc, const void* data, size_t length) {
  return libdeflate_crc32(crc, data, length);
}
