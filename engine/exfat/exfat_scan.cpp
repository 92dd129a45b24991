/*
 * Finds exFAT volumes during the full scan and later builds their trees. SetDevice and BeginSearch
 * come first. SearchBlock is then called for each block; it takes sectors from the cache when it
 * holds them, else reads them in chunks, and hands each readable sector to ExamineSector.
 * ExamineSector keeps the positions of exFAT boot sectors and the positions where their backups
 * should lie. EndSearch mounts each noted position once, through a window on the still-present
 * device, records those that mount, and then drops the device. BuildDirectoryTree is called later
 * with a device of its own; it builds the tree with every entry and attaches carved files from
 * clusters the bitmap marks free.
 */
#include "engine/exfat/exfat_scan.h"

#include <algorithm>
#include <cstring>

#include "engine/device/cached_devices.h"
#include "engine/device/sector_reads.h"
#include "engine/device/volume_devices.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/model/cluster_use.h"
#include "engine/model/file_node.h"
#include "engine/raw/raw_folder_builder.h"

namespace cr {

namespace {

// Sectors read per call when the cache cannot supply the block; this bounds buffer_ to that many
// sectors.
constexpr uint64_t kChunkSectors = 1000;
// A found volume that mounts scores as a FAT candidate with its boot sector
// and both FAT copies.
constexpr uint64_t kMountedBootScore = 100;

}  // namespace

CExfatSearchController::CExfatSearchController() = default;
CExfatSearchController::~CExfatSearchController() = default;

void CExfatSearchController::SetDevice(IStorageDev* device) { device_ = device; }
void CExfatSearchController::SetBlockSectors(int32_t /*sectors*/) {}
void CExfatSearchController::SetRawFileSet(CRawFileSet* set) { raw_files_ = set; }
int32_t CExfatSearchController::GetControllerKind() { return ControllerKindExfat; }
bool CExfatSearchController::CanBuildFileSystem(int32_t type_code) { return type_code == kFsExFat; }

void CExfatSearchController::BeginSearch() {
  noted_.clear();
  backups_.clear();
  partitions_.clear();
  mounted_ = false;
}

int32_t CExfatSearchController::SearchBlock(uint64_t first, uint64_t count, SearchStatistics* /*stats*/) {
  if (device_ == nullptr || count == 0) return 1;
  // The scan's block is looked at where the cache holds it.
  if (const auto* cache = dynamic_cast<const CStorageDeviceWithCache*>(device_)) {
    // When the cache returns the block, the sectors are examined in place and no read is issued.
    if (const uint8_t* block = cache->PeekLoadedSectors(first, count)) {
      for (uint64_t i = 0; i < count; ++i) ExamineSector(first + i, block + i * kSectorSize);
      return 1;
    }
  }
  // Per-sector readability flags from each chunk read; sectors that could not be read are skipped,
  // not examined as data.
  std::vector<bool> readable;
  for (uint64_t done = 0; done < count;) {
    const uint64_t n = std::min(kChunkSectors, count - done);
    const uint64_t base = first + done;
    // buffer_ only grows and is reused across blocks.
    if (buffer_.size() < n * kSectorSize) buffer_.resize(size_t(n * kSectorSize));
    ReadRunElseSectors(device_, buffer_.data(), base, n, {.readable = &readable});
    for (uint64_t i = 0; i < n; ++i) {
      if (readable[i]) ExamineSector(base + i, buffer_.data() + i * kSectorSize);
    }
    done += n;
  }
  return 1;
}

void CExfatSearchController::ExamineSector(uint64_t sector, const uint8_t* data) {
  // A one-byte test ahead of the eight-byte compare.
  if (data[3] != 'E' || std::memcmp(data + 3, "EXFAT   ", 8) != 0) return;
  // After 64 noted sectors, further boot sectors in the scan are ignored.
  if (noted_.size() >= kMaxNoted) return;
  // A sector at the predicted backup position of a volume noted earlier is not noted, so a backup
  // boot region is not reported as a second volume.
  if (std::find(backups_.begin(), backups_.end(), sector) != backups_.end()) return;
  if (std::find(noted_.begin(), noted_.end(), sector) != noted_.end()) return;
  noted_.push_back(sector);
  // The backup boot region follows the main one: 12 exFAT sectors on.
  const uint32_t shift = data[108];
  // Byte 108 is exFAT's bytes-per-sector shift. Only 9 to 12 (512 to 4096 bytes) are accepted. The
  // offset of 12 volume sectors is converted to 512-byte units: a shift of 12 gives start + 96, a
  // shift of 9 gives start + 12.
  if (shift >= 9 && shift <= 12) backups_.push_back(sector + (uint64_t(12) << (shift - 9)));
}

// The noted sectors are mounted while the scan's device is still there.
void CExfatSearchController::EndSearch() {
  // mounted_ keeps a second EndSearch from mounting again and duplicating partitions.
  if (!mounted_ && device_ != nullptr) {
    mounted_ = true;
    const uint64_t device_sectors = device_->GetSectorCount();
    for (uint64_t start : noted_) {
      CVolumeDev window(device_, start);
      ExfatVolume volume;
      if (MountExfat(&volume, &window, false) != kExfatOk) continue;
      auto p = std::make_unique<CExfatSearchedPartitionInfo>();
      p->type_code = kFsExFat;
      p->partition_start_sector = start;
      // Clips the reported length at the device's end. With 10,000 device sectors, a start of
      // 9,000 and a 2,000-sector volume, 1,000 is kept.
      const uint64_t room = device_sectors > start ? device_sectors - start : 0;
      p->sector_count = std::min(volume.VolumeSectors512(), room);
      p->heap_sector = start + volume.HeapSector512();
      p->cluster_sectors = uint32_t(volume.ClusterSectors512());
      p->data_start_sector = p->heap_sector;
      // Cluster sizes above 128 sectors give 0 in the shared 8-bit field; cluster_sectors keeps
      // the true value.
      p->sectors_per_cluster = p->cluster_sectors <= 128 ? uint8_t(p->cluster_sectors) : 0;
      p->volume_label = volume.label;
      p->boot_score = kMountedBootScore;
      UnmountExfat(&volume);
      partitions_.push_back(std::move(p));
    }
  }
  // The device is the scan's cache, which ends with the scan.
  device_ = nullptr;
}

void CExfatSearchController::GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) {
  for (auto& p : partitions_) out.push_back(p.get());
}

