// The NTFS scan controller on hand-made sectors: boot-sector hypotheses,
// candidates from structures, the carry-over of structures cut at a block
// end, the MFT locator, folders and INDX blocks, the log, the content
// templates, scoring and pruning, and the scan-path tree.

#include "engine/ntfs/ntfs_scan.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_volume.h"
#include "tests/common/memory_device.h"
#include "tests/engine/ntfs/ntfs_test_util.h"
#include "workflow/config/scan_settings.h"

namespace cr {
namespace {

using test::MemoryDevice;
using test::PutLe16;
using test::PutLe32;
using test::PutLe64;
using test::RecordBuilder;

constexpr uint32_t kHiddenSystem = 0x06;

std::vector<uint8_t> Boot(uint32_t total, uint8_t spc = 8, uint64_t serial = 0x1234,
                          const char* oem = "NTFS    ") {
  std::vector<uint8_t> b(512, 0);
  b[0] = 0xEB;
  b[1] = 0x52;
  b[2] = 0x90;
  std::memcpy(&b[3], oem, 8);
  PutLe16(b, 11, 512);
  b[13] = spc;
  b[21] = 0xF8;
  PutLe64(b, 40, total);
  PutLe64(b, 48, 4);
  PutLe64(b, 56, 2);
  b[64] = 0xF6;
  b[68] = 1;
  PutLe64(b, 72, serial);
  b[510] = 0x55;
  b[511] = 0xAA;
  return b;
}

void Put(MemoryDevice& dev, uint64_t sector, const std::vector<uint8_t>& bytes) {
  std::memcpy(dev.Sector(sector), bytes.data(), bytes.size());
}

// Runs with one extent: header 0x11/0x21/0x31/0x41 by the LCN's width.
std::vector<uint8_t> OneRun(uint64_t length, uint64_t lcn) {
  std::vector<uint8_t> r;
  r.push_back(0);
  uint8_t lbytes = 0;
  // Writes the run length in as few little-endian bytes as it needs, but always at least one byte,
  // so a length of 0 still takes a byte; a length of 16 takes the single byte 0x10.
  for (uint64_t v = length; v != 0 || lbytes == 0; v >>= 8) {
    r.push_back(uint8_t(v));
    ++lbytes;
  }
  uint8_t obytes = 0;
  // Writes the LCN byte by byte and stops only once the remaining value is below 0x80, so the top
  // byte never has its high bit set and the offset cannot read as negative. For example, LCN 100
  // takes one byte, while LCN 200 (0xC8) takes two bytes, C8 00. LCN 300 takes the two bytes 2C
  // 01.
  for (uint64_t v = lcn;; v >>= 8) {
    r.push_back(uint8_t(v));
    ++obytes;
    if ((v >> 7) == 0) break;
  }
  // The header byte holds the length's byte count in its low nibble and the offset's byte count in
  // its high nibble. Length 16 at LCN 100 gives 0x11, and length 1 at LCN 300 gives 0x21. The 0
  // pushed after it ends the run list.
  r[0] = uint8_t(lbytes | (obytes << 4));
  r.push_back(0);
  return r;
}

// A system file's record: hidden and system, `name`, its data at `lcn`.
std::vector<uint8_t> SystemRecord(const std::u16string& name, uint64_t lcn, uint64_t clusters,
                                  uint64_t bytes) {
  // The record's $DATA is non-resident: `clusters` clusters from `lcn`, and a real size of
  // `bytes`.
  return RecordBuilder()
      .StandardInformation(kHiddenSystem)
      .FileName(5, name)
      .NonResidentData(OneRun(clusters, lcn), bytes)
      .Build();
}

// Drives one controller over a MemoryDevice as the scan would. The constructor wires the device,
// the block size and the raw file set before BeginSearch. Blocks() then feeds every block in
// order, and All() adds EndSearch.
struct Scan {
  explicit Scan(MemoryDevice& d, int32_t block = 1000) : dev(d), block_sectors(block) {
    ctrl.SetDevice(&dev);
    ctrl.SetBlockSectors(block);
    ctrl.SetRawFileSet(&raw);
    ctrl.BeginSearch();
  }
  void Blocks() {
    const uint64_t n = dev.GetSectorCount();
    // Walks the device in steps of `block_sectors` and shortens the last block to what is left. A
    // device of 20000 sectors with blocks of 997 gives 20 full blocks and a final block of 60
    // sectors.
    for (uint64_t first = 0; first < n; first += uint64_t(block_sectors)) {
      ctrl.SearchBlock(first, std::min<uint64_t>(uint64_t(block_sectors), n - first), &stats);
    }
  }
  void All() {
    Blocks();
    ctrl.EndSearch();
  }
  // Candidates are keyed by their data start, and several cluster-size hypotheses can share one
  // start, so the result is a list.
  std::vector<const CSearchedNTFSPartitionInfo*> At(uint64_t start) const {
    std::vector<const CSearchedNTFSPartitionInfo*> out;
    for (auto* c : ctrl.PeekCandidates()) {
      if (c->data_start_sector == start) out.push_back(c);
    }
    return out;
  }
  MemoryDevice& dev;
  int32_t block_sectors;
  CRawFileSet raw;
  CNTFSSearchController ctrl;
  SearchStatistics stats;
};

// Copies the global scan settings when built and writes them back when destroyed, so a test that
// changes a setting does not leak the change into later tests.
struct SettingsGuard {
  SettingsGuard() : saved(GetScanSettings()) {}
  ~SettingsGuard() { GetScanSettings() = saved; }
  ScanSettings saved;
};

// ------------------------------------------------------------ boot sectors

TEST(NtfsScanBoot, IntactVolumeGivesOneCandidateWithBothBootFlags) {
  struct Case {
    uint64_t start;
    uint32_t total;
  } cases[] = {{0, 3999}, {1234, 2000}};
  for (const Case& k : cases) {
    MemoryDevice dev(6000);
    Put(dev, k.start, Boot(k.total));
    Put(dev, k.start + k.total, Boot(k.total));
    Scan s(dev);
    s.All();
    auto all = s.ctrl.PeekCandidates();
    // In the first case the volume ends at sector 3999, so its backup copy is at 3999. In the
    // second case the backup is at 1234 + 2000 = 3234. Both copies are counted, but they merge
    // into one candidate.
    ASSERT_EQ(all.size(), 1u) << k.start;
    EXPECT_EQ(all[0]->data_start_sector, k.start);
    EXPECT_EQ(all[0]->partition_start_sector, k.start);
    EXPECT_EQ(all[0]->evidence, EvidencePrimaryBoot | EvidenceBackupBoot);
    EXPECT_EQ(all[0]->boot_score, 20u);
    // The sector count is rounded down to whole clusters: 3999 / 8 * 8 = 3992, while 2000 stays
    // 2000.
    EXPECT_EQ(all[0]->sector_count, k.total / 8 * 8);
    EXPECT_EQ(all[0]->volume_serial, 0x1234u);
    EXPECT_EQ(s.stats[SearchStatistics::NtfsBoot], 2u);
    EXPECT_EQ(s.stats[SearchStatistics::NtfsBootSectors], 2u);
  }
}

TEST(NtfsScanBoot, LoneBackupGivesTwoHypotheses) {
  MemoryDevice dev(5000);
  Put(dev, 3000, Boot(2000));
  Scan s(dev);
  s.All();
  // A boot sector found alone at 3000 is read two ways. As a backup, it ends a volume of 2000
  // sectors that starts at 3000 - 2000 = 1000. As a primary, it starts a volume at 3000.
  auto backup = s.At(1000);
  auto primary = s.At(3000);
  ASSERT_EQ(backup.size(), 1u);
  ASSERT_EQ(primary.size(), 1u);
  EXPECT_EQ(backup[0]->evidence, EvidenceBackupBoot);
  EXPECT_EQ(primary[0]->evidence, EvidencePrimaryBoot);
  EXPECT_EQ(primary[0]->sector_count, 2000u);
  EXPECT_EQ(backup[0]->sector_count, 2000u);
}

// Each case places one boot sector at sector 100 and checks whether the scan turns it into a
// candidate.
TEST(NtfsScanBoot, RefusedAndAcceptedBootSectors) {
  struct Case {
    const char* what;
    std::vector<uint8_t> boot;
    bool accepted;
  };
  std::vector<Case> cases;
  cases.push_back({"plain", Boot(1000), true});
  cases.push_back({"lower case identifier", Boot(1000, 8, 1, "ntfs    "), true});
  auto b = Boot(1000);
  PutLe16(b, 11, 4096);
  cases.push_back({"4096-byte sectors", b, false});
  cases.push_back({"3 sectors per cluster", Boot(1000, 3), false});
  b = Boot(1000);
  PutLe32(b, 32, 1000);
  cases.push_back({"32-bit sector count", b, false});
  b = Boot(1000);
  b[510] = 0;
  cases.push_back({"no signature", b, false});
  // With one sector per cluster, a volume of 7 sectors is refused and a volume of 8 is accepted.
  cases.push_back({"7 sectors", Boot(7, 1), false});
  cases.push_back({"8 sectors", Boot(8, 1), true});
  for (const Case& k : cases) {
    MemoryDevice dev(3000);
    Put(dev, 100, k.boot);
    Scan s(dev);
    s.Blocks();
    EXPECT_EQ(s.At(100).size(), k.accepted ? 1u : 0u) << k.what;
    // Boot sectors with one sector per cluster are counted in the statistics even when they are
    // refused. The "7 sectors" case is the only refused case that is still counted.
    EXPECT_EQ(s.stats[SearchStatistics::NtfsBoot], k.accepted || k.boot[13] == 1 ? 1u : 0u) << k.what;
  }
}

TEST(NtfsScanBoot, SettingOffCreatesAndCountsNothing) {
  SettingsGuard guard;
  // Clearing UseFatBootRecords turns off the NTFS boot-sector path too: there is no candidate, and
  // the counter stays at zero.
  GetScanSettings().UseFatBootRecords = 0;
  MemoryDevice dev(3000);
  Put(dev, 0, Boot(2000));
  Put(dev, 2000, Boot(2000));
  Scan s(dev);
  s.All();
  EXPECT_EQ(s.ctrl.CandidateCount(), 0u);
  EXPECT_EQ(s.stats[SearchStatistics::NtfsBoot], 0u);
}

TEST(NtfsScanBoot, BootSectorClaimingAllSectorsIsCutToTheDevice) {
  MemoryDevice dev(2000);
  Put(dev, 500, Boot(0xFFFFFFFFu, 1));
  Scan s(dev);
  s.All();
  auto at = s.At(500);
  ASSERT_EQ(at.size(), 1u);
  // The claimed 0xFFFFFFFF sectors are cut to the sectors left on the device after the start: 2000
  // - 500 = 1500. With one sector per cluster, the cluster count is the same.
  EXPECT_EQ(at[0]->sector_count, 1500u);
  EXPECT_EQ(at[0]->cluster_count, 1500u);
}

// ------------------------------------------------------------ candidates

TEST(NtfsScanCandidates, MakeCandidateNeedsEightSectorsAndNoOverflow) {
  MemoryDevice dev(10000);
  // MakeCandidate is called on a bare controller with only a device set, and without BeginSearch.
  CNTFSSearchController c;
  c.SetDevice(&dev);
  struct Case {
    uint64_t sector;
    int64_t cluster;
    uint32_t spc;
    bool made;
    uint64_t start;
  } cases[] = {
      {1007, 7, 1, false, 0},          // 7 sectors after the start
      {1008, 8, 1, true, 1000},        // 8 sectors after
      {1000, 1, 8, true, 992},
      {100, 13, 8, false, 0},          // before the device
      {100, 0, 8, false, 0},
      {5000, INT64_MAX / 4, 8, false, 0},  // LCN x c overflows
      {5000, int64_t(1) << 62, 4, false, 0},
      {5000, -1, 8, false, 0},
  };
  // The start is the sector minus cluster × sectors per cluster. For example, 1008 - 8 × 1 = 1000
  // and 1000 - 1 × 8 = 992. A start that would leave fewer than 8 sectors before the found sector
  // is refused: at 1007 - 7 only 7 remain, and a cluster of 0 leaves none. Refused too are a start
  // below sector 0 (100 - 13 × 8 < 0), a product that overflows, and a negative cluster.
  for (const auto& k : cases) {
    auto p = c.MakeCandidate(k.sector, k.cluster, k.spc, EvidenceMftRecord);
    EXPECT_EQ(p != nullptr, k.made) << k.sector << " " << k.cluster;
    if (p) {
      EXPECT_EQ(p->data_start_sector, k.start);
      // The cluster count covers the device from the start to its end, in whole clusters. For
      // example, (10000 - 992) / 8 = 1126.
      EXPECT_EQ(p->cluster_count, (10000 - k.start) / k.spc);
      EXPECT_EQ(p->sector_count, p->cluster_count * k.spc);
      EXPECT_EQ(p->type_code, kFsNtfs);
      EXPECT_EQ(p->mft_record_sector, kNtfsUnset);
      EXPECT_EQ(p->boot_score, 1u);
    }
  }
  // Eight cluster sizes are tried. With cluster 1 at sector 1000, the sizes 1, 2 and 4 put fewer
  // than 8 sectors before the sector, so only 8 through 128 remain.
  EXPECT_EQ(c.MakeCandidatesForAllClusterSizes(2000, 8, 0).size(), 8u);
  EXPECT_EQ(c.MakeCandidatesForAllClusterSizes(1000, 1, 0).size(), 5u);  // 8 .. 128
}

TEST(NtfsScanCandidates, EqualCandidatesLoseTheirLastFlagAndLeave) {
  MemoryDevice dev(10000);
  CNTFSSearchController c;
  c.SetDevice(&dev);
  c.BeginSearch();
  c.InsertCandidate(c.MakeCandidate(1008, 1, 8, EvidenceLogRestartFirst));
  c.InsertCandidate(c.MakeCandidate(1008, 1, 8, EvidenceLogRestartFirst | EvidenceMftRecord));
  c.InsertCandidate(c.MakeCandidate(1008, 8, 1, EvidenceLogRestartFirst));  // same start, other size
  auto probe = c.MakeCandidate(1008, 1, 8, 0);
  // The probe matches the two candidates with the same start and the same size, and the given flag
  // is cleared on both. The one whose only flag was that flag is removed, which leaves 2.
  EXPECT_TRUE(c.UpdateEqualCandidates(*probe, 0, EvidenceLogRestartFirst));
  EXPECT_EQ(c.CandidateCount(), 2u);
  // A candidate equal to one already held is merged into it, so the count does not change. One
  // with a new start (1016 - 8 = 1008... here 1016 - 8 gives start 1008 only for a size of 1, so
  // with size 8 it is 1008) is added.
  c.AddOrInsertCandidate(c.MakeCandidate(1008, 1, 8, EvidenceIndexBlock), EvidenceIndexBlock);
  EXPECT_EQ(c.CandidateCount(), 2u);
  c.AddOrInsertCandidate(c.MakeCandidate(1016, 1, 8, EvidenceIndexBlock), EvidenceIndexBlock);
  EXPECT_EQ(c.CandidateCount(), 3u);
}

TEST(NtfsScanCandidates, ScoreCountsEachContentOnlyFromItsThreshold) {
  struct Case {
    uint32_t flags;
    uint64_t upcase, log, attrdef;
    uint64_t score;
  } cases[] = {
      {EvidencePrimaryBoot | EvidenceBackupBoot, 0, 0, 0, 20},
      {EvidenceMftBothCopies, 0, 0, 0, 30},
      {EvidenceIndexBlock, 0, 0, 0, 0},
      {EvidenceLogRestartFirst | EvidenceLogRestartSecond, 0, 0, 0, 20},
      {0, 255, 9999, 4, 0},
      {0, 256, 10000, 5, 30},
      {0, 100000, 1000000, 500, 30},
      {EvidenceMftRecord | EvidenceMftMirror, kNtfsUnset, kNtfsUnset, kNtfsUnset, 20},
  };
  // The table pins these totals. A boot pair gives 20, both MFT copies give 30, and a pair of log
  // restart pages gives 20, while index evidence alone gives 0. The three content counts give 30
  // together once they reach 256 upcase sectors, 10000 log pages and 5 attrdef sectors; at one
  // below each threshold they give 0, and they add nothing when they are kNtfsUnset.
  for (const auto& k : cases) {
    CSearchedNTFSPartitionInfo p;
    p.evidence = k.flags;
    p.upcase_sectors_matched = k.upcase;
    p.log_pages_matched = k.log;
    p.attrdef_sectors_matched = k.attrdef;
    CNTFSSearchController::ScoreCandidate(&p);
    EXPECT_EQ(p.boot_score, k.score) << k.flags << " " << k.upcase;
  }
}

TEST(NtfsScanCandidates, PruningKeepsTheFirstThousandAndTheWellScored) {
  struct Case {
    size_t count;
    uint32_t flag;
    size_t kept;
  } cases[] = {
      {1000, EvidenceMftRecord, 1000},
      {1001, EvidenceMftRecord, 1000},
      {1001, EvidenceMftRecord | EvidenceMftMirror, 1001},
      {49, EvidenceIndexBlock, 49},
      {50, EvidenceIndexBlock, 0},
  };
  for (const auto& k : cases) {
    MemoryDevice dev(100000);
    CNTFSSearchController c;
    c.SetDevice(&dev);
    c.BeginSearch();
    // Each candidate gets a distinct start, 42 + i, so none of them merge.
    for (size_t i = 0; i < k.count; ++i) c.InsertCandidate(c.MakeCandidate(50 + i, 1, 8, k.flag));
    c.EndSearch();
    EXPECT_EQ(c.CandidateCount(), k.kept) << k.count << " " << k.flag;
    // Candidates are held in start order, so after pruning the last one left is i = 999, at 42 +
    // 999.
    if (k.count == 1001 && k.kept == 1000) {
      // The last in set order is the one that went.
      EXPECT_EQ(c.PeekCandidates().back()->data_start_sector, 42u + 999u);
    }
  }
}

TEST(NtfsScanCandidates, IndexOnlyCandidatesWithMatchesSurviveThePruning) {
  MemoryDevice dev(100000);
  CNTFSSearchController c;
  c.SetDevice(&dev);
  c.BeginSearch();
  for (size_t i = 0; i < 60; ++i) {
    // Every even candidate gets a folder match. After EndSearch, those 30 survive where 60
    // index-only candidates would otherwise all be dropped, which is more than the 49 that the
    // pruning test keeps.
    auto* p = c.InsertCandidate(c.MakeCandidate(50 + i, 1, 8, EvidenceIndexBlock));
    if (i % 2 == 0) p->folders_matched = 1;
  }
  c.EndSearch();
  EXPECT_EQ(c.CandidateCount(), 30u);
}

// ------------------------------------------------------------ FILE records

TEST(NtfsScanFile, RecordAcrossABlockEndIsTakenAtItsFirstSector) {
  struct Case {
    bool next_block_follows;
    uint64_t counted;
  } cases[] = {{true, 1}, {false, 0}};
  for (const auto& k : cases) {
    MemoryDevice dev(3000);
    // This is a 1024-byte record at sector 999, so it spans sectors 999 and 1000 and is cut by the
    // end of the first block.
    Put(dev, 999, RecordBuilder().StandardInformation(0x20).FileName(5, u"a.txt").ResidentData({1, 2}).Build());
    Scan s(dev);
    s.ctrl.SearchBlock(0, 1000, &s.stats);
    // The first block cannot read the record whole, so nothing is counted yet; the partial record
    // is carried over.
    EXPECT_EQ(s.stats[SearchStatistics::NtfsFileRecords], 0u);
    if (k.next_block_follows) {
      s.ctrl.SearchBlock(1000, 1000, &s.stats);
    } else {
      // The block at 2000 does not continue the block at 0, so the carried record is dropped
      // rather than completed with the wrong bytes.
      s.ctrl.SearchBlock(2000, 1000, &s.stats);
    }
    EXPECT_EQ(s.stats[SearchStatistics::NtfsFileRecords], k.counted);
    EXPECT_EQ(s.stats[SearchStatistics::TotalFilesFound], k.counted);
    if (k.counted != 0) {
      ASSERT_EQ(s.ctrl.RecordRuns().size(), 1u);
      EXPECT_EQ(s.ctrl.RecordRuns()[0].first_sector, 999u);
    } else {
      EXPECT_TRUE(s.ctrl.RecordRuns().empty());
    }
    // The block counters: the last block's records are set, the block's
    // files found are added to (the driver, not the controller, zeroes them).
    EXPECT_EQ(s.stats[SearchStatistics::NtfsBlockFileRecords], k.counted);
    EXPECT_EQ(s.stats[SearchStatistics::BlockFilesFound], k.counted);
    // A block that holds no records sets NtfsBlockFileRecords back to 0. BlockFilesFound is left
    // as it was, because the controller only adds to it.
    if (k.next_block_follows) {
      s.ctrl.SearchBlock(2000, 1000, &s.stats);
      EXPECT_EQ(s.stats[SearchStatistics::NtfsBlockFileRecords], 0u);
      EXPECT_EQ(s.stats[SearchStatistics::BlockFilesFound], k.counted);
    }
  }
}

TEST(NtfsScanFile, ConsecutiveRecordsFormOneRunAndFileStartsNeedAKnownType) {
  MemoryDevice dev(1000);
  // Each record is 1024 bytes, or two sectors, so records at 100, 102, 104 and 106 touch and form
  // one run. The gap at 108 starts a new run at 110.
  Put(dev, 100, RecordBuilder().StandardInformation(0x20).FileName(5, u"photo.jpg").NonResidentData(OneRun(1, 40), 10000).Build());
  Put(dev, 102, RecordBuilder().StandardInformation(0x20).FileName(5, u"notes.zzzz").NonResidentData(OneRun(1, 50), 10000).Build());
  Put(dev, 104, RecordBuilder().StandardInformation(0x20).FileName(5, u"resident.jpg").ResidentData({1}).Build());
  Put(dev, 106, RecordBuilder().StandardInformation(0x20).FileName(5, u".jpg").NonResidentData(OneRun(1, 60), 10000).Build());
  Put(dev, 110, RecordBuilder().StandardInformation(0x20).FileName(5, u"x.png").NonResidentData(OneRun(1, 70), 10000).Build());
  // This is an extension record, since it has a base reference. It is counted among the records,
  // but it does not lengthen the run at 110 and gives no file start.
  Put(dev, 112, RecordBuilder().StandardInformation(0x20).FileName(5, u"ext.jpg").BaseReference(77).NonResidentData(OneRun(1, 80), 10000).Build());
  Scan s(dev);
  s.Blocks();
  const auto& runs = s.ctrl.RecordRuns();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].first_sector, 100u);
  EXPECT_EQ(runs[0].count, 4u);
  EXPECT_EQ(runs[1].first_sector, 110u);
  EXPECT_EQ(runs[1].count, 1u);
  const auto& starts = s.ctrl.FileStarts();
  // Only photo.jpg and x.png give file starts. notes.zzzz has no known type, resident.jpg keeps
  // its data in the record, .jpg has nothing before the dot, and ext.jpg is an extension record.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].record_sector, 100u);
  EXPECT_EQ(starts[0].first_cluster, 40);
  EXPECT_EQ(starts[1].record_sector, 110u);
  EXPECT_EQ(s.stats[SearchStatistics::NtfsFileRecords], 6u);
}

