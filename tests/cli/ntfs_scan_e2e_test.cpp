// End-to-end on the NTFS scan fixtures: volumes whose boot sectors are gone
// (bare and at an offset) are found from their MFT and rebuilt with every
// file; a disk whose partition table was wiped gives back its FAT32 and NTFS
// partitions; intact volumes give one boot candidate and the same tree as
// the boot-sector path; JPEGs whose records are gone come back under the
// partition's "Raw Files" and live files never do; the scanned image never
// changes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/model/file_node.h"
#include "engine/ntfs/ntfs_scan.h"
#include "tests/common/cli_run.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "tests/common/process.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr::test {
namespace {

namespace fs = std::filesystem;

// Splits on every separator; the text after the last one is kept as an item when it is non-empty.
std::vector<std::string> Split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::stringstream ss(line);
  std::string item;
  while (std::getline(ss, item, sep)) out.push_back(item);
  return out;
}

fs::path Dir() { return FixturePath("ntfs_scan"); }

// One row of volumes.tsv: the first sector, sectors per cluster, the sector count and the label.
struct Volume {
  uint64_t start = 0;
  uint32_t spc = 0;
  uint64_t sectors = 0;  // as mkntfs wrote it in the boot sector
  std::string label;
};

// Returns the first row whose name matches and has at least five fields. A missing image records a
// failure and returns an all-zero Volume, so the test goes on.
Volume VolumeOf(const std::string& image) {
  for (const std::string& line : ReadManifestLines(Dir() / "volumes.tsv")) {
    auto f = Split(line, '\t');
    if (f.size() >= 5 && f[0] == image) {
      return Volume{std::stoull(f[1]), uint32_t(std::stoul(f[2])), std::stoull(f[3]), f[4]};
    }
  }
  ADD_FAILURE() << "no volume " << image;
  return {};
}

struct Entry {
  std::string path, size, sha, state;
};
// Rows with fewer than four tab fields are dropped.
std::vector<Entry> Manifest(const fs::path& path) {
  std::vector<Entry> out;
  for (const std::string& line : ReadManifestLines(path)) {
    auto f = Split(line, '\t');
    if (f.size() >= 4) out.push_back(Entry{f[0], f[1], f[2], f[3]});
  }
  return out;
}

// Every file below `dir`: relative path -> sha256.
std::map<std::string, std::string> Files(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = Sha256File(e.path());
  }
  return out;
}

// The scan of an image in this process: the pipeline's partitions.
struct InProcess {
  // The whole image is copied into memory. dev is declared before pipeline, so it is built first
  // and the pipeline's pointer to it is valid. Prepare runs before Scan.
  explicit InProcess(const fs::path& image) : dev(ReadWholeFile(image)), pipeline(&dev, PipelineHooks{}) {
    pipeline.Prepare();
    pipeline.Scan();
  }
  // Keeps only the partitions whose dynamic type is the NTFS scan result. Other kinds of partition
  // are skipped.
  std::vector<const CSearchedNTFSPartitionInfo*> Ntfs() const {
    std::vector<const CSearchedNTFSPartitionInfo*> out;
    for (auto* p : pipeline.Partitions()) {
      if (auto* n = dynamic_cast<const CSearchedNTFSPartitionInfo*>(p)) out.push_back(n);
    }
    return out;
  }
  // Matches on data_start_sector and returns nullptr when no NTFS candidate starts there.
  const CSearchedNTFSPartitionInfo* At(uint64_t start) const {
    for (auto* n : Ntfs()) {
      if (n->data_start_sector == start) return n;
    }
    return nullptr;
  }
  MemoryDevice dev;
  CScanPipeline pipeline;
};

