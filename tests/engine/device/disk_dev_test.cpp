// Physical disks, images and the disk list, on fake system trees and image
// files.

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "engine/device/disk_dev.h"
#include "engine/device/image_dev.h"
#include "tests/common/fake_system.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using test::FakeDisk;
using test::FakeSystem;

// ---------------------------------------------------------------------------
// Identifier trimming and bus names

struct TrimCase {
  const char* in;
  const char* out;
};

class TrimIdStringTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimIdStringTest, Trims) {
  char text[64];
  std::strcpy(text, GetParam().in);
  EXPECT_STREQ(TrimIdString(text), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, TrimIdStringTest,
                         ::testing::Values(TrimCase{"", ""}, TrimCase{" ", " "}, TrimCase{"  ", ""},
                                           TrimCase{"ABC", "ABC"}, TrimCase{"ABC ", "ABC "},
                                           TrimCase{"ABC  DEF  ", "ABC "}, TrimCase{"  ABC  DEF  ", ""},
                                           TrimCase{" ABC  DEF  ", "ABC "}, TrimCase{"A B C", "A B C"},
                                           TrimCase{"WDC WD20EZRZ-00Z", "WDC WD20EZRZ-00Z"},
                                           TrimCase{"ATA     ", "ATA "}, TrimCase{"   ", ""}));

TEST(BusNameTest, GenericNamesForTheFirstEightBusesOnly) {
  const char* expected[] = {"", "SCSI Disk Device", "ATAPI Bus", "ATA Bus", "1394 Disk Device",
                            "SSA Disk Device", "FIBER Disk Device", "USB Device", "RAID Disk Device", ""};
  for (int bus = 0; bus <= 9; ++bus) EXPECT_STREQ(GetBusName(bus), expected[bus]) << bus;
  EXPECT_STREQ(GetBusName(17), "");
  EXPECT_STREQ(GetBusName(-1), "");
}

// ---------------------------------------------------------------------------
// Image files: the read contract

class ImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cr_image_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An image of `bytes` bytes; every sector starts with its number.
  std::string MakeImage(const std::string& name, uint64_t bytes) {
    std::string path = (dir_ / name).string();
    std::vector<uint8_t> data(bytes);
    for (uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i % 512 == 0 ? i / 512 : i * 13);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<char*>(data.data()), data.size());
    return path;
  }
  fs::path dir_;
};

TEST_F(ImageTest, ClampsAtTheEndAndLeavesTheRestOfTheBufferAlone) {
  CImageDev img(MakeImage("ten.img", 10 * 512));
  ASSERT_TRUE(img.IsOpen());
  EXPECT_EQ(img.GetDeviceType(), DeviceTypeDisk);
  EXPECT_EQ(img.GetDiskNumber(), -1);
  ASSERT_EQ(img.GetSectorCount(), 10u);

  struct Case {
    uint64_t first, count;
    bool ok;
    uint64_t read;  // sectors written into the buffer
  };
  for (const auto& c : {Case{9, 8, true, 1}, Case{0, 10, true, 10}, Case{4, 100, true, 6},
                        Case{10, 1, false, 0}, Case{11, 1, false, 0}, Case{UINT64_MAX, 2, false, 0},
                        Case{3, 0, true, 0}}) {
    std::vector<uint8_t> buf(8 * 512 + 100 * 512, 0xAB);
    EXPECT_EQ(img.ReadSectors(buf.data(), c.first, c.count), c.ok) << c.first << "+" << c.count;
    for (uint64_t s = 0; s < c.read; ++s) EXPECT_EQ(buf[s * 512], c.first + s);
    for (size_t i = c.read * 512; i < buf.size(); ++i) {
      ASSERT_EQ(buf[i], 0xAB) << "byte " << i << " after " << c.first << "+" << c.count;
    }
  }
}

TEST_F(ImageTest, TrailingPartialSectorIsIgnoredAndEmptyImageHasNoSector) {
  CImageDev partial(MakeImage("partial.img", 3 * 512 + 100));
  EXPECT_EQ(partial.GetSectorCount(), 3u);
  std::vector<uint8_t> buf(2 * 512);
  EXPECT_TRUE(partial.ReadSectors(buf.data(), 2, 2));
  EXPECT_FALSE(partial.ReadSectors(buf.data(), 3, 1));

  CImageDev empty(MakeImage("empty.img", 0));
  EXPECT_TRUE(empty.IsOpen());
  EXPECT_EQ(empty.GetSectorCount(), 0u);
  EXPECT_FALSE(empty.ReadSectors(buf.data(), 0, 1));
}

