#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <span>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/analysers/archive_analysers.h"
#include "engine/raw/analysers/document_analysers.h"
#include "engine/raw/analysers/drawing_analysers.h"
#include "engine/raw/analysers/image_analysers.h"
#include "engine/raw/analysers/jpeg_analyser.h"
#include "engine/raw/analysers/mail_db_analysers.h"
#include "engine/raw/analysers/media_analysers.h"
#include "engine/raw/analysers/riff_analyser.h"
#include "engine/raw/analysers/tiff_files.h"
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
      {"ADP alone makes the OLE analyser", {kTypeAdp}, {kTypeOle}},
      {"OLE types share one analyser", {kTypeDoc, kTypePpt, kTypeXls, kTypeAdp}, {kTypeOle}},
      {"AVI and WAV: two RIFF analysers", {kTypeAvi, kTypeWav}, {kTypeRiff, kTypeRiff}},
      {"AI and PDF: one PDF analyser", {kTypeAi, kTypePdf}, {kTypePdf}},
      {"HTML adds two analysers", {kTypeHtm}, {kTypeHtm, kTypeHtm}},
      {"Ogg and Matroska families",
       {kTypeOgv, kTypeOgg, kTypeOgm, kTypeWebm, kTypeMkv, kTypeEbml},
       {kTypeOgg, kTypeMkv}},
      {"one raw-photo analyser per id",
       {kTypeCr2, kTypeDng, kTypeArw, kTypeSr2},
       {kTypeCr2, kTypeDng, kTypeArw, kTypeSr2}},
      {"ids without an analyser", {14, kTypeCur, 19, 25, 29, 33, 37, 50, 60, 65, 0, 81}, {}},
      {"order follows the selection",
       {kTypeJpg, kTypePng, kTypeBmp},
       {kTypeJpg, kTypePng, kTypeBmp}},
      {"JPEG twice", {kTypeJpg, kTypeJpg}, {kTypeJpg}},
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
  // A RIFF analyser covers only its own code, so every selected RIFF form (AVI,
  // CDR, CMX, WAV) adds one; only the first of them ever answers.
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const auto& a) { return a->GetCode() == kTypeRiff; }),
            4);
  EXPECT_EQ(std::count_if(list.begin(), list.end(),
                          [](const auto& a) { return a->GetCode() == kTypeOle; }),
            1);
  // Streaming answers of the families that size by end marker or by stream.
  for (const auto& a : list) {
    const int32_t code = a->GetCode();
    const bool streams = code == kType3gp || code == kTypeAsf || code == kTypeDwg ||
                         code == kTypeDxf || code == kTypeFh11 || code == kTypeMp4;
    if (code != kTypeHtm) {
      EXPECT_EQ(a->NeedsStreaming(), streams) << code;
    }
  }
  RebuildAnalyserList({});
  EXPECT_TRUE(list.empty());
}

TEST(AnalyserRegistry, CoverageByCode) {
  EXPECT_TRUE(AnalyserCovers(kTypeOle, kTypeVsd));
  EXPECT_FALSE(AnalyserCovers(kTypeOle, kTypePdf));
  EXPECT_TRUE(AnalyserCovers(kTypePdf, kTypeAi));
  EXPECT_TRUE(AnalyserCovers(kTypeOgg, kTypeOgv));
  EXPECT_FALSE(AnalyserCovers(kTypeOgg, kTypeMkv));
  EXPECT_TRUE(AnalyserCovers(kTypeMkv, kTypeEbml));
  EXPECT_FALSE(AnalyserCovers(kTypeRiff, kTypeWav));
  EXPECT_TRUE(AnalyserCovers(kTypeJpg, kTypeJpg));
  EXPECT_FALSE(AnalyserCovers(kTypeJpg, 33));
}

// What the registry makes for every type id, pinned class by class: the
// family tables may be reordered or regrouped, but each id must keep its
// analysers (class, code, streaming answer, order) and the list built from
// any selection its coverage.
struct Made {
  std::type_index cls;
  int32_t code;
  bool streams;
  bool operator==(const Made&) const = default;
};
template <class T>
Made M(int32_t code, bool streams) {
  return {std::type_index(typeid(T)), code, streams};
}

std::ostream& operator<<(std::ostream& os, const Made& m) {
  return os << m.cls.name() << " code " << m.code << (m.streams ? " streams" : "");
}