TEST(NtfsScanFile, FilesMatchedCountsCarvedFilesAtTheDataStart) {
  MemoryDevice dev(4000);
  // The boot sectors fix a volume at 0 with 8 sectors per cluster, so cluster 40 is sector 320.
  Put(dev, 0, Boot(3999, 8));
  Put(dev, 3999, Boot(3999, 8));
  Put(dev, 100, RecordBuilder().StandardInformation(0x20).FileName(5, u"photo.jpg").NonResidentData(OneRun(1, 40), 10000).Build());
  Put(dev, 102, RecordBuilder().StandardInformation(0x20).FileName(5, u"other.jpg").NonResidentData(OneRun(1, 60), 10000).Build());
  Scan s(dev);
  s.Blocks();
  ASSERT_EQ(s.ctrl.FileStarts().size(), 2u);
  const int32_t type = s.ctrl.FileStarts()[0].type_id;
  // This carved file sits at sector 320, which is where photo.jpg's first cluster falls. It has
  // the same type id, so it counts as a match. The second carved file, at 480, has a different
  // type and does not count.
  s.raw.Insert(std::make_unique<CRawFileInfo>(40 * 8, 10000, type));
  s.raw.Insert(std::make_unique<CRawFileInfo>(60 * 8, 10000, type + 1));  // another type
  s.ctrl.EndSearch();
  auto at = s.At(0);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0]->files_matched, 1u);
}

