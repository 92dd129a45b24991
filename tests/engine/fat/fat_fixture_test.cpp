// The FAT scan and the FAT file records on the images made by
// tools/fixtures/fat.sh (mkfs.fat and mtools), compared against what the tools
// wrote: images.tsv (each volume's geometry) and IMAGE.manifest (every file's
// path, size, sha256, state and modification time).

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/device/image_dev.h"
#include "engine/fat/fat_file_properties.h"
#include "engine/fat/fat_scan.h"
#include "engine/fat/fat_table.h"
#include "engine/fat/fat_volume.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "workflow/scan/intelligent_search.h"

namespace cr {
namespace {

// One row of images.tsv. type uses the classifier's codes (0 FAT12, 1 FAT16, 2 FAT32), and the
// sector values count from the volume start unless noted.
struct ImageInfo {
  std::string image;
  uint64_t start = 0;
  int32_t type = 0;
  uint32_t spc = 0;
  uint64_t total = 0;
  uint32_t reserved = 0;
  uint32_t fat_size = 0;
  uint64_t data_start = 0;  // from the volume start
  uint32_t root_cluster = 0;
  std::string label;
};

// The image name runs to the first tab, the eight numbers are read by stream extraction, and
// ignore(1) drops the one separator before the label. getline then keeps the rest of the line,
// spaces included, as the label.
std::map<std::string, ImageInfo> LoadImages() {
  std::map<std::string, ImageInfo> out;
  for (const std::string& line : test::ReadManifestLines(test::FixturePath("fat/images.tsv"))) {
    std::istringstream in(line);
    ImageInfo i;
    std::getline(in, i.image, '\t');
    in >> i.start >> i.type >> i.spc >> i.total >> i.reserved >> i.fat_size >> i.data_start >>
        i.root_cluster;
    in.ignore(1);
    std::getline(in, i.label);
    out[i.image] = i;
  }
  return out;
}

struct ManifestEntry {
  std::string size;
  std::string sha;
  std::string state;
  std::string mtime;
};

// Each row is split on tabs into path, size, sha256, state and modification time. A row without
// exactly five fields is skipped, and rows are keyed by path, so a repeated path keeps its last
// row.
std::map<std::string, ManifestEntry> LoadManifest(const std::string& image) {
  std::map<std::string, ManifestEntry> out;
  for (const std::string& line : test::ReadManifestLines(test::FixturePath("fat/" + image + ".manifest"))) {
    std::vector<std::string> f;
    std::istringstream in(line);
    for (std::string part; std::getline(in, part, '\t');) f.push_back(part);
    if (f.size() != 5) continue;
    out[f[0]] = ManifestEntry{f[1], f[2], f[3], f[4]};
  }
  return out;
}

// Text that does not yield all six numbers gives 0; RecordsMatchTheManifest refuses a 0 time.
FileTime ParseTime(const std::string& text) {
  CalendarTime c;
  if (std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &c.year, &c.month, &c.day, &c.hour,
                  &c.minute, &c.second) != 6) {
    return 0;
  }
  FileTime t = 0;
  CalendarToFileTime(c, &t);
  return t;
}

const std::string kImages[] = {"fat12.img",     "fat16.img",     "fat16-dirty.img",
                               "fat32.img",     "fat32-dirty.img", "fat32-mbr.img",
                               "fat32-s8-noboot.img"};

class FatFixture : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto images = LoadImages();
    // The image must have a geometry row; without it, every expectation below would compare
    // against zeros.
    ASSERT_TRUE(images.count(GetParam())) << "fixture missing: run tools/fixtures/make-all";
    info_ = images[GetParam()];
    dev_ = std::make_unique<CImageDev>(test::FixturePath("fat/" + GetParam()).string());
    ASSERT_GT(dev_->GetSectorCount(), 0u);
  }
  // This image has no boot sector, so its volume can only come from its directory clusters.
  bool NoBoot() const { return GetParam() == "fat32-s8-noboot.img"; }

  ImageInfo info_;
  std::unique_ptr<CImageDev> dev_;
};

// ------------------------------------------------------------------ scan

