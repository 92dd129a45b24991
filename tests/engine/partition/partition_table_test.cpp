/*
 * Checks how CPartitionTableAnalyze turns a disk's first sectors into a partition list: MBR
 * entries, chains of extended boot records, GUID tables, table-kind detection and the file-system
 * probe that gives each partition its kind, size and label. Fixture images give the expected
 * listing in discovery order, including each partition's window device; hand-built tables on a
 * MemoryDevice reach the edge cases of clipping, looping chains and wrapping GPT extents. PutEntry
 * and PutGptEntry write raw entries into sectors, and Extents reduces a list to (first, count)
 * pairs for comparison.
 */
#include "engine/partition/partition_table.h"

#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/model/fs_type.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"

namespace cr {
namespace {

using test::FixturePath;
using test::MemoryDevice;

// The top 64-bit value, used for GPT extents whose last + 1 wraps to zero.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// `sectors` sectors of a file from sector `first` on.
std::vector<uint8_t> ReadFileSectors(const std::filesystem::path& path, uint64_t first,
                                     uint64_t sectors) {
  // Returns an empty vector when the file cannot be opened or holds fewer than first + sectors
  // sectors, since a short read leaves the stream failed.
  std::vector<uint8_t> out(sectors * kSectorSize);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(first * kSectorSize));
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  return in ? out : std::vector<uint8_t>{};
}

struct Expected {
  uint64_t first;
  uint64_t count;
  int32_t kind;
  // Expected volume label in UTF-8; kind is the fs_kind number the analyser must report.
  const char* label;
};

struct ImageCase {
  const char* image;
  // why becomes trace text when a case fails.
  const char* why;
  std::vector<Expected> partitions;
};

// What AnalyzePartitionTable must list for each image of
// tools/fixtures/partitions.sh, in discovery order.
const ImageCase kImageCases[] = {
    {"card.img", "a card without a table: one partition at sector 0 sized by its boot sector",
     {{0, 81920, 2, "CARD"}}},
    {"mbr-logical.img", "the primary, then the logical partitions in chain order",
     {{2048, 8192, 1, "PRIMARY"}, {12288, 6144, 0, "LOGICAL1"}, {20480, 10240, 1, "LOGICAL2"}}},
    {"ebr-loop.img", "a chain back to a record whose partition was listed ends there",
     {{2048, 8192, 1, "PRIMARY"}, {12288, 6144, 0, "LOGICAL1"}, {20480, 10240, 1, "LOGICAL2"}}},
    {"ebr-selflink.img", "a record that links only to itself is read once",
     {{2048, 8192, 1, "PRIMARY"}, {12288, 6144, 0, "LOGICAL1"}}},
    {"gpt3.img", "GPT: last - first + 1, or the smaller file system that fits",
     {{2048, 6144, 1, "GPTONE"}, {8192, 4096, 0, "GPTTWO"}, {12288, 6144, 1, "GPTTHREE"}}},
    {"type07.img", "the type byte never decides the kind", {{2048, 6144, 1, "TYPESEVEN"}}},
    {"dynamic.img", "a type 42h entry leaves the disk to the dynamic-disk reader", {}},
    {"past-end.img", "cut at the end of the device; an entry past the end is dropped",
     {{2048, 10240, 1, "PASTEND"}}},
};

// Lets gtest name the parameter by its image instead of dumping the struct's bytes.
void PrintTo(const ImageCase& c, std::ostream* os) { *os << c.image; }

class PartitionImages : public ::testing::TestWithParam<ImageCase> {};

TEST_P(PartitionImages, ListsThePartitionsOfTheImage) {
  const ImageCase& c = GetParam();
  SCOPED_TRACE(c.why);
  const auto path = FixturePath(std::string("partitions/") + c.image);
  CImageDev disk(path.string());
  ASSERT_TRUE(disk.IsOpen()) << path;
  PartitionList list;
  // The return value is the count of partitions appended, checked against both the expectation and
  // the list's size.
  const int32_t n = CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list);
  ASSERT_EQ(n, static_cast<int32_t>(c.partitions.size()));
  ASSERT_EQ(list.size(), c.partitions.size());

  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE("partition " + std::to_string(i));
    const PartitionInfo& p = *list[i];
    const Expected& e = c.partitions[i];
    EXPECT_EQ(p.first_sector, e.first);
    EXPECT_EQ(p.sector_count, e.count);
    EXPECT_EQ(p.fs_kind, e.kind);
    EXPECT_EQ(Utf16ToUtf8(p.volume_label), e.label);
    // The analyser leaves the drive letter empty.
    EXPECT_EQ(p.drive_letter, "");
    // The window starts at the partition: its sector 0 is the boot sector,
    // and it ends where the partition does.
    ASSERT_NE(p.device, nullptr);
    EXPECT_EQ(p.device->GetFirstSector(), e.first);
    EXPECT_EQ(p.device->GetSectorCount(), e.count);
    uint8_t boot[kSectorSize];
    // Sector 0 of the window must equal sector e.first of the image file byte for byte.
    ASSERT_TRUE(p.device->ReadSectors(boot, 0, 1));
    const std::vector<uint8_t> expected = ReadFileSectors(path, e.first, 1);
    ASSERT_EQ(expected.size(), kSectorSize);
    EXPECT_EQ(std::memcmp(boot, expected.data(), kSectorSize), 0);
    // The last sector, e.count - 1, reads, but a two-sector read from it fails, so the window ends
    // exactly at the partition's end.
    EXPECT_TRUE(p.device->ReadSectors(boot, e.count - 1, 1));
    EXPECT_FALSE(p.device->ReadSectors(boot, e.count - 1, 2));
  }
}

