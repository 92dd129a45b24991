#pragma once
// exFAT as a registered file system: its descriptor for the table in
// engine/filesystems, and its probe for the lost-partition search.

#include "workflow/scan/file_system_module.h"
#include "workflow/scan/partition_probe.h"

namespace cr {

const FileSystemModule& ExfatFileSystemModule();

// An exFAT boot region that mounts (checksum, FAT, root directory).
class CPartitionExfatSearchController : public CPartitionProbeBase {
 public:
  bool ProbeSector(const uint8_t* sector, uint64_t position, LostPartitionResult* result) override;
};

}  // namespace cr
