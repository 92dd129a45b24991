// A run read whole, else sector by sector: what each option changes when the
// run fails, and what lies past the medium's end.

#include "engine/device/sector_reads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/device/unreadable_sectors.h"
#include "engine/device/volume_devices.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::MemoryDevice;

// A memory device that also hands out an unreadable-sector map, so ReadRunElseSectors can record
// failed sectors into map, where the tests read them back.
class MappedDevice : public MemoryDevice, public IUnreadableSectorHolder {
 public:
  using MemoryDevice::MemoryDevice;
  CUnreadableSectorMap& UnreadableSectors() override { return map; }
  CUnreadableSectorMap map;
};

// Recognises a sector by the number that FillPattern wrote into its contents.
bool SectorIs(const uint8_t* p, uint64_t sector) { return test::PatternSectorNumber(p) == sector; }
bool Zeros(const uint8_t* p) {
  return std::all_of(p, p + kSectorSize, [](uint8_t b) { return b == 0; });
}

// Every case uses a 32-sector device whose sector 10 fails. For 8+4, the whole-run read fails,
// then each sector is tried alone: 1 + 4 = 5 reads, and only sector 10 is zeroed. With needed = 2,
// only sectors 8 and 9 are retried, giving 3 reads, and the untried 10 and 11 are zeroed but not
// counted. For 30+4, sectors 32 and 33 lie past the end: they come back as zeros, count as 2
// failures, take one read and never enter the map.
TEST(ReadRunElseSectors, KeepsWhatCanBeReadWithZerosForTheRest) {
  struct Case {
    const char* name;
    uint64_t first, count;
    SectorReadOptions options;
    uint64_t failed;                  // returned
    std::vector<bool> kept;           // per sector: the medium's bytes (else zeros)
    std::vector<SectorRange> mapped;  // the map afterwards
    uint64_t reads;                   // ReadSectors calls
  };
  const Case cases[] = {
      {"a good run in one read", 0, 4, {}, 0, {true, true, true, true}, {}, 1},
      {"a bad sector alone is lost", 8, 4, {}, 1, {true, true, false, true}, {}, 5},
      {"recorded in the map",
       8,
       4,
       {.record_unreadable = true},
       1,
       {true, true, false, true},
       {{10, 1}},
       5},
      {"only the needed sectors are tried",
       8,
       4,
       {.needed = 2},
       0,
       {true, true, false, false},
       {},
       3},
      {"needed sectors that fail count",
       9,
       4,
       {.needed = 2},
       1,
       {true, false, false, false},
       {},
       3},
      {"past the medium's end: zeros, counted, never recorded",
       30,
       4,
       {.record_unreadable = true, .zeros_past_medium_end = true},
       2,
       {true, true, false, false},
       {},
       1},
      {"one sector past the end",
       29,
       4,
       {.record_unreadable = true, .zeros_past_medium_end = true},
       1,
       {true, true, true, false},
       {},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MappedDevice dev(32);
    test::FillPattern(dev);
    dev.FailSector(10);
    std::vector<uint8_t> buf(c.count * kSectorSize, 0xEE);
    std::vector<bool> readable;
    SectorReadOptions options = c.options;
    // readable is always attached, so every case also checks that it ends with exactly one flag
    // per sector.
    options.readable = &readable;
    EXPECT_EQ(ReadRunElseSectors(&dev, buf.data(), c.first, c.count, options), c.failed);
    for (uint64_t k = 0; k < c.count; ++k) {
      const uint8_t* p = buf.data() + k * kSectorSize;
      EXPECT_TRUE(c.kept[k] ? SectorIs(p, c.first + k) : Zeros(p)) << "sector " << k;
    }
    EXPECT_EQ(dev.map.Ranges(), c.mapped);
    EXPECT_EQ(dev.reads, c.reads);
    ASSERT_EQ(readable.size(), c.count);
  }
}

// The second call leaves eight true flags, so readable is replaced on each call, not appended to.
TEST(ReadRunElseSectors, TellsWhichSectorsWereRead) {
  MemoryDevice dev(16);
  test::FillPattern(dev);
  dev.FailRange(3, 2);
  std::vector<uint8_t> buf(8 * kSectorSize);
  std::vector<bool> readable;
  EXPECT_EQ(ReadRunElseSectors(&dev, buf.data(), 0, 8, {.readable = &readable}), 2u);
  EXPECT_EQ(readable, (std::vector<bool>{true, true, true, false, false, true, true, true}));
  EXPECT_EQ(ReadRunElseSectors(&dev, buf.data(), 8, 8, {.readable = &readable}), 0u);
  EXPECT_EQ(readable, std::vector<bool>(8, true));
}

TEST(ReadRunElseSectors, ThroughAWindowTheMapIsTheDiskOwn) {
  MappedDevice disk(100);
  test::FillPattern(disk);
  disk.FailSector(55);
  // A partition that the image holds only in part: 40 sectors from 50,
  // of which the disk has 50.
  CPartitionDevice part(&disk, 50, 80);
  // The disk has 100 sectors and the partition starts at 50, so the medium ends at partition
  // sector 50.
  EXPECT_EQ(MediumEndSector(&part), 50u);
  std::vector<uint8_t> buf(4 * kSectorSize);
  EXPECT_EQ(ReadRunElseSectors(&part, buf.data(), 4, 4,
                               {.record_unreadable = true, .zeros_past_medium_end = true}),
            1u);
  // Partition sectors 4..7 are disk sectors 54..57. The failure is recorded as disk sector 55 in
  // the disk's own map, not as partition sector 5.
  EXPECT_EQ(disk.map.Ranges(), (std::vector<SectorRange>{{55, 1}}));
  // Partition sectors 50 and 51 lie past the medium's end, so they become zeros and count as 2
  // failures.
  EXPECT_EQ(ReadRunElseSectors(&part, buf.data(), 48, 4, {.zeros_past_medium_end = true}), 2u);
  EXPECT_TRUE(Zeros(buf.data() + 2 * kSectorSize) && Zeros(buf.data() + 3 * kSectorSize));
}

}  // namespace
}  // namespace cr
