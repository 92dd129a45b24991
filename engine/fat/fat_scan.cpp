/*
 * Finds FAT12/16/32 volumes by looking at every sector the scan hands it. SearchBlock reads
 * sectors in runs of up to 1000, and ExamineSector sends each readable one to the boot-sector,
 * FAT-start or directory-sector handler. Boot sectors become candidates keyed by the sector of
 * cluster 2, and their expected FAT-copy sectors are noted so that a later FAT start can confirm
 * them. Directory first sectors either confirm a candidate with the same data start and cluster
 * size or make guessed ones. EndSearch attaches volume labels to candidates still held, so it must
 * run before GetSearchedPartitions, which filters and scores the candidates, counts file matches
 * and keeps ownership of what it hands out.
 */
#include "engine/fat/fat_scan.h"

#include <algorithm>
#include <cstring>

#include "engine/device/sector_reads.h"
#include "engine/fat/fat_table.h"
#include "engine/fat/fat_tree.h"
#include "engine/fat/fat_volume.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"

namespace cr {

namespace {

// Own and parent cluster of a directory sector that is not its directory's first sector.
constexpr uint32_t kUnknown = 0xFFFFFFFFu;

// Cluster-count ranges of the three FAT types.
struct TypeRange {
  int32_t type;
  uint64_t min_clusters;
  uint64_t max_clusters;
  // A FAT of c entries takes c * half_bytes / 2 bytes, so CeilDiv(c * half_bytes, 1024) is its
  // size in 512-byte sectors: 60000 FAT16 clusters need CeilDiv(240000, 1024) = 235 sectors.
  uint64_t half_bytes;  // half-bytes per FAT entry
};
constexpr TypeRange kFat12Range{kFsFat12, 1, 4084, 3};
constexpr TypeRange kFat16Range{kFsFat16, 4085, 65523, 4};
constexpr TypeRange kFat32Range{kFsFat32, 65524, 0x0FFFFFF3, 8};

const TypeRange& RangeOf(int32_t type) {
  return type == kFsFat12 ? kFat12Range : type == kFsFat16 ? kFat16Range : kFat32Range;
}
bool InRange(const TypeRange& r, uint64_t clusters) {
  return clusters >= r.min_clusters && clusters <= r.max_clusters;
}
uint64_t CeilDiv(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Cluster sizes tried when a directory cluster is placed: every legal size,
// so that 64-sector (SD cards) and 1-sector (small FAT32) volumes place too.
constexpr uint32_t kClusterSizes[] = {1, 2, 4, 8, 16, 32, 64};

// The file type of a short name "NAME.EXT" from its extension, or 0.
int32_t FileTypeOfShortName(const std::u16string& name) {
  const size_t dot = name.rfind(u'.');
  // A leading dot rejects "." and "..". With "PHOTO.JPG", dot is 5 and the extension is "JPG".
  if (dot == std::u16string::npos || dot == 0 || name.size() < 3) return 0;
  const size_t ext_len = name.size() - dot - 1;
  if (ext_len < 1 || ext_len > 4) return 0;
  const FileTypeEntry* entry =
      FileTypeCatalogue::Instance().FindByExtension(std::u16string_view(name).substr(dot + 1));
  return entry != nullptr ? entry->typeId : 0;
}

}  // namespace

CFATSearchController::CFATSearchController() = default;
CFATSearchController::~CFATSearchController() = default;

void CFATSearchController::SetDevice(IStorageDev* device) { device_ = device; }
void CFATSearchController::SetBlockSectors(int32_t sectors) { block_sectors_ = sectors; }
void CFATSearchController::BeginSearch() {}
void CFATSearchController::SetRawFileSet(CRawFileSet* set) { raw_files_ = set; }

bool CFATSearchController::CanBuildFileSystem(int32_t type_code) {
  return type_code == kFsFat12 || type_code == kFsFat16 || type_code == kFsFat32;
}

CFileSystemNode* CFATSearchController::BuildDirectoryTree(CSearchedPartitionInfo* partition,
                                                          IStorageDev* device,
                                                          int32_t ordinal,
                                                          int32_t /*reserved1*/,
                                                          int32_t /*reserved2*/,
                                                          IDIRBuildCallback* callback) {
  // Only records made by this controller are handled; any other partition type yields null.
  auto* fat = dynamic_cast<CFATSearchedPartitionInfo*>(partition);
  if (fat == nullptr) return nullptr;
  return BuildFatTreeFromScan(callback, directory_sectors_, *fat, raw_files_,
                              device != nullptr ? device : device_, ordinal);
}

// Non-owning pointers. GetSearchedPartitions moves the records out, so they are valid only until
// then.
std::vector<const CFATSearchedPartitionInfo*> CFATSearchController::PeekCandidates() const {
  std::vector<const CFATSearchedPartitionInfo*> out;
  out.reserve(candidates_.size());
  for (const auto& [start, c] : candidates_) out.push_back(c.get());
  return out;
}

// ------------------------------------------------------------------ scan

int32_t CFATSearchController::SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) {
  // Always answers 1; with no device or no sectors nothing is read.
  if (device_ == nullptr || count == 0) return 1;
  constexpr uint64_t kChunk = 1000;
  // Sized for one full chunk. A shorter last chunk reuses the front of it.
  std::vector<uint8_t> buffer(size_t(std::min(count, kChunk)) * kSectorSize);
  std::vector<bool> readable;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(kChunk, count - done);
    const uint64_t base = first + done;
    // Sector by sector when the run fails, skipping those that fail.
    ReadRunElseSectors(device_, buffer.data(), base, n, {.readable = &readable});
    for (uint64_t i = 0; i < n; ++i) {
      if (readable[i]) ExamineSector(base + i, buffer.data() + i * kSectorSize, stats);
    }
    done += n;
  }
  return 1;
}

