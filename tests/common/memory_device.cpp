/*
 * Implements MemoryDevice, whose reads copy from a byte vector one sector at a time. Each read
 * counts calls, sectors copied and failures, and marks every copied sector in read_ok. FillPattern
 * and PatternSectorNumber let a test check which sector number landed in a buffer.
 */
#include "tests/common/memory_device.h"

#include <algorithm>
#include <cstring>

namespace cr::test {

MemoryDevice::MemoryDevice(uint64_t sectors, int32_t type)
    : data_(sectors * kSectorSize, 0), type_(type) {}

MemoryDevice::MemoryDevice(std::vector<uint8_t> bytes, int32_t type)
    : data_(std::move(bytes)), type_(type) {
  // Drops a trailing partial sector, so the last bytes of an image that is not a whole number of
  // sectors are never readable.
  data_.resize(data_.size() / kSectorSize * kSectorSize);
}

bool MemoryDevice::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  ++reads;
  const uint64_t total = GetSectorCount();
  // read_ok is public and may be cleared by a test, so it is resized to the sector count before
  // any indexing.
  if (read_ok.size() != total) read_ok.resize(total, false);
  if (first >= total) {
    ++failed_reads;
    return false;
  }
  // Clamps to the device end and still returns true, so a read running past the end copies only
  // the sectors that exist.
  count = std::min(count, total - first);
  auto* out = static_cast<uint8_t*>(buffer);
  for (uint64_t i = 0; i < count; ++i) {
    // Stops at the first failing sector; the sectors before it are already copied and marked.
    if (failing_.count(first + i)) {
      ++failed_reads;
      return false;
    }
    std::memcpy(out + i * kSectorSize, Sector(first + i), kSectorSize);
    read_ok[first + i] = true;
    ++sectors_read;
  }
  return true;
}

void FillPattern(MemoryDevice& dev) {
  const uint64_t n = dev.GetSectorCount();
  for (uint64_t s = 0; s < n; ++s) {
    uint8_t* p = dev.Sector(s);
    // Bytes after the first 8 are forced odd by "| 1", so none of them is ever zero, which lets
    // tests tell a zero-filled sector apart.
    for (int b = 0; b < 8; ++b) p[b] = static_cast<uint8_t>(s >> (8 * b));
    for (uint32_t b = 8; b < kSectorSize; ++b) p[b] = static_cast<uint8_t>((s * 31 + b) | 1);
  }
}

uint64_t PatternSectorNumber(const uint8_t* sector) {
  uint64_t v = 0;
  for (int b = 0; b < 8; ++b) v |= uint64_t(sector[b]) << (8 * b);
  return v;
}

}  // namespace cr::test
