// How the rebuild links folders on hand-made media: orphans, found
// directories, directory parts, folders claimed twice, loops and cycles the
// medium describes, the clean-up and the boot-sector checks.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/file_node.h"
#include "tests/engine/fat/fat_tree_support.h"

namespace cr::test {
namespace {

using Tree = OwnedTree<CFileSystemNode>;
using E = SmallFat16;

// Every node is listed once, by the parent it names; nothing is reached twice.
void ExpectSoundTree(CFileNode* root) {
  // Depth-first walk that keeps a stack in a vector. Seeding `seen` with the root makes a child
  // that points back at the root count as listed twice. An ASSERT here leaves only this helper,
  // not the calling test, but the failure is still recorded.
  std::set<CFileNode*> seen{root};
  std::vector<CFileNode*> queue{root};
  while (!queue.empty()) {
    CFileNode* n = queue.back();
    queue.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      ASSERT_TRUE(seen.insert(c).second) << "node listed twice: " << NodeName(c);
      ASSERT_EQ(c->GetParent(), n) << NodeName(c);
      queue.push_back(c);
    }
  }
}

// `boot` sets kFatFlagBoot16 and `use_fat` sets kFatFlagUseFirstCopy on the candidate, so (false,
// false) leaves the directory-sector map as the only guide to structure. Every non-null result is
// checked with ExpectSoundTree before it is returned.
Tree ScanBuild(SmallFat16& fat, const FatDirectorySectorMap& map, bool boot, bool use_fat) {
  const CFATSearchedPartitionInfo p = fat.Candidate(boot, use_fat);
  Tree root(BuildFatTreeFromScan(nullptr, map, p, nullptr, &fat.dev, 0));
  if (root != nullptr) ExpectSoundTree(root.get());
  return root;
}

// The boot sector is written first because the builder reads it from the device. The type code
// passed (0 for FAT12, 1 for FAT16) matches the one Candidate sets. With `include_all` false only
// deleted material is kept, as BootWalkOfDeletedEntriesOnly shows.
Tree BootBuild(SmallFat16& fat, bool include_all) {
  fat.WriteBootSector();
  Tree root(BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(fat.fat12 ? 0 : 1, 0),
                                       &fat.dev, include_all));
  if (root != nullptr) ExpectSoundTree(root.get());
  return root;
}

size_t Count(const std::vector<IndexedNode>& index, const std::string& folder,
             const std::string& name) {
  return FindNodes(index, folder, name).size();
}

// Expected layout: cluster 10 hangs at the root because its ".." is 0. Cluster 11 hangs below it
// because its ".." names 10. Cluster 12 names the unrecorded 30, and the part at 20 has no dot
// entries, so both go under LOST DIR. The DIRn numbers follow clusters 10, 11, 12, 20 in that
// order.
TEST(FatRebuildStructure, FoundDirectoriesHangByTheirParentCluster) {
  // No boot sector: the old root is gone. Cluster 10 is a first-level folder
  // (".." = 0), 11 its subfolder, 12 a folder whose parent (30) is gone, 20 a
  // part of a directory (the old root) that nobody read.
  SmallFat16 fat;
  fat.WriteDirectory(10, 0, {E::Entry("A       TXT", 0x20, 40, 100)});
  fat.WriteDirectory(11, 10, {E::Entry("B       TXT", 0x20, 41, 100)});
  fat.WriteDirectory(12, 30, {E::Entry("C       TXT", 0x20, 42, 100)});
  fat.WriteEntries(E::ClusterSector(20), {E::Entry("ROOTFILEJPG", 0x20, 43, 100),
                                          E::Entry("OTHER   JPG", 0x20, 44, 100)});
  FatDirectorySectorMap map;
  RecordDirectory(map, 10, 0);
  RecordDirectory(map, 11, 10);
  RecordDirectory(map, 12, 30);
  RecordPart(map, 20);
  Tree root = ScanBuild(fat, map, false, false);
  ASSERT_NE(root, nullptr);
  const auto index = IndexTree(root.get());
  EXPECT_EQ(Count(index, "/DIR0", "A.TXT"), 1u);
  EXPECT_EQ(Count(index, "/DIR0/DIR1", "B.TXT"), 1u);
  EXPECT_EQ(Count(index, "/LOST DIR/DIR2", "C.TXT"), 1u);
  EXPECT_EQ(Count(index, "/LOST DIR/DIR3", "ROOTFILE.JPG"), 1u);
  EXPECT_EQ(Count(index, "/LOST DIR/DIR3", "OTHER.JPG"), 1u);
  // Found directories are deleted, lost and synthetic; so is what they hold.
  const CFileNode* dir0 = FindNodes(index, "/", "DIR0").at(0);
  // The state is compared as a whole value, so any extra bit set on found directories fails this
  // line.
  EXPECT_EQ(dir0->GetRecord()->GetState(), 0x29);
  EXPECT_EQ(FindNodes(index, "/DIR0", "A.TXT").at(0)->GetRecord()->GetState() & kStateDeleted, 1);
  EXPECT_EQ(FindNodes(index, "/", "LOST DIR").at(0)->GetRecord()->GetState(), 0x09);
}

