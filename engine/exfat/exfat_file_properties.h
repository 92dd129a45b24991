#pragma once
// The exFAT record: an exFAT node as a CFATFileProperties with CFATDataRunList
// extents (cluster numbers count from cluster 2, as FAT's do), and the
// entries' timestamps as UTC file times.

#include <memory>

#include "engine/exfat/exfat_volume.h"
#include "engine/fat/fat_file_properties.h"
#include "support/file_time.h"

namespace cr {

// The UTC file time of an entry's timestamp: with the offset's valid bit the
// local time less the offset, else the local time read in this machine's
// zone. 0 when the date or time is not valid.
FileTime ExfatTimeToUtc(const ExfatTime& time);

// The record of node `node` of the mounted `volume`: name, size (0 for a
// folder), attribute bits, times (the access time by date only), the deleted
// state, the node's and its parent's first clusters, and the extents of a
// file: one run for a contiguous file, cut where the heap or the device ends;
// a chained file's clusters along the FAT while below its size.
std::unique_ptr<CFATFileProperties> MakeExfatRecord(ExfatVolume* volume, const ExfatNode& node);

}  // namespace cr
