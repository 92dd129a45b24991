#include "engine/fat/fat32_alternatives.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "engine/fat/fat_file_properties.h"
#include "engine/fat/fat_tree.h"
#include "engine/model/data_run_list.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_file_properties.h"
#include "engine/raw/raw_search_controller.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

TEST(Fat32Alternatives, Names) {
  EXPECT_EQ(AlternativeName(u"photo.jpg"), u"photo#2.jpg");
  EXPECT_EQ(AlternativeName(u"a.b.jpg"), u"a.b#2.jpg");
  EXPECT_EQ(AlternativeName(u"README"), u"README#2");
}

constexpr uint64_t kDataStart = 100;  // sector of cluster 2
constexpr uint32_t kSpc = 2;
uint64_t SectorOf(uint64_t cluster) { return kDataStart + (cluster - 2) * kSpc; }

CFileNode* FatFile(CFileNode* parent, const std::u16string& name, uint32_t cluster, uint64_t size,
                   bool deleted) {
  auto rec = std::make_unique<CFATFileProperties>();
  rec->SetName(name);
  rec->SetSize(size);
  rec->SetAttributes(kAttrArchive);
  rec->SetState(deleted ? kStateDeleted : 0);
  rec->SetModificationTime(1234);
  rec->SetDataRunList(MakeSingleExtentList(SectorOf(cluster), size, kDataStart, kSpc));
  auto* node = new CFileNode(rec.release());
  parent->AppendChild(node);
  return node;
}

std::vector<std::string> Names(CFileNode* n) {
  std::vector<std::string> out;
  for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) {
    out.push_back(Utf16ToUtf8(c->GetRecord()->GetNameView()));
  }
  return out;
}

// Only deleted entries get alternatives, and only from carved files of their
// type that start at the first sector of a cluster sharing the low 16 bits
// of the entry's cluster number.
TEST(Fat32Alternatives, DeletedEntriesGetCandidatesFromTheHighHalf) {
  auto* root = new CFileSystemNode(new CFATFileProperties());
  OwnedTree<CFileSystemNode> owner(root);
  root->SetClusterGeometry(kDataStart, kSpc);
  root->SetFileSystemType(kFsFat32);
  CFileNode* dir = new CFileNode(new CFATFileProperties());
  static_cast<CFATFileProperties*>(dir->GetRecord())->SetAttributes(kAttrFolder);
  static_cast<CFATFileProperties*>(dir->GetRecord())->SetName(u"DCIM");
  root->AppendChild(dir);
  FatFile(dir, u"photo.jpg", 5, 3000, true);
  FatFile(dir, u"live.jpg", 7, 3000, false);
  FatFile(dir, u"other.jpg", 9, 3000, true);
  // A RAW folder inside the partition is left alone.
  auto* raw = new CFileSystemNode(CRAWFileProperties::MakeFolder(u"Raw Files").release());
  raw->SetFileSystemType(kFsRawView);
  root->AppendChild(raw);
  FatFile(raw, u"inraw.jpg", 5, 3000, true);

  CRawFileSet set;
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(0x10005), 3000, 32, 32));      // match
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(0x30005), 3000, 32, 32));      // match
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(0x20005) + 1, 3000, 32, 32));  // mid-cluster
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(0x40005), 3000, 46, 46));      // a PNG
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(5), 3000, 32, 32));            // its own cluster
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(0x10007), 3000, 32, 32));      // live entry's half
  set.Insert(std::make_unique<CRawFileInfo>(SectorOf(0x50009), 3000, 32, 32));      // past the end
  set.Insert(std::make_unique<CRawFileInfo>(10, 3000, 32, 32));                     // before the data

  CSearchedPartitionInfo part;
  part.type_code = kFsFat32;
  part.sectors_per_cluster = kSpc;
  part.data_start_sector = kDataStart;
  part.partition_start_sector = 0;
  part.sector_count = SectorOf(0x50000);

  EXPECT_EQ(AddFat32RawAlternatives(root, part, set), 2);
  EXPECT_EQ(Names(dir), (std::vector<std::string>{"photo.jpg", "photo#2.jpg", "photo#2.jpg",
                                                  "live.jpg", "other.jpg"}));
  EXPECT_EQ(Names(raw), std::vector<std::string>{"inraw.jpg"});
  CFileNode* alt = dir->GetFirstChild()->GetNextSibling();
  auto* rec = dynamic_cast<CFATFileProperties*>(alt->GetRecord());
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->GetSize(), 3000u);
  EXPECT_EQ(rec->GetState(), kStateDeleted);
  EXPECT_EQ(rec->ModificationTime(), 1234u);
  const auto& runs = rec->GetDataRunList()->GetRuns();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0], (Extent{0x10005 - 2, 3}));  // ceil(3000 / 1024) clusters
  auto* alt2 = static_cast<CFATFileProperties*>(alt->GetNextSibling()->GetRecord());
  EXPECT_EQ(alt2->GetDataRunList()->GetRuns()[0].start, 0x30005 - 2);
}

