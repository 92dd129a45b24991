#pragma once
// The on-disk structures of a FAT volume: the boot sector (its fields, the
// classifier that tells FAT12, FAT16 and FAT32 apart, the volume-label reader
// used by every probe) and the 32-byte directory entry (field access, the
// validity rules every FAT reader applies, short-name decoding and the
// directory-sector detector).

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "support/byte_order.h"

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
  int32_t type = kFsNone;           // kFsFat12, kFsFat16, kFsFat32 or kFsNone
  uint8_t sectors_per_cluster = 0;  // 1, 2, 4, ... 128
  uint16_t reserved_sectors = 0;    // the first FAT copy starts here
  uint8_t number_of_fats = 0;       // always 2 for a classified sector
  uint32_t fat_size = 0;            // sectors per FAT copy
  uint32_t total_sectors = 0;       // FAT16: 16-bit field, else the 32-bit one
  uint16_t root_entry_count = 0;    // FAT12/16 fixed root directory entries
  uint32_t root_cluster = 0;        // FAT32 only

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

// --- Directory entries ---
inline constexpr size_t kFatEntrySize = 32;
inline constexpr uint8_t kFatDeletedMark = 0xE5;
inline constexpr uint8_t kFatAttrReadOnly = 0x01;
inline constexpr uint8_t kFatAttrHidden = 0x02;
inline constexpr uint8_t kFatAttrSystem = 0x04;
inline constexpr uint8_t kFatAttrVolumeLabel = 0x08;
inline constexpr uint8_t kFatAttrFolder = 0x10;
inline constexpr uint8_t kFatAttrArchive = 0x20;
inline constexpr uint8_t kFatAttrLongName = 0x0F;

// Read-only view of one 32-byte entry.
struct FatDirEntry {
  const uint8_t* p;

  uint8_t Attributes() const { return p[0x0B]; }
  bool IsLongName() const { return p[0x0B] == kFatAttrLongName; }
  bool IsFolder() const { return (p[0x0B] & kFatAttrFolder) != 0; }
  bool IsVolumeLabel() const { return p[0x0B] == kFatAttrVolumeLabel; }
  bool IsDeleted() const { return p[0] == kFatDeletedMark; }
  bool IsEndMark() const { return p[0] == 0; }
  uint16_t CreationTime() const { return ReadLe16(p + 0x0E); }
  uint16_t CreationDate() const { return ReadLe16(p + 0x10); }
  uint16_t AccessDate() const { return ReadLe16(p + 0x12); }
  uint16_t ClusterHigh() const { return ReadLe16(p + 0x14); }
  uint16_t WriteTime() const { return ReadLe16(p + 0x16); }
  uint16_t WriteDate() const { return ReadLe16(p + 0x18); }
  uint16_t ClusterLow() const { return ReadLe16(p + 0x1A); }
  uint32_t Size() const { return ReadLe32(p + 0x1C); }
  // High word x 65536 + low word, for every FAT type.
  uint32_t FirstCluster() const { return (uint32_t(ClusterHigh()) << 16) | ClusterLow(); }
  // The "." entry: name exactly "." padded with blanks, folder attribute.
  bool IsDotEntry() const { return IsFolder() && std::memcmp(p, ".          ", 11) == 0; }
  // The ".." entry likewise.
  bool IsDotDotEntry() const { return IsFolder() && std::memcmp(p, "..         ", 11) == 0; }
};

// The date and time checks of IsValidEntry; by default taken from the scan
// settings (CheckEntryDates, CheckEntryTimes).
struct FatEntryChecks {
  bool check_dates = true;
  bool check_times = true;
};
FatEntryChecks FatEntryChecksFromSettings();

// The validity test of a 32-byte entry. `strict` adds the size/cluster
// consistency rules used when detecting directory sectors. A long-name entry
// is always valid; an all-zero entry never is.
bool IsValidEntry(const uint8_t* entry, bool strict, const FatEntryChecks& checks);
bool IsValidEntry(const uint8_t* entry, bool strict);  // checks from the settings

// The 8.3 name of a short entry: trailing blanks removed, a first byte E5h
// shown as '#', "NAME.EXT" (files; the name alone when the extension is
// empty) or "NAMEEXT" (label form), decoded from code page 437, at most 12
// characters.
std::u16string ShortName(const uint8_t* entry, bool label_form);

// Code page 437 to UTF-16 for one byte; control bytes (below 20h) give '_'.
char16_t Cp437ToUtf16(uint8_t byte);

// What a sector looks like as part of a directory.
struct DirectorySectorInfo {
  int32_t kind = 0;              // 0 not a directory, 1 part of one, 2 its first sector
  uint32_t entry_count = 0;      // counted entries (not ".", "..", long names)
  uint32_t own_cluster = 0;      // from the "." entry (kind 2)
  uint32_t parent_cluster = 0;   // from the ".." entry (kind 2)
  uint32_t highest_cluster = 0;  // highest first cluster seen
};

DirectorySectorInfo DetectDirectorySector(const uint8_t* sector, const FatEntryChecks& checks);
DirectorySectorInfo DetectDirectorySector(const uint8_t* sector);  // checks from the settings

}  // namespace cr
