// Real archives, documents, media and pictures (zip, 7z, tar, gzip, ffmpeg,
// ImageMagick, exiftool, Ghostscript, and files built from their format
// descriptions) carved from one image with every type selected: each is
// found at its offset, sized by the walk of its format to the size the
// manifest gives, with the type its content names; where the walk reaches
// the file's end the carved bytes are the file's. Some files are larger than
// the scan's ring of recent blocks.

#include <gtest/gtest.h>

#include <sstream>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "tests/common/fixtures.h"
#include "tests/common/memory_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/intelligent_search.h"

namespace cr::test {
namespace {

struct Sample {
  std::string name, sha, expect, type;
  uint64_t size = 0, offset = 0;
};

std::vector<Sample> Samples() {
  std::vector<Sample> out;
  for (const std::string& line : ReadManifestLines(FixturePath("walkers/manifest"))) {
    std::istringstream in(line);
    Sample s;
    in >> s.name >> s.size >> s.sha >> s.expect >> s.type >> s.offset;
    out.push_back(s);
  }
  return out;
}

uint64_t ExpectedSize(const Sample& s) {
  if (s.expect == "exact") return s.size;
  if (s.expect == "none") return 0;
  return std::stoull(s.expect);
}

class WalkerSamples : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image_ = new std::vector<uint8_t>(ReadWholeFile(FixturePath("walkers/mixed.img")));
  }
  static void TearDownTestSuite() {
    delete image_;
    image_ = nullptr;
  }
  void SetUp() override { saved_ = GetScanSettings(); }
  void TearDown() override {
    GetScanSettings() = saved_;
    RebuildAnalyserList({});
  }
  // Scans the image through the scan driver with the current selection.
  void Scan(CRawFileSet& set) {
    MemoryDevice dev(*image_);
    CRAWSearchController raw;
    raw.SetRawFileSet(&set);
    CIntelligentSearchController driver;
    driver.AddController(&raw);
    driver.SetDevice(&dev);
    ASSERT_TRUE(driver.Run(nullptr));
  }

  static std::vector<uint8_t>* image_;
  ScanSettings saved_;
};

std::vector<uint8_t>* WalkerSamples::image_ = nullptr;

TEST_F(WalkerSamples, EveryTypeSelected) {
  SelectAllTypes();
  GetScanSettings().MaxRawFileSize = kDefaultMaxRawFileSize;
  CRawFileSet set;
  Scan(set);
  const auto samples = Samples();
  ASSERT_GE(samples.size(), 50u);
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    CRawFileInfo* info = set.Find(s.offset / 512);
    if (s.type == "-") {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, ExpectedSize(s));
    if (info->size == 0) continue;
    EXPECT_EQ(info->type_id, std::stoi(s.type));
    if (s.expect == "exact") {
      ASSERT_LE(s.offset + info->size, image_->size());
      EXPECT_EQ(Sha256Hex(image_->data() + s.offset, info->size), s.sha);
    }
  }
}

// With only TIF selected every TIFF reaches the TIF analyser, which sizes
// both byte orders from their strips and directory; tiled ones get no size.
TEST_F(WalkerSamples, TifAlone) {
  GetScanSettings().SelectedFileTypes = {kTypeTif};
  CRawFileSet set;
  Scan(set);
  int checked = 0;
  for (const Sample& s : Samples()) {
    if (s.name.size() < 4 || s.name.substr(s.name.size() - 4) != ".tif") continue;
    SCOPED_TRACE(s.name);
    CRawFileInfo* info = set.Find(s.offset / 512);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->type_id, kTypeTif);
    const bool tiled = s.name.find("tiled") != std::string::npos;
    EXPECT_EQ(info->size, tiled ? 0 : s.size);
    ++checked;
  }
  EXPECT_GE(checked, 10);
}

}  // namespace
}  // namespace cr::test

namespace cr::test {
namespace {

// The first 64 bytes of every sample followed by garbage (zeros, all ones,
// 0x7F, random bytes) and cut by the device end: every analyser of the full
// selection that takes the head sizes it without reading outside its
// buffers and ends (the address sanitizer and the test's time watch this).
TEST(WalkerBadInput, HeadsFollowedByGarbage) {
  const ScanSettings saved = GetScanSettings();
  SelectAllTypes();
  GetScanSettings().MaxRawFileSize = 4'000'000;
  RebuildAnalyserList(GetScanSettings().SelectedFileTypes);
  std::vector<std::string> names;
  for (const char* set : {"walkers", "catalogue"}) {
    for (const std::string& line : ReadManifestLines(FixturePath(std::string(set) + "/manifest"))) {
      names.push_back(std::string(set) + "/files/" + line.substr(0, line.find('\t')));
    }
  }
  uint32_t seed = 1;
  int sized = 0, asked = 0;
  for (const std::string& name : names) {
    std::vector<uint8_t> head = ReadWholeFile(FixturePath(name));
    head.resize(64);
    for (int fill : {0x00, 0xFF, 0x7F, -1}) {
      for (size_t sectors : {1u, 3u, 40u}) {
        std::vector<uint8_t> bytes(sectors * 512);
        for (auto& b : bytes) {
          seed = seed * 1103515245 + 12345;
          b = fill >= 0 ? static_cast<uint8_t>(fill) : static_cast<uint8_t>(seed >> 16);
        }
        std::copy(head.begin(), head.end(), bytes.begin());
        MemoryDevice dev(bytes);
        for (auto& a : GetAnalyserList()) {
          CRawFileInfo info;
          if (!a->Recognise(bytes.data(), &info, nullptr) || info.size != 0 || a->NeedsStreaming()) continue;
          ++asked;
          info.analyser = a.get();
          a->DetermineSize(&info, &dev);
          sized += info.size != 0;
        }
      }
    }
  }
  EXPECT_GT(asked, 300);
  EXPECT_GT(sized, 0);
  GetScanSettings() = saved;
  RebuildAnalyserList({});
}

}  // namespace
}  // namespace cr::test
