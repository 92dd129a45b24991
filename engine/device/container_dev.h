#pragma once
// Disk images kept in a container format: EWF evidence files (E01, split in
// segments), VMDK, VHD, VHDX and QCOW2. Each is read through the library
// Debian ships for it (libewf, libvmdk, libvhdi, libqcow) and is a whole
// disk (type 0, disk number -1) that answers the usual IStorageDev reads:
// a run past the end is clamped, a failed or short read answers false. The
// library handles are not made for reads from two threads at once, so every
// read takes the device's own lock; the scan's read-ahead stays off for them
// (it is only used on CDiskDev).
//
// The format is picked by the file's content, never by its name; a file
// that is none of these is a raw image (CImageDev). OpenImageFile is the one
// entry for a path that names an image file.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/device/unreadable_sectors.h"
#include "platform/source_files.h"

namespace cr {

enum class ImageFormat { kRaw, kEwf, kVmdk, kVhd, kVhdx, kQcow2 };

// "raw", "E01", "VMDK", "VHD", "VHDX", "QCOW2".
const char* ImageFormatName(ImageFormat format);

// The format of the file at `path` by its first (and, for a fixed VHD, its
// last) bytes. kRaw when the file cannot be read or matches none.
ImageFormat DetectImageFormat(const std::string& path);

class CContainerDev : public IStorageDev, public IUnreadableSectorHolder {
 public:
  ~CContainerDev() override;
  CContainerDev(const CContainerDev&) = delete;
  CContainerDev& operator=(const CContainerDev&) = delete;

  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  uint64_t GetSectorCount() override { return sector_count_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  int32_t GetDiskNumber() const { return -1; }

  ImageFormat GetFormat() const { return format_; }
  const std::string& GetPath() const { return path_; }
  // The media size the container declares, in bytes (a trailing partial
  // sector is not read).
  uint64_t GetMediaBytes() const { return media_bytes_; }
  CUnreadableSectorMap& UnreadableSectors() override { return unreadable_; }

  // Opens `path` as a container of the given format. On failure null, and
  // `error` holds one line: "cannot open PATH: REASON".
  static std::unique_ptr<CContainerDev> Open(const std::string& path, ImageFormat format,
                                             std::string* error);

  struct Handle;  // the library handle (defined where it is used)

 private:
  CContainerDev(std::string path, ImageFormat format, std::unique_ptr<Handle> handle);

  std::string path_;
  ImageFormat format_;
  std::unique_ptr<Handle> handle_;
  std::mutex mutex_;
  uint64_t media_bytes_ = 0;
  uint64_t sector_count_ = 0;
  CUnreadableSectorMap unreadable_;
  // Every file the library reads (the segments of an evidence file, the
  // extents of a split VMDK), known as sources while the device lives.
  platform::SourceFileRegistration source_files_;
};

// Opens a regular file as what its content says: a container, or a raw
// image (CImageDev). Null on failure with one line in `error`, e.g.
// "cannot open card.E01: segment card.E02 is missing".
std::unique_ptr<IStorageDev> OpenImageFile(const std::string& path, std::string* error);

// "libewf 20140813", ... of the libraries that read containers.
std::vector<std::string> ContainerLibraryVersions();

}  // namespace cr
