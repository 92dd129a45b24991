// The LZNT1 decoder: literals and back-references, bounds on damaged chunks,
// and units padded as NTFS stores them.

#include <gtest/gtest.h>

#include <vector>

#include "engine/ntfs/lznt1.h"

namespace cr::test {
namespace {

std::vector<uint8_t> Chunk(const std::vector<uint8_t>& body, bool compressed) {
  const uint16_t header = static_cast<uint16_t>((body.size() - 1) | 0x3000 | (compressed ? 0x8000 : 0));
  std::vector<uint8_t> c(2 + body.size());
  c[0] = static_cast<uint8_t>(header);
  c[1] = static_cast<uint8_t>(header >> 8);
  std::copy(body.begin(), body.end(), c.begin() + 2);
  return c;
}

TEST(Lznt1, Chunks) {
  struct Case {
    const char* what;
    std::vector<uint8_t> body;
    std::vector<uint8_t> expected;
  };
  const Case cases[] = {
      {"literals", {0x00, 'a', 'b', 'c'}, {'a', 'b', 'c'}},
      // "abc" then a reference 3 back of length 6 (offset bits 12, length 3 + 3).
      {"a back-reference repeats", {0x08, 'a', 'b', 'c', 0x03, 0x20}, {'a', 'b', 'c', 'a', 'b', 'c', 'a', 'b', 'c'}},
      {"a reference before the start gives zeros", {0x02, 'a', 0x00, 0x50}, {'a', 0, 0, 0}},
      {"a token cut by the data end", {0x02, 'a', 0x03}, {'a'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> out(4096, 0xEE);
    const size_t n = DecodeLznt1Chunk(c.body.data(), c.body.size(), out.data(), out.size());
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), c.expected);
  }
  // A reference longer than the room left stops at the buffer's end.
  std::vector<uint8_t> run = {0x02, 'z', 0xFF, 0x0F};
  std::vector<uint8_t> out(10, 0);
  EXPECT_EQ(DecodeLznt1Chunk(run.data(), run.size(), out.data(), 8), 8u);
  EXPECT_EQ(out[7], 'z');
  EXPECT_EQ(out[8], 0);
}

TEST(Lznt1, UnitsArePaddedAsNtfsStoresThem) {
  // Chunk 1 decodes to 3 bytes (short: NTFS fills it to 4096), chunk 2 is a
  // stored chunk of 4096 bytes, then a zero header ends the unit.
  std::vector<uint8_t> unit = Chunk({0x00, 'x', 'y', 'z'}, true);
  std::vector<uint8_t> stored(4096, 'S');
  auto c2 = Chunk(stored, false);
  unit.insert(unit.end(), c2.begin(), c2.end());
  for (uint8_t b : {0x00, 0x00, 0x02, 0xB0, 0x71}) unit.push_back(b);  // after the end: ignored
  std::vector<uint8_t> out(16384, 0xEE);
  EXPECT_EQ(DecodeCompressionUnit(unit.data(), unit.size(), out.data(), out.size()), 2u);
  EXPECT_EQ(out[2], 'z');
  EXPECT_EQ(out[3], 0);
  EXPECT_EQ(out[4095], 0);
  EXPECT_EQ(out[4096], 'S');
  EXPECT_EQ(out[8191], 'S');
  EXPECT_EQ(out[8192], 0);
  EXPECT_EQ(out[16383], 0);
  // A chunk whose header says more than the data holds is cut at the data.
  std::vector<uint8_t> cut = Chunk(std::vector<uint8_t>(4096, 'L'), false);
  cut.resize(100);
  std::vector<uint8_t> small(4096, 0xEE);
  EXPECT_EQ(DecodeCompressionUnit(cut.data(), cut.size(), small.data(), small.size()), 1u);
  EXPECT_EQ(small[97], 'L');
  EXPECT_EQ(small[98], 0);
}

}  // namespace
}  // namespace cr::test
