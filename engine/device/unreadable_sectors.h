#pragma once
// The map of sectors a medium could not give: what the scan's block cache
// and the saver had to replace with zeros. Ranges are merged as they are
// added. The map belongs to the device at the bottom of a chain of windows
// (the disk, the image, the container); a window (partition, volume) adds
// its first sector and passes ranges on to its parent.
//
// A map may be filled from the scan's read-ahead thread while the caller's
// thread reads it: every operation takes the map's lock.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr {

struct SectorRange {
  uint64_t first = 0;
  uint64_t count = 0;
  bool operator==(const SectorRange&) const = default;
};

class CUnreadableSectorMap {
 public:
  // Adds [first, first + count); ranges that touch or overlap are merged.
  void Add(uint64_t first, uint64_t count);
  // The merged ranges in ascending order.
  std::vector<SectorRange> Ranges() const;
  uint64_t TotalSectors() const;
  bool Empty() const;
  // The ranges that share a sector with [first, first + count), clipped to it.
  std::vector<SectorRange> RangesIn(uint64_t first, uint64_t count) const;
  // Whether any sector of [first, first + count) is in the map.
  bool Touches(uint64_t first, uint64_t count) const;
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, uint64_t> ranges_;  // first -> end (exclusive)
  uint64_t total_ = 0;
};

// A device that keeps a map of its own unreadable sectors.
class IUnreadableSectorHolder {
 public:
  virtual CUnreadableSectorMap& UnreadableSectors() = 0;

 protected:
  ~IUnreadableSectorHolder() = default;
};

// The device at the bottom of any windows (CVolumeDev, CPartitionDevice)
// onto it, and in `offset` the window's first sector there.
IStorageDev* DeviceBelowWindows(IStorageDev* device, uint64_t* offset);

// The map that keeps `device`'s unreadable sectors, through any windows
// (CVolumeDev, CPartitionDevice) down to the device that holds it; null when
// none does. `offset` receives the window's first sector on that device.
CUnreadableSectorMap* UnreadableSectorsOf(IStorageDev* device, uint64_t* offset = nullptr);

// Notes that sectors [first, first + count) of `device` (its own numbering)
// could not be read. Nothing happens when no device below keeps a map.
void RecordUnreadable(IStorageDev* device, uint64_t first, uint64_t count);

// "12,345 sectors could not be read (6.028 MB), first at sector 20,500";
// empty when the map is empty.
std::string UnreadableSummaryLine(const CUnreadableSectorMap& map);
// The same for the map that keeps `device`'s sectors (empty without one).
std::string UnreadableSummaryLine(IStorageDev* device);

// 1234567 -> "1,234,567".
std::string GroupThousands(uint64_t value);

}  // namespace cr
