/*
 * Recognises documents from the first sector and sizes them. Compound documents are sized by
 * counting the sectors their allocation tables cover and typed from the first directory sector.
 * PDF, rich text and UTF-16 HTML are sized by walking their text from the start, compiled help
 * from a header field, and single-byte HTML by the end-marker search of its base class. Recognise
 * sees only the first sector's bytes; each DetermineSize opens a RawFileReader at
 * info->start_sector to read further. A walk or SizeCompoundDocument result of 0 means no size,
 * and the DetermineSize methods then leave info->size as it was.
 */
#include "engine/raw/analysers/document_analysers.h"

#include <algorithm>
#include <cstring>

#include "engine/raw/analysers/analyser_factory.h"

namespace cr {

namespace {

constexpr std::string_view kOleSignature("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::string_view kOneSignature(
    "\xE4\x52\x5C\x7B\x8C\xD8\xA7\x4D\xAE\xB1\x53\x78\xD0\x29\x96\xD3", 16);
constexpr std::string_view kChmGuid1(
    "\x10\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC", 16);
constexpr std::string_view kChmGuid2(
    "\x11\xFD\x01\x7C\xAA\x7B\xD0\x11\x9E\x0C\x00\xA0\xC9\x22\xE6\xEC", 16);
constexpr std::string_view kHtmlEndUpper("</HTML>");
constexpr std::string_view kHtmlEndLower("</html>");
// "<HTML>" may start anywhere from 0 to this offset after a "<!" line.
constexpr size_t kHtmlTagLastOffset = 504;

}  // namespace

FileOLEAnalyser::FileOLEAnalyser() : IRawFileAnalyser(kTypeOle) { AddSignature(0, kOleSignature); }

bool FileOLEAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kOleSignature)) return false;
  info->type_id = 0;  // set from the directory while sizing
  return true;
}

FileONEAnalyser::FileONEAnalyser() : IRawFileAnalyser(kTypeOne) { AddSignature(0, kOneSignature); }

bool FileONEAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info,
                                CRAWSearchController* controller) {
  if (!RawBytesAre(d, kOneSignature)) return false;
  info->type_id = kTypeOne;
  // The first sector does not state the notebook's length: a bound only.
  info->size = kFixedSize;
  MarkSizeOpenEnd(controller);
  return true;
}

FileCHMAnalyser::FileCHMAnalyser() : IRawFileAnalyser(kTypeChm) { AddSignature(0, "ITSF"); }

bool FileCHMAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "ITSF")) return false;
  // The value at 8 must be 96 and both 16-byte identifiers must match exactly before any size is
  // read.
  if (ReadLe32(d + 8) != 96) return false;
  if (!RawBytesAre(d + 24, kChmGuid1) || !RawBytesAre(d + 40, kChmGuid2)) return false;
  // The fixed fields at 96, 100, 112 and 116 narrow the match further; the size is then the 64-bit
  // value at 104 as it stands, with no limit applied here.
  if (ReadLe32(d + 96) != 510 || ReadLe32(d + 100) != 0 || ReadLe32(d + 112) != 0 ||
      ReadLe32(d + 116) != 0) {
    return false;
  }
  info->type_id = kTypeChm;
  info->size = ReadLe64(d + 104);
  return true;
}

FileHTMAnalyser::FileHTMAnalyser() : CEndMarkerAnalyser(kTypeHtm, kHtmlEndUpper, kHtmlEndLower) {
  AddSignature(0, "<!");
  AddSignature(0, "<HTML>", true);
}

uint32_t FileHTMAnalyser::ByteLimit() const {
  return ClampByteLimit(std::min<uint64_t>(kMaxBytes, RawMaxFileSize()));
}

bool FileHTMAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  bool yes = EqualsIgnoreCase(d, "<!DOCTYPE HTML") || EqualsIgnoreCase(d, "<HTML>");
  // Only a "<!" start is scanned further, for "<HTML>" in any case at offsets 0 to 504; the last
  // compare reads bytes 504 to 509, inside the first 512. The d[k] == '<' test skips the
  // case-insensitive compare at every other offset.
  if (!yes && d[0] == '<' && d[1] == '!') {
    for (size_t k = 0; k <= kHtmlTagLastOffset && !yes; ++k) {
      yes = d[k] == '<' && EqualsIgnoreCase(d + k, "<HTML>");
    }
  }
  if (!yes) return false;
  info->type_id = kTypeHtm;
  return true;
}

