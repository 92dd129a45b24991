#pragma once
// What Linux tells about block devices, read from sysfs under a root folder
// that tests replace with a fake tree ("/" normally; the tree then holds
// sys/block/NAME/..., sys/dev/block/MAJ:MIN and dev/NAME).

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cr::platform {

// The root folder sysfs, /dev and /proc are read under. The environment
// variable CR_SYSTEM_ROOT sets it at start; tests call SetSystemRoot.
std::string SystemRoot();
void SetSystemRoot(std::string root);
// SystemRoot() joined with a path relative to "/" ("sys/block").
std::string SystemPath(std::string_view relative);

// Storage bus-type codes (the values disks report on the other platform).
enum StorageBusType : int32_t {
  BusTypeUnknown = 0,
  BusTypeScsi = 1,
  BusTypeAtapi = 2,
  BusTypeAta = 3,
  BusType1394 = 4,
  BusTypeSsa = 5,
  BusTypeFibre = 6,
  BusTypeUsb = 7,
  BusTypeRAID = 8,
  BusTypeiScsi = 9,
  BusTypeSas = 10,
  BusTypeSata = 11,
  BusTypeSd = 12,
  BusTypeMmc = 13,
  BusTypeVirtual = 14,
  BusTypeFileBackedVirtual = 15,
  BusTypeSpaces = 16,
  BusTypeNvme = 17,
};

struct BlockDiskInfo {
  std::string name;              // "sda", "mmcblk0", "nvme0n1"
  std::string dev_path;          // SystemPath("dev/NAME")
  uint64_t size_bytes = 0;       // sysfs size (always in 512-byte units) * 512
  bool removable = false;
  int32_t bus_type = BusTypeUnknown;
  uint32_t logical_block_size = 512;
  // Texts as sysfs gives them, line end removed (SCSI texts keep their padding).
  std::string vendor;
  std::string product;
  std::string revision;
  std::string serial;
};

// Whether a /sys/block entry name can be a physical disk at all (leaves out
// ram, zram, device-mapper, md, optical drives and eMMC boot/RPMB areas).
bool IsCandidateDiskName(std::string_view name);

// The description of /sys/block/NAME, whatever kind it is; nullopt when
// there is no such entry.
std::optional<BlockDiskInfo> ReadBlockDisk(const std::string& name);

// The whole-disk block devices that count as physical disks, sorted by name:
// candidates by name, loop devices only with a backing file, SCSI devices
// only when they are disks, and never a device of 0 bytes. Disk number N is
// the N-th entry.
std::vector<BlockDiskInfo> ListWholeDisks();

// For a block device number: its sysfs name ("sdb1") and whether it is a
// partition; nullopt when sysfs does not know it.
struct BlockDeviceName {
  std::string name;
  bool is_partition = false;
  std::string parent;  // the whole disk of a partition ("sdb")
};
std::optional<BlockDeviceName> LookUpBlockDevice(dev_t device);

}  // namespace cr::platform
