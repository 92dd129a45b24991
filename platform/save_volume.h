#pragma once
// What saving needs to know about the place files are written to: the volume
// under a destination folder (free and total space, file-system kind) and
// whether that volume sits on the block device being scanned.
//
// Volume information comes from statvfs and statfs; the file-system kind of
// a FUSE mount and the backing device of file systems without a block device
// number of their own (btrfs) come from mountinfo. Block devices are compared
// through sysfs. Both are read below a root folder that tests replace with a
// fake tree.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cr::platform {

// File-system codes of a destination volume (the same codes as partitions).
inline constexpr int32_t kDestFsFat12 = 0;
inline constexpr int32_t kDestFsFat16 = 1;
inline constexpr int32_t kDestFsFat32 = 2;
inline constexpr int32_t kDestFsNtfs = 3;
inline constexpr int32_t kDestFsOther = 7;
inline constexpr int32_t kDestFsExFat = 8;

struct DestinationVolume {
  bool ok = false;           // the volume answered
  int error = 0;             // errno of the failed query when !ok
  uint64_t free_bytes = 0;   // bytes this process may still write
  uint64_t total_bytes = 0;
  // "NTFS", "FAT12", "FAT16", "FAT32", "exFAT" for those kinds; otherwise the
  // kernel's name of the file system ("ext4", "tmpfs", ...) or empty.
  std::string fs_name;
  int32_t fs_code = kDestFsOther;  // FileSystemCodeFromName(fs_name)
};

// Codes from a volume's file-system name, compared case-insensitively as a
// prefix: "NTFS" 3, "FAT12" 0, "FAT16" 1, "FAT32" 2, "exFAT" 8, else 7.
int32_t FileSystemCodeFromName(const std::string& name);

// The file-system name for a statfs magic number. `mount_type` is the type
// field of mountinfo (used for FUSE mounts, which all share one magic);
// `clusters` the cluster count a FAT volume reports (statvfs f_blocks),
// which tells FAT12, FAT16 and FAT32 apart.
std::string FileSystemNameFromMagic(uint64_t magic, const std::string& mount_type,
                                    uint64_t clusters);

// The nearest folder at or above `path` (made absolute) that exists; empty
// when none does.
std::filesystem::path NearestExistingFolder(const std::filesystem::path& path);

// Volume information of the file system that holds `path` (or, when `path`
// does not exist yet, its nearest existing folder). `root` is where
// /proc/self/mountinfo is read from.
DestinationVolume QueryDestinationVolume(const std::filesystem::path& path,
                                         const std::filesystem::path& root = "/");

// One range of sectors on a whole disk: a partition, the whole disk, or
// what a stacked device (device mapper, md) is built on.
struct DiskRange {
  std::string disk;      // the whole disk's name in sysfs ("sdb", "mmcblk0")
  uint64_t first = 0;    // first sector (512 bytes) on that disk
  uint64_t count = 0;    // sectors; 0 when sysfs does not tell
};

// Where the block device `dev` lies, through sysfs below `root`: its own
// range, and for a stacked device the ranges of the devices below it (at
// most a few levels deep). Empty when `dev` is not a known block device.
std::vector<DiskRange> ResolveDiskRanges(dev_t dev,
                                         const std::filesystem::path& root = "/");

// The block device that holds the file system of a folder: st_dev when sysfs
// knows it as a block device, otherwise the device that mountinfo names as
// the mount's source. 0 when there is none (tmpfs, network file systems).
dev_t BackingBlockDevice(dev_t st_dev, const std::filesystem::path& folder,
                         const std::filesystem::path& root = "/");

// True when a range of the destination device overlaps the scanned part of
// the source device: sectors [first, first + count) of `source` (count 0:
// all of it).
bool DeviceRangesOverlap(dev_t destination, dev_t source, uint64_t first,
                         uint64_t count, const std::filesystem::path& root = "/");

// The mount point of block device major:minor from mountinfo below `root`
// (the last mount of it wins); empty when it is not mounted.
std::string MountPointOfBlockDevice(unsigned major, unsigned minor,
                                    const std::filesystem::path& root = "/");

}  // namespace cr::platform