FileUnicodeHTMAnalyser::FileUnicodeHTMAnalyser() : IRawFileAnalyser(kTypeHtm) {
  AddSignature(0, std::string_view("\xFF\xFE\x3C\0", 4));
}

bool FileUnicodeHTMAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info,
                                       CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("\xFF\xFE\x3C\0", 4))) return false;
  info->type_id = kTypeHtm;
  return true;
}

FilePDFAnalyser::FilePDFAnalyser() : IRawFileAnalyser(kTypePdf) { AddSignature(0, "%PDF-"); }

bool FilePDFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "%PDF-")) return false;
  info->type_id = kTypePdf;
  return true;
}

FileRTFAnalyser::FileRTFAnalyser() : IRawFileAnalyser(kTypeRtf) { AddSignature(0, "{\\rtf"); }

bool FileRTFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "{\\rtf")) return false;
  info->type_id = kTypeRtf;
  return true;
}

// --- compound documents -------------------------------------------------------

namespace {

constexpr uint32_t kOleFree = 0xFFFFFFFFu;
constexpr uint32_t kOleEndOfChain = 0xFFFFFFFEu;

// True when the UTF-16 name of a directory entry is `name` (exact case),
// or, with `prefix`, starts with it.
bool OleNameIs(const uint8_t* entry, std::string_view name, bool prefix = false) {
  // A name longer than 32 units never matches. At exactly 32 units no terminator is checked,
  // because none can follow within the 32 units read here.
  if (name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (ReadLe16(entry + 2 * i) != static_cast<uint8_t>(name[i])) return false;
  }
  if (prefix || name.size() == 32) return true;
  // Without a prefix, a zero unit must follow, so "Book" does not match an entry named
  // "Bookmarks".
  return ReadLe16(entry + 2 * name.size()) == 0;
}

}  // namespace

// Only the four 128-byte entries of one 512-byte directory sector are looked at. The tests run in
// order and a later match overwrites an earlier one, so "WordDocument" in entry 0 with "Workbook"
// in entry 1 gives kTypeXls.
int32_t CompoundDocumentType(const uint8_t* dir, uint64_t* extra) {
  *extra = 0;
  const uint8_t* e[4] = {dir, dir + 128, dir + 256, dir + 384};
  int32_t type = kTypeOleOther;
  for (const uint8_t* x : e) {
    if (OleNameIs(x, "WordDocument")) type = kTypeDoc;
  }
  if (OleNameIs(e[1], "Workbook") || OleNameIs(e[1], "Book") || OleNameIs(e[2], "Workbook") ||
      OleNameIs(e[2], "Book")) {
    type = kTypeXls;
  }
  if (OleNameIs(e[1], "PowerPoint Document") || OleNameIs(e[2], "PowerPoint Document") ||
      OleNameIs(e[3], "PowerPoint Document") || OleNameIs(e[1], "Pictures", true) ||
      OleNameIs(e[1], "PP40")) {
    type = kTypePpt;
  }
  if (OleNameIs(e[1], "Scene")) type = kTypeMax;
  // A Visio drawing's size is taken as 1024 bytes more than its allocation tables give.
  if (OleNameIs(e[1], "VisioDocument")) {
    type = kTypeVsd;
    *extra = 1024;
  }
  // PerfectOffice has three outcomes: summary information in entry 3 decides first; otherwise an
  // all-zero class id in bytes 80 to 95 of the root entry; otherwise the plain PerfectOffice type.
  if (OleNameIs(e[1], "PerfectOffice_MAIN") && OleNameIs(e[2], "PerfectOffice_OBJECTS")) {
    type = kTypeOlePerfectOffice;
    if (OleNameIs(e[3], "\x05SummaryInformation")) {
      type = kTypeOlePerfectOfficeSummary;
    } else {
      bool zero = true;
      for (int i = 80; i < 96; ++i) zero = zero && e[0][i] == 0;  // the root's class id
      if (zero) type = kTypeOlePerfectOfficeNoClass;
    }
  }
  if (OleNameIs(e[1], "Objects") && OleNameIs(e[2], "Quill") && OleNameIs(e[3], "Escher")) {
    type = kTypePub;
  }
  if (OleNameIs(e[1], "NativeContent_MAIN")) type = kTypeOleNativeContent;
  // The literal is split so the escape ends at \x01; written as one literal, the 'C' would be read
  // as a further hex digit.
  if (OleNameIs(e[1], "\x01" "CompObj") && OleNameIs(e[2], "   19") && OleNameIs(e[3], "   29")) {
    type = kTypeMpp;
  }
  if (OleNameIs(e[1], "PropData") && OleNameIs(e[2], "Forms") && OleNameIs(e[3], "Reports")) {
    type = kTypeAdp;
  }
  return type;
}

