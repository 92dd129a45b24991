// The scan's block cache and the analysers' ring of recent blocks.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "engine/device/cached_devices.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::FillPattern;
using test::MemoryDevice;
using test::PatternSectorNumber;

// A device far larger than memory: every sector holds its own number in its
// first 8 bytes.
class HugePatternDevice : public IStorageDev {
 public:
  explicit HugePatternDevice(uint64_t sectors) : sectors_(sectors) {}
  // Builds each sector on demand instead of storing it, so a device of 2^33 sectors needs no
  // memory. Unlike MemoryDevice, it has no failing sectors.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    ++reads;
    if (first >= sectors_) return false;
    count = std::min(count, sectors_ - first);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      std::memset(out + i * kSectorSize, 0, kSectorSize);
      uint64_t s = first + i;
      std::memcpy(out + i * kSectorSize, &s, 8);
    }
    return true;
  }
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  uint64_t reads = 0;

 private:
  uint64_t sectors_;
};

// The 0xAB fill shows which bytes a read left untouched.
std::vector<uint8_t> Buffer(uint64_t sectors) { return std::vector<uint8_t>(sectors * kSectorSize, 0xAB); }

// ---------------------------------------------------------------------------
// CStorageDeviceWithCache

TEST(CacheTest, LastBlockIsNeverLoaded) {
  struct Case {
    uint64_t sectors;
    std::vector<int64_t> cacheable, not_cacheable;
  };
  // Blocks are 1000 sectors by default. With 2500 sectors the blocks are 0, 1 and a short block 2,
  // and only blocks before the last count. This holds even when the last block is full (3000) or
  // is the device's only block (1000, 999).
  const Case cases[] = {
      {2500, {0, 1}, {2, 3, -1}},
      {3000, {0, 1}, {2}},
      {1001, {0}, {1}},
      {1000, {}, {0, 1}},
      {999, {}, {0}},
      {0, {}, {0, -1}},
  };
  for (const auto& c : cases) {
    MemoryDevice dev(c.sectors);
    CStorageDeviceWithCache cache(&dev);
    for (int64_t i : c.cacheable) EXPECT_TRUE(cache.IsCacheableBlock(i)) << c.sectors << " block " << i;
    // A refused block must not reach the device at all, so the inner read count stays the same.
    for (int64_t i : c.not_cacheable) {
      EXPECT_FALSE(cache.IsCacheableBlock(i)) << c.sectors << " block " << i;
      uint64_t before = dev.reads;
      EXPECT_FALSE(cache.LoadBlock(i));
      EXPECT_EQ(dev.reads, before);
    }
  }
}

TEST(CacheTest, ReadsOnBothSidesOfTheLoadedBlock) {
  MemoryDevice dev(2500);
  FillPattern(dev);
  CStorageDeviceWithCache cache(&dev);
  EXPECT_EQ(cache.GetDeviceType(), DeviceTypeCache);
  EXPECT_EQ(cache.GetSectorCount(), 2500u);
  // Block 1 covers sectors 1000..1999.
  ASSERT_TRUE(cache.LoadBlock(1));
  EXPECT_EQ(cache.GetLoadedBlock(), 1);

  struct Case {
    uint64_t first, count;
    bool ok;
    uint64_t device_calls;
    uint64_t sectors_filled;
  };
  // Each case gives the request, the expected result, the number of inner reads it costs and how
  // many leading sectors must carry the right pattern; the rest of the buffer must keep its 0xAB
  // fill.
  const Case cases[] = {
      {1000, 1000, true, 0, 1000},  // the whole block from memory
      {1500, 10, true, 0, 10},
      {995, 10, true, 2, 10},       // 5 before the block, then the rest: both from the device
      {995, 2000, true, 2, 1505},   // across the whole block, clamped at the end
      {1995, 10, true, 1, 10},      // 5 from memory, 5 from the device
      {1999, 1, true, 0, 1},
      {2000, 100, true, 1, 100},    // the last block is never cached
      {500, 10, true, 1, 10},
      {2495, 10, true, 1, 5},       // clamped at the end; the rest of the buffer untouched
      {2500, 1, false, 1, 0},
  };
  for (const auto& c : cases) {
    auto buf = Buffer(c.count);
    uint64_t before = dev.reads;
    EXPECT_EQ(cache.ReadSectors(buf.data(), c.first, c.count), c.ok) << c.first << "+" << c.count;
    EXPECT_EQ(dev.reads - before, c.device_calls) << c.first << "+" << c.count;
    for (uint64_t s = 0; s < c.sectors_filled; ++s) {
      ASSERT_EQ(PatternSectorNumber(buf.data() + s * kSectorSize), c.first + s) << c.first << "+" << c.count;
    }
    // Sectors past the clamped end are never written; 2495+10 fills only the first 5.
    for (size_t i = c.sectors_filled * kSectorSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAB);
  }
}

