// Hostile master file tables on both roads to an NTFS tree (from the boot
// sector, and from the scan with its rebuild): a $MFT run list that names
// the same clusters again and again gives each record once, and an
// $ATTRIBUTE_LIST of 256 KiB on every file costs bounded work and memory.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "engine/ntfs/ntfs_scan.h"
#include "engine/ntfs/ntfs_tree.h"
#include "tests/common/memory_device.h"
#include "tests/engine/ntfs/hostile_volume.h"
#include "workflow/scan/search_controller.h"

namespace cr::test {
namespace {

enum class Road { kBootSector, kScan };

// The tree of the volume on `road`; null when none was built.
CFileSystemNode* BuildOn(Road road, MemoryDevice& dev, uint64_t table_clusters) {
  if (road == Road::kBootSector) return BuildTreeFromBootSector(&dev, 0, nullptr);
  CRawFileSet raw;
  CNTFSSearchController ctrl;
  ctrl.SetDevice(&dev);
  ctrl.SetBlockSectors(1000);
  ctrl.SetRawFileSet(&raw);
  ctrl.BeginSearch();
  SearchStatistics stats;
  const uint64_t n = dev.GetSectorCount();
  for (uint64_t first = 0; first < n; first += 1000) ctrl.SearchBlock(first, std::min<uint64_t>(1000, n - first), &stats);
  ctrl.EndSearch();
  // The scan's own description of the table is cut like the boot road's.
  for (const MftDescription& d : ctrl.MftDescriptions()) EXPECT_LE(TotalClusters(d.runs), table_clusters);
  std::vector<CSearchedPartitionInfo*> found;
  ctrl.GetSearchedPartitions(found);
  for (CSearchedPartitionInfo* p : found) {
    if (p->data_start_sector != 0) continue;
    return ctrl.BuildDirectoryTree(p, &dev, 0, 0, 0, nullptr);
  }
  return nullptr;
}

struct Files {
  std::map<std::u16string, int> names;  // name -> how many nodes
  size_t extension_records = 0;
  size_t most_extension_records = 0;
};

Files FilesOf(CFileNode* root) {
  Files f;
  VisitBreadthFirst(root, [&](CFileNode* n) {
    auto* p = dynamic_cast<CNTFSFileProperties*>(n->GetRecord());
    if (p == nullptr || p->IsFolder()) return;
    ++f.names[std::u16string(p->GetName(), size_t(p->GetNameLength()))];
    if (const auto* e = p->GetExtensionRecords()) {
      f.extension_records += e->size();
      f.most_extension_records = std::max(f.most_extension_records, e->size());
    }
  });
  return f;
}

TEST(NtfsHostileTables, RepeatedMftRunsGiveEachRecordOnce) {
  for (Road road : {Road::kBootSector, Road::kScan}) {
    SCOPED_TRACE(road == Road::kBootSector ? "boot sector" : "scan");
    std::map<std::u16string, int> once;
    for (uint32_t repeats : {1u, 50u}) {
      SCOPED_TRACE(repeats);
      hostile::VolumeSpec spec;
      spec.files = 200;
      spec.mft_repeats = repeats;
      MemoryDevice dev(hostile::MakeVolume(spec));
      if (road == Road::kBootSector) {
        const auto mft = LocateMft(&dev, 0);
        ASSERT_TRUE(mft);
        EXPECT_EQ(mft->runs, (RunList{{int64_t(hostile::kMftCluster), 0, 2ull * hostile::TableRecords(spec)}}));
      }
      OwnedTree<CFileSystemNode> root(BuildOn(road, dev, 2ull * hostile::TableRecords(spec)));
      ASSERT_TRUE(root);
      const Files files = FilesOf(root.get());
      EXPECT_EQ(files.names.size(), spec.files);
      for (const auto& [name, count] : files.names) EXPECT_EQ(count, 1);
      if (repeats == 1) {
        once = files.names;
      } else {
        EXPECT_EQ(files.names, once);
      }
    }
  }
}

TEST(NtfsHostileTables, AttributeListsOnEveryFileAreBounded) {
  // 1100 files, each with a 256 KiB list of 8192 entries naming 1100
  // distinct records: every file would get 1100 extension records.
  hostile::VolumeSpec spec;
  spec.files = 1100;
  spec.file_list_entries = 8192;
  MemoryDevice dev(hostile::MakeVolume(spec));
  for (Road road : {Road::kBootSector, Road::kScan}) {
    SCOPED_TRACE(road == Road::kBootSector ? "boot sector" : "scan");
    OwnedTree<CFileSystemNode> root(BuildOn(road, dev, 2ull * hostile::TableRecords(spec)));
    ASSERT_TRUE(root);
    const Files files = FilesOf(root.get());
    EXPECT_EQ(files.names.size(), spec.files) << "every file is listed";
    EXPECT_LE(files.most_extension_records, kMaxExtensionRecordsPerFile);
    EXPECT_GT(files.most_extension_records, 0u);
    EXPECT_LE(files.extension_records, kExtensionRecordBudget);
  }
}

}  // namespace
}  // namespace cr::test
