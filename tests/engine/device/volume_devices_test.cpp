/*
 * Checks the window devices that expose part of a parent device, and the volume device that opens
 * a path or a floppy drive letter. CPartitionDevice and CVolumeDev map window sectors onto a
 * MemoryDevice whose sector s starts with the number s, so each read shows which parent sector it
 * came from. A refused read must leave both the parent's read count and the buffer untouched.
 * CVolumeDevice is tested on image files in a per-process temporary folder. The system root is
 * pointed at that folder so drive letters resolve to files under its dev folder, and the fixture
 * restores the previous root afterwards.
 */
#include "engine/device/volume_devices.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <vector>

#include "platform/sysfs.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

namespace fs = std::filesystem;
using test::FillPattern;
using test::MemoryDevice;
using test::PatternSectorNumber;

// The largest sector number, used as a start or a count whose end wraps around to a small value.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One read through the window: first and count are in window sectors, and ok is the result the
// window must give.
struct WindowRead {
  const char* what;
  uint64_t first;
  uint64_t count;
  bool ok;
};

// A window of 100 sectors at sector 1000 of a 4096-sector disk.
TEST(PartitionDevice, ReadsOnlyRunsWhollyInsideTheWindow) {
  // Every refused case ends past sector 100. The two wrapping ones would pass a naive end check,
  // since 1 + kMax and kMax + 1 both wrap to 0.
  const WindowRead cases[] = {
      {"sector 0 of the window", 0, 1, true},
      {"the whole window", 0, 100, true},
      {"the last 10 sectors", 90, 10, true},
      {"11 sectors from 10 before the end", 90, 11, false},
      {"starting at the sector count", 100, 1, false},
      {"starting far past the end", 5000, 1, false},
      {"a count that wraps", 1, kMax, false},
      {"a start that wraps", kMax, 1, false},
  };
  MemoryDevice disk(4096);
  FillPattern(disk);
  CPartitionDevice window(&disk, 1000, 100);
  EXPECT_EQ(window.GetSectorCount(), 100u);
  EXPECT_EQ(window.GetFirstSector(), 1000u);
  EXPECT_EQ(window.GetDeviceType(), DeviceTypePartition);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t reads_before = disk.reads;
    // Filled with 0xEE so that a refused read which still wrote into the buffer shows up at byte
    // 0.
    std::vector<uint8_t> buf(100 * kSectorSize, 0xEE);
    const bool ok = window.ReadSectors(buf.data(), c.first, c.count);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      // Window sector n is parent sector 1000 + n, so the first and last sectors read must carry
      // those numbers.
      EXPECT_EQ(PatternSectorNumber(buf.data()), 1000 + c.first);
      EXPECT_EQ(PatternSectorNumber(buf.data() + (c.count - 1) * kSectorSize),
                1000 + c.first + c.count - 1);
    } else {
      EXPECT_EQ(disk.reads, reads_before) << "a refused read touched the parent";
      EXPECT_EQ(buf[0], 0xEE);
    }
  }
}

TEST(PartitionDevice, PassesTheParentsFailureOn) {
  MemoryDevice disk(64);
  // Parent sector 20 is window sector 4 (20 - 16): the run 0..3 stops before it, and the run 2..5
  // covers it.
  disk.FailSector(20);
  CPartitionDevice window(&disk, 16, 8);
  std::vector<uint8_t> buf(8 * kSectorSize);
  EXPECT_TRUE(window.ReadSectors(buf.data(), 0, 4));
  EXPECT_FALSE(window.ReadSectors(buf.data(), 2, 4));
}

TEST(VolumeDev, RunsFromItsFirstSectorToTheParentsEnd) {
  MemoryDevice disk(4096);
  FillPattern(disk);
  CVolumeDev window(&disk, 2048);
  // Everything from parent sector 2048 to the parent's end at 4096 gives 2048 sectors, the last
  // being parent sector 4095.
  EXPECT_EQ(window.GetSectorCount(), 2048u);
  EXPECT_EQ(window.GetDeviceType(), DeviceTypeVolume);
  std::vector<uint8_t> buf(2 * kSectorSize);
  ASSERT_TRUE(window.ReadSectors(buf.data(), 0, 2));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 2048u);
  EXPECT_EQ(PatternSectorNumber(buf.data() + kSectorSize), 2049u);
  ASSERT_TRUE(window.ReadSectors(buf.data(), 2047, 1));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 4095u);

  // A first sector past the parent's end gives an empty window rather than a wrapped-around count.
  CVolumeDev past(&disk, 5000);
  EXPECT_EQ(past.GetSectorCount(), 0u);
  CVolumeDev wrapping(&disk, kMax);
  EXPECT_FALSE(wrapping.ReadSectors(buf.data(), 2, 1));
}

class VolumeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps concurrent test processes apart, and remove_all clears
    // whatever an earlier run with the same id left behind.
    dir_ = fs::temp_directory_path() / ("cr_volume_test_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dev");
    // Saved so that a test which redirects the system root is undone in TearDown.
    saved_root_ = platform::SystemRoot();
  }
  void TearDown() override {
    platform::SetSystemRoot(saved_root_);
    fs::remove_all(dir_);
  }
  // A file of `sectors` sectors whose sector s starts with s (little endian).
  fs::path MakeImage(const fs::path& path, uint64_t sectors) {
    MemoryDevice mem(sectors);
    FillPattern(mem);
    // The pattern device's bytes become the image, so reads from the file can be checked with
    // PatternSectorNumber.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(mem.Bytes().data()),
               static_cast<std::streamsize>(mem.Bytes().size()));
    return path;
  }
  fs::path dir_;
  std::string saved_root_;
};

TEST_F(VolumeDeviceTest, ReadsAVolumeGivenByPath) {
  CVolumeDevice vol(MakeImage(dir_ / "part.img", 64).string());
  ASSERT_TRUE(vol.IsOpen());
  EXPECT_EQ(vol.GetDeviceType(), DeviceTypeVolume);
  EXPECT_EQ(vol.GetSectorCount(), 64u);
  EXPECT_EQ(vol.GetMediaType(), 12);  // an image is fixed media
  EXPECT_EQ(vol.GetDriveLetter(), 0);
  std::vector<uint8_t> buf(4 * kSectorSize);
  ASSERT_TRUE(vol.ReadSectors(buf.data(), 60, 4));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 60u);
  EXPECT_EQ(PatternSectorNumber(buf.data() + 3 * kSectorSize), 63u);
  // Sectors 62..65 reach two sectors past the end of the 64-sector image.
  EXPECT_FALSE(vol.ReadSectors(buf.data(), 62, 4)) << "a run past the end is a failed read";
  EXPECT_FALSE(vol.ReadSectors(buf.data(), kMax, 1));

  // After Close every query behaves as for a volume that never opened, and Open then reopens the
  // same path.
  EXPECT_TRUE(vol.Close());
  EXPECT_FALSE(vol.IsOpen());
  EXPECT_FALSE(vol.ReadSectors(buf.data(), 0, 1));
  EXPECT_EQ(vol.GetSectorCount(), 0u);
  EXPECT_EQ(vol.GetMediaType(), 0);
  ASSERT_TRUE(vol.Open());
  ASSERT_TRUE(vol.ReadSectors(buf.data(), 5, 1));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 5u);
}

TEST_F(VolumeDeviceTest, AMissingVolumeReadsNothing) {
  CVolumeDevice vol((dir_ / "no-such-device").string());
  EXPECT_FALSE(vol.IsOpen());
  EXPECT_FALSE(vol.Open());
  uint8_t buf[kSectorSize];
  EXPECT_FALSE(vol.ReadSectors(buf, 0, 1));
  EXPECT_EQ(vol.GetSectorCount(), 0u);
  EXPECT_EQ(vol.GetMediaType(), 0);
}

TEST_F(VolumeDeviceTest, DriveLettersAAndBAreTheFloppyDrives) {
  // Drive letters are looked up under the system root, here the temporary folder, so the device
  // for A is the fd0 file made next.
  platform::SetSystemRoot(dir_.string());
  MakeImage(dir_ / "dev" / "fd0", 16);
  EXPECT_EQ(CVolumeDevice::PathForDriveLetter('A'), (dir_ / "dev" / "fd0").string());
  EXPECT_EQ(CVolumeDevice::PathForDriveLetter('b'), (dir_ / "dev" / "fd1").string());
  // Only A and B have a path, in either letter case; C has none.
  EXPECT_EQ(CVolumeDevice::PathForDriveLetter('C'), "");

  for (char letter : {'A', 'a'}) {
    CVolumeDevice floppy(letter);
    ASSERT_TRUE(floppy.IsOpen()) << letter;
    EXPECT_EQ(floppy.GetDriveLetter(), letter);
    EXPECT_EQ(floppy.GetSectorCount(), 16u);
    uint8_t buf[kSectorSize];
    ASSERT_TRUE(floppy.ReadSectors(buf, 9, 1));
    EXPECT_EQ(PatternSectorNumber(buf), 9u);
  }
  CVolumeDevice no_disk('B');  // no /dev/fd1
  EXPECT_FALSE(no_disk.IsOpen());
  CVolumeDevice no_device('Q');
  EXPECT_FALSE(no_device.IsOpen());
  CVolumeDevice digit('1');
  EXPECT_FALSE(digit.IsOpen());
  EXPECT_FALSE(digit.Open());
}

}  // namespace
}  // namespace cr
