/*
 * Checks the record-level model types on their own, without a tree. IDataRunList merges runs as
 * they are appended and hands them out through a FirstRun/NextRun cursor. CMyFileProperties builds
 * the root record, caps the name and keeps the record mark. The state and attribute filters read
 * one shared flags word and each first checks its own valid bit. CClusterUseBitMap maps sector
 * numbers to cluster bits. Most tests are table-driven, and each row builds fresh objects.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/model/cluster_use.h"
#include "engine/model/data_run_list.h"
#include "engine/model/file_filter.h"
#include "engine/model/file_properties.h"

namespace cr {
namespace {

struct AppendCase {
  const char* what;
  std::vector<Extent> appended;
  std::vector<Extent> expected;
};

// Copies each extent in cursor order. It leaves the cursor at the end, which the IsAtEnd check
// after each case relies on.
std::vector<Extent> Runs(IDataRunList& list) {
  std::vector<Extent> out;
  for (Extent* e = list.FirstRun(); e != nullptr; e = list.NextRun()) {
    out.push_back(*e);
  }
  return out;
}

// A new extent is merged only when it starts exactly where the last one ends and neither is sparse
// (start -1). For example, 5+3 = 8 merges {8,2} into {5,5}, while {9,2} leaves a gap. A {7,0}
// extent ends at 7, so {7,3} absorbs it.
TEST(DataRunList, AppendRunMergesContiguousExtents) {
  const std::vector<AppendCase> cases = {
      {"contiguous", {{5, 3}, {8, 2}}, {{5, 5}}},
      {"gap of one", {{5, 3}, {9, 2}}, {{5, 3}, {9, 2}}},
      {"cluster by cluster", {{10, 1}, {11, 1}, {12, 1}, {14, 1}, {15, 1}},
       {{10, 3}, {14, 2}}},
      {"backwards is not merged", {{10, 2}, {8, 2}}, {{10, 2}, {8, 2}}},
      {"sparse never absorbs the next", {{-1, 6}, {5, 2}}, {{-1, 6}, {5, 2}}},
      {"sparse after sparse stays apart", {{-1, 2}, {-1, 3}}, {{-1, 2}, {-1, 3}}},
      {"a run after sparse merges with its successor",
       {{-1, 4}, {20, 1}, {21, 1}}, {{-1, 4}, {20, 2}}},
      {"zero-length extent then its start", {{7, 0}, {7, 3}}, {{7, 3}}},
      {"start zero", {{0, 1}, {1, 1}}, {{0, 2}}},
  };
  for (const auto& c : cases) {
    IDataRunList list;
    for (const Extent& e : c.appended) list.AppendRun(e.start, e.length);
    EXPECT_EQ(Runs(list), c.expected) << c.what;
    // The run count must match the merged list, not the number of appends; for example, five
    // appends give 2 runs in the cluster-by-cluster case.
    EXPECT_EQ(list.GetRunCount(), c.expected.size()) << c.what;
    EXPECT_TRUE(list.IsAtEnd()) << c.what;
  }
}

TEST(DataRunList, CursorWalksAndStopsAtTheEnd) {
  IDataRunList list;
  // On an empty list, FirstRun and NextRun both give null, IsAtEnd is true, and the resident
  // queries answer 0.
  EXPECT_EQ(list.FirstRun(), nullptr);
  EXPECT_TRUE(list.IsAtEnd());
  EXPECT_EQ(list.NextRun(), nullptr);
  EXPECT_EQ(list.IsResident(), 0);
  EXPECT_EQ(list.GetResidentData(), 0);

  list.AppendRun(1, 1);
  list.AppendRun(5, 1);
  Extent* first = list.FirstRun();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(list.IsAtEnd());
  // Appending keeps earlier pointers valid and the cursor where it is.
  for (int i = 0; i < 1000; ++i) list.AppendRun(100 + 2 * i, 1);
  EXPECT_EQ(first->start, 1);
  Extent* second = list.NextRun();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->start, 5);
  int rest = 0;
  while (list.NextRun() != nullptr) ++rest;
  // The 1000 counted here come after the second run; the cursor had not moved when the appends
  // were made.
  EXPECT_EQ(rest, 1000);
  EXPECT_TRUE(list.IsAtEnd());
  EXPECT_EQ(list.NextRun(), nullptr);  // stays at the end
  // FirstRun rewinds the cursor and returns the same address it gave before the 1000 appends.
  EXPECT_EQ(list.FirstRun(), first);   // and can start over
}

TEST(MyFileProperties, RootRecordAndFieldBlock) {
  // MakeRoot gives a folder record named "Root" with no valid fields, no state and no run list.
  std::unique_ptr<CMyFileProperties> root(CMyFileProperties::MakeRoot());
  EXPECT_EQ(std::u16string(root->GetName()), u"Root");
  EXPECT_EQ(root->GetNameLength(), 4);
  EXPECT_EQ(root->GetAttributes(), kAttrFolder);
  EXPECT_TRUE(root->IsFolder());
  EXPECT_EQ(root->GetSize(), 0u);
  EXPECT_EQ(root->GetValidFields(), 0);
  EXPECT_EQ(root->GetState(), 0);
  EXPECT_EQ(root->GetDataRunList(), nullptr);
  // t is seeded with 5. GetCreationTime writes into the caller's slot and returns that same
  // pointer, so t becomes 0.
  FileTime t = 5;
  EXPECT_EQ(root->GetCreationTime(&t), &t);
  EXPECT_EQ(t, 0u);

  MyFileFields f;
  // A 300-character name is cut to kMyFileNameMax characters and NUL-terminated at that index.
  f.name = std::u16string(300, u'n');
  f.size = 1ULL << 40;
  f.attributes = kAttrReadOnly | kAttrHidden;
  f.creation_time = 1;
  f.modification_time = 2;
  f.access_time = 3;
  f.state = 0x0110;  // only the low byte is answered
  f.check_state = kChecked;
  f.record_mark = 7;
  f.valid_fields = kValidAllFileSystem;
  CMyFileProperties r(f);
  // Both the length and the view reflect the cut name, not the 300 characters supplied.
  EXPECT_EQ(r.GetNameLength(), kMyFileNameMax);
  EXPECT_EQ(r.GetNameView(), std::u16string(kMyFileNameMax, u'n'));
  EXPECT_EQ(r.GetName()[kMyFileNameMax], u'\0');
  EXPECT_EQ(r.GetSize(), 1ULL << 40);
  EXPECT_EQ(*r.GetModificationTime(&t), 2u);
  EXPECT_EQ(*r.GetAccessTime(&t), 3u);
  EXPECT_EQ(r.GetState(), 0x10);
  EXPECT_EQ(r.GetCheckState(), kChecked);
  EXPECT_EQ(r.GetRecordMark(), 7);
  EXPECT_EQ(r.SetRecordMark(9), 7);  // the previous mark
  EXPECT_EQ(r.SetRecordMark(1), 9);
  // SetCheckState takes any of the check states; here it moves from kChecked to kPartlyChecked.
  r.SetCheckState(kPartlyChecked);
  EXPECT_EQ(r.GetCheckState(), kPartlyChecked);
}

// One row. The same flags, valid bits, state and attributes go to both filters, each with its own
// expected answer.
struct FilterCase {
  int32_t flags;
  int32_t valid_fields;
  uint8_t state;
  uint16_t attributes;
  bool state_filter;      // CFileStateFilter(flags).Matches
  bool attribute_filter;  // CFileAttributeFilter(flags).Matches
};

// Each filter answers false when its valid bit is absent from the record's valid fields, whatever
// the flags say. Because one flags word feeds both filters, a row can fail by state but pass by
// attributes, as with flags 7, kNoState and kAttrReadOnly.
TEST(FileFilters, StateAndAttributeFiltersTestTheirValidBitFirst) {
  constexpr int32_t kAll = kValidAllFileSystem;
  constexpr int32_t kNoState = kAll & ~kValidState;
  constexpr int32_t kNoAttributes = kAll & ~kValidAttributes;
  const std::vector<FilterCase> cases = {
      // flags -1 accept anything whose field is valid.
      {-1, kAll, 0, 0, true, true},
      {-1, kNoState, 0, 0, false, true},
      {-1, kNoAttributes, 0, 0, true, false},
      {-1, 0, kStateDeleted, kAttrEncrypted, false, false},
      // The deleted-files view: flags 7 accept any non-zero state.
      {7, kAll, kStateDeleted, 0, true, false},
      {7, kAll, kStateLost, 0, true, false},
      {7, kAll, kStateRaw, kAttrArchive, true, false},
      {7, kAll, 0, 0, false, false},
      {7, kNoState, kStateDeleted, kAttrReadOnly, false, true},
      {1, kAll, kStateRaw, 0, true, false},
      // Flags without 0x01..0x04 never match by state.
      {0x08, kAll, kStateDeleted, kAttrVolumeLabel, false, true},
      {0, kAll, kStateDeleted, kAttrFolder, false, false},
      // Encrypted only.
      {0x40, kAll, 0, kAttrEncrypted, false, true},
      {0x40, kAll, 0, kAttrEncrypted | kAttrFolder, false, true},
      {0x40, kAll, 0, kAttrCompressed, false, false},
      {0x40, kNoAttributes, 0, kAttrEncrypted, false, false},
      {0x800, kAll, 0, kAttrCompressed, false, true},
      {0x400, kAll, 0, 0x400, false, true},
      // Bits outside the tested set never match.
      {0x100, kAll, 0, 0x100, false, false},
      {0x1000, kAll, 0, 0x1000, false, false},
  };
  // The index is kept so that a failure names the row.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FilterCase& c = cases[i];
    MyFileFields f;
    f.valid_fields = c.valid_fields;
    f.state = c.state;
    f.attributes = c.attributes;
    const CMyFileProperties record(f);
    EXPECT_EQ(CFileStateFilter(c.flags).Matches(&record), c.state_filter)
        << "case " << i;
    EXPECT_EQ(CFileAttributeFilter(c.flags).Matches(&record), c.attribute_filter)
        << "case " << i;
  }
  // A null record matches neither filter, even with every flag set.
  EXPECT_FALSE(CFileStateFilter(-1).Matches(nullptr));
  EXPECT_FALSE(CFileAttributeFilter(-1).Matches(nullptr));
}

struct ClusterCase {
  uint64_t sector;
  bool used;
};

TEST(ClusterUseBitMap, AnswersUsedOutsideTheClusterArea) {
  // Clusters of 4 sectors from sector 100: unit 0 used, 1 free, 2 used,
  // 3 free; the map claims 6 clusters but the bits cover only 4.
  const std::vector<bool> bits = {true, false, true, false};
  // The map claims 6 clusters but is given only 4 bits, and GetClusterCount reports 4.
  const CClusterUseBitMap map(100, 4, &bits, 6);
  EXPECT_EQ(map.GetClusterCount(), 4u);
  // Sector s maps to cluster (s - 100) / 4. For example, 108 gives cluster 2 (used), 112 gives 3
  // (free), and 116 gives 4, which is past the bits and reported used. ~0ULL must also come out
  // used.
  const std::vector<ClusterCase> cases = {
      {0, true},   {99, true},   // before the cluster area
      {100, true}, {103, true},  // cluster 0
      {104, false}, {107, false},
      {108, true}, {112, false}, {115, false},
      {116, true}, {1'000'000, true},  // beyond the bits
      {~0ULL, true},
  };
  // The queries go through the IIsClusterUsed interface rather than the concrete map.
  const IIsClusterUsed& query = map;
  for (const auto& c : cases) {
    EXPECT_EQ(query.IsClusterUsed(c.sector), c.used) << c.sector;
  }
  // With zero sectors per cluster, or with no bit vector, every sector is reported used.
  const CClusterUseBitMap no_geometry(0, 0, &bits, 4);
  EXPECT_TRUE(no_geometry.IsClusterUsed(5));
  const CClusterUseBitMap no_bits(0, 1, nullptr, 10);
  EXPECT_TRUE(no_bits.IsClusterUsed(5));
}

}  // namespace
}  // namespace cr
