#pragma once
// NTFS compression (LZNT1): a compression unit is a row of chunks, each the
// compressed or stored form of 4096 bytes of the file. The decoder never
// writes past the buffer it is given and never reads past the data.

#include <cstddef>
#include <cstdint>

namespace cr {

inline constexpr size_t kLznt1ChunkBytes = 4096;

// Decodes the compressed body of one chunk (without its header) into `out`
// (at most `out_capacity` bytes, never more than 4096). A back-reference
// before the start of the chunk yields zero bytes. Returns the bytes made.
size_t DecodeLznt1Chunk(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_capacity);

// Decodes a compression unit read from the medium into `out`, which is
// zeroed first: chunk k fills bytes 4096 k .. 4096 k + 4095, a chunk that
// decodes short is padded with zeros, and everything after a zero header
// word or the end of the data stays zero (as NTFS fills a short unit).
// Returns the chunks decoded.
size_t DecodeCompressionUnit(const uint8_t* in, size_t in_length, uint8_t* out, size_t out_capacity);

}  // namespace cr
