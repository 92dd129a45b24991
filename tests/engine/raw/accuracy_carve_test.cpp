// Carving the files that go on past their first end: progressive and
// grey-scale photos, multi-picture files, trailers, motion photos and HTML
// pages with and without a final line end, from a RAW-only scan of one image.

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "engine/model/data_run_list.h"
#include "engine/model/file_node.h"
#include "engine/raw/analysers/jpeg_analyser.h"
#include "engine/raw/raw_folder_builder.h"
#include "engine/raw/raw_search_controller.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace cr::test {
namespace {

struct Row {
  std::string name, sha, expect;
  uint64_t offset = 0, size = 0;
};

std::vector<Row> ReadRows() {
  std::vector<Row> out;
  for (const std::string& line : ReadManifestLines(FixturePath("accuracy/manifest"))) {
    std::istringstream in(line);
    Row r;
    in >> r.name >> r.offset >> r.size >> r.sha >> r.expect;
    out.push_back(r);
  }
  return out;
}

class AccuracyCarve : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = GetScanSettings();
    GetScanSettings().SelectedFileTypes = {kTypeJpg, kTypeHtm};
    GetScanSettings().RecoverRawFiles = 1;
  }
  void TearDown() override { GetScanSettings() = saved_; }
  ScanSettings saved_;
};

TEST_F(AccuracyCarve, EveryFileEndsWhereItsOwnStructureSays) {
  const auto rows = ReadRows();
  ASSERT_GE(rows.size(), 17u);
  MemoryDevice dev(ReadWholeFile(FixturePath("accuracy/carve.img")));
  CRawFileSet set;
  CRAWSearchController raw;
  raw.SetRawFileSet(&set);
  CIntelligentSearchController driver;
  driver.AddController(&raw);
  driver.SetDevice(&dev);
  ASSERT_TRUE(driver.Run(nullptr));

  std::multiset<std::string> wanted;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.offset % 512, 0u);
    CRawFileInfo* info = set.Find(r.offset / 512);
    ASSERT_NE(info, nullptr) << "recognised";
    EXPECT_EQ(info->size, r.size);
    if (r.expect == "inner") continue;
    wanted.insert(r.sha);
    std::vector<uint8_t> bytes(r.size);
    std::copy_n(dev.Bytes().begin() + static_cast<std::ptrdiff_t>(r.offset), r.size,
                bytes.begin());
    EXPECT_EQ(Sha256Hex(bytes.data(), bytes.size()), r.sha);
  }

  // The folders hold exactly these files: the image inside the
  // multi-picture file is not shown a second time.
  RawFolderBuilder builder;
  OwnedTree<CFileSystemNode> root(builder.Build(&dev, set.GetIterator(), nullptr, nullptr, false));
  ASSERT_NE(root, nullptr);
  std::multiset<std::string> carved;
  for (CFileNode* folder = root->GetFirstChild(); folder; folder = folder->GetNextSibling()) {
    for (CFileNode* f = folder->GetFirstChild(); f; f = f->GetNextSibling()) {
      IDataRunList* runs = f->GetRecord()->GetDataRunList();
      ASSERT_EQ(runs->GetRunCount(), 1u);
      const uint64_t at = static_cast<uint64_t>(runs->GetRuns().front().start) * 512;
      const uint64_t size = f->GetRecord()->GetSize();
      carved.insert(Sha256Hex(dev.Bytes().data() + at, size));
    }
  }
  EXPECT_EQ(carved, wanted);
}

// A declared extension that cannot be confirmed, or that reaches past the
// maximal file size, leaves the photo at its first end.
TEST_F(AccuracyCarve, DeclarationsBeyondTheLimitOrTheDeviceAreIgnored) {
  const auto file = ReadWholeFile(FixturePath("accuracy/files/stereo.mpo"));
  const auto first = ReadWholeFile(FixturePath("accuracy/work/left.jpg"));
  // The first image ends at its first FF D9 behind the index.
  uint64_t first_end = 0;
  for (size_t i = 2; i + 1 < file.size(); ++i) {
    if (file[i] == 0xFF && file[i + 1] == 0xD9) {
      first_end = i + 2;
      break;
    }
  }
  ASSERT_GT(first_end, first.size());
  struct Case {
    const char* name;
    uint64_t max;
    uint64_t cut;  // bytes of the file on the device
    uint64_t want;
  };
  const Case cases[] = {
      {"whole", 1u << 30, file.size(), file.size()},
      {"max one byte short", file.size() - 1, file.size(), first_end},
      {"device ends inside the second image", 1u << 30, file.size() - 600, first_end},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDevice dev((c.cut + 511) / 512);
    std::copy_n(file.begin(), c.cut, dev.Bytes().begin());
    RawFileReader reader(&dev, 0);
    JpegMeasurement m = FileJPGAnalyser::MeasureJpegFile(reader, c.max);
    EXPECT_EQ(m.size, c.want);
  }
}

}  // namespace
}  // namespace cr::test
