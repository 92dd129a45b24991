#pragma once
// File-system type codes, shared by partitions, device entries, found
// partitions, tree roots and pages.

#include <cstdint>

namespace cr {

inline constexpr int32_t kFsFat12 = 0;
inline constexpr int32_t kFsFat16 = 1;
inline constexpr int32_t kFsFat32 = 2;
inline constexpr int32_t kFsNtfs = 3;
inline constexpr int32_t kFsRawView = 6;  // the RAW files view
inline constexpr int32_t kFsNone = 7;     // none recognised; default; also the filtered views
inline constexpr int32_t kFsExFat = 8;

}  // namespace cr
