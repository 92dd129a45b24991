/*
 * Checks the lost-partition searcher from its sector probes up to its results: the order and
 * bounds of the candidate sectors it reads, what it finds on the fixture images, cancellation, the
 * geometry lookup, the progress clock and estimate, and result titles. A search is driven either
 * through SearchLostPartitions, which also drops partitions the table still lists, or by hand in
 * the order SetDevice, AddOwnProbes, AddAlgorithms(heads, sectors per track), Run, with the finds
 * then taken from the progress object. RecordingDevice exposes the probe sequence, and Describe
 * reduces results to comparable Find values while checking each result's window.
 */
#include "engine/partition/lost_partition_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>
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

// A disk of zeros that notes every sector asked for.
class RecordingDevice : public IStorageDev {
 public:
  explicit RecordingDevice(uint64_t sectors) : sectors_(sectors) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    // Testing first >= sectors_ before the subtraction keeps sectors_ - first from wrapping, and
    // comparing count with the room left avoids computing first + count; on 40000 sectors, first
    // 39999 with count 1 passes and count 2 fails.
    if (first >= sectors_ || count > sectors_ - first) return false;
    reads.push_back(first);
    std::memset(buffer, 0, count * kSectorSize);
    return true;
  }
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }
  // Start sector of each accepted read, in call order; rejected reads are not noted and counts are
  // not kept, so a multi-sector read shows as one entry.
  std::vector<uint64_t> reads;

 private:
  uint64_t sectors_;
};

// Runs a complete search with the given heads and sectors per track over an all-zero disk and
// returns the first `limit` sectors read. Zeros hold no file system, so nothing is found and the
// reads are the candidate sequence alone.
std::vector<uint64_t> CandidateReads(uint64_t sectors, uint64_t heads, uint64_t spt, size_t limit) {
  RecordingDevice disk(sectors);
  LostPartitionSearcher searcher;
  searcher.SetDevice(&disk);
  searcher.AddOwnProbes();
  searcher.AddAlgorithms(heads, spt);
  LostPartitionSearchProgress progress;
  searcher.Run(&progress);
  // Only the head of the sequence is compared; the cylinder probes after it depend on the disk
  // size.
  if (disk.reads.size() > limit) disk.reads.resize(limit);
  return disk.reads;
}

TEST(LostPartitionCandidates, OrderWithTheUsualGeometryIsTheUnionEachFollowedOneTrackOn) {
  std::vector<uint64_t> expected;
  // With 63 sectors per track each candidate is followed by the sector one track on: 0, 63, 2048,
  // 2111, ... 14336, 14399, then 15120 (240 x 63), 16065 (255 x 63) and 16384, each with its +63
  // partner.
  for (uint64_t s = 0; s <= 14336; s += 2048) expected.insert(expected.end(), {s, s + 63});
  for (uint64_t s : {15120ull, 16065ull, 16384ull}) expected.insert(expected.end(), {s, s + 63});
  EXPECT_EQ(CandidateReads(40000, 255, 63, expected.size()), expected);
}

TEST(LostPartitionCandidates, FailedGeometryRequestGivesNoSecondProbe) {
  // Without a usable geometry every candidate is read once, in ascending order, with no +63
  // companion.
  const std::vector<uint64_t> expected = {0, 2048, 4096, 6144, 8192, 10240, 12288, 14336, 15120, 16065, 16384};
  EXPECT_EQ(CandidateReads(40000, 0, 0, expected.size()), expected);
  // 255 heads of 0 sectors: no custom sequence either.
  EXPECT_EQ(CandidateReads(40000, 255, 0, expected.size()), expected);
}

TEST(LostPartitionCandidates, PastTheFirstGibOnlyCylindersAreProbed) {
  // 3 GiB disk, no geometry: 255-head and 240-head boundaries after 1 GiB.
  const uint64_t sectors = 3ull << 21;
  // 3 << 21 sectors of 512 bytes is 3 GiB, and 1 << 21 sectors marks the end of the first GiB.
  RecordingDevice disk(sectors);
  LostPartitionSearcher searcher;
  searcher.SetDevice(&disk);
  searcher.AddOwnProbes();
  searcher.AddAlgorithms(0, 0);
  LostPartitionSearchProgress progress;
  searcher.Run(&progress);
  // Strictly rising reads mean no sector is read twice, even where both cylinder sizes meet.
  for (size_t i = 1; i < disk.reads.size(); ++i) ASSERT_LT(disk.reads[i - 1], disk.reads[i]);
  size_t after = 0;
  for (uint64_t s : disk.reads) {
    if (s < (1ull << 21)) continue;
    ++after;
    EXPECT_TRUE(s % 16065 == 0 || s % 15120 == 0) << s;
  }
  // The set counts a shared boundary once: 2313360 is both 144 x 16065 and 153 x 15120, past the
  // first GiB, so it is expected as a single read.
  std::set<uint64_t> cylinders;
  for (uint64_t s = 0; s < sectors; s += 16065) cylinders.insert(s);
  for (uint64_t s = 0; s < sectors; s += 15120) cylinders.insert(s);
  EXPECT_EQ(after, static_cast<size_t>(std::count_if(cylinders.begin(), cylinders.end(),
                                                     [](uint64_t s) { return s >= (1ull << 21); })));
  // The range adds 1024 steps for the first GiB to one per cylinder of each size: 6291456 / 16065
  // = 391 and 6291456 / 15120 = 416, giving 1831.
  EXPECT_EQ(progress.Range(), sectors / 16065 + sectors / 15120 + 1024);
}

