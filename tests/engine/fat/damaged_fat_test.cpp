// FAT volumes whose table a strict check would throw away: a table larger
// than is ever loaded whole, and two chains that merge. The table is used
// all the same, so fragmented files come back whole.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_file_properties.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/file_node.h"
#include "tests/engine/fat/fat_tree_support.h"

namespace cr::test {
namespace {

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
    out.push_back(line.substr(from, tab - from));
  out.push_back(line.substr(from));
  return out;
}

struct DamagedCase {
  const char* image;
  const char* manifest;
};

class DamagedFat : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFat, EveryFileReadsBackThroughTheTable) {
  CImageDev dev(FixturePath(std::string("damaged/") + GetParam().image).string());
  ASSERT_GT(dev.GetSectorCount(), 0u);
  OwnedTree<CFileSystemNode> root(
      BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(2, 0), &dev, true));
  ASSERT_NE(root, nullptr);
  const auto index = IndexTree(root.get());
  int checked = 0;
  for (const auto& line : ReadManifestLines(FixturePath(std::string("damaged/") + GetParam().manifest))) {
    const auto f = Split(line);
    ASSERT_EQ(f.size(), 4u) << line;
    const size_t slash = f[0].rfind('/');
    const std::string folder = slash == std::string::npos ? "/" : "/" + f[0].substr(0, slash);
    const std::string name = slash == std::string::npos ? f[0] : f[0].substr(slash + 1);
    const auto nodes = FindNodes(index, folder, name);
    ASSERT_EQ(nodes.size(), 1u) << f[0];
    EXPECT_EQ(nodes[0]->GetRecord()->GetState() & kStateDeleted, 0) << f[0];
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(ReadThroughExtents(dev, nodes[0], &bytes)) << f[0];
    EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), f[2]) << f[0];
    ++checked;
  }
  EXPECT_GE(checked, 3);
}

INSTANTIATE_TEST_SUITE_P(Images, DamagedFat,
                         ::testing::Values(DamagedCase{"bigfat.img", "bigfat.manifest"},
                                           DamagedCase{"crosslink.img", "crosslink.manifest"}),
                         [](const auto& info) {
                           std::string n = info.param.image;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
}  // namespace cr::test

namespace cr::test {
namespace {

// Files directly in `folder` (no subfolders).
size_t FilesIn(CFileNode* folder) {
  size_t n = 0;
  for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) n += !c->IsFolder();
  return n;
}

CFileNode* Child(CFileNode* folder, const std::string& name) {
  for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
    if (NodeName(c) == name) return c;
  return nullptr;
}

// An unreadable sector of a directory costs the entries it holds, no more:
// the root directory and a folder's clusters are read again sector by sector.
TEST(UnreadableDirectorySectors, CostOnlyTheirOwnEntries) {
  const auto image = ReadWholeFile(FixturePath("damaged/many16.img"));
  ASSERT_FALSE(image.empty());
  // many16.img: 4 reserved sectors, two FATs of 32 sectors, then the root
  // directory (32 sectors) and the data area with 4-sector clusters.
  constexpr uint64_t kRoot = 4 + 2 * 32, kData = kRoot + 32;
  uint64_t sub_first = 0;
  {
    MemoryDevice dev(image);
    OwnedTree<CFileSystemNode> root(
        BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(1, 0), &dev, true));
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(FilesIn(root.get()), 200u);
    CFileNode* sub = Child(root.get(), "SUB");
    ASSERT_NE(sub, nullptr);
    EXPECT_EQ(FilesIn(sub), 200u);
    const auto* record = dynamic_cast<const CFATFileProperties*>(sub->GetRecord());
    ASSERT_NE(record, nullptr);
    sub_first = kData + (uint64_t(record->GetOwnCluster()) - 2) * 4;
  }
  struct Case {
    const char* what;
    uint64_t sector;
    size_t root_files, sub_files;
  };
  const Case cases[] = {
      // 16 entries a sector; the first root sector also holds the label.
      {"root sector 3", kRoot + 3, 200 - 16, 200},
      {"first sector of SUB (dot entries)", sub_first, 200, 200 - 14},
      {"sector 2 of SUB", sub_first + 2, 200, 200 - 16},
  };
  for (const Case& c : cases) {
    MemoryDevice dev(image);
    dev.FailSector(c.sector);
    OwnedTree<CFileSystemNode> root(
        BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(1, 0), &dev, true));
    ASSERT_NE(root, nullptr) << c.what;
    EXPECT_EQ(FilesIn(root.get()), c.root_files) << c.what;
    CFileNode* sub = Child(root.get(), "SUB");
    ASSERT_NE(sub, nullptr) << c.what;
    EXPECT_EQ(FilesIn(sub), c.sub_files) << c.what;
  }
}

}  // namespace
}  // namespace cr::test