TEST(CacheTest, PeekGivesTheLoadedBlockInPlaceOnly) {
  MemoryDevice dev(2500);
  FillPattern(dev);
  CStorageDeviceWithCache cache(&dev);
  EXPECT_EQ(cache.PeekLoadedSectors(0, 1), nullptr);  // nothing loaded
  ASSERT_TRUE(cache.LoadBlock(1));
  struct Case {
    uint64_t first, count;
    bool in_place;
  };
  // A pointer is given only for a non-empty range lying wholly inside the loaded block. 999+2 and
  // 1995+10 cross its edges, 1000+0 asks for nothing, and 2000+1 is outside it.
  for (const Case c : {Case{1000, 1000, true}, Case{1500, 10, true}, Case{1999, 1, true}, Case{999, 2, false},
                       Case{1995, 10, false}, Case{500, 1, false}, Case{1000, 0, false}, Case{2000, 1, false}}) {
    const uint8_t* p = cache.PeekLoadedSectors(c.first, c.count);
    EXPECT_EQ(p != nullptr, c.in_place) << c.first << "+" << c.count;
    if (p != nullptr) {
      // The first and last sectors under the pointer show that it starts at the requested sector
      // and holds count sectors in a row.
      EXPECT_EQ(PatternSectorNumber(p), c.first);
      EXPECT_EQ(PatternSectorNumber(p + (c.count - 1) * kSectorSize), c.first + c.count - 1);
    }
  }
}

TEST(CacheTest, NothingLoadedPassesThroughAndBlockSizeChangeForgetsTheBlock) {
  MemoryDevice dev(3000);
  FillPattern(dev);
  CStorageDeviceWithCache cache(&dev);
  auto buf = Buffer(4);
  // With no block loaded, the read goes straight to the device in one call.
  EXPECT_TRUE(cache.ReadSectors(buf.data(), 10, 4));
  EXPECT_EQ(dev.reads, 1u);
  EXPECT_EQ(PatternSectorNumber(buf.data()), 10u);

  ASSERT_TRUE(cache.LoadBlock(0));
  // A new block size drops the loaded block. With 100-sector blocks, the 3000-sector device has
  // blocks 0..29.
  EXPECT_TRUE(cache.SetBlockSectors(100));
  EXPECT_EQ(cache.GetLoadedBlock(), -1);
  EXPECT_EQ(cache.GetBlockSectors(), 100u);
  ASSERT_TRUE(cache.LoadBlock(28));  // 2800..2899; block 29 is the last
  EXPECT_FALSE(cache.LoadBlock(29));
  uint64_t before = dev.reads;
  // Sector 2850 lies in the loaded block 28, so the device is not called.
  EXPECT_TRUE(cache.ReadSectors(buf.data(), 2850, 4));
  EXPECT_EQ(dev.reads, before);
  EXPECT_EQ(PatternSectorNumber(buf.data()), 2850u);
}

TEST(CacheTest, WithoutInnerDeviceNothingWorks) {
  // With no inner device every operation fails and the sector count is 0.
  CStorageDeviceWithCache cache(nullptr);
  auto buf = Buffer(1);
  EXPECT_FALSE(cache.Open());
  EXPECT_FALSE(cache.Close());
  EXPECT_FALSE(cache.LoadBlock(0));
  EXPECT_FALSE(cache.ReadSectors(buf.data(), 0, 1));
  EXPECT_EQ(cache.GetSectorCount(), 0u);
}

