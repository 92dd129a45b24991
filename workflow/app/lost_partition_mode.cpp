#include "workflow/app/lost_partition_mode.h"

#include "engine/exfat/exfat_volume.h"
#include "engine/fat/fat_rebuild.h"
#include "engine/model/fs_type.h"
#include "engine/ntfs/ntfs_rebuild.h"

namespace cr::app {

bool IsWholeDisk(IStorageDev* device) { return device != nullptr && device->GetDeviceType() == DeviceTypeDisk; }

LostPartitionList RunLostPartitionSearch(IStorageDev* disk, LostPartitionSearchProgress& progress,
                                         const WorkerPump& pump) {
  LostPartitionList found;
  if (!IsWholeDisk(disk)) return found;
  LostPartitionSearcher searcher;
  SearchLostPartitions(disk, searcher, found, progress, pump);
  return found;
}

ModeStatus OpenLostPartition(IStorageDev* disk, const LostPartitionResult& find, IDIRBuildCallback* callback,
                             const WorkerPump& pump, CFileSystemNode** tree) {
  *tree = nullptr;
  const int32_t kind = find.kind;
  const bool fat = kind == kFsFat12 || kind == kFsFat16 || kind == kFsFat32;
  if (disk == nullptr || (!fat && kind != kFsNtfs && kind != kFsExFat)) return ModeStatus::kNotRecognized;
  const uint64_t start = find.first_sector;
  CFileSystemNode* built = nullptr;
  if (fat) {
    const CFATSearchedPartitionInfo record = MakeFatBootBuildRecord(kind, start);
    built = RunWhilePumping<CFileSystemNode*>(
        [&] { return BuildFatTreeFromBootSector(callback, record, disk, true); }, pump);
  } else if (kind == kFsNtfs) {
    built = RunWhilePumping<CFileSystemNode*>([&] { return BuildTreeFromBootSector(disk, start, callback); }, pump);
  } else {
    // The exFAT reader mounts at sector 0: it reads through the find's
    // window and moves the tree's origin onto the disk.
    ExfatBuildOptions options;
    options.all_entries = true;
    options.origin_offset = start;
    IStorageDev* window = find.device.get();
    CPartitionDevice fallback(disk, start, find.sector_count);
    if (window == nullptr) window = &fallback;
    built = RunWhilePumping<CFileSystemNode*>([&] { return BuildExfatTree(window, callback, options); }, pump);
  }
  if (callback != nullptr && (callback->CheckCancel() == kBuildCancelled || callback->IsBuildCancelled() != 0)) {
    DisposeTree(built);
    return ModeStatus::kCancelled;
  }
  *tree = built;
  return ModeStatus::kOk;
}

}  // namespace cr::app
