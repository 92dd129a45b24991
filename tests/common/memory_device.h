#pragma once
// An in-memory medium for tests: a byte vector behind IStorageDev that can be
// told to fail chosen sectors and counts what it was asked.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr::test {

class MemoryDevice : public IStorageDev {
 public:
  explicit MemoryDevice(uint64_t sectors, int32_t type = DeviceTypeDisk);
  explicit MemoryDevice(std::vector<uint8_t> bytes, int32_t type = DeviceTypeDisk);

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  uint64_t GetSectorCount() override { return data_.size() / kSectorSize; }
  int32_t GetDeviceType() override { return type_; }

  // A read that touches a failing sector returns false; the sectors before it
  // are copied, the failing one and those after it are left as they were.
  void FailSector(uint64_t sector) { failing_.insert(sector); }
  void FailRange(uint64_t first, uint64_t count) {
    for (uint64_t s = first; s < first + count; ++s) failing_.insert(s);
  }
  uint8_t* Sector(uint64_t s) { return data_.data() + s * kSectorSize; }
  std::vector<uint8_t>& Bytes() { return data_; }

  uint64_t reads = 0;           // ReadSectors calls
  uint64_t sectors_read = 0;    // sectors copied out
  uint64_t failed_reads = 0;    // ReadSectors calls that returned false
  std::vector<bool> read_ok;    // per sector: copied out at least once

 private:
  std::vector<uint8_t> data_;
  std::set<uint64_t> failing_;
  int32_t type_;
};

// Fills every sector with a recognisable pattern: the sector number in the
// first 8 bytes (little endian), then bytes derived from it.
void FillPattern(MemoryDevice& dev);
uint64_t PatternSectorNumber(const uint8_t* sector);

}  // namespace cr::test
