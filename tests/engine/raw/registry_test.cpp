#include <gtest/gtest.h>

#include "engine/raw/analysers/analyser_registry.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

std::vector<int32_t> Codes() {
  std::vector<int32_t> out;
  for (const auto& a : GetAnalyserList()) out.push_back(a->GetCode());
  return out;
}

TEST(AnalyserRegistry, SelectionBuildsTheList) {
  struct Case {
    const char* name;
    std::vector<int32_t> selected;
    std::vector<int32_t> codes;
  };
  const std::vector<Case> cases = {
      {"ADP alone makes the OLE analyser", {2}, {43}},
      {"OLE types share one analyser", {20, 47, 66, 2}, {43}},
      {"AVI and WAV: two RIFF analysers", {7, 62}, {54, 54}},
      {"AI and PDF: one PDF analyser", {4, 45}, {45}},
      {"HTML adds two analysers", {30}, {30, 30}},
      {"Ogg and Matroska families", {76, 74, 75, 78, 77, 79}, {74, 77}},
      {"one raw-photo analyser per id", {69, 70, 71, 72}, {69, 70, 71, 72}},
      {"ids without an analyser", {14, 17, 19, 25, 29, 33, 37, 50, 60, 65, 0, 81}, {}},
      {"order follows the selection", {32, 46, 8}, {32, 46, 8}},
      {"JPEG twice", {32, 32}, {32}},
  };
  for (const Case& c : cases) {
    RebuildAnalyserList(c.selected);
    EXPECT_EQ(Codes(), c.codes) << c.name;
  }
}

// Every type the catalogue offers is covered by the list made from the whole
// selection, and every analyser of that list covers some selected type.
TEST(AnalyserRegistry, WholeCatalogueIsCovered) {
  ScanSettings settings;
  SelectAllTypes(settings);
  RebuildAnalyserList(settings.SelectedFileTypes);
  const auto& list = GetAnalyserList();
  const std::vector<int32_t> no_analyser = {14, 17, 19, 25, 29, 33, 37, 50, 60, 65};
  for (int32_t id : settings.SelectedFileTypes) {
    const bool none = std::find(no_analyser.begin(), no_analyser.end(), id) != no_analyser.end();
    EXPECT_EQ(CreateAnalysersForType(id).empty(), none) << id;
  }
  // A RIFF analyser covers only code 54, so every selected RIFF form (AVI,
  // CDR, CMX, WAV) adds one; only the first of them ever answers.
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& a) { return a->GetCode() == 54; }), 4);
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& a) { return a->GetCode() == 43; }), 1);
  // Streaming answers of the families that size by end marker or by stream.
  for (const auto& a : list) {
    const int32_t code = a->GetCode();
    const bool streams = code == 1 || code == 5 || code == 21 || code == 22 || code == 26 ||
                         code == 41;
    if (code != 30) {
      EXPECT_EQ(a->NeedsStreaming(), streams) << code;
    }
  }
  RebuildAnalyserList({});
  EXPECT_TRUE(list.empty());
}

TEST(AnalyserRegistry, CoverageByCode) {
  EXPECT_TRUE(AnalyserCovers(43, 61));
  EXPECT_FALSE(AnalyserCovers(43, 45));
  EXPECT_TRUE(AnalyserCovers(45, 4));
  EXPECT_TRUE(AnalyserCovers(74, 76));
  EXPECT_FALSE(AnalyserCovers(74, 77));
  EXPECT_TRUE(AnalyserCovers(77, 79));
  EXPECT_FALSE(AnalyserCovers(54, 62));
  EXPECT_TRUE(AnalyserCovers(32, 32));
  EXPECT_FALSE(AnalyserCovers(32, 33));
}

}  // namespace
}  // namespace cr::test
