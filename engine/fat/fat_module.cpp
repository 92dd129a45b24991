/*
 * Registers FAT12, FAT16 and FAT32 with the file-system framework as a module of callbacks, and
 * holds the FAT lost-partition probe. Probing and boot-sector classification both go through
 * ClassifyFatBootSector, and the builder turns a boot sector into a tree. Once a FAT32 tree is
 * built, AddAlternatives adds the "#2" siblings. ProbeSector accepts a sector as a lost FAT boot
 * sector only when the first entries of the FAT after the reserved sectors show the marker pattern
 * for the detected type.
 */
#include "engine/fat/fat_module.h"

#include <array>
#include <limits>

#include "engine/device/volume_devices.h"
#include "engine/fat/fat32_alternatives.h"
#include "engine/fat/fat_scan.h"
#include "engine/fat/fat_tree.h"
#include "engine/fat/fat_volume.h"
#include "engine/model/file_node.h"
#include "support/byte_order.h"

namespace cr {

namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Clamps at the maximum instead of wrapping; ProbeSector treats the maximum as a failed position.
uint64_t SatAdd(uint64_t a, uint64_t b) { return a > kMax - b ? kMax : a + b; }
bool ProbeFat(IStorageDev* device, uint64_t first_sector, FileSystemProbe* out) {
  std::array<uint8_t, 4 * kSectorSize> boot{};
  // Four sectors from the partition start are classified; a read failure means "not FAT".
  if (!device->ReadSectors(boot.data(), first_sector, 4)) return false;
  const FatBootInfo info = ClassifyFatBootSector(boot.data());
  if (!info.IsFat()) return false;
  out->kind = static_cast<FsKind>(info.type);
  out->size = info.total_sectors;
  auto label = ReadFatVolumeLabel(device, first_sector, info);
  // A missing label is reported as empty.
  out->label = label ? std::move(*label) : u"";
  return true;
}

bool ClassifyFat(const uint8_t* sector, FsKind* kind, uint64_t* size) {
  const FatBootInfo fat = ClassifyFatBootSector(sector);
  if (!fat.IsFat()) return false;
  *kind = static_cast<FsKind>(fat.type);
  *size = fat.total_sectors;
  return true;
}

CFileSystemNode* BuildFat(const BootBuildRequest& r) {
  const CFATSearchedPartitionInfo record = MakeFatBootBuildRecord(KindCode(r.kind), r.first_sector);
  return BuildFatTreeFromBootSector(r.callback, record, r.device, r.all_entries);
}

bool FatLabel(const CSearchedPartitionInfo& partition, IStorageDev*, std::u16string* label) {
  // Only FAT partition records carry a volume label, so any other record answers false.
  const auto* fat = dynamic_cast<const CFATSearchedPartitionInfo*>(&partition);
  if (fat == nullptr) return false;
  *label = fat->volume_label;
  return true;
}

void AddAlternatives(CFileSystemNode* tree, const CSearchedPartitionInfo& partition, CRawFileSet& raw_files) {
  // Only FAT32 trees get alternatives, since only FAT32 entries split the cluster number into two
  // halves.
  if (tree->GetFileSystemType() == kFsFat32) AddFat32RawAlternatives(tree, partition, raw_files);
}

FileSystemModule MakeModule() {
  FileSystemModule m;
  m.id = "fat";
  m.kinds = {{FsKind::Fat12, "FAT12"}, {FsKind::Fat16, "FAT16"}, {FsKind::Fat32, "FAT32"}};
  m.probe = ProbeFat;
  m.classify_boot_sector = ClassifyFat;
  m.build_from_boot = BuildFat;
  m.make_scan_controller = [] { return std::unique_ptr<IFileSystemSearchController>(new CFATSearchController); };
  m.scan_order = 0;
  m.make_lost_probe = [] {
    return std::unique_ptr<IPartitionFileSystemSearchController>(new CPartitionFATSearchController);
  };
  m.found_label = FatLabel;
  m.rebase_onto_found = true;
  m.after_build = AddAlternatives;
  return m;
}

}  // namespace

const FileSystemModule& FatFileSystemModule() {
  // The module is built once, on the first call, and shared afterwards.
  static const FileSystemModule module = MakeModule();
  return module;
}

bool CPartitionFATSearchController::ProbeSector(const uint8_t* sector, uint64_t position,
                                                LostPartitionResult* result) {
  if (device_ == nullptr) return false;
  const FatBootInfo boot = ClassifyFatBootSector(sector);
  if (!boot.IsFat()) return false;
  uint8_t fat[kSectorSize];
  // The FAT starts right after the reserved sectors counted from the boot sector; a sum that
  // saturates is rejected.
  const uint64_t fat_sector = SatAdd(position, ReadLe16(sector + fat_boot::kReservedSectors));
  if (fat_sector == kMax || !device_->ReadSectors(fat, fat_sector, 1)) return false;
  const uint32_t w = ReadLe32(fat);
  const uint32_t w2 = ReadLe32(fat + 4);
  bool pattern = false;
  uint64_t claimed = 0;
  const uint16_t total16 = ReadLe16(sector + fat_boot::kTotalSectors16);
  const uint32_t total32 = ReadLe32(sector + fat_boot::kTotalSectors32);
  switch (boot.type) {
    case kFsFat32:
      // The masks compare only the bits each FAT type defines in its first entries. The claimed
      // size comes from the 32-bit total for FAT32, from the 16-bit total (or the 32-bit total
      // when that is 0) for FAT16, and from the 16-bit total otherwise.
      pattern = (w & 0x0FFFFFFFu) == 0x0FFFFFF8u && (w2 & 0x0FFFFFF8u) == 0x0FFFFFF8u;
      claimed = total32;
      break;
    case kFsFat16:
      pattern = w == 0xFFFFFFF8u;
      claimed = total16 != 0 ? total16 : total32;
      break;
    default:
      pattern = (w & 0x00FFFFF0u) == 0x00FFFFF0u;
      claimed = total16;
      break;
  }
  if (!pattern) return false;
  const uint64_t count = FitLostPartitionCount(claimed, position, device_sectors_);
  std::u16string label;
  // The label is read through the find's own window, so a root directory
  // that claims to lie past the volume is not followed onto the disk.
  CPartitionDevice window(device_, position, count);
  if (auto text = ReadFatVolumeLabel(&window, 0, boot)) label = *text;
  // The result uses the fitted sector count rather than the boot sector's claim.
  FillLostPartition(result, device_, position, count, boot.type, std::move(label));
  return true;
}

}  // namespace cr