// Parameter names may hold only letters, digits and underscores, so every other character becomes
// '_': mbr-logical.img gives mbr_logical_img.
INSTANTIATE_TEST_SUITE_P(Fixtures, PartitionImages, ::testing::ValuesIn(kImageCases),
                         [](const auto& info) {
                           std::string name = info.param.image;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// gpt3.img carries a protective MBR and dynamic.img a type 42h entry; the plain MBR image is
// neither.
TEST(PartitionImages, TellsTheTableKinds) {
  CImageDev gpt(FixturePath("partitions/gpt3.img").string());
  CImageDev dynamic(FixturePath("partitions/dynamic.img").string());
  CImageDev mbr(FixturePath("partitions/mbr-logical.img").string());
  EXPECT_TRUE(CPartitionTableAnalyze::IsGptProtective(&gpt));
  EXPECT_FALSE(CPartitionTableAnalyze::IsDynamicDisk(&gpt));
  EXPECT_TRUE(CPartitionTableAnalyze::IsDynamicDisk(&dynamic));
  EXPECT_FALSE(CPartitionTableAnalyze::IsGptProtective(&mbr));
  EXPECT_FALSE(CPartitionTableAnalyze::IsDynamicDisk(&mbr));
}

// --- Hand-made tables on an in-memory disk -----------------------------------

void PutEntry(uint8_t* sector, int index, uint8_t status, uint8_t type, uint32_t first,
              uint32_t count) {
  // MBR entries sit from byte 446, 16 bytes each: status at 0, type at 4, first sector at 8 and
  // count at 12, copied in host byte order.
  uint8_t* p = sector + 446 + 16 * index;
  std::memset(p, 0, 16);
  p[0] = status;
  p[4] = type;
  std::memcpy(p + 8, &first, 4);
  std::memcpy(p + 12, &count, 4);
  // Every call also writes the 55 AA signature, so one entry is enough for a valid table sector.
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

std::vector<std::pair<uint64_t, uint64_t>> Extents(const PartitionList& list) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const auto& p : list) out.emplace_back(p->first_sector, p->sector_count);
  return out;
}

using ExtentList = std::vector<std::pair<uint64_t, uint64_t>>;

TEST(MbrTable, EntriesAreCutDroppedOrKeptByTheirExtent) {
  MemoryDevice disk(1000);
  PutEntry(disk.Sector(0), 0, 0x80, 0x0C, 100, 0);           // no count: to the end
  PutEntry(disk.Sector(0), 1, 0x00, 0x83, 200, 5000);        // past the end: cut
  PutEntry(disk.Sector(0), 2, 0x00, 0x07, 1000, 10);         // starts at the end: dropped
  PutEntry(disk.Sector(0), 3, 0x00, 0x01, 0xFFFFFFFF, 0xFFFFFFFF);  // far past: dropped
  PartitionList list;
  // On 1000 sectors: 100 with no count runs to 999 (900 sectors), 200 + 5000 is cut to 800, and
  // the entries at 1000 and 0xFFFFFFFF start at or past the end and are dropped.
  EXPECT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 2);
  EXPECT_EQ(Extents(list), (ExtentList{{100, 900}, {200, 800}}));
  // The sectors are zeros, so the probe finds no file system and the kind stays none.
  for (const auto& p : list) EXPECT_EQ(p->fs_kind, kPartitionKindNone);
}

