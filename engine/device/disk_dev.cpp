/*
 * Opens a whole disk, or a device or image named by path, read-only, and answers sector reads,
 * geometry and identity for it. A disk number indexes the platform's list of whole disks. A path
 * given directly gets a sysfs name only when it is a whole-disk block device, and only that name
 * lets geometry and properties consult the platform. When a direct open fails, OpenPath may get
 * the descriptor through UDisks2 instead. GetSectorCount must run before ReadSectors, because it
 * stores the bound every read is checked against; EnumeratePhysicalDisks does this for each disk
 * it lists.
 */
#include "engine/device/disk_dev.h"

#include <cerrno>
#include <cstring>

#include "platform/sysfs.h"

namespace cr {

char* TrimIdString(char* text) {
  size_t length = std::strlen(text);
  if (length == 0 || (length == 1 && text[0] == ' ')) return text;
  // From the end towards the start: a space that follows another space ends
  // the text there.
  for (size_t i = length; i >= 1; --i) {
    // Working backwards cuts every run of spaces at its first space, and the earliest run cuts
    // last, so it decides where the text ends: "AB  C  " has indexes 6 and 3 cleared and becomes
    // "AB ".
    if (text[i] == ' ' && text[i - 1] == ' ') text[i] = '\0';
  }
  // Leading spaces, within the original length; a terminator stops the skip.
  size_t start = 0;
  while (start < length && text[start] == ' ') ++start;
  // The skip stops at a terminator, so a text whose first cut falls inside its leading spaces
  // yields an empty string.
  return text + start;
}

const char* GetBusName(int32_t bus_type) {
  switch (bus_type) {
    case 1: return "SCSI Disk Device";
    case 2: return "ATAPI Bus";
    case 3: return "ATA Bus";
    case 4: return "1394 Disk Device";
    case 5: return "SSA Disk Device";
    case 6: return "FIBER Disk Device";
    case 7: return "USB Device";
    case 8: return "RAID Disk Device";
    default: return "";
  }
}

namespace {

void CopyId(char (&field)[260], const std::string& value) {
  char temp[260] = {};
  // The platform string is copied into a 259-character buffer first, so trimming writes into the
  // copy; the trimmed text is then cut to 259 characters and always terminated.
  std::strncpy(temp, value.c_str(), sizeof temp - 1);
  const char* trimmed = TrimIdString(temp);
  std::strncpy(field, trimmed, sizeof field - 1);
  field[sizeof field - 1] = '\0';
}

}  // namespace

CDiskDev::CDiskDev(int32_t disk_number) : disk_number_(disk_number) {
  if (disk_number < 0 || disk_number > kMaxDiskNumber) {
    // An out-of-range number leaves the device unopened, with ENODEV and an empty path.
    open_error_ = ENODEV;
    return;
  }
  auto disks = platform::ListWholeDisks();
  // A number past the end of the platform's list is handled like an out-of-range one.
  if (static_cast<size_t>(disk_number) >= disks.size()) {
    open_error_ = ENODEV;
    return;
  }
  sysfs_name_ = disks[static_cast<size_t>(disk_number)].name;
  OpenPath(disks[static_cast<size_t>(disk_number)].dev_path);
}

CDiskDev::CDiskDev(const std::string& path, int32_t disk_number) : disk_number_(disk_number) {
  OpenPath(path);
  if (file_.IsOpen() && file_.IsBlockDevice()) {
    // Only a whole-disk block device gets a sysfs name. Partitions and regular files keep it
    // empty, so geometry keeps its defaults and QueryProperties answers false.
    if (auto name = platform::LookUpBlockDevice(file_.DeviceNumber()); name && !name->is_partition) {
      sysfs_name_ = name->name;
    }
  }
}

void CDiskDev::OpenPath(const std::string& path) {
  // Stored before opening, so GetOpenProblem can name the path even when the open fails.
  path_ = path;
  if (!file_.Open(path)) {
    open_error_ = file_.Error();
    // A disk the user may not open: UDisks2 may open it for them, read-only.
    if (!platform::MayAskUdisks(path, open_error_)) return;
    // On success this fills file_ with the descriptor UDisks2 handed back, and all later reads go
    // through it as if it had been opened directly.
    udisks_ = platform::OpenThroughUdisks(path, platform::UdisksMayPrompt(), &file_);
    if (udisks_.status != platform::UdisksStatus::kOpened) return;
    open_error_ = 0;
  }
  // Reached only with an open descriptor, by either route.
  source_files_.AddDescriptor(file_.Fd());
}

std::string CDiskDev::GetOpenProblem() const {
  if (file_.IsOpen()) return {};
  return platform::UdisksAdvice(path_, open_error_, udisks_);
}

CDiskDev::~CDiskDev() = default;

int32_t CDiskDev::GetDiskNumber() const {
  return disk_number_ >= 0 && disk_number_ <= 32 ? disk_number_ : -1;
}

uint64_t CDiskDev::GetSectorCount() {
  if (!file_.IsOpen()) return 0;
  auto bytes = file_.Size();
  if (!bytes) return 0;
  // A trailing partial sector is not part of the device.
  const uint64_t sectors = *bytes / kSectorSize;
  // Each call refreshes the read bound: 1,000,000,001,000 bytes give 1,953,125,001 sectors, and
  // the remaining 488 bytes are dropped.
  cached_sector_count_.store(sectors, std::memory_order_relaxed);
  return sectors;
}

bool CDiskDev::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  const uint64_t sectors = cached_sector_count_.load(std::memory_order_relaxed);
  if (first >= sectors) return false;
  // With 100 sectors, first 98 and count 5, the run shrinks to 2 sectors, which is 1024 bytes.
  if (count > sectors - first) count = sectors - first;
  if (!file_.IsOpen()) return false;
  size_t bytes = static_cast<size_t>(count) * kSectorSize;
  // A short read counts as a failure, not as a partial success.
  return file_.ReadAt(buffer, first * kSectorSize, bytes) == bytes;
}

