#pragma once
// File-system type codes, shared by partitions, device entries, found
// partitions, tree roots and pages.

#include <cstdint>

namespace cr {

// The kinds of file system. The numbers are stored in records (partitions,
// device entries, found partitions, tree roots) and compared across the code,
// so they never change.
enum class FsKind : int32_t {
  Fat12 = 0,
  Fat16 = 1,
  Fat32 = 2,
  Ntfs = 3,
  RawView = 6,  // the RAW files view
  None = 7,     // none recognised; default; also the filtered views
  ExFat = 8,
};

constexpr int32_t KindCode(FsKind kind) { return static_cast<int32_t>(kind); }

// The codes as the records hold them.
inline constexpr int32_t kFsFat12 = KindCode(FsKind::Fat12);
inline constexpr int32_t kFsFat16 = KindCode(FsKind::Fat16);
inline constexpr int32_t kFsFat32 = KindCode(FsKind::Fat32);
inline constexpr int32_t kFsNtfs = KindCode(FsKind::Ntfs);
inline constexpr int32_t kFsRawView = KindCode(FsKind::RawView);
inline constexpr int32_t kFsNone = KindCode(FsKind::None);
inline constexpr int32_t kFsExFat = KindCode(FsKind::ExFat);

}  // namespace cr
