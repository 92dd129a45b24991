#include "engine/raw/analysers/jpeg_analyser.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"
#include "workflow/scan/raw_file_info.h"
#include "support/byte_order.h"

namespace cr {

namespace {

enum class JpegRule { kJfif, kExif, kPlain };

// Markers before the start of scan are walked no further than this: a
// medium full of 0xFF bytes after a JPEG header would otherwise be walked two
// bytes at a time to its end.
constexpr uint64_t kMaxHeaderWalk = 64ull << 20;

constexpr std::string_view kXmpId("http://ns.adobe.com/xap/1.0/\0", 29);
constexpr std::string_view kMpfId("MPF\0", 4);

// Metadata segments met before the first scan.
struct JpegMeta {
  uint64_t mpf = 0;       // offset of the multi-picture index's TIFF header; 0: none
  uint64_t mpf_length = 0;
  uint64_t xmp = 0;       // offset of the XMP packet; 0: none
  uint64_t xmp_length = 0;
};

// Segments that may stand between two scans (or before the first one).
bool IsTableOrMiscMarker(uint8_t m) {
  return m == 0xC4 || m == 0xCC || m == 0xDB || m == 0xDC || m == 0xDD || m == 0xFE ||
         (m >= 0xE0 && m <= 0xEF);
}

struct ScanWalk {
  uint64_t end = 0;
  bool complete = false;
};

// Walks the entropy-coded data from `pos` (the first byte after a start of
// scan segment): a scan ends at the first marker that is neither a stuffed
// FF 00 nor a restart marker; table and other segments between scans are
// skipped by their lengths, a further start of scan begins the next scan,
// and the end-of-image marker ends the image. The same end rules as the
// baseline search hold: at most `limit` bytes from the first scan, an
// unreadable byte ends the image where it stands. `strict`: any break in the
// structure gives no end; otherwise the walk goes on looking for FF D9.
ScanWalk WalkScans(RawFileReader& reader, uint64_t pos, uint64_t limit, bool strict) {
  const uint64_t first = pos;
  bool clean = true;
  uint64_t q = pos;
  for (;;) {
    if (q - first >= limit) {
      if (strict) return {};
      return {first + limit + 2, false};
    }
    uint64_t available = 0;
    const uint8_t* s = reader.PeekSpan(q, &available);
    if (!s || available < 2) {
      if (strict) return {};
      return {q + 2, false};
    }
    uint64_t span = std::min<uint64_t>(available - 1, limit - (q - first));
    const auto* ff = static_cast<const uint8_t*>(std::memchr(s, 0xFF, static_cast<size_t>(span)));
    if (!ff) {
      q += span;
      continue;
    }
    const uint64_t x = q + static_cast<uint64_t>(ff - s);
    const uint8_t m = ff[1];
    if (m == 0x00 || (m >= 0xD0 && m <= 0xD7)) {
      q = x + 2;
      continue;
    }
    if (m == 0xFF) {
      q = x + 1;
      continue;
    }
    if (m == 0xD9) return {x + 2, clean};
    if (!IsTableOrMiscMarker(m) && m != 0xDA) {
      if (strict) return {};
      clean = false;
      q = x + 1;
      continue;
    }
    // Segments up to the next start of scan or the end of image.
    uint64_t seg = x;
    bool next_scan = false;
    for (int guard = 0; guard < 4096 && seg - first < limit; ++guard) {
      const uint8_t* h = reader.Peek(seg, 2);
      if (!h || h[0] != 0xFF) break;
      const uint8_t sm = h[1];
      if (sm == 0xFF) {  // fill byte before a marker
        ++seg;
        continue;
      }
      if (sm == 0xD9) return {seg + 2, clean};
      if (sm != 0xDA && !IsTableOrMiscMarker(sm)) break;
      h = reader.Peek(seg, 4);
      if (!h) break;
      const uint16_t len = ReadBe16(h + 2);
      if (len < 2) break;
      seg += 2 + uint64_t(len);
      if (sm == 0xDA) {
        next_scan = true;
        break;
      }
    }
    if (next_scan) {
      q = seg;
      continue;
    }
    // Anything else breaks the structure.
    if (strict) return {};
    clean = false;
    q = x + 1;
  }
}

// Reads `length` bytes at `offset` into text, in small pieces; false when
// any of them cannot be read.
bool ReadText(RawFileReader& reader, uint64_t offset, uint64_t length, std::string* out) {
  out->clear();
  while (length > 0) {
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(length, 256));
    const uint8_t* p = reader.Peek(offset, n);
    if (!p) return false;
    out->append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
    offset += uint64_t(n);
    length -= uint64_t(n);
  }
  return true;
}

bool BytesAt(RawFileReader& reader, uint64_t offset, std::string_view bytes) {
  const uint8_t* p = reader.Peek(offset, static_cast<int32_t>(bytes.size()));
  return p && RawBytesAre(p, bytes);
}

// The end is readable: the file's last byte lies on the device.
bool Reaches(RawFileReader& reader, uint64_t end) { return end > 0 && reader.Peek(end - 1, 1); }

// The end of the images of a multi-picture index (CIPA DC-007): every image
// after the first must start with an SOI where its entry says, at or after
// `first_end`; 0 when the index does not hold or declares nothing.
uint64_t MultiPictureEnd(RawFileReader& reader, const JpegMeta& meta, uint64_t first_end,
                         uint64_t max, std::vector<uint64_t>* inner) {
  const uint64_t tiff = meta.mpf;
  const uint8_t* h = reader.Peek(tiff, 8);
  if (!h) return 0;
  bool le;
  if (RawBytesAre(h, std::string_view("II\x2A\0", 4))) {
    le = true;
  } else if (RawBytesAre(h, std::string_view("MM\0\x2A", 4))) {
    le = false;
  } else {
    return 0;
  }
  auto u16 = [le](const uint8_t* p) { return le ? ReadLe16(p) : ReadBe16(p); };
  auto u32 = [le](const uint8_t* p) { return le ? ReadLe32(p) : ReadBe32(p); };
  const uint64_t ifd = u32(h + 4);
  if (ifd < 8 || ifd + 2 > meta.mpf_length) return 0;
  const uint8_t* c = reader.Peek(tiff + ifd, 2);
  if (!c) return 0;
  const uint32_t count = u16(c);
  if (count == 0 || count > 64 || ifd + 2 + 12ull * count > meta.mpf_length) return 0;
  uint64_t images = 0;
  uint64_t entries = 0;
  uint64_t entries_length = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = reader.Peek(tiff + ifd + 2 + 12ull * i, 12);
    if (!e) return 0;
    const uint16_t tag = u16(e);
    if (tag == 0xB001) images = u32(e + 8);
    if (tag == 0xB002) {
      entries_length = u32(e + 4);
      entries = u32(e + 8);
    }
  }
  if (images < 2 || images > 64 || entries_length != 16 * images ||
      entries + entries_length > meta.mpf_length) {
    return 0;
  }
  uint64_t end = 0;
  std::vector<uint64_t> found;
  for (uint64_t i = 1; i < images; ++i) {
    const uint8_t* e = reader.Peek(tiff + entries + 16 * i, 16);
    if (!e) return 0;
    const uint64_t size = u32(e + 4);
    const uint64_t offset = u32(e + 8);
    if (offset == 0 || size < 4) return 0;
    const uint64_t start = tiff + offset;
    if (start < first_end || start + size > max) return 0;
    if (!BytesAt(reader, start, std::string_view("\xFF\xD8\xFF", 3))) return 0;
    found.push_back(start);
    end = std::max(end, start + size);
  }
  if (!Reaches(reader, end)) return 0;
  inner->insert(inner->end(), found.begin(), found.end());
  return end;
}