TEST(CacheTest, UnreadableSectorsOfABlockReadAsZerosNotAsThePreviousBlock) {
  MemoryDevice dev(4000);
  FillPattern(dev);
  // Block 1 gets failing sectors at its start + 3, its middle and its last sector.
  dev.FailSector(1003);
  dev.FailSector(1500);
  dev.FailSector(1999);
  CStorageDeviceWithCache cache(&dev);
  // Loading block 0 first puts other data in the cache's memory, so a failed sector that kept old
  // bytes would show block 0's pattern instead of zeros.
  ASSERT_TRUE(cache.LoadBlock(0));
  ASSERT_TRUE(cache.LoadBlock(1));  // the failed read is not reported
  EXPECT_EQ(cache.GetLoadedBlock(), 1);

  auto buf = Buffer(1000);
  uint64_t before = dev.reads;
  // Served from memory: the failed sectors are not read again.
  ASSERT_TRUE(cache.ReadSectors(buf.data(), 1000, 1000));
  EXPECT_EQ(dev.reads, before);
  for (uint64_t s = 0; s < 1000; ++s) {
    const uint8_t* sector = buf.data() + s * kSectorSize;
    if (s == 3 || s == 500 || s == 999) {
      for (uint32_t b = 0; b < kSectorSize; ++b) ASSERT_EQ(sector[b], 0) << "sector " << 1000 + s;
    } else {
      ASSERT_EQ(PatternSectorNumber(sector), 1000 + s);
    }
  }
}

