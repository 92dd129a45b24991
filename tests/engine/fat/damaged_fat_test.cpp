// FAT volumes whose table a strict check would throw away: a table larger
// than is ever loaded whole, and two chains that merge. The table is used
// all the same, so fragmented files come back whole.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_rebuild.h"
#include "engine/model/file_node.h"
#include "tests/engine/fat/fat_rebuild_support.h"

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
