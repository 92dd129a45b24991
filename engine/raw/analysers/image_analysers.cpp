#include "engine/raw/analysers/image_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

namespace {

constexpr std::string_view kPngSignature("\x89PNG\r\n\x1A\n", 8);
constexpr std::string_view kEpsMagic("\xC5\xD0\xD3\xC6", 4);
// The icon directory allows at most this many images, each entry's byte
// count and offset must stay below the second, and the whole file below the
// third.
constexpr uint16_t kMaxIconImages = 16;
constexpr uint32_t kIconFieldLimit = 10'485'761;
constexpr uint64_t kIconSizeLimit = 1'048'577;

}  // namespace

FileBMPAnalyser::FileBMPAnalyser() : IRawFileAnalyser(8) { AddSignature(0, "BM"); }

bool FileBMPAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "BM")) return false;
  if (RawLe16(d + 6) != 0 || RawLe16(d + 8) != 0) return false;
  const uint32_t dib = RawLe32(d + 14);
  if (dib != 40 && dib != 124) return false;
  info->type_id = 8;
  info->size = RawLe32(d + 2);
  return true;
}

FileCRWAnalyser::FileCRWAnalyser() : IRawFileAnalyser(15) { AddSignature(6, "HEAPCCDR"); }

bool FileCRWAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "II") || !RawBytesAre(d + 6, "HEAPCCDR")) return false;
  info->type_id = 15;
  return true;
}

FileEMFAnalyser::FileEMFAnalyser() : IRawFileAnalyser(23) { AddSignature(40, " EMF"); }

bool FileEMFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d + 40, " EMF")) return false;
  if (RawLe16(d + 58) != 0 || RawLe32(d + 48) == 0) return false;
  info->type_id = 23;
  info->size = RawLe32(d + 48);
  return true;
}

FileEPSAnalyser::FileEPSAnalyser() : IRawFileAnalyser(24) { AddSignature(0, kEpsMagic); }

bool FileEPSAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kEpsMagic)) return false;
  const uint8_t* tail = d + 28;
  uint64_t size = 0;
  if (RawBytesAre(tail, "\xFF\xFF\x25\x21") || RawBytesAre(tail, std::string_view("\xFF\xFF\0\0", 4))) {
    // Preview sections' offsets and lengths added up: the end of the file
    // when one preview section follows the PostScript.
    size = static_cast<uint64_t>(RawLe32(d + 12)) + RawLe32(d + 16) + RawLe32(d + 20) +
           RawLe32(d + 24);
  } else if (RawBytesAre(tail, "\xFF\xFF\x49\x49")) {
    size = static_cast<uint64_t>(RawLe32(d + 4)) + RawLe32(d + 8);  // end of the PostScript
  } else {
    return false;
  }
  info->type_id = 24;
  info->size = size;
  return true;
}

FileGIFAnalyser::FileGIFAnalyser() : IRawFileAnalyser(27) {
  AddSignature(0, "GIF87a");
  AddSignature(0, "GIF89a");
}

bool FileGIFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "GIF87a") && !RawBytesAre(d, "GIF89a")) return false;
  info->type_id = 27;
  return true;
}

FileICOAnalyser::FileICOAnalyser() : IRawFileAnalyser(31) {
  AddSignature(0, std::string_view("\0\0\x01\0", 4));
  AddSignature(0, std::string_view("\0\0\x02\0", 4));
}

bool FileICOAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (d[0] != 0 || d[1] != 0 || d[3] != 0) return false;
  const uint16_t kind = RawLe16(d + 2);
  if (kind != 1 && kind != 2) return false;
  const uint16_t count = RawLe16(d + 4);
  if (count < 1 || count > kMaxIconImages) return false;
  uint64_t size = 6;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = d + 6 + 16 * i;  // at most 6 + 16 * 16 bytes: inside the sector
    if (e[0] == 0 || e[1] == 0 || e[3] != 0) return false;
    if (RawLe16(e + 6) > 256) return false;
    const uint32_t bytes = RawLe32(e + 8);
    const uint32_t offset = RawLe32(e + 12);
    if (bytes >= kIconFieldLimit || offset >= kIconFieldLimit) return false;
    size += 16 + static_cast<uint64_t>(bytes);
  }
  if (size >= kIconSizeLimit) return false;
  info->type_id = kind == 1 ? 31 : 17;
  info->size = size;
  return true;
}

FilePNGAnalyser::FilePNGAnalyser() : IRawFileAnalyser(46) { AddSignature(0, kPngSignature); }

bool FilePNGAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kPngSignature)) return false;
  info->type_id = 46;
  return true;
}

FilePSDAnalyser::FilePSDAnalyser() : IRawFileAnalyser(49) { AddSignature(0, "8BPS"); }

bool FilePSDAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "8BPS")) return false;
  info->type_id = 49;
  return true;
}

FileTIFAnalyser::FileTIFAnalyser() : IRawFileAnalyser(59) {
  AddSignature(0, std::string_view("MM\0\x2A", 4));
  AddSignature(0, std::string_view("II\x2A\0", 4));
}

bool FileTIFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("MM\0\x2A", 4)) &&
      !RawBytesAre(d, std::string_view("II\x2A\0", 4))) {
    return false;
  }
  info->type_id = 59;
  return true;
}

AnalyserPtr CreateFileBMPAnalyser() { return std::make_unique<FileBMPAnalyser>(); }
AnalyserPtr CreateFileCRWAnalyser() { return std::make_unique<FileCRWAnalyser>(); }
AnalyserPtr CreateFileEMFAnalyser() { return std::make_unique<FileEMFAnalyser>(); }
AnalyserPtr CreateFileEPSAnalyser() { return std::make_unique<FileEPSAnalyser>(); }
AnalyserPtr CreateFileGIFAnalyser() { return std::make_unique<FileGIFAnalyser>(); }
AnalyserPtr CreateFileICOAnalyser() { return std::make_unique<FileICOAnalyser>(); }
AnalyserPtr CreateFilePNGAnalyser() { return std::make_unique<FilePNGAnalyser>(); }
AnalyserPtr CreateFilePSDAnalyser() { return std::make_unique<FilePSDAnalyser>(); }
AnalyserPtr CreateFileTIFAnalyser() { return std::make_unique<FileTIFAnalyser>(); }

}  // namespace cr
