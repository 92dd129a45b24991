#include "engine/device/dynamic_volume.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::MemoryDevice;

constexpr uint64_t kS = kDynamicStripeSectors;

// A member disk whose every sector says which disk and sector it is: the
// sector number in bytes 0-7 and the disk's tag in byte 8.
std::unique_ptr<MemoryDevice> TaggedDisk(uint64_t sectors, uint8_t tag) {
  auto d = std::make_unique<MemoryDevice>(sectors);
  test::FillPattern(*d);
  for (uint64_t s = 0; s < sectors; ++s) d->Sector(s)[8] = tag;
  return d;
}

struct Where {
  uint8_t tag;
  uint64_t sector;
};

Where WhereFrom(const uint8_t* sector) { return {sector[8], test::PatternSectorNumber(sector)}; }

VolumeDescription Desc(uint64_t size) {
  VolumeDescription d;
  d.group_name = "TestDg0";
  d.volume_name = "Volume1";
  d.size = size;
  return d;
}

DynamicMember Member(IStorageDev* disk, uint64_t disk_start, uint64_t volume_offset, uint64_t size,
                     int32_t index = 0) {
  DynamicMember m;
  m.disk = disk;
  m.disk_start = disk_start;
  m.volume_offset = volume_offset;
  m.size = size;
  m.partition_index = index;
  m.disk_id = "disk" + std::to_string(index);
  return m;
}

struct PlaceCase {
  uint64_t volume_sector;
  uint8_t tag;         // which member disk
  uint64_t disk_sector;
};

TEST(DynamicVolumeTest, StripedPlacesUnitsAcrossColumnsAndRows) {
  auto a = TaggedDisk(2000, 0xA0), b = TaggedDisk(2000, 0xB0);
  auto vol = CreateStripedVolume(LayoutStriped, Desc(2048),
                                 {Member(a.get(), 100, 0, 1024, 1), Member(b.get(), 300, 0, 1024, 2)});
  ASSERT_TRUE(vol);
  EXPECT_EQ(vol->GetDeviceType(), DeviceTypeDynamic);
  const PlaceCase cases[] = {
      {0, 0xA0, 100},         {127, 0xA0, 227},        {128, 0xB0, 300},  {255, 0xB0, 427},
      {256, 0xA0, 228},       {384, 0xB0, 428},        {2047, 0xB0, 1323},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.volume_sector);
    uint8_t sector[kSectorSize];
    ASSERT_TRUE(vol->ReadSectors(sector, c.volume_sector, 1));
    EXPECT_EQ(WhereFrom(sector).tag, c.tag);
    EXPECT_EQ(WhereFrom(sector).sector, c.disk_sector);
  }
  // A run across a stripe edge and a row edge in one read.
  std::vector<uint8_t> run(4 * kSectorSize);
  ASSERT_TRUE(vol->ReadSectors(run.data(), 254, 4));
  const Where expect[] = {{0xB0, 426}, {0xB0, 427}, {0xA0, 228}, {0xA0, 229}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(WhereFrom(&run[i * kSectorSize]).tag, expect[i].tag) << i;
    EXPECT_EQ(WhereFrom(&run[i * kSectorSize]).sector, expect[i].sector) << i;
  }
}