// Counts the allocation-table sectors listed in the header's 109 slots and in the chain of extra
// sectors, which have 127 slots each, the 128th naming the next sector. The size then comes from
// how far the last table sector is used. An unreadable header, extra sector or last table sector
// gives size 0.
OleSizing SizeCompoundDocument(RawFileReader& reader) {
  OleSizing out;
  const uint8_t* h = reader.Peek(0, 512);
  if (!h) return out;
  // Offset 68 names the first extra sector and 48 the first directory sector, both as document
  // sector numbers.
  const uint32_t extra_first = ReadLe32(h + 68);
  const uint32_t directory = ReadLe32(h + 48);
  uint64_t count = 0;
  uint32_t last = 0;
  for (int i = 0; i < 109; ++i) {
    const uint32_t s = ReadLe32(h + 76 + 4 * i);
    if (s != kOleFree) {
      ++count;
      // last is the last used slot in list order, not the highest sector number.
      last = s;
    }
  }
  // Sector n of the document is the file's sector 1 + n.
  auto sector = [&](uint32_t n) { return reader.Peek((uint64_t{n} + 1) * 512, 512); };
  uint32_t current = extra_first;
  // More than kMaxExtraSectors steps, or an unreadable extra sector, abandons the size.
  for (uint32_t steps = 0; current != kOleEndOfChain; ++steps) {
    if (steps >= FileOLEAnalyser::kMaxExtraSectors) return out;
    const uint8_t* x = sector(current);
    if (!x) return out;
    for (int i = 0; i < 127; ++i) {
      const uint32_t s = ReadLe32(x + 4 * i);
      if (s != kOleFree) {
        ++count;
        last = s;
      }
    }
    const uint32_t next = ReadLe32(x + 4 * 127);
    // A next sector that is free or does not lie beyond the current one stops the walk with the
    // counts so far. Because the sector numbers must rise, a chain that loops back cannot run
    // forever.
    if (!(next > current && next != kOleFree)) break;
    current = next;
  }
  if (count == 0) return out;
  const uint8_t* table = sector(last);
  if (!table) return out;
  uint64_t k = 0;
  // Each table sector covers 128 sectors; k is one past the highest used entry of the last one, 0
  // when all are free.
  for (int i = 127; i >= 0; --i) {
    if (ReadLe32(table + 4 * i) != kOleFree) {
      k = static_cast<uint64_t>(i) + 1;
      break;
    }
  }
  // Full table sectors count 128 sectors each and the last counts k, plus the header. With two
  // table sectors and the last one's highest used entry at 9, k = 10 and the size is (1 * 128 +
  // 10) * 512 + 512 = 71168.
  const uint64_t size = ((count - 1) * 128 + k) * 512 + 512;
  const uint8_t* dir = sector(directory);
  // With the directory unreadable, the size is kept only up to kUnreadDirectoryLimit, typed as the
  // generic compound document; a larger size gives none.
  if (!dir) {
    if (size > FileOLEAnalyser::kUnreadDirectoryLimit) return out;
    out.size = size;
    out.type = kTypeOleOther;
    return out;
  }
  uint64_t extra = 0;
  out.type = CompoundDocumentType(dir, &extra);
  out.size = size + extra;
  return out;
}

