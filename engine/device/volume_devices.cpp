/*
 * Gives sector access to a whole volume opened by drive letter or path, and to windows that shift
 * sector numbers onto a parent device. CVolumeDevice turns sector runs into byte offsets on a
 * read-only handle and asks the handle for its size on each call. CVolumeDev adds its first sector
 * to each request and passes it on. CPartitionDevice also rejects runs that leave its length
 * before the parent is asked. The guards in each read reject runs whose sector or byte arithmetic
 * would wrap.
 */
#include "engine/device/volume_devices.h"

#include <sys/sysmacros.h>

#include <limits>
#include <utility>

#include "platform/sysfs.h"

namespace cr {
namespace {

// Media type codes returned by GetMediaType.
constexpr int32_t kMediaRemovable = 11;
constexpr int32_t kMediaFixed = 12;
// The largest sector number or count whose byte value still fits in 64 bits, so the
// multiplications in ReadSectors cannot wrap.
constexpr uint64_t kMaxSectorRun = std::numeric_limits<uint64_t>::max() / kSectorSize;

}  // namespace

CVolumeDevice::CVolumeDevice(char drive_letter) : drive_letter_(drive_letter) { Open(); }

CVolumeDevice::CVolumeDevice(std::string path) : path_(std::move(path)) { Open(); }

CVolumeDevice::~CVolumeDevice() { Close(); }

std::string CVolumeDevice::PathForDriveLetter(char letter) {
  switch (letter) {
    case 'A':
    case 'a':
      return platform::SystemPath("dev/fd0");
    case 'B':
    case 'b':
      return platform::SystemPath("dev/fd1");
    default:
      return {};
  }
}

// The drive letter takes precedence over the path; with neither set, the letter check below fails.
bool CVolumeDevice::Open() {
  std::string path = path_;
  if (drive_letter_ != 0 || path.empty()) {
    const char upper = (drive_letter_ >= 'a' && drive_letter_ <= 'z')
                           ? static_cast<char>(drive_letter_ - 'a' + 'A')
                           : drive_letter_;
    // Returns before Close, so a non-letter leaves any open handle as it was.
    if (upper < 'A' || upper > 'Z') return false;
    path = PathForDriveLetter(drive_letter_);
  }
  Close();
  if (path.empty()) return false;
  return handle_.Open(path);
}

bool CVolumeDevice::Close() {
  handle_.Close();
  return true;
}

bool CVolumeDevice::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  if (!IsOpen()) return false;
  if (count > kMaxSectorRun || first > kMaxSectorRun) return false;
  const uint64_t offset = first * kSectorSize;
  const uint64_t size = count * kSectorSize;
  // Keeps the run's end offset within the range off_t can address.
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size) return false;
  if (size > std::numeric_limits<size_t>::max()) return false;
  // A short read counts as a failure, not as a partial success.
  return handle_.ReadAt(buffer, offset, static_cast<size_t>(size)) == size;
}

uint64_t CVolumeDevice::GetSectorCount() {
  if (!IsOpen()) return 0;
  const auto bytes = handle_.Size();
  // A size the handle cannot report gives 0; a trailing partial sector is dropped.
  return bytes ? *bytes / kSectorSize : 0;
}

int32_t CVolumeDevice::GetMediaType() {
  if (!IsOpen()) return 0;
  // A regular file, such as an image, has no removable flag and counts as fixed.
  if (!handle_.IsBlockDevice()) return kMediaFixed;
  // Floppy drives (block major 2) hold removable media by nature.
  if (major(handle_.DeviceNumber()) == 2) return kMediaRemovable;
  // A partition has no removable flag of its own: its disk's counts.
  const auto name = platform::LookUpBlockDevice(handle_.DeviceNumber());
  if (!name) return kMediaFixed;
  const auto disk = platform::ReadBlockDisk(name->is_partition ? name->parent : name->name);
  return disk && disk->removable ? kMediaRemovable : kMediaFixed;
}

bool CVolumeDev::ReadSectors(void* buffer, uint64_t s, uint64_t n) {
  // With first_sector_ 2048, sector 10 becomes parent sector 2058.
  if (s > std::numeric_limits<uint64_t>::max() - first_sector_) return false;
  return parent_->ReadSectors(buffer, first_sector_ + s, n);
}

uint64_t CVolumeDev::GetSectorCount() {
  const uint64_t total = parent_->GetSectorCount();
  // With a parent of 1000 sectors and a first sector of 2048, the result is 0 rather than a
  // wrapped value.
  return total > first_sector_ ? total - first_sector_ : 0;
}

bool CPartitionDevice::ReadSectors(void* buffer, uint64_t s, uint64_t n) {
  // Written as n > count - s so that s + n cannot wrap. With 100 sectors, s 90 and n 10 pass but n
  // 11 fails; s equal to the count fails even when n is 0.
  if (s >= sector_count_ || n > sector_count_ - s) return false;
  if (s > std::numeric_limits<uint64_t>::max() - first_sector_) return false;
  return parent_->ReadSectors(buffer, first_sector_ + s, n);
}

}  // namespace cr