TEST(DynamicVolumeTest, Raid5RotatesParityToTheLeft) {
  auto a = TaggedDisk(1000, 0xA0), b = TaggedDisk(1000, 0xB0), c = TaggedDisk(1000, 0xC0);
  auto vol = CreateRaid5Volume(LayoutRaid5, Desc(3 * 2 * kS),
                               {Member(a.get(), 10, 0, 3 * kS, 1), Member(b.get(), 20, 0, 3 * kS, 2),
                                Member(c.get(), 30, 0, 3 * kS, 3)});
  ASSERT_TRUE(vol);
  // Row 0: parity on column 2, data on 0 and 1. Row 1: parity on column 1,
  // data on 2 then 0. Row 2: parity on column 0, data on 1 then 2.
  const PlaceCase cases[] = {
      {0, 0xA0, 10},           {kS, 0xB0, 20},           {2 * kS, 0xC0, 30 + kS},
      {3 * kS + 5, 0xA0, 10 + kS + 5}, {4 * kS, 0xB0, 20 + 2 * kS}, {6 * kS - 1, 0xC0, 30 + 3 * kS - 1},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.volume_sector);
    uint8_t sector[kSectorSize];
    ASSERT_TRUE(vol->ReadSectors(sector, cs.volume_sector, 1));
    EXPECT_EQ(WhereFrom(sector).tag, cs.tag);
    EXPECT_EQ(WhereFrom(sector).sector, cs.disk_sector);
  }
}

// Three or four columns whose parity units really are the XOR of the row's
// data units: any one column left out reads the same bytes.
class Raid5Set {
 public:
  Raid5Set(size_t columns, uint64_t rows) : columns_(columns), rows_(rows) {
    std::mt19937_64 rng(columns * 1000 + rows);
    for (size_t c = 0; c < columns; ++c) disks_.push_back(std::make_unique<MemoryDevice>(64 + rows * kS));
    for (uint64_t r = 0; r < rows; ++r) {
      const size_t parity = columns - 1 - r % columns;
      std::vector<uint8_t> x(kS * kSectorSize, 0);
      for (size_t c = 0; c < columns; ++c) {
        if (c == parity) continue;
        uint8_t* unit = disks_[c]->Sector(Start(c) + r * kS);
        for (size_t i = 0; i < kS * kSectorSize; ++i) {
          unit[i] = static_cast<uint8_t>(rng());
          x[i] ^= unit[i];
        }
      }
      std::memcpy(disks_[parity]->Sector(Start(parity) + r * kS), x.data(), x.size());
    }
  }
  static uint64_t Start(size_t column) { return 7 + column * 3; }
  std::vector<DynamicMember> Members(size_t absent = SIZE_MAX) {
    std::vector<DynamicMember> m;
    for (size_t c = 0; c < columns_; ++c) {
      m.push_back(Member(c == absent ? nullptr : disks_[c].get(), Start(c), 0, rows_ * kS,
                         static_cast<int32_t>(c + 1)));
    }
    return m;
  }
  uint64_t VolumeSectors() const { return (columns_ - 1) * rows_ * kS; }
  MemoryDevice& Disk(size_t c) { return *disks_[c]; }

 private:
  size_t columns_;
  uint64_t rows_;
  std::vector<std::unique_ptr<MemoryDevice>> disks_;
};

TEST(DynamicVolumeTest, Raid5WithOneMemberMissingReadsAsWhole) {
  for (size_t columns : {3u, 4u}) {
    SCOPED_TRACE(columns);
    Raid5Set set(columns, 5);
    auto whole = CreateRaid5Volume(LayoutRaid5, Desc(set.VolumeSectors()), set.Members());
    ASSERT_TRUE(whole);
    std::vector<uint8_t> expect(set.VolumeSectors() * kSectorSize);
    ASSERT_TRUE(whole->ReadSectors(expect.data(), 0, set.VolumeSectors()));
    for (size_t absent = 0; absent < columns; ++absent) {
      SCOPED_TRACE(absent);
      auto vol = CreateRaid5Volume(LayoutRaid5, Desc(set.VolumeSectors()), set.Members(absent));
      ASSERT_TRUE(vol);
      std::vector<uint8_t> got(expect.size(), 0xEE);
      // Odd run lengths so that pieces start and end inside units.
      for (uint64_t pos = 0; pos < set.VolumeSectors();) {
        const uint64_t n = std::min<uint64_t>(77, set.VolumeSectors() - pos);
        ASSERT_TRUE(vol->ReadSectors(&got[pos * kSectorSize], pos, n));
        pos += n;
      }
      EXPECT_TRUE(got == expect);
    }
  }
}