// ------------------------------------------------------------ MFT locator

struct MftLayout {
  // With 8 sectors per cluster, the record at 1000 and an MFT at LCN 100 place the partition at
  // 1000 - 800 = 200.
  uint64_t p = 1000;      // $MFT record
  uint64_t mft_lcn = 100;  // 8 sectors per cluster: start 200
  uint64_t mirror_lcn = 300;
};

// The first system records at p, p + 2, ... up to $Bitmap (13 of them when
// `all`, else $MFT and $MFTMirr only).
void PutSystemRecords(MemoryDevice& dev, uint64_t p, const MftLayout& l, bool all, uint64_t bitmap_bytes) {
  // The system records are 1024 bytes each, placed every two sectors in MFT order. The optional
  // ones run from $LogFile at +4 to $Bitmap at +12.
  Put(dev, p, SystemRecord(u"$MFT", l.mft_lcn, 16, 16 * 4096));
  Put(dev, p + 2, SystemRecord(u"$MFTMirr", l.mirror_lcn, 1, 4096));
  if (!all) return;
  Put(dev, p + 4, SystemRecord(u"$LogFile", 500, 64, 64 * 4096));
  Put(dev, p + 6, RecordBuilder().StandardInformation(kHiddenSystem).FileName(5, u"$Volume").Build());
  Put(dev, p + 8, SystemRecord(u"$AttrDef", 600, 1, 2560));
  Put(dev, p + 10, RecordBuilder(1024, 3).StandardInformation(kHiddenSystem).FileName(5, u".").Build());
  Put(dev, p + 12, SystemRecord(u"$Bitmap", 700, 1, bitmap_bytes));
}

