/*
 * Decompresses LZNT1 data. DecodeCompressionUnit walks the chunk headers of a unit, hands each
 * compressed chunk to DecodeLznt1Chunk and copies stored chunks as they are. Each chunk fills its
 * own kLznt1ChunkBytes slot of a zeroed output, so short chunks leave zeros.
 */
#include "engine/ntfs/lznt1.h"

#include <algorithm>
#include <cstring>

#include "support/byte_order.h"

namespace cr {

size_t DecodeLznt1Chunk(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_capacity) {
  const size_t cap = std::min(out_capacity, kLznt1ChunkBytes);
  size_t pos = 0;
  size_t i = 0;
  while (i < in_length && pos < cap) {
    const uint8_t flags = in[i++];
    for (int bit = 0; bit < 8 && i < in_length && pos < cap; ++bit) {
      // A clear flag bit means a literal byte; a set bit means a two-byte back-reference.
      if ((flags & (1u << bit)) == 0) {
        out[pos++] = in[i++];
        continue;
      }
      if (i + 2 > in_length) return pos;
      const uint16_t token = ReadLe16(in + i);
      i += 2;
      // The split between offset and length bits moves with the position.
      uint32_t length_mask = 0xFFF;
      uint32_t offset_shift = 12;
      // Example: at pos 17, p = 16 shifts once, giving 11 length bits. At pos 100, p = 99 shifts
      // three times, giving 9 length bits.
      for (size_t p = pos - (pos > 0 ? 1 : 0); p >= 0x10; p >>= 1) {
        length_mask >>= 1;
        --offset_shift;
      }
      const size_t length = (token & length_mask) + 3;
      const size_t offset = (static_cast<size_t>(token) >> offset_shift) + 1;
      for (size_t k = 0; k < length && pos < cap; ++k, ++pos) {
        // A reference reaching before the start of the output writes 0.
        out[pos] = offset <= pos ? out[pos - offset] : 0;
      }
    }
  }
  return pos;
}

size_t DecodeCompressionUnit(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_capacity) {
  std::memset(out, 0, out_capacity);
  size_t i = 0;
  size_t chunks = 0;
  while (i + 2 <= in_length) {
    const size_t at = chunks * kLznt1ChunkBytes;
    if (at >= out_capacity) break;
    const uint16_t header = ReadLe16(in + i);
    if (header == 0) break;
    // The low 12 bits hold the body size minus one, and bit 15 marks compression. i advances by
    // the full body even when the body is truncated, which ends the loop.
    const size_t body = (header & 0x0FFF) + 1;
    const size_t avail = std::min(body, in_length - i - 2);
    const size_t room = std::min(kLznt1ChunkBytes, out_capacity - at);
    if (header & 0x8000) {
      DecodeLznt1Chunk(in + i + 2, avail, out + at, room);
    } else {
      std::memcpy(out + at, in + i + 2, std::min(avail, room));
    }
    ++chunks;
    i += 2 + body;
  }
  return chunks;
}

}  // namespace cr
