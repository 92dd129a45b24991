/*
 * Recognises picture formats by their leading bytes and, where it can, finds how long each file
 * is. Each constructor registers magic bytes at fixed offsets with AddSignature, and Recognise
 * checks them again against the buffer it is given. BMP, EMF, EPS and icon files take their size
 * from header fields right there. For PNG, GIF, PSD, TIFF and CRW, DetermineSize builds a
 * RawFileReader at the file's start sector and runs a walk that returns 0 when it finds no size; a
 * nonzero result replaces info->size. ImageAnalyserRows hands the factory one row per analyser.
 */
#include "engine/raw/analysers/image_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

#include <algorithm>
#include <cstring>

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

FileBMPAnalyser::FileBMPAnalyser() : IRawFileAnalyser(kTypeBmp) { AddSignature(0, "BM"); }

bool FileBMPAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "BM")) return false;
  // The two reserved 16-bit words at 6 and 8 must be zero, which turns away most random "BM"
  // matches.
  if (ReadLe16(d + 6) != 0 || ReadLe16(d + 8) != 0) return false;
  const uint32_t dib = ReadLe32(d + 14);
  if (dib != 40 && dib != 124) return false;
  info->type_id = kTypeBmp;
  info->size = ReadLe32(d + 2);
  return true;
}

FileCRWAnalyser::FileCRWAnalyser() : IRawFileAnalyser(kTypeCrw) { AddSignature(6, "HEAPCCDR"); }

bool FileCRWAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  // No size is known here; DetermineSize later looks for the trailer with FindCrwTrailer.
  if (!RawBytesAre(d, "II") || !RawBytesAre(d + 6, "HEAPCCDR")) return false;
  info->type_id = kTypeCrw;
  return true;
}

FileEMFAnalyser::FileEMFAnalyser() : IRawFileAnalyser(kTypeEmf) { AddSignature(40, " EMF"); }

bool FileEMFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d + 40, " EMF")) return false;
  // The u16 at 58 must be zero and the u32 at 48 must be nonzero; that u32 becomes the size.
  if (ReadLe16(d + 58) != 0 || ReadLe32(d + 48) == 0) return false;
  info->type_id = kTypeEmf;
  info->size = ReadLe32(d + 48);
  return true;
}

FileEPSAnalyser::FileEPSAnalyser() : IRawFileAnalyser(kTypeEps) { AddSignature(0, kEpsMagic); }

bool FileEPSAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kEpsMagic)) return false;
  const uint8_t* tail = d + 28;
  uint64_t size = 0;
  // The four bytes at 28 choose which header fields are added up for the size.
  if (RawBytesAre(tail, "\xFF\xFF\x25\x21") || RawBytesAre(tail, std::string_view("\xFF\xFF\0\0", 4))) {
    // Preview sections' offsets and lengths added up: the end of the file
    // when one preview section follows the PostScript.
    size = static_cast<uint64_t>(ReadLe32(d + 12)) + ReadLe32(d + 16) + ReadLe32(d + 20) +
           ReadLe32(d + 24);
  } else if (RawBytesAre(tail, "\xFF\xFF\x49\x49")) {
    size = static_cast<uint64_t>(ReadLe32(d + 4)) + ReadLe32(d + 8);  // end of the PostScript
  } else {
    // Any other pattern at 28 rejects the candidate.
    return false;
  }
  info->type_id = kTypeEps;
  info->size = size;
  return true;
}

FileGIFAnalyser::FileGIFAnalyser() : IRawFileAnalyser(kTypeGif) {
  AddSignature(0, "GIF87a");
  AddSignature(0, "GIF89a");
}

bool FileGIFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "GIF87a") && !RawBytesAre(d, "GIF89a")) return false;
  info->type_id = kTypeGif;
  return true;
}

FileICOAnalyser::FileICOAnalyser() : IRawFileAnalyser(kTypeIco) {
  AddSignature(0, std::string_view("\0\0\x01\0", 4));
  AddSignature(0, std::string_view("\0\0\x02\0", 4));
}

