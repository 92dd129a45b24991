#pragma once
// NTFS as a registered file system: its descriptor for the table in
// engine/filesystems, and its probe for the lost-partition search.

#include "workflow/scan/file_system_module.h"
#include "workflow/scan/partition_probe.h"

namespace cr {

const FileSystemModule& NtfsFileSystemModule();

// An NTFS boot sector that is not the backup copy at the end of a volume and
// whose first four MFT records ($MFT, $MFTMirr, $LogFile, $Volume) are intact
// in the MFT or its mirror. Only 1024-byte records are understood.
class CPartitionNTFSSearchController : public CPartitionProbeBase {
 public:
  bool ProbeSector(const uint8_t* sector, uint64_t position, LostPartitionResult* result) override;
};

}  // namespace cr
