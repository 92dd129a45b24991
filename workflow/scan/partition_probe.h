#pragma once
// What the lost-partition search asks of a file system: a probe that is
// shown one sector at a candidate position and tells whether a volume of its
// kind starts there, and the record of such a find. Every file system
// supplies its probe through its module (workflow/scan/file_system_module.h);
// the search itself is in engine/partition/lost_partition_search.h.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/device/volume_devices.h"
#include "engine/model/fs_type.h"

namespace cr {

// One found partition. The window onto the disk is owned by the record.
struct LostPartitionResult {
  static constexpr size_t kMaxLabel = 100;
  static constexpr int32_t kKindNone = kFsNone;

  uint64_t first_sector = 0;
  uint64_t sector_count = 0;
  int32_t kind = kKindNone;  // 0 FAT12, 1 FAT16, 2 FAT32, 3 NTFS, 8 exFAT
  std::u16string label;
  std::unique_ptr<CPartitionDevice> device;

  void Clear() { *this = LostPartitionResult{}; }
};

using LostPartitionList = std::vector<std::unique_ptr<LostPartitionResult>>;

// A boot-sector probe.
class IPartitionFileSystemSearchController {
 public:
  virtual ~IPartitionFileSystemSearchController() = default;
  virtual void SetDevice(IStorageDev* device) = 0;
  virtual void BeginProbing() {}
  virtual void EndProbing() {}
  // `sector` holds the 512 bytes at `position`. True when a volume starts
  // there; `result` is then filled.
  virtual bool ProbeSector(const uint8_t* sector, uint64_t position, LostPartitionResult* result) = 0;
};

class CPartitionProbeBase : public IPartitionFileSystemSearchController {
 public:
  void SetDevice(IStorageDev* device) override;

 protected:
  IStorageDev* device_ = nullptr;
  uint64_t device_sectors_ = 0;
};

// A find's length: what its boot sector claims, cut at the device's end;
// the rest of the device when the boot sector claims 0.
inline uint64_t FitLostPartitionCount(uint64_t claimed, uint64_t position, uint64_t device_sectors) {
  const uint64_t room = position < device_sectors ? device_sectors - position : 0;
  return (claimed == 0 || claimed > room) ? room : claimed;
}

// Fills a find: its bounds, kind and label (cut to kMaxLabel) and a window
// onto `device` that the record owns.
void FillLostPartition(LostPartitionResult* result, IStorageDev* device, uint64_t position, uint64_t count,
                       int32_t kind, std::u16string label);

}  // namespace cr