bool FileICOAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  // Bytes 0, 1 and 3 must be zero, so only types 1 and 2 in the little-endian word at 2 can pass.
  if (d[0] != 0 || d[1] != 0 || d[3] != 0) return false;
  const uint16_t kind = ReadLe16(d + 2);
  if (kind != 1 && kind != 2) return false;
  const uint16_t count = ReadLe16(d + 4);
  if (count < 1 || count > kMaxIconImages) return false;
  uint64_t size = 6;
  for (uint16_t i = 0; i < count; ++i) {
    const uint8_t* e = d + 6 + 16 * i;  // at most 6 + 16 * 16 bytes: inside the sector
    // Each 16-byte entry needs nonzero bytes 0 and 1, a zero byte 3, and at most 256 in the u16 at
    // 6.
    if (e[0] == 0 || e[1] == 0 || e[3] != 0) return false;
    if (ReadLe16(e + 6) > 256) return false;
    const uint32_t bytes = ReadLe32(e + 8);
    const uint32_t offset = ReadLe32(e + 12);
    // Offsets are only bounded here; they do not enter the size.
    if (bytes >= kIconFieldLimit || offset >= kIconFieldLimit) return false;
    // The size is the 6-byte header plus 16 per entry plus each image's byte count; for example,
    // entries of 1000 and 2000 bytes give 6 + 16 + 1000 + 16 + 2000 = 3038.
    size += 16 + static_cast<uint64_t>(bytes);
  }
  if (size >= kIconSizeLimit) return false;
  // Type 1 is recorded as an icon and type 2 as a cursor.
  info->type_id = kind == 1 ? kTypeIco : kTypeCur;
  info->size = size;
  return true;
}

FilePNGAnalyser::FilePNGAnalyser() : IRawFileAnalyser(kTypePng) { AddSignature(0, kPngSignature); }

bool FilePNGAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kPngSignature)) return false;
  info->type_id = kTypePng;
  return true;
}

FilePSDAnalyser::FilePSDAnalyser() : IRawFileAnalyser(kTypePsd) { AddSignature(0, "8BPS"); }

bool FilePSDAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "8BPS")) return false;
  info->type_id = kTypePsd;
  return true;
}

FileTIFAnalyser::FileTIFAnalyser() : IRawFileAnalyser(kTypeTif) {
  AddSignature(0, std::string_view("MM\0\x2A", 4));
  AddSignature(0, std::string_view("II\x2A\0", 4));
}

bool FileTIFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("MM\0\x2A", 4)) &&
      !RawBytesAre(d, std::string_view("II\x2A\0", 4))) {
    return false;
  }
  info->type_id = kTypeTif;
  return true;
}

// --- walks ------------------------------------------------------------------------

uint64_t WalkPng(RawFileReader& reader) {
  constexpr uint64_t kChunkLimit = 20'971'520;
  const uint8_t* h = reader.Peek(0, 24);
  // The first chunk's type must be IHDR at offset 12, and the big-endian width and height at 16
  // and 20 must both be nonzero.
  if (!h || !RawBytesAre(h + 12, "IHDR") || ReadBe32(h + 16) == 0 || ReadBe32(h + 20) == 0) return 0;
  // 20 covers the 8-byte signature plus IHDR's 12 bytes of length, type and CRC; with the usual
  // IHDR length of 13, pos is 33, the first byte after IHDR.
  uint64_t pos = 20 + uint64_t{ReadBe32(h + 8)};
  // The first chunk is IHDR: it counts as seen.
  bool ihdr = true, idat = false, iend = false;
  for (;;) {
    // iend is set only after pos has moved past the IEND chunk, so the returned end includes
    // IEND's CRC.
    if (iend) return pos;
    if (pos > kChunkLimit) return 0;
    const uint8_t* c = reader.Peek(pos, 8);
    if (!c) return 0;
    const uint32_t length = ReadBe32(c);
    // If a length is too large, the walk keeps the end reached so far, but only once an IDAT has
    // been seen.
    if (length > kChunkLimit) return ihdr && idat ? pos : 0;
    if (RawBytesAre(c + 4, "IHDR")) ihdr = true;
    if (RawBytesAre(c + 4, "IDAT")) idat = true;
    if (RawBytesAre(c + 4, "IEND")) iend = true;
    // 12 = 4-byte length + 4-byte type + 4-byte CRC.
    pos += 12 + uint64_t{length};
  }
}