// LOST DIR appears even though nothing is lost. Building twice from the same map must name cluster
// 10 DIR0 both times, so the folder counter must not carry over from one build to the next.
TEST(FatRebuildStructure, LostDirExistsEvenWhenEmptyAndDirCountsStartPerBuild) {
  SmallFat16 fat;
  fat.WriteDirectory(10, 0, {E::Entry("A       TXT", 0x20, 40, 100)});
  FatDirectorySectorMap map;
  RecordDirectory(map, 10, 0);
  for (int build = 0; build < 2; ++build) {
    Tree root = ScanBuild(fat, map, false, false);
    ASSERT_NE(root, nullptr);
    const auto index = IndexTree(root.get());
    EXPECT_EQ(Count(index, "/", "LOST DIR"), 1u);
    EXPECT_EQ(Count(index, "/DIR0", "A.TXT"), 1u) << "build " << build;
  }
}

// Links the medium may describe that would put a folder below itself.
TEST(FatRebuildStructure, CyclesInParentLinksEndUnderLostDir) {
  {
    // Cluster 10 cannot hang below itself, so it lands directly in LOST DIR as DIR0.
    SCOPED_TRACE("a directory whose \"..\" names its own cluster");
    SmallFat16 fat;
    fat.WriteDirectory(10, 10, {E::Entry("SELF    TXT", 0x20, 40, 100)});
    FatDirectorySectorMap map;
    RecordDirectory(map, 10, 10);
    Tree root = ScanBuild(fat, map, false, false);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Count(IndexTree(root.get()), "/LOST DIR/DIR0", "SELF.TXT"), 1u);
  }
  {
    // The ring 10 → 11 → 10 is cut at one link: cluster 11 (DIR1) goes under LOST DIR, and cluster
    // 10 (DIR0) keeps its link and hangs below it.
    SCOPED_TRACE("two directories whose \"..\" name each other");
    SmallFat16 fat;
    fat.WriteDirectory(10, 11, {E::Entry("ONE     TXT", 0x20, 40, 100)});
    fat.WriteDirectory(11, 10, {E::Entry("TWO     TXT", 0x20, 41, 100)});
    FatDirectorySectorMap map;
    RecordDirectory(map, 10, 11);
    RecordDirectory(map, 11, 10);
    Tree root = ScanBuild(fat, map, false, false);
    ASSERT_NE(root, nullptr);
    const auto index = IndexTree(root.get());
    EXPECT_EQ(Count(index, "/LOST DIR/DIR1", "TWO.TXT"), 1u);
    EXPECT_EQ(Count(index, "/LOST DIR/DIR1/DIR0", "ONE.TXT"), 1u);
  }
  {
    SCOPED_TRACE("a longer ring of parent links");
    SmallFat16 fat;
    FatDirectorySectorMap map;
    for (uint32_t c = 10; c < 15; ++c) {
      // Parents run 10→11, 11→12, 12→13, 13→14, and 14 wraps back to 10, closing a ring of five.
      const uint32_t parent = c == 14 ? 10 : c + 1;
      fat.WriteDirectory(c, parent, {E::Entry("F       TXT", 0x20, 40 + c, 100)});
      RecordDirectory(map, c, parent);
    }
    Tree root = ScanBuild(fat, map, false, false);
    ASSERT_NE(root, nullptr);
    size_t below_lost = 0;
    for (const IndexedNode& n : IndexTree(root.get())) {
      // `rfind(prefix, 0) == 0` is a starts-with test. The trailing slash means only files inside
      // some folder below LOST DIR count, at any depth. Which ring member ends up on top is not
      // pinned.
      if (n.name == "F.TXT" && n.folder.rfind("/LOST DIR/", 0) == 0) ++below_lost;
    }
    EXPECT_EQ(below_lost, 5u);
  }
}

