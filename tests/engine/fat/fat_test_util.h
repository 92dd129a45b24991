#pragma once
// Small builders for FAT structures in tests.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "engine/fat/fat_table.h"

namespace cr::test {

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// A 32-byte short entry: 11-byte name ("NAME    EXT"), attributes, first
// cluster, size and one date/time used for creation, write and access.
struct EntrySpec {
  const char* name11 = "FILE    TXT";
  uint8_t attributes = 0x20;
  uint32_t cluster = 0;
  uint32_t size = 0;
  uint16_t date = 0x5264;  // 2021-03-04
  uint16_t time = 0x28C4;  // 05:06:08
};
inline void MakeEntry(uint8_t* p, const EntrySpec& s) {
  std::memset(p, 0, 32);
  std::memcpy(p, s.name11, 11);
  p[0x0B] = s.attributes;
  Put16(p + 0x0E, s.time);
  Put16(p + 0x10, s.date);
  Put16(p + 0x12, s.date);
  Put16(p + 0x14, uint16_t(s.cluster >> 16));
  Put16(p + 0x16, s.time);
  Put16(p + 0x18, s.date);
  Put16(p + 0x1A, uint16_t(s.cluster));
  Put32(p + 0x1C, s.size);
}

// A long-name entry holding up to 13 characters of `piece` (NUL-terminated
// and FFFF-padded when shorter).
inline void MakeLongEntry(uint8_t* p, uint8_t sequence, const std::u16string& piece) {
  static constexpr int kOffsets[13] = {0x01, 0x03, 0x05, 0x07, 0x09, 0x0E, 0x10,
                                       0x12, 0x14, 0x16, 0x18, 0x1C, 0x1E};
  std::memset(p, 0, 32);
  p[0] = sequence;
  p[0x0B] = 0x0F;
  for (int i = 0; i < 13; ++i) {
    uint16_t c = i < int(piece.size()) ? uint16_t(piece[size_t(i)])
                 : i == int(piece.size()) ? 0 : 0xFFFF;
    Put16(p + kOffsets[i], c);
  }
}

// A FAT given as a map of links; clusters not in the map answer 0.
class FakeFat : public IFATTable {
 public:
  std::map<uint32_t, uint32_t> links;
  uint32_t GetEntry(uint32_t cluster) override {
    auto it = links.find(cluster);
    return it == links.end() ? 0 : it->second;
  }
};

}  // namespace cr::test
