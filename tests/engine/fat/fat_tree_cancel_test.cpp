// A cancel at any point of a build, in every phase, gives no tree; what was
// built so far is disposed of (the address-sanitizer build shows any leak).

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/file_node.h"
#include "support/string_table.h"
#include "support/text.h"
#include "tests/engine/fat/fat_tree_support.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

// Cancels at the first, second, ... status call until a build runs to its
// end; returns how many cancels each phase saw.
template <class BuildFn>
std::map<std::string, int> CancelEverywhere(BuildFn build) {
  std::map<std::string, int> cancels_by_phase;
  for (int64_t n = 1;; ++n) {
    CPlainDIRBuildCallback callback;
    callback.CancelAfterCalls(n);
    CFileSystemNode* root = build(&callback);
    if (root != nullptr) {
      DisposeTree(root);
      EXPECT_GT(n, 1);
      break;
    }
    ++cancels_by_phase[Utf16ToUtf8(callback.GetPhaseText())];
    if (n > 100000) {
      ADD_FAILURE() << "no build ran to its end";
      break;
    }
  }
  return cancels_by_phase;
}

TEST(FatRebuildCancel, ScanBuildStopsInEveryPhase) {
  CImageDev dev(FixturePath("fat_rebuild/nested16.img").string());
  ASSERT_GT(dev.GetSectorCount(), 0u);
  CRawFileSet raw;
  std::vector<CSearchedPartitionInfo*> found;
  auto controller = ScanFat(dev, &raw, &found);
  CFATSearchedPartitionInfo* candidate = PickCandidate(found, 0);
  ASSERT_NE(candidate, nullptr);
  // Two carved files in clusters no file uses, so that the RAW folder has
  // something to list.
  const std::vector<int32_t> selection = GetScanSettings().SelectedFileTypes;
  SelectAllTypes();
  const FileTypeEntry* jpeg = FileTypeCatalogue::Instance().FindByExtension(u"jpg");
  ASSERT_NE(jpeg, nullptr);
  raw.Insert(std::make_unique<CRawFileInfo>(30000, 1000, jpeg->typeId));
  raw.Insert(std::make_unique<CRawFileInfo>(30100, 1000, jpeg->typeId));

  const auto cancels = CancelEverywhere([&](IDIRBuildCallback* cb) {
    return BuildFatTreeFromScan(cb, controller->GetDirectorySectors(), *candidate, &raw, &dev, 0);
  });
  EXPECT_GT(cancels.count(Utf16ToUtf8(GetStringText(kStrReadingFatParams))), 0u);
  EXPECT_GT(cancels.count(Utf16ToUtf8(GetStringText(kStrBuildingFilesToDir))), 0u);
  if (GetScanSettings().RecoverRawFiles) {
    EXPECT_GT(cancels.count(Utf16ToUtf8(GetStringText(kStrDisposeRawFiles))), 0u);
  }
  // The uncancelled build lists the carved files in its RAW folder.
  OwnedTree<CFileSystemNode> full(BuildFatTreeFromScan(nullptr, controller->GetDirectorySectors(), *candidate, &raw,
                                 &dev, 0));
  ASSERT_NE(full, nullptr);
  if (GetScanSettings().RecoverRawFiles) {
    size_t carved = 0;
    for (const IndexedNode& n : IndexTree(full.get())) {
      if (n.folder.rfind("/Raw Files", 0) == 0 && !n.node->IsFolder()) ++carved;
    }
    EXPECT_EQ(carved, 2u);
  }
  GetScanSettings().SelectedFileTypes = selection;
}

TEST(FatRebuildCancel, BootSectorBuildStopsInEveryPhase) {
  CImageDev dev(FixturePath("fat_rebuild/nested16.img").string());
  ASSERT_GT(dev.GetSectorCount(), 0u);
  const CFATSearchedPartitionInfo record = MakeFatBootBuildRecord(1, 0);
  const auto cancels = CancelEverywhere(
      [&](IDIRBuildCallback* cb) { return BuildFatTreeFromBootSector(cb, record, &dev, true); });
  EXPECT_GT(cancels.count(Utf16ToUtf8(GetStringText(kStrReadingPartitionInfo))), 0u);
  EXPECT_GT(cancels.count(Utf16ToUtf8(GetStringText(kStrBuildingFatTree))), 0u);
}

}  // namespace
}  // namespace cr::test
