// exFAT in the full scan: the controller notes boot sectors (not their
// backups), mounts them after the scan and builds every entry of a found
// volume with the tree addressing the scanned device.

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "engine/exfat/exfat_scan.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/model/file_properties.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "workflow/scan/intelligent_search.h"

namespace cr::test {
namespace {

// A missing fixture records a failure but still returns the empty image, so the test goes on and
// fails at its later checks.
std::vector<uint8_t> LoadImage(const std::string& name) {
  auto bytes = ReadWholeFile(FixturePath("exfat") / name);
  if (bytes.empty()) ADD_FAILURE() << "fixture exfat/" << name << " is missing";
  return bytes;
}

TEST(ExfatSearchController, NotesBootSectorsButNotTheirBackupsUpToTheCap) {
  CExfatSearchController c;
  c.BeginSearch();
  uint8_t sector[512] = {};
  std::memcpy(sector + 3, "EXFAT   ", 8);
  // Byte 108 is the bytes-per-sector shift. A shift of 9 means 512-byte sectors, so the backup
  // boot region lies 12 sectors on, at sector 112.
  sector[108] = 9;
  c.ExamineSector(100, sector);
  c.ExamineSector(112, sector);  // the backup of 100
  sector[108] = 12;
  c.ExamineSector(1000, sector);
  c.ExamineSector(1096, sector);  // 4 KiB sectors: 12 x 8 on
  c.ExamineSector(1012, sector);  // not a backup of a 4 KiB volume
  std::memcpy(sector + 3, "EXFAT  X", 8);
  c.ExamineSector(5000, sector);
  // With 4 KiB sectors only 1096 (12 x 8 512-byte sectors on) is the backup, so 1012 is noted.
  // Sector 5000 is not noted because its name field differs.
  EXPECT_EQ(c.NotedSectors(), (std::vector<uint64_t>{100, 1000, 1012}));
  std::memcpy(sector + 3, "EXFAT   ", 8);
  // These candidates lie 100 sectors apart, so none is 12 sectors past another, and the list stops
  // growing at kMaxNoted.
  for (uint64_t s = 0; s < 1000; ++s) c.ExamineSector(20000 + s * 100, sector);
  EXPECT_EQ(c.NotedSectors().size(), CExfatSearchController::kMaxNoted);
  EXPECT_TRUE(c.CanBuildFileSystem(kFsExFat));
  EXPECT_FALSE(c.CanBuildFileSystem(kFsFat32));
}

TEST(ExfatSearchController, FindsBothVolumesOfTheDiskAndBuildsThemWithEveryEntry) {
  MemoryDevice disk(LoadImage("disk.img"));
  CExfatSearchController controller;
  CRawFileSet raw;
  controller.SetRawFileSet(&raw);
  CIntelligentSearchController driver;
  // The driver feeds each scanned sector to the registered controller, which mounts the noted boot
  // sectors once the scan ends.
  driver.AddController(&controller);
  driver.SetDevice(&disk);
  ASSERT_TRUE(driver.Run(nullptr));
  std::vector<CSearchedPartitionInfo*> found;
  controller.GetSearchedPartitions(found);
  ASSERT_EQ(found.size(), 2u);
  struct Want {
    uint64_t start, sectors;
    const char16_t* label;
    uint32_t cluster_sectors;
  };
  const Want want[] = {{32768, 81920, u"FIRST", 64}, {114688, 40960, u"SECOND", 4}};
  for (size_t i = 0; i < 2; ++i) {
    auto* p = dynamic_cast<CExfatSearchedPartitionInfo*>(found[i]);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type_code, kFsExFat);
    EXPECT_EQ(p->partition_start_sector, want[i].start);
    EXPECT_EQ(p->sector_count, want[i].sectors);
    EXPECT_EQ(p->volume_label, want[i].label);
    EXPECT_EQ(p->boot_score, 100u);
    EXPECT_EQ(p->cluster_sectors, want[i].cluster_sectors);
    // The cluster heap lies after the boot region, so its sector is past the volume's first
    // sector.
    EXPECT_GT(p->heap_sector, p->partition_start_sector);
  }

  // The second volume's tree: named by its ordinal, live and deleted files,
  // its origin on the disk.
  CPlainDIRBuildCallback progress;
  // Ordinal 1 gives the tree the name "2 exFAT".
  OwnedTree<CFileSystemNode> tree(controller.BuildDirectoryTree(found[1], &disk, 1, 0, 0, &progress));
  ASSERT_TRUE(tree);
  EXPECT_EQ(Utf16ToUtf8(std::u16string(tree->GetRecord()->GetNameView())), "2 exFAT");
  uint64_t origin = 0;
  int32_t spc = 0;
  tree->GetClusterGeometry(&origin, &spc);
  // The origin is the heap's sector on the whole disk, so extents address the scanned device
  // directly and not the volume.
  EXPECT_EQ(origin, dynamic_cast<CExfatSearchedPartitionInfo*>(found[1])->heap_sector);
  EXPECT_EQ(spc, 4);
  std::map<std::string, uint8_t> states;
  // Names map to states. The root is skipped, and a repeated name keeps the last state seen.
  VisitBreadthFirst(tree.get(), [&](CFileNode* n) {
    if (n != tree.get()) states[Utf16ToUtf8(std::u16string(n->GetRecord()->GetNameView()))] = n->GetRecord()->GetState();
  });
  EXPECT_EQ(states["kept.bin"], 0);
  EXPECT_EQ(states["gone.bin"], kStateDeleted);
  EXPECT_EQ(states["zz.txt"], 0);
  EXPECT_EQ(states.count("second"), 1u);
}

TEST(ExfatSearchController, DamagedVolumeIsNotReported) {
  std::vector<uint8_t> bytes = LoadImage("small.img");
  // The flipped bit lies in the first word of the checksum sector. The boot sector is still noted
  // during the scan, but its mount fails, so no partition is reported.
  bytes[11 * 512] ^= 1;  // the checksum
  MemoryDevice device(std::move(bytes));
  CExfatSearchController controller;
  CIntelligentSearchController driver;
  driver.AddController(&controller);
  driver.SetDevice(&device);
  ASSERT_TRUE(driver.Run(nullptr));
  std::vector<CSearchedPartitionInfo*> found;
  controller.GetSearchedPartitions(found);
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(controller.NotedSectors().size(), 1u);
}

}  // namespace
}  // namespace cr::test
