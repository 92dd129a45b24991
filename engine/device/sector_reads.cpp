#include "engine/device/sector_reads.h"

#include <algorithm>

#include "engine/device/unreadable_sectors.h"

namespace cr {

uint64_t MediumEndSector(IStorageDev* device) {
  if (device == nullptr) return 0;
  uint64_t end = device->GetSectorCount();
  uint64_t offset = 0;
  IStorageDev* bottom = DeviceBelowWindows(device, &offset);
  if (bottom != nullptr && bottom != device) {
    const uint64_t below = bottom->GetSectorCount();
    end = std::min(end, below > offset ? below - offset : 0);
  }
  return end;
}

uint64_t ReadRunElseSectors(IStorageDev* device, uint8_t* to, uint64_t first, uint64_t count,
                            const SectorReadOptions& options) {
  const uint64_t needed = std::min(options.needed, count);
  if (options.readable != nullptr) options.readable->assign(count, true);
  if (options.zeros_past_medium_end) {
    const uint64_t medium_end = MediumEndSector(device);
    const uint64_t held = first >= medium_end ? 0 : std::min(count, medium_end - first);
    if (held < count) {
      uint64_t missing = needed > held ? needed - held : 0;
      if (options.readable != nullptr)
        std::fill(options.readable->begin() + held, options.readable->end(), false);
      std::memset(to + held * kSectorSize, 0, (count - held) * kSectorSize);
      if (held == 0) return missing;
      SectorReadOptions within = options;
      within.needed = std::min(needed, held);
      within.zeros_past_medium_end = false;
      std::vector<bool> flags;
      within.readable = options.readable != nullptr ? &flags : nullptr;
      missing += ReadRunElseSectors(device, to, first, held, within);
      if (options.readable != nullptr)
        std::copy(flags.begin(), flags.end(), options.readable->begin());
      return missing;
    }
  }
  const uint64_t end = options.record_unreadable ? device->GetSectorCount() : 0;
  const uint64_t failed =
      ReadRunElseSectors([device](uint8_t* buffer, uint64_t at,
                                  uint64_t n) { return device->ReadSectors(buffer, at, n); },
                         to, first, count, needed,
                         [&](uint64_t k) {
                           if (options.readable != nullptr) (*options.readable)[k] = false;
                           if (options.record_unreadable && first + k < end)
                             RecordUnreadable(device, first + k, 1);
                         });
  return failed;
}

}  // namespace cr
