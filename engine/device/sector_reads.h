#pragma once
// Reading a run of sectors from a medium that may fail in places: the run is
// read in one call, and only when that fails sector by sector, so that one
// bad sector costs only itself. What cannot be read is zeros, never stale
// bytes.

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/device/storage_dev.h"

namespace cr {

// How many sectors of `device` the medium holds: its own count, cut where the
// device at the bottom of its windows ends (a partition that a cut image
// holds only in part).
uint64_t MediumEndSector(IStorageDev* device);

struct SectorReadOptions {
  // After the run failed, only the first `needed` sectors are read one by
  // one and counted; the rest of the run stays zeros.
  uint64_t needed = UINT64_MAX;
  // The sectors that cannot be read are noted in the map of unreadable
  // sectors of the device below (a sector past the device's end is not).
  bool record_unreadable = false;
  // Sectors past MediumEndSector are zeros and counted as unreadable without
  // being asked for (a device may answer a run past its end with the part it
  // holds).
  bool zeros_past_medium_end = false;
  // When set: per sector of the run, whether it was read (resized to the
  // run; meant for runs read with every sector needed).
  std::vector<bool>* readable = nullptr;
};

// The run of `count` sectors at `first` in `to` (count * 512 bytes) through
// `read(to, first, count)`; when the run fails, each of the first `needed`
// sectors on its own, with zeros in place of those that fail and of the rest.
// `unreadable(k)` is called for each sector k of the run that failed. Returns
// how many of the first `needed` sectors could not be read.
template <class Read, class OnUnreadable>
uint64_t ReadRunElseSectors(Read&& read, uint8_t* to, uint64_t first, uint64_t count,
                            uint64_t needed, OnUnreadable&& unreadable) {
  if (count == 0 || read(to, first, count)) return 0;
  if (needed > count) needed = count;
  std::memset(to + needed * kSectorSize, 0, (count - needed) * kSectorSize);
  uint64_t failed = 0;
  for (uint64_t k = 0; k < needed; ++k) {
    uint8_t* sector = to + k * kSectorSize;
    if (!read(sector, first + k, 1)) {
      std::memset(sector, 0, kSectorSize);
      ++failed;
      unreadable(k);
    }
  }
  return failed;
}

// The same from `device`, with the options above.
uint64_t ReadRunElseSectors(IStorageDev* device, uint8_t* to, uint64_t first, uint64_t count,
                            const SectorReadOptions& options = {});

}  // namespace cr
