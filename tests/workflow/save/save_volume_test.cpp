/*
 * Tests the helpers that describe where a save will land. The first helpers turn file-system
 * names, and magic numbers together with mount types and cluster counts, into codes and names.
 * Another queries the volume of the nearest folder that exists. The rest resolve device numbers to
 * ranges of sectors on a disk. The FakeSysfs fixture builds a sys and proc tree under a temporary
 * root and passes that root to ResolveDiskRanges, DeviceRangesOverlap and BackingBlockDevice, so
 * those helpers read only the fake tree.
 */
#include "platform/save_volume.h"

#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <fstream>

#include "tests/workflow/save/save_test_util.h"

namespace cr::platform {
namespace {

namespace fs = std::filesystem;

// Names match without regard to case ("NTFS" and "ntfs", "exFAT" and "EXFAT"); a bare "FAT" and
// any non-FAT name map to kDestFsOther.
TEST(DestinationVolume, FileSystemCodes) {
  const std::pair<const char*, int32_t> names[] = {
      {"NTFS", kDestFsNtfs},   {"ntfs", kDestFsNtfs},     {"FAT12", kDestFsFat12},
      {"fat16", kDestFsFat16}, {"FAT32", kDestFsFat32},   {"exFAT", kDestFsExFat},
      {"EXFAT", kDestFsExFat}, {"FAT", kDestFsOther},     {"ext4", kDestFsOther},
      {"tmpfs", kDestFsOther}, {"", kDestFsOther},
  };
  for (const auto& [name, code] : names) EXPECT_EQ(FileSystemCodeFromName(name), code) << name;

  struct MagicCase {
    uint64_t magic;
    const char* mount_type;
    uint64_t clusters;
    const char* expected;
  };
  // For the vfat cases the cluster count alone picks the FAT width: 4084 gives FAT12, 4085 through
  // 65524 give FAT16, and 65525 gives FAT32. For the shared fuse magic, the mount type picks NTFS
  // or exFAT, and an unknown fuse type or other file system is named by its mount type.
  const MagicCase magics[] = {
      {0x4d44, "vfat", 4084, "FAT12"},       {0x4d44, "vfat", 4085, "FAT16"},
      {0x4d44, "vfat", 65524, "FAT16"},      {0x4d44, "vfat", 65525, "FAT32"},
      {0x2011BAB0, "exfat", 0, "exFAT"},     {0x7366746e, "ntfs3", 0, "NTFS"},
      {0x65735546, "fuseblk.ntfs", 0, "NTFS"}, {0x65735546, "fuse.exfat", 0, "exFAT"},
      {0x65735546, "fuse.sshfs", 0, "fuse.sshfs"}, {0x01021994, "tmpfs", 0, "tmpfs"},
  };
  for (const auto& m : magics) {
    EXPECT_EQ(FileSystemNameFromMagic(m.magic, m.mount_type, m.clusters), m.expected)
        << m.mount_type << " " << m.clusters;
  }
}

TEST(DestinationVolume, QueriesTheNearestExistingFolder) {
  test::TempDir dir;
  // Neither "not" nor "yet" exists, so the query climbs to the temporary folder and reports that
  // folder's volume.
  const DestinationVolume v = QueryDestinationVolume(dir.path() / "not" / "yet");
  ASSERT_TRUE(v.ok);
  EXPECT_GT(v.total_bytes, 0u);
  EXPECT_LE(v.free_bytes, v.total_bytes);
  EXPECT_FALSE(v.fs_name.empty());
  EXPECT_EQ(NearestExistingFolder(dir.path() / "not" / "yet"), dir.path());
}

// A fake sysfs: disk sdb with partitions sdb1 and sdb2, disk sdc, and a
// device-mapper volume dm-0 built on sdb2; a btrfs mount of sdb1.
class FakeSysfs : public ::testing::Test {
 protected:
  // Layout: disk sdb (8:16, size 1000000) holds sdb1 (8:17, from 2048, size 100000) and sdb2
  // (8:18, from 102048, size 200000). There is a separate disk sdc (8:32), and dm-0 (253:0) lists
  // sdb2 as its slave.
  FakeSysfs() {
    const fs::path& r = root_.path();
    Device("devices/pci/block/sdb", "8:16", 1000000);
    Device("devices/pci/block/sdb/sdb1", "8:17", 100000, 2048);
    Device("devices/pci/block/sdb/sdb2", "8:18", 200000, 102048);
    Device("devices/pci/block/sdc", "8:32", 5000);
    Device("devices/virtual/block/dm-0", "253:0", 200000);
    fs::create_directories(r / "sys/devices/virtual/block/dm-0/slaves");
    // The link sits in dm-0/slaves, so four "../" steps reach sys/devices, and the link resolves
    // to the sdb2 folder.
    fs::create_directory_symlink("../../../../pci/block/sdb/sdb2",
                                 r / "sys/devices/virtual/block/dm-0/slaves/sdb2");
    fs::create_directories(r / "proc/self");
    // The btrfs line reports the anonymous number 0:45 and escapes the space in its mount point as
    // \040. Its source field /dev/sdb1 is the only link to the real block device.
    std::ofstream(r / "proc/self/mountinfo")
        << "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        << "50 27 0:45 / /mnt/my\\040card rw,relatime shared:1 - btrfs /dev/sdb1 rw\n"
        << "51 27 8:32 / /mnt/c rw - ext4 /dev/sdc rw\n";
  }

