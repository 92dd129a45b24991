/*
 * Runs the quick lost-partition search of a whole disk and opens one find as a tree. The search
 * returns an empty list for anything but a whole disk. Opening looks up the find's kind, then
 * builds the tree from the boot sector on a worker while the pump runs. When the callback reports
 * a cancel, the tree is dropped.
 */
#include "workflow/app/lost_partition_mode.h"

#include "engine/filesystems/file_systems.h"
#include "engine/model/fs_type.h"

namespace cr::app {

bool IsWholeDisk(IStorageDev* device) { return device != nullptr && device->GetDeviceType() == DeviceTypeDisk; }

LostPartitionList RunLostPartitionSearch(IStorageDev* disk, LostPartitionSearchProgress& progress,
                                         const WorkerPump& pump) {
  LostPartitionList found;
  // A null device or a volume gives an empty list without running a search.
  if (!IsWholeDisk(disk)) return found;
  LostPartitionSearcher searcher;
  SearchLostPartitions(disk, searcher, found, progress, pump);
  return found;
}

ModeStatus OpenLostPartition(IStorageDev* disk, const LostPartitionResult& find, IDIRBuildCallback* callback,
                             const WorkerPump& pump, CFileSystemNode** tree) {
  *tree = nullptr;
  const int32_t kind = find.kind;
  const FileSystemModule* fs = FindFileSystem(kind);
  // A kind with no module, or a module with no boot builder, is refused before anything is read.
  if (disk == nullptr || fs == nullptr || fs->build_from_boot == nullptr) return ModeStatus::kNotRecognized;
  // The tree addresses the disk; a reader that mounts at sector 0 reads
  // through the find's window.
  BootBuildRequest request;
  request.device = disk;
  request.first_sector = find.first_sector;
  request.sector_count = find.sector_count;
  request.window = find.device.get();
  request.kind = static_cast<FsKind>(kind);
  // Always true here, so live and deleted entries both appear, unlike mode 0, where the caller
  // decides.
  request.all_entries = true;
  request.callback = callback;
  CFileSystemNode* built = RunWhilePumping<CFileSystemNode*>([&] { return fs->build_from_boot(request); }, pump);
  // Either cancel answer counts; the built tree is disposed so `*tree` stays null and nothing
  // half-built is handed back.
  if (callback != nullptr && (callback->CheckCancel() == kBuildCancelled || callback->IsBuildCancelled() != 0)) {
    DisposeTree(built);
    return ModeStatus::kCancelled;
  }
  *tree = built;
  return ModeStatus::kOk;
}

}  // namespace cr::app
