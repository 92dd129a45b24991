#include "engine/raw/analysers/jpeg_analyser.h"

#include <cstring>

#include "engine/raw/analysers/analyser_factory.h"
#include "workflow/scan/raw_file_info.h"

namespace cr {

namespace {

enum class JpegRule { kJfif, kExif, kPlain };

// Markers before the start of scan are walked no further than this: a
// medium full of 0xFF bytes after a JPEG header would otherwise be walked two
// bytes at a time to its end.
constexpr uint64_t kMaxHeaderWalk = 64ull << 20;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

FileJPGAnalyser::FileJPGAnalyser() : IRawFileAnalyser(kJpegTypeId) {
  AddSignature(0, std::string_view("\xFF\xD8\xFF", 3));
}

bool FileJPGAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF) return false;
  if (d[3] != 0xE0 && d[3] != 0xE1 && d[3] != 0xDB) return false;
  if (d[3] != 0xDB && !EqualsIgnoreCase(d + 6, "JFIF") && !EqualsIgnoreCase(d + 6, "Exif")) {
    return false;
  }
  info->type_id = kJpegTypeId;
  return true;
}

int32_t FileJPGAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  info->size = MeasureJpeg(device, info->start_sector);
  return 1;
}

uint64_t FileJPGAnalyser::MeasureJpeg(IStorageDev* device, uint64_t start_sector) {
  RawFileReader reader(device, start_sector);
  const uint8_t* p = reader.Peek(0, 10);
  if (!p) return 0;
  JpegRule rule = JpegRule::kPlain;
  if (EqualsIgnoreCase(p + 6, "JFIF")) {
    rule = JpegRule::kJfif;
    if (std::memcmp(p + 6, "JFIF", 4) != 0) return 0;
  } else if (EqualsIgnoreCase(p + 6, "Exif")) {
    rule = JpegRule::kExif;
  }

  uint64_t pos = 2;
  p = reader.Peek(pos, 2);
  if (!p || p[0] != 0xFF) return 0;
  uint8_t m = p[1];
  bool frame_seen = false;
  uint64_t width = 0;
  uint64_t height = 0;
  for (;;) {
    if (pos > kMaxHeaderWalk) return 0;
    uint64_t len = 0;
    bool scan = false;
    if (m == 0xC0) {
      const uint8_t* h = reader.Peek(pos, 10);
      if (!h) return 0;
      len = Be16(h + 2);
      const uint8_t precision = h[4];
      height = Be16(h + 5);
      width = Be16(h + 7);
      const uint8_t components = h[9];
      if (rule == JpegRule::kExif && precision != 8) return 0;
      if (rule == JpegRule::kPlain && (precision != 8 || components != 3)) return 0;
      frame_seen = true;
    } else if (m == 0xDA) {
      if (!frame_seen) return 0;
      const uint8_t* h = reader.Peek(pos, 5);
      if (!h) return 0;
      len = Be16(h + 2);
      if (rule == JpegRule::kPlain && h[4] != 3) return 0;
      scan = true;
    } else if (m == 0xFF) {
      len = 0;
    } else {
      const uint8_t* h = reader.Peek(pos, 4);
      if (!h) return 0;
      len = Be16(h + 2);
    }
    pos += len + 2;
    if (scan) break;
    const uint8_t* n = reader.Peek(pos, 2);
    if (!n) return 0;
    m = n[1];
  }

  // End of image: the first FF D9 from pos on, at most width * height * 3
  // bytes away; an unreadable byte ends the search where it stands.
  const uint64_t limit = width * height * 3;
  uint64_t i = 0;
  while (i < limit) {
    uint64_t available = 0;
    const uint8_t* s = reader.PeekSpan(pos + i, &available);
    if (!s || available < 2) break;
    // Pairs starting at s[0] .. s[available - 2], no further than the limit.
    uint64_t pairs = available - 1;
    if (pairs > limit - i) pairs = limit - i;
    const uint8_t* cur = s;
    const uint8_t* end = s + pairs;
    bool found = false;
    while (cur < end) {
      cur = static_cast<const uint8_t*>(std::memchr(cur, 0xFF, static_cast<size_t>(end - cur)));
      if (!cur) break;
      if (cur[1] == 0xD9) {
        found = true;
        break;
      }
      ++cur;
    }
    if (found) {
      i += static_cast<uint64_t>(cur - s);
      break;
    }
    i += pairs;
  }
  return pos + i + 2;
}

AnalyserPtr CreateFileJPGAnalyser() { return std::make_unique<FileJPGAnalyser>(); }

}  // namespace cr