TEST(CacheTest, BlocksPastFourBillionSectorsAreAddressedIn64Bits) {
  // 2^33 sectors (4 TiB): block 5,000,000 starts at sector 5e9, beyond 2^32.
  HugePatternDevice dev(uint64_t{1} << 33);
  CStorageDeviceWithCache cache(&dev);
  const int64_t block = 5'000'000;
  ASSERT_TRUE(cache.LoadBlock(block));
  auto buf = Buffer(2);
  uint64_t before = dev.reads;
  ASSERT_TRUE(cache.ReadSectors(buf.data(), 5'000'000'123, 2));
  EXPECT_EQ(dev.reads, before) << "served from the cached block";
  EXPECT_EQ(PatternSectorNumber(buf.data()), 5'000'000'123u);
  EXPECT_EQ(PatternSectorNumber(buf.data() + kSectorSize), 5'000'000'124u);

  // The last block of such a device is still never loaded.
  const int64_t last = static_cast<int64_t>(((uint64_t{1} << 33) + 999) / 1000 - 1);
  // ceil(8,589,934,592 / 1000) = 8,589,935 blocks, so the last is 8,589,934 and the one before it
  // is still cacheable.
  EXPECT_TRUE(cache.IsCacheableBlock(last - 1));
  EXPECT_FALSE(cache.IsCacheableBlock(last));
}

// A thread-safe pattern device (reads counted atomically) for read-ahead.
class SharedPatternDevice : public IStorageDev {
 public:
  // The failing set is fixed at construction and only read afterwards, so the read-ahead thread
  // can use it alongside the test. Bytes after the first 8 are 0x11, so a zeroed sector can be
  // told apart by a later byte.
  SharedPatternDevice(uint64_t sectors, std::set<uint64_t> failing) : sectors_(sectors), failing_(std::move(failing)) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    reads.fetch_add(1);
    if (first >= sectors_) return false;
    count = std::min(count, sectors_ - first);
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint64_t i = 0; i < count; ++i) {
      // Returns false at the first failing sector, with the earlier sectors already written.
      if (failing_.count(first + i)) return false;
      std::memset(out + i * kSectorSize, 0x11, kSectorSize);
      uint64_t s = first + i;
      std::memcpy(out + i * kSectorSize, &s, 8);
    }
    return true;
  }
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  std::atomic<uint64_t> reads{0};

 private:
  uint64_t sectors_;
  std::set<uint64_t> failing_;
};

TEST(CacheReadAheadTest, SameBlocksInAnyLoadOrderAndFailedSectorsZeroed) {
  SharedPatternDevice dev(5500, {1003, 2999, 4000});
  CStorageDeviceWithCache cache(&dev);
  cache.SetReadAhead(true);
  EXPECT_TRUE(cache.GetReadAhead());
  // In order, repeated, skipping ahead and going back.
  for (int64_t block : {0, 0, 1, 2, 3, 4, 1, 3, 3, 0}) {
    ASSERT_TRUE(cache.LoadBlock(block));
    auto buf = Buffer(1000);
    // The read-ahead thread may be reading the next block meanwhile, so the
    // device's read count says nothing here; the bytes must be right.
    ASSERT_TRUE(cache.ReadSectors(buf.data(), block * 1000, 1000));
    for (uint64_t s = 0; s < 1000; ++s) {
      uint64_t sector = block * 1000 + s;
      const uint8_t* p = buf.data() + s * kSectorSize;
      // 1003 and 2999 lie inside blocks 1 and 2. 4000 is the first sector of block 4, the last
      // cacheable block of 5500 sectors.
      if (sector == 1003 || sector == 2999 || sector == 4000) {
        ASSERT_EQ(PatternSectorNumber(p), 0u) << sector;
        // A real read would leave 0x11 at byte 100, so 0 there shows the whole sector was zeroed,
        // not just its number.
        ASSERT_EQ(p[100], 0) << sector;
      } else {
        ASSERT_EQ(PatternSectorNumber(p), sector);
      }
    }
  }
  EXPECT_FALSE(cache.LoadBlock(5));  // the last block is still never loaded
  // Read-ahead stays on across a size change. 500-sector blocks make block 9 cover sectors
  // 4500..4999 and block 10 the last.
  EXPECT_TRUE(cache.SetBlockSectors(500));
  EXPECT_TRUE(cache.GetReadAhead());
  ASSERT_TRUE(cache.LoadBlock(9));
  auto buf = Buffer(1);
  ASSERT_TRUE(cache.ReadSectors(buf.data(), 4999, 1));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 4999u);
  cache.SetReadAhead(false);
  EXPECT_FALSE(cache.GetReadAhead());
}

TEST(CacheReadAheadTest, SequentialScanReadsEveryBlockOnce) {
  SharedPatternDevice dev(10000, {});
  CStorageDeviceWithCache cache(&dev);
  cache.SetReadAhead(true);
  // Ten blocks of 1000 make block 9 the last, which is never loaded. Together with the expected
  // count below, this means LoadBlock does not read a block again after read-ahead has fetched it,
  // so nine blocks cost nine reads.
  for (int64_t block = 0; block < 9; ++block) ASSERT_TRUE(cache.LoadBlock(block));
  cache.SetReadAhead(false);  // waits for the helper
  EXPECT_EQ(dev.reads.load(), 9u);
}

// ---------------------------------------------------------------------------
// CBufferStorageDevice

// A block as the RAW controller appends it: the device's data with a marker
// in byte 8, so that tests can tell the ring's copy from the device.
std::vector<uint8_t> RingBlock(MemoryDevice& dev, uint64_t first, uint32_t sectors) {
  // n is how many of the block's sectors exist on the device (0 past its end). The rest stay zero,
  // and every sector, real or not, gets the 0xEE marker.
  std::vector<uint8_t> block(uint64_t{sectors} * kSectorSize, 0);
  uint64_t n = std::min<uint64_t>(sectors, dev.GetSectorCount() - std::min(first, dev.GetSectorCount()));
  if (n) std::memcpy(block.data(), dev.Sector(first), n * kSectorSize);
  for (uint32_t s = 0; s < sectors; ++s) block[s * kSectorSize + 8] = 0xEE;
  return block;
}

// FillPattern's bytes past the first 8 are always odd, so 0xEE at byte 8 can only come from a
// RingBlock copy.
bool FromRing(const std::vector<uint8_t>& buf, uint64_t s) { return buf[s * kSectorSize + 8] == 0xEE; }

TEST(RingTest, ServesRecentBlocksFromTheRing) {
  MemoryDevice dev(30000);
  FillPattern(dev);
  CBufferStorageDevice ring;
  EXPECT_EQ(ring.GetDeviceType(), DeviceTypeBuffer);
  auto buf = Buffer(1);
  EXPECT_FALSE(ring.ReadSectors(buf.data(), 0, 1)) << "inactive before Init";
  // Here the ring holds 20 blocks of 1000 sectors, and its sector count is taken from the device.
  EXPECT_EQ(ring.Init(0, &dev, 1000, 20), &ring);
  EXPECT_EQ(ring.GetSectorCount(), 30000u);

  for (uint64_t b = 0; b < 3; ++b) ring.AppendBlock(RingBlock(dev, b * 1000, 1000).data());
  EXPECT_FALSE(ring.IsFull());
  uint64_t before = dev.reads;
  ASSERT_TRUE(ring.ReadSectors(buf.data(), 1500, 1));
  EXPECT_EQ(dev.reads, before);
  EXPECT_TRUE(FromRing(buf, 0));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 1500u);

  // Blocks 3..20 bring the total to 21 in a ring of 20, so block 0 drops out and the window starts
  // at 1000.
  for (uint64_t b = 3; b < 21; ++b) ring.AppendBlock(RingBlock(dev, b * 1000, 1000).data());
  EXPECT_TRUE(ring.IsFull());
  EXPECT_EQ(ring.GetWindowStart(), 1000u);
  ASSERT_TRUE(ring.ReadSectors(buf.data(), 500, 1));
  EXPECT_FALSE(FromRing(buf, 0)) << "forgotten block comes from the device";
  EXPECT_EQ(PatternSectorNumber(buf.data()), 500u);
  ASSERT_TRUE(ring.ReadSectors(buf.data(), 1000, 1));
  EXPECT_TRUE(FromRing(buf, 0));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 1000u);
}

