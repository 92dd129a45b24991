/*
 * Tests for RawFolderBuilder, which turns a set of carved raw-file records into a tree with one
 * folder per file type. A type with 300 or more files is split into numbered subfolders. The
 * fixture changes the global scan settings, selecting JPEG and PNG and turning raw recovery on,
 * and restores them after each test. Helpers read node names and count children by following
 * first-child and next-sibling links.
 */
#include <gtest/gtest.h>

#include "engine/model/cluster_use.h"
#include "engine/model/file_node.h"
#include "engine/model/data_run_list.h"
#include "engine/raw/raw_file_properties.h"
#include "engine/raw/raw_folder_builder.h"
#include "support/text.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

// Converts the record's UTF-16 name to UTF-8 so it can be compared with string literals.
std::string Name(CFileNode* n) { return Utf16ToUtf8(n->GetRecord()->GetNameView()); }

// Names come back in the tree's sibling order, so order-sensitive expectations below depend on it.
std::vector<std::string> ChildNames(CFileNode* n) {
  std::vector<std::string> out;
  for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) out.push_back(Name(c));
  return out;
}

int CountChildren(CFileNode* n) {
  int k = 0;
  for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) ++k;
  return k;
}

class FolderBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scan settings are process-wide; the copy taken here is written back in TearDown so later
    // tests see the original values.
    saved_ = GetScanSettings();
    GetScanSettings().SelectedFileTypes = {kTypeJpg, kTypePng};
    GetScanSettings().RecoverRawFiles = 1;
  }
  void TearDown() override { GetScanSettings() = saved_; }
  ScanSettings saved_;
};

// Files of one type split into folders of 300: the type folder, its
// subfolders "first-last" (newest first) and the number of files in each.
TEST_F(FolderBuilder, SplitsIntoFoldersOf300) {
  // counts[i] belongs to subfolders[i]. With no subfolders, counts[0] is the number of files
  // placed directly under the type folder.
  struct Case {
    int files;
    std::vector<std::string> subfolders;  // newest first; empty: files directly
    std::vector<int> counts;
  };
  const std::vector<Case> cases = {
      {1, {}, {1}},
      {299, {}, {299}},
      {300, {"301-600", "1-300"}, {0, 300}},
      {301, {"301-301", "1-300"}, {1, 300}},
      {650, {"601-650", "301-600", "1-300"}, {50, 300, 300}},
  };
  // Both the single-threaded and the threaded build must produce the same tree for every case.
  for (bool threaded : {false, true}) {
    for (const Case& cs : cases) {
      SCOPED_TRACE(cs.files);
      CRawFileSet set;
      for (int i = 0; i < cs.files; ++i) {
        // Type code 32 (JPEG, as in the next test) with distinct starts and nonzero sizes, so
        // every file passes the filters.
        set.Insert(std::make_unique<CRawFileInfo>(100 + i * 10, 1000 + i, 32, 32));
      }
      RawFolderBuilder b;
      OwnedTree<CFileSystemNode> root(b.Build(nullptr, set.GetIterator(), nullptr, nullptr, threaded));
      ASSERT_NE(root, nullptr);
      EXPECT_TRUE(b.IsDone());
      ASSERT_EQ(ChildNames(root.get()), std::vector<std::string>{"JPEG Graphics file(.jpg.jpeg)"});
      CFileNode* type = root->GetFirstChild();
      if (cs.subfolders.empty()) {
        EXPECT_EQ(CountChildren(type), cs.counts[0]);
        // The newest file comes first and carries the highest number: one file gives FILE001, 299
        // files give FILE299.
        EXPECT_EQ(Name(type->GetFirstChild()), cs.files == 1 ? "FILE001.JPG" : "FILE299.JPG");
      } else {
        EXPECT_EQ(ChildNames(type), cs.subfolders);
        size_t i = 0;
        for (CFileNode* s = type->GetFirstChild(); s; s = s->GetNextSibling(), ++i) {
          EXPECT_EQ(CountChildren(s), cs.counts[i]) << Name(s);
          EXPECT_TRUE(s->GetRecord()->IsFolder());
        }
      }
      TreeStatistics st;
      root->GetStatistics(&st);
      // Only files are counted, so the folder nodes do not add to the total.
      EXPECT_EQ(st.files, static_cast<uint32_t>(cs.files));
    }
  }
}