void CFATSearchController::ExamineSector(uint64_t sector, const uint8_t* data,
                                         SearchStatistics* stats) {
  // A zero first byte rules out all three FAT-table signatures, and such a sector is not tried as
  // a boot or directory sector either.
  if (data[0] == 0) return;
  // When the boot test makes no candidate, the same sector is still tried as a FAT start and as a
  // directory sector.
  if (data[510] == 0x55 && data[511] == 0xAA && GetScanSettings().UseFatBootRecords != 0) {
    if (HandleBootSector(sector, data)) {
      if (stats != nullptr) ++(*stats)[SearchStatistics::FatBoot];
      return;
    }
  }
  if (LooksLikeFatStart(data)) {
    HandleFatStart(sector);
    return;
  }
  const DirectorySectorInfo dir = DetectDirectorySector(data);
  if (dir.kind == 1 || dir.kind == 2) {
    HandleDirectorySector(sector, data, dir.kind, dir.own_cluster, dir.parent_cluster,
                          dir.entry_count, stats);
  }
}

// Only boot-made candidates record their FAT positions. Guessed ones cannot gain the copy-seen
// flags.
CFATSearchedPartitionInfo* CFATSearchController::Insert(
    std::unique_ptr<CFATSearchedPartitionInfo> candidate, bool record_fat_positions) {
  CFATSearchedPartitionInfo* c = candidate.get();
  candidates_.emplace(c->data_start_sector, std::move(candidate));
  if (record_fat_positions) {
    fat_positions_.emplace(c->FirstFatSector(), c);
    fat_positions_.emplace(c->SecondFatSector(), c);
  }
  return c;
}

std::unique_ptr<CFATSearchedPartitionInfo> CFATSearchController::CandidateFromBoot(
    uint64_t position, const FatBootInfo& boot, bool backup) const {
  // A zero cluster size would divide by zero below.
  if (!boot.IsFat() || boot.sectors_per_cluster == 0 || device_ == nullptr) return nullptr;
  const uint64_t device_sectors = device_->GetSectorCount();
  if (position >= device_sectors) return nullptr;
  // The volume's own size, even where the medium ends first (a cut image):
  // its type and cluster count are the boot sector's, and what lies past the
  // end is saved as far as the medium reaches.
  const uint64_t total = boot.total_sectors;
  const uint64_t data_start = position + boot.DataStartOffset();
  // Rejects volumes whose data area starts at or past their end, which also keeps the subtraction
  // below from wrapping.
  if (position + total <= data_start) return nullptr;
  // Position 100, total 204800, data offset 600 and 4 sectors per cluster give (204900 - 700) / 4
  // = 51050 clusters: FAT16, needing a FAT of at least 200 sectors.
  const uint64_t clusters = (position + total - data_start) / boot.sectors_per_cluster;
  const TypeRange& range = RangeOf(boot.type);
  if (!InRange(range, clusters)) return nullptr;
  if (boot.fat_size < CeilDiv(clusters * range.half_bytes, 1024)) return nullptr;
  if (boot.type == kFsFat32 && clusters < boot.root_cluster) return nullptr;

  auto c = std::make_unique<CFATSearchedPartitionInfo>();
  c->type_code = boot.type;
  c->sectors_per_cluster = boot.sectors_per_cluster;
  c->data_start_sector = data_start;
  c->partition_start_sector = position;
  c->sector_count = total;
  c->fat_size = boot.fat_size;
  c->clusters = uint32_t(clusters);
  c->reserved_sectors = boot.reserved_sectors;
  c->root = boot.type == kFsFat32 ? boot.root_cluster : boot.RootDirSectors();
  c->flags = boot.type == kFsFat12   ? kFatFlagBoot12
             : boot.type == kFsFat16 ? kFatFlagBoot16
             : backup                ? kFatFlagBackup32
                                     : kFatFlagBoot32;
  return c;
}

