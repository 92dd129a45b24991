// The map of unreadable sectors, and how the scan's block cache reads a
// failing medium: only what really fails is lost, a long bad stretch costs a
// few failed reads, and the map names exactly the failing ranges.

#include "engine/device/unreadable_sectors.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/device/cached_devices.h"
#include "engine/device/volume_devices.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::MemoryDevice;

TEST(UnreadableMapTest, RangesMergeWhenTheyTouchOrOverlap) {
  struct Case {
    std::vector<SectorRange> added;
    std::vector<SectorRange> expected;
  };
  const Case cases[] = {
      {{{10, 1}}, {{10, 1}}},
      {{{10, 1}, {11, 1}}, {{10, 2}}},                  // adjacent after
      {{{11, 1}, {10, 1}}, {{10, 2}}},                  // adjacent before
      {{{10, 1}, {12, 1}}, {{10, 1}, {12, 1}}},         // a gap stays
      {{{10, 5}, {12, 1}}, {{10, 5}}},                  // inside
      {{{10, 2}, {20, 2}, {11, 10}}, {{10, 12}}},       // bridges two
      {{{20, 2}, {10, 2}, {5, 30}}, {{5, 30}}},         // swallows both
      {{{0, 0}}, {}},                                   // nothing
      {{{100, 10}, {50, 10}, {60, 40}}, {{50, 60}}},    // closes the gap exactly
  };
  for (const auto& c : cases) {
    CUnreadableSectorMap map;
    for (const auto& r : c.added) map.Add(r.first, r.count);
    EXPECT_EQ(map.Ranges(), c.expected);
    uint64_t total = 0;
    for (const auto& r : c.expected) total += r.count;
    EXPECT_EQ(map.TotalSectors(), total);
  }
}

TEST(UnreadableMapTest, TouchesAnySectorOfARun) {
  CUnreadableSectorMap map;
  map.Add(100, 10);  // 100..109
  EXPECT_FALSE(map.Touches(90, 10));   // 90..99
  EXPECT_TRUE(map.Touches(90, 11));    // reaches 100
  EXPECT_TRUE(map.Touches(109, 1));
  EXPECT_FALSE(map.Touches(110, 5));
  EXPECT_TRUE(map.Touches(0, 1000));   // around it
  EXPECT_FALSE(map.Touches(105, 0));
  map.Add(200, 5);  // 200..204
  EXPECT_EQ(map.RangesIn(105, 100), (std::vector<SectorRange>{{105, 5}, {200, 5}}));  // clipped
  EXPECT_EQ(map.RangesIn(0, 100), std::vector<SectorRange>{});
  EXPECT_EQ(map.RangesIn(202, 1), (std::vector<SectorRange>{{202, 1}}));
}

TEST(UnreadableMapTest, SummaryLine) {
  CUnreadableSectorMap map;
  EXPECT_EQ(UnreadableSummaryLine(map), "");
  map.Add(7, 1);
  EXPECT_EQ(UnreadableSummaryLine(map), "1 sector could not be read (512.0 B), first at sector 7");
  map.Clear();
  map.Add(20'500, 12'000);
  map.Add(1'234'567, 345);
  EXPECT_EQ(UnreadableSummaryLine(map), "12,345 sectors could not be read (6.028 MB), first at sector 20,500");
}

// A failing medium that keeps its own map, as disks and images do.
class FailingDevice : public MemoryDevice, public IUnreadableSectorHolder {
 public:
  using MemoryDevice::MemoryDevice;
  CUnreadableSectorMap& UnreadableSectors() override { return map; }
  CUnreadableSectorMap map;
};

TEST(UnreadableMapTest, WindowsPassRangesToTheDeviceBelow) {
  FailingDevice disk(10000);
  CPartitionDevice partition(&disk, 2048, 4000);
  CVolumeDev volume(&partition, 100);
  RecordUnreadable(&volume, 5, 2);
  RecordUnreadable(&partition, 0, 1);
  EXPECT_EQ(disk.map.Ranges(), (std::vector<SectorRange>{{2048, 1}, {2153, 2}}));
  uint64_t offset = 0;
  EXPECT_EQ(UnreadableSectorsOf(&volume, &offset), &disk.map);
  EXPECT_EQ(offset, 2148u);
  MemoryDevice plain(10);
  EXPECT_EQ(UnreadableSectorsOf(&plain), nullptr);
  RecordUnreadable(&plain, 0, 1);  // nobody keeps it; nothing breaks
  EXPECT_EQ(UnreadableSummaryLine(&plain), "");
}

