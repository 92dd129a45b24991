/*
 * Recognises AutoCAD drawings by one of six version strings followed by two zero bytes, DXF by its
 * header, and FreeHand 11 by its header plus a version mark. DXF and FreeHand 11 are ended by the
 * base class's search for their trailer. A DWG is sized when streaming begins: AC1012 to AC1015
 * from the section locators of the first sector, and AC1018 by a search for the second copy of its
 * header sentinel, which EndFound turns into a size. AC1009 gets no size.
 */
#include "engine/raw/analysers/drawing_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"

namespace cr {

namespace {

constexpr std::string_view kDwgVersions[] = {"AC1018", "AC1015", "AC1014",
                                             "AC1013", "AC1009", "AC1012"};
// AC1018: the 16 bytes at 128 of the header, repeated at the end of the file
// in front of the last 108 bytes that belong to it.
constexpr std::string_view kDwg2004Sentinel(
    "\x68\x40\xF8\xF7\x92\x2A\xB5\xEF\x18\xDD\x0B\xF1\xF1\xBB\xE9\xEB", 16);
constexpr uint32_t kDwg2004Limit = 10'485'760;
constexpr uint64_t kDwg2004Tail = 108;
// AC1012-AC1015: the sentinel at the offset the header's image seeker names.
constexpr std::string_view kDwgImageSentinel(
    "\x1F\x25\x6D\x07\xD4\x36\x28\x28\x9D\x57\xCA\x3F\x9D\x44\x10\x2B", 16);

constexpr std::string_view kDxfHeader("  0\r\nSECTION\r\n  2\r\nHEADER\r\n", 27);
constexpr std::string_view kDxfEnd("EOF\r\n", 5);
constexpr std::string_view kFh11Header(
    "\x1C\x01\x00\x00\x02\x00\x04\x1C\x01\x14\x00\x02\x00\x14\x1C\x01", 16);
constexpr std::string_view kFh11End("Decode\0\xFF\xFF\xFF\xFF", 11);

bool IsDwgVersion(const uint8_t* d, std::string_view version) {
  return RawBytesAre(d, version) && d[6] == 0 && d[7] == 0;
}

}  // namespace

FileDWGAnalyser::FileDWGAnalyser() : IRawFileAnalyser(kTypeDwg) {
  for (std::string_view v : kDwgVersions) AddSignature(0, v);
}

bool FileDWGAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  for (std::string_view v : kDwgVersions) {
    if (IsDwgVersion(d, v)) {
      info->type_id = kTypeDwg;
      return true;
    }
  }
  return false;
}

uint64_t FileDWGAnalyser::SizeFromLocators(const uint8_t* d) {
  const uint32_t o = ReadLe32(d + 13);
  const uint32_t n = ReadLe32(d + 21);
  // Rejects a zero or distant image seeker and locator counts outside 1 to 100. With o below 512,
  // the 16-byte sentinel compare stays within the 1024 readable bytes.
  if (o == 0 || n < 1 || n > 100 || o >= 512) return 0;
  if (!RawBytesAre(d + o, kDwgImageSentinel)) return 0;
  uint32_t best_position = 0;
  uint32_t best_length = 0;
  bool any = false;
  // The locator with the greatest position wins, the first one on a tie; each record's byte at 0
  // is not read. Records (128, 200) and (5000, 300) give 5000 + 300 = 5300.
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* r = d + 25 + 9 * i;  // at most 25 + 900 bytes: within two sectors
    const uint32_t position = ReadLe32(r + 1);
    const uint32_t length = ReadLe32(r + 5);
    if (!any || position > best_position) {
      best_position = position;
      best_length = length;
      any = true;
    }
  }
  if (best_position == 0 || best_length == 0) return 0;
  return static_cast<uint64_t>(best_position) + best_length;
}

int32_t FileDWGAnalyser::BeginStreaming(CRawFileInfo* info, const uint8_t* d,
                                        CRAWSearchController* controller) {
  if (IsDwgVersion(d, "AC1018")) {
    SectorArrived(info, d, info->start_sector, 1, 0, controller);
  } else if (IsDwgVersion(d, "AC1015") || IsDwgVersion(d, "AC1014") ||
             IsDwgVersion(d, "AC1013") || IsDwgVersion(d, "AC1012")) {
    const uint64_t size = SizeFromLocators(d);
    // A zero result leaves the size unset; 1 is returned for every version.
    if (size != 0) info->size = size;
  }
  // AC1009: no size.
  return 1;
}

void FileDWGAnalyser::SectorArrived(CRawFileInfo* info, const uint8_t* d, uint64_t, int32_t,
                                    int32_t, CRAWSearchController* controller) {
  // Without the sentinel at 128 of the first sector, no search starts and the drawing gets no
  // size.
  if (!RawBytesAre(d + 128, kDwg2004Sentinel)) return;
  // The search begins at the sector after the first, so the header's own copy at 128 is not found
  // again, and it covers at most 10 MiB.
  SetEndMarker(controller, reinterpret_cast<const uint8_t*>(kDwg2004Sentinel.data()),
               static_cast<int32_t>(kDwg2004Sentinel.size()), kDwg2004Limit,
               info->start_sector + 1, info);
}

void FileDWGAnalyser::EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) {
  // The 108 bytes that follow the copy are passed on as the tail to include.
  SetSizeFromEnd(info, position, kind, kDwg2004Tail);
}

FileDXFAnalyser::FileDXFAnalyser() : CEndMarkerAnalyser(kTypeDxf, kDxfEnd) {
  AddSignature(0, kDxfHeader);
}

bool FileDXFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kDxfHeader)) return false;
  info->type_id = kTypeDxf;
  return true;
}

FileFH11Analyser::FileFH11Analyser() : CEndMarkerAnalyser(kTypeFh11, kFh11End) {
  AddSignature(0, kFh11Header);
}

bool FileFH11Analyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  // Also needs "11" at byte 34.
  if (!RawBytesAre(d, kFh11Header) || !RawBytesAre(d + 34, "11")) return false;
  info->type_id = kTypeFh11;
  return true;
}

std::span<const AnalyserRow> DrawingAnalyserRows() {
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeDwg},
       .code = kTypeDwg,
       .streams = true,
       .make = MakeAnalyser<FileDWGAnalyser>},
      {.type_ids = {kTypeDxf},
       .code = kTypeDxf,
       .streams = true,
       .make = MakeAnalyser<FileDXFAnalyser>},
      {.type_ids = {kTypeFh11},
       .code = kTypeFh11,
       .streams = true,
       .make = MakeAnalyser<FileFH11Analyser>},
  };
  return rows;
}

}  // namespace cr
