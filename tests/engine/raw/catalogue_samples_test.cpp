// Every sample file of the catalogue fixture: recognised by the analyser of
// its own type with the type id and header size the format gives, and carved
// from one mixed image with every type selected, where list order decides
// between formats that share a prefix.

#include <gtest/gtest.h>

#include <algorithm>

#include <map>
#include <set>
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
  std::string name, sha, code, type, kind, expect, all_code, all_type, sized_type;
  uint64_t size = 0, offset = 0;
};

std::vector<Sample> Samples() {
  std::vector<Sample> out;
  for (const std::string& line : ReadManifestLines(FixturePath("catalogue/manifest"))) {
    std::istringstream in(line);
    Sample s;
    in >> s.name >> s.size >> s.sha >> s.code >> s.type >> s.kind >> s.expect >> s.all_code >>
        s.all_type >> s.offset >> s.sized_type;
    out.push_back(s);
  }
  return out;
}

// The size the sample's rule gives (0 for none).
std::optional<uint64_t> ExpectedSize(const Sample& s) {
  if (s.expect == "exact") return s.size;
  if (s.expect == "none") return 0;
  return std::stoull(s.expect);
}

// The first sector of a sample in a buffer of exactly 512 bytes, so that a
// recogniser reading past it is caught by the address sanitizer.
std::vector<uint8_t> FirstSector(const Sample& s) {
  std::vector<uint8_t> bytes = ReadWholeFile(FixturePath("catalogue/files/" + s.name));
  bytes.resize(512, 0);
  return bytes;
}

class CatalogueSamples : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetScanSettings(); }
  void TearDown() override {
    GetScanSettings() = saved_;
    RebuildAnalyserList({});
  }
  ScanSettings saved_;
};

TEST_F(CatalogueSamples, EachIsRecognisedByItsOwnAnalyser) {
  const auto samples = Samples();
  ASSERT_GE(samples.size(), 60u);
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> sector = FirstSector(s);
    if (s.code == "-") continue;  // checked below against the whole catalogue
    const int32_t code = std::stoi(s.code);
    auto analysers = CreateAnalysersForType(code);
    ASSERT_FALSE(analysers.empty());
    IRawFileAnalyser* winner = nullptr;
    CRawFileInfo info;
    for (auto& a : analysers) {
      info = CRawFileInfo();
      if (a->Recognise(sector.data(), &info, nullptr)) {
        winner = a.get();
        break;
      }
    }
    ASSERT_NE(winner, nullptr);
    EXPECT_EQ(winner->GetCode(), code);
    EXPECT_EQ(info.type_id, std::stoi(s.type));
    const bool sized_by_header = s.kind == "header" || s.kind == "fixed";
    EXPECT_EQ(winner->NeedsStreaming(), s.kind == "stream");
    if (sized_by_header) {
      EXPECT_EQ(info.size, *ExpectedSize(s));
    } else {
      EXPECT_EQ(info.size, 0u) << "sized later";
    }
  }
}

// Every analyser of the full selection looks at every sample's first sector
// (and only at its 512 bytes); samples that no format accepts are refused
// by all of them.
TEST_F(CatalogueSamples, WholeCatalogueAgainstEverySample) {
  ScanSettings settings;
  SelectAllTypes(settings);
  RebuildAnalyserList(settings.SelectedFileTypes);
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> sector = FirstSector(s);
    IRawFileAnalyser* first = nullptr;
    for (auto& a : GetAnalyserList()) {
      CRawFileInfo info;
      if (a->Recognise(sector.data(), &info, nullptr) && !first) first = a.get();
    }
    if (s.all_code == "-") {
      EXPECT_EQ(first, nullptr);
    } else {
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->GetCode(), std::stoi(s.all_code));
    }
  }
}

