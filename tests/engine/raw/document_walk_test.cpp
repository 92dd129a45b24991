// The document walks on hand-made files: compound documents (size from the
// allocation table, type from the directory), PDF, rich text, UTF-16 HTML
// and Access database pages.

#include <gtest/gtest.h>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/document_analysers.h"
#include "engine/raw/analysers/mail_db_analysers.h"
#include "tests/engine/raw/walker_test_util.h"

namespace cr::test {
namespace {

constexpr uint64_t kMax = 50'000'000;

// --- compound documents -------------------------------------------------------

Bytes DirectoryEntry(std::u16string_view name) {
  Bytes e(128);
  for (size_t i = 0; i < name.size(); ++i) e.Le16(2 * i, name[i]);
  e.Le16(64, 2 * name.size() + 2);
  return e;
}

// Header, allocation-table sector 0 (used entries: `used`), directory in
// sector 1 with the four names, then filler sectors up to `used` sectors.
Bytes Compound(std::vector<std::u16string_view> names, uint32_t used = 10) {
  Bytes b(512);
  b.Put(0, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1").Le32(48, 1).Le32(68, 0xFFFFFFFE);
  for (int i = 0; i < 109; ++i) b.Le32(76 + 4 * i, i == 0 ? 0 : 0xFFFFFFFF);
  Bytes fat(512, 0xFF);
  for (uint32_t i = 0; i < used; ++i) fat.Le32(4 * i, i + 1);
  b.Append(fat);
  Bytes dir;
  for (size_t i = 0; i < 4; ++i) dir.Append(DirectoryEntry(i < names.size() ? names[i] : u""));
  b.Append(dir);
  b.Fill(512 * (used - 2), 'x');
  return b;
}

TEST(DocumentWalk, CompoundDocumentTypeFromItsDirectory) {
  struct Case {
    const char* name;
    std::vector<std::u16string_view> entries;
    int32_t type;
  } cases[] = {
      {"Word", {u"Root Entry", u"1Table", u"WordDocument"}, kTypeDoc},
      {"Word in the root's place", {u"WordDocument"}, kTypeDoc},
      {"Excel", {u"Root Entry", u"Workbook"}, kTypeXls},
      {"Excel 5", {u"Root Entry", u"x", u"Book"}, kTypeXls},
      {"PowerPoint", {u"Root Entry", u"x", u"x", u"PowerPoint Document"}, kTypePpt},
      {"PowerPoint pictures", {u"Root Entry", u"Pictures2"}, kTypePpt},
      {"PowerPoint 4", {u"Root Entry", u"PP40"}, kTypePpt},
      {"Scene", {u"Root Entry", u"Scene"}, kTypeMax},
      {"Visio", {u"Root Entry", u"VisioDocument"}, kTypeVsd},
      {"WordPerfect",
       {u"Root Entry", u"PerfectOffice_MAIN", u"PerfectOffice_OBJECTS"},
       kTypeOlePerfectOfficeNoClass},
      {"WordPerfect with summary",
       {u"Root Entry", u"PerfectOffice_MAIN", u"PerfectOffice_OBJECTS", u"\x05SummaryInformation"},
       kTypeOlePerfectOfficeSummary},
      {"Publisher", {u"Root Entry", u"Objects", u"Quill", u"Escher"}, kTypePub},
      {"native content", {u"Root Entry", u"NativeContent_MAIN"}, kTypeOleNativeContent},
      {"CompObj",
       {u"Root Entry",
        u"\x01"
        u"CompObj",
        u"   19", u"   29"},
       kTypeMpp},
      {"Access project", {u"Root Entry", u"PropData", u"Forms", u"Reports"}, kTypeAdp},
      {"later rule wins: Word and Excel", {u"Root Entry", u"Workbook", u"WordDocument"}, kTypeXls},
      {"case matters", {u"Root Entry", u"workbook"}, kTypeOleOther},
      {"a longer name is another name", {u"Root Entry", u"WorkbookX"}, kTypeOleOther},
      {"unknown", {u"Root Entry", u"Contents"}, kTypeOleOther},
  };
  for (const Case& c : cases) {
    const Bytes doc = Compound(c.entries);
    auto a = std::make_unique<FileOLEAnalyser>();
    const CRawFileInfo info = SizeLate(*a, doc.data());
    EXPECT_EQ(info.type_id, c.type) << c.name;
    // Visio drawings are carved 1024 bytes longer.
    EXPECT_EQ(info.size, doc.size() + (c.type == kTypeVsd ? 1024 : 0)) << c.name;
  }
}

TEST(DocumentWalk, CompoundDocumentExtraListAndUnreadableParts) {
  // 109 table sectors in the header and 127 more in one extra-list sector:
  // all name sector 0, whose last used entry is the 10th.
  Bytes doc = Compound({u"Root Entry", u"WordDocument"});
  for (int i = 0; i < 109; ++i) doc.Le32(76 + 4 * i, 0);
  doc.Le32(68, 2);  // the extra list starts in sector 2 (file sector 3)
  Bytes extra(512);
  for (int i = 0; i < 127; ++i) extra.Le32(4 * i, 0);
  extra.Le32(508, 0xFFFFFFFE);
  doc.Put(3 * 512, extra.data());
  const uint64_t size = ((236 - 1) * 128 + 10) * 512 + 512;
  auto a = std::make_unique<FileOLEAnalyser>();
  // The whole document is not there: only the sectors read count.
  CRawFileInfo info = SizeLate(*a, doc.data());
  EXPECT_EQ(info.size, size);
  EXPECT_EQ(info.type_id, kTypeDoc);

  // Directory past the device end: kept as type 38 below 10 MiB, dropped
  // above (this one is above).
  Bytes lost_dir = doc;
  lost_dir.Le32(48, 0x00FFFFFF);
  EXPECT_EQ(SizeLate(*a, lost_dir.data()).size, 0u);
  Bytes small_lost_dir = Compound({u"Root Entry", u"WordDocument"});
  small_lost_dir.Le32(48, 0x00FFFFFF);
  info = SizeLate(*a, small_lost_dir.data());
  EXPECT_EQ(info.type_id, kTypeOleOther);
  EXPECT_EQ(info.size, small_lost_dir.size());

  // An extra list that points back at itself is followed once.
  Bytes loop = doc;
  Bytes back = extra;
  back.Le32(508, 2);
  loop.Put(3 * 512, back.data());
  EXPECT_EQ(SizeLate(*a, loop.data()).size, size);
  // An extra-list sector past the device: no size.
  Bytes far = doc;
  far.Le32(68, 0x7FFFFFF0);
  EXPECT_EQ(SizeLate(*a, far.data()).size, 0u);
}

TEST(DocumentWalk, CompoundDocumentExtraListBudget) {
  // A rising chain of 4,097 extra-list sectors: past the budget, no size.
  const uint32_t n = FileOLEAnalyser::kMaxExtraSectors + 1;
  Bytes doc = Compound({u"Root Entry", u"WordDocument"});
  doc.Le32(68, 2);
  Bytes chain(512 * (n + 1), 0xFF);
  for (uint32_t i = 0; i < n; ++i) chain.Le32(512 * i + 508, i + 3);
  chain.Le32(512 * (n - 1) + 508, 0xFFFFFFFE);
  doc.Put(3 * 512, chain.data());
  auto a = std::make_unique<FileOLEAnalyser>();
  EXPECT_EQ(SizeLate(*a, doc.data()).size, 0u);
  // One sector fewer: sized.
  doc.Le32(3 * 512 + 512 * (n - 2) + 508, 0xFFFFFFFE);
  EXPECT_GT(SizeLate(*a, doc.data()).size, 0u);
}

// --- text walks ---------------------------------------------------------------

TEST(DocumentWalk, Pdf) {
  const std::string body = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n";
  const std::string doc = body + "%%EOF\n";
  const std::string update = "2 0 obj << >> endobj\n%%EOF\n";
  struct Case {
    const char* name;
    std::string file;
    uint8_t tail;  // the bytes that follow the file on the device
    uint64_t want;
    int32_t type;
  } cases[] = {
      {"ends at %%EOF and its line end", doc, 0, doc.size(), kTypePdf},
      {"incremental update: to the last %%EOF", doc + update, 0, doc.size() + update.size(),
       kTypePdf},
      {"followed by another PDF", doc + doc, 0, doc.size(), kTypePdf},
      {"PostScript comment: type 4, one byte more", body + "%!PS-Adobe-3.0\n%%EOF\r\n", 0,
       body.size() + 15 + 7, kTypeAi},
      {"text after %%EOF goes on to the maximal size", doc, 'a', 0, kTypePdf},
  };
  for (const Case& c : cases) {
    int32_t type = kTypePdf;
    auto walk = [&](RawFileReader& r) { return WalkPdf(r, 4096, &type); };
    const uint64_t got = WalkOn(std::vector<uint8_t>(c.file.begin(), c.file.end()), walk, 20, c.tail);
    EXPECT_EQ(got, c.want ? c.want : 4097) << c.name;
    EXPECT_EQ(type, c.type) << c.name;
  }
  // Text that runs into the device end: no size.
  int32_t type = kTypePdf;
  EXPECT_EQ(WalkOn(std::vector<uint8_t>(doc.begin(), doc.end()),
                   [&](RawFileReader& r) { return WalkPdf(r, kMax, &type); }, 2, 'a'),
            0u);
}

TEST(DocumentWalk, RichText) {
  struct Case {
    const char* name;
    std::string file;
    uint64_t want;
  } cases[] = {
      {"balanced", "{\\rtf1{\\fonttbl{\\f0 A;}}text}", 29},
      {"escaped braces count", "{\\rtf1 a\\{b}c}", 14},
      {"zero byte before the braces balance", std::string("{\\rtf1{ab\0cd}}", 14), 9},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WalkOn(std::vector<uint8_t>(c.file.begin(), c.file.end()),
                     [](RawFileReader& r) { return WalkRtf(r, kMax); }, 1, 'x'),
              c.want)
        << c.name;
  }
}

std::vector<uint8_t> Utf16(std::string_view text, bool bom = true) {
  std::vector<uint8_t> out;
  if (bom) out = {0xFF, 0xFE};
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

TEST(DocumentWalk, Utf16Html) {
  const std::string page = "<html><body>" + std::string(300, 'x') + "</body></HTML>";
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    uint8_t tail;
    uint64_t want;
  } cases[] = {
      // One character past the closing tag belongs to the file.
      {"closing tag", Utf16(page), 'z', 2 + 2 * page.size() + 2},
      {"doctype line first", Utf16("<!DOCTYPE html>\n" + page), 'z', 2 + 2 * (16 + page.size()) + 2},
      {"no closing tag: stops at a zero character", Utf16("<html><body>abc"), 0, 2 + 2 * 15},
      {"no <html> tag", Utf16("<head></head>" + std::string(40, 'y')), 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WalkOn(c.file, [](RawFileReader& r) { return WalkUnicodeHtml(r); }, 4, c.tail), c.want)
        << c.name;
  }
}

TEST(DocumentWalk, AccessDatabasePages) {
  Bytes mdb(2048);
  mdb.Put(0, std::string_view("\0\x01\0\0Standard Jet DB\0", 20));
  for (uint8_t type : {1, 2, 0x80, 4}) mdb.Append(Bytes(2048).U8(0, type));  // 0x80 is -128
  Bytes ended = mdb;
  ended.Append(Bytes(2048).U8(0, 6));
  auto walk = [](RawFileReader& r) { return WalkMdb(r, kMax); };
  EXPECT_EQ(WalkOn(ended.data(), walk), mdb.size());
  // Zero pages carry on; the device end stops the walk.
  EXPECT_EQ(WalkOn(mdb.data(), walk, 8), mdb.size() + 2 * 2048);
  EXPECT_EQ(WalkOn(mdb.data(), [](RawFileReader& r) { return WalkMdb(r, 4096); }), 6144u);
}

}  // namespace
}  // namespace cr::test