TEST(LostPartitionCandidates, OddGeometriesEndAndStayOnTheDisk) {
  struct Case {
    uint64_t heads, spt;
  } cases[] = {{1, 1}, {255, 0}, {16, 4}, {~0ull, ~0ull}, {1ull << 40, 1ull << 40}, {2, 5000}};
  for (const auto& c : cases) {
    RecordingDevice disk(5000);
    LostPartitionSearcher searcher;
    searcher.SetDevice(&disk);
    searcher.AddOwnProbes();
    searcher.AddAlgorithms(c.heads, c.spt);
    LostPartitionSearchProgress progress;
    searcher.Run(&progress);
    for (uint64_t s : disk.reads) EXPECT_LT(s, 5000u) << c.heads << "/" << c.spt;
    // With one head of one sector every sector starts a cylinder, so each of the 5000 sectors is
    // probed at least once.
    if (c.heads == 1 && c.spt == 1) {
      EXPECT_GE(disk.reads.size(), 5000u);
    }
  }
}

// --- finds on the fixture disks ---------------------------------------------

struct Find {
  uint64_t first;
  int32_t kind;
  uint64_t sectors;
  std::string label;
  // Defaulted equality compares all four fields, so a wrong kind, size or label fails the match
  // just as a wrong start does.
  bool operator==(const Find&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Find& f) {
  return os << "{" << f.first << ", " << f.kind << ", " << f.sectors << ", " << f.label << "}";
}

// Reduces each result to a Find and checks that its device window starts at the result's first
// sector, spans its sector count and ends within the disk.
std::vector<Find> Describe(IStorageDev* disk, const LostPartitionList& found) {
  std::vector<Find> out;
  const uint64_t disk_sectors = disk->GetSectorCount();
  for (const auto& f : found) {
    out.push_back({f->first_sector, f->kind, f->sector_count, Utf16ToUtf8(f->label)});
    // A result without a window is reported, and the window checks are skipped for it rather than
    // dereferencing null.
    EXPECT_NE(f->device, nullptr);
    if (f->device) {
      EXPECT_EQ(f->device->GetFirstSector(), f->first_sector);
      EXPECT_EQ(f->device->GetSectorCount(), f->sector_count);
      EXPECT_LE(f->first_sector + f->sector_count, disk_sectors);
    }
  }
  return out;
}

// The search as front ends run it; a disk whose table still lists its volumes yields nothing.
std::vector<Find> Search(IStorageDev* disk) {
  LostPartitionSearcher searcher;
  LostPartitionList found;
  LostPartitionSearchProgress progress;
  SearchLostPartitions(disk, searcher, found, progress);
  return Describe(disk, found);
}

// The search of a device double with the usual reported geometry (a double
// answers none), without the table filter.
std::vector<Find> SearchWith255(IStorageDev* disk) {
  LostPartitionSearcher searcher;
  searcher.SetDevice(disk);
  searcher.AddOwnProbes();
  searcher.AddAlgorithms(255, 63);
  LostPartitionSearchProgress progress;
  searcher.Run(&progress);
  // Run leaves the finds in the progress object, not in a list.
  return Describe(disk, progress.TakeFinds());
}

std::vector<Find> SearchImage(const std::string& name) {
  CImageDev disk((FixturePath("lost") / name).string());
  // A zero sector count means the image did not open.
  EXPECT_GT(disk.GetSectorCount(), 0u) << name;
  return Search(&disk);
}

// On old.img the FAT32 volume starts one 63-sector track in, NTFS at 80325 = 5 x 16065 spanning
// 32130 = 2 x 16065, and FAT16 at 120960 = 8 x 15120.
const Find kOldFat32{63, kFsFat32, 80256, "OLDFAT32"};
// 80325 + 32130 = 112455 = 7 x 16065, the sector that holds this volume's backup boot sector.
const Find kOldNtfs{80325, kFsNtfs, 32130, "OLDNTFS"};
const Find kOldFat16{120960, kFsFat16, 16384, "OLDFAT16"};

TEST(LostPartitionSearch, FixtureDisks) {
  struct Case {
    const char* image;
    std::vector<Find> finds;
  } cases[] = {
      // Zeroed table: every volume, with its own size, label and kind. The
      // NTFS backup boot sector on 7 x 16065 is not offered.
      {"old.img", {kOldFat32, kOldNtfs, kOldFat16}},
      // The table still lists them all: nothing is lost.
      {"old-table.img", {}},
      // A FAT32 boot sector without its FAT is no partition.
      {"old-badfat.img", {kOldNtfs, kOldFat16}},
      // $MFT destroyed: the mirror still holds the first four records.
      {"old-nomft.img", {kOldFat32, kOldNtfs, kOldFat16}},
      // 1 MiB-aligned: the NTFS beyond the first GiB is reached from the
      // FAT32's end.
      {"modern.img", {{2048, kFsFat32, 4194288, "MODFAT32"}, {4196352, kFsNtfs, 32767, "MODNTFS"}}},
      {"card.img", {{32768, kFsExFat, 98304, "CARDX"}}},
      {"empty.img", {}},
  };
  // Finds are compared as ordered lists, by ascending first sector.
  for (const auto& c : cases) EXPECT_EQ(SearchImage(c.image), c.finds) << c.image;
}

// The first `sectors` sectors of an image in memory.
std::unique_ptr<MemoryDevice> LoadImage(const std::string& name, uint64_t sectors) {
  std::ifstream in(FixturePath("lost") / name, std::ios::binary);
  // The buffer starts zero-filled, so reading stops at the file's end and any sectors beyond it
  // stay zero.
  std::vector<uint8_t> bytes(sectors * kSectorSize);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return std::make_unique<MemoryDevice>(std::move(bytes));
}

TEST(LostPartitionSearch, FindsOnATruncatedDiskEndAtItsEnd) {
  // The NTFS volume claims 32130 sectors from 80325; the disk ends at 100000.
  auto disk = LoadImage("old.img", 100000);
  // The NTFS size is cut to 100000 - 80325 = 19675 sectors, and FAT16 at 120960 lies past the
  // 100000-sector disk, so only two finds remain.
  EXPECT_EQ(SearchWith255(disk.get()), (std::vector<Find>{kOldFat32, {80325, kFsNtfs, 100000 - 80325, "OLDNTFS"}}));
}

TEST(LostPartitionSearch, NtfsRecordSizesOtherThan1024AreNotOffered) {
  // The byte at 64: -9 is 512-byte records, -12 is 4096, 127 is 127 clusters,
  // -128 is a shift no record has.
  for (uint8_t v : {uint8_t(0xF7), uint8_t(0xF4), uint8_t(0x7F), uint8_t(0x80)}) {
    // 120000 sectors hold the NTFS volume and its backup boot sector at 112455 but end before the
    // FAT16 volume at 120960; each round loads afresh so one value does not carry into the next.
    auto disk = LoadImage("old.img", 120000);
    disk->Sector(80325)[64] = v;
    EXPECT_EQ(SearchWith255(disk.get()), (std::vector<Find>{kOldFat32})) << int(v);
  }
}

TEST(LostPartitionSearch, LyingBootSectorsStayInsideTheDisk) {
  auto disk = LoadImage("old.img", 120000);
  // Sector 63 is the FAT32 boot sector and 80325 the NTFS one; both get fields pointing beyond the
  // 120000-sector disk, and the FAT32 find is clipped to 120000 - 63 = 119937 sectors.
  uint8_t* fat = disk->Sector(63);
  std::memset(fat + 0x20, 0xFF, 4);             // FAT32 total sectors 2^32 - 1
  uint8_t* ntfs = disk->Sector(80325);
  std::memset(ntfs + 48, 0xFF, 8);              // MFT cluster far past the end
  const auto finds = SearchWith255(disk.get());
  ASSERT_FALSE(finds.empty());
  EXPECT_EQ(finds[0].first, 63u);
  EXPECT_EQ(finds[0].sectors, 120000u - 63);     // cut at the disk's end
  // The NTFS volume is still found through its MFT mirror.
  ASSERT_EQ(finds.size(), 2u);
  EXPECT_EQ(finds[1].first, 80325u);
}

// Cancels once `after` partitions were found.
class CancellingProgress : public LostPartitionSearchProgress {
 public:
  // after is the find count at which the search is cancelled.
  explicit CancellingProgress(size_t after) : after_(after) {}
  void OnPartitionFound(LostPartitionResult* result) override {
    // The base call comes first so FindCount already includes this find when compared.
    LostPartitionSearchProgress::OnPartitionFound(result);
    if (FindCount() >= after_) Cancel();
  }

