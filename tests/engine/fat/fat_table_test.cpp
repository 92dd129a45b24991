#include "engine/fat/fat_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "tests/common/memory_device.h"
#include "tests/engine/fat/fat_test_util.h"

namespace cr {
namespace {

using test::MemoryDevice;
using test::Put16;
using test::Put32;

// A device with a FAT16 copy of `sectors` sectors at sector 1 (and the
// second copy right after it), both starting with the FAT16 signature.
struct Fat16Image {
  explicit Fat16Image(uint32_t sectors) : sectors(sectors), dev(1 + 2 * uint64_t(sectors)) {
    for (int copy = 0; copy < 2; ++copy) {
      Put16(Entry(copy, 0), 0xFFF8);
      Put16(Entry(copy, 1), 0xFFFF);
    }
  }
  uint8_t* Entry(int copy, uint32_t i) { return dev.Sector(1 + copy * uint64_t(sectors)) + i * 2; }
  void Link(uint32_t from, uint32_t to, int copy = 0) { Put16(Entry(copy, from), uint16_t(to)); }
  uint32_t sectors;
  MemoryDevice dev;
};

struct Fat32Image {
  explicit Fat32Image(uint32_t sectors) : sectors(sectors), dev(1 + 2 * uint64_t(sectors)) {
    for (int copy = 0; copy < 2; ++copy) {
      Put32(Entry(copy, 0), 0x0FFFFFF8);
      Put32(Entry(copy, 1), 0x0FFFFFFF);
    }
  }
  uint8_t* Entry(int copy, uint32_t i) { return dev.Sector(1 + copy * uint64_t(sectors)) + i * 4; }
  void Link(uint32_t from, uint32_t to, int copy = 0) { Put32(Entry(copy, from), to); }
  uint32_t sectors;
  MemoryDevice dev;
};

TEST(FatTable, LoadRangesByWidth) {
  struct Case {
    int32_t type;
    uint32_t sectors;
    bool loads;
  };
  const Case cases[] = {
      {0, 1, true},    {0, 12, true},       {0, 13, false},  {0, 0, false},
      {1, 11, false},  {1, 12, true},       {1, 256, true},  {1, 257, false},
      {2, 255, false}, {2, 256, true},      {2, 128001, false},
  };
  MemoryDevice dev(600);
  for (const Case& c : cases) {
    auto table = MakeFatTable(&dev, 1, c.type, c.sectors);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->IsLoaded(), c.loads) << "type " << c.type << " sectors " << c.sectors;
    if (!c.loads) {
      EXPECT_EQ(table->GetEntry(2), 0u);
      EXPECT_FALSE(table->Validate());
    }
  }
  EXPECT_EQ(MakeFatTable(&dev, 1, 7, 12), nullptr);
}

TEST(FatTable, Fat12ThirteenSectorPairAnswersZero) {
  MemoryDevice dev(40);
  std::memset(dev.Sector(1), 0xFF, 512);
  dev.Sector(1)[0] = 0xF0;
  auto pair = OpenFatPair(&dev, 1, 0, 13, true, true);
  EXPECT_FALSE(pair->HasTable());
  for (uint32_t c : {0u, 2u, 3u, 100u}) EXPECT_EQ(pair->GetEntry(c), 0u);
}

TEST(FatTable, Fat12Decoding) {
  MemoryDevice dev(4);
  uint8_t* t = dev.Sector(1);
  t[0] = 0xF0;
  t[1] = 0xFF;
  t[2] = 0xFF;
  // Cluster 2 = 0x003 (low 12 bits of the word at 3), cluster 3 = 0xFFF
  // (high 12 bits of the word at 4), cluster 4 = 0xFF8, cluster 5 = 0xFF7.
  t[3] = 0x03;
  t[4] = 0xF0;
  t[5] = 0xFF;
  t[6] = 0xF8;
  t[7] = 0x7F;
  t[8] = 0xFF;
  CFAT12Table table(&dev, 1, 1);
  ASSERT_TRUE(table.Validate());
  EXPECT_EQ(table.GetEntry(2), 0x003u);
  EXPECT_EQ(table.GetEntry(3), kFatEndMarkAll);
  EXPECT_EQ(table.GetEntry(4), kFatEndOfChain);
  EXPECT_EQ(table.GetEntry(5), 0xFF7u);
  // The last whole word of a one-sector table: cluster 340 reads bytes 510,
  // 511; cluster 341 would need byte 512.
  EXPECT_EQ(table.Entries(), 341u);
  EXPECT_EQ(table.GetEntry(341), 0u);
  EXPECT_EQ(table.GetEntry(0xFFFFFFFF), 0u);
}

TEST(FatTable, Fat16AndFat32AnswerSpace) {
  Fat16Image f16(12);
  f16.Link(2, 0xFFF7);
  f16.Link(3, 0xFFFF);
  f16.Link(4, 0xFFF8);
  f16.Link(5, 0xFFFE);
  f16.Link(6, 7);
  CFAT16Table t16(&f16.dev, 1, 12);
  EXPECT_EQ(t16.GetEntry(2), 0xFFF7u);
  EXPECT_EQ(t16.GetEntry(3), kFatEndMarkAll);
  EXPECT_EQ(t16.GetEntry(4), kFatEndOfChain);
  EXPECT_EQ(t16.GetEntry(5), kFatEndOfChain);
  EXPECT_EQ(t16.GetEntry(6), 7u);
  EXPECT_EQ(t16.GetEntry(12 * 256), 0u);  // outside the loaded table

  Fat32Image f32(256);
  f32.Link(2, 0xF0000003);
  f32.Link(3, 0x0FFFFFFF);
  CFAT32Table t32(&f32.dev, 1, 256);
  EXPECT_EQ(t32.GetEntry(2), 0xF0000003u);  // reserved bits kept
  EXPECT_EQ(t32.GetEntry(3), 0x0FFFFFFFu);
  EXPECT_EQ(t32.GetEntry(256 * 128), 0u);
}

TEST(FatTable, Fat16Validation) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint32_t, uint32_t>> links;
    bool valid;
  };
  const Case cases[] = {
      {"chains and free clusters", {{2, 3}, {3, 4}, {4, 0xFFFF}, {5, 0xFFF8}, {9, 0xFFF7}}, true},
      // A stray entry pointing into another chain (a lost cluster to a repair
      // tool) leaves the table usable.
      {"chains 5 and 9 merge at 12", {{5, 12}, {9, 12}, {12, 0xFFFF}}, true},
      {"stray entry into a chain", {{2, 3}, {3, 4}, {4, 0xFFFF}, {40, 3}}, true},
      {"chain running into a loop", {{5, 7}, {7, 8}, {8, 7}}, false},
      {"loop 7 <-> 8", {{7, 8}, {8, 7}}, false},
      {"longer loop", {{10, 11}, {11, 12}, {12, 13}, {13, 10}}, false},
      {"points at itself", {{6, 6}}, false},
      {"link 1", {{6, 1}}, false},
      {"link beyond the table", {{6, 12 * 256}}, false},
      {"chain reaching an earlier head", {{20, 21}, {21, 0xFFFF}, {30, 20}}, true},
  };
  for (const Case& c : cases) {
    Fat16Image img(12);
    for (auto [from, to] : c.links) img.Link(from, to);
    CFAT16Table table(&img.dev, 1, 12);
    EXPECT_EQ(table.Validate(), c.valid) << c.what;
  }
}