// The value of an XMP property, written as an attribute (name="value") or as
// an element (<name>value</name>), within [from, to) of the packet; empty
// when absent.
std::string XmpValue(const std::string& xmp, size_t from, size_t to, std::string_view name) {
  size_t at = from;
  while ((at = xmp.find(name, at)) != std::string::npos && at < to) {
    size_t p = at + name.size();
    at = p;
    while (p < to && (xmp[p] == ' ' || xmp[p] == '\t' || xmp[p] == '\r' || xmp[p] == '\n')) ++p;
    if (p < to && xmp[p] == '=') {
      ++p;
      while (p < to && xmp[p] == ' ') ++p;
      if (p >= to || (xmp[p] != '"' && xmp[p] != '\'')) continue;
      const char quote = xmp[p];
      const size_t close = xmp.find(quote, p + 1);
      if (close == std::string::npos || close >= to) continue;
      return xmp.substr(p + 1, close - p - 1);
    }
    if (p < to && xmp[p] == '>') {
      const size_t close = xmp.find('<', p + 1);
      if (close == std::string::npos || close >= to) continue;
      return xmp.substr(p + 1, close - p - 1);
    }
  }
  return {};
}

// A decimal number of at most 12 digits; false otherwise.
bool ParseCount(const std::string& text, uint64_t* out) {
  if (text.empty() || text.size() > 12) return false;
  uint64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + uint64_t(ch - '0');
  }
  *out = v;
  return true;
}

