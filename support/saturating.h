#pragma once
// Sums and products of numbers read from the scanned medium, which may claim
// anything: the saturating ones stop at the largest value instead of
// wrapping (a total that wraps would look small); the checked ones say
// whether the exact result fits.

#include <cstdint>
#include <limits>

namespace cr {

inline uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  const uint64_t sum = a + b;
  return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// a − b, 0 when b is larger (a saturated total minus a part stays sound).
inline uint64_t SaturatingSub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

// *out = a + b; false when the exact sum does not fit in *out (which then
// holds the wrapped value and must not be used).
template <typename A, typename B, typename T>
[[nodiscard]] constexpr bool CheckedAdd(A a, B b, T* out) {
  return !__builtin_add_overflow(a, b, out);
}

// *out = a * b; false when the exact product does not fit in *out.
template <typename A, typename B, typename T>
[[nodiscard]] constexpr bool CheckedMul(A a, B b, T* out) {
  return !__builtin_mul_overflow(a, b, out);
}

}  // namespace cr
