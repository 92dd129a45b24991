// Which found partitions get a tree, and how the trees are put together under
// the "Root": driven through the real scan driver with stand-in controllers.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/model/file_properties.h"
#include "engine/device/dynamic_volume.h"
#include "engine/partition/device_list.h"
#include "engine/partition/partition_table.h"
#include "support/text.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr {
namespace {

struct Found {
  int32_t type;
  uint64_t start, count;
};

// Reports the given partitions and builds each as a root holding the given
// file names.
class StandInController : public IFileSystemSearchController {
 public:
  StandInController(std::vector<Found> found, std::vector<std::u16string> files)
      : files_(std::move(files)) {
    for (const auto& f : found) {
      auto p = std::make_unique<CSearchedPartitionInfo>();
      p->type_code = f.type;
      p->partition_start_sector = f.start;
      p->sector_count = f.count;
      p->data_start_sector = f.start + 32;
      p->boot_score = 10;
      partitions_.push_back(std::move(p));
    }
  }
  void SetDevice(IStorageDev*) override {}
  void SetBlockSectors(int32_t) override {}
  void BeginSearch() override {}
  int32_t SearchBlock(uint64_t, uint64_t, SearchStatistics*) override { return 1; }
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override {
    for (auto& p : partitions_) out.push_back(p.get());
  }
  void SetRawFileSet(CRawFileSet*) override {}
  int32_t GetControllerKind() override { return ControllerKindFat; }
  bool CanBuildFileSystem(int32_t type) override { return type <= kFsFat32; }
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev*, int32_t ordinal, int32_t,
                                      int32_t, IDIRBuildCallback* callback) override {
    built.push_back(partition->partition_start_sector);
    ordinals.push_back(ordinal);
    if (callback && callback->CheckCancel() == kBuildCancelled) return nullptr;
    MyFileFields folder;
    folder.name = u"part";
    folder.attributes = kAttrFolder;
    auto* root = new CFileSystemNode(new CMyFileProperties(folder));
    root->SetFileSystemType(partition->type_code);
    auto* sub = new CFileNode(new CMyFileProperties(folder));
    root->AppendChild(sub);
    for (const auto& name : files_) {
      MyFileFields file;
      file.name = name;
      file.size = 10;
      sub->AppendChild(new CFileNode(new CMyFileProperties(file)));
    }
    return root;
  }

  std::vector<uint64_t> built;
  std::vector<int32_t> ordinals;

 private:
  std::vector<std::unique_ptr<CSearchedPartitionInfo>> partitions_;
  std::vector<std::u16string> files_;
};

struct PipelineRun {
  std::unique_ptr<test::MemoryDevice> device;
  StandInController* controller = nullptr;
  std::unique_ptr<CScanPipeline> pipeline;
  CPlainDIRBuildCallback callback;
};

void Start(PipelineRun& run, uint64_t sectors, int32_t device_type, std::vector<Found> found,
           std::vector<std::u16string> files = {u"a.jpg"}) {
  run.device = std::make_unique<test::MemoryDevice>(sectors, device_type);
  PipelineHooks hooks;
  hooks.build = &run.callback;
  run.pipeline = std::make_unique<CScanPipeline>(run.device.get(), hooks);
  auto controller = std::make_unique<StandInController>(std::move(found), std::move(files));
  run.controller = controller.get();
  ControllerList list;
  list.push_back(std::move(controller));
  run.pipeline->PrepareWith(std::move(list));
  ASSERT_TRUE(run.pipeline->Scan());
}

std::vector<uint64_t> Starts(const SearchedPartitionList& list) {
  std::vector<uint64_t> out;
  for (auto* p : list) out.push_back(p->partition_start_sector);
  return out;
}

struct VolumeCase {
  const char* name;
  int32_t entry_kind;  // what the probe of the chosen volume said
  Found found;
  bool built;
};

class VolumeChoice : public ::testing::TestWithParam<VolumeCase> {};