TEST_F(FolderBuilder, PlacesOnlySelectedSizedFilesInUnusedClusters) {
  CRawFileSet set;
  set.Insert(std::make_unique<CRawFileInfo>(10, 700, 32, 32));    // kept: FILE001.JPG
  set.Insert(std::make_unique<CRawFileInfo>(20, 0, 32, 32));      // no size
  set.Insert(std::make_unique<CRawFileInfo>(30, 900, 27, 27));    // GIF: not selected
  set.Insert(std::make_unique<CRawFileInfo>(40, 900, 0, 0));      // no type
  set.Insert(std::make_unique<CRawFileInfo>(50, 1500, 46, 46));   // PNG, kept
  set.Insert(std::make_unique<CRawFileInfo>(64, 900, 32, 32));    // in a used cluster
  set.Insert(std::make_unique<CRawFileInfo>(90, 513, 32, 32));    // kept: FILE002.JPG
  // Clusters of 8 sectors from sector 8; cluster 7 (sectors 64..71) is used.
  std::vector<bool> bits(16, false);
  bits[7] = true;
  // Cluster n covers sectors 8+8n to 15+8n. The file at sector 64 lies in used cluster 7 and is
  // dropped. The file at 90 lies in cluster (90-8)/8 = 10, which is unused, so it is kept.
  CClusterUseBitMap map(8, 8, &bits, bits.size());
  CPlainDIRBuildCallback callback;
  RawFolderBuilder b;
  OwnedTree<CFileSystemNode> root(b.Build(nullptr, set.GetIterator(), &map, &callback, false));
  ASSERT_NE(root, nullptr);
  // Newest first.
  EXPECT_EQ(ChildNames(root.get()),
            (std::vector<std::string>{"Portable Network Graphic file(.png)",
                                      "JPEG Graphics file(.jpg.jpeg)"}));
  CFileNode* jpg = root->GetFirstChild()->GetNextSibling();
  EXPECT_EQ(ChildNames(jpg), (std::vector<std::string>{"FILE002.JPG", "FILE001.JPG"}));
  CFileNode* f2 = jpg->GetFirstChild();
  IFileProperties* rec = f2->GetRecord();
  EXPECT_EQ(rec->GetSize(), 513u);
  EXPECT_EQ(rec->GetAttributes(), 0x20);
  EXPECT_EQ(rec->GetState(), kStateRaw);
  // Preset to 1 so the check proves the call writes a time of 0.
  FileTime t = 1;
  EXPECT_EQ(*rec->GetModificationTime(&t), 0u);
  const auto& runs = rec->GetDataRunList()->GetRuns();
  ASSERT_EQ(runs.size(), 1u);
  // 513 bytes need two 512-byte sectors, starting at sector 90.
  EXPECT_EQ(runs[0], (Extent{90, 2}));
  // Nonzero presets show that GetClusterGeometry overwrites both outputs: origin 0, one sector per
  // cluster.
  uint64_t origin = 9;
  int32_t spc = 0;
  EXPECT_TRUE(f2->GetClusterGeometry(&origin, &spc));
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(spc, 1);
  EXPECT_EQ(ChildNames(root->GetFirstChild()), std::vector<std::string>{"FILE001.PNG"});
  // Folder records: start -1, size 0.
  EXPECT_EQ(jpg->GetRecord()->GetDataRunList()->GetRuns()[0], (Extent{-1, 0}));
  EXPECT_EQ(jpg->GetRecord()->GetAttributes(), 0x10);
}

TEST_F(FolderBuilder, OffWhenRawRecoveryIsOff) {
  // With recovery off, Build returns no tree even for a valid file.
  GetScanSettings().RecoverRawFiles = 0;
  CRawFileSet set;
  set.Insert(std::make_unique<CRawFileInfo>(10, 700, 32, 32));
  RawFolderBuilder b;
  EXPECT_EQ(b.Build(nullptr, set.GetIterator(), nullptr, nullptr, false), nullptr);
}

TEST_F(FolderBuilder, CancelEndsTheWalkButKeepsWhatWasPlaced) {
  CRawFileSet set;
  for (int i = 0; i < 50; ++i) set.Insert(std::make_unique<CRawFileInfo>(i, 700, 32, 32));
  CPlainDIRBuildCallback callback;
  // Cancelling before Build still returns a root, but the walk places no type folders under it.
  callback.RequestCancel();
  RawFolderBuilder b;
  OwnedTree<CFileSystemNode> root(b.Build(nullptr, set.GetIterator(), nullptr, &callback, false));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->GetFirstChild(), nullptr);
}

}  // namespace
}  // namespace cr::test