TEST(MbrTable, ABadStatusByteOrSignatureMeansNoTable) {
  for (int variant = 0; variant < 2; ++variant) {
    MemoryDevice disk(100);
    PutEntry(disk.Sector(0), 0, 0x00, 0x0C, 10, 20);
    // 01h is neither 00h nor 80h, and one bad status voids the whole table, entry 0 included.
    if (variant == 0) disk.Sector(0)[446 + 48] = 0x01;  // entry 4 status
    if (variant == 1) disk.Sector(0)[511] = 0x00;
    PartitionList list;
    EXPECT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 0) << variant;
  }
}

TEST(MbrTable, AnUnreadableSectorZeroGivesNothing) {
  MemoryDevice disk(100);
  PutEntry(disk.Sector(0), 0, 0x00, 0x0C, 10, 20);
  // Sector 0 holds a valid table but cannot be read.
  disk.FailSector(0);
  PartitionList list;
  EXPECT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 0);
}

TEST(MbrTable, TheDynamicMarkerNeedsNoSignature) {
  MemoryDevice disk(100);
  // 446 + 32 + 4 is the type byte of the third entry; 42h there marks the disk dynamic even
  // without the 55 AA signature.
  disk.Sector(0)[446 + 32 + 4] = 0x42;
  EXPECT_TRUE(CPartitionTableAnalyze::IsDynamicDisk(&disk));
  EXPECT_FALSE(CPartitionTableAnalyze::IsGptProtective(&disk));
}

