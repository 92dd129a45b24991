#pragma once
// The one way the engine reads a medium: runs of 512-byte sectors.

#include <cstdint>

namespace cr {

inline constexpr uint32_t kSectorSize = 512;

// Device type codes answered by IStorageDev::GetDeviceType.
enum DeviceType : int32_t {
  DeviceTypeDisk = 0,
  DeviceTypePartition = 1,
  DeviceTypeVolume = 3,
  DeviceTypeCache = 4,
  DeviceTypeDynamic = 5,
  DeviceTypeBuffer = 7,
};

class IStorageDev {
 public:
  // Reads `count` sectors starting at `first` into `buffer` (at least
  // count * 512 bytes). A run that reaches past the end is clamped and the
  // caller's buffer beyond the clamped run is left untouched. True when the
  // whole (clamped) run was read.
  virtual bool ReadSectors(void* buffer, uint64_t first, uint64_t count) = 0;
  virtual uint64_t GetSectorCount() = 0;
  virtual int32_t GetDeviceType() = 0;
  virtual ~IStorageDev() = default;
};

}  // namespace cr
