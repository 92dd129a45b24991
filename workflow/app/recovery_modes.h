#pragma once
// The recovery modes up to a finished result tree, shared by the command line
// and the GUI. The front ends choose the place, supply progress callbacks
// and a pump, and tell the user what happened; the runs here never print.
//
//   RecoveryMode::kDeleted:  the tree of one volume read from its boot sector;
//   RecoveryMode::kComplete: the full scan, then the partitions the user ticks;
//   RecoveryMode::kCard:     the full scan, then the partitions that match the
//                            place chosen (BuildRootFileNode).

#include <cstdint>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "engine/partition/partition_table.h"
#include "workflow/pipeline/scan_pipeline.h"
#include "workflow/config/recovery_mode.h"
#include "workflow/pipeline/worker_pump.h"

namespace cr::app {

// Entering a mode: this edition selects every RAW file type, whatever the mode.
void EnterMode(RecoveryMode mode);

// A volume (anything but a whole disk) as the partition entry the modes work
// on: sector 0 to its end, with the file system probed at sector 0.
PartitionInfo ProbedVolumeEntry(IStorageDev* device);

// A volume (anything but a whole disk) as the entry a scan of it chooses
// from: its probed file system and label, no extents.
DeviceEntry ProbedVolumeDeviceEntry(IStorageDev* device);

// Pointers to the entries of a list, in list order.
std::vector<const DeviceEntry*> ListedEntries(const DeviceEntryList& entries);

// The entry of a deleted-files run as the partition record the builders
// take: its kind and label, sector 0 to the end of its device.
PartitionInfo PartitionOfEntry(const DeviceEntry& entry);

enum class ModeStatus {
  kOk,             // the root holds whatever was built (possibly nothing)
  kNotRecognized,  // mode 0: "The file system cannot be recognized."
  kCancelled,      // the user stopped tree building: no result
  kNoRoot,         // "BuildRootFileNode() == null"
  kRefused,        // mode 1: the ticked partitions cannot be built (message)
};

// Mode 0 on one volume: FAT from its boot sector with deleted entries only
// (every entry with `all_entries`), NTFS from its boot sector, exFAT through
// its reader; FAT and NTFS trees keep only deleted and lost files and the
// folders that lead to them. The builder runs on a worker while `pump` is
// called (on this thread when it is empty). A cancel is taken from the
// callback's CheckCancel, which every callback answers.
ModeStatus RunDeletedMode(IStorageDev* device, const PartitionInfo& entry, bool all_entries,
                          IDIRBuildCallback* callback, const WorkerPump& pump,
                          OwnedTree<CFileSystemNode>* root);

// Mode 3 after the scan: the found partitions matching the chosen place
// (`entry` null for a whole disk whose entries, in list order, are
// `listed`), each built under the root, the carved files beside them; with
// `filter_by_type` only files of the selected types are kept.
// `listed` is the whole table unless the user chose some of its places:
// then the found partitions beyond the table are not built (see
// CScanPipeline::ChoosePartitions).
ModeStatus BuildCardResult(CScanPipeline& pipeline, const DeviceEntry* entry,
                           const std::vector<const DeviceEntry*>& listed, bool filter_by_type,
                           OwnedTree<CFileSystemNode>* root, bool whole_table = true);

// Mode 1 after the scan: the ticked found partitions (in list order) under
// the root, no type filter. When the scan found partitions, 1 to 8 must be
// ticked (otherwise kRefused with ChosenPartitionsMessage in `message`);
// when it found none, the carved files alone are built.
ModeStatus BuildCompleteResult(CScanPipeline& pipeline, const SearchedPartitionList& chosen,
                               OwnedTree<CFileSystemNode>* root, std::string* message);

}  // namespace cr::app