TEST_P(VolumeChoice, MatchesTheVolumeItself) {
  const auto& c = GetParam();
  PipelineRun run;
  Start(run, 10000, DeviceTypeVolume, {c.found});
  DeviceEntry entry;
  entry.fs_kind = c.entry_kind;
  const auto chosen = run.pipeline->ChoosePartitions(&entry, {});
  ASSERT_EQ(chosen.size(), c.built ? 1u : 0u);
  if (c.built) {
    // Taken as the volume itself: from its first sector, for its length.
    EXPECT_EQ(chosen[0]->partition_start_sector, 0u);
    if (c.found.start != 0) {
      EXPECT_EQ(chosen[0]->sector_count, 10000u);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeChoice,
    ::testing::Values(VolumeCase{"size_128_less", kFsFat32, {kFsFat32, 0, 10000 - 128}, true},
                      VolumeCase{"size_129_less_lies_inside", kFsFat32, {kFsFat32, 0, 10000 - 129}, true},
                      VolumeCase{"size_128_more", kFsFat16, {kFsFat16, 0, 10000 + 128}, true},
                      VolumeCase{"other_kind", kFsFat16, {kFsFat32, 0, 10000}, false},
                      // A damaged field moved the found partition: its data area
                      // still lies inside the volume.
                      VolumeCase{"moved_inside", kFsFat32, {kFsFat32, 63, 9937}, true},
                      VolumeCase{"moved_other_kind", kFsFat32, {kFsFat16, 63, 9937}, false},
                      VolumeCase{"data_past_the_end", kFsFat32, {kFsFat32, 9968, 500}, false},
                      // A damaged boot sector: the probe knew nothing, the scan found FAT.
                      VolumeCase{"unrecognised_takes_fat", kFsNone, {kFsFat12, 0, 10000}, true},
                      VolumeCase{"unrecognised_moved_inside", kFsNone, {kFsFat12, 8, 9992}, true},
                      VolumeCase{"unrecognised_not_raw", kFsNone, {kFsRawView, 0, 10000}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A partition entry of the device list on `disk`.
DeviceEntry Listed(IStorageDev* disk, int32_t kind, uint64_t first, uint64_t count) {
  DeviceEntry e;
  e.fs_kind = kind;
  e.extents[0] = {first, count, disk};
  return e;
}

// A dynamic volume's entry: its device and one extent per member.
DeviceEntry DynamicListed(int32_t kind, std::unique_ptr<IDynamicDevice> volume) {
  DeviceEntry e;
  e.dynamic = 1;
  e.fs_kind = kind;
  std::vector<DynamicMember*> members;
  volume->GetMembers(members);
  for (size_t i = 0; i < members.size(); ++i) e.extents[i] = {members[i]->disk_start, members[i]->size, members[i]->disk};
  e.device = std::move(volume);
  return e;
}

DynamicMember MemberAt(IStorageDev* disk, uint64_t start, uint64_t size) {
  DynamicMember m;
  m.disk = disk;
  m.disk_start = start;
  m.size = size;
  return m;
}

TEST(DiskChoice, ListedPartitionsInListOrder) {
  PipelineRun run;
  Start(run, 100000, DeviceTypeDisk,
        {{kFsFat32, 2048, 40050}, {kFsFat16, 50000, 10000}, {kFsFat16, 2048, 40000}, {kFsFat32, 70000, 100}});
  const DeviceEntry first = Listed(run.device.get(), kFsFat32, 2048, 40000);
  const DeviceEntry second = Listed(run.device.get(), kFsFat16, 50000, 10000);
  const DeviceEntry unknown = Listed(run.device.get(), kFsNone, 70000, 100);
  EXPECT_EQ(Starts(run.pipeline->ChoosePartitions(nullptr, {&second, &first, &unknown})),
            (std::vector<uint64_t>{50000, 2048, 70000}));
}

// The places of a whole disk are the entries that hold their volume in one
// piece of it: its partitions, a simple volume or a mirror plex on it; a
// spanned volume's piece or a partition of another disk is none.
TEST(DiskChoice, EntriesOfOtherDisksAndPiecesOfVolumesAreNoPlaces) {
  PipelineRun run;
  Start(run, 100000, DeviceTypeDisk,
        {{kFsFat16, 2048, 10000}, {kFsFat16, 20000, 8000}, {kFsFat32, 40000, 20000}, {kFsFat16, 70000, 5000}});
  test::MemoryDevice other(100000, DeviceTypeDisk);
  VolumeDescription d;
  d.size = 8000;
  const DeviceEntry simple =
      DynamicListed(kFsFat16, CreateSimpleVolume(LayoutSimple, d, {MemberAt(run.device.get(), 20000, 8000)}));
  d.size = 40000;
  const DeviceEntry spanned = DynamicListed(
      kFsFat32, CreateSpannedVolume(LayoutSpanned, d,
                                    {MemberAt(run.device.get(), 40000, 20000), MemberAt(&other, 0, 20000)}));
  d.size = 5000;
  const DeviceEntry other_plex = DynamicListed(
      kFsFat16, CreateSpannedVolume(LayoutMirror, d, {MemberAt(&other, 100, 5000)}));
  const DeviceEntry partition = Listed(run.device.get(), kFsFat16, 2048, 10000);
  const DeviceEntry elsewhere = Listed(&other, kFsFat16, 70000, 5000);
  ASSERT_TRUE(simple.device && spanned.device && other_plex.device);
  EXPECT_EQ(Starts(run.pipeline->ChoosePartitions(
                nullptr, {&spanned, &simple, &elsewhere, &other_plex, &partition}, false)),
            (std::vector<uint64_t>{20000, 2048}));
  // The table as a whole: the FAT16 at 70000 lies where nothing on this disk
  // is listed and is built beside it; the FAT32 at 40000 is the spanned
  // volume's piece and is not.
  EXPECT_EQ(Starts(run.pipeline->ChoosePartitions(
                nullptr, {&spanned, &simple, &elsewhere, &other_plex, &partition})),
            (std::vector<uint64_t>{20000, 2048, 70000}));
  EXPECT_EQ(Starts(run.pipeline->BeyondTable()), (std::vector<uint64_t>{70000}));
  // None of them on this disk: the suggested partitions.
  EXPECT_EQ(Starts(run.pipeline->ChoosePartitions(nullptr, {&elsewhere, &spanned})),
            Starts(run.pipeline->SuggestedPartitions()));
}

TEST(DiskChoice, ADamagedBootSectorTakesTheFoundPartitionInside) {
  {
    // Only a guess from the directories, 31 sectors in: rebased to the entry.
    PipelineRun run;
    Start(run, 100000, DeviceTypeDisk, {{kFsFat32, 2079, 39969}, {kFsFat32, 50000, 1000}});
    const DeviceEntry listed = Listed(run.device.get(), kFsFat32, 2048, 40000);
    const auto chosen = run.pipeline->ChoosePartitions(nullptr, {&listed}, false);
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0]->partition_start_sector, 2048u);
    EXPECT_EQ(chosen[0]->sector_count, 40000u);
    EXPECT_EQ(chosen[0]->data_start_sector, 2079u + 32);
  }
  {
    // An exact match wins over a better-ranked partition inside.
    PipelineRun run;
    Start(run, 100000, DeviceTypeDisk, {{kFsFat32, 2079, 39969}, {kFsFat32, 2048, 40000}});
    const DeviceEntry listed = Listed(run.device.get(), kFsFat32, 2048, 40000);
    const auto chosen = run.pipeline->ChoosePartitions(nullptr, {&listed});
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0]->data_start_sector, 2048u + 32);
  }
}

TEST(DiskChoice, NoTableBuildsTheSuggestedPartitions) {
  PipelineRun run;
  Start(run, 100000, DeviceTypeDisk, {{kFsFat32, 0, 50000}, {kFsFat32, 100, 50000}, {kFsFat16, 60000, 1000}});
  EXPECT_EQ(Starts(run.pipeline->ChoosePartitions(nullptr, {})), (std::vector<uint64_t>{0, 60000}));
}

// A disk re-initialised over older volumes: every suggested found partition
// that lies where the table lists no file system of its kind is built after
// the listed places; one where the table lists its kind is not.
TEST(DiskChoice, FoundPartitionsBeyondTheTable) {
  struct Case {
    const char* name;
    std::vector<Found> found;
    std::vector<Found> listed;  // kind, first, count of the table's entries
    std::vector<uint64_t> chosen, beyond;
  };
  const std::vector<Case> cases = {
      {"inside a listed partition of another kind",
       {{kFsFat32, 2048, 40000}, {kFsFat16, 50000, 10000}},
       {{kFsFat32, 2048, 97952}},
       {2048, 50000},
       {50000}},
      {"in unlisted space",
       {{kFsFat32, 2048, 40000}, {kFsFat16, 50000, 10000}},
       {{kFsFat32, 2048, 40000}},
       {2048, 50000},
       {50000}},
      {"inside a listed partition of its kind: taken for that place, nothing beside",
       {{kFsFat32, 2048, 40000}, {kFsFat16, 50000, 10000}},
       {{kFsFat32, 2048, 40000}, {kFsFat16, 45000, 30000}},
       {2048, 45000},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineRun run;
    Start(run, 100000, DeviceTypeDisk, c.found);
    std::vector<DeviceEntry> entries;
    for (const Found& l : c.listed)
      entries.push_back(Listed(run.device.get(), l.type, l.start, l.count));
    std::vector<const DeviceEntry*> table;
    for (const DeviceEntry& e : entries) table.push_back(&e);
    const auto chosen = run.pipeline->ChoosePartitions(nullptr, table);
    EXPECT_EQ(Starts(chosen), c.chosen);
    EXPECT_EQ(Starts(run.pipeline->BeyondTable()), c.beyond);
    // A place the user chose keeps the build to that place.
    EXPECT_TRUE(run.pipeline->ChoosePartitions(nullptr, table, false).size() <= c.listed.size());
    EXPECT_TRUE(run.pipeline->BeyondTable().empty());
  }
}

int CountFiles(CFileNode* top) {
  int files = 0;
  VisitBreadthFirst(top, [&](CFileNode* n) {
    if (n->GetRecord() && !n->GetRecord()->IsFolder()) ++files;
  });
  return files;
}

TEST(BuildRoot, TreesHangUnderRootWithOrdinals) {
  PipelineRun run;
  Start(run, 100000, DeviceTypeDisk, {{kFsFat32, 0, 50000}, {kFsFat16, 60000, 1000}});
  OwnedTree<CFileSystemNode> root;
  ASSERT_EQ(run.pipeline->BuildRoot(run.pipeline->SuggestedPartitions(), false, true, &root), PipelineStatus::kOk);
  EXPECT_EQ(run.controller->ordinals, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(std::u16string(root->GetRecord()->GetName()), u"Root");
  EXPECT_TRUE(root->GetRecord()->IsFolder());
  int children = 0;
  for (CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling()) ++children;
  EXPECT_EQ(children, 2);
  EXPECT_EQ(CountFiles(root.get()), 2);
}

TEST(BuildRoot, TypeFilterKeepsSelectedTypesAndDropsEmptyTrees) {
  SelectAllTypes();
  auto& selected = GetScanSettings().SelectedFileTypes;
  selected = {32};  // JPEG only
  {
    PipelineRun run;
    Start(run, 1000, DeviceTypeDisk, {{kFsFat32, 0, 1000}}, {u"a.jpg", u"b.txt", u"C.JPG", u"noext"});
    OwnedTree<CFileSystemNode> root;
    ASSERT_EQ(run.pipeline->BuildRoot(run.pipeline->SuggestedPartitions(), true, true, &root), PipelineStatus::kOk);
    EXPECT_EQ(CountFiles(root.get()), 2);
  }
  {
    // A type keeps its files under every spelling of its extension.
    selected = {32, 59};
    PipelineRun run;
    Start(run, 1000, DeviceTypeDisk, {{kFsFat32, 0, 1000}},
          {u"a.jpg", u"photo.jpeg", u"IMG.JPE", u"scan.tiff", u"scan2.TIF", u"b.txt", u"page.html"});
    OwnedTree<CFileSystemNode> root;
    ASSERT_EQ(run.pipeline->BuildRoot(run.pipeline->SuggestedPartitions(), true, true, &root), PipelineStatus::kOk);
    EXPECT_EQ(CountFiles(root.get()), 5);
    selected = {32};
  }
  {
    PipelineRun run;
    Start(run, 1000, DeviceTypeDisk, {{kFsFat32, 0, 1000}}, {u"b.txt"});
    OwnedTree<CFileSystemNode> root;
    ASSERT_EQ(run.pipeline->BuildRoot(run.pipeline->SuggestedPartitions(), true, true, &root), PipelineStatus::kOk);
    EXPECT_FALSE(root->HasChildren());
  }
  SelectAllTypes();
}

TEST(BuildRoot, CancelledBuildDiscardsEverything) {
  PipelineRun run;
  Start(run, 100000, DeviceTypeDisk, {{kFsFat32, 0, 50000}, {kFsFat16, 60000, 1000}});
  run.callback.RequestCancel();
  OwnedTree<CFileSystemNode> root;
  EXPECT_EQ(run.pipeline->BuildRoot(run.pipeline->SuggestedPartitions(), false, true, &root),
            PipelineStatus::kAborted);
  EXPECT_EQ(root, nullptr);
  EXPECT_EQ(run.controller->built.size(), 1u);
}

TEST(BuildRoot, NothingChosenAndNothingCarvedGivesAnEmptyRoot) {
  PipelineRun run;
  Start(run, 1000, DeviceTypeVolume, {});
  OwnedTree<CFileSystemNode> root;
  ASSERT_EQ(run.pipeline->BuildRoot({}, false, true, &root), PipelineStatus::kOk);
  ASSERT_NE(root, nullptr);
  EXPECT_FALSE(root->HasChildren());
}

}  // namespace
}  // namespace cr