bool CFATSearchController::HandleBootSector(uint64_t sector, const uint8_t* data) {
  const FatBootInfo boot = ClassifyFatBootSector(data);
  if (!boot.IsFat()) return false;
  bool made = false;
  if (candidates_.size() < kMaxCandidates) {
    if (auto c = CandidateFromBoot(sector, boot, false)) {
      Insert(std::move(c), true);
      made = true;
    }
  }
  // A FAT32 boot sector is also taken as the backup copy six sectors past a volume start.
  if (boot.type == kFsFat32 && sector >= 6) {
    if (auto c = CandidateFromBoot(sector - 6, boot, true)) {
      made = true;
      CFATSearchedPartitionInfo* same = nullptr;
      // A backup that matches an existing candidate's start, data start and cluster size only adds
      // the backup flag, so the main and backup boot sectors of one volume give one record.
      auto [lo, hi] = candidates_.equal_range(c->data_start_sector);
      for (auto it = lo; it != hi; ++it) {
        if (it->second->partition_start_sector == c->partition_start_sector &&
            it->second->sectors_per_cluster == c->sectors_per_cluster) {
          same = it->second.get();
          break;
        }
      }
      if (same != nullptr) {
        same->flags |= kFatFlagBackup32;
      } else if (candidates_.size() < kMaxCandidates) {
        Insert(std::move(c), true);
      }
    }
  }
  return made;
}

void CFATSearchController::HandleFatStart(uint64_t sector) {
  const ScanSettings& settings = GetScanSettings();
  // Several candidates may expect a FAT copy at the same sector.
  auto [lo, hi] = fat_positions_.equal_range(sector);
  for (auto it = lo; it != hi; ++it) {
    CFATSearchedPartitionInfo* c = it->second;
    if (sector == c->FirstFatSector()) {
      c->flags |= kFatFlagFirstCopySeen;
      if (settings.UseFirstFatCopy != 0) c->flags |= kFatFlagUseFirstCopy;
    }
    if (sector == c->SecondFatSector()) {
      c->flags |= kFatFlagSecondCopySeen;
      if (settings.UseSecondFatCopy != 0) c->flags |= kFatFlagUseSecondCopy;
    }
  }
  // Positions at or before this sector lie behind the scan.
  fat_positions_.erase(fat_positions_.begin(), fat_positions_.upper_bound(sector));
}