bool CDiskDev::QueryGeometry(DiskGeometry* geometry) {
  *geometry = DiskGeometry{};
  if (!file_.IsOpen()) return false;
  auto bytes = file_.Size();
  if (!bytes) return false;
  geometry->size_bytes = *bytes;
  geometry->bytes_per_sector = kSectorSize;
  geometry->media_type = FixedMedia;
  // Set for every device, whatever the platform reports.
  geometry->tracks_per_cylinder = 255;
  geometry->sectors_per_track = 63;
  if (!sysfs_name_.empty()) {
    if (auto info = platform::ReadBlockDisk(sysfs_name_)) {
      // A removable flag from sysfs overrides the fixed default. Without a sysfs name the record
      // keeps FixedMedia and kSectorSize.
      geometry->media_type = info->removable ? RemovableMedia : FixedMedia;
      geometry->bytes_per_sector = info->logical_block_size;
    }
  }
  return true;
}

bool CDiskDev::QueryProperties(DiskProperties* props) {
  *props = DiskProperties{};
  if (sysfs_name_.empty()) return false;
  auto info = platform::ReadBlockDisk(sysfs_name_);
  if (!info) return false;
  props->bus_type = info->bus_type;
  // Cached for GetBusType, which answers 0 until this has run.
  bus_type_ = info->bus_type;
  // Copies at most one byte short of the field, so the terminator left by the reset above stays in
  // place.
  std::strncpy(props->bus_name, GetBusName(info->bus_type), sizeof props->bus_name - 1);
  CopyId(props->product_id, info->product);
  CopyId(props->product_revision, info->revision);
  CopyId(props->vendor_id, info->vendor);
  CopyId(props->serial_number, info->serial);
  return true;
}

void EnumeratePhysicalDisks(DiskList& list) {
  // A list never prompts: a disk that needs a password is left out here and
  // opened (with the prompt) when it is chosen.
  platform::QuietUdisks quiet;
  for (int32_t n = 0; n <= kMaxDiskNumber; ++n) {
    auto disk = std::make_unique<CDiskDev>(n);
    if (!disk->IsOpen()) continue;
    DiskGeometry geometry;
    // QueryGeometry leaves MediaTypeUnknown when the size cannot be read, so the media-type test
    // below also drops disks without a size.
    disk->QueryGeometry(&geometry);
    DiskProperties props;
    // Called for its side effect: it records the bus type that GetBusType reports later.
    disk->QueryProperties(&props);
    if (geometry.media_type != FixedMedia && geometry.media_type != RemovableMedia) continue;
    // This call also sets the bound that ReadSectors checks, so every listed disk is ready to
    // read.
    uint64_t bytes = disk->GetSectorCount() * kSectorSize;
    if (bytes > kMaxListedDiskBytes) continue;
    list.push_back(std::move(disk));
  }
}

}  // namespace cr