// The BACK entry in cluster 11 names cluster 10 again. The tree must not move cluster 10 below B,
// and must not list its content a second time.
TEST(FatRebuildStructure, SubfolderEntryNamingAnAncestorDoesNotMoveIt) {
  // Cluster 10 (found, ".." = 0) holds B at 11, and B holds an entry that
  // names cluster 10 again.
  SmallFat16 fat;
  fat.WriteDirectory(10, 0, {E::Folder("B          ", 11), E::Entry("IN10    TXT", 0x20, 40, 10)});
  fat.WriteDirectory(11, 10, {E::Folder("BACK       ", 10), E::Entry("IN11    TXT", 0x20, 41, 10)});
  FatDirectorySectorMap map;
  RecordDirectory(map, 10, 0);
  RecordDirectory(map, 11, 10);
  Tree root = ScanBuild(fat, map, false, false);
  ASSERT_NE(root, nullptr);
  const auto index = IndexTree(root.get());
  EXPECT_EQ(Count(index, "/*", "IN10.TXT"), 1u);
  EXPECT_EQ(Count(index, "/*/B", "IN11.TXT"), 1u);

  // The same medium walked from its root directory.
  fat.WriteRoot({E::Folder("A          ", 10)});
  // Once the root holds an entry A naming cluster 10, the walk from the boot sector gives cluster
  // 10 the name A instead of a generated one.
  Tree walked = BootBuild(fat, true);
  ASSERT_NE(walked, nullptr);
  const auto walked_index = IndexTree(walked.get());
  EXPECT_EQ(Count(walked_index, "/A", "IN10.TXT"), 1u);
  EXPECT_EQ(Count(walked_index, "/A/B", "IN11.TXT"), 1u);
}

// `first` and `second` are written to the root in that order. `winner` is the name of the folder
// expected to hold cluster 10's content.
struct ClaimCase {
  const char* name;
  std::vector<uint8_t> first;
  std::vector<uint8_t> second;
  const char* winner;
};

