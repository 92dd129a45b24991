/*
 * Tests FAT boot-sector classification and the search controller that places FAT volumes on a
 * device. Synthetic boot sectors from MakeBoot are classified and passed to CandidateFromBoot on a
 * zero-filled device whose size is all that matters. Directory sectors from MakeEntry go through
 * ExamineSector, which records folder sectors and file entries and proposes layout guesses.
 * GetSearchedPartitions then reports the candidates that survive, while SearchBlock runs on the
 * fixture images. Classification gives 0, 1 or 2 for FAT12, FAT16 and FAT32, and 7 for a refused
 * sector.
 */
#include "engine/fat/fat_scan.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/fat/fat_volume.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/engine/fat/fat_test_util.h"
#include "workflow/config/scan_settings.h"

namespace cr {
namespace {

using test::EntrySpec;
using test::MakeEntry;
using test::MemoryDevice;
using test::Put16;
using test::Put32;

// A large device that reads as zeros: geometry checks need only its size.
class ZeroDevice : public IStorageDev {
 public:
  explicit ZeroDevice(uint64_t sectors) : sectors_(sectors) {}
  bool ReadSectors(void* buffer, uint64_t, uint64_t count) override {
    // Each read succeeds with zeros, so no boot sector or directory is ever found on this device
    // itself.
    std::memset(buffer, 0, count * kSectorSize);
    return true;
  }
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeDisk; }

