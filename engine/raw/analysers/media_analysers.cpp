#include "engine/raw/analysers/media_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

namespace {

constexpr std::string_view kAsfHeaderGuid(
    "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
constexpr std::string_view kTheoraId("\x80theora", 7);

bool AnyAt(const uint8_t* p, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (RawBytesAre(p, t)) return true;
  }
  return false;
}

}  // namespace

// --- ISO media and QuickTime: the brand or first atom at 4 -------------------

File3GPAnalyser::File3GPAnalyser() : IRawFileAnalyser(1) {
  for (std::string_view s : {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5"}) AddSignature(4, s);
}

bool File3GPAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!AnyAt(d + 4, {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5"})) return false;
  info->type_id = 1;
  return true;
}

FileMP4Analyser::FileMP4Analyser() : IRawFileAnalyser(41) {
  for (std::string_view s : {"ftypisom", "ftypmp42", "ftypM4V "}) AddSignature(4, s);
}

bool FileMP4Analyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!AnyAt(d + 4, {"ftypisom", "ftypmp42", "ftypM4V "})) return false;
  info->type_id = 41;
  return true;
}

FileMOVAnalyser::FileMOVAnalyser() : IRawFileAnalyser(39) {
  for (std::string_view s : {"moov", "mdat", "ftypqt"}) AddSignature(4, s);
}

bool FileMOVAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!AnyAt(d + 4, {"moov", "mdat", "ftypqt"})) return false;
  info->type_id = 39;
  return true;
}

FileASFAnalyser::FileASFAnalyser() : IRawFileAnalyser(5) { AddSignature(0, kAsfHeaderGuid); }

bool FileASFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kAsfHeaderGuid)) return false;
  info->type_id = 5;
  return true;
}

// --- header sizes ------------------------------------------------------------

FileAUAnalyser::FileAUAnalyser() : IRawFileAnalyser(6) { AddSignature(0, ".snd"); }

bool FileAUAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, ".snd")) return false;
  const uint32_t offset = RawBe32(d + 4);
  const uint32_t bytes = RawBe32(d + 8);
  if (offset <= 23 || bytes == 0xFFFFFFFFu) return false;
  info->type_id = 6;
  info->size = static_cast<uint64_t>(offset) + bytes;
  return true;
}

FileSWFAnalyser::FileSWFAnalyser() : IRawFileAnalyser(57) {
  AddSignature(0, "FWS");
  AddSignature(0, "CWS");
}

bool FileSWFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "FWS") && !RawBytesAre(d, "CWS")) return false;
  info->type_id = 57;
  info->size = RawLe32(d + 4);
  return true;
}

// --- sized by walks ----------------------------------------------------------

FileMIDAnalyser::FileMIDAnalyser() : IRawFileAnalyser(35) {
  AddSignature(0, std::string_view("MThd\0\0\0\x06", 8));
}

bool FileMIDAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("MThd\0\0\0\x06", 8))) return false;
  if (RawBe16(d + 8) > 2 || RawBe16(d + 10) == 0) return false;
  info->type_id = 35;
  return true;
}

FileMP3Analyser::FileMP3Analyser() : IRawFileAnalyser(40) { AddSignature(0, "ID3"); }

bool FileMP3Analyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "ID3")) return false;
  info->type_id = 40;
  return true;
}

FileAnalyser_flv::FileAnalyser_flv() : IRawFileAnalyser(73) {
  AddSignature(0, std::string_view("FLV\x01", 4));
}

bool FileAnalyser_flv::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("FLV\x01", 4))) return false;
  if ((d[4] & ~0x05) != 0 || RawBe32(d + 5) <= 8) return false;
  info->type_id = 73;
  return true;
}

int32_t OggStreamType(const uint8_t* d) {
  if (RawBytesAre(d + 28, kTheoraId)) return 75;
  if (RawBytesAre(d + 120, kTheoraId)) return 76;
  return 74;
}

FileAnalyser_ogg::FileAnalyser_ogg() : IRawFileAnalyser(74) {
  AddSignature(0, std::string_view("OggS\0", 5));
}

bool FileAnalyser_ogg::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("OggS\0", 5))) return false;
  if ((d[5] & 0x02) == 0) return false;  // not the beginning of a stream
  info->type_id = OggStreamType(d);
  return true;
}

FileAnalyser_mkv::FileAnalyser_mkv() : IRawFileAnalyser(77) {
  AddSignature(0, "\x1A\x45\xDF\xA3");
}

bool FileAnalyser_mkv::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "\x1A\x45\xDF\xA3")) return false;
  info->type_id = 77;
  return true;
}

FileAnalyser_mlv::FileAnalyser_mlv() : IRawFileAnalyser(80) { AddSignature(0, "MLVI"); }

bool FileAnalyser_mlv::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "MLVI")) return false;
  if (RawLe32(d + 4) < 52) return false;
  const uint16_t number = RawLe16(d + 24);
  const uint16_t count = RawLe16(d + 26);
  if (!(number < count || (number == 0 && count == 0))) return false;
  info->type_id = 80;
  return true;
}

AnalyserPtr CreateFile3GPAnalyser() { return std::make_unique<File3GPAnalyser>(); }
AnalyserPtr CreateFileMP4Analyser() { return std::make_unique<FileMP4Analyser>(); }
AnalyserPtr CreateFileMOVAnalyser() { return std::make_unique<FileMOVAnalyser>(); }
AnalyserPtr CreateFileASFAnalyser() { return std::make_unique<FileASFAnalyser>(); }
AnalyserPtr CreateFileAUAnalyser() { return std::make_unique<FileAUAnalyser>(); }
AnalyserPtr CreateFileMIDAnalyser() { return std::make_unique<FileMIDAnalyser>(); }
AnalyserPtr CreateFileMP3Analyser() { return std::make_unique<FileMP3Analyser>(); }
AnalyserPtr CreateFileSWFAnalyser() { return std::make_unique<FileSWFAnalyser>(); }
AnalyserPtr CreateFileAnalyser_flv() { return std::make_unique<FileAnalyser_flv>(); }
AnalyserPtr CreateFileAnalyser_ogg() { return std::make_unique<FileAnalyser_ogg>(); }
AnalyserPtr CreateFileAnalyser_mkv() { return std::make_unique<FileAnalyser_mkv>(); }
AnalyserPtr CreateFileAnalyser_mlv() { return std::make_unique<FileAnalyser_mlv>(); }

}  // namespace cr
