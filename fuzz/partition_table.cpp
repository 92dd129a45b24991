// Partition-table reader over the first 34 sectors of a disk: the master boot
// record, the GPT header and its entry array. Any further input bytes (up to
// 8) give the sector count the disk claims, so cutting, dropping and wrapping
// sector arithmetic are reached too; reads outside the 34 sectors fail.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/partition/partition_table.h"

namespace {

constexpr uint64_t kSectors = 34;

class FuzzDisk : public cr::IStorageDev {
 public:
  FuzzDisk(const uint8_t* data, size_t size) : bytes_(kSectors * cr::kSectorSize, 0) {
    const size_t image = size < bytes_.size() ? size : bytes_.size();
    std::memcpy(bytes_.data(), data, image);
    claimed_ = kSectors;
    if (size > bytes_.size()) {
      uint64_t v = 0;
      const size_t extra = size - bytes_.size() < 8 ? size - bytes_.size() : 8;
      std::memcpy(&v, data + bytes_.size(), extra);
      claimed_ = v;
    }
  }
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (first >= kSectors || count > kSectors - first) return false;
    std::memcpy(buffer, bytes_.data() + first * cr::kSectorSize, count * cr::kSectorSize);
    return true;
  }
  uint64_t GetSectorCount() override { return claimed_; }
  int32_t GetDeviceType() override { return cr::DeviceTypeDisk; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t claimed_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzDisk disk(data, size);
  cr::PartitionList list;
  const int32_t n = cr::CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list);
  if (n < 0 || static_cast<size_t>(n) != list.size()) __builtin_trap();
  for (const auto& p : list) {
    // Every window lies inside the disk and has sectors.
    if (p->sector_count == 0 || p->first_sector >= disk.GetSectorCount() ||
        p->sector_count > disk.GetSectorCount() - p->first_sector) {
      __builtin_trap();
    }
    uint8_t sector[cr::kSectorSize];
    p->device->ReadSectors(sector, 0, 1);
    if (p->device->ReadSectors(sector, p->sector_count, 1)) __builtin_trap();
  }
  return 0;
}