 private:
  uint64_t sectors_;
};

// The defaults make a FAT16 volume: 4-sector clusters, 4 reserved sectors, two FATs of 32 sectors
// and 512 root entries. Its total sits in the 32-bit field, so the data starts at 4 + 64 + 32 =
// 100.
struct BootSpec {
  const char* type_text = "FAT16   ";
  size_t text_at = 0x36;
  uint8_t spc = 4;
  uint16_t reserved = 4;
  uint8_t nfats = 2;
  uint16_t root_entries = 512;
  uint16_t total16 = 0;
  uint16_t fat16 = 32;
  uint32_t total32 = 32768;
  uint32_t fat32 = 0;
  uint32_t root_cluster = 0;
  bool signature = true;
};

// The fields go at their standard boot-sector offsets, and the type text goes at 0x36 for FAT12/16
// or 0x52 for FAT32. The 0x55AA signature is written only when asked for.
void MakeBoot(uint8_t* s, const BootSpec& b) {
  std::memset(s, 0, 512);
  s[0] = 0xEB;
  s[0x0D] = b.spc;
  Put16(s + 0x0E, b.reserved);
  s[0x10] = b.nfats;
  Put16(s + 0x11, b.root_entries);
  Put16(s + 0x13, b.total16);
  Put16(s + 0x16, b.fat16);
  Put32(s + 0x20, b.total32);
  Put32(s + 0x24, b.fat32);
  Put32(s + 0x2C, b.root_cluster);
  std::memcpy(s + b.text_at, b.type_text, 8);
  if (b.signature) {
    s[510] = 0x55;
    s[511] = 0xAA;
  }
}

// This FAT32 volume has data at 32 + 2 × 567 = 1166, leaving 72562 one-sector clusters, above the
// FAT32 minimum of 65524.
BootSpec Fat32Boot() {
  BootSpec b;
  b.type_text = "FAT32   ";
  b.text_at = 0x52;
  b.spc = 1;
  b.reserved = 32;
  b.root_entries = 0;
  b.fat16 = 0;
  b.total32 = 73728;
  b.fat32 = 567;
  b.root_cluster = 2;
  return b;
}

TEST(FatBoot, Classification) {
  struct Case {
    const char* what;
    BootSpec spec;
    int32_t type;
  };
  // Copies a spec and applies one change, so each case differs from its base in a single field.
  auto with = [](BootSpec b, auto change) {
    change(b);
    return b;
  };
  const BootSpec fat16;
  const BootSpec fat12 = with(fat16, [](BootSpec& b) {
    b.type_text = "FAT12   ";
    b.root_entries = 224;
    b.fat16 = 9;
    b.total16 = 2880;
  });
  // The table shows the limits. The type text may be lower case but must be blank-padded. Two FATs
  // are required. The cluster size must be one of the listed powers of two up to 128. A FAT16 root
  // must hold 224 to 2048 entries in steps of 16, while FAT12 accepts 2048.
  const Case cases[] = {
      {"FAT16", fat16, 1},
      {"FAT12", fat12, 0},
      {"FAT32", Fat32Boot(), 2},
      {"type text in lower case", with(fat16, [](BootSpec& b) { b.type_text = "fat16   "; }), 1},
      {"type text without blanks", with(fat16, [](BootSpec& b) { b.type_text = "FAT16\0\0\0"; }), 7},
      {"one FAT", with(fat16, [](BootSpec& b) { b.nfats = 1; }), 7},
      {"cluster size 3", with(fat16, [](BootSpec& b) { b.spc = 3; }), 7},
      {"cluster size 0", with(fat16, [](BootSpec& b) { b.spc = 0; }), 7},
      {"cluster size 128", with(fat16, [](BootSpec& b) { b.spc = 128; }), 1},
      {"no signature", with(fat16, [](BootSpec& b) { b.signature = false; }), 7},
      {"FAT16 root 223", with(fat16, [](BootSpec& b) { b.root_entries = 223; }), 7},
      {"FAT16 root 2064", with(fat16, [](BootSpec& b) { b.root_entries = 2064; }), 7},
      {"FAT16 root not a multiple of 16", with(fat16, [](BootSpec& b) { b.root_entries = 520; }), 7},
      {"FAT16 without FAT size", with(fat16, [](BootSpec& b) { b.fat16 = 0; }), 7},
      {"FAT12 FAT of 201 sectors", with(fat12, [](BootSpec& b) { b.fat16 = 201; }), 7},
      {"FAT12 root 2048", with(fat12, [](BootSpec& b) { b.root_entries = 2048; }), 0},
      {"FAT32 without FAT size", with(Fat32Boot(), [](BootSpec& b) { b.fat32 = 0; }), 7},
  };
  for (const Case& c : cases) {
    uint8_t s[512];
    MakeBoot(s, c.spec);
    const FatBootInfo info = ClassifyFatBootSector(s);
    EXPECT_EQ(info.type, c.type) << c.what;
    if (c.type == 7) {
      // A refused sector also has its cluster size and FAT size zeroed.
      EXPECT_EQ(info.sectors_per_cluster, 0) << c.what;
      EXPECT_EQ(info.fat_size, 0u) << c.what;
    }
  }
  uint8_t s[512];
  MakeBoot(s, fat16);
  FatBootInfo f16 = ClassifyFatBootSector(s);
  EXPECT_EQ(f16.total_sectors, 32768u);  // the 16-bit field is 0
  EXPECT_EQ(f16.fat_size, 32u);
  // 512 root entries × 32 bytes fill 32 sectors, so the data starts at 4 reserved + 2 × 32 + 32.
  EXPECT_EQ(f16.RootDirSectors(), 32u);
  EXPECT_EQ(f16.DataStartOffset(), 4u + 64u + 32u);
  MakeBoot(s, with(fat12, [](BootSpec& b) { b.total16 = 0; }));
  EXPECT_EQ(ClassifyFatBootSector(s).total_sectors, 0u);  // FAT12 reads only the 16-bit field
  MakeBoot(s, Fat32Boot());
  FatBootInfo f32 = ClassifyFatBootSector(s);
  EXPECT_EQ(f32.root_cluster, 2u);
  EXPECT_EQ(f32.root_entry_count, 0u);
}

// FAT16 is accepted from 4085 to 65523 clusters and FAT12 up to 4084; each total is built as data
// start plus clusters × 64.
TEST(FatScan, ClusterRangesOfCandidates) {
  // FAT16 with 64-sector clusters: data start 4 + 2 x 256 + 32 = 548.
  struct Case {
    int32_t type;
    uint64_t clusters;
    bool accepted;
  };
  const Case cases[] = {
      {1, 4084, false}, {1, 4085, true}, {1, 65523, true}, {1, 65524, false},
      {0, 4084, true},  {0, 4085, false},
  };
  for (const Case& c : cases) {
    BootSpec b;
    b.spc = 64;
    b.fat16 = 256;
    if (c.type == 0) {
      b.type_text = "FAT12   ";
      b.fat16 = 200;
      b.root_entries = 512;
    }
    const uint64_t data = 4 + 2 * uint64_t(b.fat16) + 32;
    b.total32 = uint32_t(data + c.clusters * 64);
    // FAT12 reads only the 16-bit total, so it is capped at 0xFFFF.
    if (c.type == 0) b.total16 = uint16_t(std::min<uint64_t>(b.total32, 0xFFFF));
    uint8_t s[512];
    MakeBoot(s, b);
    const FatBootInfo info = ClassifyFatBootSector(s);
    ASSERT_EQ(info.type, c.type);
    // A FAT12 total that the 16-bit field cannot hold would not give the wanted cluster count, so
    // such a case stops after the type check.
    if (c.type == 0 && b.total32 > 0xFFFF) continue;
    ZeroDevice dev(10'000'000);
    CFATSearchController fat;
    fat.SetDevice(&dev);
    // The boot sector is placed at sector 100, so the candidate's data start is 100 plus the
    // volume-relative offset.
    auto cand = fat.CandidateFromBoot(100, info, false);
    EXPECT_EQ(cand != nullptr, c.accepted) << c.type << " " << c.clusters;
    if (cand) {
      EXPECT_EQ(cand->clusters, c.clusters);
      EXPECT_EQ(cand->data_start_sector, 100 + data);
    }
  }
  // A volume larger than the device (a cut image) keeps its own size and
  // cluster count; a FAT too small for the clusters is refused.
  BootSpec b;
  uint8_t s[512];
  MakeBoot(s, b);
  ZeroDevice small(20000);
  CFATSearchController fat;
  fat.SetDevice(&small);
  auto cut = fat.CandidateFromBoot(0, ClassifyFatBootSector(s), false);
  ASSERT_NE(cut, nullptr);
  EXPECT_EQ(cut->sector_count, 32768u);
  // The cluster count comes from the boot sector's 32768 sectors, not the device's 20000: (32768 -
  // 100) / 4 = 8167.
  EXPECT_EQ(cut->clusters, (32768u - 100u) / 4);
  b.fat16 = 12;  // 12 sectors hold 3072 FAT16 entries, fewer than 8167 clusters
  MakeBoot(s, b);
  ZeroDevice dev(40000);
  fat.SetDevice(&dev);
  EXPECT_EQ(fat.CandidateFromBoot(0, ClassifyFatBootSector(s), false), nullptr);
}

// The FAT32 image without its main boot sector: the backup at sector 6 alone
// gives the volume at sector 0, with the backup flag only.
TEST(FatScan, BackupBootSectorAlone) {
  MemoryDevice dev(test::ReadWholeFile(test::FixturePath("fat/fat32.img")));
  // Zeroing sector 0 leaves only the backup boot sector at sector 6.
  std::memset(dev.Sector(0), 0, 512);
  CFATSearchController fat;
  fat.SetDevice(&dev);
  SearchStatistics stats;
  // Blocks of up to 1000 sectors, the last one cut to the device end; EndSearch runs before the
  // results are read.
  for (uint64_t b = 0; b < dev.GetSectorCount(); b += 1000) {
    fat.SearchBlock(b, std::min<uint64_t>(1000, dev.GetSectorCount() - b), &stats);
  }
  fat.EndSearch();
  EXPECT_EQ(stats[SearchStatistics::FatBoot], 1u);
  std::vector<CSearchedPartitionInfo*> found;
  fat.GetSearchedPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  auto* c = static_cast<CFATSearchedPartitionInfo*>(found[0]);
  EXPECT_EQ(c->partition_start_sector, 0u);
  EXPECT_EQ(c->flags & kFatFlagAnyBoot, kFatFlagBackup32);
  EXPECT_EQ(c->flags & (kFatFlagFirstCopySeen | kFatFlagSecondCopySeen),
            kFatFlagFirstCopySeen | kFatFlagSecondCopySeen);
  EXPECT_EQ(c->boot_score, 46u + 50u);
  EXPECT_EQ(c->volume_label, u"CARD32");
}

TEST(FatScan, BootRecordsSettingOff) {
  MemoryDevice dev(test::ReadWholeFile(test::FixturePath("fat/fat16.img")));
  ScanSettings& settings = GetScanSettings();
  const ScanSettings saved = settings;
  settings.UseFatBootRecords = 0;
  CFATSearchController fat;
  fat.SetDevice(&dev);
  SearchStatistics stats;
  fat.SearchBlock(0, dev.GetSectorCount(), &stats);
  // The setting is restored before any assertion, so a failing check cannot leave it off for later
  // tests.
  settings = saved;
  EXPECT_EQ(stats[SearchStatistics::FatBoot], 0u);
  // The directories still place the volume (guessed, with the real data start).
  std::vector<CSearchedPartitionInfo*> found;
  fat.GetSearchedPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->data_start_sector, 100u);
  EXPECT_EQ(found[0]->sectors_per_cluster, 4);
  EXPECT_EQ(found[0]->boot_score, 30u);
}

