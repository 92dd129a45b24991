// The disk list and disk descriptions read from a fake sysfs tree.

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include "platform/sysfs.h"
#include "tests/common/fake_system.h"

namespace cr::platform {
namespace {

using test::FakeDisk;
using test::FakeSystem;

// One device path per transport, each nested under the sysfs devices tree; every BusCase below
// pairs one of these paths with the bus type that ReadBlockDisk must report for a disk found under
// it.
const char* kUsbPath = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0";
const char* kSataPath = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const char* kSdPath = "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa";
const char* kNvmePath = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";
const char* kVirtioPath = "pci0000:00/0000:00:02.0/virtio1";

// Builds a FakeDisk whose device folder sits one level below the given path. For example,
// Disk("sda", kSataPath, 1000) gets device_path kSataPath + "/sda_dev". Sectors count 512-byte
// units, as the size check of 2048 * 512 shows. The minor defaults to 0; the list test overwrites
// it and the lookup tests set it explicitly.
FakeDisk Disk(const std::string& name, const std::string& path, uint64_t sectors, uint32_t minor = 0) {
  FakeDisk d;
  d.name = name;
  // Adding the name keeps two disks on the same path apart: sda and sr0 both sit on kSataPath, but
  // each gets its own folder.
  d.device_path = path + "/" + name + "_dev";  // one device folder per disk
  d.sectors = sectors;
  d.minor = minor;
  return d;
}

TEST(SysfsDiskList, KeepsOnlyWholeDisksThatCanHoldData) {
  FakeSystem sys;
  uint32_t minor = 0;
  // Each added disk gets a minor 16 above the one before (0, 16, 32, ...), so no two fake disks
  // share a device number.
  auto add = [&](FakeDisk d) {
    d.minor = minor;
    minor += 16;
    sys.AddDisk(d);
  };
  // Kept.
  add(Disk("sda", kSataPath, 1000));
  add(Disk("vda", kVirtioPath, 2000));
  add(Disk("nvme0n1", kNvmePath, 3000));
  add(Disk("mmcblk0", kSdPath, 4000));
  // The backing file goes in through disk_attrs, while the enclosure type below goes through
  // device_attrs. loop0 further down has no backing file and is expected to be dropped, so the
  // backing file is all that keeps loop1.
  FakeDisk backed = Disk("loop1", "virtual", 100);
  backed.disk_attrs["loop/backing_file"] = "/srv/card.img";
  add(backed);
  // Left out.
  add(Disk("ram0", "virtual", 100));
  add(Disk("zram0", "virtual", 100));
  add(Disk("loop0", "virtual", 100));  // no backing file
  add(Disk("dm-0", "virtual", 100));
  add(Disk("md127", "virtual", 100));
  // sr0 sits on the same SATA path as the kept sda and has a nonzero size, yet it is expected to
  // be left out. A kept transport and a nonzero size are not enough to be listed.
  add(Disk("sr0", kSataPath, 100));
  // These two share mmcblk0's path and begin with its name, yet only mmcblk0 itself is expected in
  // the list.
  add(Disk("mmcblk0boot0", kSdPath, 100));
  add(Disk("mmcblk0rpmb", kSdPath, 100));
  FakeDisk enclosure = Disk("sdb", kUsbPath, 100);
  enclosure.device_attrs["type"] = "13";  // SCSI enclosure, not a disk
  add(enclosure);
  // sdc has no other attribute set, so its zero sectors are the only thing that sets it apart from
  // a kept disk.
  add(Disk("sdc", kUsbPath, 0));  // card reader without a card

  std::vector<std::string> names;
  for (const auto& d : ListWholeDisks()) names.push_back(d.name);
  // The expected list is sorted by name (loop1 first), not in the order of adding, which began
  // with sda.
  EXPECT_EQ(names, (std::vector<std::string>{"loop1", "mmcblk0", "nvme0n1", "sda", "vda"}));
}

// A FakeSystem with no disks must list nothing. After the root is pointed at a folder that does
// not exist, both the list and a single read must come back empty rather than fail.
TEST(SysfsDiskList, EmptyOrMissingTreeGivesNoDisk) {
  FakeSystem sys;
  EXPECT_TRUE(ListWholeDisks().empty());
  SetSystemRoot("/nonexistent-root-for-tests");
  EXPECT_TRUE(ListWholeDisks().empty());
  EXPECT_FALSE(ReadBlockDisk("sda").has_value());
}

// One disk per row: its name and path, the attributes written to its device folder, and the bus
// type and four texts that ReadBlockDisk must give back.
struct BusCase {
  const char* name;
  const char* path;
  std::map<std::string, std::string> attrs;
  int32_t bus;
  const char* vendor;
  const char* product;
  const char* revision;
  const char* serial;
};

class SysfsBus : public ::testing::TestWithParam<BusCase> {};

TEST_P(SysfsBus, TransportAndTextsComeFromTheDeviceFolder) {
  const auto& c = GetParam();
  FakeSystem sys;
  FakeDisk d = Disk(c.name, c.path, 2048);
  d.device_attrs = c.attrs;
  sys.AddDisk(d);
  auto info = ReadBlockDisk(c.name);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->bus_type, c.bus);
  // Texts are compared as stored, trailing spaces included ("Generic " stays "Generic "), so the
  // reader is expected not to trim them.
  EXPECT_EQ(info->vendor, c.vendor);
  EXPECT_EQ(info->product, c.product);
  EXPECT_EQ(info->revision, c.revision);
  EXPECT_EQ(info->serial, c.serial);
  // 2048 sectors of 512 bytes give 1048576 bytes.
  EXPECT_EQ(info->size_bytes, 2048u * 512);
  // The device node is expected under the fake root's dev folder, not /dev, so the root set by
  // FakeSystem reaches device paths too.
  EXPECT_EQ(info->dev_path, (sys.Root() / "dev" / c.name).string());
}

// For SD rows the vendor comes from manfid, the product from name, the revision from fwrev and the
// serial from serial. An MMC card that lacks these gives empty strings. NVMe rows have no vendor,
// and the virtio row gives only a vendor. Each test is named after its disk.
INSTANTIATE_TEST_SUITE_P(
    Buses, SysfsBus,
    ::testing::Values(
        BusCase{"sda", kUsbPath, {{"vendor", "Generic "}, {"model", "STORAGE DEVICE  "}, {"rev", "1.00"}},
                BusTypeUsb, "Generic ", "STORAGE DEVICE  ", "1.00", ""},
        BusCase{"sdb", kSataPath, {{"vendor", "ATA     "}, {"model", "WDC WD20EZRZ-00Z"}, {"rev", "0A80"}},
                BusTypeAta, "ATA     ", "WDC WD20EZRZ-00Z", "0A80", ""},
        BusCase{"mmcblk0", kSdPath,
                {{"type", "SD"}, {"name", "SC32G"}, {"manfid", "0x000003"}, {"fwrev", "0x0"}, {"serial", "0x1a2b3c4d"}},
                BusTypeSd, "0x000003", "SC32G", "0x0", "0x1a2b3c4d"},
        BusCase{"mmcblk1", kSdPath, {{"type", "MMC"}, {"name", "8GTF4R"}}, BusTypeMmc, "", "8GTF4R", "", ""},
        BusCase{"nvme0n1", kNvmePath,
                {{"model", "Samsung SSD 970 EVO 1TB"}, {"serial", "S467NX0M"}, {"firmware_rev", "2B2QEXE7"}},
                BusTypeNvme, "", "Samsung SSD 970 EVO 1TB", "2B2QEXE7", "S467NX0M"},
        BusCase{"vda", kVirtioPath, {{"vendor", "0x1af4"}}, BusTypeVirtual, "0x1af4", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// sdb is added first and has the higher minor, so the expected order can only come from the names.
// The removable flag set on the fake disk must reach the listed entry.
TEST(SysfsDiskList, RemovableFlagAndOrderByName) {
  FakeSystem sys;
  FakeDisk card = Disk("sdb", kUsbPath, 100, 16);
  card.removable = true;
  sys.AddDisk(card);
  sys.AddDisk(Disk("sda", kSataPath, 100, 0));
  auto disks = ListWholeDisks();
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].name, "sda");
  EXPECT_FALSE(disks[0].removable);
  EXPECT_EQ(disks[1].name, "sdb");
  EXPECT_TRUE(disks[1].removable);
}

// Disk sdb is 8:16. The test expects its partition one minor above it, so 8:17 is sdb1 with sdb as
// parent, and 8:99 matches nothing.
TEST(SysfsLookUp, TellsWholeDisksFromPartitions) {
  FakeSystem sys;
  FakeDisk d = Disk("sdb", kUsbPath, 10000, 16);
  d.major = 8;
  d.partitions = {{"sdb1", 2048}};
  sys.AddDisk(d);

  auto whole = LookUpBlockDevice(makedev(8, 16));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->name, "sdb");
  EXPECT_FALSE(whole->is_partition);

  auto part = LookUpBlockDevice(makedev(8, 17));
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->name, "sdb1");
  EXPECT_TRUE(part->is_partition);
  EXPECT_EQ(part->parent, "sdb");

  EXPECT_FALSE(LookUpBlockDevice(makedev(8, 99)).has_value());
}

// The disk sda exists, yet a name that holds a path step, is "..", or is empty must be refused.
// This stops "../block/sda" from reaching the same disk by a detour.
TEST(SysfsNames, RejectsPathsAsDiskNames) {
  FakeSystem sys;
  sys.AddDisk(Disk("sda", kSataPath, 100));
  EXPECT_FALSE(ReadBlockDisk("../block/sda").has_value());
  EXPECT_FALSE(ReadBlockDisk("..").has_value());
  EXPECT_FALSE(ReadBlockDisk("").has_value());
  EXPECT_TRUE(ReadBlockDisk("sda").has_value());
}

}  // namespace
}  // namespace cr::platform
