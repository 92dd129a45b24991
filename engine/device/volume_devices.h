#pragma once
// Devices that give access to less than a whole disk:
// - CVolumeDevice opens a volume of its own: the floppy drives A: and B:
//   (/dev/fd0, /dev/fd1) or a partition's block device given by path
//   (/dev/sdb1). It is opened read-only; nothing is ever written.
// - CVolumeDev is a window onto another device from a first sector to the
//   parent's end (how a file-system reader is handed a region of a disk).
// - CPartitionDevice is a window with a first sector and a length, so that a
//   partition reads as a device of its own that starts at sector 0. A run must
//   lie wholly inside the window; one that does not fails without touching the
//   parent.
// Windows never own their parent; the parent must outlive them.

#include <cstdint>
#include <string>

#include "engine/device/storage_dev.h"
#include "platform/read_only_file.h"

namespace cr {

class CVolumeDevice : public IStorageDev {
 public:
  // The volume of a drive letter: 'A'/'a' is /dev/fd0, 'B'/'b' /dev/fd1. Other
  // letters have no device on this system and stay closed. Opens at once.
  explicit CVolumeDevice(char drive_letter);
  // A volume given by the path of its block device (or an image of one).
  // Opens at once; the drive letter is 0.
  explicit CVolumeDevice(std::string path);
  CVolumeDevice(const CVolumeDevice&) = delete;
  CVolumeDevice& operator=(const CVolumeDevice&) = delete;

  // Reads count sectors at first; true when every byte was read. Fails when
  // the volume is not open or the run passes its end.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  // The volume's size in sectors, asked each time; 0 when not open or unknown.
  uint64_t GetSectorCount() override;
  int32_t GetDeviceType() override { return DeviceTypeVolume; }
  ~CVolumeDevice() override;
  // Opens the volume read-only, closing an open one first. Fails without
  // touching the open handle when the drive letter is not a letter.
  virtual bool Open();
  // Releases the handle; always true.
  virtual bool Close();

  bool IsOpen() const { return handle_.IsOpen(); }
  // Storage media type code: 0 when not open, 11 removable media (floppy
  // drives and removable disks), 12 fixed media.
  int32_t GetMediaType();

  char GetDriveLetter() const { return drive_letter_; }
  const std::string& GetPath() const { return path_; }

  // The device path of a drive letter ("/dev/fd0" for A or a, under the
  // system root of platform/sysfs.h); empty for a letter without a device.
  static std::string PathForDriveLetter(char letter);

 private:
  platform::ReadOnlyFile handle_;  // not open when the volume cannot be read
  char drive_letter_ = 0;
  std::string path_;  // what Open opens
};

class CVolumeDev : public IStorageDev {
 public:
  CVolumeDev(IStorageDev* parent, uint64_t first_sector)
      : first_sector_(first_sector), parent_(parent) {}

  // The parent's read at first sector + s; false when that sum overflows.
  bool ReadSectors(void* buffer, uint64_t s, uint64_t n) override;
  // The parent's count less the first sector (0 when the window starts at or
  // past the parent's end).
  uint64_t GetSectorCount() override;
  int32_t GetDeviceType() override { return DeviceTypeVolume; }
  ~CVolumeDev() override = default;

  uint64_t GetFirstSector() const { return first_sector_; }
  IStorageDev* GetParent() const { return parent_; }

 private:
  uint64_t first_sector_;
  IStorageDev* parent_;  // not owned
};

class CPartitionDevice : public IStorageDev {
 public:
  CPartitionDevice(IStorageDev* parent, uint64_t first_sector, uint64_t sector_count)
      : parent_(parent), first_sector_(first_sector), sector_count_(sector_count) {}

  // False unless s < sector count and s + n <= sector count; otherwise the
  // parent's read at first sector + s.
  bool ReadSectors(void* buffer, uint64_t s, uint64_t n) override;
  uint64_t GetSectorCount() override { return sector_count_; }
  int32_t GetDeviceType() override { return DeviceTypePartition; }
  ~CPartitionDevice() override = default;

  uint64_t GetFirstSector() const { return first_sector_; }
  IStorageDev* GetParent() const { return parent_; }

 private:
  IStorageDev* parent_;  // not owned
  uint64_t first_sector_;
  uint64_t sector_count_;
};

}  // namespace cr
