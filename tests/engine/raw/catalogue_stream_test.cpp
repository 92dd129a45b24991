// The analysers that end their files while the scan streams past: HTML,
// DXF and FreeHand at their trailers, DWG by its section locators or by the
// copy of its header at the end. Scans of small hand-made media.

#include <gtest/gtest.h>

#include <cstring>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "tests/common/memory_device.h"
#include "tests/engine/raw/raw_test_util.h"
#include "workflow/config/scan_settings.h"

namespace cr::test {
namespace {

using namespace std::string_view_literals;

class CatalogueStream : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetScanSettings(); }
  void TearDown() override {
    GetScanSettings() = saved_;
    GetAnalyserList().clear();
  }

  // Scans `bytes` (padded to whole sectors) with the analysers of `types`,
  // in blocks of `block` sectors; returns the set.
  void Scan(std::vector<uint8_t> bytes, const std::vector<int32_t>& types, int32_t block = 16) {
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    dev_ = std::make_unique<MemoryDevice>(std::move(bytes));
    RebuildAnalyserList(types);
    set_ = std::make_unique<CRawFileSet>();
    CRAWSearchController c;
    ScanWith(c, *dev_, *set_, block);
  }
  CRawFileInfo* At(uint64_t byte) { return set_->Find(byte / 512); }

  static void Put(std::vector<uint8_t>& b, size_t at, std::string_view s) {
    if (b.size() < at + s.size()) b.resize(at + s.size(), 'x');
    std::memcpy(b.data() + at, s.data(), s.size());
  }
  static std::vector<uint8_t> Text(size_t n) { return std::vector<uint8_t>(n, 'x'); }

  ScanSettings saved_;
  std::unique_ptr<MemoryDevice> dev_;
  std::unique_ptr<CRawFileSet> set_;
};

TEST_F(CatalogueStream, HtmlEndsAtItsClosingTagInEitherCase) {
  for (std::string_view end : {"</HTML>"sv, "</html>"sv}) {
    std::vector<uint8_t> b = Text(512 * 40);
    Put(b, 0, "<html>\n");
    // The closing tag straddles the boundary of the 16-sector blocks.
    const size_t at = 512 * 16 - 3;
    Put(b, at, end);
    Scan(b, {kTypeHtm});
    ASSERT_NE(At(0), nullptr);
    EXPECT_EQ(At(0)->type_id, kTypeHtm);
    EXPECT_EQ(At(0)->size, at + 7) << end;
  }
  // "</Html>" is neither marker: the page runs on to the byte limit.
  std::vector<uint8_t> b = Text(512 * 8);
  Put(b, 0, "<HTML>");
  Put(b, 1000, "</Html>");
  GetScanSettings().MaxRawFileSize = 2048;
  Scan(b, {kTypeHtm});
  EXPECT_EQ(At(0)->size, 2048u);
}

// Without a closing tag a page ends at 1 MiB (or at the maximal file size
// when that is smaller), at the start of the sector that reaches it.
TEST_F(CatalogueStream, HtmlByteLimit) {
  struct Case {
    uint64_t max, size;
  };
  for (const Case& c : {Case{kDefaultMaxRawFileSize, 1'048'576}, Case{5000, 5120}, Case{4096, 4096}}) {
    GetScanSettings().MaxRawFileSize = c.max;
    std::vector<uint8_t> b = Text(1'048'576 + 512 * 10);
    Put(b, 0, "<!DOCTYPE html>\n<html>");
    Scan(b, {kTypeHtm}, 1000);
    ASSERT_NE(At(0), nullptr);
    EXPECT_EQ(At(0)->size, c.size) << c.max;
  }
}

