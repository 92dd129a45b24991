// Fuzzes the FAT readers on arbitrary media: the boot-sector classifier, the
// FAT-start test, the directory-sector detector, the entry checks and short
// names, the record parser, the FAT loader with its plausibility checks, the
// extent builder and the scan controller with its candidates, labels and
// scores.
//
// Input: 4 bytes giving how many zero sectors follow the image on the device
// (so that small inputs can describe large volumes), then the image.

#include "engine/fat/fat_scan.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/fat/fat_file_properties.h"
#include "engine/fat/fat_table.h"
#include "engine/fat/fat_volume.h"
#include "fuzz/fuzz_device.h"

namespace {

using namespace cr;

// The image followed by zero sectors up to `sectors`.
using ImageDevice = cr::fuzz::FuzzDevice;

// Largest device described: enough for FAT16 and small FAT32 volumes while
// keeping a loaded FAT copy small.
constexpr uint64_t kMaxSectors = 1u << 17;

void Entries(const uint8_t* data, size_t size) {
  const FatEntryChecks strict_checks{true, true};
  const FatEntryChecks no_checks{false, false};
  for (size_t off = 0; off + 32 <= size; off += 32) {
    IsValidEntry(data + off, true, strict_checks);
    IsValidEntry(data + off, false, no_checks);
    const std::u16string a = ShortName(data + off, false);
    const std::u16string b = ShortName(data + off, true);
    if (a.size() > 12 || b.size() > 12) __builtin_trap();
  }
  // Records from every run of entries ending at a short entry.
  size_t begin = 0;
  for (size_t off = 0; off + 32 <= size && off < 64 * 32; off += 32) {
    if (data[off + 0x0B] == 0x0F) continue;
    auto record = MakeFatRecord(data + begin, off + 32 - begin);
    if (!record) __builtin_trap();
    if (record->GetNameLength() != int32_t(std::u16string_view(record->GetName()).size())) {
      __builtin_trap();
    }
    begin = off + 32;
  }
}

void Sectors(const uint8_t* data, size_t size) {
  for (size_t off = 0; off + kSectorSize <= size && off < 64 * kSectorSize; off += kSectorSize) {
    const uint8_t* s = data + off;
    const FatBootInfo boot = ClassifyFatBootSector(s);
    if (boot.type != kFsNone && (boot.sectors_per_cluster == 0 || boot.number_of_fats != 2)) {
      __builtin_trap();
    }
    LooksLikeFatStart(s);
    const DirectorySectorInfo d = DetectDirectorySector(s, FatEntryChecks{true, true});
    if (d.kind < 0 || d.kind > 2 || d.entry_count > 16) __builtin_trap();
  }
}

void Scan(ImageDevice& dev, size_t image_sectors) {
  CFATSearchController fat;
  fat.SetDevice(&dev);
  fat.SetBlockSectors(1000);
  fat.BeginSearch();
  SearchStatistics stats;
  for (uint64_t b = 0; b < image_sectors; b += 1000) {
    fat.SearchBlock(b, std::min<uint64_t>(1000, image_sectors - b), &stats);
  }
  fat.EndSearch();
  std::vector<CSearchedPartitionInfo*> found;
  fat.GetSearchedPartitions(found);
  for (CSearchedPartitionInfo* p : found) {
    auto* c = static_cast<CFATSearchedPartitionInfo*>(p);
    if (c->boot_score < 30 || c->boot_score > 100 || c->volume_label.size() > 15) __builtin_trap();
    auto pair = OpenFatPair(&dev, c->FirstFatSector(), c->type_code, c->fat_size,
                            (c->flags & kFatFlagUseFirstCopy) != 0,
                            (c->flags & kFatFlagUseSecondCopy) != 0);
    uint8_t boot_sector[512];
    if (dev.ReadSectors(boot_sector, c->partition_start_sector, 1)) {
      const FatBootInfo boot = ClassifyFatBootSector(boot_sector);
      if (boot.IsFat()) ReadFatVolumeLabel(&dev, c->partition_start_sector, boot);
    }
    // Extents of the entries of every directory sector inside the volume.
    std::vector<bool> used(c->clusters + 3, false);
    FatRunListContext ctx{pair.get(), c->sectors_per_cluster, c->sector_count, &used};
    int lists = 0;
    for (const auto& [sector, info] : fat.GetDirectorySectors()) {
      if (sector >= image_sectors || lists > 24) break;
      uint8_t s[512];
      if (!dev.ReadSectors(s, sector, 1)) continue;
      for (int i = 0; i < 16; ++i) {
        const FatDirEntry e{s + 32 * i};
        if (e.IsLongName() || e.IsFolder() || ++lists > 24) continue;
        auto list = MakeFatDataRunList(ctx, e.FirstCluster(), e.Size(), e.IsDeleted());
        if (list && !e.IsDeleted()) {
          for (const Extent& x : list->GetRuns()) {
            if (x.start < 0 || x.length < 0 ||
                uint64_t(x.start + x.length) * c->sectors_per_cluster > c->sector_count) {
              __builtin_trap();
            }
          }
        }
      }
    }
  }
}

void Tables(ImageDevice& dev, const uint8_t* data, size_t size) {
  if (size < 4) return;
  // FAT copies of each width at sector 1, sized by the input.
  const uint32_t sectors = uint32_t(data[0] | (data[1] << 8)) % 400;
  for (int32_t type = 0; type < 3; ++type) {
    const uint32_t n = type == 2 ? sectors + 256 : sectors;
    auto pair = OpenFatPair(&dev, 1, type, n, true, true);
    FatRunListContext ctx{pair.get(), uint32_t(1u << (data[2] % 8)), dev.GetSectorCount(), nullptr};
    for (uint32_t c = 0; c < 64; ++c) pair->GetEntry(c * 7919u);
    MakeFatDataRunList(ctx, 2 + data[3], uint64_t(data[2]) << 12, false);
    MakeFatDataRunList(ctx, 2 + data[3], uint64_t(data[2]) << 12, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint32_t extra = uint32_t(data[0]) | (uint32_t(data[1]) << 8) | (uint32_t(data[2]) << 16) |
                         (uint32_t(data[3]) << 24);
  data += 4;
  size -= 4;
  const size_t image_sectors = (size + kSectorSize - 1) / kSectorSize;
  const uint64_t sectors = std::min<uint64_t>(kMaxSectors, image_sectors + extra % kMaxSectors);
  ImageDevice dev(data, size, sectors);

  Entries(data, size);
  Sectors(data, size);
  Tables(dev, data, size);
  Scan(dev, image_sectors);
  return 0;
}
