/*
 * Runs the lost-partition search over disk images from the fixture folder and opens what it finds.
 * The search accepts only a whole-disk device and gives up on a volume before reading it. Each
 * find opens into a tree whose root names its kind, with the pump called while the tree is built,
 * and a default, empty result is not recognised.
 */
#include "workflow/app/lost_partition_mode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/device/image_dev.h"
#include "engine/model/fs_type.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr::app {
namespace {

using test::FixturePath;

TEST(LostPartitionMode, SearchesWholeDisksOnly) {
  CImageDev disk((FixturePath("lost") / "old.img").string());
  LostPartitionSearchProgress progress;
  EXPECT_EQ(RunLostPartitionSearch(&disk, progress, {}).size(), 3u);

  // The same bytes as a volume: refused before anything is read.
  test::MemoryDevice volume(1000, DeviceTypeVolume);
  EXPECT_FALSE(IsWholeDisk(&volume));
  EXPECT_FALSE(IsWholeDisk(nullptr));
  LostPartitionSearchProgress other;
  EXPECT_TRUE(RunLostPartitionSearch(&volume, other, {}).empty());
  // The device counts its reads; zero shows the refusal came before any I/O.
  EXPECT_EQ(volume.reads, 0u);
}

TEST(LostPartitionMode, OpensEachKindOnTheDisk) {
  struct Case {
    const char* image;
    size_t index;
    const char* root;
  } cases[] = {{"old.img", 0, "1 FAT32"}, {"old.img", 1, "1 NTFS"}, {"old.img", 2, "1 FAT16"},
               {"card.img", 0, "1 exFAT"}};
  for (const auto& c : cases) {
    CImageDev disk((FixturePath("lost") / c.image).string());
    LostPartitionSearchProgress progress;
    LostPartitionList finds = RunLostPartitionSearch(&disk, progress, {});
    ASSERT_GT(finds.size(), c.index) << c.image;
    CFileSystemNode* tree = nullptr;
    int pumped = 0;
    // The pump runs while the tree is built, so its count has to rise above zero.
    EXPECT_EQ(OpenLostPartition(&disk, *finds[c.index], nullptr, [&] { ++pumped; }, &tree), ModeStatus::kOk);
    ASSERT_NE(tree, nullptr) << c.root;
    EXPECT_GT(pumped, 0);
    EXPECT_EQ(std::u16string(tree->GetRecord()->GetNameView()), std::u16string(c.root, c.root + std::strlen(c.root)));
    EXPECT_TRUE(tree->HasChildren());
    DisposeTree(tree);
  }
  LostPartitionResult unknown;
  CImageDev disk((FixturePath("lost") / "old.img").string());
  // A non-null marker shows that the call clears the output when it fails; it is never
  // dereferenced.
  CFileSystemNode* tree = reinterpret_cast<CFileSystemNode*>(1);
  EXPECT_EQ(OpenLostPartition(&disk, unknown, nullptr, {}, &tree), ModeStatus::kNotRecognized);
  EXPECT_EQ(tree, nullptr);
}

}  // namespace
}  // namespace cr::app
