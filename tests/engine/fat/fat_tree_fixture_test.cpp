// The rebuild over the images of tools/fixtures/fat_rebuild.sh: every file the
// manifest lists comes back under the folder it names, with its name, size and
// state, and (where its clusters allow) its exact bytes.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/file_node.h"
#include "tests/engine/fat/fat_tree_support.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

// One row of an image's manifest; a folder of "-" means the file is not expected on that road, and
// a check of "sha" asks for its bytes to be compared.
struct ManifestFile {
  std::string path, sha, state, name, scan_folder, boot_folder, check;
  uint64_t size = 0;
};

// Splits each manifest line on tabs into eight fields in the order path, size, hash, state, name,
// scan folder, boot folder, check; std::stoull throws on a size that is not a number, which fails
// the test.
std::vector<ManifestFile> ReadManifest(const std::string& image) {
  std::vector<ManifestFile> out;
  for (const std::string& line : ReadManifestLines(FixturePath("fat_rebuild/" + image + ".manifest"))) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string field; std::getline(ss, field, '\t');) f.push_back(field);
    // A line with the wrong field count is reported and then skipped, so the remaining lines are
    // still checked.
    if (f.size() != 8) ADD_FAILURE() << "bad manifest line: " << line;
    if (f.size() != 8) continue;
    ManifestFile m;
    m.path = f[0];
    m.size = std::stoull(f[1]);
    m.sha = f[2];
    m.state = f[3];
    m.name = f[4];
    m.scan_folder = f[5];
    m.boot_folder = f[6];
    m.check = f[7];
    out.push_back(m);
  }
  return out;
}

// The three ways a tree is built: through the scan, or from the boot sector with all entries or
// with deleted entries only.
enum class Road { kScan, kBootAll, kBootDeleted };

class FatRebuildFixture : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    const auto path = FixturePath(std::string("fat_rebuild/") + GetParam() + ".img");
    // A missing image fails here with a hint instead of failing later on an empty device.
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " (run tools/fixtures/make-all)";
    dev_ = std::make_unique<CImageDev>(path.string());
    ASSERT_GT(dev_->GetSectorCount(), 0u);
    manifest_ = ReadManifest(GetParam());
    ASSERT_FALSE(manifest_.empty());
  }

  // May return null on the scan road when no candidate starts at sector 0; the EXPECT has already
  // recorded the failure.
  OwnedTree<CFileSystemNode> Build(Road road) {
    if (road == Road::kScan) {
      std::vector<CSearchedPartitionInfo*> found;
      CRawFileSet raw;
      auto controller = ScanFat(*dev_, &raw, &found);
      CFATSearchedPartitionInfo* candidate = PickCandidate(found, 0);
      EXPECT_NE(candidate, nullptr) << "the scan found no FAT partition at sector 0";
      if (candidate == nullptr) return nullptr;
      // Through the controller, as the scan pipeline asks for it.
      return OwnedTree<CFileSystemNode>(
          controller->BuildDirectoryTree(candidate, dev_.get(), 0, 0, 0, nullptr));
    }
    // Only the fat32win image is FAT32 (type 2); the others are built as FAT16 (type 1), the same
    // numbering RootDescribesThePartition checks.
    const int32_t type = std::string(GetParam()) == "fat32win" ? 2 : 1;
    return OwnedTree<CFileSystemNode>(BuildFatTreeFromBootSector(
        nullptr, MakeFatBootBuildRecord(type, 0), dev_.get(), road == Road::kBootAll));
  }

  // For each manifest file, the folder comes from the road; on the deleted-only road a live file
  // is not expected, and if it has a folder at all it must be absent there.
  void CheckFiles(CFileSystemNode* root, Road road) {
    const auto index = IndexTree(root);
    for (const ManifestFile& m : manifest_) {
      SCOPED_TRACE(m.path);
      const std::string& folder = road == Road::kScan ? m.scan_folder : m.boot_folder;
      bool expected = folder != "-";
      if (road == Road::kBootDeleted) expected = expected && m.state == "deleted";
      const auto nodes = FindNodes(index, folder, m.name);
      if (!expected) {
        if (folder != "-") {
          EXPECT_TRUE(nodes.empty()) << "live file listed among deleted ones";
        }
        continue;
      }
      // Exactly one match, so a file listed twice also fails.
      ASSERT_EQ(nodes.size(), 1u) << "expected once as " << folder << "/" << m.name;
      const IFileProperties* r = nodes[0]->GetRecord();
      EXPECT_EQ(r->GetSize(), m.size);
      EXPECT_FALSE(r->IsFolder());
      // Below a found directory everything counts as deleted.
      const bool below_found = road == Road::kScan && m.scan_folder.find("DIR") != std::string::npos;
      EXPECT_EQ((r->GetState() & kStateDeleted) != 0, m.state == "deleted" || below_found);
      if (m.check == "sha") {
        std::vector<uint8_t> bytes;
        // Reads the node's bytes through its extents, so the hash compares what recovery would
        // actually produce.
        ASSERT_TRUE(ReadThroughExtents(*dev_, nodes[0], &bytes));
        EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), m.sha);
      }
    }
  }

  std::unique_ptr<CImageDev> dev_;
  std::vector<ManifestFile> manifest_;
};

