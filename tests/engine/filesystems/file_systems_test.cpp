#include "engine/filesystems/file_systems.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

// The codes are stored in records and compared across the program.
static_assert(KindCode(FsKind::Fat12) == 0 && KindCode(FsKind::Fat16) == 1 && KindCode(FsKind::Fat32) == 2);
static_assert(KindCode(FsKind::Ntfs) == 3 && KindCode(FsKind::RawView) == 6);
static_assert(KindCode(FsKind::None) == 7 && KindCode(FsKind::ExFat) == 8);

std::vector<std::string> Ids() {
  std::vector<std::string> ids;
  for (const FileSystemModule* m : FileSystems()) ids.emplace_back(m->id);
  return ids;
}

TEST(FileSystemTable, ListsTheFileSystemsInProbingOrder) {
  EXPECT_EQ(Ids(), (std::vector<std::string>{"ntfs", "fat", "exfat"}));
}

// What each kind code means to the rest of the program.
TEST(FileSystemTable, AnswersPerKind) {
  struct Row {
    int32_t kind;
    const char* name;
    const char* module;  // null: no file system answers
    bool rebase;
    BuildProgressStyle progress;
  };
  const Row rows[] = {
      {0, "FAT12", "fat", true, BuildProgressStyle::kPhases},
      {1, "FAT16", "fat", true, BuildProgressStyle::kPhases},
      {2, "FAT32", "fat", true, BuildProgressStyle::kPhases},
      {3, "NTFS", "ntfs", true, BuildProgressStyle::kPhases},
      {8, "exFAT", "exfat", false, BuildProgressStyle::kStepTotal},
      {6, "unknown", nullptr, false, BuildProgressStyle::kPhases},
      {7, "unknown", nullptr, false, BuildProgressStyle::kPhases},
      {4, "unknown", nullptr, false, BuildProgressStyle::kPhases},
      {-1, "unknown", nullptr, false, BuildProgressStyle::kPhases},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    EXPECT_STREQ(FileSystemKindName(row.kind), row.name);
    const FileSystemModule* m = FindFileSystem(row.kind);
    if (row.module == nullptr) {
      EXPECT_EQ(m, nullptr);
    } else {
      ASSERT_NE(m, nullptr);
      EXPECT_STREQ(m->id, row.module);
    }
    EXPECT_EQ(CanBuildFromBootSector(row.kind), row.module != nullptr);
    EXPECT_EQ(MayRebaseOntoFound(row.kind), row.rebase);
    EXPECT_EQ(BootBuildProgress(row.kind), row.progress);
  }
}

// The scan keeps its controller order (FAT, NTFS, exFAT): found partitions of
// equal rank are listed in it.
TEST(FileSystemTable, ScanControllersComeInScanOrder) {
  std::vector<std::unique_ptr<IFileSystemSearchController>> controllers;
  AppendScanControllers(controllers);
  std::vector<int32_t> kinds;
  for (auto& c : controllers) kinds.push_back(c->GetControllerKind());
  EXPECT_EQ(kinds, (std::vector<int32_t>{ControllerKindFat, ControllerKindNtfs, ControllerKindExfat}));
  // Each builds the trees of its own kinds only.
  ASSERT_EQ(controllers.size(), 3u);
  EXPECT_TRUE(controllers[0]->CanBuildFileSystem(kFsFat32));
  EXPECT_FALSE(controllers[0]->CanBuildFileSystem(kFsNtfs));
  EXPECT_TRUE(controllers[1]->CanBuildFileSystem(kFsNtfs));
  EXPECT_TRUE(controllers[2]->CanBuildFileSystem(kFsExFat));
}

// Disk images made by mkfs.fat, mkntfs and mkfs.exfat: the probe through the
// table tells the kind, the size and the label, and a boot sector alone tells
// FAT and NTFS (NTFS with its backup boot sector).
TEST(FileSystemTable, ProbesImagesOfEveryFileSystem) {
  struct Row {
    const char* image;
    int32_t kind;
    uint64_t size;  // 0: not checked here
    std::u16string label;
    bool classified;
  };
  const Row rows[] = {
      {"fat/fat12.img", kFsFat12, 2880, u"FLOPPY12", true},
      {"fat/fat16.img", kFsFat16, 32768, u"CARD16", true},
      {"fat/fat32.img", kFsFat32, 73728, u"CARD32", true},
      {"ntfs/ntfs-512.img", kFsNtfs, 0, u"SMALL512", true},
      {"exfat/small.img", kFsExFat, 8192, u"SMALL", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.image);
    CImageDev image(test::FixturePath(row.image).string());
    ASSERT_GT(image.GetSectorCount(), 0u);
    FileSystemProbe probe;
    ASSERT_TRUE(ProbeFileSystemAt(&image, 0, &probe));
    EXPECT_EQ(KindCode(probe.kind), row.kind);
    if (row.size != 0) {
      EXPECT_EQ(probe.size, row.size);
    }
    EXPECT_GT(probe.size, 0u);
    EXPECT_LE(probe.size, image.GetSectorCount());
    EXPECT_EQ(probe.label, row.label);

    std::array<uint8_t, 4 * kSectorSize> boot{};
    ASSERT_TRUE(image.ReadSectors(boot.data(), 0, 1));
    int answered = 0;
    for (const FileSystemModule* m : FileSystems()) {
      FsKind kind = FsKind::None;
      uint64_t size = 0;
      if (m->classify_boot_sector == nullptr || !m->classify_boot_sector(boot.data(), &kind, &size)) continue;
      ++answered;
      EXPECT_EQ(KindCode(kind), row.kind);
      EXPECT_EQ(size, row.kind == kFsNtfs ? probe.size + 1 : probe.size);
    }
    EXPECT_EQ(answered, row.classified ? 1 : 0);
  }
}

