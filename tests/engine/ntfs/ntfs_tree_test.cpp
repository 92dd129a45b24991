// The tree from the boot sector: linking by parent, lost files and their
// group folders, cycles and deep chains, cancelling, and the fixture volume.

#include "engine/ntfs/ntfs_tree.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "engine/device/image_dev.h"
#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/engine/ntfs/ntfs_test_util.h"

namespace cr::test {
namespace {

// Makes record info whose properties come from a named folder; files are marked by setting
// attributes 0x20 on it. The properties object is handed to info.properties, which owns it from
// then on.
NtfsRecordInfo Info(uint64_t own, uint64_t parent, bool folder, const std::u16string& name) {
  NtfsRecordInfo info;
  info.own = own;
  info.parent = parent;
  info.is_folder = folder;
  auto* p = MakeNamedFolder(name, 0);
  if (!folder) p->SetAttributes(0x20);
  info.properties.reset(p);
  return info;
}

// Narrows each UTF-16 unit to a char, which is enough for the ASCII names these tests use.
std::string Name(CFileNode* n) {
  std::string s;
  for (char16_t c : n->GetRecord()->GetNameView()) s.push_back(static_cast<char>(c));
  return s;
}

// "parent/child" pairs of the tree under `holder`; every node must be met once.
std::multiset<std::string> Pairs(CFileNode* holder) {
  std::multiset<std::string> out;
  std::set<CFileNode*> seen;
  // The holder itself is skipped, and its direct children are written with "/" as their parent.
  VisitBreadthFirst(holder, [&](CFileNode* n) {
    EXPECT_TRUE(seen.insert(n).second) << "a node twice";
    if (n == holder) return;
    out.insert((n->GetParent() == holder ? std::string("/") : Name(n->GetParent())) + ">" + Name(n));
  });
  return out;
}

TEST(NtfsLink, LostFilesGroupsAndLostFolders) {
  std::vector<NtfsRecordInfo> records;
  // docs has parent 5 and is expected at the top. Files whose parent is missing go into #DirN
  // folders under LostFiles, numbered in order of the missing parent: 3, 20, 70 and 71 give #Dir1
  // to #Dir4. Folders with a missing parent hang directly under LostFiles.
  records.push_back(Info(30, 5, true, u"docs"));
  records.push_back(Info(31, 30, false, u"a.txt"));
  records.push_back(Info(32, 3, false, u"sys_parent.txt"));  // parent 3: lost
  records.push_back(Info(33, 70, false, u"x1"));             // parent 70 vanished
  records.push_back(Info(34, 70, false, u"x2"));
  records.push_back(Info(35, 71, false, u"y1"));             // parent 71 vanished
  records.push_back(Info(40, 90, true, u"lostdir"));         // a lost folder above 24
  records.push_back(Info(41, 40, false, u"in_lostdir"));
  records.push_back(Info(20, 90, true, u"low"));             // folder 20 adopts nobody
  // under_low is expected in #Dir2 rather than under low, while folder 40 keeps in_lostdir below
  // it.
  records.push_back(Info(42, 20, false, u"under_low"));
  OwnedTree<CFileNode> holder(new CFileNode());
  ASSERT_TRUE(LinkNtfsRecords(records, holder.get(), nullptr, 0, 8, nullptr));
  const std::multiset<std::string> expected = {
      "/>docs", "docs>a.txt", "/>LostFiles", "LostFiles>#Dir1", "#Dir1>sys_parent.txt",
      "LostFiles>#Dir2", "#Dir2>under_low", "LostFiles>#Dir3", "#Dir3>x1", "#Dir3>x2",
      "LostFiles>#Dir4", "#Dir4>y1", "LostFiles>lostdir", "lostdir>in_lostdir", "LostFiles>low"};
  EXPECT_EQ(Pairs(holder.get()), expected);
  // LostFiles is expected as the holder's last child, in the lost state, with #Dir1 as its first
  // child, in the synthetic state.
  CFileNode* lost = holder->GetLastChild();
  EXPECT_EQ(lost->GetRecord()->GetState(), kStateLost);
  EXPECT_EQ(lost->GetFirstChild()->GetRecord()->GetState(), kStateSynthetic);
}

TEST(NtfsLink, CyclesNeverAdoptAnAncestor) {
  std::vector<NtfsRecordInfo> records;
  // A, B and C form a three-step parent cycle, and self is its own parent. The test only requires
  // that each node appears once, that self ends under LostFiles and that f stays with C.
  records.push_back(Info(50, 51, true, u"A"));
  records.push_back(Info(51, 52, true, u"B"));
  records.push_back(Info(52, 50, true, u"C"));
  records.push_back(Info(53, 53, true, u"self"));
  records.push_back(Info(54, 52, false, u"f"));
  OwnedTree<CFileNode> holder(new CFileNode());
  ASSERT_TRUE(LinkNtfsRecords(records, holder.get(), nullptr, 0, 8, nullptr));
  const auto pairs = Pairs(holder.get());
  EXPECT_EQ(pairs.size(), 6u);  // LostFiles and five records, each once
  EXPECT_EQ(pairs.count("LostFiles>self"), 1u);
  EXPECT_EQ(pairs.count("C>f"), 1u);
}

TEST(NtfsLink, DeepChainsAreLinear) {
  for (bool reachable : {true, false}) {
    SCOPED_TRACE(reachable);
    constexpr uint64_t kDepth = 100000;
    std::vector<NtfsRecordInfo> records;
    // Folder 100 + i has parent 100 + i - 1; the first hangs at the root or
    // at a vanished folder. Listed deepest first.
    for (uint64_t i = kDepth; i-- > 0;) {
      // Record 100 + i names 99 + i as its parent. Record 100 names either 5, the root, or 99,
      // which no record holds. Listing deepest first puts every record before its parent.
      records.push_back(Info(100 + i, i == 0 ? (reachable ? 5 : 99) : 99 + i, true, u"d"));
    }
    OwnedTree<CFileNode> holder(new CFileNode());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(LinkNtfsRecords(records, holder.get(), nullptr, 0, 8, nullptr));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t depth = 0;
    // Walks down by first child. The chain alone gives kDepth levels, and the unreachable case
    // adds LostFiles above it.
    for (CFileNode* n = holder->GetFirstChild(); n != nullptr; n = n->GetFirstChild()) ++depth;
    EXPECT_EQ(depth, reachable ? kDepth : kDepth + 1);  // under LostFiles when unreachable
    // The bound is loose: it flags quadratic work on 100000 records rather than timing the linker.
    EXPECT_LT(seconds, 30.0) << "quadratic linking";
  }
}

TEST(NtfsLink, CancelDisposesOfEveryRecord) {
  std::vector<NtfsRecordInfo> records;
  // Every third record (i = 0, 3, ..., 48, seventeen in all) names the missing parent 200; the
  // rest have parent 5.
  for (uint64_t i = 0; i < 50; ++i) records.push_back(Info(30 + i, i % 3 ? 5 : 200, false, u"f"));
  CPlainDIRBuildCallback callback;
  // Cancelling at the tenth callback call makes linking stop part way and return false.
  callback.CancelAfterCalls(10);
  OwnedTree<CFileNode> holder(new CFileNode());
  EXPECT_FALSE(LinkNtfsRecords(records, holder.get(), nullptr, 0, 8, &callback));
  // Even after a cancel, every properties pointer has been taken out of its record, so none is
  // left for the caller.
  for (const NtfsRecordInfo& r : records) EXPECT_EQ(r.properties, nullptr);
}

TEST(NtfsBootTree, FixtureVolumeBuildsOnceEachAndCancels) {
  CImageDev dev((FixturePath("ntfs") / "ntfs.img").string());
  CPlainDIRBuildCallback callback;
  OwnedTree<CFileSystemNode> root(BuildTreeFromBootSector(&dev, 0, &callback));
  ASSERT_TRUE(root);
  EXPECT_EQ(Name(root.get()), "1 NTFS");
  EXPECT_EQ(root->GetFileSystemType(), kFsNtfs);
  ASSERT_NE(root->GetVolumeLabel(), nullptr);
  EXPECT_EQ(std::u16string(root->GetVolumeLabel()), u"CRNTFS");
  // origin starts at 1, so the check shows that GetClusterGeometry really wrote 0.
  uint64_t origin = 1;
  int32_t spc = 0;
  root->GetClusterGeometry(&origin, &spc);
  EXPECT_EQ(origin, 0u);
  EXPECT_EQ(spc, 8);
  std::set<uint64_t> sectors;
  size_t files = 0;
  VisitBreadthFirst(root.get(), [&](CFileNode* n) {
    auto* p = dynamic_cast<CNTFSFileProperties*>(n->GetRecord());
    if (n == root.get() || p == nullptr) return;
    // Each MFT record sector may back only one node.
    EXPECT_TRUE(sectors.insert(p->GetRecordSector()).second) << "a record twice";
    if (!p->IsFolder()) ++files;
    EXPECT_NE(Name(n).substr(0, 1), "$") << "a system file listed";
  });
  EXPECT_GT(files, 240u);
  const auto mft = LocateMft(&dev, 0);
  ASSERT_TRUE(mft);
  // Sector offset 10 from the MFT start maps to record 5, while the next sector maps to -1. Only a
  // record's first sector yields a number.
  EXPECT_EQ(MftRecordNumberOfSector(mft->record_sector + 10, *mft, 0, 8), 5);
  EXPECT_EQ(MftRecordNumberOfSector(mft->record_sector + 11, *mft, 0, 8), -1);

  // Cancelling at the first, third or fortieth callback call must give no tree at all.
  for (int64_t calls : {1, 3, 40}) {
    CPlainDIRBuildCallback cancelling;
    cancelling.CancelAfterCalls(calls);
    EXPECT_EQ(BuildTreeFromBootSector(&dev, 0, &cancelling), nullptr) << calls;
  }
}

TEST(NtfsBootTree, DamagedBootSectorsAndTables) {
  std::vector<uint8_t> image = ReadWholeFile(FixturePath("ntfs") / "ntfs.img");
  // The image is cut to its first 4 MiB; the rest of the volume is gone.
  image.resize(4 * 1024 * 1024);
  {
    MemoryDevice dev(image);
    // The volume's $MFT lies inside the first 4 MiB: a short image still
    // builds what it holds.
    OwnedTree<CFileSystemNode> root(BuildTreeFromBootSector(&dev, 0, nullptr));
    EXPECT_TRUE(root);
  }
  // $MFT's cluster number pointing past the device, with the mirror intact.
  std::vector<uint8_t> moved = ReadWholeFile(FixturePath("ntfs") / "ntfs.img");
  // Bytes 48 to 55 of the boot sector are overwritten, so the build has to fall back to the
  // mirror's record.
  PutLe64(moved, 48, 0x7F7F7F7F7F7F7F7Full);
  {
    MemoryDevice dev(moved);
    OwnedTree<CFileSystemNode> root(BuildTreeFromBootSector(&dev, 0, nullptr));
    EXPECT_TRUE(root) << "the mirror's record";
  }
  // This change comes on top of the moved MFT cluster, and the boot sector is then refused
  // outright.
  moved[13] = 3;  // not a power of two
  {
    MemoryDevice dev(moved);
    EXPECT_EQ(BuildTreeFromBootSector(&dev, 0, nullptr), nullptr);
  }
}

}  // namespace
}  // namespace cr::test