// Chains whose links are relative to the outermost extended start, with
// records that loop back in ways no listed partition gives away.
TEST(MbrTable, ExtendedChainsEndAtARecordAlreadyVisited) {
  using Record = std::pair<uint64_t, std::vector<std::array<uint32_t, 3>>>;  // type, first, count
  struct Case {
    const char* what;
    uint32_t extended_start;  // of the extended entry in sector 0
    // Each record is an EBR sector with entries {type, first, count}; a logical's first is
    // relative to its own record, a link's to the extended start.
    std::vector<Record> ebrs;
    ExtentList expected;
  };
  // In the first case record 100 lists 100 + 10 = 110 and links to 100 + 100 = 200, record 200
  // lists 210 and links to 300, and record 300 lists 310. In the third, the first logical at 100 +
  // 900 = 1000 starts at the disk's end and is dropped, and the link back to 100 ends the chain
  // after 210.
  const Case cases[] = {
      {"three logicals, links relative to the outermost start", 100,
       {{100, {{0x06, 10, 40}, {0x05, 100, 100}}},
        {200, {{0x06, 10, 40}, {0x0F, 200, 100}}},
        {300, {{0x0B, 10, 40}}}},
       {{110, 40}, {210, 40}, {310, 40}}},
      {"a record that only links to itself", 100,
       {{100, {{0x06, 10, 40}, {0x05, 100, 100}}}, {200, {{0x05, 100, 100}}}},
       {{110, 40}}},
      {"a link back to the first record, whose logical was dropped", 100,
       {{100, {{0x06, 900, 40}, {0x05, 100, 100}}}, {200, {{0x06, 10, 40}, {0x05, 0, 100}}}},
       {{210, 40}}},
      {"an extended entry that points at the master boot record", 0,
       {{0, {{0x05, 0, 100}, {0x06, 10, 40}}}},
       {{10, 40}}},
      {"a repeated logical ends the record before its link is followed", 100,
       {{100, {{0x06, 10, 40}, {0x05, 100, 100}}},
        {200, {{0x06, 10, 5}, {0x06, 10, 5}, {0x05, 200, 100}}},
        {300, {{0x06, 10, 40}}}},
       {{110, 40}, {210, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDevice disk(1000);
    // The extended entry is written first; when extended_start is 0 the EBR loop then rewrites
    // sector 0's entries, so the master boot record is its own first EBR and lists 10 once.
    PutEntry(disk.Sector(0), 0, 0x00, 0x05, c.extended_start, 800);
    for (const auto& [sector, entries] : c.ebrs) {
      for (size_t i = 0; i < entries.size(); ++i) {
        PutEntry(disk.Sector(sector), static_cast<int>(i), 0x00,
                 static_cast<uint8_t>(entries[i][0]), entries[i][1], entries[i][2]);
      }
    }
    PartitionList list;
    CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list);
    // In the last case record 200 repeats the logical at 210 of 5 sectors, so that record ends
    // there and its link to 300 is never followed.
    EXPECT_EQ(Extents(list), c.expected);
  }
}

TEST(MbrTable, ALongChainIsBounded) {
  // Every record links to the next one: far more records than allowed.
  const uint64_t records = CPartitionTableAnalyze::kMaxExtendedBootRecords + 100;
  MemoryDevice disk(records + 2);
  // Record s links with relative start s from the extended start 1, that is to sector s + 1, so
  // the chain would run through every sector; none lists a logical, so the count is 0.
  PutEntry(disk.Sector(0), 0, 0x00, 0x05, 1, static_cast<uint32_t>(records));
  for (uint64_t s = 1; s <= records; ++s) {
    PutEntry(disk.Sector(s), 0, 0x00, 0x05, static_cast<uint32_t>(s), 1);
  }
  PartitionList list;
  EXPECT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 0);
  // The read count shows the walk stops near kMaxExtendedBootRecords instead of following every
  // record.
  EXPECT_LE(disk.reads, CPartitionTableAnalyze::kMaxExtendedBootRecords + 10);
}

// A card whose boot code happens to form a table: the entries count only
// when all four status bytes are 00h or 80h.
TEST(MbrTable, EntriesInACardsBootCodeCountOnlyWithValidStatusBytes) {
  // The card's first 2048 sectors hold its boot sector, FATs and root folder.
  const auto head = ReadFileSectors(FixturePath("partitions/card.img"), 0, 2048);
  ASSERT_FALSE(head.empty());
  for (uint8_t status : {uint8_t{0x00}, uint8_t{0x12}}) {
    MemoryDevice disk(81920);
    std::memcpy(disk.Sector(0), head.data(), head.size());
    // The entry lands in the boot code of the card's boot sector, from byte 446.
    PutEntry(disk.Sector(0), 0, status, 0x0C, 40000, 100);
    PartitionList list;
    CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list);
    if (status == 0) {
      // With status 00h the entry counts and joins the card's own volume at 0; with 12h the table
      // is ignored, yet the card is still probed and listed.
      EXPECT_EQ(Extents(list), (ExtentList{{0, 81920}, {40000, 100}}));
    } else {
      EXPECT_EQ(Extents(list), (ExtentList{{0, 81920}}));
    }
  }
}

// --- GUID partition tables -----------------------------------------------

const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};

void PutGptEntry(MemoryDevice& disk, int index, const uint8_t* type, uint64_t first,
                 uint64_t last) {
  // Entries are 128 bytes from sector 2: type GUID at 0, first sector at 32, last at 40; index 127
  // writes 16256 bytes on, into sector 33.
  uint8_t* p = disk.Sector(2) + 128 * index;
  std::memcpy(p, type, 16);
  std::memcpy(p + 32, &first, 8);
  std::memcpy(p + 40, &last, 8);
}

MemoryDevice ProtectiveDisk(uint64_t sectors) {
  MemoryDevice disk(sectors);
  // One EEh entry from sector 1 to the disk's end.
  PutEntry(disk.Sector(0), 0, 0x00, 0xEE, 1, static_cast<uint32_t>(sectors - 1));
  return disk;
}

