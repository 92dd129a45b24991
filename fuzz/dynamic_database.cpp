// Dynamic-disk database reader and volume reads. The input is the private
// header of member 0 (512 bytes), that of member 1 (512 bytes), then the
// database area both members carry at the configuration start their header
// names (at most 2048 sectors). Each member is a disk of 65,536 sectors whose
// header sits in sector 6 and in its last sector; all other sectors read as
// zeros. Every volume built is then read at its start, its end and across
// stripe edges.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/partition/dynamic_database.h"

namespace {

constexpr uint64_t kDiskSectors = 65536;

class FuzzMember : public cr::IStorageDev {
 public:
  FuzzMember(const uint8_t* header, const uint8_t* area, size_t area_size)
      : header_(header, header + cr::kSectorSize), area_(area, area + area_size) {
    for (int i = 0; i < 8; ++i) config_start_ = config_start_ << 8 | header[299 + i];
  }
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (first >= kDiskSectors) return false;
    count = std::min(count, kDiskSectors - first);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, count * cr::kSectorSize);
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t s = first + i;
      uint8_t* at = out + i * cr::kSectorSize;
      if (s == 6 || s == kDiskSectors - 1) std::memcpy(at, header_.data(), cr::kSectorSize);
      if (s >= config_start_ && s - config_start_ < area_.size() / cr::kSectorSize + 1) {
        const uint64_t off = (s - config_start_) * cr::kSectorSize;
        if (off < area_.size()) std::memcpy(at, area_.data() + off, std::min<size_t>(cr::kSectorSize, area_.size() - off));
      }
    }
    return true;
  }
  uint64_t GetSectorCount() override { return kDiskSectors; }
  int32_t GetDeviceType() override { return cr::DeviceTypeDisk; }

 private:
  std::vector<uint8_t> header_;
  std::vector<uint8_t> area_;
  uint64_t config_start_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 * cr::kSectorSize) return 0;
  const size_t area_size = std::min<size_t>(size - 2 * cr::kSectorSize, cr::kLdmDatabaseSectors * cr::kSectorSize);
  FuzzMember d0(data, data + 2 * cr::kSectorSize, area_size);
  FuzzMember d1(data + cr::kSectorSize, data + 2 * cr::kSectorSize, area_size);
  std::vector<cr::IStorageDev*> disks = {&d0, &d1};
  cr::DynamicVolumeList volumes;
  std::vector<cr::UnbuiltDynamicVolume> unbuilt;
  cr::ReadDynamicVolumes(disks, volumes, &unbuilt);
  std::vector<uint8_t> buffer(300 * cr::kSectorSize);
  for (const auto& v : volumes) {
    cr::IDynamicDevice* dev = v->device.get();
    const uint64_t n = dev->GetSectorCount();
    dev->ReadSectors(buffer.data(), 0, 1);
    dev->ReadSectors(buffer.data(), 0, 200);
    if (n > 0) dev->ReadSectors(buffer.data(), n - 1, 4);
    dev->ReadSectors(buffer.data(), 100, 300);
    dev->ReadSectors(buffer.data(), 1000, 129);
    std::vector<cr::DynamicMember*> members;
    dev->GetMembers(members);
    dev->IsSameVolume(dev);
  }
  return 0;
}
