#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "support/byte_order.h"

namespace cr {
namespace {

// Distinct bytes, some with the top bit set, so a sign extension, a swapped
// pair or a dropped byte changes the value.
constexpr std::array<uint8_t, 8> kBytes = {0x81, 0x02, 0xF3, 0x04, 0x95, 0x06, 0xA7, 0xF8};

TEST(ByteOrderTest, ReadsEachWidthInEachOrderAtAnyAlignment) {
  struct Case {
    const char* name;
    uint64_t (*read)(const uint8_t*);
    uint64_t want;
  };
  const Case cases[] = {
      {"ReadLe16", [](const uint8_t* p) -> uint64_t { return ReadLe16(p); }, 0x0281},
      {"ReadLe32", [](const uint8_t* p) -> uint64_t { return ReadLe32(p); }, 0x04F30281},
      {"ReadLe64", [](const uint8_t* p) -> uint64_t { return ReadLe64(p); }, 0xF8A7069504F30281},
      {"ReadBe16", [](const uint8_t* p) -> uint64_t { return ReadBe16(p); }, 0x8102},
      {"ReadBe24", [](const uint8_t* p) -> uint64_t { return ReadBe24(p); }, 0x8102F3},
      {"ReadBe32", [](const uint8_t* p) -> uint64_t { return ReadBe32(p); }, 0x8102F304},
      {"ReadBe64", [](const uint8_t* p) -> uint64_t { return ReadBe64(p); }, 0x8102F3049506A7F8},
  };
  for (const Case& c : cases) {
    // The same bytes placed at every offset of a wider buffer: fields on disk
    // sit at odd offsets, and the readers must not assume alignment.
    for (size_t at = 0; at < 8; ++at) {
      std::array<uint8_t, 24> buffer{};
      buffer.fill(0xEE);
      std::copy(kBytes.begin(), kBytes.end(), buffer.begin() + at);
      EXPECT_EQ(c.read(buffer.data() + at), c.want) << c.name << " at offset " << at;
    }
  }
}

}  // namespace
}  // namespace cr