void CFATSearchController::HandleDirectorySector(uint64_t sector, const uint8_t* data, int32_t kind,
                                                 uint32_t own, uint32_t parent, uint32_t entries,
                                                 SearchStatistics* stats) {
  if (kind == 2) {
    PlaceDirectoryCluster(sector, own);
    if (stats != nullptr) ++(*stats)[SearchStatistics::FatFolders];
    if (directory_sectors_.size() < kMaxDirectorySectors) {
      // A sector seen twice keeps its latest record. Once the cap is reached, new sectors are not
      // stored.
      directory_sectors_[sector] = FatDirectorySector{own, parent};
    }
  } else {
    if (stats != nullptr) ++(*stats)[SearchStatistics::FatFolderParts];
    if (directory_sectors_.size() < kMaxDirectorySectors) {
      directory_sectors_[sector] = FatDirectorySector{kUnknown, kUnknown};
    }
  }
  // Counts every entry the detector reported, even if the loop below stops early.
  if (stats != nullptr) (*stats)[SearchStatistics::TotalFilesFound] += entries;

  const FatEntryChecks checks = FatEntryChecksFromSettings();
  // The sector holds 16 entries. The first entry that fails the checks ends the walk, so later
  // entries are not read.
  for (int i = 0; i < 16; ++i) {
    const uint8_t* p = data + i * kFatEntrySize;
    if (!IsValidEntry(p, false, checks)) break;
    const FatDirEntry e{p};
    if (e.IsLongName()) continue;
    if (e.IsVolumeLabel()) {
      if (labels_.size() < kMaxLabels) labels_.emplace(sector, ShortName(p, true));
      continue;
    }
    if (e.IsFolder()) continue;
    const int32_t type = FileTypeOfShortName(ShortName(p, false));
    if (type != 0 && file_entries_.size() < kMaxFileEntries) {
      // The cluster index is the first cluster less 2, its offset in clusters from the data start.
      file_entries_.push_back(FatFileEntry{type, e.FirstCluster() - 2, sector});
    }
  }
}

std::unique_ptr<CFATSearchedPartitionInfo> CFATSearchController::GuessCandidate(
    uint64_t data_start, uint32_t spc) const {
  if (device_ == nullptr) return nullptr;
  const uint64_t device_sectors = device_->GetSectorCount();
  if (data_start >= device_sectors) return nullptr;
  const TypeRange* fit = nullptr;
  uint64_t clusters = 0;
  uint64_t fat_size = 0;
  // Tried largest type first; the first range that holds the count wins. With 1000000 device
  // sectors, data start 10000 and 8 sectors per cluster, c = 123750 (FAT32), f = 967, boot = 8065
  // and sector_count = 991935.
  for (const TypeRange* r : {&kFat32Range, &kFat16Range, &kFat12Range}) {
    uint64_t c = (device_sectors - data_start) / spc;
    if (!InRange(*r, c)) continue;
    const uint64_t f = CeilDiv(c * r->half_bytes, 1024);
    if (f > data_start / 2) {
      c = (data_start / 2) * 1024 / r->half_bytes;
      if (!InRange(*r, c)) continue;
    }
    fit = r;
    clusters = c;
    fat_size = f;
    break;
  }
  if (fit == nullptr) return nullptr;
  // One reserved sector and two FAT copies before the data area.
  if (data_start < 2 * fat_size + 1) return nullptr;
  uint64_t boot = data_start - 2 * fat_size - 1;
  uint64_t root_sectors = 0;
  uint32_t root = 2;
  // FAT12/16 also put up to 32 root-directory sectors before the data area, so the boot sector
  // moves back by that many and root records the count.
  if (fit->type != kFsFat32) {
    root_sectors = std::min<uint64_t>(32, boot);
    boot -= root_sectors;
    root = uint32_t(root_sectors);
  }
  auto c = std::make_unique<CFATSearchedPartitionInfo>();
  c->type_code = fit->type;
  c->sectors_per_cluster = uint8_t(spc);
  c->data_start_sector = data_start;
  c->partition_start_sector = boot;
  c->sector_count = spc * clusters + root_sectors + 1 + 2 * fat_size;
  c->fat_size = uint32_t(fat_size);
  c->clusters = uint32_t(clusters);
  c->reserved_sectors = 1;
  c->root = root;
  // With no boot or copy flag, this record survives GetSearchedPartitions only once a later
  // directory cluster raises folders_matched.
  c->flags = kFatFlagFromDirectories;
  c->folders_matched = 0;
  return c;
}

// A directory whose "." names cluster N starts k * (N - 2) sectors past the data start for cluster
// size k. Sector 50000, cluster 10 and k = 8 imply data start 49936.
void CFATSearchController::PlaceDirectoryCluster(uint64_t sector, uint32_t cluster) {
  struct Try {
    uint32_t spc;
    uint64_t data_start;
  };
  std::vector<Try> tries;
  for (uint32_t k : kClusterSizes) {
    // The test does not depend on k, so no cluster size can place the sector.
    if (cluster < 2) break;  // the data area would start after the sector
    const uint64_t back = uint64_t(k) * (uint64_t(cluster) - 2);
    // The data start would fall before sector 0.
    if (back > sector) continue;
    const uint64_t d = sector - back;
    auto [lo, hi] = candidates_.equal_range(d);
    for (auto it = lo; it != hi; ++it) {
      if (it->second->sectors_per_cluster == k) {
        it->second->flags |= kFatFlagFromDirectories;
        ++it->second->folders_matched;
        // The first matching size ends the search, and no guesses are made then.
        return;
      }
    }
    tries.push_back(Try{k, d});
  }
  for (const Try& t : tries) {
    if (guessed_ >= kMaxGuessedCandidates || candidates_.size() >= kMaxCandidates) return;
    if (auto c = GuessCandidate(t.data_start, t.spc)) {
      Insert(std::move(c), false);
      ++guessed_;
    }
  }
}