// Does an item of this media type start at `offset`?
bool ItemStartsAt(RawFileReader& reader, uint64_t offset, const std::string& mime,
                  bool* is_jpeg) {
  *is_jpeg = false;
  if (mime == "image/jpeg") {
    *is_jpeg = true;
    return BytesAt(reader, offset, std::string_view("\xFF\xD8\xFF", 3));
  }
  if (mime == "video/mp4" || mime == "video/quicktime" || mime == "image/heic" ||
      mime == "image/avif") {
    return BytesAt(reader, offset + 4, "ftyp");
  }
  if (mime == "image/png") return BytesAt(reader, offset, "\x89PNG");
  return false;
}

// The end of the items an XMP container directory appends to the primary
// image (which ends at `primary_end`); 0 when there is none or the bytes do
// not hold what it lists.
uint64_t DirectoryEnd(RawFileReader& reader, const std::string& xmp, uint64_t primary_end,
                      uint64_t max, std::vector<uint64_t>* inner) {
  constexpr std::string_view kItem = "<Container:Item";
  std::vector<size_t> items;
  for (size_t at = xmp.find(kItem); at != std::string::npos; at = xmp.find(kItem, at + 1)) {
    items.push_back(at);
    if (items.size() > 64) return 0;
  }
  if (items.size() < 2) return 0;
  uint64_t pos = primary_end;
  std::vector<uint64_t> found;
  for (size_t i = 0; i < items.size(); ++i) {
    const size_t from = items[i];
    const size_t to = i + 1 < items.size() ? items[i + 1] : xmp.size();
    uint64_t padding = 0;
    const std::string pad = XmpValue(xmp, from, to, "Item:Padding");
    if (!pad.empty() && !ParseCount(pad, &padding)) return 0;
    if (i == 0) {  // the primary image itself
      pos += padding;
      continue;
    }
    uint64_t length = 0;
    if (!ParseCount(XmpValue(xmp, from, to, "Item:Length"), &length) || length == 0) return 0;
    bool is_jpeg = false;
    if (!ItemStartsAt(reader, pos, XmpValue(xmp, from, to, "Item:Mime"), &is_jpeg)) return 0;
    if (is_jpeg) found.push_back(pos);
    pos += length + padding;
    if (pos > max) return 0;
  }
  if (!Reaches(reader, pos)) return 0;
  inner->insert(inner->end(), found.begin(), found.end());
  return pos;
}

// A phone's trailer ("SEFH" directory and "SEFT" tail behind data blocks of
// the form 00 00 type(2) name-length(4) name data) that starts at `pos`: the
// end of its tail, or 0 when no such trailer starts there within `max`.
uint64_t SamsungTrailerEnd(RawFileReader& reader, uint64_t pos, uint64_t max) {
  const uint8_t* b = reader.Peek(pos, 8);
  if (!b || b[0] != 0 || b[1] != 0) return 0;
  const uint32_t name_length = ReadLe32(b + 4);
  if (name_length == 0 || name_length > 255) return 0;
  const uint8_t* name = reader.Peek(pos + 8, static_cast<int32_t>(name_length));
  if (!name) return 0;
  for (uint32_t i = 0; i < name_length; ++i) {
    if (name[i] < 0x20 || name[i] > 0x7E) return 0;
  }
  // The directory lies behind the data blocks: look for it, and take the
  // first one whose own lengths hold and which points back to `pos`.
  uint64_t q = pos + 8 + name_length;
  for (;;) {
    if (q + 24 > max) return 0;
    uint64_t available = 0;
    const uint8_t* s = reader.PeekSpan(q, &available);
    if (!s || available < 4) return 0;
    const uint64_t span = std::min<uint64_t>(available - 3, max - q);
    const void* hit = memmem(s, static_cast<size_t>(span + 3), "SEFH", 4);
    if (!hit) {
      q += span;
      continue;
    }
    const uint64_t h = q + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - s);
    q = h + 1;
    const uint8_t* head = reader.Peek(h, 12);
    if (!head) return 0;
    const uint32_t count = ReadLe32(head + 8);
    if (count == 0 || count > 4096) continue;
    const uint64_t body = 12 + 12ull * count;
    const uint8_t* tail = reader.Peek(h + body, 8);
    if (!tail || ReadLe32(tail) != body || !RawBytesAre(tail + 4, "SEFT")) continue;
    bool points_back = false;
    for (uint32_t i = 0; i < count && !points_back; ++i) {
      const uint8_t* e = reader.Peek(h + 12 + 12ull * i, 12);
      if (!e) return 0;
      const uint64_t back = ReadLe32(e + 4);
      points_back = back <= h && h - back == pos;
    }
    if (!points_back) continue;
    const uint64_t end = h + body + 8;
    return end <= max ? end : 0;
  }
}