TEST(DynamicVolumeTest, Raid5RebuildsAFailedReadAndFailsWithTwoOut) {
  Raid5Set set(3, 3);
  auto whole = CreateRaid5Volume(LayoutRaid5, Desc(set.VolumeSectors()), set.Members());
  std::vector<uint8_t> expect(kS * kSectorSize), got(kS * kSectorSize);
  ASSERT_TRUE(whole->ReadSectors(expect.data(), 0, kS));
  // Volume sector 0 lies on column 0: its read fails, the others rebuild it.
  set.Disk(0).FailSector(Raid5Set::Start(0) + 3);
  ASSERT_TRUE(whole->ReadSectors(got.data(), 0, kS));
  EXPECT_TRUE(got == expect);
  // Column 0 unreadable there and column 1 absent: nothing to rebuild from.
  auto one_out = CreateRaid5Volume(LayoutRaid5, Desc(set.VolumeSectors()), set.Members(1));
  ASSERT_TRUE(one_out);
  EXPECT_FALSE(one_out->ReadSectors(got.data(), 0, kS));
  // Two members absent, or one column only, is no volume at all.
  auto two_out = set.Members(0);
  two_out[1].disk = nullptr;
  EXPECT_FALSE(CreateRaid5Volume(LayoutRaid5, Desc(set.VolumeSectors()), two_out));
  auto one_column = set.Members();
  one_column.resize(1);
  EXPECT_FALSE(CreateRaid5Volume(LayoutRaid5, Desc(kS), one_column));
}

TEST(DynamicVolumeTest, ReadAtTheLastSectorIsCutAndZeroed) {
  auto a = TaggedDisk(600, 0xA0), b = TaggedDisk(600, 0xB0);
  const std::vector<DynamicMember> two = {Member(a.get(), 0, 0, 256, 1), Member(b.get(), 0, 256, 256, 2)};
  std::vector<std::unique_ptr<IDynamicDevice>> vols;
  vols.push_back(CreateSimpleVolume(LayoutSimple, Desc(256), {two[0]}));
  vols.push_back(CreateSpannedVolume(LayoutSpanned, Desc(512), two));
  vols.push_back(CreateStripedVolume(LayoutStriped, Desc(512), {Member(a.get(), 0, 0, 256, 1),
                                                                Member(b.get(), 0, 0, 256, 2)}));
  vols.push_back(CreateRaid5Volume(LayoutRaid5, Desc(256), {Member(a.get(), 0, 0, 256, 1),
                                                            Member(b.get(), 0, 0, 256, 2)}));
  for (auto& vol : vols) {
    ASSERT_TRUE(vol);
    SCOPED_TRACE(DynamicLayoutName(vol->GetVolumeLayout()));
    const uint64_t last = vol->GetSectorCount() - 1;
    std::vector<uint8_t> buf(4 * kSectorSize, 0xEE);
    ASSERT_TRUE(vol->ReadSectors(buf.data(), last, 4));
    EXPECT_NE(WhereFrom(buf.data()).tag, 0);
    for (size_t i = kSectorSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_FALSE(vol->ReadSectors(buf.data(), last + 2, 1));
    EXPECT_FALSE(vol->ReadSectors(buf.data(), 0, vol->GetSectorCount() + 1));
  }
}

TEST(DynamicVolumeTest, SpannedFollowsItsMembersAndStopsAtAGap) {
  auto a = TaggedDisk(400, 0xA0), b = TaggedDisk(400, 0xB0);
  // Volume sectors 0-99 on a at 50, 200-299 on b at 10; 100-199 is a gap.
  auto vol = CreateSpannedVolume(LayoutSpanned, Desc(300),
                                 {Member(a.get(), 50, 0, 100, 1), Member(b.get(), 10, 200, 100, 2)});
  ASSERT_TRUE(vol);
  uint8_t sector[kSectorSize];
  ASSERT_TRUE(vol->ReadSectors(sector, 99, 1));
  EXPECT_EQ(WhereFrom(sector).sector, 149u);
  ASSERT_TRUE(vol->ReadSectors(sector, 250, 1));
  EXPECT_EQ(WhereFrom(sector).tag, 0xB0);
  EXPECT_EQ(WhereFrom(sector).sector, 60u);
  std::vector<uint8_t> run(20 * kSectorSize);
  EXPECT_FALSE(vol->ReadSectors(run.data(), 90, 20));
  EXPECT_FALSE(vol->ReadSectors(sector, 150, 1));
}

TEST(DynamicVolumeTest, MissingMemberReadsZerosAloneButFailsAPlex) {
  auto a = TaggedDisk(400, 0xA0);
  const std::vector<DynamicMember> members = {Member(a.get(), 0, 0, 100, 1), Member(nullptr, 0, 100, 100, 2)};
  std::vector<uint8_t> buf(4 * kSectorSize, 0xEE);
  auto alone = CreateSpannedVolume(LayoutSpanned, Desc(200), members);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->ReadSectors(buf.data(), 98, 4));
  EXPECT_EQ(WhereFrom(buf.data()).sector, 98u);
  for (size_t i = 2 * kSectorSize; i < buf.size(); ++i) ASSERT_EQ(buf[i], 0);
  auto plex = CreateSpannedVolume(LayoutMirror, Desc(200), members, /*plex=*/true);
  ASSERT_TRUE(plex);
  EXPECT_FALSE(plex->ReadSectors(buf.data(), 98, 4));
  EXPECT_TRUE(plex->ReadSectors(buf.data(), 0, 4));
}