CFileSystemNode* CExfatSearchController::BuildDirectoryTree(CSearchedPartitionInfo* partition,
                                                            IStorageDev* device, int32_t ordinal,
                                                            int32_t /*reserved1*/, int32_t /*reserved2*/,
                                                            IDIRBuildCallback* callback) {
  // Only exFAT partitions are built here; other kinds return null.
  if (partition == nullptr || partition->type_code != kFsExFat) return nullptr;
  IStorageDev* base = device;
  if (base == nullptr) return nullptr;
  const uint64_t start = partition->partition_start_sector;
  CVolumeDev window(base, start);
  std::vector<bool> used;
  ExfatBuildOptions options;
  options.all_entries = true;
  options.ordinal = ordinal;
  options.origin_offset = start;
  // Filled by BuildExfatTree with one flag per cluster from the allocation bitmap.
  options.used_clusters = &used;
  CFileSystemNode* root = BuildExfatTree(&window, callback, options);
  if (root == nullptr) return nullptr;

  // Carved files that start in clusters the bitmap marks free.
  if (raw_files_ != nullptr) {
    uint64_t origin = 0;
    int32_t cluster_sectors = 0;
    // The bitmap map uses the root's absolute heap sector and cluster size, so its clusters line
    // up with device sectors.
    root->GetClusterGeometry(&origin, &cluster_sectors);
    CClusterUseBitMap map(origin, uint32_t(cluster_sectors), &used, used.size());
    CRawFileSet::SetIterator files(raw_files_);
    RawFolderBuilder builder;
    CFileSystemNode* folder = builder.Build(base, &files, &map, callback, false);
    // Statistics are recounted only when the RAW folder was attached.
    if (AttachRawFolder(root, folder, RawFolderAt::kFirst, false)) root->RecountStatistics();
  }
  return root;
}

}  // namespace cr