TEST(AnalyserRegistry, EveryIdMakesItsAnalysers) {
  const Made ole = M<FileOLEAnalyser>(43, false);
  const Made riff = M<FileRIFFAnalyser>(54, false);
  const Made pdf = M<FilePDFAnalyser>(45, false);
  const Made ogg = M<FileAnalyser_ogg>(74, false);
  const Made mkv = M<FileAnalyser_mkv>(77, false);
  const std::map<int32_t, std::vector<Made>> pinned = {
      {1, {M<File3GPAnalyser>(1, true)}},
      {2, {ole}},
      {20, {ole}},
      {34, {ole}},
      {38, {ole}},
      {42, {ole}},
      {43, {ole}},
      {47, {ole}},
      {48, {ole}},
      {52, {ole}},
      {56, {ole}},
      {61, {ole}},
      {63, {ole}},
      {64, {ole}},
      {66, {ole}},
      {3, {riff}},
      {7, {riff}},
      {10, {riff}},
      {12, {riff}},
      {13, {riff}},
      {16, {riff}},
      {54, {riff}},
      {62, {riff}},
      {4, {pdf}},
      {45, {pdf}},
      {5, {M<FileASFAnalyser>(5, true)}},
      {6, {M<FileAUAnalyser>(6, false)}},
      {8, {M<FileBMPAnalyser>(8, false)}},
      {9, {M<FileCABAnalyser>(9, false)}},
      {11, {M<FileCHMAnalyser>(11, false)}},
      {15, {M<FileCRWAnalyser>(15, false)}},
      {18, {M<FileDBXAnalyser>(18, false)}},
      {21, {M<FileDWGAnalyser>(21, true)}},
      {22, {M<FileDXFAnalyser>(22, true)}},
      {23, {M<FileEMFAnalyser>(23, false)}},
      {24, {M<FileEPSAnalyser>(24, false)}},
      {26, {M<FileFH11Analyser>(26, true)}},
      {27, {M<FileGIFAnalyser>(27, false)}},
      {28, {M<FileGZAnalyser>(28, false)}},
      {30, {M<FileHTMAnalyser>(30, true), M<FileUnicodeHTMAnalyser>(30, false)}},
      {31, {M<FileICOAnalyser>(31, false)}},
      {32, {M<FileJPGAnalyser>(32, false)}},
      {35, {M<FileMIDAnalyser>(35, false)}},
      {36, {M<FileMDBAnalyser>(36, false)}},
      {39, {M<FileMOVAnalyser>(39, false)}},
      {40, {M<FileMP3Analyser>(40, false)}},
      {41, {M<FileMP4Analyser>(41, true)}},
      {44, {M<FileONEAnalyser>(44, false)}},
      {46, {M<FilePNGAnalyser>(46, false)}},
      {49, {M<FilePSDAnalyser>(49, false)}},
      {51, {M<FilePSTAnalyser>(51, false)}},
      {53, {M<FileRARAnalyser>(53, false)}},
      {55, {M<FileRTFAnalyser>(55, false)}},
      {57, {M<FileSWFAnalyser>(57, false)}},
      {58, {M<FileTARAnalyser>(58, false)}},
      {59, {M<FileTIFAnalyser>(59, false)}},
      {67, {M<FileZIPAnalyser>(67, false)}},
      {68, {M<File7zAnalyser>(68, false)}},
      {69, {M<TiffFiles>(69, false)}},
      {70, {M<TiffFiles>(70, false)}},
      {71, {M<TiffFiles>(71, false)}},
      {72, {M<TiffFiles>(72, false)}},
      {73, {M<FileAnalyser_flv>(73, false)}},
      {74, {ogg}},
      {75, {ogg}},
      {76, {ogg}},
      {77, {mkv}},
      {78, {mkv}},
      {79, {mkv}},
      {80, {M<FileAnalyser_mlv>(80, false)}},
  };
  // Every id a selection can hold, and a few it cannot.
  for (int32_t id = -1; id <= 256; ++id) {
    std::vector<Made> made;
    for (const auto& a : CreateAnalysersForType(id)) {
      const IRawFileAnalyser& analyser = *a;
      made.push_back({std::type_index(typeid(analyser)), a->GetCode(), a->NeedsStreaming()});
    }
    const auto it = pinned.find(id);
    EXPECT_EQ(made, it == pinned.end() ? std::vector<Made>{} : it->second) << "type id " << id;
  }
}

// Which ids an analyser already in the list covers, by its code: only the
// shared analysers (compound documents, PDF, Ogg, Matroska) cover more than
// their own id; a RIFF analyser covers only 54, so every selected RIFF form
// adds one.
TEST(AnalyserRegistry, CoverageOfEveryCode) {
  const std::map<int32_t, std::set<int32_t>> shared = {
      {43, {2, 20, 34, 38, 42, 43, 47, 48, 52, 56, 61, 63, 64, 66}},
      {45, {4, 45}},
      {74, {74, 75, 76}},
      {77, {77, 78, 79}},
  };
  for (int32_t code = -1; code <= 82; ++code) {
    const auto it = shared.find(code);
    for (int32_t id = -1; id <= 82; ++id) {
      const bool expected = it != shared.end() ? it->second.count(id) > 0 : id == code;
      EXPECT_EQ(AnalyserCovers(code, id), expected) << "code " << code << " id " << id;
    }
  }
}

// The family tables declare each analyser's code and streaming answer; the
// analysers they make must agree, and no id may be claimed by two families
// (the registry would then make both).
TEST(AnalyserRegistry, FamilyRowsAgreeWithTheirAnalysers) {
  std::map<int32_t, size_t> family_of;
  size_t family = 0;
  for (auto rows_of : AnalyserFamilies()) {
    const std::span<const AnalyserRow> rows = rows_of();
    EXPECT_FALSE(rows.empty()) << "family " << family;
    for (const AnalyserRow& row : rows) {
      EXPECT_FALSE(row.type_ids.empty()) << "family " << family;
      EXPECT_TRUE(row.make != nullptr) << "family " << family;
      EXPECT_TRUE(!row.covers_row || row.code != kCodeIsTypeId) << "family " << family;
      for (int32_t id : row.type_ids) {
        EXPECT_GE(id, 1);
        EXPECT_LE(id, kLastTypeId);
        const auto [it, fresh] = family_of.emplace(id, family);
        EXPECT_TRUE(fresh || it->second == family) << "type id " << id << " in two families";
        const AnalyserPtr a = row.make(id);
        ASSERT_NE(a, nullptr) << "type id " << id;
        EXPECT_EQ(a->GetCode(), row.code == kCodeIsTypeId ? id : row.code) << "type id " << id;
        EXPECT_EQ(a->NeedsStreaming(), row.streams) << "type id " << id;
        // A covering row's code covers every id of the row.
        if (row.covers_row) {
          EXPECT_TRUE(AnalyserCovers(row.code, id)) << "type id " << id;
        }
      }
    }
    ++family;
  }
}

}  // namespace
}  // namespace cr::test
