#pragma once
// The FAT boot sector: its fields, the classifier that tells FAT12, FAT16 and
// FAT32 apart, and the volume-label reader used by every probe.

#include <cstdint>
#include <optional>
#include <string>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"

namespace cr {

// File-system type codes (kFsFat12, kFsFat16, kFsFat32, kFsNone) are those
// of the tree roots, shared by partitions and found partitions.

// Byte offsets of the boot-sector fields that are read (little endian).
namespace fat_boot {
inline constexpr size_t kSectorsPerCluster = 0x0D;  // 1 byte
inline constexpr size_t kReservedSectors = 0x0E;    // 2 bytes
inline constexpr size_t kNumberOfFats = 0x10;       // 1 byte
inline constexpr size_t kRootEntryCount = 0x11;     // 2 bytes
inline constexpr size_t kTotalSectors16 = 0x13;     // 2 bytes
inline constexpr size_t kFatSize16 = 0x16;          // 2 bytes
inline constexpr size_t kTotalSectors32 = 0x20;     // 4 bytes
inline constexpr size_t kFatSize32 = 0x24;          // 4 bytes
inline constexpr size_t kRootCluster = 0x2C;        // 4 bytes
inline constexpr size_t kTypeText16 = 0x36;         // 8 bytes "FAT12   "/"FAT16   "
inline constexpr size_t kTypeText32 = 0x52;         // 8 bytes "FAT32   "
inline constexpr size_t kSignature = 0x1FE;         // 55h AAh
}  // namespace fat_boot

// The values of a classified boot sector. Everything is 0 for type 7.
struct FatBootInfo {
  int32_t type = kFsNone;             // kFsFat12, kFsFat16, kFsFat32 or kFsNone
  uint8_t sectors_per_cluster = 0;    // 1, 2, 4, ... 128
  uint16_t reserved_sectors = 0;      // the first FAT copy starts here
  uint8_t number_of_fats = 0;         // always 2 for a classified sector
  uint32_t fat_size = 0;              // sectors per FAT copy
  uint32_t total_sectors = 0;         // FAT16: 16-bit field, else the 32-bit one
  uint16_t root_entry_count = 0;      // FAT12/16 fixed root directory entries
  uint32_t root_cluster = 0;          // FAT32 only

  bool IsFat() const { return type == kFsFat12 || type == kFsFat16 || type == kFsFat32; }
  // Sectors of the FAT12/16 fixed root directory (0 for FAT32).
  uint32_t RootDirSectors() const { return uint32_t(root_entry_count) * 32u / kSectorSize; }
  // Offset of the first data sector (cluster 2) from the boot sector.
  uint64_t DataStartOffset() const {
    return uint64_t(reserved_sectors) + uint64_t(number_of_fats) * fat_size + RootDirSectors();
  }
};

// Classifies one 512-byte sector as a FAT12 (0), FAT16 (1) or FAT32 (2) boot
// sector, or none (7), and reads its fields.
FatBootInfo ClassifyFatBootSector(const uint8_t* sector);

// The volume label from the root directory of the FAT volume whose boot
// sector is at `first_sector`; none when there is no label entry, it is empty,
// or a read fails. The walk is bounded by the volume's cluster count, so a
// looping root chain ends.
std::optional<std::u16string> ReadFatVolumeLabel(IStorageDev* device, uint64_t first_sector,
                                                 const FatBootInfo& boot);

}  // namespace cr
