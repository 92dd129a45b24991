#pragma once
// Physical disks. Disk number N (0..31) is the N-th whole-disk block device
// that the platform layer lists; the disk is opened read-only and sized by the
// kernel's byte count. Disk images and a partition's block device given by
// path are read by the same class (engine/device/image_dev.h).

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/device/unreadable_sectors.h"
#include "platform/read_only_file.h"
#include "platform/source_files.h"
#include "platform/udisks.h"

namespace cr {

inline constexpr int32_t kMaxDiskNumber = 31;
// Largest disk the disk list offers: 2 TiB, inclusive.
inline constexpr uint64_t kMaxListedDiskBytes = uint64_t{1} << 41;

// Description of a disk; every text is zero-terminated.
struct DiskProperties {
  int32_t bus_type = 0;
  char vendor_id[260] = {};
  char product_id[260] = {};
  char product_revision[260] = {};
  char serial_number[260] = {};
  char bus_name[260] = {};  // generic name of the bus, empty for most buses
};

// Media types of a disk geometry.
enum MediaType : int32_t {
  MediaTypeUnknown = 0,
  RemovableMedia = 11,
  FixedMedia = 12,
};

// What the platform says about a disk's shape.
struct DiskGeometry {
  int32_t media_type = MediaTypeUnknown;
  uint32_t bytes_per_sector = 0;  // logical block size; never used for addressing
  uint64_t size_bytes = 0;
  // The geometry a partitioning tool would have assumed: 255 heads of 63
  // sectors for every disk and image (the kernel's own figures are made up
  // by each driver and mean nothing for where partitions start).
  uint64_t tracks_per_cylinder = 0;
  uint64_t sectors_per_track = 0;
};

// Trims an identifier text in place: the text ends after the first space of
// its first run of two or more spaces, and leading spaces are skipped.
// Returns the start of the trimmed text (inside `text`).
char* TrimIdString(char* text);

// "USB Device", "ATA Bus", ... for bus types 1..8; "" for any other.
const char* GetBusName(int32_t bus_type);

class CDiskDev : public IStorageDev, public IUnreadableSectorHolder {
 public:
  // Opens disk `disk_number` (0..31); any other number leaves it unopened.
  explicit CDiskDev(int32_t disk_number);
  CDiskDev(const CDiskDev&) = delete;
  CDiskDev& operator=(const CDiskDev&) = delete;

  // Slots 0-3.
  // Refuses a run that starts at or past the sector count (and every read
  // before GetSectorCount succeeded); clamps a run at the end and leaves the
  // buffer beyond it untouched.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  // Sizes the device (the kernel's byte count / 512) and fixes the bound that
  // ReadSectors checks. 0 when not open or the size cannot be had.
  uint64_t GetSectorCount() override;
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  ~CDiskDev() override;
  // Slot 4.
  virtual int32_t GetBusType() { return bus_type_; }

  bool IsOpen() const { return file_.IsOpen(); }
  // The disk number when it lies in 0..32, otherwise -1.
  int32_t GetDiskNumber() const;
  bool QueryGeometry(DiskGeometry* geometry);
  // Fills `props` from the platform's description of the disk; false (record
  // zeroed, bus type unchanged) when there is none.
  bool QueryProperties(DiskProperties* props);

  // The device path ("/dev/sda", or the image's path); empty when no disk
  // has this number.
  const std::string& GetPath() const { return path_; }
  // errno of a failed open; ENODEV when no disk has this number.
  int GetOpenError() const { return open_error_; }
  // What UDisks2 answered when the disk could not be opened directly
  // (kNotAsked when it was not asked): kOpened when the descriptor came from
  // it, kNeedsPassword when opening it would prompt for a password.
  const platform::UdisksReply& GetUdisksReply() const { return udisks_; }
  // One line about a failed open: the reason and what to do.
  std::string GetOpenProblem() const;
  // The sectors that the scan and the saver could not read from it.
  CUnreadableSectorMap& UnreadableSectors() override { return unreadable_; }

 protected:
  // Opens `path` read-only as a device with the given disk number (-1 for
  // images and partitions).
  CDiskDev(const std::string& path, int32_t disk_number);

 private:
  void OpenPath(const std::string& path);

  platform::ReadOnlyFile file_;
  // The opened file or device, known as a source while the device lives:
  // nothing the program writes may land on it.
  platform::SourceFileRegistration source_files_;
  int32_t bus_type_ = 0;
  int32_t disk_number_;
  // Set by GetSectorCount, read by every ReadSectors: the scan's read-ahead
  // thread reads while other threads may size the device.
  std::atomic<uint64_t> cached_sector_count_{0};
  std::string path_;
  std::string sysfs_name_;  // the /sys/block entry of a whole disk, if known
  int open_error_ = 0;
  platform::UdisksReply udisks_;
  CUnreadableSectorMap unreadable_;
};

using DiskList = std::vector<std::unique_ptr<IStorageDev>>;

// Appends every usable physical disk (fixed or removable media of at most
// 2 TiB), in ascending disk number, each sized and with its bus type known.
// The list is not cleared first.
void EnumeratePhysicalDisks(DiskList& list);

}  // namespace cr
