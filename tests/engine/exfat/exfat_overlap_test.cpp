// Folders whose clusters overlap, written into the free clusters of the
// mkfs.exfat volume small.img (tools/fixtures/exfat.sh): every directory
// cluster is parsed once per kind of folder, so a flood of deleted folders
// that each claim 256 MiB costs one pass over the heap, every file in it is
// listed once, and a live folder is never cut short by a deleted folder's
// stale claim.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "engine/exfat/exfat_tree.h"
#include "engine/exfat/exfat_volume.h"
#include "engine/model/file_properties.h"
#include "support/text.h"
#include "tests/common/exfat_craft.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr::test {
namespace {

std::string NameOf(CFileNode* node) { return Utf16ToUtf8(std::u16string(node->GetRecord()->GetNameView())); }

// Every node below the root as "a/b/c" -> how often it is listed.
std::map<std::string, int> PathCounts(CFileNode* root) {
  std::map<std::string, int> out;
  std::vector<std::pair<CFileNode*, std::string>> stack;
  for (CFileNode* c = root->GetFirstChild(); c; c = c->GetNextSibling()) stack.push_back({c, ""});
  while (!stack.empty()) {
    auto [node, prefix] = stack.back();
    stack.pop_back();
    const std::string path = prefix.empty() ? NameOf(node) : prefix + "/" + NameOf(node);
    ++out[path];
    for (CFileNode* c = node->GetFirstChild(); c; c = c->GetNextSibling()) stack.push_back({c, path});
  }
  return out;
}

// small.img with its geometry, and room to add entry sets to its root.
class ExfatOverlap : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = ReadWholeFile(FixturePath("exfat") / "small.img");
    ASSERT_FALSE(image_.empty()) << "fixture exfat/small.img is missing";
    MemoryDevice device(image_, DeviceTypeVolume);
    ExfatVolume v;
    ASSERT_EQ(MountExfat(&v, &device), kExfatOk);
    heap_ = v.HeapSector512() * kSectorSize;
    cluster_ = v.cluster_size;
    clusters_ = v.cluster_count;
    const uint64_t root = Cluster(v.root_cluster);
    for (uint64_t at = root; at < root + cluster_; at += 32) {
      if (image_[at] == 0) {
        slot_ = at;
        break;
      }
    }
    ASSERT_NE(slot_, 0u);
  }
  uint64_t Cluster(uint32_t c) const { return ExfatClusterAt(heap_, cluster_, c); }
  // Appends a set to the root.
  void AddToRoot(const ExfatSetSpec& spec) { slot_ += WriteExfatSet(image_.data() + slot_, spec); }
  // Writes a set at the start of cluster `c` (the rest of it zeroed).
  void PutInCluster(uint32_t c, const ExfatSetSpec& spec) {
    std::fill_n(image_.begin() + int64_t(Cluster(c)), cluster_, 0);
    WriteExfatSet(image_.data() + Cluster(c), spec);
  }
  std::map<std::string, int> Tree(bool all_entries) {
    device_ = std::make_unique<MemoryDevice>(image_, DeviceTypeVolume);
    ExfatBuildOptions options;
    options.all_entries = all_entries;
    OwnedTree<CFileSystemNode> tree(BuildExfatTree(device_.get(), nullptr, options));
    if (!tree) return {};
    return PathCounts(tree.get());
  }

  std::vector<uint8_t> image_;
  uint64_t heap_ = 0, cluster_ = 0, slot_ = 0;
  uint32_t clusters_ = 0;
  std::unique_ptr<MemoryDevice> device_;
};

// 100 deleted folders, each claiming 256 MiB from one cluster after the
// previous one's start, each start cluster holding one deleted file: the
// first folder's walk reads them all; the others start in clusters already
// read and read nothing.
TEST_F(ExfatOverlap, FloodOfOverlappingDeletedFoldersIsReadOnce) {
  constexpr uint32_t kFolders = 100;
  ASSERT_GT(clusters_, 100 + kFolders + 10);
  WriteExfatFolderFlood(image_, heap_, cluster_, slot_, 40, 100, kFolders);
  for (bool all_entries : {false, true}) {
    SCOPED_TRACE(all_entries ? "every entry" : "deleted files");
    const auto paths = Tree(all_entries);
    ASSERT_FALSE(paths.empty());
    // One pass over the heap (and the FAT, bitmap and up-case table), not
    // one per folder: the old walk read about 150 times the image.
    EXPECT_LE(device_->sectors_read, 2 * device_->GetSectorCount());
    int files = 0;
    for (const auto& [path, count] : paths) {
      if (path.find("/g") == std::string::npos) continue;
      EXPECT_EQ(count, 1) << path;
      ++files;
    }
    EXPECT_EQ(files, int(kFolders));
    char name[32];
    for (uint32_t i = 0; i < kFolders; ++i) {
      std::snprintf(name, sizeof name, "flood/f0000/g%04u.txt", i);
      EXPECT_EQ(paths.count(name), 1u) << name;
    }
    // The folders found stay (the empty ones where empty folders are kept)
    // and the volume's own deleted files are all there.
    for (uint32_t i = 1; i < kFolders; ++i) {
      std::snprintf(name, sizeof name, "flood/f%04u", i);
      EXPECT_EQ(paths.count(name), all_entries ? 1u : 0u) << name;
    }
    for (const char* p : {"gone.txt", "dir/inner-gone.txt", "dir/sub/deep-gone.txt"}) {
      EXPECT_EQ(paths.count(p), 1u) << p;
    }
  }
}

