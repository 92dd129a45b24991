#include "engine/raw/analysers/archive_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

namespace {

constexpr std::string_view kGzip("\x1F\x8B\x08", 3);
constexpr std::string_view kRar("Rar!\x1A\x07\0", 7);
constexpr std::string_view kZip("PK\x03\x04", 4);
constexpr std::string_view k7z("7z\xBC\xAF\x27\x1C", 6);

}  // namespace

FileCABAnalyser::FileCABAnalyser() : IRawFileAnalyser(9) { AddSignature(0, "MSCF"); }

bool FileCABAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "MSCF")) return false;
  if (RawLe32(d + 4) != 0 || RawLe32(d + 12) != 0 || RawLe32(d + 20) != 0) return false;
  if (RawLe16(d + 24) != 0x0103 || RawLe32(d + 8) == 0) return false;
  info->type_id = 9;
  info->size = RawLe32(d + 8);
  return true;
}

FileGZAnalyser::FileGZAnalyser() : IRawFileAnalyser(28) { AddSignature(0, kGzip); }

bool FileGZAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kGzip)) return false;
  info->type_id = 28;
  info->size = RawMaxFileSize();
  return true;
}

FileRARAnalyser::FileRARAnalyser() : IRawFileAnalyser(53) { AddSignature(0, kRar); }

bool FileRARAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kRar)) return false;
  info->type_id = 53;
  return true;
}

FileTARAnalyser::FileTARAnalyser() : IRawFileAnalyser(58) { AddSignature(257, "ustar"); }

bool FileTARAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d + 257, "ustar")) return false;
  info->type_id = 58;
  return true;
}

FileZIPAnalyser::FileZIPAnalyser() : IRawFileAnalyser(67) { AddSignature(0, kZip); }

bool FileZIPAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kZip)) return false;
  info->type_id = 67;
  return true;
}

File7zAnalyser::File7zAnalyser() : IRawFileAnalyser(68) { AddSignature(0, k7z); }

bool File7zAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, k7z)) return false;
  info->type_id = 68;
  return true;
}

AnalyserPtr CreateFileCABAnalyser() { return std::make_unique<FileCABAnalyser>(); }
AnalyserPtr CreateFileGZAnalyser() { return std::make_unique<FileGZAnalyser>(); }
AnalyserPtr CreateFileRARAnalyser() { return std::make_unique<FileRARAnalyser>(); }
AnalyserPtr CreateFileTARAnalyser() { return std::make_unique<FileTARAnalyser>(); }
AnalyserPtr CreateFileZIPAnalyser() { return std::make_unique<FileZIPAnalyser>(); }
AnalyserPtr CreateFile7zAnalyser() { return std::make_unique<File7zAnalyser>(); }

}  // namespace cr
