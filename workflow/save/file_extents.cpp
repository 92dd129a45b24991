/*
 * Turns a found file's extents into byte runs on the device at the bottom of any partition
 * windows. FileByteRuns walks the extents in file order, converts clusters to sectors with the
 * node's cluster geometry, shifts them by the windows' offset and splits them where the device's
 * unreadable-sector map lists ranges. Pieces with no place on the medium become fill runs. Append
 * merges each new run into the previous one where it can. FileTouchesUnreadable reuses the walk to
 * ask whether any run is an unreadable fill.
 */
#include "workflow/save/file_extents.h"

#include <algorithm>
#include <limits>

#include "engine/device/sector_reads.h"
#include "engine/device/unreadable_sectors.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_properties.h"

namespace cr {

namespace {

void Append(std::vector<ByteRun>* runs, uint64_t file_offset, uint64_t img_offset, uint64_t len, bool fill,
            bool unreadable = false) {
  // Runs arrive in file order, so file offsets need no check. Two fills of the same kind merge at
  // once, and two data runs merge only when contiguous on the image: {0, 4096, 512} followed by
  // {512, 4608, 512} becomes {0, 4096, 1024}.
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
  // A cluster size of zero or below is refused here, which also keeps the divisions by spc below
  // from dividing by zero.
  if (!node->GetClusterGeometry(&origin, &spc_signed) || spc_signed <= 0) return ByteRunsKind::kNotPlain;
  const uint64_t spc = static_cast<uint64_t>(spc_signed);
  uint64_t offset = 0;
  DeviceBelowWindows(device, &offset);
  const uint64_t device_end = MediumEndSector(device);
  const CUnreadableSectorMap* map = UnreadableSectorsOf(device);

  uint64_t done = 0;
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  for (const Extent& extent : list->GetRuns()) {
    if (done >= size) break;
    if (extent.length <= 0) continue;
    const uint64_t length = static_cast<uint64_t>(extent.length);
    // An extent whose byte span would overflow 64 bits is clamped to the maximum; the file size
    // cuts it anyway. Example: 3 clusters of 8 sectors give 12288 bytes.
    const uint64_t span = length > (max / kSectorSize) / spc ? max : length * spc * kSectorSize;
    const uint64_t bytes = std::min(span, size - done);
    // A negative start has no place on the medium and becomes a fill.
    bool readable = extent.start >= 0;
    uint64_t first = 0;
    if (readable) {
      const uint64_t start = static_cast<uint64_t>(extent.start);
      // Rejects a start whose origin + start * spc would overflow.
      if (start > (max - origin) / spc) {
        readable = false;
      } else {
        first = origin + start * spc;  // on `device`
      }
    }
    if (!readable || first >= device_end) {
      Append(runs, done, 0, bytes, true);
      done += bytes;
      continue;
    }
    // The part on the medium, split where the map says sectors could not
    // be read; the part past the medium's end is a fill.
    const uint64_t sectors = (bytes + kSectorSize - 1) / kSectorSize;
    const uint64_t on_medium = std::min(sectors, device_end - first);
    // first is counted on `device`; base adds the windows' offset, so the map is queried in
    // bottom-device sectors.
    const uint64_t base = offset + first;  // on the bottom device
    const std::vector<SectorRange> bad =
        map != nullptr ? map->RangesIn(base, on_medium) : std::vector<SectorRange>{};
    uint64_t at = 0;  // bytes of this extent done
    auto emit = [&](uint64_t until_sector, bool unreadable) {  // sector relative to `base`
      // Clipping to `bytes` keeps the last partial sector from running past the extent, and `at`
      // only grows. Example: bytes 1000 with bad sector 1 gives data 0..512, then an unreadable
      // fill 512..1000.
      const uint64_t until = std::min(bytes, until_sector * kSectorSize);
      if (until > at) Append(runs, done + at, (base * kSectorSize) + at, until - at, unreadable, unreadable);
      at = std::max(at, until);
    };
    for (const SectorRange& r : bad) {
      emit(r.first - base, false);
      emit(r.first - base + r.count, true);
    }
    emit(on_medium, false);
    // Sectors beyond the medium's end become a plain fill.
    if (at < bytes) Append(runs, done + at, 0, bytes - at, true);
    done += bytes;
  }
  // File size beyond all extents becomes a trailing fill.
  if (done < size) Append(runs, done, 0, size - done, true);
  return ByteRunsKind::kRuns;
}

bool FileTouchesUnreadable(CFileNode* node, IStorageDev* device) {
  const CUnreadableSectorMap* map = UnreadableSectorsOf(device);
  // With no map, or an empty one, no sector can be unreadable, so the extents are not walked.
  if (map == nullptr || map->Empty()) return false;
  std::vector<ByteRun> runs;
  // Folders, resident, compressed or encrypted files give no runs and count as not touching.
  if (FileByteRuns(node, device, &runs) != ByteRunsKind::kRuns) return false;
  return std::any_of(runs.begin(), runs.end(), [](const ByteRun& r) { return r.unreadable; });
}

}  // namespace cr