class NtfsScanE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = fs::temp_directory_path() /
           ("cr_ntfsscan_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(out_);
    fs::create_directories(out_);
  }
  void TearDown() override { fs::remove_all(out_); }

  // Runs the CLI and checks that the image did not change.
  CommandResult Cli(const fs::path& image, const std::string& args) {
    const std::string before = Sha256File(image);
    CommandResult r = RunCli(args);
    EXPECT_EQ(before, Sha256File(image)) << "the scanned medium changed: " << args;
    return r;
  }
  // mode is pasted after "--mode", so it can carry further options, as in "deleted --all-entries".
  // The output goes to out_/name so that several runs in one test stay apart.
  fs::path Recover(const fs::path& image, const std::string& mode, const std::string& name) {
    const fs::path out = out_ / name;
    CommandResult r = Cli(image, "recover " + Quote(image) + " --out " + Quote(out) + " --yes --mode " + mode);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    return out;
  }
  // Every live file and every deleted file of the manifest, bit-exact under
  // `root`.
  void CheckManifest(const fs::path& root, const fs::path& manifest) {
    const auto entries = Manifest(manifest);
    ASSERT_FALSE(entries.empty()) << manifest;
    for (const Entry& e : entries) {
      SCOPED_TRACE(e.path);
      const fs::path file = root / e.path;
      if (e.state == "folder") {
        EXPECT_TRUE(fs::is_directory(file));
        continue;
      }
      ASSERT_TRUE(fs::is_regular_file(file)) << e.state;
      EXPECT_EQ(std::to_string(fs::file_size(file)), e.size);
      EXPECT_EQ(Sha256File(file), e.sha);
    }
  }
  fs::path out_;
};

TEST_F(NtfsScanE2e, ZeroedBootSectorsAreFoundFromTheMft) {
  for (const char* name : {"zeroboot.img", "zeroboot-off.img"}) {
    SCOPED_TRACE(name);
    const fs::path image = Dir() / name;
    const Volume v = VolumeOf(name);
    {
      InProcess scan(image);
      const CSearchedNTFSPartitionInfo* p = scan.At(v.start);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->sectors_per_cluster, v.spc);
      // The MFT evidence must be present and neither boot evidence bit set, since both boot
      // sectors are zeroed.
      EXPECT_NE(p->evidence & EvidenceMftBothCopies, 0u);
      EXPECT_EQ(p->evidence & (EvidencePrimaryBoot | EvidenceBackupBoot), 0u);
      // The size to the cluster: $Bitmap counts clusters in whole bytes.
      EXPECT_GE(p->sector_count, v.sectors / v.spc * v.spc);
      // The lower bound is the boot-sector count rounded down to whole clusters. $Bitmap can add
      // up to seven more clusters, so with 16383 sectors and spc 8 the count must lie in [16376,
      // 16440).
      EXPECT_LT(p->sector_count, v.sectors / v.spc * v.spc + 8 * v.spc);
      EXPECT_EQ(scan.pipeline.Statistics()[SearchStatistics::NtfsBoot], 0u);
      const auto rows = scan.pipeline.PartitionRows();
      ASSERT_FALSE(rows.empty());
      EXPECT_EQ(rows[0].info.type_code, kFsNtfs);
      EXPECT_EQ(rows[0].info.partition_start_sector, v.start);
      EXPECT_TRUE(rows[0].info.suggested);
      // Widening each byte of the label to a char16_t matches only for ASCII labels.
      EXPECT_EQ(rows[0].label, std::u16string(v.label.begin(), v.label.end()));

      // The label is on the root of the built partition.
      CPlainDIRBuildCallback callback;
      OwnedTree<CFileSystemNode> root;
      ASSERT_EQ(scan.pipeline.BuildRoot(scan.pipeline.SuggestedPartitions(), false, true, &root),
                PipelineStatus::kOk);
      // The first child of the built root is the partition node, which carries the volume label.
      auto* partition = static_cast<CFileSystemNode*>(root->GetFirstChild());
      ASSERT_NE(partition, nullptr);
      ASSERT_EQ(partition->GetVolumeLabelLength(), int32_t(v.label.size()));
      EXPECT_EQ(std::u16string(partition->GetVolumeLabel(), v.label.size()),
                std::u16string(v.label.begin(), v.label.end()));
    }
    const CommandResult listed = Cli(image, "scan --mode complete " + Quote(image));
    const auto lines = Split(listed.out, '\n');
    ASSERT_GE(lines.size(), 2u) << listed.out;
    // lines[1] is the second line of output, where the partition row for this volume must appear.
    EXPECT_NE(lines[1].find("NTFS"), std::string::npos) << listed.out;
    EXPECT_NE(lines[1].find(v.label), std::string::npos) << listed.out;
    EXPECT_NE(lines[1].find("yes"), std::string::npos) << listed.out;

    const fs::path out = Recover(image, "card", name);
    CheckManifest(out / "1 NTFS", Dir() / (std::string(name) + ".manifest"));
  }
}