TEST_F(ImageTest, ImageTruncatedAfterSizingGivesAFailedReadNotALoop) {
  std::string path = MakeImage("shrinks.img", 8 * 512);
  CImageDev img(path);
  ASSERT_EQ(img.GetSectorCount(), 8u);
  fs::resize_file(path, 4 * 512);
  std::vector<uint8_t> buf(8 * 512);
  EXPECT_TRUE(img.ReadSectors(buf.data(), 0, 4));
  EXPECT_FALSE(img.ReadSectors(buf.data(), 2, 4));
}

TEST_F(ImageTest, MissingImageOrFolderStaysUnopened) {
  CImageDev missing((dir_ / "nope.img").string());
  EXPECT_FALSE(missing.IsOpen());
  EXPECT_EQ(missing.GetOpenError(), ENOENT);
  EXPECT_EQ(missing.GetSectorCount(), 0u);
  uint8_t buf[512];
  EXPECT_FALSE(missing.ReadSectors(buf, 0, 1));

  CImageDev folder(dir_.string());
  EXPECT_FALSE(folder.IsOpen());
  EXPECT_EQ(folder.GetOpenError(), EISDIR);
}

// ---------------------------------------------------------------------------
// Physical disks on a fake system tree

const char* kUsbPath = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0";
const char* kSataPath = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const char* kSdPath = "platform/fe320000.mmc/mmc_host/mmc0/mmc0:aaaa";
const char* kNvmePath = "pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0";

FakeDisk Disk(const std::string& name, const std::string& path, uint64_t sectors, uint32_t minor,
              bool removable = false) {
  FakeDisk d;
  d.name = name;
  d.device_path = path + std::string("/") + name + "_dev";
  d.sectors = sectors;
  d.minor = minor;
  d.removable = removable;
  return d;
}

TEST(DiskDevTest, NumbersFollowTheDiskListAndReadsWaitForTheSize) {
  FakeSystem sys;
  sys.AddDisk(Disk("sdb", kUsbPath, 64, 16, true));
  sys.AddDisk(Disk("sda", kSataPath, 32, 0));
  sys.WriteDev("sdb", 5 * 512, "card");

  CDiskDev d1(1);
  ASSERT_TRUE(d1.IsOpen());
  EXPECT_EQ(d1.GetPath(), (sys.Root() / "dev" / "sdb").string());
  EXPECT_EQ(d1.GetDiskNumber(), 1);
  EXPECT_EQ(d1.GetBusType(), 0);  // until QueryProperties

  std::vector<uint8_t> buf(512);
  EXPECT_FALSE(d1.ReadSectors(buf.data(), 5, 1)) << "no read before the size is known";
  EXPECT_EQ(d1.GetSectorCount(), 64u);
  EXPECT_TRUE(d1.ReadSectors(buf.data(), 5, 1));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 4), "card");
  EXPECT_FALSE(d1.ReadSectors(buf.data(), 64, 1));

  for (int32_t n : {2, 31, 32, 33, -1, 1000}) {
    CDiskDev none(n);
    EXPECT_FALSE(none.IsOpen()) << n;
    EXPECT_EQ(none.GetSectorCount(), 0u);
    EXPECT_FALSE(none.ReadSectors(buf.data(), 0, 1));
  }
  EXPECT_EQ(CDiskDev(32).GetDiskNumber(), 32);
  EXPECT_EQ(CDiskDev(33).GetDiskNumber(), -1);
  EXPECT_EQ(CDiskDev(-5).GetDiskNumber(), -1);
}