TEST(DynamicVolumeTest, MirrorTakesEachChunkFromAPlexThatReadsIt) {
  auto a = TaggedDisk(400, 0xA0), b = TaggedDisk(400, 0xB0);
  auto make = [&](IStorageDev* first_disk) {
    return CreateMirrorVolume(LayoutMirror, Desc(200),
                              CreateSimpleVolume(LayoutMirror, Desc(200), {Member(first_disk, 0, 0, 200, 1)}, true),
                              CreateSimpleVolume(LayoutMirror, Desc(200), {Member(b.get(), 100, 0, 200, 2)}, true));
  };
  auto vol = make(a.get());
  ASSERT_TRUE(vol);
  std::vector<uint8_t> buf(126 * kSectorSize);
  ASSERT_TRUE(vol->ReadSectors(buf.data(), 0, 126));
  EXPECT_EQ(WhereFrom(&buf[0]).tag, 0xA0);
  EXPECT_EQ(WhereFrom(&buf[100 * kSectorSize]).tag, 0xA0);
  // Plex 1 fails sector 70 (in the second chunk of 63): that chunk comes
  // from plex 2, the first from plex 1.
  a->FailSector(70);
  ASSERT_TRUE(vol->ReadSectors(buf.data(), 0, 126));
  EXPECT_EQ(WhereFrom(&buf[0]).tag, 0xA0);
  EXPECT_EQ(WhereFrom(&buf[70 * kSectorSize]).tag, 0xB0);
  EXPECT_EQ(WhereFrom(&buf[70 * kSectorSize]).sector, 170u);
  EXPECT_EQ(WhereFrom(&buf[63 * kSectorSize]).tag, 0xB0);
  // Plex 2 fails another sector of the same chunk: sector by sector.
  b->FailSector(100 + 71);
  ASSERT_TRUE(vol->ReadSectors(buf.data(), 0, 126));
  EXPECT_EQ(WhereFrom(&buf[70 * kSectorSize]).tag, 0xB0);
  EXPECT_EQ(WhereFrom(&buf[71 * kSectorSize]).tag, 0xA0);
  // A sector neither plex can read stays zero and the read says so.
  b->FailSector(170);
  EXPECT_FALSE(vol->ReadSectors(buf.data(), 0, 126));
  for (size_t i = 70 * kSectorSize; i < 71 * kSectorSize; ++i) ASSERT_EQ(buf[i], 0);
  EXPECT_EQ(WhereFrom(&buf[69 * kSectorSize]).sector, 69u);
  // The plex of a missing disk does not exist; the other carries the volume.
  auto half = CreateMirrorVolume(LayoutMirror, Desc(200), nullptr,
                                 CreateSimpleVolume(LayoutMirror, Desc(200), {Member(a.get(), 0, 0, 200, 1)}, true));
  ASSERT_TRUE(half);
  EXPECT_TRUE(half->ReadSectors(buf.data(), 0, 10));
  EXPECT_FALSE(CreateMirrorVolume(LayoutMirror, Desc(200), nullptr, nullptr));
}

