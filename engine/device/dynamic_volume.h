#pragma once
// Volumes of Windows dynamic disks. A volume may be spread over areas
// ("members") of several disks; each class here reads one layout as a single
// run of sectors:
//   CSimpleVolumeDevice   one area
//   CSpannedVolumeDevice  areas one after the other
//   CStripedVolumeDevice  areas interleaved in stripes of 128 sectors
//   CRaid5VolumeDevice    stripes with rotating parity; one missing area is
//                         rebuilt from the others
//   CMirrorVolumeDevice   two plexes holding the same data
// Which volumes exist comes from the dynamic-disk database
// (engine/partition/dynamic_database.h).
//
// Every member read is placed inside its area: a piece whose place in the
// column or span does not lie wholly inside the member's
// [volume offset, volume offset + size) ends the read with false, and every
// sum of on-disk numbers is checked for overflow.
//
// Reads keep no state between calls, so several threads may read one volume
// at once (the pipeline's read-ahead does) as long as the member disks allow
// it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr {

// Layout codes of a dynamic volume.
enum DynamicLayout : int32_t {
  LayoutSimple = 2,
  LayoutMirror = 3,
  LayoutSpanned = 4,
  LayoutStriped = 5,
  LayoutRaid5 = 6,
};

// "SIMPLE", "MIRROR", "SPANNED", "STRIPPED", "RAID5", else "UNKNOWN".
const char* DynamicLayoutName(int32_t layout);

// What every volume device knows about itself.
struct VolumeDescription {
  std::string group_name;   // at most kMaxGroupName characters
  std::string volume_name;  // at most kMaxVolumeName characters
  int32_t fs_kind = 7;      // file-system kind code (7: none recognised)
  uint64_t size = 0;        // sectors
  static constexpr size_t kMaxGroupName = 31;
  static constexpr size_t kMaxVolumeName = 127;
};

// One disk area of a volume.
struct DynamicMember {
  int32_t partition_index = 0;
  std::string disk_id;         // the disk's GUID text, at most 64 characters
  uint64_t disk_start = 0;     // absolute sector on the member disk
  uint64_t volume_offset = 0;  // where the area lies in its column or span
  uint64_t size = 0;           // sectors
  IStorageDev* disk = nullptr;  // not owned; null when the disk is absent

  bool operator==(const DynamicMember&) const = default;
};

class IDynamicDevice : public IStorageDev {
 public:
  int32_t GetDeviceType() override { return DeviceTypeDynamic; }
  // Same layout, and every member of this volume has an identical member
  // (size, disk start, volume offset, disk, disk identifier) in the other.
  virtual bool IsSameVolume(IDynamicDevice* other) = 0;
  virtual int32_t GetVolumeLayout() = 0;
  virtual int32_t GetFileSystemType() = 0;
  // Appends the member pointers (owned by the volume); a mirror gives its
  // first plex's members, then its second's.
  virtual void GetMembers(std::vector<DynamicMember*>& out) = 0;
  // Where the system has mounted the volume: the mount point of the
  // device-mapper device "ldm_vol_<group>_<volume>" (the name ldmtool gives
  // it); empty when it is not mounted.
  virtual std::string GetDriveLetter() = 0;

  virtual const VolumeDescription& Description() const = 0;
};

// Creation. Each returns null when the members do not qualify; the volume
// copies the members it is given. `layout` is the code the volume answers
// (a mirror's plexes are created with LayoutMirror).
//
// In a plex (`plex` true) a missing member or a failed member read fails the
// read, so that the mirror takes the other plex; a volume of its own reads
// zeros for a missing member and goes on.

// Exactly one member with a disk.
std::unique_ptr<IDynamicDevice> CreateSimpleVolume(int32_t layout, const VolumeDescription& description,
                                                   const std::vector<DynamicMember>& members,
                                                   bool plex = false);
// At least one member with a disk. Members in ascending volume offset.
std::unique_ptr<IDynamicDevice> CreateSpannedVolume(int32_t layout, const VolumeDescription& description,
                                                    const std::vector<DynamicMember>& members,
                                                    bool plex = false);
// At least one member with a disk. Members are the columns, in order.
std::unique_ptr<IDynamicDevice> CreateStripedVolume(int32_t layout, const VolumeDescription& description,
                                                    const std::vector<DynamicMember>& members,
                                                    bool plex = false);
// At least two columns, and every member or all but one with a disk.
std::unique_ptr<IDynamicDevice> CreateRaid5Volume(int32_t layout, const VolumeDescription& description,
                                                  const std::vector<DynamicMember>& members);
// At least one plex.
std::unique_ptr<IDynamicDevice> CreateMirrorVolume(int32_t layout, const VolumeDescription& description,
                                                   std::unique_ptr<IDynamicDevice> plex1,
                                                   std::unique_ptr<IDynamicDevice> plex2);

// Sectors per stripe unit of striped and RAID-5 volumes (64 KiB).
inline constexpr uint64_t kDynamicStripeSectors = 128;
// Sectors a mirror asks of its plexes at a time.
inline constexpr uint64_t kMirrorChunkSectors = 63;

}  // namespace cr
