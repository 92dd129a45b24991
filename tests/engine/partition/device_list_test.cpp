// The device list built from fake system trees: disks whose images are real
// partition tables and dynamic disks, sysfs partitions and mountinfo.

#include "engine/partition/device_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/device/dynamic_volume.h"
#include "engine/device/image_dev.h"
#include "support/text.h"
#include "tests/common/fake_system.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::FakeDisk;
using test::FakeSystem;

const char* kUsbPath = "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host2/target2:0:0/2:0:0:0";
const char* kSataPath = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
const char* kScsiPath = "pci0000:00/0000:00:10.0/host3/target3:0:0/3:0:0:0";

// A disk of the fake tree whose dev file holds a fixture image.
void AddImageDisk(FakeSystem& sys, FakeDisk d, const std::string& fixture) {
  const auto path = test::FixturePath(fixture);
  d.sectors = std::filesystem::file_size(path) / kSectorSize;
  d.make_dev_file = false;
  sys.AddDisk(d);
  std::filesystem::copy_file(path, sys.Root() / "dev" / d.name);
}

FakeDisk Disk(const std::string& name, const char* path, uint32_t minor,
              std::map<std::string, std::string> attrs = {}) {
  FakeDisk d;
  d.name = name;
  d.device_path = std::string(path) + "/" + name + "_dev";
  d.minor = minor;
  d.device_attrs = std::move(attrs);
  return d;
}

// sda: mbr-logical.img (partitions at 2048, 12288 and 20480: sda1, sda5,
// sda6), sda1 mounted at /mnt/f and sda5 at /mnt/e; sdb: a USB card without
// a table mounted whole at /mnt/d; sdc, sdd: the GPT dynamic set on SCSI
// disks, its spanned volume mounted through the device mapper at /mnt/ldm.
struct Machine {
  FakeSystem sys;
  DiskList disks;
  explicit Machine(bool floppy = false, bool dm = true) {
    FakeDisk sda = Disk("sda", kSataPath, 0, {{"vendor", "ATA     "}, {"model", "WDC WD20EZRZ-00Z"}});
    sda.partitions = {{"sda1", 2048}, {"sda5", 12288}, {"sda6", 20480}};
    AddImageDisk(sys, sda, "partitions/mbr-logical.img");
    AddImageDisk(sys, Disk("sdb", kUsbPath, 16, {{"vendor", "Generic "}, {"model", "STORAGE DEVICE  "}}),
                 "partitions/card.img");
    AddImageDisk(sys, Disk("sdc", kScsiPath, 32, {{"vendor", "SEAGATE"}, {"model", "ST3000"}}),
                 "dynamic_disks/gpt/g0.img");
    AddImageDisk(sys, Disk("sdd", kScsiPath, 48, {{"vendor", "(Std)"}, {"model", "ST4000"}}),
                 "dynamic_disks/gpt/g1.img");
    // sda1 is 8:1, sda5 8:2, sda6 8:3 (the fake numbers partitions in order).
    sys.AddMountInfo("36 25 8:1 / /mnt/f rw,relatime shared:1 - vfat /dev/sda1 rw");
    sys.AddMountInfo("37 25 8:2 / /mnt/old rw,relatime shared:1 - vfat /dev/sda5 rw");
    sys.AddMountInfo("38 25 8:2 / /mnt/e rw,relatime shared:1 - vfat /dev/sda5 rw");
    sys.AddMountInfo("39 25 8:16 / /mnt/d rw,relatime shared:1 - vfat /dev/sdb rw");
    sys.AddMountInfo("40 25 254:0 / /mnt/ldm rw,relatime shared:1 - vfat /dev/mapper/ldm rw");
    if (dm) sys.AddDmDevice(0, "ldm_vol_CrGpt0_GptSpan", 254, 0);
    if (floppy) sys.AddFloppy(0, 1474560);
    EnumeratePhysicalDisks(disks);
  }
};

std::vector<std::string> Mounts(const DeviceEntryList& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.drive_letter);
  return out;
}