TEST(FatTable, SignaturesRequired) {
  Fat16Image img(12);
  img.Entry(0, 0)[0] = 0xF0;  // FAT16 wants F8 FF
  EXPECT_FALSE(CFAT16Table(&img.dev, 1, 12).Validate());
  Fat32Image img32(256);
  Put32(img32.Entry(0, 1), 0x0FFFFFF0);
  EXPECT_FALSE(CFAT32Table(&img32.dev, 1, 256).Validate());
}

// A card pulled out without ejecting has the clean-shutdown bit of entry 1
// cleared; the hard-error bit may be cleared too. Neither makes the table
// implausible.
TEST(FatTable, StatusBitsOfSecondEntryIgnored) {
  for (uint16_t e1 : {0x7FFF, 0xBFFF, 0x3FFF}) {
    Fat16Image img(12);
    Put16(img.Entry(0, 1), e1);
    img.Link(2, 3);
    img.Link(3, 0xFFFF);
    EXPECT_TRUE(CFAT16Table(&img.dev, 1, 12).Validate()) << std::hex << e1;
    EXPECT_TRUE(LooksLikeFatStart(img.Entry(0, 0)));
  }
  for (uint32_t e1 : {0x07FFFFFFu, 0x0BFFFFFFu, 0x03FFFFFFu, 0xF7FFFFFFu}) {
    Fat32Image img(256);
    Put32(img.Entry(0, 1), e1);
    img.Link(2, 0x0FFFFFFF);
    EXPECT_TRUE(CFAT32Table(&img.dev, 1, 256).Validate()) << std::hex << e1;
  }
  // Other bits still matter.
  Fat16Image bad(12);
  Put16(bad.Entry(0, 1), 0xFF7F);
  EXPECT_FALSE(CFAT16Table(&bad.dev, 1, 12).Validate());
}