 private:
  size_t after_;
};

TEST(LostPartitionSearch, CancelAfterTwoFindsReturnsThoseTwo) {
  // old.img has three lost volumes, so cancelling after the second keeps FAT16 at 120960 out;
  // old-table.img has none to find.
  for (const char* image : {"old.img", "old-table.img"}) {
    CImageDev disk((FixturePath("lost") / image).string());
    LostPartitionSearcher searcher;
    LostPartitionList found;
    CancellingProgress progress(2);
    // Through a pump, as the front ends run it.
    int pumped = 0;
    // The callback is the pump the search calls while it works; counting its calls shows it runs
    // at least once.
    SearchLostPartitions(&disk, searcher, found, progress, [&] {
      ++pumped;
      std::this_thread::yield();
    });
    EXPECT_GT(pumped, 0);
    std::vector<uint64_t> starts;
    for (const auto& f : found) starts.push_back(f->first_sector);
    if (std::string(image) == "old.img") {
      EXPECT_EQ(starts, (std::vector<uint64_t>{63, 80325}));
    } else {
      EXPECT_TRUE(starts.empty());  // both are in the table
    }
  }
}

TEST(LostPartitionSearch, AGeometryIsAnsweredOnlyForAWholeDisk) {
  // LostPartitionGeometry writes both outputs on every path: a disk image gets 255 heads of 63
  // sectors, while an in-memory double and an image that failed to open get 0 and 0, overwriting
  // the 1/1 and 7/7 set before.
  uint64_t heads = 1, spt = 1;
  CImageDev image((FixturePath("lost") / "empty.img").string());
  LostPartitionGeometry(&image, &heads, &spt);
  EXPECT_EQ(heads, 255u);
  EXPECT_EQ(spt, 63u);
  MemoryDevice double_(100);
  LostPartitionGeometry(&double_, &heads, &spt);
  EXPECT_EQ(heads, 0u);
  EXPECT_EQ(spt, 0u);
  CImageDev missing("/nonexistent/disk.img");
  heads = spt = 7;
  LostPartitionGeometry(&missing, &heads, &spt);
  EXPECT_EQ(heads, 0u);
  EXPECT_EQ(spt, 0u);
}

TEST(LostPartitionSearchProgress, ClockAndEstimate) {
  uint64_t now = 1000;
  // The clock is injected and counts milliseconds, so the test moves time by hand.
  LostPartitionSearchProgress progress([&] { return now; });
  progress.SetRange(0, 1000);
  progress.SetStep(1);
  for (int i = 0; i < 250; ++i) progress.Step();
  // At 4999 ms no estimate is offered yet, and elapsed time truncates to whole seconds.
  now += 4999;
  EXPECT_EQ(progress.EstimateText(), "Calculating...");
  EXPECT_EQ(progress.ElapsedText(), "00:00:04");
  now += 1;
  EXPECT_EQ(progress.Percent(), 25);
  // At 5000 ms with 250 of 1000 steps, the remaining 750 take 5000 x 750 / 250 = 15000 ms, shown
  // as 00:00:15.
  EXPECT_EQ(progress.EstimateText(), "00:00:15");
  now += 3600 * 1000 + 61 * 1000;
  // Elapsed is now 5000 + 3661000 ms = 3666 s, that is 1 h 1 min 6 s.
  EXPECT_EQ(progress.ElapsedText(), "01:01:06");
  // More steps than the range: the bar stops at 100.
  for (int i = 0; i < 2000; ++i) progress.Step();
  EXPECT_EQ(progress.Percent(), 100);
  // With the bar full, the estimate is zero.
  EXPECT_EQ(progress.EstimateText(), "00:00:00");
}

TEST(LostPartitionTitle, KindLabelAndFirstSector) {
  LostPartitionResult r;
  r.kind = kFsFat32;
  r.first_sector = 63;
  r.label = u"CARD";
  // The title is the kind name, the label if any, then the first sector in parentheses.
  EXPECT_EQ(Utf16ToUtf8(LostPartitionTitle(r)), "FAT32 CARD (63)");
  r.kind = kFsExFat;
  r.label.clear();
  // An empty label leaves no extra gap between the kind and the sector.
  EXPECT_EQ(Utf16ToUtf8(LostPartitionTitle(r)), "exFAT (63)");
}

}  // namespace
}  // namespace cr