int32_t FileOLEAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const OleSizing s = SizeCompoundDocument(reader);
  // With no size, info keeps the type 0 that Recognise set.
  if (s.size == 0) return 1;
  info->type_id = s.type;
  info->size = s.size;
  return 1;
}

// --- text walks -----------------------------------------------------------------

namespace {

bool PrintableOrLineEnd(int c) { return (c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n'; }

// True when the bytes from pos are `text` (ASCII, exact case).
bool TextAt(RawByteCursor& cursor, uint64_t pos, std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (cursor.At(pos + i) != static_cast<uint8_t>(text[i])) return false;
  }
  return true;
}

int Lower(int c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

// True when the UTF-16 characters from pos are `text`, letters in any case.
bool Utf16TextAt(RawFileReader& reader, uint64_t pos, std::string_view text) {
  const uint8_t* p = reader.Peek(pos, static_cast<int32_t>(2 * text.size()));
  if (!p) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (p[2 * i + 1] != 0 || Lower(p[2 * i]) != Lower(static_cast<uint8_t>(text[i]))) return false;
  }
  return true;
}

}  // namespace

uint64_t WalkPdf(RawFileReader& reader, uint64_t max, int32_t* type) {
  RawByteCursor cursor(reader);
  // The walk starts at byte 4, inside the "%PDF-" header, so that header is never taken for a
  // second document; any unreadable byte on the way gives no size.
  uint64_t pos = 4;
  while (pos <= max) {
    const int c = cursor.At(pos);
    if (c < 0) return 0;
    if (c != '%') {
      // On to the next '%' in what is loaded (each byte between is a step
      // of one; none of them can end the walk).
      uint64_t available = 0;
      const uint8_t* span = reader.PeekSpan(pos, &available);
      if (!span) return 0;
      const uint64_t room = max - pos;  // pos <= max
      // At most the bytes up to and including max are taken. With max 1000, pos 990 and 4096 bytes
      // loaded, n is 11; if none is '%', pos becomes 1001, the loop ends, and a size past max is
      // returned.
      const uint64_t n = room >= available ? available : room + 1;
      const void* hit = std::memchr(span, '%', static_cast<size_t>(n));
      pos += hit ? static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - span) : n;
      continue;
    }
    if (TextAt(cursor, pos, "%!PS-Adobe")) *type = kTypeAi;
    if (TextAt(cursor, pos, "%%EOF")) {
      const uint64_t eof = pos;
      // The size so far covers the marker and one byte after it, or two for Illustrator files.
      pos += *type == kTypeAi ? 7 : 6;
      bool more = true;
      // The walk goes on only when the three bytes after "%%EOF" are all printable or line ends,
      // so a later "%%EOF" can extend the size. An unreadable byte counts as neither and ends the
      // walk here.
      for (uint64_t i = 5; i < 8; ++i) more = more && PrintableOrLineEnd(cursor.At(eof + i));
      if (!more) break;
    } else if (TextAt(cursor, pos, "%PDF-")) {
      break;  // another document begins
    } else {
      ++pos;
    }
  }
  return pos;
}

// Starts at depth 1 for the '{' at byte 0 and ends one byte past the brace that brings the depth
// to 0. For "{\rtf1}" it counts 'f' at 4, tests byte 5 only for zero, finds '}' at 6 and returns
// 7.
uint64_t WalkRtf(RawFileReader& reader, uint64_t max) {
  RawByteCursor cursor(reader);
  uint64_t depth = 1;
  uint64_t offset = 4;  // the byte at 4, then those from 6 on
  int c = cursor.At(offset);
  if (c < 0) return 0;
  for (;;) {
    if (c == '{') ++depth;
    if (c == '}') --depth;
    const uint64_t pos = offset + 1;
    if (pos > max || depth == 0) return pos;
    const int next = cursor.At(pos);
    if (next <= 0) return pos;  // unreadable or a zero byte
    offset = offset == 4 ? 6 : offset + 1;
    c = cursor.At(offset);
    if (c < 0) return pos;
  }
}