TEST(DeviceListTest, EntriesAreOrderedByMountPointWithTheUnmountedLast) {
  Machine m;
  ASSERT_EQ(m.disks.size(), 4u);
  DeviceEntryList entries;
  BuildDeviceList(m.disks, entries);
  // sda: 3 partitions; sdb: the card; sdc, sdd: the GPT partitions the
  // table lists (metadata, data) and the two dynamic volumes.
  ASSERT_EQ(entries.size(), 10u);
  const std::vector<std::string> first = {"/mnt/d", "/mnt/e", "/mnt/f", "/mnt/ldm"};
  const auto mounts = Mounts(entries);
  EXPECT_EQ(std::vector<std::string>(mounts.begin(), mounts.begin() + 4), first);
  for (size_t i = 4; i < entries.size(); ++i) EXPECT_EQ(entries[i].drive_letter, "") << i;
  // The unmounted keep the order they were found in: sda6 first.
  EXPECT_EQ(entries[4].extents[0].first, 20480u);
  EXPECT_EQ(entries[4].extents[0].disk, m.disks[0].get());

  const DeviceEntry& card = entries[0];
  EXPECT_EQ(card.usb, 1);
  EXPECT_EQ(card.fs_kind, 2);
  EXPECT_EQ(Utf16ToUtf8(card.label), "CARD");
  // Identifiers are trimmed as disks report them: a single trailing blank
  // of a padded text stays.
  EXPECT_EQ(card.description, "Generic  STORAGE DEVICE  USB Device");
  const DeviceEntry& f = entries[2];
  EXPECT_EQ(f.usb, 0);
  EXPECT_EQ(f.description, "ATA  WDC WD20EZRZ-00Z");
  EXPECT_EQ(f.extents[0].first, 2048u);
  EXPECT_EQ(f.extents[1].disk, nullptr);

  const DeviceEntry& span = entries[3];
  EXPECT_EQ(span.dynamic, 1);
  EXPECT_EQ(span.device->GetDeviceType(), DeviceTypeDynamic);
  EXPECT_EQ(Utf16ToUtf8(span.label), "GPTSPAN");
  EXPECT_EQ(span.extents[0].disk, m.disks[2].get());
  EXPECT_EQ(span.extents[0].first, 4096u);
  EXPECT_EQ(span.extents[0].count, 3072u);
  EXPECT_EQ(span.extents[1].disk, m.disks[3].get());
  EXPECT_EQ(span.extents[2].disk, nullptr);
  // SCSI members: vendor, two spaces, product, the bus name; a vendor in
  // parentheses is left out; no ";" at the end.
  EXPECT_EQ(span.description, "SEAGATE  ST3000 SCSI Disk Device;ST4000 SCSI Disk Device");
}

TEST(DeviceListTest, WithoutMountsTheEntriesKeepTheirOrder) {
  FakeSystem sys;
  FakeDisk sda = Disk("sda", kSataPath, 0);
  sda.partitions = {{"sda1", 2048}, {"sda5", 12288}, {"sda6", 20480}};
  AddImageDisk(sys, sda, "partitions/mbr-logical.img");
  DiskList disks;
  EnumeratePhysicalDisks(disks);
  DeviceEntryList entries;
  BuildDeviceList(disks, entries);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].extents[0].first, 2048u);
  EXPECT_EQ(entries[1].extents[0].first, 12288u);
  EXPECT_EQ(entries[2].extents[0].first, 20480u);
  // Nothing to list: nothing added.
  DiskList none;
  BuildDeviceList(none, entries);
  EXPECT_EQ(entries.size(), 3u);
}

TEST(DeviceListTest, FloppyDriveIsListedOnlyWhenThere) {
  {
    Machine m(/*floppy=*/true);
    DeviceEntryList entries;
    BuildDeviceList(m.disks, entries);
    int floppies = 0;
    for (const auto& e : entries) {
      if (!e.floppy) continue;
      ++floppies;
      // A blank floppy holds no file system: never FAT12.
      EXPECT_EQ(e.fs_kind, kPartitionKindNone);
    }
    EXPECT_EQ(floppies, 1);
    EXPECT_EQ(FloppyMediaType('A'), 2);
    EXPECT_EQ(FloppyMediaType('B'), 0);
  }
  Machine m;
  EXPECT_EQ(FloppyMediaType('A'), 0);
  DeviceEntryList entries;
  BuildDeviceList(m.disks, entries);
  for (const auto& e : entries) EXPECT_EQ(e.floppy, 0);
}

