// Opening what the command line is asked to scan, and the `devices` command
// on fake system trees.

#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "engine/device/disk_dev.h"
#include "workflow/app/source.h"
#include "tests/common/fake_system.h"
#include "tests/common/fixtures.h"
#include "tests/common/process.h"

namespace cr::app {
namespace {

namespace fs = std::filesystem;

// sys_ holds a fake system tree under its own root; disk numbers in these tests resolve to the
// disks added to it.
class OpenSourceTest : public ::testing::Test {
 protected:
  test::FakeSystem sys_;
  fs::path Path(const std::string& name) { return sys_.Root() / name; }
};

// Every failure returns null and one line naming the path and the reason; "disk:N" must be a plain
// number from 0 to 31, and "disk:0" is well formed but names no disk in an empty tree.
TEST_F(OpenSourceTest, BadSourcesGiveOneLineNamingPathAndReason) {
  fs::create_directories(Path("folder"));
  struct Case {
    std::string source, error;
  };
  const Case cases[] = {
      {Path("missing.img").string(), "cannot open " + Path("missing.img").string() + ": No such file or directory"},
      {Path("folder").string(), "cannot open " + Path("folder").string() + ": Is a directory"},
      {"/dev/null", "cannot open /dev/null: not a disk image or block device"},
      {"", "cannot open an empty path"},
      {"disk:", "invalid disk 'disk:': expected disk:0 to disk:31"},
      {"disk:32", "invalid disk 'disk:32': expected disk:0 to disk:31"},
      {"disk:-1", "invalid disk 'disk:-1': expected disk:0 to disk:31"},
      {"disk:1x", "invalid disk 'disk:1x': expected disk:0 to disk:31"},
      {"disk:0", "cannot open disk:0: no such disk"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(OpenSource(c.source, &error), nullptr) << c.source;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST_F(OpenSourceTest, ImagesAreWholeDisksReadyToRead) {
  {
    std::ofstream out(Path("card.img"), std::ios::binary);
    // 3 * 512 + 7 bytes give three whole sectors; the 7 trailing bytes are not counted, and sector
    // 2 is the last one that can be read.
    out << std::string(3 * 512 + 7, 'c');
  }
  std::ofstream(Path("empty.img")).close();
  std::string error;
  auto card = OpenSource(Path("card.img").string(), &error);
  ASSERT_NE(card, nullptr) << error;
  EXPECT_EQ(card->GetDeviceType(), DeviceTypeDisk);
  EXPECT_EQ(card->GetSectorCount(), 3u);
  uint8_t buf[512];
  EXPECT_TRUE(card->ReadSectors(buf, 2, 1));
  EXPECT_EQ(buf[0], 'c');
}

// Images without one whole sector are refused at open with the reason, not
// shown as a disk of no size.
TEST_F(OpenSourceTest, ImagesWithoutAWholeSectorAreRefusedWithTheReason) {
  struct Case {
    const char* name;
    size_t bytes;
    const char* reason;
  };
  // Zero bytes, one byte and 511 bytes: none holds a whole 512-byte sector, and the empty image
  // gets its own reason.
  const Case cases[] = {
      {"empty.img", 0, ": the image is empty"},
      {"one.img", 1, ": the image is shorter than one sector (1 bytes)"},
      {"short.img", 511, ": the image is shorter than one sector (511 bytes)"},
  };
  for (const Case& c : cases) {
    {
      std::ofstream out(Path(c.name), std::ios::binary);
      out << std::string(c.bytes, 'x');
    }
    std::string error;
    auto device = OpenSource(Path(c.name).string(), &error);
    EXPECT_EQ(device, nullptr) << c.name;
    EXPECT_EQ(error, "cannot open " + Path(c.name).string() + c.reason);
  }
  // One whole sector is a disk of one sector.
  {
    std::ofstream out(Path("sector.img"), std::ios::binary);
    out << std::string(512, 's');
  }
  std::string error;
  auto one = OpenSource(Path("sector.img").string(), &error);
  ASSERT_NE(one, nullptr) << error;
  EXPECT_EQ(one->GetSectorCount(), 1u);
}

TEST_F(OpenSourceTest, DiskNumbersOpenTheListedDisks) {
  test::FakeDisk d;
  d.name = "sda";
  d.device_path = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
  d.sectors = 100;
  sys_.AddDisk(d);
  // d is reused, so sdb copies sda's fields apart from the name, minor and the missing device
  // file; it is still listed as disk:1, but opening it fails with the system's error for its /dev
  // path.
  d.name = "sdb";
  d.minor = 16;
  d.make_dev_file = false;  // listed but cannot be opened
  sys_.AddDisk(d);

  std::string error;
  auto disk = OpenSource("disk:0", &error);
  ASSERT_NE(disk, nullptr) << error;
  EXPECT_EQ(disk->GetSectorCount(), 100u);
  EXPECT_EQ(dynamic_cast<CDiskDev*>(disk.get())->GetDiskNumber(), 0);

  EXPECT_EQ(OpenSource("disk:1", &error), nullptr);
  EXPECT_EQ(error, "cannot open " + (sys_.Root() / "dev" / "sdb").string() + ": No such file or directory");
}

#ifdef CR_CLI_PATH
test::CommandResult RunDevices(const fs::path& root, const std::string& args = "") {
  // CR_SYSTEM_ROOT points the command at the fake tree, and stderr is merged into the captured
  // output.
  return test::RunCommand("CR_SYSTEM_ROOT='" + root.string() + "' " + CR_CLI_PATH + " devices " + args + " 2>&1");
}

TEST_F(OpenSourceTest, DevicesCommandListsReadableDisksAndSaysWhyOthersAreNot) {
  test::FakeDisk d;
  d.name = "sda";
  d.device_path = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0";
  // 62333952 sectors of 512 bytes are 31166976 KiB, which is 29.72 GiB, the size the listing must
  // print.
  d.sectors = 62333952;
  d.removable = true;
  d.device_attrs = {{"vendor", "Generic "}, {"model", "SD Reader"}};
  sys_.AddDisk(d);
  d.name = "sdb";
  d.minor = 16;
  d.make_dev_file = false;
  sys_.AddDisk(d);

  auto r = RunDevices(sys_.Root());
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_NE(r.out.find("0     " + (sys_.Root() / "dev" / "sda").string()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("29.72 GB"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("USB Device"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("SD Reader"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cannot open " + (sys_.Root() / "dev" / "sdb").string() + ": No such file or directory"),
            std::string::npos)
      << r.out;

  fs::path empty = sys_.Root() / "nothing";
  fs::create_directories(empty);
  r = RunDevices(empty);
  // With no disk under the root the command exits 1, and an unexpected argument gives 2.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("no disk found"), std::string::npos) << r.out;

  EXPECT_EQ(RunDevices(sys_.Root(), "extra").exit_code, 2);
}

// After the disks, every place on them: partitions and dynamic volumes with
// the SOURCE that scans them and their mount points.
TEST_F(OpenSourceTest, DevicesCommandListsThePlacesOnTheDisks) {
  // The fixture image becomes the disk's device file, and its sector count is the image size
  // divided by 512.
  auto add = [&](const std::string& name, uint32_t minor, const std::string& fixture,
                 std::map<std::string, uint64_t> partitions) {
    test::FakeDisk d;
    d.name = name;
    d.device_path = "pci0000:00/0000:00:10.0/host3/target3:0:0/3:0:0:" + std::to_string(minor) + "/" + name;
    d.minor = minor;
    d.partitions = std::move(partitions);
    d.device_attrs = {{"vendor", "SEAGATE"}, {"model", "ST3000"}};
    const fs::path image = test::FixturePath(fixture);
    d.sectors = fs::file_size(image) / 512;
    d.make_dev_file = false;
    sys_.AddDisk(d);
    fs::copy_file(image, sys_.Root() / "dev" / name);
  };
  add("sda", 0, "partitions/mbr-logical.img", {{"sda1", 2048}, {"sda5", 12288}, {"sda6", 20480}});
  add("sdb", 16, "dynamic_disks/gpt/g0.img", {});
  add("sdc", 32, "dynamic_disks/gpt/g1.img", {});
  // These mount lines tie sda5 and the mapped volume dm-0 (254:0) to mount points; sda5 is the
  // second partition listed, so it is scanned as "disk:0 --partition 2".
  sys_.AddMountInfo("36 25 8:2 / /media/logical rw - vfat /dev/sda5 rw");
  sys_.AddMountInfo("37 25 254:0 / /media/span rw - vfat /dev/dm-0 rw");
  sys_.AddDmDevice(0, "ldm_vol_CrGpt0_GptSpan", 254, 0);

  auto r = RunDevices(sys_.Root(), "--json 2>/dev/null");
  ASSERT_EQ(r.exit_code, 0) << r.out;
  const auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc["disks"].size(), 3u);
  const auto& entries = doc["entries"];
  ASSERT_GE(entries.size(), 5u);
  EXPECT_EQ(entries[0]["mount_point"], "/media/logical");
  EXPECT_EQ(entries[0]["source"], "disk:0 --partition 2");
  EXPECT_EQ(entries[0]["label"], "LOGICAL1");
  EXPECT_EQ(entries[1]["mount_point"], "/media/span");
  EXPECT_EQ(entries[1]["source"], "ldm:GptSpan");
  EXPECT_EQ(entries[1]["layout"], "SPANNED");
  EXPECT_EQ(entries[1]["kind_name"], "FAT16");
  // The spanned volume's description repeats the same disk description twice, joined by ";".
  EXPECT_EQ(entries[1]["description"], "SEAGATE  ST3000 SCSI Disk Device;SEAGATE  ST3000 SCSI Disk Device");
  bool simple = false;
  // The simple volume is listed even though nothing mounts it, with an empty mount point.
  for (const auto& e : entries) simple |= e["source"] == "ldm:GptSimple" && e["mount_point"] == "";
  EXPECT_TRUE(simple) << r.out;

  r = RunDevices(sys_.Root());
  EXPECT_NE(r.out.find("ldm:GptSpan"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/media/span"), std::string::npos) << r.out;
}
#endif

}  // namespace
}  // namespace cr::app