TEST(NtfsScanMft, ContextFromMftUpToBitmapSizesTheCandidate) {
  struct Case {
    const char* what;
    bool zero_at_4;
    bool bitmap_setting;
    uint64_t clusters;
  } cases[] = {
      // The odd sectors (+1, +3, ...) hold no record start and are passed over.
      {"whole context", false, true, 1000},
      {"+4 ends the context", true, true, (20000 - 200) / 8},
      {"bitmap setting off", false, false, (20000 - 200) / 8},
  };
  for (const auto& k : cases) {
    SettingsGuard guard;
    GetScanSettings().UseBitmapForSize = k.bitmap_setting ? 1 : 0;
    MemoryDevice dev(20000);
    MftLayout l;
    // A bitmap of 125 bytes has 125 × 8 = 1000 bits, which is one per cluster, so the candidate is
    // sized to 1000 clusters.
    PutSystemRecords(dev, l.p, l, true, 125);  // 125 bytes of bitmap: 1000 clusters
    // Zeroing the record at +4 ends the run of system records before $Bitmap. The size then falls
    // back to the rest of the device: (20000 - 200) / 8 = 2475 clusters.
    if (k.zero_at_4) std::memset(dev.Sector(l.p + 4), 0, 1024);
    Scan s(dev);
    s.All();
    auto at = s.At(200);
    ASSERT_EQ(at.size(), 1u) << k.what;
    EXPECT_EQ(at[0]->evidence & EvidenceMftRecord, EvidenceMftRecord) << k.what;
    EXPECT_EQ(at[0]->mft_record_sector, l.p) << k.what;
    EXPECT_EQ(at[0]->cluster_count, k.clusters) << k.what;
    EXPECT_EQ(at[0]->sector_count, k.clusters * 8) << k.what;
    EXPECT_EQ(at[0]->link_records_to_mft, 1) << k.what;
    EXPECT_EQ(s.ctrl.MftDescriptions().size(), 1u);
  }
}

TEST(NtfsScanMft, RecordAndMirrorCopyGiveBothCopies) {
  for (bool mirror_first : {false, true}) {
    MemoryDevice dev(20000);
    MftLayout l;
    l.mft_lcn = mirror_first ? 1000 : 100;
    l.mirror_lcn = mirror_first ? 100 : 1000;
    const uint64_t start = 200;
    // The full records go at 200 + mft_lcn × 8, and the copy of $MFT and $MFTMirr goes at 200 +
    // mirror_lcn × 8. Whichever order they appear in, both point to the same start, 200.
    PutSystemRecords(dev, start + l.mft_lcn * 8, l, true, 100);
    PutSystemRecords(dev, start + l.mirror_lcn * 8, l, false, 0);
    Scan s(dev);
    s.All();
    auto at = s.At(start);
    ASSERT_FALSE(at.empty()) << mirror_first;
    if (!mirror_first) {
      EXPECT_EQ(at[0]->evidence, EvidenceMftBothCopies);
      EXPECT_EQ(at[0]->boot_score, 30u);
    } else {
      // The mirror seen first confirms nothing yet; the record places it.
      EXPECT_NE(at[0]->evidence & (EvidenceMftRecord | EvidenceMftMirror), 0u);
    }
  }
}