TEST(DiskDevTest, PropertiesAreTrimmedAndSetTheBusType) {
  FakeSystem sys;
  FakeDisk d = Disk("sda", kUsbPath, 64, 0, true);
  d.device_attrs = {{"vendor", "Generic "}, {"model", "  STORAGE DEVICE  "}, {"rev", "1.00  x"}};
  sys.AddDisk(d);

  CDiskDev disk(0);
  DiskProperties props;
  std::memset(static_cast<void*>(&props), 0x55, sizeof props);
  ASSERT_TRUE(disk.QueryProperties(&props));
  EXPECT_EQ(props.bus_type, 7);
  EXPECT_EQ(disk.GetBusType(), 7);
  EXPECT_STREQ(props.bus_name, "USB Device");
  EXPECT_STREQ(props.vendor_id, "Generic ");
  EXPECT_STREQ(props.product_id, "");
  EXPECT_STREQ(props.product_revision, "1.00 ");
  EXPECT_STREQ(props.serial_number, "");

  DiskGeometry geometry;
  ASSERT_TRUE(disk.QueryGeometry(&geometry));
  EXPECT_EQ(geometry.media_type, RemovableMedia);
  EXPECT_EQ(geometry.size_bytes, 64u * 512);
}

TEST(DiskDevTest, ImageHasNoProperties) {
  FakeSystem sys;
  std::string path = (sys.Root() / "card.img").string();
  std::ofstream(path, std::ios::binary) << std::string(1024, 'x');
  CImageDev img(path);
  DiskProperties props;
  std::memset(static_cast<void*>(&props), 0x55, sizeof props);
  EXPECT_FALSE(img.QueryProperties(&props));
  EXPECT_EQ(props.bus_type, 0);
  EXPECT_STREQ(props.vendor_id, "");
  EXPECT_EQ(img.GetBusType(), 0);
}

TEST(EnumeratePhysicalDisksTest, ListsFixedAndRemovableDisksUpToTwoTiB) {
  FakeSystem sys;
  const uint64_t kTwoTiB = uint64_t{1} << 41;
  sys.AddDisk(Disk("mmcblk0", kSdPath, 62333952, 0, true));          // 0: 32 GB SD card
  sys.AddDisk(Disk("nvme0n1", kNvmePath, 1953525168, 16));           // 1: 1 TB NVMe
  sys.AddDisk(Disk("sda", kSataPath, kTwoTiB / 512, 32));            // 2: exactly 2 TiB
  sys.AddDisk(Disk("sdb", kSataPath, kTwoTiB / 512 + 1, 48));        // 3: one sector more
  sys.AddDisk(Disk("sdc", kUsbPath, 3000592982016 / 512, 64));       // 4: 3 TB USB disk
  sys.AddDisk(Disk("sdd", kUsbPath, 0, 80, true));                   // empty card reader
  sys.AddDisk(Disk("sde", kUsbPath, 15633408, 96, true));            // 5: USB stick
  FakeDisk gone = Disk("sdf", kUsbPath, 1000, 112);                  // 6: cannot be opened
  gone.make_dev_file = false;
  sys.AddDisk(gone);

  DiskList list;
  EnumeratePhysicalDisks(list);
  struct Expect {
    int32_t number;
    const char* name;
    uint64_t sectors;
    int32_t bus;
  };
  const Expect expected[] = {{0, "mmcblk0", 62333952, 12},
                             {1, "nvme0n1", 1953525168, 17},
                             {2, "sda", kTwoTiB / 512, 3},
                             {5, "sde", 15633408, 7}};
  ASSERT_EQ(list.size(), std::size(expected));
  for (size_t i = 0; i < list.size(); ++i) {
    auto* disk = dynamic_cast<CDiskDev*>(list[i].get());
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->GetDiskNumber(), expected[i].number);
    EXPECT_EQ(disk->GetPath(), (sys.Root() / "dev" / expected[i].name).string());
    EXPECT_EQ(disk->GetBusType(), expected[i].bus) << expected[i].name;
    // Sized by the enumeration: ready to read.
    uint8_t buf[512];
    EXPECT_TRUE(disk->ReadSectors(buf, expected[i].sectors - 1, 1)) << expected[i].name;
    EXPECT_EQ(disk->GetSectorCount(), expected[i].sectors);
  }
}

TEST(EnumeratePhysicalDisksTest, AppendsToWhatIsThere) {
  FakeSystem sys;
  sys.AddDisk(Disk("sda", kSataPath, 100, 0));
  DiskList list;
  EnumeratePhysicalDisks(list);
  EnumeratePhysicalDisks(list);
  EXPECT_EQ(list.size(), 2u);
}

}  // namespace
}  // namespace cr
