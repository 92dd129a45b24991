#pragma once
// Partition tables: turns a disk (or an image of one) into the list of its
// partitions. Understood are a master boot record with primary and logical
// partitions (the chain of extended boot records), a GUID partition table
// behind a protective master boot record, and a medium that carries a file
// system in sector 0 with no table at all. Disks with a dynamic-disk marker
// (type 42h) are left to the dynamic-disk reader.
//
// Every partition is probed for a file system (NTFS, FAT12/16/32, exFAT); the
// kind and volume label come from the probe, never from the table's type byte,
// and the file system's own size replaces the table's when it fits on the
// device.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/device/volume_devices.h"
#include "engine/filesystems/file_systems.h"
#include "engine/model/fs_type.h"

namespace cr {

// File-system kind codes of a partition: 0 FAT12, 1 FAT16, 2 FAT32, 3 NTFS,
// 7 none recognised, 8 exFAT.
inline constexpr int32_t kPartitionKindNone = kFsNone;

// The answer of the file-system probe.
struct FileSystemProbeResult {
  int32_t kind = kPartitionKindNone;
  uint64_t size = 0;     // the file system's own length in sectors
  std::u16string label;  // at most kMaxLabel characters
  static constexpr size_t kMaxLabel = 127;
};

// One partition found in a table. Owns its window onto the analysed device,
// which must outlive it.
struct PartitionInfo {
  uint64_t first_sector = 0;    // on the analysed device
  uint64_t sector_count = 0;
  std::u16string volume_label;  // empty when none; at most kMaxLabel characters
  std::string drive_letter;     // its mount point, set when the system has mounted it
  int32_t fs_kind = kPartitionKindNone;
  std::unique_ptr<CPartitionDevice> device;
  static constexpr size_t kMaxLabel = 99;
};

// Partitions in discovery order.
using PartitionList = std::vector<std::unique_ptr<PartitionInfo>>;

// Holds no state. Every operation appends to the list it is given and returns
// the number of entries in that list afterwards.
class CPartitionTableAnalyze {
 public:
  // Nothing for a dynamic disk, else the GUID partition table when sector 0 is
  // a protective record, else the master boot record.
  static int32_t AnalyzePartitionTable(IStorageDev* device, PartitionList& list);
  // One of the four entries of sector 0 has type 42h (signature not needed).
  static bool IsDynamicDisk(IStorageDev* device);
  // Sector 0 carries the 55h AAh signature and entry 1 has type EEh.
  static bool IsGptProtective(IStorageDev* device);
  static int32_t ReadGptPartitions(IStorageDev* device, PartitionList& list);
  static int32_t ReadMbrPartitions(IStorageDev* device, PartitionList& list);
  // Each registered file system in the table's order (NTFS, then FAT, then
  // exFAT) at `first_sector`; false (result untouched) when none is
  // recognised or the sectors cannot be read.
  static bool ProbeFileSystem(FileSystemProbeResult& result, IStorageDev* device,
                              uint64_t first_sector);

  // Chains of extended boot records stop after this many records.
  static constexpr size_t kMaxExtendedBootRecords = 16384;
};

// The name of a known GPT partition type (the 16 bytes as stored on disk), or
// null when the type is not one that is listed.
const char* FindGptPartitionType(const uint8_t* type_guid);

// Upper-case 8-4-4-4-12 text of a GUID as stored on disk (first three groups
// little endian).
std::string GuidToText(const uint8_t* guid);

// FileSystemKindName (the short name of a kind) is declared with the table in
// engine/filesystems/file_systems.h.

}  // namespace cr