// A DWG drawing of version AC1009 is recognised and gets no size, but its
// start still ends the page being searched before it.
TEST_F(CatalogueStream, Dwg1009EndsThePreviousFileAndStaysUnsized) {
  std::vector<uint8_t> b = Text(512 * 12);
  Put(b, 0, "<html>");
  Put(b, 512 * 5, "AC1009\0\0"sv);
  Scan(b, {kTypeHtm, kTypeDwg});
  ASSERT_NE(At(0), nullptr);
  EXPECT_EQ(At(0)->size, 512u * 5);
  CRawFileInfo* dwg = At(512 * 5);
  ASSERT_NE(dwg, nullptr);
  EXPECT_EQ(dwg->type_id, kTypeDwg);
  EXPECT_EQ(dwg->size, 0u);
}

TEST_F(CatalogueStream, DxfAndFreeHandTrailers) {
  std::vector<uint8_t> b = Text(512 * 30);
  Put(b, 0, "  0\r\nSECTION\r\n  2\r\nHEADER\r\n");
  Put(b, 3000, "  0\r\nEOF\r\n");
  Put(b, 512 * 10, "\x1C\x01\x00\x00\x02\x00\x04\x1C\x01\x14\x00\x02\x00\x14\x1C\x01"sv);
  Put(b, 512 * 10 + 34, "11");
  Put(b, 512 * 10 + 700, "Decode\0\xFF\xFF\xFF\xFF"sv);
  Put(b, 512 * 20, "  0\r\nSECTION\r\n  2\r\nHEADER\r\n");  // no trailer: ends at the limit
  GetScanSettings().MaxRawFileSize = 4096;
  Scan(b, {kTypeDxf, kTypeFh11}, 4);
  EXPECT_EQ(At(0)->size, 3010u);  // "EOF" CR LF at 3005 belongs to the file
  EXPECT_EQ(At(512 * 10)->type_id, kTypeFh11);
  EXPECT_EQ(At(512 * 10)->size, 711u);
  EXPECT_EQ(At(512 * 20)->size, 4096u);
}

TEST_F(CatalogueStream, Dwg2004EndsAfterTheCopyOfItsHeader) {
  const std::string_view sentinel =
      "\x68\x40\xF8\xF7\x92\x2A\xB5\xEF\x18\xDD\x0B\xF1\xF1\xBB\xE9\xEB"sv;
  std::vector<uint8_t> b = Text(512 * 40);
  Put(b, 0, "AC1018\0\0"sv);
  Put(b, 128, sentinel);
  Put(b, 5000, sentinel);
  // A second drawing whose header lacks the sentinel gets no size.
  Put(b, 512 * 20, "AC1018\0\0"sv);
  // A third whose copy is beyond the 10 MiB limit is not reached here: the
  // next file ends it.
  Put(b, 512 * 30, "AC1018\0\0"sv);
  Put(b, 512 * 30 + 128, sentinel);
  Put(b, 512 * 39, "AC1009\0\0"sv);
  Scan(b, {kTypeDwg}, 8);
  EXPECT_EQ(At(0)->size, 5000u + 108);
  EXPECT_EQ(At(512 * 20)->size, 0u);
  EXPECT_EQ(At(512 * 30)->size, 512u * 9);
}

TEST_F(CatalogueStream, Dwg2000SizedFromItsLocators) {
  std::vector<uint8_t> b = Text(512 * 8);
  Put(b, 0, "AC1015\0\0\0\0\0\0\x01"sv);
  const uint8_t locators[] = {0x80, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0,
                              0, 0x00, 0x02, 0, 0, 0x00, 0x03, 0, 0,
                              1, 0x00, 0x05, 0, 0, 0x34, 0x01, 0, 0};
  // image seeker 0x80 at 13, codepage, 2 records at 25: (0x200, 0x300), (0x500, 0x134)
  std::memcpy(b.data() + 13, locators, sizeof(locators));
  Put(b, 0x80, "\x1F\x25\x6D\x07\xD4\x36\x28\x28\x9D\x57\xCA\x3F\x9D\x44\x10\x2B"sv);
  Scan(b, {kTypeDwg});
  ASSERT_NE(At(0), nullptr);
  EXPECT_EQ(At(0)->size, 0x634u);
}

}  // namespace
}  // namespace cr::test
