// Carving the fixture images end to end: the scan driver with its block
// cache runs the RAW controller with JPEG selected, the folder builder makes
// "Raw Files", and every file is read back through its record and geometry.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/raw/raw_folder_builder.h"
#include "engine/raw/raw_search_controller.h"
#include "support/text.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace cr::test {
namespace {

// One manifest row; `expect` is "sized" for a photo that must be carved at its own size, and any
// other value means its first sector is recognised but given size 0.
struct ManifestRow {
  std::string name, sha, kind, expect;
  uint64_t size = 0, offset = 0;
};

// Reads whitespace-separated fields in the order name, size, sha, [kind], offset, [expect].
// Manifests without the kind column also lack expect, so every row from them is treated as
// "sized".
std::vector<ManifestRow> ReadRows(const std::string& manifest, bool with_kind) {
  std::vector<ManifestRow> out;
  for (const std::string& line : ReadManifestLines(FixturePath(manifest))) {
    std::istringstream in(line);
    ManifestRow r;
    if (with_kind) {
      in >> r.name >> r.size >> r.sha >> r.kind >> r.offset >> r.expect;
    } else {
      in >> r.name >> r.size >> r.sha >> r.offset;
      r.expect = "sized";
    }
    out.push_back(r);
  }
  return out;
}

// The bytes of a file, read through its extents and its root's geometry.
std::vector<uint8_t> ReadThroughRecord(CFileNode* node, IStorageDev& dev) {
  uint64_t origin = 0;
  int32_t spc = 0;
  // Extents count clusters from the root's origin sector. With origin 100, spc 8 and an extent at
  // cluster 3 of length 2, the loop reads 16 sectors starting at sector 124.
  EXPECT_TRUE(node->GetClusterGeometry(&origin, &spc));
  IFileProperties* rec = node->GetRecord();
  std::vector<uint8_t> out;
  IDataRunList* runs = rec->GetDataRunList();
  for (Extent* e = runs->FirstRun(); e; e = runs->NextRun()) {
    std::vector<uint8_t> buf(static_cast<size_t>(e->length * spc) * 512);
    EXPECT_TRUE(dev.ReadSectors(buf.data(), origin + static_cast<uint64_t>(e->start) * spc,
                                static_cast<uint64_t>(e->length * spc)));
    out.insert(out.end(), buf.begin(), buf.end());
  }
  // Whole clusters are read, so the tail past the record's size is cut off before hashing.
  out.resize(rec->GetSize());
  return out;
}

// Scans only direct children and compares names exactly. Returns nullptr when none matches.
CFileNode* Child(CFileNode* parent, std::u16string_view name) {
  for (CFileNode* c = parent->GetFirstChild(); c; c = c->GetNextSibling()) {
    if (c->GetRecord()->GetNameView() == name) return c;
  }
  return nullptr;
}

class CarveFixture : public ::testing::Test {
 protected:
  // Settings are global, so they are saved here and restored in TearDown to keep later tests
  // unaffected.
  void SetUp() override {
    saved_ = GetScanSettings();
    GetScanSettings().SelectedFileTypes = {kTypeJpg};
    GetScanSettings().RecoverRawFiles = 1;
  }
  void TearDown() override { GetScanSettings() = saved_; }

  // Scans the image and returns the "Raw Files" root.
  OwnedTree<CFileSystemNode> Carve(MemoryDevice& dev, CRawFileSet& set) {
    CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    CIntelligentSearchController driver;
    driver.AddController(&raw);
    driver.SetDevice(&dev);
    EXPECT_TRUE(driver.Run(nullptr));
    // The identified count must equal the number of entries in the set, including entries sized 0.
    EXPECT_EQ(driver.GetStatistics()[SearchStatistics::FilesIdentified], set.Size());
    RawFolderBuilder builder;
    CPlainDIRBuildCallback callback;
    // OwnedTree takes the built root, so the tree is released when the caller drops it.
    return OwnedTree<CFileSystemNode>(
        builder.Build(&dev, set.GetIterator(), nullptr, &callback, true));
  }

  void Check(const std::string& image, const std::string& manifest, bool with_kind) {
    auto rows = ReadRows(manifest, with_kind);
    MemoryDevice dev(ReadWholeFile(FixturePath(image)));
    CRawFileSet set;
    auto root = Carve(dev, set);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->GetRecord()->GetNameView(), u"Raw Files");
    EXPECT_EQ(root->GetFileSystemType(), kFsRawView);
    CFileNode* folder = Child(root.get(), u"JPEG Graphics file(.jpg.jpeg)");
    ASSERT_NE(folder, nullptr);

    // Multisets compare hashes regardless of order but keep duplicates, so identical photos must
    // each be carved.
    std::multiset<std::string> carved;
    for (CFileNode* f = folder->GetFirstChild(); f; f = f->GetNextSibling()) {
      auto bytes = ReadThroughRecord(f, dev);
      carved.insert(Sha256Hex(bytes.data(), bytes.size()));
      const std::string name = Utf16ToUtf8(f->GetRecord()->GetNameView());
      EXPECT_EQ(name.substr(0, 4), "FILE");
      EXPECT_EQ(name.substr(name.size() - 4), ".JPG");
      EXPECT_EQ(f->GetRecord()->GetValidFields(), 0x1C7);
    }
    std::multiset<std::string> wanted;
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      CRawFileInfo* info = set.Find(r.offset / 512);
      ASSERT_NE(info, nullptr) << "every photo is recognised";
      EXPECT_EQ(info->type_id, kTypeJpg);
      // Rows not marked "sized" must still be found, but with size 0. They stay out of `wanted`,
      // so the folder must not list them.
      EXPECT_EQ(info->size, r.expect == "sized" ? r.size : 0u);
      if (r.expect == "sized") wanted.insert(r.sha);
    }
    EXPECT_EQ(carved, wanted);
  }

  ScanSettings saved_;
};

TEST_F(CarveFixture, RawImageGivesEveryBaselinePhotoByteForByte) {
  Check("jpeg/carve.img", "jpeg/manifest", true);
  // The photo larger than the ring of 20 blocks is among them.
  bool big = false;
  // Ensures the manifest holds a photo above this byte count, so the case the comment names is
  // really covered.
  for (const auto& r : ReadRows("jpeg/manifest", true)) big = big || r.size > 20 * 1000 * 512;
  EXPECT_TRUE(big);
}

TEST_F(CarveFixture, Fat32VolumeWithWipedDirectory) {
  // This manifest has no kind column, so every listed photo must be carved at its full size.
  Check("jpeg/fat32_wiped.img", "jpeg/manifest_fat32_wiped", false);
}

}  // namespace
}  // namespace cr::test