TEST(DeviceListTest, MalformedSystemFilesGiveNoMountPoints) {
  FakeSystem sys;
  FakeDisk sda = Disk("sda", kSataPath, 0);
  sda.partitions = {{"sda1", 2048}};
  AddImageDisk(sys, sda, "partitions/mbr-logical.img");
  sys.AddMountInfo("garbage");
  sys.AddMountInfo("36 25 8:x / /mnt/f - vfat");
  sys.AddMountInfo("36 25 8:1");
  sys.AddMountInfo("");
  DiskList disks;
  EnumeratePhysicalDisks(disks);
  DeviceEntryList entries;
  BuildDeviceList(disks, entries);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_EQ(e.drive_letter, "");
}

TEST(DeviceListTest, OverlapAndLetterQueries) {
  Machine m;
  DeviceEntryList entries;
  BuildDeviceList(m.disks, entries);
  DeviceEntry* f = FindEntryByLetter("/mnt/f", entries);
  DeviceEntry* e = FindEntryByLetter("/mnt/e", entries);
  DeviceEntry* ldm = FindEntryByLetter("/mnt/ldm", entries);
  ASSERT_TRUE(f && e && ldm);
  EXPECT_EQ(FindEntryByLetter("/mnt/zz", entries), nullptr);
  EXPECT_EQ(FindEntryByLetter("", entries), nullptr);
  EXPECT_FALSE(EntriesOverlap(*f, *e));
  EXPECT_TRUE(EntriesOverlap(*f, *f));
  // The GPT data partition of sdc holds the start of the mounted dynamic
  // volume: unlettered, it counts as lying on the volume's mount point.
  const DeviceEntry* data = nullptr;
  for (const auto& x : entries) {
    if (!x.dynamic && x.extents[0].disk == m.disks[2].get() && x.extents[0].first == 4096) data = &x;
  }
  ASSERT_NE(data, nullptr);
  EXPECT_TRUE(IsEntryOnLetter(*data, "/mnt/ldm", entries));
  EXPECT_FALSE(IsEntryOnLetter(*data, "/mnt/f", entries));
  EXPECT_TRUE(IsEntryOnLetter(*f, "/mnt/f", entries));
  EXPECT_FALSE(IsEntryOnLetter(*f, "/mnt/e", entries));
  // Whole disks: sdd carries the volume's second span; sda does not.
  EXPECT_TRUE(IsDiskOnLetter(m.disks[3].get(), "/mnt/ldm", entries));
  EXPECT_FALSE(IsDiskOnLetter(m.disks[0].get(), "/mnt/ldm", entries));
  EXPECT_TRUE(IsDiskOnLetter(m.disks[0].get(), "/mnt/e", entries));
  EXPECT_FALSE(IsDiskOnLetter(f->device.get(), "/mnt/f", entries));  // a partition, not a disk

  // Two opens of one file are one disk; sector ranges that would wrap do not
  // meet.
  DeviceEntry a, b;
  CImageDev again(static_cast<CDiskDev*>(m.disks[0].get())->GetPath());
  a.extents[0] = {100, 10, m.disks[0].get()};
  b.extents[0] = {109, 5, &again};
  EXPECT_TRUE(EntriesOverlap(a, b));
  b.extents[0] = {110, 5, &again};
  EXPECT_FALSE(EntriesOverlap(a, b));
  a.extents[0] = {~uint64_t{0} - 1, 10, m.disks[0].get()};
  b.extents[0] = {0, 5, m.disks[0].get()};
  EXPECT_FALSE(EntriesOverlap(a, b));
}

TEST(DeviceListTest, DescriptionsOfDisksAndImages) {
  Machine m;
  EXPECT_EQ(DescribeDisk(m.disks[0].get()), "ATA  WDC WD20EZRZ-00Z");
  EXPECT_EQ(DescribeDisk(m.disks[3].get()), "ST4000 SCSI Disk Device");
  CImageDev image(test::FixturePath("partitions/card.img").string());
  EXPECT_EQ(DescribeDisk(&image), "card.img");
  EXPECT_LE(DescribeDisk(m.disks[1].get()).size(), 49u);
}

