/*
 * Recognises DBX, PST and Access database files by the bytes at offset 0, and lists one factory
 * row for each analyser. DBX and PST read their length from a header field inside Recognise; a PST
 * header of an unknown version gets a fixed bound and an open end. Access databases get no size in
 * Recognise; DetermineSize later walks their pages with WalkMdb.
 */
#include "engine/raw/analysers/mail_db_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

namespace {

// Any one of these strings at offset 0 marks a DBX file; the constructor registers all of them as
// signatures, and Recognise accepts the first that matches.
constexpr std::string_view kDbxSignatures[] = {
    {"\xCF\xAD\x12\xFE\xC5\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0", 16},
    {"\xCF\xAD\x12\xFE\xC6\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0", 16},
    {"\xCF\xAD\x12\xFE\xC7\xFD\x74\x6F\x66\xE3\xD1\x11\x9A\x4E\x00\xC0", 16},
    {"\xCF\xAD\x12\xFE\x30\x9D\xFE\x26\x8F\x1A\xD2\x11\xAA\xBF\x00\x60", 16},
    {"JMF6\x03\0\x10\0", 8},
};
constexpr std::string_view kMdb("\0\x01\0\0Standard Jet DB\0", 20);

}  // namespace

FileDBXAnalyser::FileDBXAnalyser() : IRawFileAnalyser(kTypeDbx) {
  for (std::string_view s : kDbxSignatures) AddSignature(0, s);
}

bool FileDBXAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  for (std::string_view s : kDbxSignatures) {
    if (RawBytesAre(d, s)) {
      info->type_id = kTypeDbx;
      // The length is the header's little-endian 32-bit field at offset 124, used as it stands.
      info->size = ReadLe32(d + 124);
      return true;
    }
  }
  return false;
}

FilePSTAnalyser::FilePSTAnalyser() : IRawFileAnalyser(kTypePst) { AddSignature(0, "!BDN"); }

bool FilePSTAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info,
                                CRAWSearchController* controller) {
  if (!RawBytesAre(d, "!BDN")) return false;
  info->type_id = kTypePst;
  switch (d[10]) {
    case 14: info->size = ReadLe32(d + 168); break;
    case 23: info->size = ReadLe32(d + 184); break;
    default:
      // A header of another version: its length is not known, a bound only.
      info->size = kFixedSize;
      MarkSizeOpenEnd(controller);
      break;
  }
  return true;
}

FileMDBAnalyser::FileMDBAnalyser() : IRawFileAnalyser(kTypeMdb) { AddSignature(0, kMdb); }

bool FileMDBAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kMdb)) return false;
  info->type_id = kTypeMdb;
  return true;
}

uint64_t WalkMdb(RawFileReader& reader, uint64_t max) {
  // The walk begins at the second page, so the first page always counts. It returns the offset of
  // the first page that fails, or of the limit reached. Example: pages at 2048, 4096 and 6144
  // pass, and the page at 8192 starts with 0x07, so the result is 8192.
  uint64_t pos = FileMDBAnalyser::kPageBytes;
  while (pos < FileMDBAnalyser::kMaxBytes && pos <= max) {
    const uint8_t* p = reader.Peek(pos, 1);
    // Read as signed, any first byte of 0x80 or more is negative and passes, so only 6 to 127 end
    // the walk; a failed read ends it too.
    if (!p || static_cast<int8_t>(p[0]) > 5) break;
    pos += FileMDBAnalyser::kPageBytes;
  }
  return pos;
}

int32_t FileMDBAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  info->size = WalkMdb(reader, RawMaxFileSize());
  // Free or zeroed pages read like the database's own: the walk cannot tell
  // where the file ends, so it ends where the next carved file starts.
  return kRawSizeOpenEnd;
}

// Each row gives the type ids an analyser handles, its code, and the factory that builds it.
std::span<const AnalyserRow> MailDbAnalyserRows() {
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeDbx}, .code = kTypeDbx, .make = MakeAnalyser<FileDBXAnalyser>},
      {.type_ids = {kTypePst}, .code = kTypePst, .make = MakeAnalyser<FilePSTAnalyser>},
      {.type_ids = {kTypeMdb}, .code = kTypeMdb, .make = MakeAnalyser<FileMDBAnalyser>},
  };
  return rows;
}

}  // namespace cr
