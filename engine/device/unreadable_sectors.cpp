#include "engine/device/unreadable_sectors.h"

#include "engine/device/volume_devices.h"
#include "support/format_size.h"

namespace cr {

void CUnreadableSectorMap::Add(uint64_t first, uint64_t count) {
  if (count == 0) return;
  uint64_t end = first + count < first ? UINT64_MAX : first + count;
  std::lock_guard lock(mutex_);
  // The first range that ends at or after `first` may touch the new one.
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin()) {
    auto before = std::prev(it);
    if (before->second >= first) it = before;
  }
  while (it != ranges_.end() && it->first <= end) {
    first = std::min(first, it->first);
    end = std::max(end, it->second);
    total_ -= it->second - it->first;
    it = ranges_.erase(it);
  }
  ranges_[first] = end;
  total_ += end - first;
}

std::vector<SectorRange> CUnreadableSectorMap::Ranges() const {
  std::lock_guard lock(mutex_);
  std::vector<SectorRange> out;
  out.reserve(ranges_.size());
  for (const auto& [first, end] : ranges_) out.push_back({first, end - first});
  return out;
}

uint64_t CUnreadableSectorMap::TotalSectors() const {
  std::lock_guard lock(mutex_);
  return total_;
}

bool CUnreadableSectorMap::Empty() const {
  std::lock_guard lock(mutex_);
  return ranges_.empty();
}

bool CUnreadableSectorMap::Touches(uint64_t first, uint64_t count) const {
  if (count == 0) return false;
  const uint64_t end = first + count < first ? UINT64_MAX : first + count;
  std::lock_guard lock(mutex_);
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin() && std::prev(it)->second > first) return true;
  return it != ranges_.end() && it->first < end;
}

std::vector<SectorRange> CUnreadableSectorMap::RangesIn(uint64_t first, uint64_t count) const {
  std::vector<SectorRange> out;
  if (count == 0) return out;
  const uint64_t end = first + count < first ? UINT64_MAX : first + count;
  std::lock_guard lock(mutex_);
  auto it = ranges_.upper_bound(first);
  if (it != ranges_.begin() && std::prev(it)->second > first) --it;
  for (; it != ranges_.end() && it->first < end; ++it) {
    const uint64_t a = std::max(first, it->first);
    const uint64_t b = std::min(end, it->second);
    out.push_back({a, b - a});
  }
  return out;
}

void CUnreadableSectorMap::Clear() {
  std::lock_guard lock(mutex_);
  ranges_.clear();
  total_ = 0;
}

IStorageDev* DeviceBelowWindows(IStorageDev* device, uint64_t* offset) {
  uint64_t add = 0;
  // Windows onto windows are followed down; a chain is never deep.
  for (int depth = 0; device != nullptr && depth < 16; ++depth) {
    if (auto* partition = dynamic_cast<CPartitionDevice*>(device)) {
      add += partition->GetFirstSector();
      device = partition->GetParent();
    } else if (auto* volume = dynamic_cast<CVolumeDev*>(device)) {
      add += volume->GetFirstSector();
      device = volume->GetParent();
    } else {
      break;
    }
  }
  if (offset != nullptr) *offset = add;
  return device;
}

CUnreadableSectorMap* UnreadableSectorsOf(IStorageDev* device, uint64_t* offset) {
  uint64_t add = 0;
  auto* holder = dynamic_cast<IUnreadableSectorHolder*>(DeviceBelowWindows(device, &add));
  if (holder == nullptr) return nullptr;
  if (offset != nullptr) *offset = add;
  return &holder->UnreadableSectors();
}

void RecordUnreadable(IStorageDev* device, uint64_t first, uint64_t count) {
  uint64_t offset = 0;
  if (CUnreadableSectorMap* map = UnreadableSectorsOf(device, &offset)) map->Add(offset + first, count);
}

std::string GroupThousands(uint64_t value) {
  std::string digits = std::to_string(value);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string UnreadableSummaryLine(const CUnreadableSectorMap& map) {
  const auto ranges = map.Ranges();
  if (ranges.empty()) return {};
  uint64_t total = 0;
  for (const auto& r : ranges) total += r.count;
  std::string size = FormatSize(total * kSectorSize);
  while (!size.empty() && size.back() == ' ') size.pop_back();
  return GroupThousands(total) + (total == 1 ? " sector" : " sectors") + " could not be read (" + size +
         "), first at sector " + GroupThousands(ranges.front().first);
}

std::string UnreadableSummaryLine(IStorageDev* device) {
  const CUnreadableSectorMap* map = UnreadableSectorsOf(device);
  return map != nullptr ? UnreadableSummaryLine(*map) : std::string();
}

}  // namespace cr
