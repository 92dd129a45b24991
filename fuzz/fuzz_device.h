#pragma once
// A medium made of the fuzzer's bytes. Sectors past the bytes (up to the
// sector count given) read as zeros; a run past the end is clamped, as every
// device does.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr::fuzz {

class FuzzDevice : public IStorageDev {
 public:
  explicit FuzzDevice(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)), sectors_(bytes_.size() / kSectorSize) {}
  FuzzDevice(const uint8_t* data, size_t size, uint64_t sectors) : bytes_(data, data + size), sectors_(sectors) {}

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (first >= sectors_) return false;
    count = std::min(count, sectors_ - first);
    auto* out = static_cast<uint8_t*>(buffer);
    std::memset(out, 0, count * kSectorSize);
    const uint64_t begin = first * kSectorSize;
    if (begin < bytes_.size()) {
      std::memcpy(out, bytes_.data() + begin, std::min<uint64_t>(bytes_.size() - begin, count * kSectorSize));
    }
    return true;
  }
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t sectors_;
};

}  // namespace cr::fuzz