// A long chain stored backwards (each cluster points at the one before) is
// valid; the check must not re-walk its tail from every cluster.
// Zeros everywhere but the sectors written: a large table without the memory.
class SparseDevice : public IStorageDev {
 public:
  explicit SparseDevice(uint64_t sectors) : sectors_(sectors) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    if (first > sectors_ || sectors_ - first < count) return false;
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t k = 0; k < count; ++k) {
      if (failing_.count(first + k)) return false;
      auto it = data_.find(first + k);
      if (it == data_.end()) {
        std::memset(out + k * kSectorSize, 0, kSectorSize);
      } else {
        std::memcpy(out + k * kSectorSize, it->second.data(), kSectorSize);
      }
    }
    ++reads;
    return true;
  }
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  void Put(uint64_t byte, uint32_t value) {
    auto& sector = data_[byte / kSectorSize];
    if (sector.empty()) sector.assign(kSectorSize, 0);
    Put32(sector.data() + byte % kSectorSize, value);
  }
  void Fail(uint64_t sector) { failing_.insert(sector); }
  uint64_t reads = 0;

 private:
  uint64_t sectors_;
  std::map<uint64_t, std::vector<uint8_t>> data_;
  std::set<uint64_t> failing_;
};

TEST(FatTable, LargeFat32TableIsReadInPagesWhenAsked) {
  // 200,000 sectors of FAT (25.6 million clusters: a volume of 800 GiB with
  // 32 KiB clusters), more than is ever loaded whole.
  const uint32_t sectors = 200000;
  SparseDevice dev(1 + uint64_t(sectors) + 10);
  auto entry = [](uint32_t i) { return 512 + uint64_t(i) * 4; };
  dev.Put(entry(0), 0x0FFFFFF8);
  dev.Put(entry(1), 0x0FFFFFFF);
  // A fragmented file: 2 -> 3 -> 20,000,000 -> 20,000,001 -> 4 -> end.
  dev.Put(entry(2), 3);
  dev.Put(entry(3), 20000000);
  dev.Put(entry(20000000), 20000001);
  dev.Put(entry(20000001), 4);
  dev.Put(entry(4), 0x0FFFFFFF);
  CFAT32Table table(&dev, 1, sectors);
  ASSERT_TRUE(table.IsLoaded());
  EXPECT_TRUE(table.IsPaged());
  EXPECT_TRUE(table.Validate());
  std::vector<uint32_t> chain;
  for (uint32_t c = 2; c >= 2 && c < kFatLastLink && chain.size() < 10; c = table.GetEntry(c)) chain.push_back(c);
  EXPECT_EQ(chain, (std::vector<uint32_t>{2, 3, 20000000, 20000001, 4}));
  EXPECT_EQ(table.GetEntry(sectors * 128), 0u);  // past the table

  // Pages are kept: asking again reads nothing.
  const uint64_t reads = dev.reads;
  EXPECT_EQ(table.GetEntry(3), 20000000u);
  EXPECT_EQ(dev.reads, reads);

  // One unreadable sector costs only its own 128 entries.
  dev.Fail(1 + 20000000 / 128);
  CFAT32Table damaged(&dev, 1, sectors);
  EXPECT_EQ(damaged.GetEntry(20000000), 0u);
  EXPECT_EQ(damaged.GetEntry(3), 20000000u);
  EXPECT_EQ(damaged.GetEntry(4), 0x0FFFFFFFu);

  // The signature and the links are still checked.
  SparseDevice bad(1 + uint64_t(sectors) + 10);
  bad.Put(entry(0), 0x0FFFFFF8);
  bad.Put(entry(1), 0x0FFFFFFF);
  bad.Put(entry(5), 1);
  EXPECT_FALSE(CFAT32Table(&bad, 1, sectors).Validate());
  SparseDevice unsigned_table(1 + uint64_t(sectors) + 10);
  EXPECT_FALSE(CFAT32Table(&unsigned_table, 1, sectors).Validate());
}