// End to end on a FAT32 volume made by mkfs.fat and mtools: a deleted photo
// whose data lies in cluster 0x10000 + L while its entry keeps L gets one
// "#2" alternative holding exactly the photo's bytes; the live photo gets
// none.
TEST(Fat32Alternatives, DeletedPhotoOnARealVolume) {
  ScanSettings saved = GetScanSettings();
  GetScanSettings().SelectedFileTypes = {32};
  MemoryDevice dev(ReadWholeFile(FixturePath("jpeg/fat32_deleted.img")));
  // Carve the volume.
  RebuildAnalyserList({32});
  CRawFileSet set;
  {
    CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    raw.SetDevice(&dev);
    raw.SetBlockSectors(1000);
    raw.BeginSearch();
    const uint64_t n = dev.GetSectorCount();
    SearchStatistics stats;
    for (uint64_t f = 0; f < n; f += 1000) raw.SearchBlock(f, std::min<uint64_t>(1000, n - f), &stats);
    raw.EndSearch();
  }
  GetScanSettings() = saved;

  CPlainDIRBuildCallback callback;
  OwnedTree<CFileSystemNode> root(
      BuildFatTreeFromBootSector(&callback, MakeFatBootBuildRecord(kFsFat32, 0), &dev, true));
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->GetFileSystemType(), kFsFat32);
  uint64_t origin = 0;
  int32_t spc = 0;
  root->GetClusterGeometry(&origin, &spc);
  CSearchedPartitionInfo part;
  part.type_code = kFsFat32;
  part.sectors_per_cluster = static_cast<uint8_t>(spc);
  part.data_start_sector = origin;
  part.partition_start_sector = 0;
  part.sector_count = dev.GetSectorCount();

  // manifest: entry source size sha offset entry_cluster data_cluster state
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& line : ReadManifestLines(FixturePath("jpeg/manifest_fat32_deleted"))) {
    std::istringstream in(line);
    std::vector<std::string> f(8);
    for (auto& x : f) in >> x;
    rows[f[7]] = f;
  }
  ASSERT_EQ(rows.size(), 2u);
  // The photo is carved where its data really is.
  ASSERT_NE(set.Find(std::stoull(rows["deleted"][4]) / 512), nullptr);

  EXPECT_EQ(AddFat32RawAlternatives(root.get(), part, set), 1);
  std::vector<CFileNode*> alternatives;
  VisitBreadthFirst(root.get(), [&](CFileNode* n) {
    auto name = Utf16ToUtf8(n->GetRecord()->GetNameView());
    if (name.find("#2") != std::string::npos) alternatives.push_back(n);
  });
  ASSERT_EQ(alternatives.size(), 1u);
  CFileNode* alt = alternatives[0];
  EXPECT_EQ(Utf16ToUtf8(alt->GetRecord()->GetNameView()).substr(1), "ONE#2.JPG");
  EXPECT_TRUE(alt->GetRecord()->GetState() & kStateDeleted);
  // Its bytes, read through its extent and the root's geometry, are the photo.
  const auto& run = alt->GetRecord()->GetDataRunList()->GetRuns().at(0);
  std::vector<uint8_t> bytes(static_cast<size_t>(run.length * spc) * 512);
  ASSERT_TRUE(dev.ReadSectors(bytes.data(), origin + static_cast<uint64_t>(run.start) * spc,
                              static_cast<uint64_t>(run.length * spc)));
  bytes.resize(alt->GetRecord()->GetSize());
  EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), rows["deleted"][3]);
}

}  // namespace
}  // namespace cr::test