TEST(GptTable, EntriesAreExaminedAllAndSizedSafely) {
  struct Entry {
    int index;
    uint64_t first;
    uint64_t last;
  };
  struct Case {
    const char* what;
    Entry entry;
    ExtentList expected;
  };
  // On 1000 sectors: 100..199 gives 100 sectors; a last of 5000 is cut to 999, giving 900; last
  // before first runs 300..999, giving 700; first 0 with last 2^64 - 1 would give last + 1 = 0, so
  // it is dropped.
  const Case cases[] = {
      {"the first entry counts", {0, 100, 199}, {{100, 100}}},
      {"the last entry counts", {127, 100, 199}, {{100, 100}}},
      {"last past the end: cut at the end", {5, 100, 5000}, {{100, 900}}},
      {"last before first: runs to the end", {5, 300, 200}, {{300, 700}}},
      {"a single sector", {5, 999, 999}, {{999, 1}}},
      {"first at the end: dropped", {5, 1000, 1100}, {}},
      {"first past 2^63: dropped", {5, (1ull << 63) + 5, (1ull << 63) + 10}, {}},
      {"a count past 2^63: runs to the end", {5, 10, 1ull << 63}, {{10, 990}}},
      {"last + 1 wraps: dropped", {5, 0, kMax}, {}},
      {"both at the top: dropped", {5, kMax, kMax}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryDevice disk = ProtectiveDisk(1000);
    PutGptEntry(disk, c.entry.index, kBasicData, c.entry.first, c.entry.last);
    PartitionList list;
    CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list);
    EXPECT_EQ(Extents(list), c.expected);
  }
}

TEST(GptTable, OnlyKnownTypesAreListed) {
  MemoryDevice disk = ProtectiveDisk(1000);
  // Linux file system data (0FC63DAF-8483-4772-8E79-3D69D8477DE4) is not one
  // of the listed types; the EFI system partition is.
  const uint8_t linux_fs[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
  const uint8_t efi[16] = {0x28, 0x73, 0x2A, 0xC1, 0x1F, 0xF8, 0xD2, 0x11,
                           0xBA, 0x4B, 0x00, 0xA0, 0xC9, 0x3E, 0xC9, 0x3B};
  PutGptEntry(disk, 0, linux_fs, 100, 199);
  PutGptEntry(disk, 1, efi, 200, 299);
  EXPECT_EQ(GuidToText(linux_fs), "0FC63DAF-8483-4772-8E79-3D69D8477DE4");
  // Unknown type GUIDs give nullptr and are left out of the list, so only the EFI entry is
  // counted.
  EXPECT_EQ(FindGptPartitionType(linux_fs), nullptr);
  EXPECT_STREQ(FindGptPartitionType(efi), "EFIsystem partition");
  EXPECT_STREQ(FindGptPartitionType(kBasicData), "Basic data partition");
  PartitionList list;
  EXPECT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 1);
  EXPECT_EQ(Extents(list), (ExtentList{{200, 100}}));
}

TEST(GptTable, AnUnreadableEntryArrayGivesNothing) {
  MemoryDevice disk = ProtectiveDisk(1000);
  PutGptEntry(disk, 0, kBasicData, 100, 199);
  // Sector 20 lies inside the entry array (sectors 2 to 33); one unreadable sector there drops
  // every entry, the readable one in sector 2 too.
  disk.FailSector(20);
  PartitionList list;
  EXPECT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 0);
}

// --- File-system probe -----------------------------------------------------

TEST(ProbeFileSystem, RecognisesFatAndLeavesTheResultAloneOtherwise) {
  CImageDev disk(FixturePath("partitions/mbr-logical.img").string());
  ASSERT_TRUE(disk.IsOpen());
  FileSystemProbeResult r;
  // Sector 12288 of mbr-logical.img holds LOGICAL1, probed as kind 0 with its 6144 sectors.
  ASSERT_TRUE(CPartitionTableAnalyze::ProbeFileSystem(r, &disk, 12288));
  EXPECT_EQ(r.kind, 0);
  EXPECT_EQ(r.size, 6144u);
  EXPECT_EQ(Utf16ToUtf8(r.label), "LOGICAL1");

  FileSystemProbeResult none;
  // Sector 0 holds the MBR, not a file system: the probe fails and leaves kind none and size 0.
  EXPECT_FALSE(CPartitionTableAnalyze::ProbeFileSystem(none, &disk, 0));
  EXPECT_EQ(none.kind, kPartitionKindNone);
  EXPECT_EQ(none.size, 0u);
  // One past the last sector is off the device and also fails.
  EXPECT_FALSE(CPartitionTableAnalyze::ProbeFileSystem(none, &disk, disk.GetSectorCount()));
  EXPECT_EQ(none.kind, kPartitionKindNone);
}

}  // namespace
}  // namespace cr