// Where a save may land, against what was scanned. sda holds mbr-logical.img
// (sda1 8:1 at 2048, sda5 8:2 at 12288, sda6 8:3 at 20480, with sizes);
// sdc, sdd the GPT dynamic set with its spanned volume; dm-0 is built on the
// member sdc, dm-1 on the partition sda6.
struct SourceMachine {
  FakeSystem sys;
  DiskList disks;
  DeviceEntryList entries;
  SourceMachine() {
    FakeDisk sda = Disk("sda", kSataPath, 0);
    sda.partitions = {{"sda1", 2048}, {"sda5", 12288}, {"sda6", 20480}};
    sda.partition_sizes = {{"sda1", 8192}, {"sda5", 6144}, {"sda6", 10240}};
    AddImageDisk(sys, sda, "partitions/mbr-logical.img");
    AddImageDisk(sys, Disk("sdc", kScsiPath, 32), "dynamic_disks/gpt/g0.img");
    AddImageDisk(sys, Disk("sdd", kScsiPath, 48), "dynamic_disks/gpt/g1.img");
    sys.AddDmDevice(0, "ldm_vol_CrGpt0_GptSpan", 253, 40, {"sdc"}, 3072);
    sys.AddDmDevice(1, "vg-lv", 253, 41, {"sda6"}, 10240);
    EnumeratePhysicalDisks(disks);
    ListDiskEntries(disks, entries);
  }
  const DeviceEntry& At(size_t disk, uint64_t first) const {
    for (const auto& e : entries) {
      if (!e.dynamic && e.extents[0].disk == disks[disk].get() && e.extents[0].first == first) return e;
    }
    throw std::runtime_error("no such entry");
  }
  const DeviceEntry& Dynamic() const {
    for (const auto& e : entries) {
      if (e.dynamic) return e;
    }
    throw std::runtime_error("no dynamic volume");
  }
};

TEST(PathOnSourceTest, SourceByModeAgainstDestinationDevices) {
  SourceMachine m;
  ASSERT_EQ(m.disks.size(), 3u);
  const DeviceEntry& sda1 = m.At(0, 2048);
  const DeviceEntry& sda5 = m.At(0, 12288);
  const DeviceEntry& sda6 = m.At(0, 20480);
  const DeviceEntry& span = m.Dynamic();
  CImageDev image(test::FixturePath("partitions/mbr-logical.img").string());
  IStorageDev* sda = m.disks[0].get();
  const dev_t kSda = makedev(8, 0), kSda1 = makedev(8, 1), kSda5 = makedev(8, 2), kSda6 = makedev(8, 3);
  const dev_t kSdc = makedev(8, 32), kDmMember = makedev(253, 40), kDmSda6 = makedev(253, 41);
  struct Case {
    const char* what;
    IStorageDev* device;
    RecoveryMode mode;
    const DeviceEntry* entry;
    dev_t destination;
    bool on_source;
  };
  const Case cases[] = {
      {"the scanned partition itself", sda5.device.get(), RecoveryMode::kCard, &sda5, kSda5, true},
      {"the scanned partition's disk as a whole", sda5.device.get(), RecoveryMode::kCard, &sda5, kSda, true},
      {"its disk's other partition, card mode", sda5.device.get(), RecoveryMode::kCard, &sda5, kSda1, false},
      {"its disk's other partition, complete mode", sda5.device.get(), RecoveryMode::kComplete, &sda5, kSda6, false},
      {"its disk's other partition, deleted mode", sda5.device.get(), RecoveryMode::kDeleted, &sda5, kSda1, false},
      {"its disk's other partition, lost-partition mode: the whole disk", sda5.device.get(), RecoveryMode::kLostPartition, &sda5, kSda1, true},
      {"a whole disk scanned in card mode", sda, RecoveryMode::kCard, nullptr, kSda1, true},
      {"a whole disk, another disk", sda, RecoveryMode::kCard, nullptr, kSdc, false},
      {"a device-mapper device on the scanned partition", sda6.device.get(), RecoveryMode::kCard, &sda6, kDmSda6, true},
      {"a device-mapper device on another partition", sda1.device.get(), RecoveryMode::kCard, &sda1, kDmSda6, false},
      {"a device-mapper device on a member of the scanned volume", span.device.get(), RecoveryMode::kCard, &span, kDmMember, true},
      {"a member disk of the scanned volume", span.device.get(), RecoveryMode::kCard, &span, kSdc, true},
      {"the volume, a disk it does not use", span.device.get(), RecoveryMode::kCard, &span, kSda, false},
      {"a partition, a device-mapper device on a dynamic member", sda5.device.get(), RecoveryMode::kCard, &sda5, kDmMember, false},
      {"tmpfs and network file systems have no device", sda5.device.get(), RecoveryMode::kCard, &sda5, 0, false},
      {"an image is never the source", &image, RecoveryMode::kCard, nullptr, kSda, false},
      {"a window on an image is never the source", nullptr, RecoveryMode::kCard, nullptr, kSda, false},
  };
  CPartitionDevice window(&image, 2048, 8192);
  for (const Case& c : cases) {
    IStorageDev* device = c.device ? c.device : &window;
    EXPECT_EQ(IsDeviceOnSource(ScannedSourceExtents(device, c.mode, c.entry), c.destination, m.sys.Root()),
              c.on_source)
        << c.what;
  }
}