TEST(RingTest, ReadsOnBothSidesOfTheWindowEdgesAndAcrossTheWrap) {
  MemoryDevice dev(100);
  FillPattern(dev);
  CBufferStorageDevice ring;
  ring.Init(0, &dev, 4, 3);  // 12 sectors
  // Block 3 takes block 0's slot and block 4 takes block 1's, leaving sector 8 at position 8 and
  // sector 12 at position 0.
  for (uint64_t b = 0; b < 5; ++b) ring.AppendBlock(RingBlock(dev, b * 4, 4).data());
  ASSERT_EQ(ring.GetWindowStart(), 8u);  // window 8..19, oldest at ring position 8

  struct Case {
    uint64_t first, count;
    bool from_ring;
  };
  // Only a request lying wholly inside the window comes from the ring. One that only overlaps it
  // goes entirely to the device, so no buffer mixes sources.
  const Case cases[] = {
      {7, 1, false},   // just before the window
      {8, 1, true},    // oldest sector held
      {7, 2, false},   // starts before the window: all from the device
      {19, 1, true},   // newest sector held
      {20, 1, false},  // just after
      {18, 3, false},  // starts inside, ends beyond: all from the device
      {10, 4, true},   // across the ring's physical end (positions 10, 11, 0, 1)
      {8, 12, true},   // the whole window
  };
  for (const auto& c : cases) {
    auto buf = Buffer(c.count);
    uint64_t before = dev.reads;
    ASSERT_TRUE(ring.ReadSectors(buf.data(), c.first, c.count)) << c.first;
    EXPECT_EQ(dev.reads == before, c.from_ring) << c.first << "+" << c.count;
    for (uint64_t s = 0; s < c.count; ++s) {
      EXPECT_EQ(PatternSectorNumber(buf.data() + s * kSectorSize), c.first + s) << c.first << "+" << c.count;
      EXPECT_EQ(FromRing(buf, s), c.from_ring) << c.first << "+" << c.count;
    }
  }
}

TEST(RingTest, KeepsTheDevicesEndAlthoughTheLastBlockIsShort) {
  MemoryDevice dev(10);  // the last block of 4 holds only 2 real sectors
  FillPattern(dev);
  CBufferStorageDevice ring;
  ring.Init(0, &dev, 4, 3);
  // Three blocks fill the three slots, giving a window of 0..11, but sectors 10 and 11 do not
  // exist.
  for (uint64_t b = 0; b < 3; ++b) ring.AppendBlock(RingBlock(dev, b * 4, 4).data());
  auto buf = Buffer(3);
  // Clamped to the device end although the ring has slots for 10 and 11: only sector 9 is filled
  // and the rest keeps 0xAB.
  EXPECT_TRUE(ring.ReadSectors(buf.data(), 9, 3));
  EXPECT_EQ(PatternSectorNumber(buf.data()), 9u);
  for (size_t i = kSectorSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0xAB);
  EXPECT_FALSE(ring.ReadSectors(buf.data(), 10, 1));
}

TEST(RingTest, CloseForgetsEverything) {
  MemoryDevice dev(100);
  CBufferStorageDevice ring;
  EXPECT_TRUE(ring.Open());
  ring.Init(0, &dev, 4, 3);
  ring.AppendBlock(RingBlock(dev, 0, 4).data());
  // Close drops the window, so reads then fail as they did before Init.
  EXPECT_TRUE(ring.Close());
  EXPECT_FALSE(ring.IsFull());
  auto buf = Buffer(1);
  EXPECT_FALSE(ring.ReadSectors(buf.data(), 0, 1));
  ring.AppendBlock(RingBlock(dev, 4, 4).data());  // ignored once closed
}

}  // namespace
}  // namespace cr