TEST(NtfsScanMft, RecordInTheLastSectorsOfTheDeviceIsNeverConcluded) {
  // The records from $MFT to $AttrDef fill the device's last 10 sectors.
  MemoryDevice dev(2000);
  // These records fill sectors 1990 through 1999 of a 2000-sector device, so no sector is left
  // after them for the scan to finish the context, and no candidate is made.
  Put(dev, 1990, SystemRecord(u"$MFT", 200, 16, 16 * 4096));
  Put(dev, 1992, SystemRecord(u"$MFTMirr", 300, 1, 4096));
  Put(dev, 1994, SystemRecord(u"$LogFile", 500, 64, 64 * 4096));
  Put(dev, 1996, RecordBuilder().StandardInformation(kHiddenSystem).FileName(5, u"$Volume").Build());
  Put(dev, 1998, SystemRecord(u"$AttrDef", 600, 1, 2560));
  Scan s(dev);
  s.All();
  EXPECT_EQ(s.ctrl.CandidateCount(), 0u);
}

// ------------------------------------------------------------ folders and INDX

// A folder record numbered `number` (in its header and its $INDEX_ROOT
// entries) whose index allocation maps VCN 0 to `lcn` (one 4096-byte block).
std::vector<uint8_t> FolderRecord(uint32_t number, uint64_t lcn, uint32_t root_parent, bool bad_root = false) {
  // This is an $INDEX_ROOT value: a 16-byte root header, a 16-byte node header, one 88-byte entry
  // and a 16-byte end entry. The buffer is 6 bytes longer than the 120 bytes the node header
  // reports.
  std::vector<uint8_t> root(16 + 16 + 82 + 6 + 16, 0);
  // These are the standard $INDEX_ROOT header fields: the indexed attribute is $FILE_NAME (0x30),
  // index blocks are 4096 bytes, and each index block is one cluster.
  PutLe32(root, 0, 0x30);
  PutLe32(root, 8, 4096);
  root[12] = 1;
  PutLe32(root, 16, 16);            // entries from the node header + 16
  PutLe32(root, 20, 16 + 88 + 16);  // total size
  PutLe32(root, 24, 16 + 88 + 16);
  const size_t e = 32;
  // The entry points at record 40. Its key is a $FILE_NAME whose parent reference sits at key
  // offset 0, so it is at e + 16. The 3 at key offset 64 is the name length.
  PutLe64(root, e, 40);
  // An entry length of 0xFFF0 runs far past the value. The scan then has to fall back on the
  // record header's number.
  PutLe16(root, e + 8, bad_root ? 0xFFF0 : 88);
  PutLe16(root, e + 10, 70);
  PutLe16(root, e + 12, 0);
  PutLe64(root, e + 16, root_parent);
  PutLe64(root, e + 16 + 40, 0);
  root[e + 80] = 3;
  const size_t last = e + 88;
  // The closing entry is 16 bytes long, and flag 2 marks it as the last entry.
  PutLe16(root, last + 8, 16);
  PutLe16(root, last + 12, 2);
  auto r = RecordBuilder(1024, 3)
               .StandardInformation(0x10)
               .FileName(5, u"folder", 1, kNtfsFileNameDirectory)
               .ResidentAttribute(0x90, root)
               .NonResidentData(OneRun(1, lcn), 4096, 0, 0, u"$I30", 0xA0)
               .Build();
  // Offset 44 of the record header holds the record's own number. FolderRecord(0, ...) leaves it
  // at 0, so the entries' parent has to name the folder.
  PutLe32(r, 44, number);
  return r;
}

// An INDX block of folder `folder` at VCN `vcn`, fixups applied as on disk.
std::vector<uint8_t> IndexBlock(uint64_t folder, uint64_t vcn) {
  std::vector<uint8_t> b(4096, 0);
  std::memcpy(b.data(), "INDX", 4);
  // The update sequence array is at 40 and holds 9 words: the sequence number, then one saved word
  // for each of the 8 sectors.
  PutLe16(b, 4, 40);
  PutLe16(b, 6, 9);
  PutLe64(b, 16, vcn);
  // The node header starts at 24, and its offsets count from there. The first entry is therefore
  // at 24 + 40 = 64, and the allocated size is 4096 - 24.
  PutLe32(b, 24, 40);      // entries at 24 + 40
  PutLe32(b, 28, 40 + 88 + 16);
  PutLe32(b, 32, 4096 - 24);
  const size_t e = 64;
  PutLe64(b, e, 41);
  PutLe16(b, e + 8, 88);
  PutLe16(b, e + 10, 70);
  PutLe64(b, e + 16, folder);
  b[e + 80] = 3;
  PutLe16(b, e + 88 + 8, 16);
  PutLe16(b, e + 88 + 12, 2);
  PutLe16(b, 40, 0x0202);
  // The fixups are applied as they are on disk. The last two bytes of each 512-byte sector are
  // saved into the array, and 0x0202 is written in their place, so a reader must undo this before
  // it sees the entries.
  for (int k = 0; k < 8; ++k) {
    b[42 + 2 * k] = b[512 * k + 510];
    b[43 + 2 * k] = b[512 * k + 511];
    PutLe16(b, 512 * k + 510, 0x0202);
  }
  return b;
}

TEST(NtfsScanIndex, BlocksBeforeAndAfterTheirFolderConfirmOneCandidate) {
  // Folder 40 maps VCN 0 to LCN 100 with 8 sectors per cluster: the block
  // at 1000 (before the folder record) places a partition at 200, those at
  // 2500 and 3000 (after it) at 1700 and 2200.
  MemoryDevice dev(6000);
  Put(dev, 1000, IndexBlock(40, 0));
  Put(dev, 2000, FolderRecord(40, 100, 40));
  // VCN 0 maps to LCN 100, which is 800 sectors. Each block therefore places a partition 800
  // sectors before itself: 1000 - 800 = 200, 2500 - 800 = 1700 and 3000 - 800 = 2200. The block at
  // 1000 comes before the folder record at 2000, so it is held until the folder arrives and then
  // paired with it.
  Put(dev, 2500, IndexBlock(40, 0));  // copy of the block elsewhere: start 1700
  Put(dev, 3000, IndexBlock(40, 0));
  Scan s(dev);
  s.Blocks();
  auto at = s.At(200);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0]->evidence, EvidenceIndexBlock);
  EXPECT_EQ(s.At(1700).size(), 1u);
  EXPECT_EQ(s.At(2200).size(), 1u);
  EXPECT_EQ(s.ctrl.FolderRecordCount(), 1u);
  EXPECT_EQ(s.ctrl.IndexBlockCount(), 3u);
  // A second block at the first one's place confirms the candidate.
  s.ctrl.OnIndexSector(1000, IndexBlock(40, 0).data(), 4096);
  EXPECT_EQ(s.At(200)[0]->folders_matched, 1u);
}

