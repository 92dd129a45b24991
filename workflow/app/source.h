#pragma once
// What the command line scans: a raw image file, a block device path
// (a whole disk or a partition), "disk:N" (physical disk N of the disk
// list's numbering) or a dynamic-disk volume "ldm:NAME" / "ldm:GUID".

#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr::app {

// Opens `source` read-only and sizes it. A raw image with the map of its
// rescue copy beside it ("NAME.map" or "NAME.img.map") is read with that map:
// what the copy did not rescue reads as unreadable. On failure returns null and sets
// `error` to one line naming the source and the reason, e.g.
// "cannot open /dev/sdz: No such file or directory".
std::unique_ptr<IStorageDev> OpenSource(const std::string& source, std::string* error);

// As above; a dynamic-disk volume "ldm:NAME" or "ldm:GUID" is looked for on
// `disks` (each opened as a source), or on the machine's disks when none is
// given.
std::unique_ptr<IStorageDev> OpenSource(const std::string& source, const std::vector<std::string>& disks,
                                        std::string* error);

}  // namespace cr::app
