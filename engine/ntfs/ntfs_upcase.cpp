// The default $UpCase contents: identity except the entries listed in the
// generated data file (tools/ntfs/make_upcase_table.py).

#include <array>
#include <cstdint>

#include "engine/ntfs/ntfs_scan.h"

namespace cr {

namespace {

// Builds a 65536-entry table that maps each UTF-16 code unit to itself, except where a pair in the
// included change list overwrites an entry. The table is built once and served either as 16-bit
// values or as a little-endian byte image handed out one 512-byte sector at a time.
struct UpcasePair {
  uint16_t from;
  uint16_t to;
};

constexpr UpcasePair kUpcaseChanges[] = {
#include "engine/ntfs/ntfs_upcase_data.inc"
};

}  // namespace

const std::array<uint16_t, 65536>& DefaultUpcaseTable() {
  static const std::array<uint16_t, 65536> table = [] {
    std::array<uint16_t, 65536> t{};
    for (uint32_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint16_t>(i);
    // Pairs apply in list order, so a later pair with the same from value overwrites an earlier
    // one.
    for (const UpcasePair& p : kUpcaseChanges) t[p.from] = p.to;
    return t;
  }();
  return table;
}

const uint8_t* DefaultUpcaseSector(uint32_t k) {
  static const std::array<uint8_t, 65536 * 2> bytes = [] {
    std::array<uint8_t, 65536 * 2> b{};
    const auto& t = DefaultUpcaseTable();
    for (size_t i = 0; i < t.size(); ++i) {
      // Low byte first, so entry i occupies bytes 2i and 2i+1 of the image.
      b[2 * i] = static_cast<uint8_t>(t[i]);
      b[2 * i + 1] = static_cast<uint8_t>(t[i] >> 8);
    }
    return b;
  }();
  // Only the low 8 bits of k count, so sector 256 wraps back to sector 0; the 131072-byte image
  // holds exactly 256 sectors.
  return bytes.data() + size_t(k & 0xFF) * 512;
}

}  // namespace cr
