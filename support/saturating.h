#pragma once
// Unsigned sums that stop at the largest value instead of wrapping: sizes
// come from the scanned medium and may claim anything, and a total that
// wraps would look small.

#include <cstdint>
#include <limits>

namespace cr {

inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// a − b, 0 when b is larger (a saturated total minus a part stays sound).
inline uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

}  // namespace cr