// The first sector of a folder: '.' names the folder's own cluster, '..' its parent, and one file
// follows at own + 1.
void FirstDirectorySector(uint8_t* s, uint32_t own, uint32_t parent) {
  std::memset(s, 0, 512);
  MakeEntry(s, {".          ", 0x10, own, 0});
  MakeEntry(s + 32, {"..         ", 0x10, parent, 0});
  MakeEntry(s + 64, {"IMG_0001JPG", 0x20, own + 1, 5000});
}

TEST(FatScan, DirectoryClustersMakeAndConfirmGuesses) {
  ZeroDevice dev(600000);
  CFATSearchController fat;
  fat.SetDevice(&dev);
  SearchStatistics stats;
  uint8_t s[512];
  FirstDirectorySector(s, 5, 0);
  fat.ExamineSector(20000, s, &stats);
  // One guess for every cluster size from 1 to 64 sectors.
  const auto guesses = fat.PeekCandidates();
  ASSERT_EQ(guesses.size(), 7u);
  std::set<int> sizes;
  for (const auto* g : guesses) {
    sizes.insert(g->sectors_per_cluster);
    // Cluster 5 lies 3 clusters past cluster 2, so each guess puts the data start 3 clusters
    // before the sector: for 8 sectors, 20000 - 24 = 19976.
    EXPECT_EQ(g->data_start_sector, 20000u - 3u * g->sectors_per_cluster);
    EXPECT_EQ(g->flags, kFatFlagFromDirectories);
    // For FAT32 guesses, root holds the root cluster 2 rather than a sector count, so 2 is added
    // on the right to balance it.
    EXPECT_EQ(g->partition_start_sector + 1 + 2ull * g->fat_size + g->root, g->data_start_sector + (g->type_code == 2 ? 2 : 0));
  }
  EXPECT_EQ(sizes, (std::set<int>{1, 2, 4, 8, 16, 32, 64}));
  // A second folder that agrees with the 8-sector guess.
  FirstDirectorySector(s, 10, 5);
  // Under the 8-sector guess, cluster 10 starts at 19976 + 8 × 8 = 20040, so this folder confirms
  // only that guess.
  fat.ExamineSector(20000 - 24 + 64, s, &stats);
  EXPECT_EQ(fat.PeekCandidates().size(), 7u);
  EXPECT_EQ(stats[SearchStatistics::FatFolders], 2u);
  // The dot entries are not counted, which leaves one file per folder sector.
  EXPECT_EQ(stats[SearchStatistics::TotalFilesFound], 2u);
  EXPECT_EQ(fat.GetDirectorySectors().size(), 2u);
  EXPECT_EQ(fat.GetDirectorySectors().at(20040).own_cluster, 10u);
  EXPECT_EQ(fat.GetDirectorySectors().at(20040).parent_cluster, 5u);
  std::vector<CSearchedPartitionInfo*> found;
  fat.GetSearchedPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  // Only the guess that a second folder confirmed is reported, and it scores the same 30 as the
  // other directory-only volumes.
  EXPECT_EQ(found[0]->sectors_per_cluster, 8);
  EXPECT_EQ(found[0]->data_start_sector, 19976u);
  EXPECT_EQ(found[0]->folders_matched, 1u);
  EXPECT_EQ(found[0]->type_code, 2);
  EXPECT_EQ(found[0]->boot_score, 30u);
}

