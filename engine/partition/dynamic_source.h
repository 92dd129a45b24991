#pragma once
// A dynamic-disk volume chosen by name or GUID as the source of a scan:
// "ldm:NAME" or "ldm:GUID" over a list of disks (the disks or images given,
// else the machine's disks). The device it gives owns the disks, so it can
// stand wherever a disk or image does.

#include <memory>
#include <string>

#include "engine/device/disk_dev.h"
#include "engine/device/dynamic_volume.h"

namespace cr {

inline constexpr char kDynamicSourcePrefix[] = "ldm:";

// Whether a source text names a dynamic volume ("ldm:...").
bool IsDynamicVolumeSource(const std::string& source);

// A dynamic volume read through the disks it owns. Device type 5.
class CDynamicVolumeSource : public IStorageDev {
 public:
  CDynamicVolumeSource(DiskList disks, std::unique_ptr<IDynamicDevice> volume)
      : disks_(std::move(disks)), volume_(std::move(volume)) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    return volume_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return volume_->GetSectorCount(); }
  int32_t GetDeviceType() override { return volume_->GetDeviceType(); }
  IDynamicDevice* Volume() const { return volume_.get(); }
  const DiskList& Disks() const { return disks_; }

 private:
  DiskList disks_;                         // outlives the volume: declared first
  std::unique_ptr<IDynamicDevice> volume_;
};

// Opens the volume `source` ("ldm:NAME" or "ldm:GUID", GUID with or without
// braces, names and GUIDs compared without regard to case) among the
// volumes of `disks`. On failure returns null and sets `error` to one line:
// the volumes there are when none matches, the GUIDs when several do, the
// missing disks when the volume cannot be read without them.
std::unique_ptr<CDynamicVolumeSource> OpenDynamicVolumeSource(const std::string& source, DiskList disks,
                                                              std::string* error);

}  // namespace cr