// ------------------------------------------------------------------ end

void CFATSearchController::EndSearch() {
  for (const auto& [sector, text] : labels_) {
    for (auto& [start, c] : candidates_) {
      // With two FAT copies this is the FAT32 data start (cluster 2) or the first FAT12/16
      // root-directory sector.
      const uint64_t root = c->partition_start_sector + c->reserved_sectors + 2ull * c->fat_size;
      bool match = false;
      if (c->type_code == kFsFat32) {
        match = sector >= root && sector < root + c->sectors_per_cluster;
      } else {
        match = sector == root;
      }
      // Each later match overwrites the label, so with several labels the last in set order (by
      // sector, then text) wins.
      if (match) c->volume_label = text.substr(0, 15);
    }
  }
}

void CFATSearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) {
  // Candidates in start-sector order (the order they are kept in).
  std::vector<std::unique_ptr<CFATSearchedPartitionInfo>> ordered;
  ordered.reserve(candidates_.size());
  // Moving out of the multimap keeps its data-start order.
  for (auto& [start, c] : candidates_) ordered.push_back(std::move(c));
  candidates_.clear();

  for (auto& c : ordered) {
    const bool has_boot = (c->flags & kFatFlagAnyBoot) != 0;
    const bool has_copy = (c->flags & (kFatFlagFirstCopySeen | kFatFlagSecondCopySeen)) != 0;
    // Kept when any directory matched, or when a boot sector and a FAT copy were both seen.
    if (c->folders_matched == 0 && (!has_boot || !has_copy)) continue;  // dropped

    const bool first_seen = (c->flags & kFatFlagFirstCopySeen) != 0;
    const bool second_seen = (c->flags & kFatFlagSecondCopySeen) != 0;
    // Copy and boot scores are each 50, 46 or 15, so boot_score ranges over 30 to 100. A FAT32
    // volume with only its main boot sector and both copies scores 50 + 46 = 96.
    const uint64_t copy_score = first_seen && second_seen ? 50 : first_seen || second_seen ? 46 : 15;
    uint64_t boot_score = 15;
    if (c->type_code == kFsFat32) {
      const bool main = (c->flags & kFatFlagBoot32) != 0;
      const bool backup = (c->flags & kFatFlagBackup32) != 0;
      boot_score = main && backup ? 50 : main || backup ? 46 : 15;
    } else if ((c->flags & (kFatFlagBoot12 | kFatFlagBoot16)) != 0) {
      boot_score = 50;
    }
    c->boot_score = copy_score + boot_score;

    c->files_matched = 0;
    if (raw_files_ != nullptr) {
      const uint64_t lo = c->data_start_sector;
      const uint64_t hi = c->data_start_sector + c->sector_count;
      for (const FatFileEntry& f : file_entries_) {
        if (f.directory_sector < lo || f.directory_sector >= hi) continue;
        // Cluster index 5 with 8 sectors per cluster gives lo + 40.
        const uint64_t data = lo + uint64_t(f.cluster_index) * c->sectors_per_cluster;
        if (data < lo || data >= hi) continue;
        const CRawFileInfo* raw = raw_files_->Find(data);
        // A match needs a raw file starting at exactly that sector with the same type.
        if (raw != nullptr && raw->type_id == f.type_id) ++c->files_matched;
      }
    }
    out.push_back(c.get());
    // Kept here so that the pointers in out stay valid for later tree builds.
    handed_over_.push_back(std::move(c));
  }
  // directory_sectors_ is kept, since BuildDirectoryTree reads it after the scan.
  file_entries_.clear();
  fat_positions_.clear();
  guessed_ = 0;
}

}  // namespace cr
