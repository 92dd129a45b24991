/*
 * Builds the fixed headers of the raw encrypted-file backup form as little-endian byte arrays: a
 * file header carrying the metadata length, a stream header, and a per-block header carrying the
 * block's data size, number and the bytes still to come. Each builder starts from a zeroed array
 * and writes chosen fields only, so every other byte stays zero.
 */
#include "workflow/save/efs_backup.h"

#include <algorithm>
#include <cstring>

namespace cr {

namespace {

// Least significant byte first: 256 becomes 00 01 00 00.
void Put32(uint8_t* a, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) a[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* a, size_t at, uint16_t v) {
  a[at] = static_cast<uint8_t>(v);
  a[at + 1] = static_cast<uint8_t>(v >> 8);
}
// UTF-16 text of ASCII characters.
void PutText(uint8_t* a, size_t at, const char* text) {
  // Each ASCII character widens to one 16-bit unit, so "NTFS" fills eight bytes; no terminator is
  // written.
  for (size_t i = 0; text[i] != 0; ++i) Put16(a, at + 2 * i, static_cast<uint16_t>(text[i]));
}

}  // namespace

std::array<uint8_t, kEfsFileHeaderBytes> EfsFileHeader(uint32_t metadata_bytes) {
  std::array<uint8_t, kEfsFileHeaderBytes> h{};
  Put32(h.data(), 0, 256);
  PutText(h.data(), 4, "ROBS");
  Put32(h.data(), 20, 30);
  PutText(h.data(), 24, "NTFS");
  Put32(h.data(), 44, 2);
  Put16(h.data(), 48, 6416);
  Put32(h.data(), 50, metadata_bytes + 16);
  PutText(h.data(), 54, "GURE");
  return h;
}

std::array<uint8_t, kEfsStreamHeaderBytes> EfsStreamHeader() {
  std::array<uint8_t, kEfsStreamHeaderBytes> h{};
  Put32(h.data(), 0, 42);
  PutText(h.data(), 4, "NTFS");
  Put32(h.data(), 24, 14);
  PutText(h.data(), 28, "::$DATA");
  return h;
}

std::array<uint8_t, kEfsBlockHeaderBytes> EfsBlockHeader(uint32_t data_bytes, uint16_t block,
                                                         uint64_t to_come) {
  std::array<uint8_t, kEfsBlockHeaderBytes> h{};
  // The length field counts the data plus this header's 512 bytes.
  Put32(h.data(), 0, data_bytes + 512);
  PutText(h.data(), 4, "GURE");
  Put16(h.data(), 18, block);
  Put32(h.data(), 24, 496);
  // For a last, short block the size shown is what remains: data_bytes 65536 with to_come 1000
  // gives 1000. The result fits 32 bits because it never exceeds data_bytes.
  const uint32_t shown = static_cast<uint32_t>(std::min<uint64_t>(data_bytes, to_come));
  Put32(h.data(), 28, shown);
  Put32(h.data(), 32, shown);
  Put32(h.data(), 36, 0x10100000u);
  Put32(h.data(), 40, 0x0001010Bu);
  Put32(h.data(), 44, data_bytes);
  return h;
}

}  // namespace cr
