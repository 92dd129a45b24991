#pragma once
// A fake system tree for the platform layer: sys/block, sys/class/block,
// sys/devices, sys/dev/block, dev/ and proc/self/mountinfo under a temporary
// folder, installed as the system
// root for the lifetime of the object.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace cr::test {

struct FakeDisk {
  std::string name;                 // "sda"
  std::string device_path;          // below sys/devices, e.g. "pci0000:00/.../usb1/1-1/host2/target2:0:0/2:0:0:0"
  uint64_t sectors = 0;             // sysfs size (512-byte units)
  bool removable = false;
  std::map<std::string, std::string> device_attrs;  // files in the device folder ("vendor" -> "ATA     ")
  std::map<std::string, std::string> disk_attrs;    // extra files in the disk folder ("loop/backing_file")
  bool make_dev_file = true;        // dev/NAME as a sparse file of sectors * 512 bytes
  uint32_t major = 8, minor = 0;
  std::map<std::string, uint64_t> partitions;       // "sda1" -> start sector
  std::map<std::string, uint64_t> partition_sizes;  // "sda1" -> sectors (no size file when absent)
};

class FakeSystem {
 public:
  FakeSystem();
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  const std::filesystem::path& Root() const { return root_; }
  void AddDisk(const FakeDisk& disk);
  // Writes `bytes` at `offset` of dev/NAME.
  void WriteDev(const std::string& name, uint64_t offset, const std::string& bytes);
  // Appends a line to proc/self/mountinfo.
  void AddMountInfo(const std::string& line);
  // A device-mapper device sys/block/dm-N named `dm_name`, built on the
  // block devices `slaves` ("sdc", "sda5"), `sectors` long (no size file
  // when 0).
  void AddDmDevice(int n, const std::string& dm_name, uint32_t major, uint32_t minor,
                   const std::vector<std::string>& slaves = {}, uint64_t sectors = 0);
  // dev/fdN as an image file of `bytes` bytes.
  void AddFloppy(int n, uint64_t bytes);

 private:
  std::filesystem::path root_;
  std::string previous_root_;
};

}  // namespace cr::test