namespace {

// Skips GIF sub-blocks from pos (length bytes until a 0); false when a byte
// cannot be read or the budget is spent.
bool SkipGifSubBlocks(RawByteCursor& cursor, uint64_t& pos, uint64_t& steps) {
  // Every block counts against the caller's shared budget. On success pos is left on the zero
  // terminator, so callers add 1.
  for (;;) {
    if (++steps > kRawWalkBudget) return false;
    const int length = cursor.At(pos);
    if (length < 0) return false;
    if (length == 0) return true;
    pos += static_cast<uint64_t>(length) + 1;
  }
}

}  // namespace

uint64_t WalkGif(RawFileReader& reader) {
  RawByteCursor cursor(reader);
  const uint8_t* h = reader.Peek(0, 13);
  if (!h) return 0;
  uint64_t pos = 13;
  // Bit 7 of the packed byte at 10 marks a global colour table of 3 * 2^(n+1) bytes; n = 7 gives 3
  // << 8 = 768.
  if (h[10] & 0x80) pos += 3ull << ((h[10] & 7) + 1);
  uint64_t steps = 0;
  int b = cursor.At(pos);
  if (b < 0) return 0;
  // 0x2C starts an image descriptor and 0x21 an extension; any other byte (such as the trailer)
  // ends the walk.
  while (b == 0x2C || b == 0x21) {
    while (b == 0x21) {
      // Skips the 0x21 introducer and the label byte.
      pos += 2;
      if (!SkipGifSubBlocks(cursor, pos, steps)) return 0;
      pos += 1;
      b = cursor.At(pos);
      if (b < 0) return 0;
    }
    // The next image descriptor, within 512 bytes.
    bool found = false;
    // Scans up to 513 bytes for the next 0x2C, so stray bytes after an extension are tolerated.
    for (uint64_t i = 0; i <= 512 && !found; ++i) {
      const int c = cursor.At(pos + i);
      if (c < 0) return 0;
      if (c == 0x2C) {
        pos += i;
        found = true;
      }
    }
    if (!found) return 0;
    // Moves past the separator and the four 16-bit position and size fields onto the packed byte.
    pos += 5 + 4;
    const int packed = cursor.At(pos);
    if (packed < 0) return 0;
    pos += 1;
    if (packed & 0x80) pos += 3ull << ((packed & 7) + 1);
    pos += 1;  // the code size
    if (!SkipGifSubBlocks(cursor, pos, steps)) return 0;
    pos += 1;
    b = cursor.At(pos);
    // An unreadable byte here ends the walk with pos on that byte, so the result still counts one
    // byte past the image data.
    if (b < 0) break;
    if (++steps > kRawWalkBudget) return 0;
  }
  // When the loop stops on the 0x3B trailer, the + 1 includes it.
  return pos + 1;
}

uint64_t SizePsd(RawFileReader& reader, uint64_t max) {
  const uint8_t* h = reader.Peek(0, 30);
  // The version at 4 must be 1, and the reserved bytes 6 to 11 must be zero.
  if (!h || ReadBe16(h + 4) != 1) return 0;
  for (int i = 6; i < 12; ++i) {
    if (h[i] != 0) return 0;
  }
  const uint64_t channels = ReadBe16(h + 12);
  const uint64_t height = ReadBe32(h + 14);
  const uint64_t width = ReadBe32(h + 18);
  const uint64_t depth = ReadBe16(h + 22);
  // The u32 at 26 is the length of the section that follows the 30-byte header.
  uint64_t pos = 30 + uint64_t{ReadBe32(h + 26)};
  // Two more sections follow, each prefixed by its own big-endian u32 length.
  for (int section = 0; section < 2; ++section) {
    const uint8_t* p = reader.Peek(pos, 4);
    if (!p) return 0;
    pos += 4 + uint64_t{ReadBe32(p)};
  }
  const uint8_t* p = reader.Peek(pos, 2);
  if (!p) return 0;
  const uint16_t compression = ReadBe16(p);
  pos += 2;
  // Raw data is channels * height * width * depth bits; 3 channels, 100 x 200 pixels at depth 8
  // give 480000 bits, i.e. 60000 bytes after pos.
  if (compression == 0) {
    uint64_t bits = 0;
    // A product that does not fit would wrap into a small bogus size.
    if (!CheckedMul(channels, height, &bits) || !CheckedMul(bits, width, &bits) ||
        !CheckedMul(bits, depth, &bits)) {
      return 0;
    }
    uint64_t size = pos;
    if (!RawAdvance(size, bits / 8)) return 0;
    return size;
  }
  // Only compression 1 is sized, from its table of per-row byte counts; any other value gives no
  // size.
  if (compression != 1) return 0;
  // The compressed length of every row of every channel.
  const uint64_t rows = channels * height;
  uint64_t total = 0;
  RawByteCursor cursor(reader);
  // Each row's count is a big-endian u16. The loop also stops once pos passes max, so a huge row
  // count cannot walk past the size limit.
  for (uint64_t i = 0; i < rows && pos <= max; ++i) {
    const int hi = cursor.At(pos);
    const int lo = cursor.At(pos + 1);
    if (hi < 0 || lo < 0) return 0;
    pos += 2;
    total += static_cast<uint64_t>(hi << 8 | lo);
  }
  return pos + total;
}