// A live entry beats a deleted one in either order. Between two deleted entries, the one whose
// write date is one greater (NEWER) wins in either order. Deleted names show their first byte as
// '#'.
TEST(FatRebuildStructure, TwoEntriesClaimingOneFolderCluster) {
  const auto live = E::Folder("LIVE       ", 10);
  const auto gone = E::Deleted(E::Folder("GONE       ", 10));
  const auto old_del = E::Deleted(E::Entry("OLDER      ", 0x10, 10, 0, 0x5A21));
  const auto new_del = E::Deleted(E::Entry("NEWER      ", 0x10, 10, 0, 0x5A22));
  const ClaimCase cases[] = {
      {"live after deleted", gone, live, "LIVE"},
      {"live before deleted", live, gone, "LIVE"},
      {"later deleted second", old_del, new_del, "#EWER"},
      {"later deleted first", new_del, old_del, "#EWER"},
  };
  for (const ClaimCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case runs through both builders. The scan gets the boot flag so that the root directory
    // is read.
    for (bool scan : {true, false}) {
      SCOPED_TRACE(scan ? "scan" : "boot sector");
      SmallFat16 fat;
      fat.WriteRoot({c.first, c.second});
      fat.WriteDirectory(10, 0, {E::Entry("INSIDE  TXT", 0x20, 40, 10)});
      FatDirectorySectorMap map;
      RecordDirectory(map, 10, 0);
      Tree root = scan ? ScanBuild(fat, map, true, false) : BootBuild(fat, true);
      ASSERT_NE(root, nullptr);
      const auto index = IndexTree(root.get());
      EXPECT_EQ(Count(index, std::string("/") + c.winner, "INSIDE.TXT"), 1u);
      EXPECT_EQ(Count(index, "/*", "INSIDE.TXT"), 1u);
    }
  }
}

TEST(FatRebuildStructure, LoopingDirectoryChainIsReadOnce) {
  // FAT12 (whose table is not checked for loops): the folder's chain runs
  // 10 -> 12 -> 10.
  SmallFat16 fat(true);
  fat.WriteRoot({E::Folder("LOOPY      ", 10)});
  fat.WriteDirectory(10, 0, {E::Entry("FIRST   TXT", 0x20, 40, 10)});
  fat.WriteEntries(E::ClusterSector(12), {E::Entry("SECOND  TXT", 0x20, 41, 10)});
  fat.Link(10, 12);
  fat.Link(12, 10);
  // Link masks values to 12 bits on FAT12, so 0xFFF ends the chains of the two files.
  fat.Link(40, 0xFFF);
  fat.Link(41, 0xFFF);
  fat.WriteBootSector();
  // This test calls the builder directly rather than BootBuild because the boot sector is already
  // written; soundness is checked by hand just below.
  CFATSearchedPartitionInfo record = MakeFatBootBuildRecord(0, 0);
  Tree root(BuildFatTreeFromBootSector(nullptr, record, &fat.dev, true));
  ASSERT_NE(root, nullptr);
  ExpectSoundTree(root.get());
  const auto index = IndexTree(root.get());
  EXPECT_EQ(Count(index, "/LOOPY", "FIRST.TXT"), 1u);
  EXPECT_EQ(Count(index, "/LOOPY", "SECOND.TXT"), 1u);
}