TEST(FileSystemTable, NothingIsFoundOnZerosOrUnreadableSectors) {
  test::MemoryDevice zeros(4096);
  FileSystemProbe probe;
  EXPECT_FALSE(ProbeFileSystemAt(&zeros, 0, &probe));
  EXPECT_EQ(probe.kind, FsKind::None);
  EXPECT_FALSE(ProbeFileSystemAt(nullptr, 0, &probe));

  CImageDev image(test::FixturePath("fat/fat16.img").string());
  std::vector<uint8_t> bytes(image.GetSectorCount() * kSectorSize);
  ASSERT_TRUE(image.ReadSectors(bytes.data(), 0, image.GetSectorCount()));
  test::MemoryDevice copy(bytes);
  ASSERT_TRUE(ProbeFileSystemAt(&copy, 0, &probe));
  copy.FailSector(0);
  FileSystemProbe failed;
  EXPECT_FALSE(ProbeFileSystemAt(&copy, 0, &failed));
}

// Boot sectors of the three file systems exclude each other, so the order of
// the table never decides between them: every lost-partition probe but one
// turns down each file system's boot sector.
TEST(FileSystemTable, LostPartitionProbesAnswerForTheirOwnBootSectorsOnly) {
  const char* images[] = {"fat/fat16.img", "fat/fat32.img", "ntfs/ntfs-512.img", "exfat/small.img"};
  const char* owners[] = {"fat", "fat", "ntfs", "exfat"};
  for (size_t i = 0; i < std::size(images); ++i) {
    SCOPED_TRACE(images[i]);
    CImageDev image(test::FixturePath(images[i]).string());
    std::array<uint8_t, kSectorSize> boot{};
    ASSERT_TRUE(image.ReadSectors(boot.data(), 0, 1));
    std::vector<std::string> answered;
    for (const FileSystemModule* m : FileSystems()) {
      auto probe = m->make_lost_probe();
      probe->SetDevice(&image);
      LostPartitionResult result;
      if (probe->ProbeSector(boot.data(), 0, &result)) {
        answered.emplace_back(m->id);
        EXPECT_TRUE(m->Answers(result.kind));
        ASSERT_NE(result.device, nullptr);
        EXPECT_EQ(result.device->GetSectorCount(), result.sector_count);
      }
    }
    EXPECT_EQ(answered, std::vector<std::string>{owners[i]});
  }
  EXPECT_EQ(MakeLostPartitionProbes().size(), FileSystems().size());
}

bool ProbeNothing(IStorageDev*, uint64_t, FileSystemProbe*) { return false; }

TEST(FileSystemTable, ARegisteredFileSystemJoinsAfterTheBuiltInOnes) {
  FileSystemModule extra;
  extra.id = "extra";
  extra.kinds = {{static_cast<FsKind>(40), "EXTRA"}};
  extra.probe = ProbeNothing;
  extra.rebase_onto_found = true;
  RegisterFileSystem(&extra);
  RegisterFileSystem(&extra);  // once only
  EXPECT_EQ(Ids(), (std::vector<std::string>{"ntfs", "fat", "exfat", "extra"}));
  EXPECT_EQ(FindFileSystem(40), &extra);
  EXPECT_STREQ(FileSystemKindName(40), "EXTRA");
  EXPECT_TRUE(MayRebaseOntoFound(40));
  EXPECT_FALSE(CanBuildFromBootSector(40));  // it has no tree builder
  EXPECT_EQ(MakeLostPartitionProbes().size(), 3u);  // nor a lost-partition probe
  UnregisterFileSystem(&extra);
  EXPECT_EQ(Ids(), (std::vector<std::string>{"ntfs", "fat", "exfat"}));
  EXPECT_EQ(FindFileSystem(40), nullptr);
  EXPECT_STREQ(FileSystemKindName(40), "unknown");
}

}  // namespace
}  // namespace cr
