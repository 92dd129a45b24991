#include "engine/exfat/exfat_module.h"

#include <cstring>
#include <optional>

#include "engine/device/volume_devices.h"
#include "engine/exfat/exfat_scan.h"
#include "engine/exfat/exfat_tree.h"
#include "engine/exfat/exfat_volume.h"

namespace cr {

namespace {

// The reader mounts a window that starts at the first sector; the volume's
// length (in 512-byte sectors) and label come from the mount.
bool ProbeExfat(IStorageDev* device, uint64_t first_sector, FileSystemProbe* out) {
  CVolumeDev window(device, first_sector);
  ExfatVolume volume;
  if (MountExfat(&volume, &window, false) != kExfatOk) return false;
  out->kind = FsKind::ExFat;
  out->size = volume.VolumeSectors512();
  out->label = volume.label;
  UnmountExfat(&volume);
  return true;
}

// The reader mounts at sector 0: a volume that starts further on is read
// through a window onto it, and the tree's origin is moved onto the device.
CFileSystemNode* BuildExfat(const BootBuildRequest& r) {
  ExfatBuildOptions options;
  options.all_entries = r.all_entries;
  options.origin_offset = r.first_sector;
  IStorageDev* window = r.window;
  std::optional<CPartitionDevice> fallback;
  if (window == nullptr) window = &fallback.emplace(r.device, r.first_sector, r.sector_count);
  return BuildExfatTree(window, r.callback, options);
}

bool ExfatLabel(const CSearchedPartitionInfo& partition, IStorageDev*, std::u16string* label) {
  const auto* exfat = dynamic_cast<const CExfatSearchedPartitionInfo*>(&partition);
  if (exfat == nullptr) return false;
  *label = exfat->volume_label;
  return true;
}

FileSystemModule MakeModule() {
  FileSystemModule m;
  m.id = "exfat";
  m.kinds = {{FsKind::ExFat, "exFAT"}};
  m.probe = ProbeExfat;
  // A volume of a dynamic disk is told by its boot sector as FAT or NTFS
  // only; exFAT keeps the kind of the partition record there.
  m.classify_boot_sector = nullptr;
  m.build_from_boot = BuildExfat;
  m.boot_build_filters_deleted = true;
  m.boot_build_progress = BuildProgressStyle::kStepTotal;
  m.make_scan_controller = [] { return std::unique_ptr<IFileSystemSearchController>(new CExfatSearchController); };
  m.scan_order = 2;
  m.make_lost_probe = [] {
    return std::unique_ptr<IPartitionFileSystemSearchController>(new CPartitionExfatSearchController);
  };
  m.found_label = ExfatLabel;
  return m;
}

}  // namespace

const FileSystemModule& ExfatFileSystemModule() {
  static const FileSystemModule module = MakeModule();
  return module;
}

bool CPartitionExfatSearchController::ProbeSector(const uint8_t* sector, uint64_t position,
                                                  LostPartitionResult* result) {
  if (device_ == nullptr || std::memcmp(sector + 3, "EXFAT   ", 8) != 0) return false;
  // The mount reads through a window cut at the disk's end.
  CPartitionDevice window(device_, position, FitLostPartitionCount(0, position, device_sectors_));
  auto volume = std::make_unique<ExfatVolume>();
  if (MountExfat(volume.get(), &window, false, false) != 0) return false;
  const uint64_t count = FitLostPartitionCount(volume->VolumeSectors512(), position, device_sectors_);
  std::u16string label = volume->has_label ? volume->label : std::u16string();
  UnmountExfat(volume.get());
  FillLostPartition(result, device_, position, count, kFsExFat, std::move(label));
  return true;
}

}  // namespace cr