TEST(FatScan, FolderPartsAndFileEntries) {
  ZeroDevice dev(100000);
  CFATSearchController fat;
  fat.SetDevice(&dev);
  SearchStatistics stats;
  uint8_t s[512] = {};
  MakeEntry(s, {"CARD       ", 0x08, 0, 0});
  MakeEntry(s + 32, {"IMG_0001JPG", 0x20, 7, 5000});
  MakeEntry(s + 64, {"\xE5" "MG_0002JPG", 0x20, 17, 5000});
  MakeEntry(s + 96, {"NOTES   XYZ", 0x20, 27, 10});
  MakeEntry(s + 128, {"AB      GIF", 0x20, 37, 10});  // "AB.GIF": long enough
  MakeEntry(s + 160, {"DCIM       ", 0x10, 47, 0});  // folders are passed over
  // With no dot entries this sector is a folder part, not a folder's first sector, so no layout
  // guess is made.
  fat.ExamineSector(5000, s, &stats);
  EXPECT_EQ(stats[SearchStatistics::FatFolderParts], 1u);
  // All six entries count as found, the label and folder included, but only typed files are kept
  // below.
  EXPECT_EQ(stats[SearchStatistics::TotalFilesFound], 6u);
  EXPECT_TRUE(fat.PeekCandidates().empty());
  EXPECT_FALSE(fat.GetDirectorySectors().at(5000).IsFirstSector());
  const auto& files = fat.PeekFileEntries();
  ASSERT_EQ(files.size(), 3u);  // no type for XYZ
  EXPECT_EQ(files[0].type_id, 32);  // JPG
  // cluster_index is the cluster minus 2: 7 gives 5 and 17 gives 15.
  EXPECT_EQ(files[0].cluster_index, 5u);
  EXPECT_EQ(files[0].directory_sector, 5000u);
  EXPECT_EQ(files[1].cluster_index, 15u);  // the deleted one counts too
  EXPECT_EQ(files[2].type_id, 27);         // GIF
}

