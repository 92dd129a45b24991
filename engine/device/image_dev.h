#pragma once
// Devices opened by path rather than by disk number.
//
// CImageDev reads a raw disk image (.img, .dd, .raw, .bin) or a whole disk's
// block device given by path. It is a whole disk (type 0) with disk number
// -1 unless the path is one of the listed disks; a trailing partial sector of
// an image is ignored, and an empty image is a device of 0 sectors.
//
// CBlockVolumeDev reads a partition's block device (/dev/sdb1): a volume
// (type 3) whose file system is probed at its sector 0.
//
// Both are sized when opened, so they are ready to read at once.

#include <string>

#include "engine/device/disk_dev.h"

namespace cr {

class CImageDev : public CDiskDev {
 public:
  explicit CImageDev(const std::string& path, int32_t disk_number = -1);
};

class CBlockVolumeDev : public CDiskDev {
 public:
  explicit CBlockVolumeDev(const std::string& path);
  int32_t GetDeviceType() override { return DeviceTypeVolume; }
};

}  // namespace cr