namespace {

// Field reader of a TIFF in its byte order.
struct TiffOrder {
  bool big = false;
  uint16_t U16(const uint8_t* p) const { return big ? ReadBe16(p) : ReadLe16(p); }
  uint32_t U32(const uint8_t* p) const { return big ? ReadBe32(p) : ReadLe32(p); }
};

// Bytes per value of a field type; any type not listed counts as 1 byte.
uint32_t TiffTypeSize(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 1;
  }
}

struct TiffArray {
  bool present = false;
  uint16_t type = 0;
  uint32_t count = 0;
  uint32_t value = 0;       // the value itself (count 1) or the array's offset
  const uint8_t* field = nullptr;
};

// Value i of a strip array (SHORT or LONG by its type), through the reader.
bool TiffArrayValue(RawFileReader& reader, const TiffOrder& o, const TiffArray& a, uint64_t i,
                    uint64_t* out) {
  // Type 3 (SHORT) entries are 2 bytes wide; every other type is read as 4.
  const uint32_t width = a.type == 3 ? 2 : 4;
  const uint8_t* p = reader.Peek(uint64_t{a.value} + i * width, static_cast<int32_t>(width));
  if (!p) return false;
  *out = width == 2 ? o.U16(p) : o.U32(p);
  return true;
}

}  // namespace

uint64_t SizeTiff(RawFileReader& reader, uint64_t max) {
  const uint8_t* h = reader.Peek(0, 8);
  if (!h) return 0;
  TiffOrder o;
  // "MM" means big-endian; anything else is read as little-endian, since Recognise already
  // admitted only "MM" or "II".
  o.big = h[0] == 'M';
  const uint64_t first = o.U32(h + 4);
  if (first > max) return 0;
  const uint8_t* c = reader.Peek(first, 2);
  if (!c) return 0;
  const uint32_t count = o.U16(c);
  // More than 512 entries is taken as a false match.
  if (count > 512) return 0;
  // The directory and its out-of-line values belong to the file too: writers
  // often put them after the image data.
  uint64_t end = first + 2 + 12ull * count + 4;
  TiffArray offsets, lengths;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = reader.Peek(first + 2 + 12ull * i, 12);
    if (!e) return 0;
    const uint16_t tag = o.U16(e);
    const uint16_t type = o.U16(e + 2);
    const uint32_t n = o.U32(e + 4);
    const uint64_t bytes = uint64_t{n} * TiffTypeSize(type);
    // Values longer than 4 bytes live at the offset stored in the entry, so the end grows to cover
    // them when they fit within max.
    if (bytes > 4 && uint64_t{o.U32(e + 8)} + bytes <= max) {
      end = std::max(end, uint64_t{o.U32(e + 8)} + bytes);
    }
    // 273 is StripOffsets and 279 is StripByteCounts.
    if (tag != 273 && tag != 279) continue;
    TiffArray& a = tag == 273 ? offsets : lengths;
    a.present = true;
    a.type = type;
    a.count = n;
    // A single SHORT occupies the first two bytes of the value field, read in file order.
    a.value = n == 1 && type == 3 ? o.U16(e + 8) : o.U32(e + 8);
  }
  if (!offsets.present || !lengths.present) return 0;
  // Only strips that have both an offset and a length are used.
  const uint64_t strips = std::min(offsets.count, lengths.count);
  if (strips == 0) return 0;
  // Arrays are read only when they end within the maximal file size.
  for (const TiffArray* a : {&offsets, &lengths}) {
    if (a->count > 1 && uint64_t{a->value} + uint64_t{a->count} * (a->type == 3 ? 2 : 4) > max) return 0;
  }
  // Two passes, each array read in order: the strip with the largest offset
  // (the first of equals), then the byte counts.
  uint64_t largest_offset = 0, largest_index = 0;
  for (uint64_t i = 0; i < strips; ++i) {
    // When count is 1, value holds the number itself rather than an array offset.
    uint64_t off = offsets.value;
    if (offsets.count != 1 && !TiffArrayValue(reader, o, offsets, i, &off)) return 0;
    if (i == 0 || off > largest_offset) {
      largest_offset = off;
      largest_index = i;
    }
  }
  uint64_t its_length = 0, sum = 0;
  for (uint64_t i = 0; i < strips; ++i) {
    uint64_t len = lengths.value;
    if (lengths.count != 1 && !TiffArrayValue(reader, o, lengths, i, &len)) return 0;
    if (i == largest_index) its_length = len;
    sum += len;
  }
  // The result is the largest of three ends. For example, strips at 8 and 108, each 100 bytes
  // long, give 208 from the last strip and 200 from the sum; the directory end can still exceed
  // both.
  return std::max({largest_offset + its_length, sum, end});
}

