/*
 * Turns a command-line source string into an open, sized storage device. "disk:N" opens a numbered
 * physical disk. Other paths are stat'ed and opened as a partition volume, a whole block device, a
 * raw image read through a rescue map, or an image picked by content. Each failure returns null
 * with a one-line reason. The overload for dynamic volumes opens every named disk through the same
 * path, or enumerates the machine's disks, before handing the list to the volume reader.
 */
#include "workflow/app/source.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "engine/device/container_dev.h"
#include "engine/device/disk_dev.h"
#include "engine/device/image_dev.h"
#include "engine/device/rescued_image_dev.h"
#include "engine/partition/dynamic_source.h"
#include "platform/read_only_file.h"
#include "platform/sysfs.h"

namespace cr::app {

namespace {

std::unique_ptr<IStorageDev> Fail(std::string* error, const std::string& text) {
  // `error` is optional; with null, the reason is dropped and only the null result remains.
  if (error) *error = text;
  return nullptr;
}

std::string CannotOpen(const std::string& what, int err) {
  return "cannot open " + what + ": " + platform::ErrorText(err);
}

// "disk:N" with N in 0..31; -1 for anything else.
int ParseDiskNumber(const std::string& digits) {
  // More than two digits are refused before atoi, so "disk:007" fails while "disk:07" parses as 7.
  if (digits.empty() || digits.size() > 2) return -1;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
  }
  int n = std::atoi(digits.c_str());
  // Two digits can still exceed the limit, so "disk:40" returns -1 here.
  return n <= kMaxDiskNumber ? n : -1;
}

std::unique_ptr<IStorageDev> OpenDisk(const std::string& source, std::string* error) {
  // Drops the five-character "disk:" prefix that the caller matched.
  int n = ParseDiskNumber(source.substr(5));
  if (n < 0) {
    return Fail(error, "invalid disk '" + source + "': expected disk:0 to disk:" +
                           std::to_string(kMaxDiskNumber));
  }
  auto disk = std::make_unique<CDiskDev>(n);
  if (!disk->IsOpen()) {
    // An empty path means no disk has that number; otherwise the device's own open problem is
    // reported.
    if (disk->GetPath().empty()) return Fail(error, "cannot open " + source + ": no such disk");
    return Fail(error, disk->GetOpenProblem());
  }
  // The count is discarded; the call sizes the disk before it is returned.
  disk->GetSectorCount();
  return disk;
}

}  // namespace

std::unique_ptr<IStorageDev> OpenSource(const std::string& source, std::string* error) {
  if (source.empty()) return Fail(error, "cannot open an empty path");
  // rfind at position 0 is a prefix test.
  if (source.rfind("disk:", 0) == 0) return OpenDisk(source, error);

  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Fail(error, CannotOpen(source, errno));
  // A directory passes stat but is refused with the text for EISDIR.
  if (S_ISDIR(st.st_mode)) return Fail(error, CannotOpen(source, EISDIR));

  std::unique_ptr<CDiskDev> device;
  if (S_ISBLK(st.st_mode)) {
    auto name = platform::LookUpBlockDevice(st.st_rdev);
    // A block device that the lookup marks as a partition opens as a volume. Unknown and whole
    // devices fall to the disk branch.
    if (name && name->is_partition) {
      device = std::make_unique<CBlockVolumeDev>(source);
    } else {
      int32_t number = -1;
      if (name) {
        auto disks = platform::ListWholeDisks();
        // A disk's number is its index in the whole-disk list, and only the first kMaxDiskNumber +
        // 1 are numbered, so a later disk keeps -1.
        for (size_t i = 0; i < disks.size() && i <= static_cast<size_t>(kMaxDiskNumber); ++i) {
          if (disks[i].name == name->name) number = static_cast<int32_t>(i);
        }
      }
      device = std::make_unique<CImageDev>(source, number);
    }
  } else if (S_ISREG(st.st_mode)) {
    // An image without one whole sector has nothing to scan: refused with the
    // reason rather than shown as a disk of no size.
    if (st.st_size == 0) return Fail(error, "cannot open " + source + ": the image is empty");
    if (st.st_size < static_cast<off_t>(kSectorSize)) {
      return Fail(error, "cannot open " + source + ": the image is shorter than one sector (" +
                             std::to_string(st.st_size) + " bytes)");
    }
    // A raw image (read with the map of its rescue copy when one lies
    // beside it), or a container picked by its content.
    if (DetectImageFormat(source) == ImageFormat::kRaw) {
      // The rescue map is looked for only beside raw images; the read then goes through that map
      // instead of the image reader.
      if (const std::string map = FindRescueMapBeside(source); !map.empty()) {
        return OpenRescuedImage(source, map, error);
      }
    }
    auto image = OpenImageFile(source, error);
    // An image that opens but reports zero sectors is refused; a null image is returned as it is.
    if (image && image->GetSectorCount() == 0) {
      return Fail(error, "cannot open " + source + ": the image holds no sector");
    }
    return image;
  } else {
    return Fail(error, "cannot open " + source + ": not a disk image or block device");
  }
  // Only the block-device branches reach here; regular files return above.
  if (!device->IsOpen()) return Fail(error, device->GetOpenProblem());
  if (device->GetSectorCount() == 0)
    return Fail(error, "cannot open " + source + ": no medium (0 sectors)");
  return device;
}

std::unique_ptr<IStorageDev> OpenSource(const std::string& source, const std::vector<std::string>& disks,
                                        std::string* error) {
  // A source that is not a dynamic volume ignores `disks` entirely.
  if (!IsDynamicVolumeSource(source)) return OpenSource(source, error);
  DiskList list;
  for (const auto& d : disks) {
    auto disk = OpenSource(d, error);
    // The first disk that fails stops the whole open, and `error` holds that disk's reason.
    if (!disk) return nullptr;
    disk->GetSectorCount();
    list.push_back(std::move(disk));
  }
  // The machine's disks are enumerated only when none was named; named disks are used alone.
  if (disks.empty()) EnumeratePhysicalDisks(list);
  return OpenDynamicVolumeSource(source, std::move(list), error);
}

}  // namespace cr::app
