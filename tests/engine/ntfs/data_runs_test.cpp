// Data runs, cluster-size estimates, MFT record positions, extension records,
// attribute values and the cluster-use map.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <set>

#include "engine/model/file_node.h"
#include "engine/ntfs/data_runs.h"
#include "engine/ntfs/ntfs_file_properties.h"
#include "tests/common/memory_device.h"
#include "tests/engine/ntfs/ntfs_test_util.h"

namespace cr::test {
namespace {

// VCNs start at base. DecodeRunList's return value is ignored here, so each case compares only the
// runs produced before the list stops.
RunList Decode(const std::vector<uint8_t>& bytes, uint64_t base = 0) {
  RunList runs;
  DecodeRunList(bytes.data(), bytes.size(), base, &runs);
  return runs;
}

// Each run is {lcn, vcn, length}. In "one run", the header 21h gives a 1-byte length of 18h and a
// 2-byte LCN, read little-endian as 5634h. In the sparse case the 01h header has no LCN field,
// which gives -1, and the next delta of 5 counts from the last real LCN: 10h + 5 = 15h.
TEST(NtfsRunList, DecodesTheRunsAsStored) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    RunList runs;
  };
  const Case cases[] = {
      {"one run", {0x21, 0x18, 0x34, 0x56, 0x00}, {{0x5634, 0, 0x18}}},
      {"a second run relative to the first", {0x11, 0x30, 0x60, 0x21, 0x10, 0x00, 0x01, 0x00},
       {{0x60, 0, 0x30}, {0x160, 0x30, 0x10}}},
      {"a sparse run keeps the LCN", {0x11, 0x04, 0x10, 0x01, 0x08, 0x11, 0x02, 0x05, 0x00},
       {{0x10, 0, 4}, {-1, 4, 8}, {0x15, 12, 2}}},
      {"800000h is -8388608", {0x41, 0x01, 0x00, 0x00, 0x90, 0x00, 0x31, 0x01, 0x00, 0x00, 0x80, 0x00},
       {{0x900000, 0, 1}, {0x100000, 1, 1}}},
      {"FFFFFFh is -1", {0x11, 0x01, 0x10, 0x31, 0x01, 0xFF, 0xFF, 0xFF, 0x00}, {{0x10, 0, 1}, {0x0F, 1, 1}}},
      {"a field wider than 8 bytes ends the list", {0x11, 0x01, 0x10, 0x91, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00},
       {{0x10, 0, 1}}},
      {"a run that leaves the bytes ends the list", {0x11, 0x01, 0x10, 0x44, 0x01}, {{0x10, 0, 1}}},
      {"a delta below cluster 0 gives an unplaceable run, not a sparse one", {0x11, 0x04, 0xF0, 0x00},
       {{kUnplaceableLcn, 0, 4}}},
      {"a delta that lands on -1 is no sparse run either", {0x11, 0x04, 0x10, 0x11, 0x02, 0xEF, 0x00},
       {{0x10, 0, 4}, {kUnplaceableLcn, 4, 2}}},
      {"the next delta counts from the true negative LCN",
       {0x11, 0x01, 0x10, 0x11, 0x01, 0xE0, 0x11, 0x01, 0x20, 0x00},
       {{0x10, 0, 1}, {kUnplaceableLcn, 1, 1}, {0x10, 2, 1}}},
      {"an LCN that would overflow ends the list",
       {0x81, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x11, 0x01, 0x01, 0x00},
       {{INT64_MAX, 0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Decode(c.bytes), c.runs);
  }
  // A base of 100 only moves the first VCN.
  EXPECT_EQ(Decode({0x21, 0x18, 0x34, 0x56, 0x00}, 100).front().vcn, 100u);
}

// Sparse runs (no LCN field) are holes; runs whose LCN field leads below
// cluster 0 are pieces whose place is lost. The extent list keeps them apart.
TEST(NtfsRunList, SparseAndUnplaceableRunsGiveDifferentExtents) {
  // The runs decode as {10h,0,2}, a sparse {-1,2,3} and an unplaceable {?,5,1}.
  // MakeNonResidentRunList gives the last two different extent starts.
  const RunList runs = Decode({0x11, 0x02, 0x10, 0x01, 0x03, 0x11, 0x01, 0xE0, 0x00});
  std::unique_ptr<IDataRunList> list(MakeNonResidentRunList(runs));
  ASSERT_TRUE(list);
  const std::deque<Extent> expected = {{0x10, 2}, {kSparseExtentStart, 3}, {kUnplaceableExtentStart, 1}};
  EXPECT_EQ(list->GetRuns(), expected);
  // VCN 5 falls in the unplaceable run and maps to -1.
  EXPECT_EQ(VcnToLcn(runs, 5), -1);
}

// The $MFT's run list cut to what its $DATA holds: a run naming clusters an
// earlier run named ends the list, and clusters past the data size go.
TEST(NtfsMftRuns, RepeatedOrOversizedListsAreCut) {
  // cut records whether LimitMftRuns dropped or shortened anything. A data_size of 0 sets no size
  // limit.
  struct Case {
    const char* what;
    RunList runs;
    uint64_t data_size;
    uint32_t spc;
    RunList expected;
    bool cut;
  };
  // With 8 sectors per cluster, a cluster holds 4096 bytes. For example, 10 × 4096 + 1 bytes needs
  // 11 clusters, so the second run keeps 3 of its 8. A size of exactly 8 × 4096 drops the second
  // run entirely.
  const Case cases[] = {
      {"a sound list stays", {{16, 0, 8}, {100, 8, 8}}, 16 * 4096, 8, {{16, 0, 8}, {100, 8, 8}}, false},
      {"the same clusters again end the list", {{16, 0, 8}, {16, 8, 8}, {16, 16, 8}}, 0, 8, {{16, 0, 8}}, true},
      {"a run reaching into an earlier one", {{16, 0, 8}, {100, 8, 8}, {10, 16, 7}}, 0, 8,
       {{16, 0, 8}, {100, 8, 8}}, true},
      {"a run inside an earlier one", {{16, 0, 8}, {18, 8, 2}}, 0, 8, {{16, 0, 8}}, true},
      {"a run just before an earlier one stays", {{16, 0, 8}, {8, 8, 8}}, 0, 8, {{16, 0, 8}, {8, 8, 8}}, false},
      {"sparse and unplaceable runs name no clusters", {{16, 0, 8}, {-1, 8, 8}, {kUnplaceableLcn, 16, 8}, {24, 24, 8}},
       0, 8, {{16, 0, 8}, {-1, 8, 8}, {kUnplaceableLcn, 16, 8}, {24, 24, 8}}, false},
      {"clusters past the data size go", {{16, 0, 8}, {100, 8, 8}}, 10 * 4096 + 1, 8, {{16, 0, 8}, {100, 8, 3}}, true},
      {"a run wholly past the data size goes", {{16, 0, 8}, {100, 8, 8}}, 8 * 4096, 8, {{16, 0, 8}}, true},
      {"no data size, no size limit", {{16, 0, 8}, {100, 8, 1000000}}, 0, 8, {{16, 0, 8}, {100, 8, 1000000}}, false},
      {"a huge run is cut without overflow", {{16, 0, ~0ull}}, 4096, 8, {{16, 0, 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunList runs = c.runs;
    EXPECT_EQ(LimitMftRuns(&runs, c.data_size, c.spc), c.cut);
    EXPECT_EQ(runs, c.expected);
  }
}

TEST(NtfsRunList, ValidityLimitsFieldsToFourBytesAndNeedsTheTerminator) {
  struct Case {
    std::vector<uint8_t> bytes;
    size_t available;
    bool ok;
  };
  // A list is valid only if its 00h terminator lies within available bytes and no length or LCN
  // field is wider than 4 bytes. The 51h, 15h and 80h headers each ask for a wider field and fail,
  // while 44h passes.
  const Case cases[] = {
      {{0x21, 0x18, 0x34, 0x56, 0x00}, 5, true},
      {{0x21, 0x18, 0x34, 0x56, 0x00}, 4, false},  // the 00h at the limit
      {{0x51, 1, 1, 2, 3, 4, 5, 0}, 8, false},
      {{0x15, 1, 2, 3, 4, 5, 1, 0}, 8, false},
      {{0x44, 1, 2, 3, 4, 1, 2, 3, 4, 0}, 10, true},
      {{0x80, 0}, 2, false},
      {{0x00}, 1, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidRunList(c.bytes.data(), c.available), c.ok);
  // The lengths of the two runs are 30h and 10h, which sum to 40h.
  EXPECT_EQ(SumRunLengths(std::vector<uint8_t>{0x11, 0x30, 0x60, 0x21, 0x10, 0x00, 0x01, 0x00}.data(), 8), 0x40);
}

TEST(NtfsEstimate, SectorsPerClusterFromSizeAndClusters) {
  struct Case {
    uint64_t bytes;
    int64_t clusters;
    uint32_t expected;
  };
  // The estimate is the bytes per cluster over 512, rounded up to a power of two. For example,
  // 409600 / 100 = 4096 gives 8, 3 sectors give 4, and 65 sectors give 128. Anything above 128
  // sectors, zero bytes, or a cluster count of 0 or less gives 0.
  for (const Case& c : {Case{409600, 100, 8}, Case{300, 1, 1}, Case{3 * 512, 1, 4}, Case{65 * 512, 1, 128},
                        Case{128 * 512, 1, 128}, Case{129 * 512, 1, 0}, Case{0, 10, 0}, Case{4096, 0, 0},
                        Case{4096, -1, 0}}) {
    EXPECT_EQ(EstimateSectorsPerCluster(c.bytes, c.clusters), c.expected) << c.bytes << "/" << c.clusters;
  }
}

TEST(NtfsMftPosition, RecordsAndVcnLookups) {
  const RunList mft = {{100, 0, 4}, {300, 4, 4}};
  // The arguments are the record number, the runs, the partition start, sectors per cluster and
  // sectors per record. Record 0 is at LCN 100 × 8 = 800. Record 5 is 10 sectors in, which is VCN
  // 1 plus 2 sectors, so 808 + 2. Record 16 is 32 sectors in, which is VCN 4 and so the run at LCN
  // 300, giving 2400.
  EXPECT_EQ(MftRecordSector(0, mft, 2048, 8, 2), 2048u + 800);
  EXPECT_EQ(MftRecordSector(5, mft, 2048, 8, 2), 2048u + 808 + 2);
  EXPECT_EQ(MftRecordSector(16, mft, 2048, 8, 2), 2048u + 2400);
  // Record 32 needs VCN 8, which is past both runs. A record number of ~0 must not overflow into a
  // valid sector.
  EXPECT_EQ(MftRecordSector(32, mft, 2048, 8, 2), kNoSector);
  EXPECT_EQ(MftRecordSector(~0ull, mft, 0, 8, 2), kNoSector);
  EXPECT_EQ(VcnToLcn({{-1, 0, 4}}, 1), -1);
  // Cluster INT64_MAX times 8 sectors would overflow, so the answer is kNoSector.
  EXPECT_EQ(ClusterSector(INT64_MAX, 1, 8), kNoSector);
}

TEST(NtfsExtensionRecords, ListedRecordsOnceWithoutTheBaseOrUnplaceableOnes) {
  // An attribute list naming record 0 (the base itself), 7 twice, 9 and a
  // record the MFT's runs cannot place.
  auto entry = [](uint32_t type, uint64_t record) {
    std::vector<uint8_t> e(32, 0);
    PutLe32(e, 0, type);
    PutLe16(e, 4, 32);
    // Each entry has its type at offset 0, a length of 32 at offset 4, and at offset 16 the record
    // number with a sequence number of 1 in the top 16 bits.
    PutLe64(e, 16, record | (uint64_t(1) << 48));
    return e;
  };
  std::vector<uint8_t> list;
  for (auto [t, r] : {std::pair<uint32_t, uint64_t>{0x10, 0}, {0x30, 7}, {0x80, 7}, {0x80, 9}, {0x80, 900}}) {
    auto e = entry(t, r);
    list.insert(list.end(), e.begin(), e.end());
  }
  const std::vector<uint8_t> base = RecordBuilder().ResidentAttribute(0x20, list).FileName(5, u"x").Build();
  const RunList mft = {{10, 0, 8}};  // records 0..31 with 8-sector clusters
  const uint64_t base_sector = 80;
  const auto sectors = ResolveExtensionRecords(base.data(), base.size(), 0, 8, 2, mft, nullptr, base_sector);
  // Record 0 is the base and is skipped. Record 7 is given once, at 80 + 7 × 2 = 94, and record 9
  // at 98. Record 900 lies past the 32 records the runs hold.
  EXPECT_EQ(sectors, (std::vector<uint64_t>{80 + 14, 80 + 18}));
  // An entry shorter than 24 bytes ends the list.
  PutLe16(list, 32 + 4, 8);
  const std::vector<uint8_t> cut = RecordBuilder().ResidentAttribute(0x20, list).FileName(5, u"x").Build();
  EXPECT_EQ(ResolveExtensionRecords(cut.data(), cut.size(), 0, 8, 2, mft, nullptr, base_sector).size(), 0u);
}

// A 256 KiB non-resident $ATTRIBUTE_LIST: the entries looked at, the records
// one file gets and those one build hands out are all bounded; a list that
// names one record over and over gives it once.
TEST(NtfsExtensionRecords, HugeListsAreBounded) {
  struct Case {
    const char* what;
    uint32_t distinct;  // records named, each once in turn
    size_t expected;
  };
  const Case cases[] = {
      {"one record named 8000 times", 1, 1},
      {"a few records named over and over", 3, 3},
      {"more distinct records than a file gets", 8000, kMaxExtensionRecordsPerFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The list's clusters at sector 64 (1-sector clusters), the $MFT's at 4096
    // (records 0 .. 8191).
    const uint64_t list_bytes = kMaxAttributeListBytes;
    // The device has room for the list from sector 64 and for the MFT's 16,384 sectors from 4096,
    // which at 2 sectors per record is records 0 to 8191.
    MemoryDevice dev(4096 + 2 * 8192);
    std::vector<uint8_t> list;
    // 32-byte entries are added until the list reaches kMaxAttributeListBytes. Record 10 + i %
    // distinct makes each record repeat every distinct entries.
    for (uint32_t i = 0; list.size() + 32 <= list_bytes; ++i) {
      std::vector<uint8_t> e(32, 0);
      PutLe32(e, 0, 0x80);
      PutLe16(e, 4, 32);
      PutLe64(e, 16, 10 + i % c.distinct);
      list.insert(list.end(), e.begin(), e.end());
    }
    std::memcpy(dev.Sector(64), list.data(), list.size());
    // 512 clusters at LCN 64: header 22h, length 0200h, offset 40h.
    const std::vector<uint8_t> base = RecordBuilder()
                                          .NonResidentData({0x22, 0x00, 0x02, 0x40, 0x00, 0x00}, list.size(), 0, 0,
                                                           u"", 0x20)
                                          .FileName(5, u"x")
                                          .Build();
    const RunList mft = {{4096, 0, 2 * 8192}};
    // The device is passed so the non-resident list is read from sectors 64 onward, with 1-sector
    // clusters and 2-sector records.
    const auto sectors = ResolveExtensionRecords(base.data(), base.size(), 0, 1, 2, mft, &dev, 2);
    EXPECT_EQ(sectors.size(), c.expected);
    // Putting the sectors into a set checks that no record is handed out twice.
    EXPECT_EQ(std::set<uint64_t>(sectors.begin(), sectors.end()).size(), sectors.size());
    // A budget: what it has left is all a file gets, and a spent one gives
    // nothing without reading the list.
    ExtensionBudget budget;
    // A budget with one record left lets one through and drops to 0. The next call then returns
    // nothing without touching dev.
    budget.left = 1;
    EXPECT_EQ(ResolveExtensionRecords(base.data(), base.size(), 0, 1, 2, mft, &dev, 2, &budget).size(), 1u);
    EXPECT_EQ(budget.left, 0u);
    const uint64_t reads = dev.reads;
    EXPECT_TRUE(ResolveExtensionRecords(base.data(), base.size(), 0, 1, 2, mft, &dev, 2, &budget).empty());
    EXPECT_EQ(dev.reads, reads) << "a spent budget reads no list";
  }
}

TEST(NtfsAttributeSet, AttributesOfExtensionRecordsAreFound) {
  MemoryDevice dev(64);
  const std::vector<uint8_t> ext =
      RecordBuilder().NonResidentData({0x11, 0x02, 0x20, 0x00}, 8000).BaseReference(16).Build();
  std::memcpy(dev.Sector(20), ext.data(), ext.size());
  const std::vector<uint8_t> base = RecordBuilder().StandardInformation(0).FileName(5, u"big.bin").Build();
  const std::vector<uint64_t> slots = {kNoSector, 20};
  RecordAttributeSet set;
  // slots lists the sectors of extension records. The kNoSector entry is passed over, and the
  // record at sector 20 carries the 80h attribute with a base reference of 16.
  ASSERT_TRUE(set.Open(base.data(), base.size(), 4, &dev, &slots));
  size_t offset = 0;
  uint64_t sector = 0;
  // The offset and sector outputs name where the attribute was found, here in the extension record
  // at sector 20.
  const NtfsAttribute data = set.GetAttribute(0x80, 0, &offset, &sector);
  ASSERT_TRUE(data);
  EXPECT_EQ(sector, 20u);
  EXPECT_EQ(data.DataSize(), 8000u);
  EXPECT_FALSE(set.GetAttribute(0x80, 1));
  // A slot holding a base record (no base reference) lends nothing.
  const std::vector<uint8_t> other = RecordBuilder().NonResidentData({0x11, 0x05, 0x30, 0x00}, 9000).Build();
  std::memcpy(dev.Sector(30), other.data(), other.size());
  const std::vector<uint64_t> to_base = {30};
  RecordAttributeSet wrong;
  ASSERT_TRUE(wrong.Open(base.data(), base.size(), 4, &dev, &to_base));
  EXPECT_FALSE(wrong.GetAttribute(0x80, 0));
  uint64_t parent = 0;
  // The properties take their size and run list from the attribute found in the extension record.
  // The run header 11h with length 2 and LCN 20h gives the extent {20h, 2}.
  std::unique_ptr<CNTFSFileProperties> p(BuildNtfsFileProperties(4, set, &parent));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->GetSize(), 8000u);
  ASSERT_TRUE(p->GetDataRunList());
  EXPECT_EQ(p->GetDataRunList()->GetRuns().front(), (Extent{0x20, 2}));
}

TEST(NtfsNonResidentValue, SparseAndUnreadableRunsAreZeros) {
  MemoryDevice dev(32);
  FillPattern(dev);
  // Runs: 1 cluster at LCN 2, a sparse cluster, 1 cluster far past the end.
  const std::vector<uint8_t> rec =
      RecordBuilder().NonResidentData({0x11, 0x01, 0x02, 0x01, 0x01, 0x31, 0x01, 0x00, 0x00, 0x40, 0x00}, 1536, 0, 0,
                                      u"", 0x100)
          .Build();
  std::vector<uint8_t> copy = rec;
  // The attribute is looked up in a copy with the fixups applied, leaving rec as built.
  ApplyFixups(copy.data(), copy.size());
  const NtfsAttribute a = FindAttribute(copy.data(), copy.size(), 0x100, 0);
  ASSERT_TRUE(a);
  std::vector<uint8_t> out(1536, 0xCC);
  size_t bytes = 0;
  // The arguments 4 and 1 are the partition start and sectors per cluster, so the run at LCN 2 is
  // read from sector 6. The sparse cluster and the run far past the device give 1024 zero bytes.
  ASSERT_TRUE(ReadNonResidentValue(a, &dev, 4, 1, out.data(), out.size(), &bytes));
  EXPECT_EQ(bytes, 1536u);
  EXPECT_EQ(PatternSectorNumber(out.data()), 6u);
  EXPECT_EQ(std::count(out.begin() + 512, out.end(), 0), 1024);
  // A run that would pass the capacity is not read.
  std::vector<uint8_t> small(100, 0xCC);
  ASSERT_TRUE(ReadNonResidentValue(a, &dev, 4, 1, small.data(), small.size(), &bytes));
  EXPECT_EQ(bytes, 100u);
  EXPECT_EQ(std::count(small.begin(), small.end(), 0), 100);
}

TEST(NtfsClusterMap, MarksFilesRecordsAndClipsToTheMap) {
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(MakeNamedFolder(u"1 NTFS", 0)));
  root->SetClusterGeometry(1000, 8);
  // Each file gets attribute 20h, a size, a run list and the sector of its own record, and is
  // appended under the root.
  auto add = [&](IDataRunList* runs, uint64_t size, uint64_t record_sector) {
    auto* p = MakeNamedFolder(u"f", 0);
    p->SetAttributes(0x20);
    p->SetSize(size);
    p->SetDataRunList(runs);
    p->SetRecordSector(record_sector);
    root->AppendChild(new CFileNode(p));
  };
  // 2 clusters of data at 10, a sparse gap of a
  // billion clusters, then clusters that lie beyond the map.
  add(MakeNonResidentRunList({{10, 0, 2}, {-1, 2, 1000000000}, {90, 1000000002, 50}}),
      uint64_t(2) * 4096 + uint64_t(1000000000) * 4096 + 4096 * 20, 1000 + 8 * 40);
  // This list's single extent is the record's own sector, 1000 + 8 × 50 + 7, which lies in cluster
  // 50.
  auto* resident = new CResidentNTFSDataRunList(200);
  resident->AppendExtent(1000 + 8 * 50 + 7, 1);
  add(resident, 10, 1000 + 8 * 50 + 7);
  std::vector<bool> bits;
  // The map covers 100 clusters. The first file's run at cluster 90 is marked only up to 99, its
  // record marks cluster 40, and the billion-cluster sparse gap marks nothing.
  auto map = BuildClusterUseBitMap(root.get(), &bits, 100);
  ASSERT_TRUE(map);
  EXPECT_TRUE(bits[10] && bits[11]);
  EXPECT_FALSE(bits[12]);
  EXPECT_TRUE(bits[90] && bits[99]);
  EXPECT_TRUE(bits[40] && bits[50]);
  // Sectors before the origin at 1000 and past cluster 99 are reported used. Cluster 12, at sector
  // 1096, is free.
  EXPECT_TRUE(map->IsClusterUsed(999));            // before the partition
  EXPECT_TRUE(map->IsClusterUsed(1000 + 8 * 100));  // past the map
  EXPECT_FALSE(map->IsClusterUsed(1000 + 8 * 12));
}

}  // namespace
}  // namespace cr::test