uint64_t FindCrwTrailer(RawFileReader& reader) {
  // The search covers only the window from 1 MiB up to kLast.
  constexpr uint64_t kFirst = 1'048'576;
  constexpr uint64_t kLast = 31'457'279;
  uint64_t i = kFirst;
  while (i <= kLast) {
    // The next line feed in what is loaded; each one is checked with the 14
    // bytes from it.
    uint64_t available = 0;
    const uint8_t* span = reader.PeekSpan(i, &available);
    if (!span) return 0;
    // Caps the search at the end of the window as well as at what is loaded.
    const uint64_t n = std::min<uint64_t>(available, kLast - i + 1);
    const void* hit = std::memchr(span, 0x0A, static_cast<size_t>(n));
    if (!hit) {
      i += n;
      continue;
    }
    const uint64_t at = i + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - span);
    const uint8_t* t = reader.Peek(at, 14);
    if (!t) return 0;
    // A match needs '0' right after the line feed and a u32 at +10 equal to (at + 14) - 72. For a
    // line feed at 2,000,000, the u32 must be 1,999,942, and the size is 2,000,014.
    if (t[1] == '0' && (at + 14) - uint64_t{ReadLe32(t + 10)} == 72) return at + 14;
    // On a mismatch, the search resumes just past this line feed.
    i = at + 1;
  }
  return 0;
}

// Always returns 1; a walk result of 0 leaves whatever size Recognise set. The other DetermineSize
// methods below follow the same pattern.
int32_t FilePNGAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkPng(reader);
  if (size) info->size = size;
  return 1;
}

int32_t FileGIFAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkGif(reader);
  if (size) info->size = size;
  return 1;
}

int32_t FilePSDAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = SizePsd(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t FileTIFAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = SizeTiff(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t FileCRWAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = FindCrwTrailer(reader);
  if (size) info->size = size;
  return 1;
}

std::span<const AnalyserRow> ImageAnalyserRows() {
  // Each row links a type id and code to the factory function that builds its analyser.
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeBmp}, .code = kTypeBmp, .make = MakeAnalyser<FileBMPAnalyser>},
      {.type_ids = {kTypeCrw}, .code = kTypeCrw, .make = MakeAnalyser<FileCRWAnalyser>},
      {.type_ids = {kTypeEmf}, .code = kTypeEmf, .make = MakeAnalyser<FileEMFAnalyser>},
      {.type_ids = {kTypeEps}, .code = kTypeEps, .make = MakeAnalyser<FileEPSAnalyser>},
      {.type_ids = {kTypeGif}, .code = kTypeGif, .make = MakeAnalyser<FileGIFAnalyser>},
      {.type_ids = {kTypeIco}, .code = kTypeIco, .make = MakeAnalyser<FileICOAnalyser>},
      {.type_ids = {kTypePng}, .code = kTypePng, .make = MakeAnalyser<FilePNGAnalyser>},
      {.type_ids = {kTypePsd}, .code = kTypePsd, .make = MakeAnalyser<FilePSDAnalyser>},
      {.type_ids = {kTypeTif}, .code = kTypeTif, .make = MakeAnalyser<FileTIFAnalyser>},
  };
  return rows;
}

}  // namespace cr
