// exFAT through the whole pipeline: the settings' controllers find both
// exFAT partitions of an MBR disk, the listed partitions choose them, and
// each is built under the "Root" with its ordinal and its label in the rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/partition/device_list.h"
#include "engine/partition/partition_table.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr {
namespace {

TEST(ExfatPipeline, DiskWithTwoExfatPartitionsBuildsBoth) {
  CImageDev disk(test::FixturePath("exfat/disk.img").string());
  ASSERT_GT(disk.GetSectorCount(), 0u);
  GetScanSettings().RawFilesOnly = 0;
  GetScanSettings().RecoverRawFiles = 1;
  DeviceEntryList listed;
  ListDiskEntries({&disk}, listed);
  std::vector<const DeviceEntry*> entries;
  for (auto& e : listed) entries.push_back(&e);

  CPlainDIRBuildCallback build;
  PipelineHooks hooks;
  hooks.build = &build;
  PipelineResult result = BuildRootFileNode(&disk, nullptr, entries, false, hooks);
  ASSERT_EQ(result.status, PipelineStatus::kOk);
  std::vector<std::string> labels;
  for (const auto& row : result.partitions) {
    if (row.info.type_code == kFsExFat) labels.push_back(Utf16ToUtf8(row.label));
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"FIRST", "SECOND"}));
  ASSERT_TRUE(result.root);
  std::vector<std::string> trees;
  for (CFileNode* c = result.root->GetFirstChild(); c; c = c->GetNextSibling()) {
    trees.push_back(Utf16ToUtf8(std::u16string(c->GetRecord()->GetNameView())));
    EXPECT_EQ(c->GetFileSystemType(), kFsExFat);
    EXPECT_TRUE(c->HasChildren());
  }
  EXPECT_EQ(trees, (std::vector<std::string>{"1 exFAT", "2 exFAT"}));

  // Carving only: no exFAT controller, no exFAT tree.
  GetScanSettings().RawFilesOnly = 1;
  result = BuildRootFileNode(&disk, nullptr, entries, false, hooks);
  for (const auto& row : result.partitions) EXPECT_NE(row.info.type_code, kFsExFat);
  GetScanSettings().RawFilesOnly = 0;
}

}  // namespace
}  // namespace cr