TEST(FatScan, FilesMatchedAgainstCarvedFiles) {
  MemoryDevice dev(test::ReadWholeFile(test::FixturePath("fat/fat16.img")));
  CRawFileSet raw;
  CFATSearchController fat;
  fat.SetDevice(&dev);
  fat.SetRawFileSet(&raw);
  fat.SearchBlock(0, dev.GetSectorCount(), nullptr);
  // Every JPG entry of a folder in the data area whose first data sector
  // holds a carved JPG counts (entries of the fixed root directory, which
  // lies before the data area, do not).
  const uint64_t data_start = 100;
  int jpgs = 0;
  for (const FatFileEntry& f : fat.PeekFileEntries()) {
    if (f.type_id != 32 || f.directory_sector < data_start) continue;
    ++jpgs;
    // The carved file goes at the entry's first data sector (data start plus index × 4 sectors per
    // cluster). The first one gets type 27 instead of 32, so it must not match.
    const uint64_t sector = data_start + uint64_t(f.cluster_index) * 4;
    raw.Insert(std::make_unique<CRawFileInfo>(sector, 1000, jpgs == 1 ? 27 : 32));
  }
  ASSERT_GE(jpgs, 2);
  std::vector<CSearchedPartitionInfo*> found;
  fat.GetSearchedPartitions(found);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->files_matched, uint64_t(jpgs - 1));  // the first has another type
}

TEST(FatBoot, VolumeLabelReader) {
  // FAT32, 1-sector clusters, FAT at 1, data at 3; root chain 2 -> 3 -> 2.
  MemoryDevice dev(200);
  FatBootInfo boot;
  boot.type = kFsFat32;
  boot.sectors_per_cluster = 1;
  boot.reserved_sectors = 1;
  boot.number_of_fats = 2;
  boot.fat_size = 1;
  boot.total_sectors = 200;
  boot.root_cluster = 2;
  // FAT entries 2 and 3 sit at bytes 8 and 12 of the FAT sector, linking 2 to 3 and back to 2.
  // Clusters 2 and 3 are sectors 3 and 4, each filled with 16 file entries.
  Put32(dev.Sector(1) + 8, 3);
  Put32(dev.Sector(1) + 12, 2);
  for (uint64_t s : {3, 4}) {
    for (int i = 0; i < 16; ++i) MakeEntry(dev.Sector(s) + 32 * i, {"FILE    TXT", 0x20, uint32_t(10 + i), 1});
  }
  dev.reads = 0;
  EXPECT_FALSE(ReadFatVolumeLabel(&dev, 0, boot).has_value());
  // A small read count shows the loop back to cluster 2 ended the search.
  EXPECT_LT(dev.reads, 10u);  // the loop ended
  // A label entry in the second root cluster.
  MakeEntry(dev.Sector(4) + 32 * 5, {"MY CARD    ", 0x08, 0, 0});
  EXPECT_EQ(ReadFatVolumeLabel(&dev, 0, boot).value_or(u"-"), u"MY CARD");
  // A deleted label is passed over; a label entry whose first byte is 0
  // ends the search without a label.
  dev.Sector(4)[32 * 5] = 0xE5;
  EXPECT_FALSE(ReadFatVolumeLabel(&dev, 0, boot).has_value());
  MakeEntry(dev.Sector(3) + 32 * 2, {"X LABEL    ", 0x08, 0, 0});
  // A zero first byte in sector 3 ends the search before sector 4, whose label is restored to 'M'
  // on the next line.
  dev.Sector(3)[32 * 2] = 0;
  dev.Sector(4)[32 * 5] = 'M';
  EXPECT_FALSE(ReadFatVolumeLabel(&dev, 0, boot).has_value());
  // A read failure gives no label.
  dev.Sector(3)[32 * 2] = 'X';
  // With the first byte restored, the label in sector 3 is found first.
  EXPECT_EQ(ReadFatVolumeLabel(&dev, 0, boot).value_or(u"-"), u"X LABEL");
  dev.FailSector(3);
  EXPECT_FALSE(ReadFatVolumeLabel(&dev, 0, boot).has_value());
}

}  // namespace
}  // namespace cr
