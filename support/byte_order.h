#pragma once
// Fixed-width integers read from on-disk bytes, little- and big-endian, at
// any alignment. Every file system, table and analyser reads its fields
// through these.

#include <bit>
#include <cstdint>
#include <cstring>

namespace cr {

namespace byte_order_detail {

template <typename T>
inline T Load(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline uint16_t Swap(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t Swap(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t Swap(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T LoadLe(const uint8_t* p) {
  const T v = Load<T>(p);
  if constexpr (std::endian::native == std::endian::little) return v;
  else return Swap(v);
}

template <typename T>
inline T LoadBe(const uint8_t* p) {
  const T v = Load<T>(p);
  if constexpr (std::endian::native == std::endian::big) return v;
  else return Swap(v);
}

}  // namespace byte_order_detail

inline uint16_t ReadLe16(const uint8_t* p) { return byte_order_detail::LoadLe<uint16_t>(p); }
inline uint32_t ReadLe32(const uint8_t* p) { return byte_order_detail::LoadLe<uint32_t>(p); }
inline uint64_t ReadLe64(const uint8_t* p) { return byte_order_detail::LoadLe<uint64_t>(p); }

inline uint16_t ReadBe16(const uint8_t* p) { return byte_order_detail::LoadBe<uint16_t>(p); }
inline uint32_t ReadBe32(const uint8_t* p) { return byte_order_detail::LoadBe<uint32_t>(p); }
inline uint64_t ReadBe64(const uint8_t* p) { return byte_order_detail::LoadBe<uint64_t>(p); }

// Three bytes, most significant first (MP4/ID3 sizes and flags).
inline uint32_t ReadBe24(const uint8_t* p) {
  return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | uint32_t(p[2]);
}

}  // namespace cr
