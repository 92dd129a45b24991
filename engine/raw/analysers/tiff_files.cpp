#include "engine/raw/analysers/tiff_files.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

namespace cr {

namespace {

constexpr std::string_view kLittleTiff("II\x2A\0", 4);

// Entries of the directory at `dir`: the offset of `tag`'s value field, or -1.
// Also gives the offset stored after the entries (the next directory; 0 when
// it lies outside the buffer) and the Exif directory's offset when met.
int64_t SearchDirectory(const uint8_t* d, size_t size, uint64_t dir, uint16_t tag,
                        uint64_t* next, uint64_t* exif) {
  if (next) *next = 0;
  if (dir + 2 > size) return -1;
  const uint32_t count = RawLe16(d + dir);
  const uint64_t first = dir + 2;
  int64_t found = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = first + 12ull * i;
    if (e + 12 > size) break;  // the rest of the directory lies beyond the buffer
    const uint16_t t = RawLe16(d + e);
    if (exif && t == kTiffTagExifIfd && *exif == 0) *exif = RawLe32(d + e + 8);
    if (t == tag && found < 0) found = static_cast<int64_t>(e + 8);
  }
  const uint64_t after = first + 12ull * count;
  if (next && after + 4 <= size) *next = RawLe32(d + after);
  return found;
}

}  // namespace

int64_t FindTiffTag(const uint8_t* d, size_t size, uint16_t tag) {
  if (size < 8) return -1;
  const uint64_t first = RawLe32(d + 4);
  uint64_t next = 0;
  uint64_t exif = 0;
  int64_t at = SearchDirectory(d, size, first, tag, &next, &exif);
  if (at >= 0) return at;
  if (exif != 0) {
    at = SearchDirectory(d, size, exif, tag, nullptr, nullptr);
    if (at >= 0) return at;
  }
  if (next != 0) return SearchDirectory(d, size, next, tag, nullptr, nullptr);
  return -1;
}

TiffFiles::TiffFiles(int32_t code) : IRawFileAnalyser(code) {
  if (code == 69) {
    AddSignature(0, std::string_view("II\x2A\0\x10", 5));
  } else {
    AddSignature(0, kLittleTiff);
  }
}

bool TiffFiles::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (code_ == 69) {
    if (!RawBytesAre(d, std::string_view("II\x2A\0\x10", 5))) return false;
    if (RawBytesAre(d + 8, "CR\x02")) {
      if (RawLe32(d + 4) < 8) return false;
      info->type_id = 69;
    }
    // A little-endian TIFF whose first directory is at 16 but without the
    // CR2 marker is taken without a type: it is never shown.
    return true;
  }
  if (!RawBytesAre(d, kLittleTiff)) return false;
  if (RawLe32(d + 4) < 8) return false;
  if (FindTiffTag(d, kSectorSize, kTiffTagMake) >= 0) info->type_id = code_;
  return true;
}

AnalyserPtr CreateTiffFiles(int32_t code) { return std::make_unique<TiffFiles>(code); }

}  // namespace cr
