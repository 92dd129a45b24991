#include "engine/device/volume_devices.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <limits>

namespace cr {
namespace {

constexpr int32_t kMediaRemovable = 11;
constexpr int32_t kMediaFixed = 12;
constexpr uint64_t kMaxSectorRun = std::numeric_limits<uint64_t>::max() / kSectorSize;

// Reads exactly `size` bytes at `offset`; a return of 0 (end of the medium,
// removed card) is a failure, never a loop.
bool PreadAll(int fd, uint8_t* out, uint64_t size, uint64_t offset) {
  while (size > 0) {
    const size_t chunk = size > (1u << 30) ? (1u << 30) : static_cast<size_t>(size);
    const ssize_t got = ::pread(fd, out, chunk, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return false;
    out += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<uint64_t>(got);
  }
  return true;
}

bool ReadFlag(const std::string& path) {
  std::ifstream in(path);
  int v = 0;
  return in >> v && v != 0;
}

}  // namespace

CVolumeDevice::CVolumeDevice(char drive_letter) : drive_letter_(drive_letter) { Open(); }

CVolumeDevice::CVolumeDevice(std::string path) : path_(std::move(path)) { Open(); }

CVolumeDevice::~CVolumeDevice() { Close(); }

std::string CVolumeDevice::PathForDriveLetter(char letter) {
  switch (letter) {
    case 'A':
    case 'a':
      return "/dev/fd0";
    case 'B':
    case 'b':
      return "/dev/fd1";
    default:
      return {};
  }
}

bool CVolumeDevice::Open() {
  std::string path = path_;
  if (drive_letter_ != 0 || path.empty()) {
    const char upper = (drive_letter_ >= 'a' && drive_letter_ <= 'z')
                           ? static_cast<char>(drive_letter_ - 'a' + 'A')
                           : drive_letter_;
    if (upper < 'A' || upper > 'Z') return false;
    path = PathForDriveLetter(drive_letter_);
  }
  Close();
  if (path.empty()) return false;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  handle_ = fd;
  return IsOpen();
}

bool CVolumeDevice::Close() {
  if (IsOpen()) ::close(handle_);
  handle_ = -1;
  return true;
}

bool CVolumeDevice::ReadSectors(void* buffer, uint64_t first, uint64_t count) {
  if (!IsOpen()) return false;
  if (count > kMaxSectorRun || first > kMaxSectorRun) return false;
  const uint64_t offset = first * kSectorSize;
  const uint64_t size = count * kSectorSize;
  if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max()) - size) return false;
  return PreadAll(handle_, static_cast<uint8_t*>(buffer), size, offset);
}

uint64_t CVolumeDevice::GetSectorCount() {
  if (!IsOpen()) return 0;
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return 0;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(handle_, BLKGETSIZE64, &bytes) != 0) return 0;
    return bytes / kSectorSize;
  }
  if (S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size) / kSectorSize;
  return 0;
}

int32_t CVolumeDevice::GetMediaType() {
  if (!IsOpen()) return 0;
  struct stat st {};
  if (::fstat(handle_, &st) != 0) return 0;
  if (!S_ISBLK(st.st_mode)) return kMediaFixed;
  // Floppy drives (block major 2) hold removable media by nature.
  if (major(st.st_rdev) == 2) return kMediaRemovable;
  const std::string dev = "/sys/dev/block/" + std::to_string(major(st.st_rdev)) + ":" +
                          std::to_string(minor(st.st_rdev));
  // A partition has no removable flag of its own: its disk's folder is the
  // parent of the partition's folder.
  const bool removable = ReadFlag(dev + "/removable") || ReadFlag(dev + "/../removable");
  return removable ? kMediaRemovable : kMediaFixed;
}

bool CVolumeDev::ReadSectors(void* buffer, uint64_t s, uint64_t n) {
  if (s > std::numeric_limits<uint64_t>::max() - first_sector_) return false;
  return parent_->ReadSectors(buffer, first_sector_ + s, n);
}

uint64_t CVolumeDev::GetSectorCount() {
  const uint64_t total = parent_->GetSectorCount();
  return total > first_sector_ ? total - first_sector_ : 0;
}

bool CPartitionDevice::ReadSectors(void* buffer, uint64_t s, uint64_t n) {
  if (s >= sector_count_ || n > sector_count_ - s) return false;
  if (s > std::numeric_limits<uint64_t>::max() - first_sector_) return false;
  return parent_->ReadSectors(buffer, first_sector_ + s, n);
}

}  // namespace cr