// Needs "<HTML>" right after the two-byte mark or '!' as the second character, and "<HTML>" at
// some even offset from 2 to 498; the last compare ends at byte 509 of the first 512.
uint64_t WalkUnicodeHtml(RawFileReader& reader) {
  constexpr uint64_t kLimit = 1'048'576;
  const uint8_t* h = reader.Peek(0, 512);
  if (!h) return 0;
  const bool opening = Utf16TextAt(reader, 2, "<HTML>") || h[4] == '!';
  bool tag = false;
  for (uint64_t k = 2; k <= 498 && !tag; k += 2) tag = Utf16TextAt(reader, k, "<HTML>");
  if (!opening || !tag) return 0;
  uint64_t pos = 14;
  while (pos <= kLimit) {
    const uint8_t* p = reader.Peek(pos, 2);
    if (!p) return 0;
    const uint16_t ch = ReadLe16(p);
    if (ch == '<' && Utf16TextAt(reader, pos, "</HTML>")) {
      // Takes in the 14 bytes of "</HTML>" and the unit after them.
      pos += 16;
      break;
    }
    // A zero, 0xFFFF or 0xFEFF unit ends the text before it.
    if (ch == 0xFFFF || ch == 0xFEFF || ch == 0) break;
    pos += 2;
  }
  // Without an end, the loop stops at 1048578, the first even position past kLimit, and that is
  // the size.
  return pos;
}

int32_t FilePDFAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  // The type starts as Recognise set it and becomes kTypeAi only if the walk meets a PostScript
  // comment.
  int32_t type = info->type_id;
  const uint64_t max = RawMaxFileSize();
  const uint64_t size = WalkPdf(reader, max, &type);
  if (size == 0) return 1;
  info->type_id = type;
  info->size = size;
  // A walk that ran into the maximal size never met the document's end.
  return size > max ? kRawSizeOpenEnd : 1;
}

int32_t FileRTFAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t max = RawMaxFileSize();
  const uint64_t size = WalkRtf(reader, max);
  // A walk that finds no size leaves info->size unchanged and still returns 1.
  if (size) info->size = size;
  return size > max ? kRawSizeOpenEnd : 1;
}

int32_t FileUnicodeHTMAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkUnicodeHtml(reader);
  if (size) info->size = size;
  return 1;
}

// One compound-document analyser for every program that writes them (its type comes from
// the directory), one PDF analyser for PDF and Illustrator files; HTML makes two
// analysers, the single-byte one first.
std::span<const AnalyserRow> DocumentAnalyserRows() {
  // A function-local static, built once, so the returned span stays valid after the call.
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeAdp, kTypeDoc, kTypeMax, kTypeOleOther, kTypeMpp, kTypeOle, kTypePpt,
                    kTypePub, kTypeOleNativeContent, kTypeOlePerfectOfficeSummary, kTypeVsd,
                    kTypeOlePerfectOffice, kTypeOlePerfectOfficeNoClass, kTypeXls},
       .code = kTypeOle,
       .covers_row = true,
       .make = MakeAnalyser<FileOLEAnalyser>},
      {.type_ids = {kTypeOne}, .code = kTypeOne, .make = MakeAnalyser<FileONEAnalyser>},
      {.type_ids = {kTypeChm}, .code = kTypeChm, .make = MakeAnalyser<FileCHMAnalyser>},
      {.type_ids = {kTypeHtm},
       .code = kTypeHtm,
       .streams = true,
       .make = MakeAnalyser<FileHTMAnalyser>},
      {.type_ids = {kTypeHtm}, .code = kTypeHtm, .make = MakeAnalyser<FileUnicodeHTMAnalyser>},
      {.type_ids = {kTypeAi, kTypePdf},
       .code = kTypePdf,
       .covers_row = true,
       .make = MakeAnalyser<FilePDFAnalyser>},
      {.type_ids = {kTypeRtf}, .code = kTypeRtf, .make = MakeAnalyser<FileRTFAnalyser>},
  };
  return rows;
}

}  // namespace cr
