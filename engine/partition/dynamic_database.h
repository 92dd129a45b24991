#pragma once
// The database of Windows dynamic disks (the Logical Disk Manager database).
// Every disk of a disk group carries the whole database: a private header
// ("PRIVHEAD": the disk's GUID, the group's name, where the data area and the
// database start) and, in a 1 MiB area, records ("VBLK") of volumes,
// components, partitions and disks. ReadDynamicVolumes reads it from each
// disk, links the records, finds the disks behind each partition and builds
// one volume device (engine/device/dynamic_volume.h) per volume; a volume
// found again on another disk of its group is dropped.
//
// Everything read from a disk is bounded: the area is at most 2048 sectors,
// a record is never longer than its fragments carry, every field is checked
// against the record's length, records are looked up by index (repeated ids
// cost no more than others), and sums of on-disk numbers are checked.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/disk_dev.h"
#include "engine/device/dynamic_volume.h"
#include "engine/device/storage_dev.h"
#include "engine/model/fs_type.h"

namespace cr {

// What a built volume gives the device list.
struct DynamicVolumeRecord {
  uint64_t size = 0;            // sectors, the device's count
  std::u16string layout_name;   // "SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5", "UNKNOWN"
  int32_t fs_kind = kFsNone;    // file-system kind code
  std::u16string label;         // at most kMaxLabel characters
  std::string mount_point;      // where the system mounted it; empty when not
  std::unique_ptr<IDynamicDevice> device;
  std::string name;             // the volume's name ("Volume1")
  std::string guid;             // the volume's GUID, lower-case 8-4-4-4-12 text
  std::string group;            // the disk group's name
  static constexpr size_t kMaxLabel = 99;
};
using DynamicVolumeList = std::vector<std::unique_ptr<DynamicVolumeRecord>>;

// A volume of the database that could not be built, with the disks it lacks.
struct UnbuiltDynamicVolume {
  std::string name;
  std::string guid;
  std::string layout_name;
  std::vector<std::string> missing_disks;  // GUID texts of absent member disks
};

// Looks for the private header in the disk's last sector, then sector 6,
// then sector 2081; the first that reads and starts with "PRIVHEAD" is
// copied into `header` (512 bytes).
bool FindPrivateHeader(IStorageDev* disk, uint8_t* header);

// A dynamic disk: its first GPT entry is named "LDM metadata partition", or
// one of the four entries of its master boot record has type 42h.
bool IsLdmDisk(IStorageDev* device);

// Builds the volumes of every dynamic disk of `disks` into `records`
// (appended); returns the number of records appended. Volumes that are
// described but cannot be built (members missing) go to `unbuilt` when
// given, once each.
int32_t ReadDynamicVolumes(const std::vector<IStorageDev*>& disks, DynamicVolumeList& records,
                           std::vector<UnbuiltDynamicVolume>* unbuilt = nullptr);
int32_t ReadDynamicVolumes(const DiskList& disks, DynamicVolumeList& records,
                           std::vector<UnbuiltDynamicVolume>* unbuilt = nullptr);

// File-system kind of a partition type id: 01h, 11h FAT12; 04h, 06h, 0Eh,
// 14h, 16h, 1Eh FAT16; 0Bh, 0Ch, 1Bh FAT32; 07h, 17h NTFS; else 7.
int32_t FileSystemKindOfPartitionType(uint8_t type);

// Sectors of the database area read from each disk, at most.
inline constexpr uint64_t kLdmDatabaseSectors = 2048;

}  // namespace cr