// The whole mixed image through the scan driver with every type selected in
// catalogue order: each sample is found at its offset by the analyser that
// comes first in the list, and sized (by its header, a fixed size, an end
// marker or a walk of its structure) with the size its rule gives and the
// type its content names; where the rule reaches the file's end the carved
// bytes are the sample's.
TEST_F(CatalogueSamples, MixedImageWithEveryTypeSelected) {
  SelectAllTypes();
  GetScanSettings().MaxRawFileSize = kDefaultMaxRawFileSize;
  const auto samples = Samples();
  MemoryDevice dev(ReadWholeFile(FixturePath("catalogue/mixed.img")));
  CRawFileSet set;
  CRAWSearchController raw;
  raw.SetRawFileSet(&set);
  CIntelligentSearchController driver;
  driver.AddController(&raw);
  driver.SetDevice(&dev);
  ASSERT_TRUE(driver.Run(nullptr));

  std::map<int32_t, std::set<IRawFileAnalyser*>> analysers_by_code;
  for (const Sample& s : samples) {
    SCOPED_TRACE(s.name);
    ASSERT_EQ(s.offset % 512, 0u);
    CRawFileInfo* info = set.Find(s.offset / 512);
    if (s.all_code == "-") {
      EXPECT_EQ(info, nullptr);
      continue;
    }
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->analyser_code, std::stoi(s.all_code));
    EXPECT_EQ(info->type_id, std::stoi(s.sized_type));
    analysers_by_code[info->analyser_code].insert(info->analyser);
    const auto want = ExpectedSize(s);
    if (!want) continue;
    // A size claimed past the end of the image stops at the end; a fixed
    // size, which is only a bound, stops where the next carved file starts.
    uint64_t room = dev.Bytes().size() - s.offset;
    if (s.kind == "fixed") {
      auto next = set.LowerBound(s.offset / 512 + 1);
      if (next != set.end()) room = std::min<uint64_t>(room, (*next)->start_sector * 512 - s.offset);
    }
    EXPECT_EQ(info->size, std::min<uint64_t>(*want, room));
    if (s.expect == "exact") {
      const auto& bytes = dev.Bytes();
      ASSERT_LE(s.offset + info->size, bytes.size());
      EXPECT_EQ(Sha256Hex(bytes.data() + s.offset, info->size), s.sha);
    }
  }
  // One OLE analyser for every compound document, and only the first of the
  // four RIFF analysers (AVI, WAV, CDR, CMX) ever answers.
  EXPECT_EQ(analysers_by_code[43].size(), 1u);
  EXPECT_EQ(analysers_by_code[54].size(), 1u);
  // The CR2 file is taken by the CR2 analyser, which comes before ARW, DNG
  // and TIF; a big-endian TIFF reaches the TIF analyser.
  EXPECT_EQ(analysers_by_code.count(69), 1u);
  EXPECT_EQ(analysers_by_code.count(59), 1u);
}

// The order of the selection decides: with TIF selected before CR2 (the
// settings dialog lists TIF's group in catalogue order, but a user may pick
// only these two in that order) the TIF analyser takes the CR2 file.
TEST_F(CatalogueSamples, SelectionOrderDecidesBetweenSharedPrefixes) {
  Sample cr2;
  for (const Sample& s : Samples()) {
    if (s.name == "sample.cr2") cr2 = s;
  }
  ASSERT_FALSE(cr2.name.empty());
  const std::vector<uint8_t> sector = FirstSector(cr2);
  struct Case {
    std::vector<int32_t> selected;
    int32_t code, type;
  };
  for (const Case& c : std::vector<Case>{{{kTypeCr2, kTypeTif}, kTypeCr2, kTypeCr2},
                                         {{kTypeTif, kTypeCr2}, kTypeTif, kTypeTif},
                                         {{kTypeArw, kTypeCr2}, kTypeArw, kTypeArw}}) {
    RebuildAnalyserList(c.selected);
    CRawFileInfo info;
    IRawFileAnalyser* winner = nullptr;
    for (auto& a : GetAnalyserList()) {
      if (a->Recognise(sector.data(), &info, nullptr)) {
        winner = a.get();
        break;
      }
      info = CRawFileInfo();
    }
    ASSERT_NE(winner, nullptr);
    EXPECT_EQ(winner->GetCode(), c.code);
    EXPECT_EQ(info.type_id, c.type);
  }
}

}  // namespace
}  // namespace cr::test