TEST_F(NtfsScanE2e, WipedDiskGivesBackFatAndNtfs) {
  const fs::path image = Dir() / "wiped-disk.img";
  const Volume v = VolumeOf("wiped-disk.img");
  {
    InProcess scan(image);
    const auto suggested = scan.pipeline.SuggestedPartitions();
    std::set<std::pair<int32_t, uint64_t>> got;
    for (auto* p : suggested) got.emplace(p->type_code, p->partition_start_sector);
    // The FAT32 partition is expected at sector 2048. The NTFS start comes from volumes.tsv.
    EXPECT_TRUE(got.count({kFsFat32, 2048}));
    EXPECT_TRUE(got.count({kFsNtfs, v.start}));
  }
  const CommandResult listed = Cli(image, "scan --mode complete " + Quote(image));
  EXPECT_NE(listed.out.find("CRDISKN"), std::string::npos) << listed.out;
  for (const char* mode : {"card", "complete"}) {
    SCOPED_TRACE(mode);
    const fs::path out = Recover(image, mode, mode);
    // Partitions are saved under folders numbered in order, so the FAT32 partition is "1 FAT32"
    // and the NTFS one is "2 NTFS" in both modes.
    CheckManifest(out / "1 FAT32", Dir() / "wiped-disk.fat.manifest");
    CheckManifest(out / "2 NTFS", Dir() / "wiped-disk.ntfs.manifest");
  }
}