namespace cr {
namespace {

// exFAT volumes are recognised by mounting them: kind 8, the volume's own
// length and its label, on a card without a table and on an MBR disk.
TEST(ExfatProbe, ListsExfatVolumesWithLengthAndLabel) {
  struct Want {
    uint64_t first, sectors;
    const char* label;
  };
  struct Case {
    const char* image;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"exfat/card.img", {{0, 98304, "CARD"}}},
      {"exfat/disk.img", {{32768, 81920, "FIRST"}, {114688, 40960, "SECOND"}}},
  };
  for (const auto& c : cases) {
    CImageDev disk(FixturePath(c.image).string());
    PartitionList list;
    CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list);
    ASSERT_EQ(list.size(), c.want.size()) << c.image;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->fs_kind, kFsExFat) << c.image;
      EXPECT_EQ(list[i]->first_sector, c.want[i].first) << c.image;
      EXPECT_EQ(list[i]->sector_count, c.want[i].sectors) << c.image;
      EXPECT_EQ(Utf16ToUtf8(list[i]->volume_label), c.want[i].label) << c.image;
    }
  }
  // A damaged exFAT boot region is not recognised.
  auto bytes = test::ReadWholeFile(FixturePath("exfat/small.img"));
  // Byte 11 x 512 is the first byte of sector 11, the exFAT boot region's checksum sector, so
  // flipping one bit makes the checksum disagree.
  bytes[11 * 512] ^= 1;
  MemoryDevice device(std::move(bytes));
  FileSystemProbeResult probe;
  EXPECT_FALSE(CPartitionTableAnalyze::ProbeFileSystem(probe, &device, 0));
  // The failed probe leaves kind at kFsNone.
  EXPECT_EQ(probe.kind, kFsNone);
}

// NTFS volumes are recognised by their boot sector: kind 3, the boot
// sector's count (mkntfs leaves the table one sector longer, for the backup
// boot sector) and the label of the $Volume record.
TEST(NtfsProbe, KindCountAndLabel) {
  struct Case {
    const char* image;
    uint64_t first;
    uint64_t count;
    std::u16string label;
  };
  for (const Case& c : {Case{"ntfs-disk.img", 2048, 16383, u"SMALL512"},
                        Case{"ntfs-512.img", 0, 16383, u"SMALL512"},
                        Case{"ntfs.img", 0, 49151, u"CRNTFS"}}) {
    SCOPED_TRACE(c.image);
    CImageDev disk((test::FixturePath("ntfs") / c.image).string());
    PartitionList list;
    ASSERT_EQ(CPartitionTableAnalyze::AnalyzePartitionTable(&disk, list), 1);
    EXPECT_EQ(list[0]->fs_kind, 3);
    // ntfs-disk.img holds its volume at 2048 behind a table; the other two are bare volumes
    // starting at sector 0.
    EXPECT_EQ(list[0]->first_sector, c.first);
    EXPECT_EQ(list[0]->sector_count, c.count);
    EXPECT_EQ(list[0]->volume_label, c.label);
  }
  // A record-size byte that cannot be used still probes as NTFS (the label
  // is read with 1 KiB records).
  CImageDev bad((test::FixturePath("ntfs") / "ntfs-rec-8.img").string());
  FileSystemProbeResult probe;
  ASSERT_TRUE(CPartitionTableAnalyze::ProbeFileSystem(probe, &bad, 0));
  EXPECT_EQ(probe.kind, 3);
}

}  // namespace
}  // namespace cr
