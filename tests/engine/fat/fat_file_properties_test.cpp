/*
 * Checks how raw 32-byte FAT directory entries become file records, and how cluster chains become
 * extent lists. Record packs long-name entries and a closing short entry into one buffer for
 * MakeFatRecord. The tests then compare the record's getters with the expected name, size,
 * attributes, times and state. The run-list tests drive MakeFatDataRunList through a FakeFat link
 * map wrapped in a FatRunListContext. Runs flattens the resulting list into a vector so it can be
 * compared.
 */
#include "engine/fat/fat_file_properties.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/fat/fat_table.h"
#include "tests/engine/fat/fat_test_util.h"

namespace cr {
namespace {

using test::EntrySpec;
using test::FakeFat;
using test::MakeEntry;
using test::MakeLongEntry;

// A null list becomes an empty vector, so a case that expects no list still compares with
// EXPECT_EQ; FromChainOrGuess checks for null separately.
std::vector<Extent> Runs(const CFATDataRunList* list) {
  if (list == nullptr) return {};
  return {list->GetRuns().begin(), list->GetRuns().end()};
}

// Pieces arrive in on-disk order, last piece first; the buffer holds one 32-byte slot per piece
// plus one for the short entry, which sits after all the long ones.
std::unique_ptr<CFATFileProperties> Record(const std::vector<std::u16string>& pieces_last_first,
                                           const EntrySpec& spec) {
  std::vector<uint8_t> bytes(32 * (pieces_last_first.size() + 1));
  for (size_t i = 0; i < pieces_last_first.size(); ++i) {
    // Sequence numbers count down from the piece count, so three pieces get 3, 2, 1 and the piece
    // nearest the short entry gets 1.
    MakeLongEntry(bytes.data() + 32 * i, uint8_t(pieces_last_first.size() - i), pieces_last_first[i]);
  }
  MakeEntry(bytes.data() + 32 * pieces_last_first.size(), spec);
  return MakeFatRecord(bytes.data(), bytes.size());
}

TEST(FatRecord, Names) {
  struct Case {
    const char* what;
    std::vector<std::u16string> pieces;  // stored order: last piece first
    const char* name11;
    std::u16string expected;
  };
  // The expected names show the rules: the pieces are joined in reverse stored order; a long name
  // holding '?' or '/' or empty falls back to the short name; and the 0xE5 deletion byte shows as
  // '#'.
  const Case cases[] = {
      {"three pieces", {u"piece three", u"piece two 2xx", u"piece one 1xx"}, "PIECEO~1TXT",
       u"piece one 1xxpiece two 2xxpiece three"},
      {"question mark", {u"what?.txt"}, "WHAT_~1 TXT", u"WHAT_~1.TXT"},
      {"slash", {u"a/b.txt"}, "A_B~1   TXT", u"A_B~1.TXT"},
      {"empty long name", {u""}, "ABC     TXT", u"ABC.TXT"},
      {"no long name, no extension", {}, "MAKEFILE   ", u"MAKEFILE"},
      {"deleted short name", {}, "\xE5" "BC     TXT", u"#BC.TXT"},
      {"unicode long name", {u"txt", u"Caf\u00e9 \u00dcn\u00efcode."}, "CAF\x90\x9AN~1TXT",
       u"Caf\u00e9 \u00dcn\u00efcode.txt"},
  };
  for (const Case& c : cases) {
    // The spec is the 11-byte short name, attributes 0x20, cluster 5 and size 100; only the name
    // varies between cases.
    auto r = Record(c.pieces, {c.name11, 0x20, 5, 100});
    ASSERT_NE(r, nullptr) << c.what;
    EXPECT_EQ(std::u16string(r->GetName()), c.expected) << c.what;
    // The length is counted in UTF-16 code units, the same units as the expected string.
    EXPECT_EQ(r->GetNameLength(), int32_t(c.expected.size())) << c.what;
  }
  // A lower-case 8.3 name is stored in upper case with the case flags.
  for (auto [flags, expected] : {std::pair<uint8_t, std::u16string>{0x08, u"big.BIN"},
                                 {0x10, u"BIG.bin"}, {0x18, u"big.bin"}, {0x00, u"BIG.BIN"}}) {
    uint8_t e[32];
    MakeEntry(e, {"BIG     BIN", 0x20, 5, 100});
    // Byte 0x0C holds the case flags: 0x08 lowers the base, 0x10 lowers the extension, and 0x18
    // lowers both.
    e[0x0C] = flags;
    EXPECT_EQ(std::u16string(MakeFatRecord(e, 32)->GetName()), expected);
  }
  // No short entry: no record.
  uint8_t lfn[32];
  MakeLongEntry(lfn, 0x41, u"orphan");
  // A long entry with no short entry after it, or an empty buffer, gives no record.
  EXPECT_EQ(MakeFatRecord(lfn, 32), nullptr);
  EXPECT_EQ(MakeFatRecord(lfn, 0), nullptr);
}

TEST(FatRecord, FieldsTimesAndState) {
  // 2021-03-04 05:06:08 written, created 2020-01-02 03:04:06, accessed 2021-03-04.
  uint8_t e[32];
  // Dates pack (year - 1980) << 9 | month << 5 | day, and times pack hour << 11 | minute << 5 |
  // seconds / 2. So 0x28C4 decodes to hour 5, minute 6 and field 4, which is second 8.
  MakeEntry(e, {"README  TXT", 0x21, 0x00030005, 700, 0x5264, 0x28C4});
  // Bytes 0x0E and 0x10 are the creation time and date, packed the same way; the time field 3
  // stands for second 6.
  test::Put16(e + 0x0E, uint16_t((3 << 11) | (4 << 5) | 3));
  test::Put16(e + 0x10, uint16_t((40 << 9) | (1 << 5) | 2));
  auto r = MakeFatRecord(e, 32);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->GetSize(), 700u);
  EXPECT_EQ(r->GetAttributes(), 0x21);
  EXPECT_EQ(r->GetState(), 0);
  EXPECT_EQ(r->GetCheckState(), 0);
  EXPECT_EQ(r->GetRecordMark(), 0);
  EXPECT_EQ(r->GetValidFields(), 0xFF);
  EXPECT_EQ(r->GetDataRunList(), nullptr);
  // t is reused across calls starting from a nonzero value, so the zero results below show the
  // getter wrote 0 rather than leaving an earlier value.
  FileTime t = 1;
  EXPECT_EQ(*r->GetModificationTime(&t), UnixToFileTime(1614834368));  // 2021-03-04 05:06:08
  EXPECT_EQ(*r->GetCreationTime(&t), UnixToFileTime(1577934246));      // 2020-01-02 03:04:06
  EXPECT_EQ(*r->GetAccessTime(&t), UnixToFileTime(1614816000));        // 2021-03-04 00:00:00