// What the metadata declares after the first image's end `first_end`: the
// multi-picture images, the container items or the motion-photo video, then
// a phone's trailer. Each is taken only where the bytes confirm it and it
// stays within `max` and the device.
uint64_t ExtendPastEnd(RawFileReader& reader, uint64_t first_end, const JpegMeta& meta,
                       uint64_t max, std::vector<uint64_t>* inner) {
  uint64_t end = first_end;
  if (meta.mpf != 0) end = std::max(end, MultiPictureEnd(reader, meta, first_end, max, inner));
  if (meta.xmp != 0) {
    std::string xmp;
    if (ReadText(reader, meta.xmp, meta.xmp_length, &xmp)) {
      const uint64_t items = DirectoryEnd(reader, xmp, first_end, max, inner);
      if (items != 0) {
        end = std::max(end, items);
      } else {
        uint64_t video = 0;
        if (ParseCount(XmpValue(xmp, 0, xmp.size(), "GCamera:MicroVideoOffset"), &video) &&
            video > 8 && end + video <= max && BytesAt(reader, end + 4, "ftyp") &&
            Reaches(reader, end + video)) {
          end += video;
        }
      }
    }
  }
  const uint64_t trailer = SamsungTrailerEnd(reader, end, max);
  if (trailer != 0 && Reaches(reader, trailer)) end = trailer;
  return end;
}

// The walk shared by carving and checking.
JpegMeasurement Measure(RawFileReader& reader, uint64_t max, bool verify) {
  JpegMeasurement out;
  const uint8_t* p = reader.Peek(0, 10);
  if (!p || p[0] != 0xFF || (verify && p[1] != 0xD8)) return out;
  JpegRule rule = JpegRule::kPlain;
  if (EqualsIgnoreCase(p + 6, "JFIF")) {
    rule = JpegRule::kJfif;
    if (!verify && std::memcmp(p + 6, "JFIF", 4) != 0) return out;
  } else if (EqualsIgnoreCase(p + 6, "Exif")) {
    rule = JpegRule::kExif;
  }

  JpegMeta meta;
  uint64_t pos = 2;
  p = reader.Peek(pos, 2);
  if (!p || p[0] != 0xFF) return out;
  uint8_t m = p[1];
  uint8_t frame = 0;     // the start-of-frame marker met
  uint8_t components = 0;
  bool old_rule = false;  // a baseline frame the rule accepts: the end search
  uint64_t width = 0;
  uint64_t height = 0;
  for (;;) {
    if (pos > kMaxHeaderWalk) return out;
    uint64_t len = 0;
    bool scan = false;
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      const uint8_t* h = reader.Peek(pos, 10);
      if (!h) return out;
      len = ReadBe16(h + 2);
      const uint8_t precision = h[4];
      height = ReadBe16(h + 5);
      width = ReadBe16(h + 7);
      components = h[9];
      if (m == 0xC0 && !verify) {
        if (rule == JpegRule::kExif && precision != 8) return out;
        if (rule == JpegRule::kPlain && (precision != 8 || (components != 3 && components != 1))) {
          return out;
        }
        old_rule = rule != JpegRule::kPlain || components == 3;
      } else if (!verify) {
        // Extended and progressive frames: the rules of the baseline frame,
        // grey-scale or colour.
        if (rule != JpegRule::kJfif && precision != 8) return out;
        if (rule == JpegRule::kPlain && components != 3 && components != 1) return out;
      }
      if (verify && (len < 8 || components == 0)) return out;
      frame = m;
    } else if (m == 0xDA) {
      if (frame == 0) return out;
      const uint8_t* h = reader.Peek(pos, 5);
      if (!h) return out;
      len = ReadBe16(h + 2);
      if (old_rule && rule == JpegRule::kPlain && h[4] != 3) old_rule = false;
      if (h[4] == 0 || h[4] > components) {
        if (verify) return out;
        if (!old_rule && rule == JpegRule::kPlain) return out;
      }
      scan = true;
    } else if (m == 0xFF) {
      len = 0;
    } else {
      const uint8_t* h = reader.Peek(pos, 4);
      if (!h) return out;
      len = ReadBe16(h + 2);
      if (verify && (len < 2 || m == 0xD8 || m == 0xD9 || (m >= 0xD0 && m <= 0xD7))) return out;
      if (m == 0xE2 && len >= 2 + 4 + 8 && BytesAt(reader, pos + 4, kMpfId)) {
        meta.mpf = pos + 8;
        meta.mpf_length = len - 6;
      } else if (m == 0xE1 && len > 2 + kXmpId.size() && meta.xmp == 0 &&
                 BytesAt(reader, pos + 4, kXmpId)) {
        meta.xmp = pos + 4 + kXmpId.size();
        meta.xmp_length = len - 2 - kXmpId.size();
      }
    }
    pos += len + 2;
    if (scan) break;
    const uint8_t* n = reader.Peek(pos, 2);
    if (!n) return out;
    if (verify && n[0] != 0xFF) return out;
    m = n[1];
  }

  const uint64_t limit = width * height * 3;
  uint64_t first_end = 0;
  bool found_end = false;
  if (old_rule && !verify) {
    // Baseline: the first FF D9 from pos on, at most width * height * 3
    // bytes away; an unreadable byte ends the search where it stands.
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
        found_end = true;
        break;
      }
      i += pairs;
    }
    first_end = pos + i + 2;
  } else {
    const ScanWalk walk = WalkScans(reader, pos, limit, verify);
    if (walk.end == 0) return out;
    first_end = walk.end;
    found_end = walk.complete;
    out.complete = walk.complete;
  }
  out.size = first_end;
  out.end_found = found_end;
  if (found_end && first_end < max) {
    out.size = ExtendPastEnd(reader, first_end, meta, max, &out.inner_images);
  }
  return out;
}

}  // namespace