TEST_P(FatFixture, ScanFindsTheVolume) {
  CFATSearchController fat;
  CIntelligentSearchController driver;
  driver.AddController(&fat);
  driver.SetDevice(dev_.get());
  ASSERT_TRUE(driver.Run(nullptr));
  const SearchStatistics& stats = driver.GetStatistics();
  std::vector<CSearchedPartitionInfo*> found;
  fat.GetSearchedPartitions(found);

  // The absolute sector of cluster 2, used to pick this volume out of all the candidates.
  const uint64_t data_start = info_.start + info_.data_start;
  std::vector<CFATSearchedPartitionInfo*> matching;
  for (CSearchedPartitionInfo* p : found) {
    if (p->data_start_sector == data_start && p->sectors_per_cluster == info_.spc) {
      matching.push_back(static_cast<CFATSearchedPartitionInfo*>(p));
    }
  }
  // Exactly one candidate may share this data start and cluster size.
  ASSERT_EQ(matching.size(), 1u) << "candidates: " << found.size();
  const CFATSearchedPartitionInfo& c = *matching[0];
  EXPECT_EQ(c.type_code, info_.type);
  EXPECT_EQ(Utf16ToUtf8(c.volume_label), info_.label);
  EXPECT_GT(c.folders_matched, 0u);
  EXPECT_GT(stats[SearchStatistics::FatFolders], 0u);
  EXPECT_GT(stats[SearchStatistics::FatFolderParts], 0u);
  EXPECT_GT(stats[SearchStatistics::TotalFilesFound], 10u);

  if (NoBoot()) {
    // Found from its directory clusters alone.
    EXPECT_EQ(stats[SearchStatistics::FatBoot], 0u);
    EXPECT_EQ(c.flags, kFatFlagFromDirectories);
    EXPECT_EQ(c.boot_score, 30u);
    EXPECT_EQ(c.root, 2u);
    EXPECT_EQ(c.reserved_sectors, 1u);
    // The guessed layout puts the boot sector in front of two FAT copies.
    EXPECT_EQ(c.partition_start_sector + 1 + 2ull * c.fat_size, data_start);
    // A guessed FAT32 layout needs at least 65524 clusters; ClusterRangesOfCandidates shows FAT16
    // stops at 65523.
    EXPECT_GE(c.clusters, 65524u);
    return;
  }
  EXPECT_EQ(c.partition_start_sector, info_.start);
  EXPECT_EQ(c.sector_count, info_.total);
  EXPECT_EQ(c.reserved_sectors, info_.reserved);
  EXPECT_EQ(c.fat_size, info_.fat_size);
  // The cluster count rounds down, so a partial cluster at the volume's end is not counted.
  EXPECT_EQ(c.clusters, (info_.total - info_.data_start) / info_.spc);
  const int32_t copies = kFatFlagFirstCopySeen | kFatFlagUseFirstCopy | kFatFlagSecondCopySeen |
                         kFatFlagUseSecondCopy;
  int32_t boot = info_.type == 0 ? kFatFlagBoot12 : info_.type == 1 ? kFatFlagBoot16
                                                                    : kFatFlagBoot32 | kFatFlagBackup32;
  EXPECT_EQ(c.flags, boot | copies | kFatFlagFromDirectories);
  EXPECT_EQ(c.boot_score, 100u);
  if (info_.type == 2) {
    EXPECT_EQ(c.root, info_.root_cluster);
    // Main and backup boot sector; the backup also reads as the main boot
    // sector of a volume six sectors further on, which has no FAT copies
    // and no folders and is dropped.
    EXPECT_EQ(stats[SearchStatistics::FatBoot], 2u);
    for (CSearchedPartitionInfo* p : found) EXPECT_NE(p->partition_start_sector, info_.start + 6);
  } else {
    // For FAT12 and FAT16, root holds the fixed root directory's size in sectors: whatever lies
    // between two FAT copies and the data start.
    EXPECT_EQ(c.root, info_.data_start - info_.reserved - 2 * info_.fat_size);
    EXPECT_EQ(stats[SearchStatistics::FatBoot], 1u);
  }
  // Nothing else survives on a card with one volume.
  EXPECT_EQ(found.size(), 1u);

  // The label reader of the partition probes agrees.
  uint8_t sector[512];
  ASSERT_TRUE(dev_->ReadSectors(sector, info_.start, 1));
  const FatBootInfo bs = ClassifyFatBootSector(sector);
  EXPECT_EQ(bs.type, info_.type);
  auto label = ReadFatVolumeLabel(dev_.get(), info_.start, bs);
  ASSERT_TRUE(label.has_value());
  EXPECT_EQ(Utf16ToUtf8(*label), info_.label);
}

// ------------------------------------------------------------------ records

// Walks the volume's directories the way a reader of an intact volume would,
// making a FAT record with its extents for every entry.
class Walker {
 public:
  // The FAT pair starts right after the reserved sectors; the context keeps no used-cluster
  // bitmap.
  Walker(IStorageDev* dev, const ImageInfo& info) : dev_(dev), info_(info) {
    pair_ = OpenFatPair(dev, info.start + info.reserved, info.type, info.fat_size, true, true);
    ctx_ = FatRunListContext{pair_.get(), info.spc, info.total, nullptr};
  }