// A deleted folder of three contiguous clusters whose middle cluster now
// belongs to a live folder: the live folder's entries are listed once where
// they live when it was read first, and the deleted folder still reads its
// own last cluster; read the other way round, the live folder reads its
// cluster all the same.
TEST_F(ExfatOverlap, DeletedFolderPassesOverAClusterALiveFolderReadAndGoesOn) {
  struct Case {
    bool live_first;
    size_t old_holds_live_entries;
  };
  for (const Case c : {Case{true, 0}, Case{false, 1}}) {
    SetUp();
    SCOPED_TRACE(c.live_first ? "live folder first" : "deleted folder first");
    const ExfatSetSpec live{"mid", 0x10, 41, cluster_, true, false};
    const ExfatSetSpec old{"old2", 0x10, 40, 3 * cluster_, true, true};
    AddToRoot(c.live_first ? live : old);
    AddToRoot(c.live_first ? old : live);
    PutInCluster(40, {"a.txt", 0x20, 40, 10, true, true});
    PutInCluster(41, {"m.txt", 0x20, 41, 10, true, true});
    PutInCluster(42, {"c.txt", 0x20, 42, 10, true, true});
    const auto paths = Tree(false);
    EXPECT_EQ(paths.count("old2/a.txt"), 1u);
    EXPECT_EQ(paths.count("old2/c.txt"), 1u);
    EXPECT_EQ(paths.count("mid/m.txt"), 1u);
    EXPECT_EQ(paths.count("old2/m.txt"), c.old_holds_live_entries);
  }
}

// Two live folders whose FAT chains join (a cross-linked volume): the second
// walk ends where it reaches the first one's clusters, so the entries there
// are listed once.
TEST_F(ExfatOverlap, LiveChainJoiningAnotherIsNotReadTwice) {
  MemoryDevice probe(image_, DeviceTypeVolume);
  ExfatVolume v;
  ASSERT_EQ(MountExfat(&v, &probe), kExfatOk);
  const uint64_t fat = v.fat_offset << v.sector_shift;
  auto link = [&](uint32_t from, uint32_t to) { ExfatPut32(image_.data() + fat + 4 * from, to); };
  link(50, 51);
  link(51, 0xFFFFFFFF);
  link(52, 51);
  AddToRoot({"one", 0x10, 50, 2 * cluster_, false, false});
  AddToRoot({"two", 0x10, 52, 2 * cluster_, false, false});
  PutInCluster(50, {"p.txt", 0x20, 50, 10, true, true});
  PutInCluster(51, {"shared.txt", 0x20, 51, 10, true, true});
  PutInCluster(52, {"q.txt", 0x20, 52, 10, true, true});
  const auto paths = Tree(false);
  EXPECT_EQ(paths.count("one/p.txt"), 1u);
  EXPECT_EQ(paths.count("one/shared.txt"), 1u);
  EXPECT_EQ(paths.count("two/q.txt"), 1u);
  EXPECT_EQ(paths.count("two/shared.txt"), 0u);
}

TEST(ExfatClusterSet, NextAbsentPassesFullWordsAndPages) {
  ExfatClusterSet set;
  set.Reset(200'000);
  EXPECT_EQ(set.PageBytes(), 0u);
  for (uint64_t c = 10; c < 100'000; ++c) set.Insert(c);
  set.Insert(250'000);  // outside: ignored
  EXPECT_FALSE(set.Contains(250'000));
  struct Case {
    uint64_t from, end, want;
  };
  const Case cases[] = {
      {0, 200'000, 0},         {10, 200'000, 100'000}, {63, 200'000, 100'000},
      {64, 70'000, 70'000},    {99'999, 100'001, 100'000}, {100'000, 100'000, 100'000},
      {5, 8, 5},               {40'000, 150'000, 100'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set.NextAbsent(c.from, c.end), c.want) << c.from << ".." << c.end;
  }
  // Only the pages touched are held: 100,000 clusters take four.
  EXPECT_LE(set.PageBytes(), 4 * 4200u);
}

}  // namespace
}  // namespace cr::test