TEST(DynamicVolumeTest, PiecesOutsideTheirMemberAreRefused) {
  auto a = TaggedDisk(2000, 0xA0), b = TaggedDisk(2000, 0xB0);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint8_t sector[kSectorSize];
  // Column 1 is shorter than the volume claims: its second row is refused.
  auto short_column = CreateStripedVolume(LayoutStriped, Desc(4 * kS),
                                          {Member(a.get(), 0, 0, 2 * kS, 1), Member(b.get(), 0, 0, kS, 2)});
  ASSERT_TRUE(short_column);
  EXPECT_TRUE(short_column->ReadSectors(sector, kS, 1));
  EXPECT_FALSE(short_column->ReadSectors(sector, 3 * kS, 1));
  // A column whose volume offset lies beyond the row: nothing below zero.
  auto offset_column = CreateStripedVolume(LayoutStriped, Desc(4 * kS),
                                           {Member(a.get(), 0, 0, 2 * kS, 1), Member(b.get(), 0, kS, kS, 2)});
  EXPECT_FALSE(offset_column->ReadSectors(sector, kS, 1));
  EXPECT_TRUE(offset_column->ReadSectors(sector, 3 * kS, 1));
  EXPECT_EQ(WhereFrom(sector).sector, 0u);
  // Sums that wrap around 64 bits are refused, never read.
  const std::vector<DynamicMember> wrapping[] = {
      {Member(a.get(), kMax - 5, 0, 100, 1)},
      {Member(a.get(), 0, kMax - 5, 100, 1)},
  };
  for (const auto& m : wrapping) {
    auto vol = CreateSpannedVolume(LayoutSpanned, Desc(100), m);
    ASSERT_TRUE(vol);
    EXPECT_FALSE(vol->ReadSectors(sector, 10, 1));
  }
  auto huge = CreateSimpleVolume(LayoutSimple, Desc(kMax), {Member(a.get(), 10, 0, kMax, 1)});
  EXPECT_FALSE(huge->ReadSectors(sector, kMax - 1, 1));
}

TEST(DynamicVolumeTest, SameVolumeComparesLayoutAndMembers) {
  auto a = TaggedDisk(300, 0xA0), b = TaggedDisk(300, 0xB0);
  const std::vector<DynamicMember> m = {Member(a.get(), 0, 0, 100, 1), Member(b.get(), 0, 100, 100, 2)};
  auto one = CreateSpannedVolume(LayoutSpanned, Desc(200), m);
  auto same = CreateSpannedVolume(LayoutSpanned, Desc(200), m);
  auto striped = CreateStripedVolume(LayoutStriped, Desc(200), m);
  auto moved = m;
  moved[1].disk_start = 1;
  auto other = CreateSpannedVolume(LayoutSpanned, Desc(200), moved);
  EXPECT_TRUE(one->IsSameVolume(same.get()));
  EXPECT_FALSE(one->IsSameVolume(striped.get()));
  EXPECT_FALSE(one->IsSameVolume(other.get()));
  std::vector<DynamicMember*> members;
  one->GetMembers(members);
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1]->volume_offset, 100u);
}

}  // namespace
}  // namespace cr
