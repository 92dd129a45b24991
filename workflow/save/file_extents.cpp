#include "workflow/save/file_extents.h"

#include <algorithm>
#include <limits>

#include "engine/device/unreadable_sectors.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_properties.h"

namespace cr {

namespace {

void Append(std::vector<ByteRun>* runs, uint64_t file_offset, uint64_t img_offset, uint64_t len, bool fill,
            bool unreadable = false) {
  if (len == 0) return;
  if (!runs->empty()) {
    ByteRun& last = runs->back();
    if (last.fill && fill && last.unreadable == unreadable) {
      last.len += len;
      return;
    }
    if (!last.fill && !fill && last.img_offset + last.len == img_offset) {
      last.len += len;
      return;
    }
  }
  runs->push_back({file_offset, fill ? 0 : img_offset, len, fill, unreadable});
}

}  // namespace

ByteRunsKind FileByteRuns(CFileNode* node, IStorageDev* device, std::vector<ByteRun>* runs) {
  runs->clear();
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  if (record == nullptr || record->IsFolder()) return ByteRunsKind::kNoData;
  IDataRunList* list = record->GetDataRunList();
  const uint64_t size = record->GetSize();
  if (list == nullptr) return ByteRunsKind::kNoData;
  if (list->IsResident() != 0 || (record->GetAttributes() & (kAttrCompressed | kAttrEncrypted)) != 0) {
    return ByteRunsKind::kNotPlain;
  }
  uint64_t origin = 0;
  int32_t spc_signed = 0;
  if (!node->GetClusterGeometry(&origin, &spc_signed) || spc_signed <= 0) return ByteRunsKind::kNotPlain;
  const uint64_t spc = static_cast<uint64_t>(spc_signed);
  uint64_t offset = 0;
  DeviceBelowWindows(device, &offset);
  const uint64_t device_end = device != nullptr ? device->GetSectorCount() : 0;
  const CUnreadableSectorMap* map = UnreadableSectorsOf(device);
  const std::vector<SectorRange> bad = map != nullptr ? map->Ranges() : std::vector<SectorRange>{};

  uint64_t done = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (const Extent& extent : list->GetRuns()) {
    if (done >= size) break;
    if (extent.length <= 0) continue;
    const uint64_t length = static_cast<uint64_t>(extent.length);
    const uint64_t span = length > (max / kSectorSize) / spc ? max : length * spc * kSectorSize;
    const uint64_t bytes = std::min(span, size - done);
    bool readable = extent.start >= 0;
    uint64_t first = 0;
    if (readable) {
      const uint64_t start = static_cast<uint64_t>(extent.start);
      if (start > (max - origin) / spc) {
        readable = false;
      } else {
        first = origin + start * spc;  // on `device`
      }
    }
    if (!readable) {
      Append(runs, done, 0, bytes, true);
      done += bytes;
      continue;
    }
    // Sector by sector stretches: inside the device and readable, or not.
    uint64_t at = 0;
    while (at < bytes) {
      const uint64_t sector = first + at / kSectorSize;  // on `device`
      const uint64_t left = bytes - at;
      if (sector >= device_end) {
        Append(runs, done + at, 0, left, true);
        break;
      }
      const uint64_t here = offset + sector;  // on the bottom device
      // The next unreadable range at or after `here`.
      auto it = std::lower_bound(bad.begin(), bad.end(), here,
                                 [](const SectorRange& r, uint64_t s) { return r.first + r.count <= s; });
      uint64_t take_sectors = device_end - sector;
      bool fill = false;
      if (it != bad.end() && it->first <= here) {
        fill = true;
        take_sectors = std::min(take_sectors, it->first + it->count - here);
      } else if (it != bad.end()) {
        take_sectors = std::min(take_sectors, it->first - here);
      }
      const uint64_t take = take_sectors > left / kSectorSize ? left : take_sectors * kSectorSize;
      Append(runs, done + at, here * kSectorSize, take, fill, fill);
      at += take;
    }
    done += bytes;
  }
  if (done < size) Append(runs, done, 0, size - done, true);
  return ByteRunsKind::kRuns;
}

bool FileTouchesUnreadable(CFileNode* node, IStorageDev* device) {
  const CUnreadableSectorMap* map = UnreadableSectorsOf(device);
  if (map == nullptr || map->Empty()) return false;
  std::vector<ByteRun> runs;
  if (FileByteRuns(node, device, &runs) != ByteRunsKind::kRuns) return false;
  return std::any_of(runs.begin(), runs.end(), [](const ByteRun& r) { return r.unreadable; });
}

}  // namespace cr
