// Saving NTFS compressed units: stored, sparse and compressed units of a
// hand-made file, a short chunk padded to 4096 bytes as NTFS stores it.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "tests/workflow/save/save_test_util.h"
#include "workflow/save/file_writer.h"

namespace cr::test {
namespace {

constexpr uint64_t kOrigin = 100;
constexpr int32_t kSpc = 8;  // 4 KiB clusters: a unit is 64 KiB

TEST(NtfsCompressedSave, UnitsStoredSparseAndCompressed) {
  MemoryDevice dev(2048);
  FillPattern(dev);
  // Unit 0: two clusters at LCN 10 holding a chunk that decodes to "xyz"
  // (NTFS pads it to 4096 bytes) and a stored chunk of 4096 'S'; then the
  // end of the unit's data. Unit 1: a hole. Unit 2: two stored clusters.
  std::vector<uint8_t> unit(8192, 0);
  const uint8_t chunk1[] = {0x03, 0xB0, 0x00, 'x', 'y', 'z'};
  std::memcpy(unit.data(), chunk1, sizeof chunk1);
  unit[6] = 0xFF;
  unit[7] = 0x3F;
  std::memset(unit.data() + 8, 'S', 4096);
  std::memcpy(dev.Sector(kOrigin + 10 * kSpc), unit.data(), unit.size());

  TestTree tree;
  CFileSystemNode* part = tree.AddPartition(u"1 NTFS", kOrigin, kSpc);
  const uint64_t size = 2 * 65536 + 8000;
  CFileNode* file = tree.AddFile(part, {.name = u"c.bin", .size = size, .attributes = kAttrCompressed,
                                        .extents = {{10, 2}, {-1, 14}, {-1, 16}, {20, 2}}});
  TempDir dir;
  FileWriter writer(nullptr, &dev);
  ASSERT_EQ(writer.SaveFile(file, dir.path() / "c.bin"), kSaveDone);
  const std::vector<uint8_t> saved = FileBytes(dir.path() / "c.bin");
  ASSERT_EQ(saved.size(), size);
  std::vector<uint8_t> expected(size, 0);
  std::memcpy(expected.data(), "xyz", 3);
  std::memset(expected.data() + 4096, 'S', 4096);
  const std::vector<uint8_t> stored = DeviceBytes(dev, kOrigin + 20 * kSpc, 16);
  std::memcpy(expected.data() + 2 * 65536, stored.data(), 8000);
  EXPECT_TRUE(saved == expected);
  EXPECT_EQ(writer.Counts().files_zero_filled, 0u);
}

TEST(NtfsCompressedSave, LargeClustersAndGarbageUnits) {
  MemoryDevice dev(4096);
  FillPattern(dev);  // the "compressed" unit holds pattern bytes: garbage chunks
  TestTree tree;
  CFileSystemNode* big = tree.AddPartition(u"1 NTFS", 0, 16);
  CFileNode* refused = tree.AddFile(big, {.name = u"a", .size = 10, .attributes = kAttrCompressed,
                                          .extents = {{1, 1}}});
  CFileSystemNode* part = tree.AddPartition(u"2 NTFS", 0, 1);
  CFileNode* garbage = tree.AddFile(part, {.name = u"g", .size = 16 * 512 * 3, .attributes = kAttrCompressed,
                                           .extents = {{5, 9}, {-1, 7}, {40, 9}, {-1, 7}, {90, 9}, {-1, 7}}});
  TempDir dir;
  FileWriter writer(nullptr, &dev);
  EXPECT_EQ(writer.SaveFile(refused, dir.path() / "a"), kSaveFailed);
  ASSERT_EQ(writer.SaveFile(garbage, dir.path() / "g"), kSaveDone);
  EXPECT_EQ(FileBytes(dir.path() / "g").size(), 16u * 512 * 3);
}

}  // namespace
}  // namespace cr::test