  // A start of 0 marks a whole disk, so no partition or start file is written for it. Both links
  // use "../../" + path, which leads from sys/dev/block or sys/class/block back to sys/<path>.
  void Device(const std::string& path, const std::string& dev, uint64_t size,
              uint64_t start = 0) {
    const fs::path& r = root_.path();
    const fs::path dir = r / "sys" / path;
    fs::create_directories(dir);
    std::ofstream(dir / "dev") << dev << "\n";
    std::ofstream(dir / "size") << size << "\n";
    if (start != 0) {
      std::ofstream(dir / "partition") << "1\n";
      std::ofstream(dir / "start") << start << "\n";
    }
    fs::create_directories(r / "sys/dev/block");
    fs::create_directories(r / "sys/class/block");
    fs::create_directory_symlink("../../" + path, r / "sys/dev/block" / dev);
    fs::create_directory_symlink("../../" + path,
                                 r / "sys/class/block" / fs::path(path).filename());
  }

  test::TempDir root_;
};

TEST_F(FakeSysfs, ResolvesPartitionsDisksAndStackedDevices) {
  // A partition yields one range on its parent disk: first is its start (2048) and count is its
  // size (100000).
  auto sdb1 = ResolveDiskRanges(makedev(8, 17), root_.path());
  ASSERT_EQ(sdb1.size(), 1u);
  EXPECT_EQ(sdb1[0].disk, "sdb");
  EXPECT_EQ(sdb1[0].first, 2048u);
  EXPECT_EQ(sdb1[0].count, 100000u);
  // dm-0 yields two ranges. The second one comes from the sdb2 slave and lands on disk sdb at
  // sdb2's start, 102048.
  auto dm = ResolveDiskRanges(makedev(253, 0), root_.path());
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[1].disk, "sdb");
  EXPECT_EQ(dm[1].first, 102048u);
  // 9:9 has no entry under sys/dev/block, so nothing resolves.
  EXPECT_TRUE(ResolveDiskRanges(makedev(9, 9), root_.path()).empty());
}

TEST_F(FakeSysfs, DestinationOnTheScannedPart) {
  struct Case {
    dev_t destination;
    dev_t source;
    uint64_t first;
    uint64_t count;
    bool expected;
    const char* what;
  };
  // first and count describe a scanned range on the source. With both at 0 the whole source
  // counts. The range 2048+100 falls inside sdb1, which covers 2048 to 102048. A range starting at
  // 102048 begins where sdb1 ends, so it doesn't overlap. A first of 2000000 lies past the end of
  // sdb's 1000000.
  const Case cases[] = {
      {makedev(8, 17), makedev(8, 16), 0, 0, true, "partition of the scanned disk"},
      {makedev(8, 17), makedev(8, 18), 0, 0, false, "another partition"},
      {makedev(8, 16), makedev(8, 17), 0, 0, true, "the disk of the scanned partition"},
      {makedev(8, 17), makedev(8, 16), 2048, 100, true, "scanned range inside it"},
      {makedev(8, 17), makedev(8, 16), 102048, 200000, false, "scanned range elsewhere"},
      {makedev(8, 17), makedev(8, 16), 2000000, 0, false, "scanned range past the end"},
      {makedev(253, 0), makedev(8, 18), 0, 0, true, "volume built on the scanned partition"},
      {makedev(253, 0), makedev(8, 17), 0, 0, false, "volume on another partition"},
      {makedev(8, 32), makedev(8, 16), 0, 0, false, "another disk"},
      {makedev(0, 45), makedev(8, 16), 0, 0, false, "not a block device"},
      {makedev(8, 17), makedev(8, 17), 0, 0, true, "the scanned partition itself"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceRangesOverlap(c.destination, c.source, c.first, c.count, root_.path()),
              c.expected)
        << c.what;
  }
}

TEST_F(FakeSysfs, BackingDeviceFromMountinfo) {
  // btrfs answers an anonymous device number: mountinfo names its device.
  EXPECT_EQ(BackingBlockDevice(makedev(0, 45), "/mnt/my card/photos", root_.path()),
            makedev(8, 17));
  // A number that already names a block device comes back unchanged.
  EXPECT_EQ(BackingBlockDevice(makedev(8, 32), "/mnt/c", root_.path()), makedev(8, 32));
  // An anonymous number whose path matches no mount resolves to 0.
  EXPECT_EQ(BackingBlockDevice(makedev(0, 99), "/nowhere", root_.path()), dev_t{0});
}

}  // namespace
}  // namespace cr::platform