  struct Found {
    std::unique_ptr<CFATFileProperties> record;
    uint32_t cluster = 0;
  };

  // A FAT32 root is an ordinary cluster chain. A FAT12 or FAT16 root fills the sectors from the
  // end of the two FAT copies up to the data start.
  void Walk() {
    if (info_.type == 2) {
      Directory(ReadChain(info_.root_cluster, false), "");
    } else {
      const uint64_t root = info_.start + info_.reserved + 2ull * info_.fat_size;
      std::vector<uint8_t> bytes((info_.data_start - (root - info_.start)) * kSectorSize);
      ASSERT_TRUE(dev_->ReadSectors(bytes.data(), root, bytes.size() / kSectorSize));
      Directory(bytes, "");
    }
  }

  CTwoFATTable* Pair() const { return pair_.get(); }
  const FatRunListContext& Context() const { return ctx_; }
  std::map<std::string, Found> found;

 private:
  // Cluster 2 is the first cluster of the data area, hence c - 2.
  uint64_t ClusterSector(uint32_t c) const {
    return info_.start + info_.data_start + uint64_t(c - 2) * info_.spc;
  }
  // The walk stops at a cluster below 2, above kFatLastLink, or already read, so a looping chain
  // ends. A deleted folder's links are not followed, and only its first cluster is read.
  std::vector<uint8_t> ReadChain(uint32_t c, bool first_only) {
    std::vector<uint8_t> out;
    std::set<uint32_t> seen;
    while (c >= 2 && c <= kFatLastLink && seen.insert(c).second) {
      const size_t at = out.size();
      out.resize(at + size_t(info_.spc) * kSectorSize);
      EXPECT_TRUE(dev_->ReadSectors(out.data() + at, ClusterSector(c), info_.spc));
      if (first_only) break;
      c = pair_->GetEntry(c);
    }
    return out;
  }
  // run_start marks where the current run of long-name entries began. Each short entry closes the
  // run, so MakeFatRecord gets the long pieces and their short entry together. A first byte of 0
  // ends the directory.
  void Directory(const std::vector<uint8_t>& bytes, const std::string& prefix) {
    size_t run_start = 0;
    for (size_t off = 0; off + 32 <= bytes.size(); off += 32) {
      const uint8_t* p = bytes.data() + off;
      if (p[0] == 0) break;
      const FatDirEntry e{p};
      if (e.IsLongName()) continue;
      const size_t begin = run_start;
      run_start = off + 32;
      // Label and dot entries still close the run, so their long pieces, if any, are not glued
      // onto the next name.
      if (e.IsVolumeLabel() || e.IsDotEntry() || e.IsDotDotEntry()) continue;
      auto rec = MakeFatRecord(bytes.data() + begin, off + 32 - begin);
      ASSERT_NE(rec, nullptr);
      const std::string path = prefix + Utf16ToUtf8(rec->GetName());
      const bool deleted = rec->GetState() & kStateDeleted;
      if (e.IsFolder()) {
        Directory(ReadChain(e.FirstCluster(), deleted), path + "/");
      } else {
        // Only files get extents; folders are read through ReadChain and keep no list.
        rec->SetDataRunList(MakeFatDataRunList(ctx_, e.FirstCluster(), rec->GetSize(), deleted));
      }
      // Paths join names with '/', so a later entry with the same name in the same folder replaces
      // the earlier one.
      found[path] = Found{std::move(rec), e.FirstCluster()};
    }
  }

  IStorageDev* dev_;
  ImageInfo info_;
  std::unique_ptr<CTwoFATTable> pair_;
  FatRunListContext ctx_;
};

// Extent starts are cluster indices from the data start. Whole clusters are read, then the data is
// cut to the record's size, which drops the slack of the last cluster.
std::string ReadThroughExtents(IStorageDev* dev, const ImageInfo& info, const CFATFileProperties& r) {
  std::string data;
  const IDataRunList* list = r.GetDataRunList();
  if (list == nullptr) return data;
  for (const Extent& e : list->GetRuns()) {
    const uint64_t first = info.start + info.data_start + uint64_t(e.start) * info.spc;
    std::vector<uint8_t> buf(size_t(e.length) * info.spc * kSectorSize);
    EXPECT_TRUE(dev->ReadSectors(buf.data(), first, uint64_t(e.length) * info.spc));
    data.append(buf.begin(), buf.end());
  }
  data.resize(std::min<size_t>(data.size(), r.GetSize()));
  return data;
}

