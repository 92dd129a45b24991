#include "engine/raw/analysers/document_analysers.h"

#include <algorithm>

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

FileOLEAnalyser::FileOLEAnalyser() : IRawFileAnalyser(43) { AddSignature(0, kOleSignature); }

bool FileOLEAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kOleSignature)) return false;
  info->type_id = 0;  // set from the directory while sizing
  return true;
}

FileONEAnalyser::FileONEAnalyser() : IRawFileAnalyser(44) { AddSignature(0, kOneSignature); }

bool FileONEAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kOneSignature)) return false;
  info->type_id = 44;
  info->size = kFixedSize;
  return true;
}

FileCHMAnalyser::FileCHMAnalyser() : IRawFileAnalyser(11) { AddSignature(0, "ITSF"); }

bool FileCHMAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "ITSF")) return false;
  if (RawLe32(d + 8) != 96) return false;
  if (!RawBytesAre(d + 24, kChmGuid1) || !RawBytesAre(d + 40, kChmGuid2)) return false;
  if (RawLe32(d + 96) != 510 || RawLe32(d + 100) != 0 || RawLe32(d + 112) != 0 ||
      RawLe32(d + 116) != 0) {
    return false;
  }
  info->type_id = 11;
  info->size = RawLe64(d + 104);
  return true;
}

FileHTMAnalyser::FileHTMAnalyser() : CEndMarkerAnalyser(30, kHtmlEndUpper, kHtmlEndLower) {
  AddSignature(0, "<!");
  AddSignature(0, "<HTML>", true);
}

uint32_t FileHTMAnalyser::ByteLimit() const {
  return ClampByteLimit(std::min<uint64_t>(kMaxBytes, RawMaxFileSize()));
}

bool FileHTMAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  bool yes = EqualsIgnoreCase(d, "<!DOCTYPE HTML") || EqualsIgnoreCase(d, "<HTML>");
  if (!yes && d[0] == '<' && d[1] == '!') {
    for (size_t k = 0; k <= kHtmlTagLastOffset && !yes; ++k) {
      yes = d[k] == '<' && EqualsIgnoreCase(d + k, "<HTML>");
    }
  }
  if (!yes) return false;
  info->type_id = 30;
  return true;
}

FileUnicodeHTMAnalyser::FileUnicodeHTMAnalyser() : IRawFileAnalyser(30) {
  AddSignature(0, std::string_view("\xFF\xFE\x3C\0", 4));
}

bool FileUnicodeHTMAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info,
                                       CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("\xFF\xFE\x3C\0", 4))) return false;
  info->type_id = 30;
  return true;
}

FilePDFAnalyser::FilePDFAnalyser() : IRawFileAnalyser(45) { AddSignature(0, "%PDF-"); }

bool FilePDFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "%PDF-")) return false;
  info->type_id = 45;
  return true;
}

FileRTFAnalyser::FileRTFAnalyser() : IRawFileAnalyser(55) { AddSignature(0, "{\\rtf"); }

bool FileRTFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "{\\rtf")) return false;
  info->type_id = 55;
  return true;
}

AnalyserPtr CreateFileOLEAnalyser() { return std::make_unique<FileOLEAnalyser>(); }
AnalyserPtr CreateFileONEAnalyser() { return std::make_unique<FileONEAnalyser>(); }
AnalyserPtr CreateFileCHMAnalyser() { return std::make_unique<FileCHMAnalyser>(); }
AnalyserPtr CreateFileHTMAnalyser() { return std::make_unique<FileHTMAnalyser>(); }
AnalyserPtr CreateFileUnicodeHTMAnalyser() { return std::make_unique<FileUnicodeHTMAnalyser>(); }
AnalyserPtr CreateFilePDFAnalyser() { return std::make_unique<FilePDFAnalyser>(); }
AnalyserPtr CreateFileRTFAnalyser() { return std::make_unique<FileRTFAnalyser>(); }

}  // namespace cr
