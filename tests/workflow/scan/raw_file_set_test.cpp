// The carved-file set: ordered by start sector, one record per sector.

#include <gtest/gtest.h>

#include "workflow/scan/search_controller.h"

namespace cr {
namespace {

// Reads the iterator from wherever it stands to its end, so afterwards the iterator is exhausted
// and later checks must Seek or Reset it before reading again.
std::vector<uint64_t> Starts(IIterator* it) {
  std::vector<uint64_t> out;
  while (CRawFileInfo* f = it->Next()) out.push_back(f->start_sector);
  return out;
}

TEST(RawFileSetTest, OrderedByStartSectorWithOneRecordPerSector) {
  CRawFileSet set;
  // The sectors go in out of order, and one of them lies above 32 bits, so the expected order
  // shows that the set sorts on the full 64-bit start sector.
  for (uint64_t s : {900ull, 5ull, 300ull, 5000000000ull}) {
    EXPECT_TRUE(set.Insert(std::make_unique<CRawFileInfo>(s, 0, 1)).second);
  }
  // A second record at sector 300 with type 2 is refused: Insert hands back the record already
  // stored there, paired with false.
  auto [kept, added] = set.Insert(std::make_unique<CRawFileInfo>(300, 1234, 2));
  EXPECT_FALSE(added);
  EXPECT_EQ(kept->type_id, 1) << "the first record at a sector stays";
  EXPECT_EQ(set.Size(), 4u);

  IIterator* it = set.GetIterator();
  EXPECT_EQ(Starts(it), (std::vector<uint64_t>{5, 300, 900, 5000000000ull}));
  EXPECT_EQ(it->Next(), nullptr);
  // Seek works as a lower bound. From 301 the first start not below it is 900, while Seek(300)
  // lands on 300 itself.
  it->Seek(301);
  EXPECT_EQ(Starts(it), (std::vector<uint64_t>{900, 5000000000ull}));
  it->Seek(300);
  EXPECT_EQ(it->Next()->start_sector, 300u);
  it->Reset();
  EXPECT_EQ(it->Next()->start_sector, 5u);

  std::vector<uint64_t> ranged;
  for (CRawFileInfo* f : set) ranged.push_back(f->start_sector);
  EXPECT_EQ(ranged.size(), 4u);
  // LowerBound(6) reaches the record at 300, the first start sector not below 6, which is the same
  // record Find returns.
  EXPECT_EQ(*set.LowerBound(6), set.Find(300));
  EXPECT_EQ(set.Find(301), nullptr);
  EXPECT_TRUE(set.Erase(300));
  EXPECT_FALSE(set.Erase(300));
  set.Clear();
  EXPECT_TRUE(set.Empty());
  EXPECT_EQ(set.GetIterator()->Next(), nullptr);
}

TEST(RawFileSetTest, NewRecordDefaults) {
  CRawFileInfo info;
  EXPECT_EQ(info.analyser_code, 0xFFFF);
  EXPECT_EQ(info.type_id, 0);
  EXPECT_EQ(info.size, 0u);
  EXPECT_EQ(info.analyser, nullptr);
  CSearchedPartitionInfo p;
  EXPECT_EQ(p.type_code, 7);
  EXPECT_EQ(p.boot_score, 1u);
  EXPECT_FALSE(p.suggested);
}

}  // namespace
}  // namespace cr