// A folder of its own below the temporary folder, removed at the end.
class Folder {
 public:
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cr_dest_XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The whole road from a folder: mountinfo names the device a folder's file
// system is on; tmpfs names none.
TEST(PathOnSourceTest, DestinationFolderThroughMountInfo) {
  SourceMachine m;
  Folder on_sda5, on_tmpfs;
  struct stat st {};
  ASSERT_EQ(::stat(on_sda5.path().c_str(), &st), 0);
  const std::string real = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  if (std::filesystem::exists(m.sys.Root() / "sys/dev/block" / real)) {
    GTEST_SKIP() << "the temporary folder's device number is one of the fake tree's";
  }
  m.sys.AddMountInfo("60 25 8:2 / " + on_sda5.path().string() + " rw,relatime shared:1 - vfat /dev/sda5 rw");
  m.sys.AddMountInfo("61 25 0:77 / " + on_tmpfs.path().string() + " rw,relatime shared:1 - tmpfs tmpfs rw");
  const DeviceEntry& sda1 = m.At(0, 2048);
  const DeviceEntry& sda5 = m.At(0, 12288);
  EXPECT_TRUE(IsPathOnSource(sda5.device.get(), on_sda5.path(), RecoveryMode::kCard, &sda5, m.sys.Root()));
  // A folder not made yet counts by its nearest existing parent.
  EXPECT_TRUE(IsPathOnSource(sda5.device.get(), on_sda5.path() / "new" / "deeper", RecoveryMode::kCard, &sda5, m.sys.Root()));
  EXPECT_FALSE(IsPathOnSource(sda1.device.get(), on_sda5.path(), RecoveryMode::kCard, &sda1, m.sys.Root()));
  EXPECT_TRUE(IsPathOnSource(sda1.device.get(), on_sda5.path(), RecoveryMode::kLostPartition, &sda1, m.sys.Root()));
  EXPECT_FALSE(IsPathOnSource(sda5.device.get(), on_tmpfs.path(), RecoveryMode::kLostPartition, &sda5, m.sys.Root()));
  // Read under the real root, the fake disks are plain files: images.
  EXPECT_FALSE(IsPathOnSource(sda5.device.get(), on_sda5.path(), RecoveryMode::kLostPartition, &sda5));
}

// A whole disk's entries hold a volume contiguously only for partitions and
// simple or mirrored pieces, never for a spanned volume's part.
TEST(PathOnSourceTest, WholeExtentOnDisk) {
  SourceMachine m;
  const DeviceEntry& sda5 = m.At(0, 12288);
  const DeviceExtent* x = WholeExtentOnDisk(sda5, m.disks[0].get());
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->first, 12288u);
  EXPECT_EQ(WholeExtentOnDisk(sda5, m.disks[1].get()), nullptr);
  EXPECT_EQ(WholeExtentOnDisk(m.Dynamic(), m.disks[1].get()), nullptr);
}

}  // namespace
}  // namespace cr
