#pragma once
// Helpers for the structure-walk tests: a byte builder for hand-made files
// and a late sizing of such a file on a device of exactly its sectors.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/raw/analysers/raw_file_analyser.h"
#include "tests/common/memory_device.h"
#include "workflow/scan/raw_file_info.h"

namespace cr::test {

// A file under construction; writes past the end grow it (with zeros).
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(size_t n, uint8_t fill = 0) : b_(n, fill) {}
  Bytes& Put(size_t at, std::string_view s) {
    Grow(at + s.size());
    if (!s.empty()) std::memcpy(b_.data() + at, s.data(), s.size());
    return *this;
  }
  Bytes& Put(size_t at, const std::vector<uint8_t>& s) {
    Grow(at + s.size());
    if (!s.empty()) std::memcpy(b_.data() + at, s.data(), s.size());
    return *this;
  }
  Bytes& Append(std::string_view s) { return Put(b_.size(), s); }
  Bytes& Append(const std::vector<uint8_t>& s) { return Put(b_.size(), s); }
  Bytes& Append(const Bytes& s) { return Put(b_.size(), s.b_); }
  Bytes& Fill(size_t n, uint8_t v) {
    b_.insert(b_.end(), n, v);
    return *this;
  }
  Bytes& U8(size_t at, uint8_t v) { return Int(at, v, 1, false); }
  Bytes& Le16(size_t at, uint64_t v) { return Int(at, v, 2, false); }
  Bytes& Le32(size_t at, uint64_t v) { return Int(at, v, 4, false); }
  Bytes& Le64(size_t at, uint64_t v) { return Int(at, v, 8, false); }
  Bytes& Be16(size_t at, uint64_t v) { return Int(at, v, 2, true); }
  Bytes& Be32(size_t at, uint64_t v) { return Int(at, v, 4, true); }
  Bytes& Be64(size_t at, uint64_t v) { return Int(at, v, 8, true); }
  Bytes& Int(size_t at, uint64_t v, int n, bool big) {
    Grow(at + static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      const int shift = 8 * (big ? n - 1 - i : i);
      b_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> shift);
    }
    return *this;
  }
  size_t size() const { return b_.size(); }
  std::vector<uint8_t>& data() { return b_; }
  const std::vector<uint8_t>& data() const { return b_; }

 private:
  void Grow(size_t n) {
    if (b_.size() < n) b_.resize(n, 0);
  }
  std::vector<uint8_t> b_;
};

// A device holding `file` at sector 0, padded with `tail` (zeros by
// default) to whole sectors plus `extra_sectors` more.
inline std::unique_ptr<MemoryDevice> DeviceWith(const std::vector<uint8_t>& file,
                                                size_t extra_sectors = 1, uint8_t tail = 0) {
  std::vector<uint8_t> bytes = file;
  bytes.resize((bytes.size() + 511) / 512 * 512 + extra_sectors * 512, tail);
  return std::make_unique<MemoryDevice>(std::move(bytes));
}

// A walk on a reader over `file` (on a device as DeviceWith makes it).
template <class Walk>
uint64_t WalkOn(const std::vector<uint8_t>& file, Walk walk, size_t extra_sectors = 1,
                uint8_t tail = 0) {
  auto dev = DeviceWith(file, extra_sectors, tail);
  RawFileReader reader(dev.get(), 0);
  return walk(reader);
}

// Recognises `file`'s first sector with `analyser` and sizes it late on a
// device of its sectors; returns the info.
inline CRawFileInfo SizeLate(IRawFileAnalyser& analyser, const std::vector<uint8_t>& file,
                             size_t extra_sectors = 1, uint8_t tail = 0) {
  auto dev = DeviceWith(file, extra_sectors, tail);
  CRawFileInfo info;
  std::vector<uint8_t> first(dev->Sector(0), dev->Sector(0) + 512);
  if (!analyser.Recognise(first.data(), &info, nullptr)) return CRawFileInfo(0, 0, -1);
  info.analyser = &analyser;
  if (info.size == 0) analyser.DetermineSize(&info, dev.get());
  return info;
}

}  // namespace cr::test
