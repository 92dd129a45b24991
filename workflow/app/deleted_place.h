#pragma once
// Which place the deleted-files mode reads, for both front ends: the place
// the user chose (a partition row, --partition N), a volume opened as such
// (a partition's block device, a dynamic volume), or the only place a chosen
// disk lists. A disk that lists several places needs one chosen; a disk that
// lists none is read as one volume from its sector 0 (a file system that
// fills the whole disk). A place whose file system the mode cannot read
// from its boot sector is not recognized.

#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/partition/device_list.h"
#include "engine/partition/partition_table.h"

namespace cr::app {

enum class DeletedPlaceStatus {
  kOk,               // `device` and `partition` are what the mode reads
  kSelectPartition,  // "Please select a partition to recover."
  kNotRecognized,    // "The file system cannot be recognized."
};

struct DeletedPlace {
  DeletedPlaceStatus status = DeletedPlaceStatus::kSelectPartition;
  IStorageDev* device = nullptr;       // what the tree is read from
  PartitionInfo partition;             // its kind and label, sector 0 to its end
  const DeviceEntry* entry = nullptr;  // the listed place it is; null for a probed volume
};

// `device` is what the user chose: a whole disk or a volume. `chosen` is
// the listed place the user picked, or null; `places` the listed places
// the choice is made among when none was picked (a disk's places, or those
// the user named).
DeletedPlace ChooseDeletedPlace(IStorageDev* device, const DeviceEntry* chosen,
                                const std::vector<const DeviceEntry*>& places);

// The entries of `entries` that lie on `disk` (a partition of it, a dynamic
// volume with a member there), in list order.
std::vector<const DeviceEntry*> EntriesOnDisk(const DeviceEntryList& entries,
                                              const IStorageDev* disk);

}  // namespace cr::app