struct Pattern {
  const char* name;
  std::vector<SectorRange> failing;
  uint64_t max_failed_reads;
};

// The whole scan over a 50,000-sector device in 1000-sector blocks, with and
// without read-ahead: every good sector is read and arrives intact, every
// failing one arrives as zeros, the map holds exactly the failing ranges and
// the failed reads stay few.
TEST(UnreadableCacheTest, AScanReadsAroundFailingSectorsCheaply) {
  const Pattern patterns[] = {
      {"single sectors", {{5, 1}, {1500, 2}, {2999, 1}, {7000, 1}, {7999, 1}}, 40},
      {"a whole block", {{3000, 1000}}, 60},
      {"10,000 in a row", {{20'500, 10'000}}, 300},
      {"10,000 in a row on a block boundary", {{20'000, 10'000}}, 300},
      {"two stretches and a single one", {{4'321, 3'000}, {12'000, 2'500}, {15'000, 1}}, 300},
      {"a bad stretch to the last loaded block", {{40'000, 9'000}}, 300},
  };
  for (const auto& p : patterns) {
    for (bool read_ahead : {false, true}) {
      SCOPED_TRACE(std::string(p.name) + (read_ahead ? ", read-ahead" : ""));
      FailingDevice dev(50'000);
      test::FillPattern(dev);
      std::vector<bool> failing(50'000, false);
      for (const auto& r : p.failing) {
        dev.FailRange(r.first, r.count);
        for (uint64_t s = r.first; s < r.first + r.count; ++s) failing[s] = true;
      }
      CStorageDeviceWithCache cache(&dev);
      cache.SetReadAhead(read_ahead);
      std::vector<uint8_t> block(1000 * kSectorSize);
      for (int64_t i = 0; i < 49; ++i) {  // block 49, the last, is never loaded
        ASSERT_TRUE(cache.LoadBlock(i));
        ASSERT_TRUE(cache.ReadSectors(block.data(), static_cast<uint64_t>(i) * 1000, 1000));
        for (uint64_t k = 0; k < 1000; ++k) {
          const uint64_t s = static_cast<uint64_t>(i) * 1000 + k;
          const uint8_t* sector = block.data() + k * kSectorSize;
          if (failing[s]) {
            ASSERT_EQ(test::PatternSectorNumber(sector), 0u) << s;
            ASSERT_EQ(sector[300], 0) << s;
          } else {
            ASSERT_EQ(test::PatternSectorNumber(sector), s);
          }
        }
      }
      cache.SetReadAhead(false);
      EXPECT_EQ(dev.map.Ranges(), p.failing);
      EXPECT_LE(dev.failed_reads, p.max_failed_reads);
      for (uint64_t s = 0; s < 49'000; ++s) {
        if (!failing[s]) {
          ASSERT_TRUE(dev.read_ok[s]) << "good sector " << s << " never read";
        }
      }
    }
  }
}

TEST(UnreadableCacheTest, ABlockReadOutOfTurnForgetsTheSkipping) {
  FailingDevice dev(20'000);
  test::FillPattern(dev);
  dev.FailRange(2'000, 1'000);
  CStorageDeviceWithCache cache(&dev);
  ASSERT_TRUE(cache.LoadBlock(2));  // fails whole
  ASSERT_TRUE(cache.LoadBlock(7));  // not the next one: read as usual
  std::vector<uint8_t> sector(kSectorSize);
  ASSERT_TRUE(cache.ReadSectors(sector.data(), 7'000, 1));
  EXPECT_EQ(test::PatternSectorNumber(sector.data()), 7'000u);
  EXPECT_EQ(dev.map.Ranges(), (std::vector<SectorRange>{{2'000, 1'000}}));
}

}  // namespace
}  // namespace cr
