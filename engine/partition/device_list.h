#pragma once
// The places a user can choose to recover from: one entry per partition of
// every disk, one per dynamic-disk volume, one per floppy drive, each with
// the mount point the system gave it (Linux has no drive letters: where the
// other platform shows a letter, this list carries the mount point), its
// file-system kind and label, where on which disks its data lies, and a
// short description of its disk or disks.
//
// Mount points come from sysfs (a disk's partitions: their start sector,
// number and device number) and mountinfo, both read under the system root
// (platform/sysfs.h), so tests can give a fake tree.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/disk_dev.h"
#include "engine/device/storage_dev.h"
#include "engine/partition/partition_table.h"

namespace cr {

// Where a part of an entry's data lies: sectors [first, first + count) of a
// disk of the disk list.
struct DeviceExtent {
  uint64_t first = 0;
  uint64_t count = 0;
  IStorageDev* disk = nullptr;  // not owned; null for a free extent
};

struct DeviceEntry {
  std::unique_ptr<IStorageDev> device;  // what a scan reads; owned
  int32_t dynamic = 0;                  // 1 for a dynamic-disk volume
  int32_t fs_kind = kPartitionKindNone;
  std::string drive_letter;             // the mount point; empty when not mounted
  std::u16string label;                 // at most kMaxLabel characters
  uint8_t floppy = 0;                   // 1 for the floppy drives A and B
  std::array<DeviceExtent, 32> extents{};
  std::string description;              // at most kMaxDescription characters
  uint8_t usb = 0;                      // the partition's disk is on USB
  int32_t partition_number = 0;         // a partition's place in its disk's table, from 1
  static constexpr size_t kMaxLabel = 127;
  static constexpr size_t kMaxDescription = 1023;
};
using DeviceEntryList = std::vector<DeviceEntry>;

// (first sector, partition number) pairs: how the system numbers a disk's
// partitions.
using PartitionLayoutMap = std::vector<std::pair<uint64_t, uint32_t>>;

// Fills `entries` (appended) from the disks: partitions of every disk in
// list order, then dynamic volumes (those of at most 2 TiB), then floppy
// drives; finally sorted by mount point (byte order, stable) with the
// unmounted entries last in the order they were found. The disk list must
// outlive the entries.
void BuildDeviceList(const DiskList& disks, DeviceEntryList& entries);
void BuildDeviceList(const std::vector<IStorageDev*>& disks, DeviceEntryList& entries);

// Writes the mount point into every partition the system has mounted
// (partitions matched by start sector through ReadDriveLayout; when several
// mounts name one partition, the last in mountinfo wins). False when the
// disk is not one the system lists (an image) or its layout cannot be read.
bool MapDriveLetters(IStorageDev* disk, PartitionList& partitions);

// "VENDOR PRODUCT BUS" of a disk (ATA disks without the bus name; a vendor
// that begins with "(" is left out), at most 49 characters; an image is
// described by its file name.
std::string DescribeDisk(IStorageDev* disk);

// The disk's partitions as sysfs numbers them.
bool ReadDriveLayout(IStorageDev* disk, PartitionLayoutMap& layout);

// The first entry mounted at `letter` (a mount point), or null.
DeviceEntry* FindEntryByLetter(const std::string& letter, DeviceEntryList& entries);

// True when an extent of each lies on the same disk and their sector ranges
// intersect. Only the extents before the first free one count. Two disks
// are the same when they are one object or open one device or file.
bool EntriesOverlap(const DeviceEntry& a, const DeviceEntry& b);

// The entry's own mount point is `letter`; without one, an entry mounted at
// `letter` shares sectors with it.
bool IsEntryOnLetter(const DeviceEntry& entry, const std::string& letter, const DeviceEntryList& entries);

// A whole disk (type 0) on which the entry mounted at `letter` has data.
bool IsDiskOnLetter(IStorageDev* device, const std::string& letter, const DeviceEntryList& entries);

// Whether two devices are the same disk: one object, or one device or file
// opened twice.
bool IsSameDisk(IStorageDev* a, IStorageDev* b);

// The media type of floppy drive `letter` (A or B: dev/fd0, dev/fd1 under
// the system root): the code of its format (2 for 1.44 MB, 5 for 720 KB,
// ...) from the drive's parameters or an image's size; 0 when there is no
// such drive or its format is not a floppy format.
int32_t FloppyMediaType(char letter);

}  // namespace cr