TEST(FatRebuildStructure, LongNameCarriedAcrossAJumpInTheChain) {
  // The long-name entry ends cluster 10; its short entry opens cluster 20.
  SmallFat16 fat;
  fat.WriteRoot({E::Folder("DIR        ", 10)});
  std::vector<std::vector<uint8_t>> fill;
  for (int i = 0; i < 13; ++i) {
    char name[24];
    // The names come out as FILL00 to FILL12; `% 100` keeps the number within two digits, so the
    // short name stays 11 bytes.
    std::snprintf(name, sizeof name, "FILL%02d  BIN", i % 100);
    fill.push_back(E::Entry(name, 0x20, uint32_t(100 + i), 10));
  }
  // A long-name entry: 0x41 is sequence 1 with the last-entry bit, and 0x0F is the long-name
  // attribute. The cluster field is zero, and unused bytes stay 0xFF as padding.
  std::vector<uint8_t> lfn(32, 0xFF);
  lfn[0] = 0x41;
  lfn[0x0B] = 0x0F;
  lfn[0x0C] = 0;
  lfn[0x1A] = lfn[0x1B] = 0;
  const char16_t text[] = u"Joined é";
  // These are the byte offsets of the 13 UTF-16 character slots in a long-name entry. Each
  // character is stored low byte first.
  const int at[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  for (int i = 0; i < 9; ++i) {  // 8 characters and the terminator
    lfn[at[i]] = uint8_t(text[i] & 0xFF);
    lfn[at[i] + 1] = uint8_t(text[i] >> 8);
  }
  fill.push_back(lfn);
  // 16 entries of 32 bytes fill the one 512-byte sector of cluster 10. The short entry can
  // therefore only be found by following the FAT link to cluster 20.
  fat.WriteDirectory(10, 0, fill);  // 2 + 13 + 1 = 16 entries: the whole cluster
  fat.WriteEntries(E::ClusterSector(20), {E::Entry("JOINED~1TXT", 0x20, 50, 10)});
  fat.Link(10, 20);
  fat.Link(20, 0xFFFF);
  fat.Link(50, 0xFFFF);
  for (int i = 0; i < 13; ++i) fat.Link(100 + i, 0xFFFF);
  fat.WriteBootSector();
  Tree root = BootBuild(fat, true);
  ASSERT_NE(root, nullptr);
  // The file must carry the long name, not JOINED~1.TXT. This shows the pending long name survives
  // the jump from cluster 10 to cluster 20.
  EXPECT_EQ(Count(IndexTree(root.get()), "/DIR", "Joined é"), 1u);
}

// `size` is written into both duplicate entries; `listed` is how many of them must remain after
// clean-up.
struct CleanUpCase {
  uint32_t size;
  size_t listed;
};

// Two identical entries (same name, cluster 40 and size) fold into one at 1000 bytes but both stay
// at 2000. The size limit for folding therefore lies between those two values.
TEST(FatRebuildStructure, CleanUpFoldsRepeatedSmallFiles) {
  for (const CleanUpCase& c : {CleanUpCase{1000, 1}, CleanUpCase{2000, 2}}) {
    SCOPED_TRACE(c.size);
    SmallFat16 fat;
    fat.WriteRoot({E::Entry("TWICE   TXT", 0x20, 40, c.size), E::Entry("TWICE   TXT", 0x20, 40, c.size)});
    Tree root = BootBuild(fat, true);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(Count(IndexTree(root.get()), "/", "TWICE.TXT"), c.listed);
  }
}

// With include_all false, live entries are dropped. KEEP stays, but its live file is dropped.
// TRASH keeps its live-entry file. Cluster 12 is never written, so NOTHING has no content.
TEST(FatRebuildStructure, BootWalkOfDeletedEntriesOnly) {
  SmallFat16 fat;
  fat.WriteRoot({E::Entry("LIVE    TXT", 0x20, 40, 10), E::Deleted(E::Entry("DEAD    TXT", 0x20, 41, 10)),
                 E::Folder("KEEP       ", 10), E::Deleted(E::Folder("TRASH      ", 11)),
                 E::Deleted(E::Folder("NOTHING    ", 12))});
  fat.WriteDirectory(10, 0, {E::Entry("INKEEP  TXT", 0x20, 42, 10)});
  fat.WriteDirectory(11, 0, {E::Entry("INTRASH TXT", 0x20, 43, 10)});
  Tree root = BootBuild(fat, false);
  ASSERT_NE(root, nullptr);
  const auto index = IndexTree(root.get());
  EXPECT_EQ(Count(index, "/", "LIVE.TXT"), 0u);
  EXPECT_EQ(Count(index, "/", "#EAD.TXT"), 1u);
  EXPECT_EQ(Count(index, "/KEEP", "INKEEP.TXT"), 0u);
  const auto in_trash = FindNodes(index, "/#RASH", "INTRASH.TXT");
  ASSERT_EQ(in_trash.size(), 1u);
  // A file inside a deleted folder is marked deleted even though its own entry is live.
  EXPECT_NE(in_trash[0]->GetRecord()->GetState() & kStateDeleted, 0);
  // An empty live folder stays; deleted folders without content are removed.
  EXPECT_EQ(Count(index, "/", "KEEP"), 1u);
  EXPECT_EQ(Count(index, "/", "#OTHING"), 0u);
  EXPECT_EQ(Count(index, "/", "#RASH"), 1u);
}

TEST(FatRebuildStructure, EmptyFilesInTheRootDirectoryAreListed) {
  SmallFat16 fat;
  // Cluster 0 with size 0 has no chain to follow, yet the entry must still be listed.
  fat.WriteRoot({E::Entry("EMPTY   TXT", 0x20, 0, 0)});
  Tree root = BootBuild(fat, true);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(IndexTree(root.get()), "/", "EMPTY.TXT"), 1u);
}