namespace cr::test {
namespace {

// A volume whose $MFT continues in an extension record: record 0's
// attribute list names record 2, which maps the MFT's second half.
TEST(NtfsBootTree, MftContinuedInAnExtensionRecord) {
  // The boot sector gives 512-byte sectors, one sector per cluster, the MFT at cluster 16, the
  // mirror at 1000 and size code 0xF6 (1024 bytes, per the boot sector test). Record n therefore
  // starts at sector 16 + 2n, so record 2 is at sector 20.
  MemoryDevice dev(2048);
  std::vector<uint8_t> boot(512, 0);
  std::memcpy(boot.data() + 3, "NTFS    ", 8);
  PutLe16(boot, 11, 512);
  boot[13] = 1;
  PutLe64(boot, 40, 2047);
  PutLe64(boot, 48, 16);
  PutLe64(boot, 56, 1000);
  boot[64] = 0xF6;
  boot[510] = 0x55;
  boot[511] = 0xAA;
  std::memcpy(dev.Sector(0), boot.data(), 512);
  // An attribute list entry holds the type at 0, a length of 32 at 4, and at 16 the record
  // reference with sequence number 1 in the top 16 bits.
  auto entry = [](uint32_t type, uint64_t record) {
    std::vector<uint8_t> e(32, 0);
    PutLe32(e, 0, type);
    PutLe16(e, 4, 32);
    PutLe64(e, 16, record | (uint64_t(1) << 48));
    return e;
  };
  std::vector<uint8_t> list;
  // Record 0 holds the standard information and the first $DATA piece; the second $DATA piece
  // lives in record 2.
  for (auto [t, r] : {std::pair<uint32_t, uint64_t>{0x10, 0}, {0x80, 0}, {0x80, 2}}) {
    auto e = entry(t, r);
    list.insert(list.end(), e.begin(), e.end());
  }
  // The run list 0x11 08 10 00 has one length byte and one offset byte: 8 clusters at cluster 16,
  // then the end. These 8 sectors hold records 0 to 3, while data_size covers all eight records.
  const auto mft = RecordBuilder()
                       .StandardInformation(0x06)
                       .ResidentAttribute(0x20, list)
                       .FileName(5, u"$MFT", 3)
                       .NonResidentData({0x11, 0x08, 0x10, 0x00}, 8 * 1024)
                       .Build();
  std::memcpy(dev.Sector(16), mft.data(), mft.size());
  // Record 2: VCN 8 on, at LCN 100 (records 4 to 7).
  const auto ext = RecordBuilder().NonResidentData({0x11, 0x08, 0x64, 0x00}, 0, 8).BaseReference(uint64_t(1) << 48).Build();
  std::memcpy(dev.Sector(20), ext.data(), ext.size());
  const auto file = RecordBuilder().StandardInformation(0x20).FileName(5, u"late.txt").ResidentData({'o', 'k'}).Build();
  // Record 6 is the third record of the second run, at 100 + (6 - 4) * 2 = 104.
  std::memcpy(dev.Sector(100 + 4), file.data(), file.size());  // record 6

  const auto located = LocateMft(&dev, 0);
  ASSERT_TRUE(located);
  // The runs from both records are expected joined in VCN order.
  EXPECT_EQ(located->runs, (RunList{{16, 0, 8}, {100, 8, 8}}));
  OwnedTree<CFileSystemNode> root(BuildTreeFromBootSector(&dev, 0, nullptr));
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->GetFirstChild());
  EXPECT_EQ(Name(root->GetFirstChild()), "late.txt");
  EXPECT_EQ(root->GetFirstChild()->GetNextSibling(), nullptr) << "the extension record is no file";
}

}  // namespace
}  // namespace cr::test
