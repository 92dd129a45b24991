/*
 * Tests the arithmetic helpers: SaturatingAdd and SaturatingSub clamp to the ends of uint64_t
 * instead of wrapping, while CheckedAdd and CheckedMul report whether the exact result fits in the
 * output's type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <utility>

#include "support/saturating.h"

namespace cr {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(SaturatingTest, StopsAtTheEndsInsteadOfWrapping) {
  // Without clamping, kMax - 1 + 2 would wrap to 0.
  EXPECT_EQ(SaturatingAdd(kMax - 1, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMax - 1, 2), kMax);
  EXPECT_EQ(SaturatingAdd(kMax, kMax), kMax);
  EXPECT_EQ(SaturatingSub(3, 5), 0u);
  EXPECT_EQ(SaturatingSub(5, 3), 2u);
}

// The checked forms answer for the exact result in the type of *out, with
// operands of their own types: a cluster number from a signed run list, a
// count from a 32-bit field.
TEST(SaturatingTest, CheckedSaysWhetherTheExactResultFits) {
  // Generic lambdas pass each operand in its own type, so the checked helpers see mixed widths and
  // signs as their callers do.
  auto add = [](auto a, auto b) {
    uint64_t out = 0;
    const bool ok = CheckedAdd(a, b, &out);
    return std::pair{ok, out};
  };
  auto mul = [](auto a, auto b) {
    uint64_t out = 0;
    const bool ok = CheckedMul(a, b, &out);
    return std::pair{ok, out};
  };
  auto signed_add = [](int64_t a, int64_t b) {
    int64_t out = 0;
    const bool ok = CheckedAdd(a, b, &out);
    return std::pair{ok, static_cast<uint64_t>(out)};
  };
  // cases and want are parallel arrays: entry i of one goes with entry i of the other.
  const std::pair<const char*, std::pair<bool, uint64_t>> cases[] = {
      {"last unsigned sum", add(kMax - 1, uint64_t{1})},
      {"last unsigned product", mul(kMax / 2, uint64_t{2})},
      {"32-bit operands, 64-bit result", mul(uint32_t{0xFFFFFFFF}, uint32_t{0xFFFFFFFF})},
      {"signed sum with a negative delta", signed_add(10, -3)},
      {"unsigned sum one past", add(kMax, uint64_t{1})},
      {"unsigned product past", mul(uint64_t{1} << 32, uint64_t{1} << 32)},
      {"negative sum into unsigned", add(int64_t{-1}, int64_t{0})},
      {"signed sum past the top", signed_add(std::numeric_limits<int64_t>::max(), 1)},
  };
  // 0xFFFFFFFF squared is 0xFFFFFFFE00000001, too big for 32 bits but within 64; 2^32 * 2^32 is
  // 2^64, one past uint64_t.
  const std::pair<bool, uint64_t> want[] = {
      {true, kMax}, {true, kMax - 1}, {true, 0xFFFFFFFE00000001}, {true, 7},
      {false, 0},   {false, 0},       {false, 0},                 {false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& [what, got] = cases[i];
    EXPECT_EQ(got.first, want[i].first) << what;
    // The output value is compared only on success; on failure only the flag is checked.
    if (want[i].first) {
      EXPECT_EQ(got.second, want[i].second) << what;
    }
  }
}

}  // namespace
}  // namespace cr
