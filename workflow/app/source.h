#pragma once
// What the command line scans: a raw image file, a block device path
// (a whole disk or a partition) or "disk:N" (physical disk N of the disk
// list's numbering).

#include <memory>
#include <string>

#include "engine/device/storage_dev.h"

namespace cr::app {

// Opens `source` read-only and sizes it. On failure returns null and sets
// `error` to one line naming the source and the reason, e.g.
// "cannot open /dev/sdz: No such file or directory".
std::unique_ptr<IStorageDev> OpenSource(const std::string& source, std::string* error);

}  // namespace cr::app
