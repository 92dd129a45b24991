#pragma once
// Mode 2 (lost partitions), shared by the command line and the GUI: the
// quick search of a whole disk and the opening of one find. When the search
// finds nothing the front ends go on with the full scan of mode 1.

#include <cstdint>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/lost_partition_search.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/pipeline/worker_pump.h"

namespace cr::app {

// "Please select the disk you want to recover.": mode 2 needs a whole disk.
inline constexpr char kSelectDiskText[] = "Please select the disk you want to recover.";
// The dialog shown when the quick search found nothing.
inline constexpr char kPreparingFullScanTitle[] = "Preparing Full Scan";
inline constexpr char kPreparingFullScanText[] =
    "Preparing \"Full Scan\" as no partition is found after the \"Quick Scan\".";

// Mode 2 searches whole disks (and images of them) only.
bool IsWholeDisk(IStorageDev* device);

// The quick search of `disk`: the finds its partition table does not list, in
// the order found. The search runs on a worker while `pump` is called (here
// when it is empty); `progress` shows it and carries the user's cancel, after
// which the finds so far are returned.
LostPartitionList RunLostPartitionSearch(IStorageDev* disk, LostPartitionSearchProgress& progress,
                                         const WorkerPump& pump);

// Opens one find with every entry, live and deleted: FAT from its boot
// sector (the flag word and the FAT-copy settings), NTFS from its boot
// sector, exFAT through its reader. The tree addresses `disk` (the find's
// first sector is the partition start), so one device serves every find.
// kNotRecognized for another kind, kCancelled when the user stopped the
// build; `*tree` is null when nothing could be read.
ModeStatus OpenLostPartition(IStorageDev* disk, const LostPartitionResult& find, IDIRBuildCallback* callback,
                             const WorkerPump& pump, CFileSystemNode** tree);

}  // namespace cr::app