  // The date and time fields are zero, and both times come back as 0 instead of the 1980 epoch.
  MakeEntry(e, {"\xE5" "BC     TXT", 0x20, 5, 10, 0, 0});
  r = MakeFatRecord(e, 32);
  EXPECT_EQ(r->GetState(), kStateDeleted);
  EXPECT_EQ(*r->GetCreationTime(&t), 0u);
  EXPECT_EQ(*r->GetModificationTime(&t), 0u);
  // An impossible date gives 0 rather than a wrong time.
  MakeEntry(e, {"ABC     TXT", 0x20, 5, 10, uint16_t((41 << 9) | (2 << 5) | 31), 0});
  // The date fields say month 2, day 31.
  r = MakeFatRecord(e, 32);
  EXPECT_EQ(*r->GetModificationTime(&t), 0u);
}

// CopyFatRecord takes every scalar field, even state, check state, mark and both clusters. It
// empties the destination's name, even one set before, and leaves it with no extent list.
TEST(FatRecord, CopyFatRecordLeavesNameAndExtentsEmpty) {
  CFATFileProperties src;
  src.SetName(u"IMG_0001.JPG");
  src.SetSize(12345);
  src.SetAttributes(0x20);
  src.SetCreationTime(11);
  src.SetModificationTime(22);
  src.SetAccessTime(33);
  src.SetState(kStateDeleted);
  src.SetCheckState(2);
  src.SetRecordMark(7);
  src.SetOwnCluster(100);
  src.SetParentCluster(5);
  src.SetDataRunList(MakeSingleExtentList(1000, 12345, 200, 4));
  CFATFileProperties copy;
  copy.SetName(u"old");
  copy.CopyFatRecord(src);
  EXPECT_EQ(copy.GetNameLength(), 0);
  EXPECT_EQ(std::u16string(copy.GetName()), u"");
  EXPECT_EQ(copy.GetDataRunList(), nullptr);
  EXPECT_EQ(copy.GetSize(), 12345u);
  EXPECT_EQ(copy.GetAttributes(), 0x20);
  EXPECT_EQ(copy.CreationTime(), 11u);
  EXPECT_EQ(copy.ModificationTime(), 22u);
  EXPECT_EQ(copy.AccessTime(), 33u);
  EXPECT_EQ(copy.GetState(), kStateDeleted);
  EXPECT_EQ(copy.GetCheckState(), 2);
  EXPECT_EQ(copy.GetRecordMark(), 7);
  EXPECT_EQ(copy.GetOwnCluster(), 100u);
  EXPECT_EQ(copy.GetParentCluster(), 5u);
}

// For (1000, 12345, 200, 4) the start is (1000 - 200) / 4 = 200, and the length is 12345 bytes
// over 2048-byte clusters rounded up, 7. A first argument below the third, or a cluster size of 0,
// gives no list.
TEST(FatRecord, SingleExtentList) {
  EXPECT_EQ(Runs(MakeSingleExtentList(1000, 12345, 200, 4).get()),
            (std::vector<Extent>{{200, 7}}));
  EXPECT_EQ(Runs(MakeSingleExtentList(200, 2048, 200, 4).get()), (std::vector<Extent>{{0, 1}}));
  EXPECT_EQ(MakeSingleExtentList(100, 10, 200, 4), nullptr);
  EXPECT_EQ(MakeSingleExtentList(300, 10, 200, 0), nullptr);
}

// One chain case: links maps a cluster to its FAT entry, spc is sectors per cluster, first is the
// starting cluster, and size is the file size in bytes. Expected extents are cluster indices
// counted from cluster 2.
struct RunCase {
  const char* what;
  std::vector<std::pair<uint32_t, uint32_t>> links;
  uint32_t spc;
  uint64_t total_sectors;
  uint32_t first;
  uint64_t size;
  bool deleted;
  std::vector<Extent> expected;  // empty: no list
};

TEST(FatRunList, FromChainOrGuess) {
  // In the first case 10000 bytes over 2048-byte clusters need 5 clusters, but the chain 5, 6, 9
  // gives 3. The last extent (9, index 7) is widened from 1 to 3. With the loop 5, 6, 5 and 100000
  // bytes, 196 clusters are needed, so extent 3 grows to 196. For the deleted files, cluster 12,
  // whose entry is an end mark, is skipped: 10, 11, then 13 to 20 fill the 10 clusters.
  const RunCase cases[] = {
      {"chain with a jump; last extent widened", {{5, 6}, {6, 9}, {9, kFatEndOfChain}}, 4, 100000, 5,
       10000, false, {{3, 2}, {7, 3}}},
      {"chain cut to the size", {{5, 6}, {6, 7}, {7, 8}, {8, kFatEndOfChain}}, 4, 100000, 5, 4000,
       false, {{3, 2}}},
      {"no FAT: contiguous", {}, 1, 100000, 10, 5000, false, {{8, 10}}},
      {"FAT16 FFFF end", {{10, 11}, {11, kFatEndMarkAll}}, 1, 100000, 10, 1024, false, {{8, 2}}},
      {"chain stops at size over jumps", {{2, 7}, {7, 3}, {3, kFatEndOfChain}}, 1, 100000, 2, 1024,
       false, {{0, 1}, {5, 1}}},
      {"loop ends the list there", {{5, 6}, {6, 5}}, 1, 100000, 5, 100000, false, {{3, 196}}},
      {"loop to an earlier extent", {{5, 9}, {9, 10}, {10, 5}}, 1, 100000, 5, 4096, false,
       {{3, 1}, {7, 7}}},
      {"extent beyond the partition", {{5, 6}, {6, 0xFFF7}}, 1, 1000, 5, 4096, false, {}},
      {"last extent beyond the partition", {}, 1, 100, 90, 20000, false, {}},
      {"deleted: skips FFF-marked clusters", {{12, kFatEndMarkAll}}, 1, 100000, 10, 5000, true,
       {{8, 2}, {11, 8}}},
      {"deleted: other chains are taken", {{11, 12}, {12, kFatEndOfChain}}, 1, 100000, 10, 1536,
       true, {{8, 3}}},
      {"deleted: stops at the partition end", {}, 1, 12, 10, 100000, true, {{8, 4}}},
      {"deleted: nothing left in the partition", {}, 1, 8, 10, 1000, true, {}},
      {"no cluster", {}, 1, 100000, 0, 1000, false, {}},
      {"cluster 1", {}, 1, 100000, 1, 1000, true, {}},
      {"size 0", {}, 1, 100000, 5, 0, false, {}},
  };
  for (const RunCase& c : cases) {
    FakeFat fat;
    for (auto [a, b] : c.links) fat.links[a] = b;
    // The fourth field is the used-cluster bitmap; no bitmap is kept here.
    FatRunListContext ctx{&fat, c.spc, c.total_sectors, nullptr};
    auto list = MakeFatDataRunList(ctx, c.first, c.size, c.deleted);
    EXPECT_EQ(Runs(list.get()), c.expected) << c.what;
    if (c.expected.empty()) {
      // An empty expectation also demands a null list, not a list with no runs.
      EXPECT_EQ(list, nullptr) << c.what;
    }
  }
}

// The bitmap index is the cluster minus 2, so clusters 5, 6 and 9 set indices 3, 4 and 7. The
// deleted file's call leaves its bitmap all false.
TEST(FatRunList, UsedClustersMarkedForLiveFilesOnly) {
  FakeFat fat;
  fat.links = {{5, 6}, {6, 9}, {9, kFatEndOfChain}};
  std::vector<bool> used(9, false);
  FatRunListContext ctx{&fat, 1, 100000, &used};
  ASSERT_NE(MakeFatDataRunList(ctx, 5, 1536, false), nullptr);
  // Clusters 5, 6 and 9: bits 3, 4 and 7 (bit 7 is the last one there is).
  EXPECT_EQ(used, (std::vector<bool>{false, false, false, true, true, false, false, true, false}));
  std::vector<bool> none(20, false);
  ctx.used_clusters = &none;
  ASSERT_NE(MakeFatDataRunList(ctx, 2, 2000, true), nullptr);
  EXPECT_EQ(none, std::vector<bool>(20, false));
}

// A chain that runs through every cluster of a large volume and then loops
// ends after at most the volume's cluster count.
TEST(FatRunList, LongLoopingChainIsBounded) {
  FakeFat fat;
  const uint32_t clusters = 200000;
  // The chain visits 2, 4, ..., 200000 and then returns to 2: 100000 clusters, each its own extent
  // because of the one-cluster gaps.
  for (uint32_t c = 2; c < clusters; c += 2) fat.links[c] = c + 2;  // every other cluster
  fat.links[clusters] = 2;
  FatRunListContext ctx{&fat, 1, clusters + 10, nullptr};
  // The size asks for 100001 clusters, one more than the chain holds, so the last extent (index
  // 199998) is widened to 2. The loop back to 2 ends the walk rather than revisiting clusters.
  auto list = MakeFatDataRunList(ctx, 2, uint64_t(clusters / 2) * 512 + 512, false);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->GetRunCount(), clusters / 2);
  EXPECT_EQ(list->GetRuns().back(), (Extent{clusters - 2, 2}));
}

}  // namespace
}  // namespace cr