// The name a deleted entry shows: a short name (mtools writes no long name
// for an 8.3 name in one case) loses its first byte to the deletion mark,
// shown as '#'.
bool IsPlainShortName(const std::string& name) {
  const size_t dot = name.find('.');
  const std::string base = name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  auto plain = [](const std::string& s) {
    const bool upper = std::all_of(s.begin(), s.end(), [](char ch) { return isupper(ch) || isdigit(ch) || ch == '_'; });
    const bool lower = std::all_of(s.begin(), s.end(), [](char ch) { return islower(ch) || isdigit(ch) || ch == '_'; });
    return upper || lower;
  };
  return !base.empty() && base.size() <= 8 && ext.size() <= 3 && plain(base) && plain(ext) &&
         (dot == std::string::npos || !ext.empty());
}

// For each path component, prefix is the path up to and including that component. A deleted
// "DCIM/OLD.JPG" becomes "DCIM/#LD.JPG", and inside a deleted folder "OLD" the folder part becomes
// "#LD".
std::string NameOnVolume(const std::string& path, const std::set<std::string>& deleted) {
  std::string out;
  size_t from = 0;
  while (true) {
    const size_t slash = path.find('/', from);
    std::string part = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    const std::string prefix = path.substr(0, slash);
    if (deleted.count(prefix) && IsPlainShortName(part)) part[0] = '#';
    out += part;
    if (slash == std::string::npos) return out;
    out += '/';
    from = slash + 1;
  }
}

TEST_P(FatFixture, RecordsMatchTheManifest) {
  Walker w(dev_.get(), info_);
  // Both copies are plausible, also on the cards pulled out without eject.
  ASSERT_NE(w.Pair()->First(), nullptr);
  w.Walk();
  const auto manifest = LoadManifest(GetParam());
  ASSERT_FALSE(manifest.empty());
  std::set<std::string> deleted;
  for (const auto& [path, m] : manifest) {
    // Every state other than live and folder (deleted, overwritten, deleted-folder) marks its path
    // as shown with '#'.
    if (m.state != "live" && m.state != "folder") deleted.insert(path);
  }
  int fragmented = 0;
  for (const auto& [path, m] : manifest) {
    SCOPED_TRACE(path);
    auto it = w.found.find(NameOnVolume(path, deleted));
    ASSERT_NE(it, w.found.end()) << "not found on the volume";
    const CFATFileProperties& r = *it->second.record;
    const bool deleted_state = m.state == "deleted" || m.state == "overwritten" ||
                               m.state == "deleted-folder";
    EXPECT_EQ((r.GetState() & kStateDeleted) != 0, deleted_state);
    if (m.state == "folder" || m.state == "deleted-folder") {
      EXPECT_TRUE(r.IsFolder());
      EXPECT_EQ(r.GetDataRunList(), nullptr);
      continue;
    }
    EXPECT_FALSE(r.IsFolder());
    EXPECT_EQ(std::to_string(r.GetSize()), m.size);
    const FileTime mtime = ParseTime(m.mtime);
    ASSERT_NE(mtime, 0u);
    EXPECT_EQ(r.ModificationTime(), mtime);
    // Creation and modification times equal the manifest time, and access time is that time cut to
    // the start of its day.
    EXPECT_EQ(r.CreationTime(), mtime);
    EXPECT_EQ(r.AccessTime(), mtime - mtime % (86400ull * kFileTimeTicksPerSecond));
    // An overwritten file's clusters hold other data, so its content is not compared.
    if (m.state == "overwritten") continue;
    if (r.GetSize() == 0) {
      EXPECT_EQ(r.GetDataRunList(), nullptr);
    } else {
      ASSERT_NE(r.GetDataRunList(), nullptr);
      if (r.GetDataRunList()->GetRunCount() > 1) ++fragmented;
    }
    const std::string bytes = ReadThroughExtents(dev_.get(), info_, r);
    EXPECT_EQ(test::Sha256Hex(bytes.data(), bytes.size()), m.sha);
  }
  // The file written into the hole of a deleted one is in two pieces.
  EXPECT_GE(fragmented, 1);
  // Each manifest path was found above, so equal counts mean the walk made no entries beyond the
  // manifest.
  EXPECT_EQ(w.found.size(), manifest.size());
}

INSTANTIATE_TEST_SUITE_P(Images, FatFixture, ::testing::ValuesIn(kImages),
                         [](const auto& info) {
                           std::string n = info.param;
                           // Test names keep only letters and digits, so "fat16-dirty.img" becomes
                           // "fat16_dirty_img".
                           std::replace_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }, '_');
                           return n;
                         });

}  // namespace
}  // namespace cr