TEST_F(NtfsScanE2e, IntactVolumesGiveOneBootCandidateAndTheBootPathsTree) {
  for (const char* name : {"scan.img", "scan-512.img", "scan-64k.img", "lowercase.img"}) {
    SCOPED_TRACE(name);
    const fs::path image = Dir() / name;
    const Volume v = VolumeOf(name);
    {
      InProcess scan(image);
      size_t boot = 0;
      // Only candidates with primary-boot evidence are counted. Exactly one must exist at sector
      // 0, with backup evidence too and the size rounded down to whole clusters.
      for (auto* p : scan.Ntfs()) {
        if ((p->evidence & EvidencePrimaryBoot) == 0) continue;
        ++boot;
        EXPECT_EQ(p->partition_start_sector, 0u);
        EXPECT_EQ(p->evidence & (EvidencePrimaryBoot | EvidenceBackupBoot),
                  EvidencePrimaryBoot | EvidenceBackupBoot);
        EXPECT_EQ(p->sectors_per_cluster, v.spc);
        EXPECT_EQ(p->sector_count, v.sectors / v.spc * v.spc);
        EXPECT_TRUE(p->suggested);
      }
      EXPECT_EQ(boot, 1u);
    }
    const CommandResult json = Cli(image, "scan --json " + Quote(image));
    // The match depends on the JSON's exact spacing after the colon.
    EXPECT_NE(json.out.find("\"ntfs_boot\": 2"), std::string::npos) << json.out;

    // The scan path and the boot-sector path give the same files.
    auto scanned = Files(Recover(image, "card", "card") / "1 NTFS");
    const auto booted = Files(Recover(image, "deleted --all-entries", "deleted") / "1 NTFS");
    std::map<std::string, std::string> raw;
    // Carved files under "Raw Files/" are moved out, so the rest of the card-mode tree can be
    // compared whole with the deleted-mode tree. erase returns the next iterator, so the loop
    // stays valid.
    for (auto it = scanned.begin(); it != scanned.end();) {
      if (it->first.rfind("Raw Files/", 0) == 0) {
        raw.insert(*it);
        it = scanned.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(scanned, booted);
    std::set<std::string> live;
    for (const auto& [path, sha] : booted) live.insert(sha);
    // Carved files are compared by hash against every file saved by the boot-sector path.
    for (const auto& [path, sha] : raw) EXPECT_FALSE(live.count(sha)) << "a live file carved again: " << path;
    if (std::string(name) == "scan.img") {
      std::set<std::string> carved;
      for (const auto& [path, sha] : raw) carved.insert(sha);
      // Only scan.img has a list of carved hashes, and each of them must be among the carved
      // files.
      for (const std::string& sha : ReadManifestLines(Dir() / "carved.tsv")) {
        EXPECT_TRUE(carved.count(sha)) << "not carved: " << sha;
      }
    }
  }
}

TEST_F(NtfsScanE2e, EvidenceFromTheLogTheUpcaseAndTheAttributeDefinitions) {
  InProcess scan(Dir() / "scan.img");
  const CSearchedNTFSPartitionInfo* p = scan.At(0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->evidence & (EvidenceLogRestartFirst | EvidenceLogRestartSecond),
            EvidenceLogRestartFirst | EvidenceLogRestartSecond);
  EXPECT_NE(p->evidence & EvidenceMftBothCopies, 0u);
  // These three counts are tied to the scan.img fixture.
  EXPECT_EQ(p->upcase_sectors_matched, 256u);
  EXPECT_EQ(p->attrdef_sectors_matched, 5u);
  EXPECT_EQ(p->log_pages_matched, 32u);
  // 10 + 10 (boot) + 30 (both copies) + 20 (restart pages) + 10 (upcase)
  // + 10 (attribute definitions).
  EXPECT_EQ(p->boot_score, 90u);
}

TEST_F(NtfsScanE2e, DamagedAndRefusedBootSectors) {
  {
    // The backup alone still places the volume.
    const Volume v = VolumeOf("primary-zeroed.img");
    InProcess scan(Dir() / "primary-zeroed.img");
    const CSearchedNTFSPartitionInfo* p = scan.At(0);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->suggested);
    EXPECT_NE(p->evidence & EvidenceMftBothCopies, 0u);
    EXPECT_EQ(p->sectors_per_cluster, v.spc);
    const fs::path out = Recover(Dir() / "primary-zeroed.img", "card", "card");
    CheckManifest(out / "1 NTFS", Dir() / "primary-zeroed.img.manifest");
  }
  {
    // 4096-byte sectors: no boot sector counts.
    InProcess scan(Dir() / "sector4k.img");
    // The NtfsBoot counter stays at zero, and no candidate may carry primary-boot evidence.
    EXPECT_EQ(scan.pipeline.Statistics()[SearchStatistics::NtfsBoot], 0u);
    for (auto* p : scan.Ntfs()) EXPECT_EQ(p->evidence & EvidencePrimaryBoot, 0u);
  }
}

TEST_F(NtfsScanE2e, StructuresAcrossBlockEnds) {
  MemoryDevice dev(ReadWholeFile(Dir() / "straddle.img"));
  // The search controller is driven directly. The raw set, the device and the block size are set
  // before BeginSearch, and the results are read before EndSearch.
  CNTFSSearchController ntfs;
  CRawFileSet raw;
  ntfs.SetRawFileSet(&raw);
  ntfs.SetDevice(&dev);
  ntfs.SetBlockSectors(1000);
  ntfs.BeginSearch();
  SearchStatistics stats;
  for (uint64_t first = 0; first < dev.GetSectorCount(); first += 1000) {
    // Blocks are fed in disk order. The last block is shorter when the sector count is not a
    // multiple of 1000.
    ntfs.SearchBlock(first, std::min<uint64_t>(1000, dev.GetSectorCount() - first), &stats);
  }
  EXPECT_EQ(stats[SearchStatistics::NtfsFileRecords], 1u);
  ASSERT_EQ(ntfs.RecordRuns().size(), 1u);
  // The record run starts at sector 999, the last sector of the first block, so it is found only
  // if its data is joined across the block end.
  EXPECT_EQ(ntfs.RecordRuns()[0].first_sector, 999u);
  EXPECT_EQ(ntfs.IndexBlockCount(), 1u);
  ASSERT_EQ(ntfs.LogPageExtents().Extents().size(), 1u);
  // The log extent covers sectors 2995 to 3002 and so crosses the block boundary at sector 3000.
  // It must still come out as one extent of eight sectors.
  EXPECT_EQ(ntfs.LogPageExtents().Extents()[0].first, 2995u);
  EXPECT_EQ(ntfs.LogPageExtents().Extents()[0].count, 8u);
  ntfs.EndSearch();
}

}  // namespace
}  // namespace cr::test