TEST_P(FatRebuildFixture, ScanShowsEveryFileUnderItsFolder) {
  auto root = Build(Road::kScan);
  ASSERT_NE(root, nullptr);
  CheckFiles(root.get(), Road::kScan);
  // The lost folder exists in any case; the RAW folder, when made, comes first.
  const auto index = IndexTree(root.get());
  // The lost folder is checked even when no manifest file lands in it.
  EXPECT_EQ(FindNodes(index, "/", "LOST DIR").size(), 1u);
  if (GetScanSettings().RecoverRawFiles) {
    EXPECT_EQ(NodeName(root->GetFirstChild()), "Raw Files");
  }
}

TEST_P(FatRebuildFixture, BootSectorWalkWithAllEntries) {
  auto root = Build(Road::kBootAll);
  ASSERT_NE(root, nullptr);
  CheckFiles(root.get(), Road::kBootAll);
}

TEST_P(FatRebuildFixture, BootSectorWalkWithDeletedEntriesOnly) {
  auto root = Build(Road::kBootDeleted);
  ASSERT_NE(root, nullptr);
  CheckFiles(root.get(), Road::kBootDeleted);
  // Nothing live outside deleted folders: every file is marked deleted.
  VisitBreadthFirst(root.get(), [](CFileNode* n) {
    if (n->GetParent() != nullptr && !n->IsFolder()) {
      EXPECT_NE(n->GetRecord()->GetState() & kStateDeleted, 0) << NodeName(n);
    }
  });
}

// Each of the three images runs all three parameterized tests.
INSTANTIATE_TEST_SUITE_P(Images, FatRebuildFixture,
                         ::testing::Values("nested16", "fat32win", "quick12"));

// The tree carries the partition's geometry, type and label.
TEST(FatRebuildFixtureRoot, RootDescribesThePartition) {
  CImageDev dev(FixturePath("fat_rebuild/fat32win.img").string());
  OwnedTree<CFileSystemNode> root(
      BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(2, 0), &dev, true));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(NodeName(root.get()), "1 FAT32");
  EXPECT_EQ(root->GetFileSystemType(), 2);
  uint64_t origin = 0;
  int32_t spc = 0;
  ASSERT_TRUE(root->GetClusterGeometry(&origin, &spc));
  // One sector per cluster in this image.
  EXPECT_EQ(spc, 1);
  // 32 + 2 × 630 = 1292, so cluster data starts at sector 1292 of the partition.
  EXPECT_EQ(origin, 32u + 2u * 630u);  // reserved + two FAT copies
  ASSERT_NE(root->GetVolumeLabel(), nullptr);
  EXPECT_EQ(Utf16ToUtf8(root->GetVolumeLabel()), "WIN32");
}

}  // namespace
}  // namespace cr::test