// A device that answers zeros for chosen sectors.
class ZeroedSectors : public IStorageDev {
 public:
  // Wraps `inner`, which it does not own, and blanks the chosen sectors in every read that covers
  // them.
  ZeroedSectors(IStorageDev* inner, std::set<uint64_t> zeroed) : inner_(inner), zeroed_(zeroed) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    // If the inner read fails, the buffer is returned untouched together with the failure.
    if (!inner_->ReadSectors(buffer, first, count)) return false;
    for (uint64_t s : zeroed_) {
      // Only the chosen sectors inside [first, first + count) are blanked, at offset (s - first)
      // sectors into the buffer. For example, reading sectors 10 to 14 with sector 13 chosen
      // blanks the fourth sector of the buffer.
      if (s >= first && s < first + count) {
        std::memset(static_cast<uint8_t*>(buffer) + (s - first) * kSectorSize, 0, kSectorSize);
      }
    }
    return true;
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }

 private:
  IStorageDev* inner_;
  std::set<uint64_t> zeroed_;
};

TEST(FatRebuildStructure, BootSectorChecks) {
  SmallFat16 fat;
  fat.WriteRoot({E::Entry("A       TXT", 0x20, 40, 10)});
  fat.WriteBootSector();
  // The boot sector bytes are always taken from the unwrapped device. Only the reads of FAT
  // sectors go through the zeroing wrapper.
  EXPECT_TRUE(CheckBootForBuild(&fat.dev, fat.dev.Sector(0), 0));
  {
    SCOPED_TRACE("neither FAT copy starts like a FAT");
    // Sectors 1 and 13 are the first sectors of the two FAT copies.
    ZeroedSectors dev(&fat.dev, {E::kReserved, E::kReserved + E::kFatSize});
    EXPECT_FALSE(CheckBootForBuild(&dev, fat.dev.Sector(0), 0));
    EXPECT_EQ(BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(1, 0), &dev, true),
              nullptr);
  }
  {
    SCOPED_TRACE("the first copy is gone, the second is there");
    ZeroedSectors dev(&fat.dev, {E::kReserved});
    // Blanking only the first copy still passes, so one readable copy is enough.
    EXPECT_TRUE(CheckBootForBuild(&dev, fat.dev.Sector(0), 0));
  }
  {
    SCOPED_TRACE("no boot sector");
    ZeroedSectors dev(&fat.dev, {0});
    EXPECT_EQ(BuildFatTreeFromBootSector(nullptr, MakeFatBootBuildRecord(1, 0), &dev, true),
              nullptr);
  }
}

// With sector 0 blanked, the build only succeeds because the record from MakeFatBootBuildRecord(2,
// 0) carries kFatFlagBackup32. Clearing that flag turns the same build into a null result.
TEST(FatRebuildStructure, Fat32BackupBootSectorStandsInForTheMainOne) {
  CImageDev image(FixturePath("fat_rebuild/fat32win.img").string());
  ASSERT_GT(image.GetSectorCount(), 0u);
  ZeroedSectors dev(&image, {0});
  CFATSearchedPartitionInfo record = MakeFatBootBuildRecord(2, 0);
  Tree root(BuildFatTreeFromBootSector(nullptr, record, &dev, true));
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(Count(IndexTree(root.get()), "/DCIM", "high live.jpg"), 1u);
  record.flags &= ~kFatFlagBackup32;
  EXPECT_EQ(BuildFatTreeFromBootSector(nullptr, record, &dev, true), nullptr);
}

}  // namespace
}  // namespace cr::test
