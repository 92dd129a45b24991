#pragma once
// FAT12/16/32 as a registered file system: its descriptor for the table in
// engine/filesystems, and its probe for the lost-partition search.

#include "workflow/scan/file_system_module.h"
#include "workflow/scan/partition_probe.h"

namespace cr {

const FileSystemModule& FatFileSystemModule();

// A FAT12/16/32 boot sector followed, at its reserved-sector count, by a FAT
// that begins with the media and end-of-chain entries.
class CPartitionFATSearchController : public CPartitionProbeBase {
 public:
  bool ProbeSector(const uint8_t* sector, uint64_t position, LostPartitionResult* result) override;
};

}  // namespace cr
