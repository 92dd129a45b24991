#include "engine/fat/fat_volume.h"

#include <set>
#include <vector>

#include "engine/fat/fat_entry.h"
#include "support/byte_order.h"

namespace cr {

namespace {

bool TypeTextIs(const uint8_t* p, const char* text) {
  for (int i = 0; i < 8; ++i) {
    uint8_t c = p[i];
    if (c >= 'a' && c <= 'z') c = uint8_t(c - 'a' + 'A');
    if (c != uint8_t(text[i])) return false;
  }
  return true;
}

bool ValidClusterSize(uint8_t spc) { return spc != 0 && (spc & (spc - 1)) == 0; }

// Looks for the volume-label entry in one piece of a root directory. True
// when the search is over (a label entry was met, with or without text).
bool SearchLabel(const uint8_t* data, size_t bytes, const FatEntryChecks& checks,
                 std::optional<std::u16string>& label) {
  for (size_t off = 0; off + kFatEntrySize <= bytes; off += kFatEntrySize) {
    const uint8_t* p = data + off;
    if (!IsValidEntry(p, false, checks)) return false;
    const FatDirEntry e{p};
    if (e.IsDeleted() || !e.IsVolumeLabel()) continue;
    if (p[0] != 0) {
      std::u16string text = ShortName(p, true);
      if (!text.empty()) label = std::move(text);
    }
    return true;
  }
  return false;
}

}  // namespace

FatBootInfo ClassifyFatBootSector(const uint8_t* s) {
  using namespace fat_boot;
  FatBootInfo info;
  if (s[kSignature] != 0x55 || s[kSignature + 1] != 0xAA) return info;
  const uint8_t spc = s[kSectorsPerCluster];
  const uint8_t nfats = s[kNumberOfFats];
  const uint16_t root_entries = ReadLe16(s + kRootEntryCount);
  const uint16_t fat16 = ReadLe16(s + kFatSize16);
  const uint32_t fat32 = ReadLe32(s + kFatSize32);
  if (nfats != 2 || !ValidClusterSize(spc)) return info;

  int32_t type = kFsNone;
  if (TypeTextIs(s + kTypeText16, "FAT12   ") && root_entries >= 224 && root_entries <= 2048 &&
      root_entries % 16 == 0 && fat16 >= 1 && fat16 <= 200) {
    type = kFsFat12;
  } else if (TypeTextIs(s + kTypeText16, "FAT16   ") && root_entries > 223 && root_entries <= 2048 &&
             root_entries % 16 == 0 && fat16 != 0) {
    type = kFsFat16;
  } else if (TypeTextIs(s + kTypeText32, "FAT32   ") && fat32 != 0) {
    type = kFsFat32;
  }
  if (type == kFsNone) return info;

  info.type = type;
  info.sectors_per_cluster = spc;
  info.reserved_sectors = ReadLe16(s + kReservedSectors);
  info.number_of_fats = nfats;
  const uint16_t total16 = ReadLe16(s + kTotalSectors16);
  const uint32_t total32 = ReadLe32(s + kTotalSectors32);
  if (type == kFsFat32) {
    info.fat_size = fat32;
    info.total_sectors = total32;
    info.root_cluster = ReadLe32(s + kRootCluster);
  } else {
    info.fat_size = fat16;
    info.root_entry_count = root_entries;
    info.total_sectors = type == kFsFat12 ? total16 : (total16 != 0 ? total16 : total32);
  }
  return info;
}

std::optional<std::u16string> ReadFatVolumeLabel(IStorageDev* device, uint64_t first_sector,
                                                 const FatBootInfo& boot) {
  if (device == nullptr || !boot.IsFat() || boot.sectors_per_cluster == 0) return std::nullopt;
  const FatEntryChecks checks = FatEntryChecksFromSettings();
  const uint32_t spc = boot.sectors_per_cluster;
  std::vector<uint8_t> piece(size_t(spc) * kSectorSize);
  std::optional<std::u16string> label;

  if (boot.type != kFsFat32) {
    const uint64_t root = first_sector + boot.reserved_sectors + uint64_t(boot.number_of_fats) * boot.fat_size;
    const uint32_t sectors = boot.RootDirSectors();
    if (sectors == 0) return std::nullopt;
    const uint32_t pieces = (sectors - 1) / spc + 1;
    for (uint32_t i = 0; i < pieces; ++i) {
      if (!device->ReadSectors(piece.data(), root + uint64_t(i) * spc, spc)) return std::nullopt;
      if (SearchLabel(piece.data(), piece.size(), checks, label)) return label;
    }
    return std::nullopt;
  }

  // FAT32: the root directory's cluster chain, with the links read from the
  // first FAT copy one cluster-sized piece at a time. The walk ends after as
  // many clusters as the volume has, or when it comes back to a cluster.
  const uint64_t fat_start = first_sector + boot.reserved_sectors;
  const uint64_t data_start = fat_start + uint64_t(boot.number_of_fats) * boot.fat_size;
  const uint64_t volume_end = first_sector + boot.total_sectors;
  const uint64_t clusters = volume_end > data_start ? (volume_end - data_start) / spc : 0;
  std::vector<uint8_t> fat_piece(size_t(spc) * kSectorSize);
  int64_t loaded_group = -1;
  std::set<uint32_t> seen;
  uint32_t cluster = boot.root_cluster;
  for (uint64_t walked = 0; walked < clusters && cluster >= 2 && cluster <= 0x0FFFFFEF; ++walked) {
    if (!seen.insert(cluster).second) break;
    if (!device->ReadSectors(piece.data(), data_start + uint64_t(cluster - 2) * spc, spc)) {
      return std::nullopt;
    }
    if (SearchLabel(piece.data(), piece.size(), checks, label)) return label;
    const uint64_t group = cluster / (uint64_t(spc) * 128);
    if (group * spc >= boot.fat_size) break;  // the link lies outside the FAT
    if (int64_t(group) != loaded_group) {
      if (!device->ReadSectors(fat_piece.data(), fat_start + group * spc, spc)) return std::nullopt;
      loaded_group = int64_t(group);
    }
    const size_t index = size_t(cluster % (uint64_t(spc) * 128));
    cluster = ReadLe32(fat_piece.data() + index * 4);
  }
  return std::nullopt;
}

}  // namespace cr