FileJPGAnalyser::FileJPGAnalyser() : IRawFileAnalyser(kTypeJpg) {
  AddSignature(0, std::string_view("\xFF\xD8\xFF", 3));
}

bool FileJPGAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (d[0] != 0xFF || d[1] != 0xD8 || d[2] != 0xFF) return false;
  if (d[3] != 0xE0 && d[3] != 0xE1 && d[3] != 0xDB) return false;
  if (d[3] != 0xDB && !EqualsIgnoreCase(d + 6, "JFIF") && !EqualsIgnoreCase(d + 6, "Exif")) {
    return false;
  }
  info->type_id = kTypeJpg;
  return true;
}

int32_t FileJPGAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  // An image that another photo's index or directory declares as its own
  // part was saved with that photo.
  if (inner_sectors_.erase(info->start_sector) != 0) {
    info->size = 0;
    return 1;
  }
  RawFileReader reader(device, info->start_sector);
  JpegMeasurement m = MeasureJpegFile(reader, RawMaxFileSize());
  info->size = m.size;
  const uint64_t start = info->start_sector * kSectorSize;
  for (uint64_t offset : m.inner_images) {
    if ((start + offset) % kSectorSize == 0) inner_sectors_.insert((start + offset) / kSectorSize);
  }
  // Without its end marker a photo ends where the next carved file starts.
  return m.size != 0 && !m.end_found ? kRawSizeOpenEnd : 1;
}

uint64_t FileJPGAnalyser::MeasureJpeg(IStorageDev* device, uint64_t start_sector) {
  RawFileReader reader(device, start_sector);
  return MeasureJpegFile(reader, RawMaxFileSize()).size;
}

JpegMeasurement FileJPGAnalyser::MeasureJpegFile(RawFileReader& reader, uint64_t max) {
  return Measure(reader, max, false);
}

JpegMeasurement FileJPGAnalyser::VerifyJpegFile(RawFileReader& reader, uint64_t max) {
  return Measure(reader, max, true);
}

std::span<const AnalyserRow> JpegAnalyserRows() {
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeJpg}, .code = kTypeJpg, .make = MakeAnalyser<FileJPGAnalyser>},
  };
  return rows;
}

}  // namespace cr