TEST(FatTable, BackwardChainAcceptedLoopRejected) {
  const uint32_t sectors = 2048;  // 262144 entries
  Fat32Image img(sectors);
  const uint32_t entries = sectors * 128;
  for (uint32_t c = 3; c < entries; ++c) img.Link(c, c - 1);
  img.Link(2, 0x0FFFFFFF);
  CFAT32Table table(&img.dev, 1, sectors);
  EXPECT_TRUE(table.Validate());
  img.Link(2, entries - 1);  // now one big loop
  CFAT32Table looped(&img.dev, 1, sectors);
  EXPECT_FALSE(looped.Validate());
}

TEST(FatTable, PairChoosesOnceAndReadsSecondOnlyWhenNeeded) {
  Fat16Image img(12);
  img.Link(2, 3);
  img.Link(3, 0xFFFF);
  img.Link(2, 9, 1);  // the second copy differs
  img.dev.sectors_read = 0;
  auto pair = OpenFatPair(&img.dev, 1, 1, 12, true, true);
  ASSERT_NE(pair->First(), nullptr);
  EXPECT_EQ(pair->Second(), nullptr);
  EXPECT_EQ(pair->GetEntry(2), 3u);
  EXPECT_EQ(img.dev.sectors_read, 12u);  // the second copy was never read

  // An implausible first copy: the second one answers.
  Fat16Image broken(12);
  broken.Link(7, 8);
  broken.Link(8, 7);
  broken.Link(2, 5, 1);
  broken.Link(5, 0xFFFF, 1);
  auto second = OpenFatPair(&broken.dev, 1, 1, 12, true, true);
  EXPECT_EQ(second->First(), nullptr);
  ASSERT_NE(second->Second(), nullptr);
  EXPECT_EQ(second->GetEntry(2), 5u);
  // Not allowed to use the second copy: nothing answers.
  auto none = OpenFatPair(&broken.dev, 1, 1, 12, true, false);
  EXPECT_FALSE(none->HasTable());
  EXPECT_EQ(none->GetEntry(2), 0u);
}

TEST(FatTable, FailedOrShortReadLeavesCopyUnused) {
  Fat16Image img(12);
  img.dev.FailSector(5);
  CFAT16Table table(&img.dev, 1, 12);
  EXPECT_FALSE(table.IsLoaded());
  EXPECT_EQ(table.GetEntry(0), 0u);
  // A copy that runs past the end of the device.
  MemoryDevice small(10);
  CFAT16Table past(&small, 1, 12);
  EXPECT_FALSE(past.IsLoaded());
}

TEST(FatTable, LooksLikeFatStart) {
  struct Case {
    std::vector<uint8_t> start;
    bool fat;
  };
  const Case cases[] = {
      {{0xF8, 0xFF, 0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0x0F}, true},  // FAT32
      {{0xF8, 0xFF, 0xFF, 0xFF}, true},                          // FAT16
      {{0xF0, 0xFF, 0xFF}, true},                                // FAT12
      {{0xE0, 0xFF, 0xFF}, false},
      {{0xF8, 0xFE, 0xFF}, false},
      {{0x00, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    uint8_t sector[512] = {};
    std::copy(c.start.begin(), c.start.end(), sector);
    EXPECT_EQ(LooksLikeFatStart(sector), c.fat);
  }
}

}  // namespace
}  // namespace cr