TEST(NtfsScanIndex, RootFolderAndUnnumberedFoldersMakeNothing) {
  struct Case {
    const char* what;
    std::vector<uint8_t> folder;
    std::vector<uint8_t> block;
    size_t candidates;
  };
  std::vector<Case> cases;
  cases.push_back({"root folder block", FolderRecord(5, 100, 5), IndexBlock(5, 0), 0});
  cases.push_back({"folder numbered 5", FolderRecord(5, 100, 5), IndexBlock(40, 0), 0});
  // The header number is 0 here, and the $INDEX_ROOT entries name parent 40. That is enough to
  // pair the folder with folder 40's block.
  cases.push_back({"entries name 40", FolderRecord(0, 100, 40), IndexBlock(40, 0), 1});
  // An $INDEX_ROOT whose entry leaves the value: the header's number counts.
  cases.push_back({"broken root, header 41", FolderRecord(41, 100, 40, true), IndexBlock(41, 0), 1});
  cases.push_back({"broken root, header 41, block 40", FolderRecord(41, 100, 40, true), IndexBlock(40, 0), 0});
  for (const Case& k : cases) {
    MemoryDevice dev(4000);
    Put(dev, 1000, k.folder);
    Put(dev, 2000, k.block);
    Scan s(dev);
    s.Blocks();
    EXPECT_EQ(s.ctrl.CandidateCount(), k.candidates) << k.what;
  }
}

TEST(NtfsScanIndex, CopiesOfOneFolderRecordAreKeptAFewTimes) {
  // Twenty copies of folder 40's record and a hundred of its blocks: the
  // pairing stays linear in the blocks.
  MemoryDevice dev(4000);
  // The 20 records are contiguous, and each maps VCN 0 to a different LCN. Only
  // kMaxFolderRecordsPerNumber of them are kept for number 40, which bounds the candidates at 100
  // blocks times that cap.
  for (uint64_t i = 0; i < 20; ++i) Put(dev, 100 + 2 * i, FolderRecord(40, 10 + i, 40));
  for (uint64_t i = 0; i < 100; ++i) Put(dev, 2000 + 8 * i, IndexBlock(40, 0));
  Scan s(dev);
  s.Blocks();
  EXPECT_EQ(s.ctrl.FolderRecordCount(), CNTFSSearchController::kMaxFolderRecordsPerNumber);
  EXPECT_EQ(s.ctrl.IndexBlockCount(), 100u);
  EXPECT_LE(s.ctrl.CandidateCount(), 100u * CNTFSSearchController::kMaxFolderRecordsPerNumber);
  // Every folder record still starts a run of records of its own.
  EXPECT_EQ(s.ctrl.RecordRuns().size(), 20u);
}

TEST(NtfsScanIndex, BlockAcrossABlockEndIsAssembled) {
  // Each 4096-byte block is 8 sectors and crosses the end of the first block at 1000. At 999 one
  // sector lies before the end, and at 993 one sector lies after it. LCN 50 is 400 sectors, so
  // each block places a partition at at - 400.
  for (uint64_t at : {996u, 999u, 993u}) {
    MemoryDevice dev(3000);
    Put(dev, 100, FolderRecord(40, 50, 40));
    Put(dev, at, IndexBlock(40, 0));
    Scan s(dev);
    s.Blocks();
    EXPECT_EQ(s.At(at - 400).size(), 1u) << at;
    EXPECT_EQ(s.ctrl.IndexBlockCount(), 1u) << at;
  }
}

// ------------------------------------------------------------ the log

std::vector<uint8_t> LogPage(const char* sig, uint16_t usn) {
  std::vector<uint8_t> p(4096, 0);
  std::memcpy(p.data(), sig, 4);
  const bool restart = std::string(sig) == "RSTR";
  // The update sequence array is at 30 on restart pages and at 40 on record pages, with 9 words.
  // The sequence number is written at the array's start and at the end of every sector, so the
  // fixup check passes and the saved words stay zero.
  PutLe16(p, 4, restart ? 30 : 40);
  PutLe16(p, 6, 9);
  PutLe16(p, restart ? 30 : 40, usn);
  for (int k = 0; k < 8; ++k) PutLe16(p, 512 * k + 510, usn);
  if (restart) {
    const char16_t name[] = u"NTFS";
    // Restart pages also get the UTF-16 letters of "NTFS" at byte 144.
    for (int i = 0; i < 4; ++i) PutLe16(p, 144 + 2 * i, name[i]);
  }
  return p;
}

TEST(NtfsScanLog, RestartPagesAndTheLogRecordInEitherOrder) {
  // $LogFile at LCN 100, 8 sectors per cluster; pages at 1200 and 1208:
  // the partition starts at 400.
  for (bool record_first : {true, false}) {
    MemoryDevice dev(6000);
    const uint64_t record_at = record_first ? 500 : 3000;
    // The log's data starts 100 × 8 = 800 sectors into the volume. The restart page at 1200
    // therefore places a start at 400, and the page at 1208 is the second restart page, 4096 bytes
    // later. The record is put either before both pages or after them.
    Put(dev, record_at, SystemRecord(u"$LogFile", 100, 64, 64 * 4096));
    Put(dev, 1200, LogPage("RSTR", 7));
    Put(dev, 1208, LogPage("RSTR", 8));
    Scan s(dev);
    s.Blocks();
    auto at = s.At(400);
    ASSERT_EQ(at.size(), 1u) << record_first;
    EXPECT_EQ(at[0]->evidence, EvidenceLogRestartFirst | EvidenceLogRestartSecond) << record_first;
    EXPECT_EQ(s.ctrl.RestartPages().size(), 2u);
  }
}

TEST(NtfsScanLog, RecordPagesCountInsideTheLogAndAcrossBlocks) {
  MemoryDevice dev(3000);
  const uint64_t start = 0;
  Put(dev, start, Boot(2999, 8));
  Put(dev, 2999, Boot(2999, 8));
  // The MFT record at 16 (LCN 2) with $LogFile at +4 whose data is
  // clusters 120..129 (sectors 960..1039).
  Put(dev, 16, SystemRecord(u"$MFT", 2, 16, 16 * 4096));
  Put(dev, 20, SystemRecord(u"$LogFile", 120, 10, 10 * 4096));
  Put(dev, 960, LogPage("RCRD", 1));
  Put(dev, 996, LogPage("RCRD", 2));   // across the block end
  Put(dev, 1100, LogPage("RCRD", 3));  // outside the log
  auto bad = LogPage("RCRD", 4);
  // Sector 3 of this page ends in 9 rather than the page's sequence number 4, so the fixup check
  // fails and the page is not counted.
  PutLe16(bad, 512 * 3 + 510, 9);      // a torn page
  Put(dev, 1020, bad);
  Scan s(dev);
  s.Blocks();
  const auto& extents = s.ctrl.LogPageExtents().Extents();
  uint64_t total = 0;
  for (const auto& e : extents) total += e.count;
  // Three good pages of 8 sectors each are listed: 960, 996 and 1100. Only the first two lie
  // inside the log's sectors 960 through 1039, which gives 16 matched sectors.
  EXPECT_EQ(total, 24u);
  s.ctrl.EndSearch();
  auto at = s.At(0);
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0]->log_pages_matched, 16u);
}

// ------------------------------------------------------------ hand-over

