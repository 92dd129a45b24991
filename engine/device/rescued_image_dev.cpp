#include "engine/device/rescued_image_dev.h"

#include <algorithm>
#include <cstring>

#include "platform/read_only_file.h"

namespace cr {

CRescuedImageDev::CRescuedImageDev(const std::string& path, const CRescueMap& map)
    : CImageDev(path) {
  file_sectors_ = CDiskDev::GetSectorCount();
  sector_count_ = map.Size() / kSectorSize;
  // A sector counts as rescued only when every byte of it is.
  for (const auto& b : map.Blocks()) {
    if (b.status == rescue::kFinished) continue;
    const uint64_t first = b.pos / kSectorSize;
    const uint64_t end = std::min(sector_count_, (b.pos + b.size + kSectorSize - 1) / kSectorSize);
    if (first >= end) continue;
    if (!unrescued_.empty() && std::prev(unrescued_.end())->second >= first) {
      auto& last_end = std::prev(unrescued_.end())->second;
      last_end = std::max(last_end, end);
    } else {
      unrescued_[first] = end;
    }
  }
}

uint64_t CRescuedImageDev::UnrescuedSectors() const {
  uint64_t total = 0;
  for (const auto& [first, end] : unrescued_) total += end - first;
  return total;
}

bool CRescuedImageDev::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  if (first >= sector_count_) return false;
  count = std::min(count, sector_count_ - first);
  auto* out = static_cast<uint8_t*>(buffer);
  bool ok = true;
  // What the image file holds, then zeros past its end.
  const uint64_t in_file = first < file_sectors_ ? std::min(count, file_sectors_ - first) : 0;
  if (in_file > 0 && !CImageDev::ReadSectors(out, first, in_file)) ok = false;
  if (in_file < count) std::memset(out + in_file * kSectorSize, 0, (count - in_file) * kSectorSize);
  // The sectors the copy never got.
  const uint64_t end = first + count;
  auto it = unrescued_.upper_bound(first);
  if (it != unrescued_.begin()) --it;
  for (; it != unrescued_.end() && it->first < end; ++it) {
    const uint64_t a = std::max(it->first, first), b = std::min(it->second, end);
    if (a >= b) continue;
    std::memset(out + (a - first) * kSectorSize, 0, (b - a) * kSectorSize);
    ok = false;
  }
  return ok;
}

std::unique_ptr<IStorageDev> OpenRescuedImage(const std::string& image, const std::string& map_path,
                                              std::string* error) {
  CRescueMap map;
  if (!ReadRescueMapFile(map_path, &map, error)) return nullptr;
  auto device = std::make_unique<CRescuedImageDev>(image, map);
  if (!device->IsOpen()) {
    if (error != nullptr)
      *error = "cannot open " + image + ": " + platform::ErrorText(device->GetOpenError());
    return nullptr;
  }
  return device;
}

}  // namespace cr
