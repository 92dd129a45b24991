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

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/disk_dev.h"
#include "engine/device/storage_dev.h"
#include "engine/partition/partition_table.h"
#include "workflow/config/recovery_mode.h"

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
  std::string volume_name;              // a dynamic volume's name in its group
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

// The partitions of every disk in list order, then the dynamic volumes (of
// at most 2 TiB) of the whole list, unsorted and without floppy drives: the
// order in which the command line's "partitions" lists and numbers them.
// Mount points are filled in as BuildDeviceList does.
void ListDiskEntries(const std::vector<IStorageDev*>& disks, DeviceEntryList& entries);
void ListDiskEntries(const DiskList& disks, DeviceEntryList& entries);

// Whether `entry` holds a whole volume contiguously on `disk` (a partition
// of it, a simple volume or a mirror plex there): its extent on that disk,
// or null.
const DeviceExtent* WholeExtentOnDisk(const DeviceEntry& entry, IStorageDev* disk);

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

// What a scan reads, as the saver compares it with a destination: sectors
// [first, first + count) (count 0: to its end) of the disk, partition or
// image opened from `path`.
struct SourceExtent {
  std::string path;
  uint64_t first = 0;
  uint64_t count = 0;
};
using SourceExtents = std::vector<SourceExtent>;

// The extents a device reads: a disk, image or volume by its path; a
// partition window as its part of the parent; a dynamic volume as its
// members' areas (missing members left out). Caches, buffers and anything
// else give none.
SourceExtents SourceExtentsOfDevice(IStorageDev* device);
// The extents of a listed entry (a floppy, which has none, by its device).
SourceExtents SourceExtentsOfEntry(const DeviceEntry& entry);

// What a save must keep away from, by the scan mode: in the lost-partition
// mode, and in the card mode when no entry was chosen, the scanned device
// itself, a partition window standing for its whole parent disk; otherwise
// the chosen entry's extents (the device's when no entry was chosen).
SourceExtents ScannedSourceExtents(IStorageDev* source, RecoveryMode mode, const DeviceEntry* entry);

// The block device behind a source extent's path: its device number when it
// is a block device, or, for a file at dev/NAME below `root` whose NAME sysfs
// there lists, sysfs's number (fake trees); 0 for an image file, which is a
// copy: nothing is ever saved "on" it.
dev_t SourceBlockDevice(const std::string& path, const std::filesystem::path& root = "/");

// True when the block device `destination` (a partition, disk or stacked
// device) shares sectors of a disk with an extent of the source, through
// sysfs below `root`. 0 (tmpfs, network) is never on the source.
bool IsDeviceOnSource(const SourceExtents& source, dev_t destination,
                      const std::filesystem::path& root = "/");

// True when the file system holding `destination` (or its nearest existing
// folder) lies on the source. Anything that cannot be found out, and any
// exception, counts as not on the source. `root` is where sysfs, /dev and
// mountinfo are read (the saver's own root, "/" unless a test says
// otherwise).
bool IsPathOnSource(const SourceExtents& source, const std::filesystem::path& destination,
                    const std::filesystem::path& root = "/");
bool IsPathOnSource(IStorageDev* source, const std::filesystem::path& destination, RecoveryMode mode,
                    const DeviceEntry* entry, const std::filesystem::path& root = "/");

// Whether two devices are the same disk: one object, or one device or file
// opened twice.
bool IsSameDisk(IStorageDev* a, IStorageDev* b);

// The media type of floppy drive `letter` (A or B: dev/fd0, dev/fd1 under
// the system root): the code of its format (2 for 1.44 MB, 5 for 720 KB,
// ...) from the drive's parameters or an image's size; 0 when there is no
// such drive or its format is not a floppy format.
int32_t FloppyMediaType(char letter);

}  // namespace cr