TEST(NtfsScanTrackers, EachFileRecordGoesToTheTrackerOfItsKind) {
  // Folders with an index go to the index tracker and start a record run
  // when it keeps them; the log's and the contents' records go to their
  // trackers and are no files of the tree; the rest are runs of records.
  struct Case {
    const char* what;
    std::vector<uint8_t> record;
    size_t runs;
    size_t folders;
    size_t mfts;
  };
  const std::vector<Case> cases = {
      {"file",
       RecordBuilder().StandardInformation(0x20).FileName(5, u"a.txt").ResidentData({1}).Build(), 1,
       0, 0},
      {"folder", FolderRecord(40, 100, 40), 1, 1, 0},
      {"root folder", FolderRecord(5, 100, 5), 0, 0, 0},
      {"$LogFile", SystemRecord(u"$LogFile", 100, 64, 64 * 4096), 0, 0, 0},
      {"$AttrDef", SystemRecord(u"$AttrDef", 100, 1, 2560), 0, 0, 0},
      {"$UpCase", SystemRecord(u"$UpCase", 100, 32, 32 * 4096), 0, 0, 0},
      {"$MFT", SystemRecord(u"$MFT", 2, 16, 16 * 4096), 1, 0, 1},
  };
  for (const Case& k : cases) {
    MemoryDevice dev(2000);
    Put(dev, 100, k.record);
    Scan s(dev);
    s.Blocks();
    EXPECT_EQ(s.ctrl.RecordRuns().size(), k.runs) << k.what;
    EXPECT_EQ(s.ctrl.FolderRecordCount(), k.folders) << k.what;
    EXPECT_EQ(s.ctrl.MftDescriptions().size(), k.mfts) << k.what;
  }
}

TEST(NtfsScanTrackers, OnlyWhatTheTreeReadsOutlivesTheScan) {
  MemoryDevice dev(3000);
  Put(dev, 16, SystemRecord(u"$MFT", 2, 16, 16 * 4096));
  Put(dev, 100, FolderRecord(40, 100, 40));
  Put(dev, 200,
      RecordBuilder()
          .StandardInformation(0x20)
          .FileName(5, u"photo.jpg")
          .NonResidentData(OneRun(1, 40), 10000)
          .Build());
  Put(dev, 1200, IndexBlock(40, 0));
  Put(dev, 1500, LogPage("RSTR", 7));
  Put(dev, 1600, LogPage("RCRD", 1));
  Scan s(dev);
  s.Blocks();
  EXPECT_EQ(s.ctrl.MftDescriptions().size(), 1u);
  // The three runs are the $MFT record at 16, the folder at 100 and photo.jpg at 200. They are not
  // contiguous, so each starts a run of its own.
  EXPECT_EQ(s.ctrl.RecordRuns().size(), 3u);
  EXPECT_EQ(s.ctrl.FileStarts().size(), 1u);
  EXPECT_EQ(s.ctrl.FolderRecordCount(), 1u);
  EXPECT_EQ(s.ctrl.IndexBlockCount(), 1u);
  EXPECT_EQ(s.ctrl.RestartPages().size(), 1u);
  EXPECT_EQ(s.ctrl.LogPageExtents().Size(), 1u);
  // The end of the scan frees the trackers but keeps the MFT and the record
  // runs for the tree, until the next scan begins.
  s.ctrl.EndSearch();
  EXPECT_EQ(s.ctrl.MftDescriptions().size(), 1u);
  EXPECT_EQ(s.ctrl.RecordRuns().size(), 3u);
  EXPECT_TRUE(s.ctrl.FileStarts().empty());
  EXPECT_EQ(s.ctrl.FolderRecordCount(), 0u);
  EXPECT_EQ(s.ctrl.IndexBlockCount(), 0u);
  EXPECT_TRUE(s.ctrl.RestartPages().empty());
  EXPECT_EQ(s.ctrl.LogPageExtents().Size(), 0u);
  s.ctrl.BeginSearch();
  EXPECT_TRUE(s.ctrl.MftDescriptions().empty());
  EXPECT_TRUE(s.ctrl.RecordRuns().empty());
}

// ------------------------------------------------------------ content

TEST(NtfsScanContent, TemplatesMatchWholeSectors) {
  MemoryDevice dev(1000);
  const auto& attrdef = DefaultAttrDefImage();
  // The five sectors of the default $AttrDef image are placed back to back. They are matched whole
  // and merged into one extent of 5.
  for (int k = 0; k < 5; ++k) std::memcpy(dev.Sector(100 + k), attrdef.data() + 512 * k, 512);
  std::memcpy(dev.Sector(200), DefaultUpcaseSector(0), 512);
  std::memcpy(dev.Sector(201), DefaultUpcaseSector(1), 512);
  std::memcpy(dev.Sector(300), DefaultUpcaseSector(0x41), 512);
  // Sectors 200 and 201 hold the table's consecutive sectors 0 and 1, so they form one extent. The
  // sector at 300 forms a second. The copy at 400 has one bit flipped, so it is not matched at
  // all.
  std::memcpy(dev.Sector(400), DefaultUpcaseSector(0x41), 512);
  dev.Sector(400)[300] ^= 1;
  Scan s(dev);
  s.Blocks();
  const auto& a = s.ctrl.AttrDefExtents().Extents();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].first, 100u);
  EXPECT_EQ(a[0].count, 5u);
  const auto& u = s.ctrl.UpcaseExtents().Extents();
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(u[0].first, 200u);
  EXPECT_EQ(u[0].count, 2u);
  EXPECT_EQ(u[1].first, 300u);
}

TEST(NtfsScanContent, UpcaseTableHasItsChanges) {
  const auto& t = DefaultUpcaseTable();
  size_t changed = 0;
  uint32_t highest = 0;
  // Counts the entries that do not map to themselves, and keeps the highest such index.
  for (uint32_t i = 0; i < t.size(); ++i) {
    if (t[i] != i) {
      ++changed;
      highest = i;
    }
  }
  EXPECT_EQ(changed, 636u);
  EXPECT_EQ(highest, 0xFF5Au);
  struct Range {
    uint32_t from, to, upper;
  } ranges[] = {{0x61, 0x7A, 0x41}, {0xE0, 0xF6, 0xC0}, {0xF8, 0xFE, 0xD8}, {0x2170, 0x217F, 0x2160},
                {0x24D0, 0x24E9, 0x24B6}, {0xFF41, 0xFF5A, 0xFF21}};
  for (const auto& r : ranges) {
    for (uint32_t i = r.from; i <= r.to; ++i) EXPECT_EQ(t[i], r.upper + (i - r.from)) << std::hex << i;
  }
  EXPECT_EQ(t[0xF7], 0xF7);
  EXPECT_EQ(t[0xFF], 0x178);
  EXPECT_EQ(t[0x101], 0x100);
  EXPECT_EQ(t[0x41], 0x41);
  // Each sector of the table holds 256 little-endian 16-bit entries. Sector 1 starts with entry
  // 0x100, which maps to 0x100, so byte 1 is 0x01. In sector 0, entry 0x61 ('a') is at byte 0xC2
  // and holds 0x41 ('A').
  EXPECT_EQ(DefaultUpcaseSector(1)[1], 1);
  EXPECT_EQ(DefaultUpcaseSector(0)[2 * 0x61], 0x41);
}

TEST(NtfsScanContent, ExtentListCountsRanges) {
  NtfsExtentList list;
  // The adjacent sectors merge into ranges: 10 through 13, 20 through 21, and 40.
  for (uint64_t s : {10, 11, 12, 13, 20, 21, 40}) list.Add(s);
  ASSERT_EQ(list.Size(), 3u);
  struct Case {
    uint64_t first, end, count;
  } cases[] = {{0, 100, 7}, {11, 13, 2}, {13, 21, 2}, {14, 20, 0}, {40, 41, 1}, {41, 50, 0}, {5, 5, 0}, {12, 41, 5}};
  // CountIn counts the sectors in the half-open range [first, end). For example, 13 to 21 takes 13
  // and 20, which gives 2, and 12 to 41 takes 12, 13, 20, 21 and 40, which gives 5. An empty range
  // (5 to 5) gives 0.
  for (const auto& k : cases) EXPECT_EQ(list.CountIn(k.first, k.end), k.count) << k.first << "-" << k.end;
}

// ------------------------------------------------------------ bad input

TEST(NtfsScanBadInput, LookAlikesAndRandomBytesEndInBoundedLists) {
  MemoryDevice dev(20000);
  uint32_t x = 12345;
  // A 32-bit xorshift generator with a fixed seed, so every run fills the device with the same
  // bytes.
  auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (uint64_t s = 0; s < dev.GetSectorCount(); ++s) {
    uint8_t* p = dev.Sector(s);
    for (int i = 0; i < 512; ++i) p[i] = uint8_t(next());
    static const char* kSig[] = {"FILE", "INDX", "RSTR", "RCRD", "NTFS"};
    const char* sig = kSig[s % 5];
    // Every fifth sector carries the NTFS identifier at offset 3, as a boot sector would. The
    // others start with one of the four record or page signatures.
    if (s % 5 == 4) {
      std::memcpy(p + 3, "NTFS    ", 8);
    } else {
      std::memcpy(p, sig, 4);
    }
  }
  // A block size of 997 does not divide 20000, so many look-alike structures are cut at block
  // ends, and the last block is short.
  Scan s(dev, 997);
  s.All();
  EXPECT_LE(s.ctrl.CandidateCount(), 20000u);
  std::vector<CSearchedPartitionInfo*> out;
  s.ctrl.GetSearchedPartitions(out);
  // The test asks only that the tree for each reported partition is built and then freed by
  // TreeDisposer.
  for (auto* p : out) {
    std::unique_ptr<CFileSystemNode, TreeDisposer> tree(
        s.ctrl.BuildDirectoryTree(p, &dev, 0, 0, 0, nullptr));
  }
}

// ------------------------------------------------------------ the tree

struct TreeFixture {
  // A partition at 0 with 8 sectors per cluster; its MFT at LCN 2 (sector
  // 16), 64 records long.
  TreeFixture() : dev(4096) {
    mft.record_sector = 16;
    mft.sectors_per_cluster = 8;
    // The run maps 16 clusters at LCN 2: 128 sectors, 16 through 143, which hold 64 records of
    // 1024 bytes each.
    mft.runs.push_back(RunEntry{2, 0, 16});
    p.data_start_sector = 0;
    p.partition_start_sector = 0;
    p.sectors_per_cluster = 8;
    p.sector_count = 4096;
    p.cluster_count = 512;
    p.link_records_to_mft = 1;
    // link_records_to_mft is set, and the MFT is given directly to BuildScannedNtfsTree rather
    // than found through mft_record_sector.
    p.mft_record_sector = kNtfsUnset;
  }
  // Record `n` of the MFT (sector 16 + 2n).
  void PutRecord(uint64_t sector, const std::vector<uint8_t>& r) {
    Put(dev, sector, r);
    // Each record put here is also listed as a one-record run, as the scan would list it.
    runs.push_back(NtfsRecordRun{sector, 1});
  }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    std::unique_ptr<CFileSystemNode, TreeDisposer> root(
        BuildScannedNtfsTree(&dev, p, {mft}, runs, nullptr, 0, nullptr));
    if (!root) return out;
    // A depth-first walk that joins names with "/". Names are narrowed by truncating each
    // character, which keeps the ASCII names used here. The paths are sorted so that the walk's
    // order does not matter.
    std::vector<std::pair<CFileNode*, std::string>> stack{{root.get(), ""}};
    while (!stack.empty()) {
      auto [node, path] = stack.back();
      stack.pop_back();
      for (CFileNode* c = node->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
        std::string name;
        for (char16_t ch : std::u16string(c->GetRecord()->GetName())) name.push_back(char(ch));
        out.push_back(path + name);
        stack.emplace_back(c, path + name + "/");
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  MemoryDevice dev;
  MftDescription mft;
  CSearchedNTFSPartitionInfo p;
  std::vector<NtfsRecordRun> runs;
};

std::vector<uint8_t> FileRecord(uint64_t parent, const std::u16string& name, uint64_t size_without_data) {
  return RecordBuilder().StandardInformation(0x20).FileName(parent, name, 1, 0, size_without_data).Build();
}

TEST(NtfsScanTree, KeepFilterAndSettings) {
  struct Case {
    const char* what;
    int link, only_inside;
    std::vector<std::string> paths;
  } cases[] = {
      {"link", 1, 0, {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/loose.txt", "f900.txt"}},
      {"only inside", 1, 1, {"f900.txt"}},
      {"no link", 0, 0, {"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/f900.txt", "LostFiles/#Dir1/loose.txt"}},
  };
  for (const auto& k : cases) {
    TreeFixture f;
    f.p.link_records_to_mft = k.link;
    f.p.only_records_inside_mft = k.only_inside;
    // Records 40 and 41 sit at 16 + 2 × n, inside the MFT's sectors 16 through 143. Sector 2000 is
    // outside them.
    f.PutRecord(16 + 2 * 40, FileRecord(5, u"f900.txt", 900));
    f.PutRecord(16 + 2 * 41, FileRecord(5, u"f901.txt", 901));
    f.PutRecord(2000, FileRecord(5, u"loose.txt", 10));  // outside the MFT
    // With linking on, the record inside the MFT goes under the root and the loose record goes
    // under LostFiles/#Dir1. only_records_inside_mft drops the loose record. Without linking, both
    // records go under LostFiles/#Dir1.
    EXPECT_EQ(f.Paths(), k.paths) << k.what;
  }
}

TEST(NtfsScanTree, RecordFoundTwiceIsListedOnceAndEmptyTreeIsNull) {
  // A copy outside the MFT with the same number in its header.
  TreeFixture f;
  auto r = FileRecord(5, u"a.txt", 10);
  // Both copies carry record number 40 in their headers, so the tree lists the file only once.
  PutLe32(r, 44, 40);
  f.PutRecord(16 + 2 * 40, r);
  f.PutRecord(2000, r);
  EXPECT_EQ(f.Paths(), (std::vector<std::string>{"LostFiles", "LostFiles/#Dir1", "LostFiles/#Dir1/a.txt"}));
  TreeFixture empty;
  EXPECT_TRUE(empty.Paths().empty());
  std::unique_ptr<CFileSystemNode, TreeDisposer> root(
      BuildScannedNtfsTree(&empty.dev, empty.p, {empty.mft}, empty.runs, nullptr, 0, nullptr));
  // A fixture with no record runs gives a null root rather than an empty tree.
  EXPECT_EQ(root, nullptr);
}

TEST(NtfsScanTree, RecordAtAWindowsLastSectorIsRead) {
  // The first window starts at the record at 76 and spans 128 sectors; a
  // record starting at its last sector (203) is read whole by the next.
  TreeFixture f;
  // 64 clusters × 8 sectors puts the MFT at sectors 16 through 527, so both records at 76 and 203
  // lie inside it.
  f.mft.runs[0].length = 64;  // MFT sectors 16 .. 527
  f.PutRecord(16 + 2 * 30, FileRecord(5, u"first.txt", 10));
  // 76 + 127 = 203 is the last sector of a 128-sector window that starts at 76. The record there
  // spans 203 and 204, so it has to be read by the next window.
  f.PutRecord(16 + 2 * 30 + 127, FileRecord(5, u"edge.txt", 10));
  EXPECT_EQ(f.Paths(), (std::vector<std::string>{"edge.txt", "first.txt"}));
}

}  // namespace
}  // namespace cr
