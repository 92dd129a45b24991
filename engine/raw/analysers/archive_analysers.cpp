#include "engine/raw/analysers/archive_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

namespace cr {

namespace {

constexpr std::string_view kGzip("\x1F\x8B\x08", 3);
constexpr std::string_view kRar("Rar!\x1A\x07\0", 7);
constexpr std::string_view kZip("PK\x03\x04", 4);
constexpr std::string_view k7z("7z\xBC\xAF\x27\x1C", 6);

}  // namespace

FileCABAnalyser::FileCABAnalyser() : IRawFileAnalyser(kTypeCab) { AddSignature(0, "MSCF"); }

bool FileCABAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "MSCF")) return false;
  if (ReadLe32(d + 4) != 0 || ReadLe32(d + 12) != 0 || ReadLe32(d + 20) != 0) return false;
  if (ReadLe16(d + 24) != 0x0103 || ReadLe32(d + 8) == 0) return false;
  info->type_id = kTypeCab;
  info->size = ReadLe32(d + 8);
  return true;
}

FileGZAnalyser::FileGZAnalyser() : IRawFileAnalyser(kTypeGz) { AddSignature(0, kGzip); }

bool FileGZAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kGzip)) return false;
  info->type_id = kTypeGz;  // sized late, by inflating it
  return true;
}

FileRARAnalyser::FileRARAnalyser() : IRawFileAnalyser(kTypeRar) { AddSignature(0, kRar); }

bool FileRARAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kRar)) return false;
  info->type_id = kTypeRar;
  return true;
}

FileTARAnalyser::FileTARAnalyser() : IRawFileAnalyser(kTypeTar) { AddSignature(257, "ustar"); }

bool FileTARAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d + 257, "ustar")) return false;
  info->type_id = kTypeTar;
  return true;
}

FileZIPAnalyser::FileZIPAnalyser() : IRawFileAnalyser(kTypeZip) { AddSignature(0, kZip); }

bool FileZIPAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kZip)) return false;
  info->type_id = kTypeZip;
  return true;
}

File7zAnalyser::File7zAnalyser() : IRawFileAnalyser(kType7z) { AddSignature(0, k7z); }

bool File7zAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, k7z)) return false;
  info->type_id = kType7z;
  return true;
}

// --- walks ----------------------------------------------------------------------

namespace {

// Length of the RAR 4 block at pos, 0 when it is not a valid block; *unread
// is set when its bytes cannot be read.
uint64_t RarBlockLength(RawFileReader& reader, uint64_t pos, bool* unread) {
  *unread = false;
  const uint8_t* b = reader.Peek(pos, 7);
  if (!b) {
    *unread = true;
    return 0;
  }
  const uint8_t type = b[2];
  const uint16_t header = ReadLe16(b + 5);
  if (header <= 6) return 0;
  // The fields a type needs beyond the 7 common bytes.
  int32_t need = 7;
  if (type == 0x74) need = 16;
  else if (type == 0x75) need = 9;
  else if (type == 0x77) need = 14;
  else if (type == 0x78 || type == 0x7A || type == 0x7B) need = 11;
  if (need > 7) {
    b = reader.Peek(pos, need);
    if (!b) {
      *unread = true;
      return 0;
    }
  }
  switch (type) {
    case 0x73: return header >= 10 ? header : 0;
    case 0x74:
      if (ReadLe32(b + 11) < ReadLe32(b + 7) || b[15] >= 5) return 0;
      return uint64_t{header} + ReadLe32(b + 7);
    case 0x75: return uint64_t{header} + ReadLe16(b + 7);
    case 0x76: return header;
    case 0x77: return b[13] == 0 ? uint64_t{header} + ReadLe32(b + 7) : 0;
    case 0x78:
    case 0x7A:
    case 0x7B: return header >= 10 ? uint64_t{header} + ReadLe32(b + 7) : 0;
    default: return 0;
  }
}

constexpr std::string_view kRarEnd("\xC4\x3D\x7B\x00\x40\x07\x00", 7);

// Member size of a tar header: each of the 12 characters at 124 gives its
// decimal digit value (0 for a non-digit), shifted by 30, 27, ..., 0 bits
// for the first eleven and by 29 bits for the twelfth.
uint64_t TarMemberSize(const uint8_t* h) {
  uint64_t size = 0;
  for (int i = 0; i < 12; ++i) {
    const uint8_t c = h[124 + i];
    const uint64_t digit = (c >= '0' && c <= '9') ? uint64_t{c} - '0' : 0;
    const int shift = i < 11 ? 30 - 3 * i : 29;
    size += digit << shift;
  }
  return size;
}

// The header checksum: the octal number at 148 equals the sum of the
// header's bytes with the checksum field counted as spaces.
bool TarChecksumMatches(const uint8_t* h) {
  uint64_t sum = 0;
  for (int i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? 0x20 : h[i];
  uint64_t stored = 0;
  int i = 148;
  while (i < 156 && h[i] == ' ') ++i;
  bool digits = false;
  for (; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i) {
    stored = stored * 8 + static_cast<uint64_t>(h[i] - '0');
    digits = true;
  }
  return digits && stored == sum;
}

bool AllZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Type flags of members that hold no file data: hard and symbolic links,
// devices, folders, FIFOs, contiguous files and the GNU and POSIX extension
// headers.
bool TarNonFileType(uint8_t flag) {
  return (flag >= '1' && flag <= '7') || flag == 'L' || flag == 'K' || flag == 'x' || flag == 'g';
}

// The first data descriptor ("PK" 07 08) from `data` on whose compressed
// size is its distance from `data`, no further than `limit` bytes from the
// file start; returns its offset or UINT64_MAX.
uint64_t FindZipDescriptor(RawFileReader& reader, uint64_t data, uint64_t limit, bool zip64) {
  RawByteCursor cursor(reader);
  for (uint64_t q = data; q <= limit; ++q) {
    const int c = cursor.At(q);
    if (c < 0) return UINT64_MAX;
    if (c != 'P') continue;
    const uint8_t* d = reader.Peek(q, zip64 ? 24 : 16);
    if (!d) return UINT64_MAX;
    if (!RawBytesAre(d, "PK\x07\x08")) continue;
    const uint64_t compressed = zip64 ? ReadLe64(d + 8) : ReadLe32(d + 8);
    if (compressed == q - data) return q;
  }
  return UINT64_MAX;
}

// True when the extra fields of a local header hold a Zip64 field (id 1).
bool ZipHasZip64Field(RawFileReader& reader, uint64_t extra, uint16_t length) {
  uint64_t q = 0;
  while (q + 4 <= length) {
    const uint8_t* f = reader.Peek(extra + q, 4);
    if (!f) return false;
    if (ReadLe16(f) == 1) return true;
    q += 4 + uint64_t{ReadLe16(f + 2)};
  }
  return false;
}

// Length of the ZIP record at pos, 0 when it is not a valid record.
uint64_t ZipRecordLength(RawFileReader& reader, uint64_t pos, uint64_t max) {
  const uint8_t* p = reader.Peek(pos, 4);
  if (!p) return 0;
  if (RawBytesAre(p, "PK\x03\x04")) {
    p = reader.Peek(pos, 30);
    if (!p) return 0;
    const uint16_t flags = ReadLe16(p + 6);
    const uint16_t method = ReadLe16(p + 8);
    const uint32_t compressed = ReadLe32(p + 18);
    const uint16_t name = ReadLe16(p + 26);
    const uint16_t extra = ReadLe16(p + 28);
    if (method > 10 || name > 1040) return 0;
    const uint64_t header = 30 + uint64_t{name} + extra;
    if ((flags & 0x08) == 0) return header + compressed;
    // The sizes follow the data in a data descriptor: the first one whose
    // compressed size is its distance from the data start, within max.
    const bool zip64 = ZipHasZip64Field(reader, pos + 30 + name, extra);
    const uint64_t data = pos + header;
    const uint64_t q = FindZipDescriptor(reader, data, max, zip64);
    if (q == UINT64_MAX) return 0;
    return header + (q - data) + (zip64 ? 24 : 16);
  }
  if (RawBytesAre(p, "PK\x01\x02")) {
    p = reader.Peek(pos, 46);
    if (!p) return 0;
    return 46 + uint64_t{ReadLe16(p + 28)} + ReadLe16(p + 30) + ReadLe16(p + 32);
  }
  if (RawBytesAre(p, "PK\x05\x06")) {
    p = reader.Peek(pos, 22);
    if (!p) return 0;
    return 22 + uint64_t{ReadLe16(p + 20)};
  }
  return 0;
}

}  // namespace

uint64_t WalkZip(RawFileReader& reader, uint64_t max) {
  uint64_t pos = ZipRecordLength(reader, 0, max);
  if (pos == 0) return 0;
  while (pos <= max) {
    const uint64_t length = ZipRecordLength(reader, pos, max);
    if (length == 0 || !RawAdvance(pos, length)) break;
  }
  return pos;
}

uint64_t WalkRar(RawFileReader& reader, uint64_t max) {
  bool unread = false;
  uint64_t pos = 7;
  const uint64_t first = RarBlockLength(reader, pos, &unread);
  if (first == 0) return 0;
  pos += first;
  for (;;) {
    const uint64_t length = RarBlockLength(reader, pos, &unread);
    if (unread) return 0;
    if (length == 0) break;
    if (!RawAdvance(pos, length)) return 0;
    if (pos > max) break;
  }
  const uint8_t* e = reader.Peek(pos, 7);
  if (e && RawBytesAre(e, kRarEnd)) pos += 7;
  return pos;
}

uint64_t WalkTar(RawFileReader& reader, uint64_t max) {
  uint64_t pos = 0;
  for (bool first = true;; first = false) {
    const uint8_t* h = reader.Peek(pos, 512);
    if (!h) return first ? 0 : pos;
    const bool zero_block = AllZero(h, 512);
    if (!zero_block) {
      if (h[0] > 32 && !RawBytesAre(h + 257, "ustar")) return first ? 0 : pos;
      if (!TarChecksumMatches(h)) return first ? 0 : pos;
    }
    const uint8_t flag = h[156];
    const uint64_t size = TarMemberSize(h);
    pos += 512;
    if (size == 0) {
      // The end-of-archive block and empty regular files end the archive;
      // folders, links and extension headers do not.
      if (zero_block || !TarNonFileType(flag)) return pos;
    } else if (!RawAdvance(pos, (size + 511) / 512 * 512)) {
      return 0;
    }
    if (pos > max) return pos;
  }
}

uint64_t Size7z(RawFileReader& reader, uint64_t device_bytes) {
  const uint8_t* h = reader.Peek(0, 32);
  if (!h || h[6] != 0) return 0;
  const uint64_t offset = ReadLe64(h + 12);
  const uint64_t length = ReadLe64(h + 20);
  if (length == 0) return 0;
  uint64_t size = offset;
  if (!RawAdvance(size, length) || !RawAdvance(size, 32)) return 0;  // a wrapped sum is bogus
  return size <= device_bytes ? size : 0;
}

GzipInflation InflateGzipMembers(RawFileReader& reader, uint64_t max) {
  GzipInflation out;
  z_stream z{};
  // 16 + 15: a gzip member; zlib checks the trailer's CRC-32 and length.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return out;
  std::vector<uint8_t> out_buffer(64 * 1024);
  uint64_t pos = 0;  // next input byte
  for (;;) {
    // One member from pos on.
    bool ended = false;
    bool damaged = false;
    while (!ended) {
      if (pos >= max) break;
      uint64_t available = 0;
      const uint8_t* in = reader.PeekSpan(pos, &available);
      if (!in) break;
      available = std::min<uint64_t>({available, max - pos, uint64_t{1} << 20});
      z.next_in = const_cast<Bytef*>(in);
      z.avail_in = static_cast<uInt>(available);
      do {
        z.next_out = out_buffer.data();
        z.avail_out = static_cast<uInt>(out_buffer.size());
        const int rc = inflate(&z, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
          ended = true;
          break;
        }
        if ((rc != Z_OK && rc != Z_BUF_ERROR) || (rc == Z_BUF_ERROR && z.avail_in != 0)) {
          damaged = true;
          break;
        }
      } while (z.avail_in > 0 || z.avail_out == 0);
      pos += available - z.avail_in;
      if (damaged) break;
    }
    if (!ended) {
      if (out.complete == 0) {
        out.damaged = damaged;
        out.valid = damaged ? 0 : pos;
      }
      break;
    }
    out.complete = pos;
    // gzip writes concatenated members back to back.
    const uint8_t* next = reader.Peek(pos, 3);
    if (!next || !RawBytesAre(next, kGzip) || inflateReset(&z) != Z_OK) break;
  }
  inflateEnd(&z);
  return out;
}

int32_t FileZIPAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkZip(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t FileRARAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkRar(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t FileTARAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkTar(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t File7zAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  if (!device) return 1;
  RawFileReader reader(device, info->start_sector);
  uint64_t device_bytes = 0;
  if (!CheckedMul(device->GetSectorCount(), kSectorSize, &device_bytes)) device_bytes = UINT64_MAX;
  const uint64_t size = Size7z(reader, device_bytes);
  if (size) info->size = size;
  return 1;
}

int32_t FileGZAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  const uint64_t max = RawMaxFileSize();
  RawFileReader reader(device, info->start_sector);
  const GzipInflation z = InflateGzipMembers(reader, max);
  if (z.complete != 0) {
    info->size = z.complete;
    return kRawSizeOwnEnd;
  }
  // A stream that breaks before its first trailer is not a gzip file here.
  // One still whole where the data or the maximal size ends keeps what was
  // read; the controller ends it where the next carved file starts.
  if (z.damaged || z.valid == 0) return 1;
  info->size = z.valid;
  return kRawSizeValidToBound;
}

std::span<const AnalyserRow> ArchiveAnalyserRows() {
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeCab}, .code = kTypeCab, .make = MakeAnalyser<FileCABAnalyser>},
      {.type_ids = {kTypeGz}, .code = kTypeGz, .make = MakeAnalyser<FileGZAnalyser>},
      {.type_ids = {kTypeRar}, .code = kTypeRar, .make = MakeAnalyser<FileRARAnalyser>},
      {.type_ids = {kTypeTar}, .code = kTypeTar, .make = MakeAnalyser<FileTARAnalyser>},
      {.type_ids = {kTypeZip}, .code = kTypeZip, .make = MakeAnalyser<FileZIPAnalyser>},
      {.type_ids = {kType7z}, .code = kType7z, .make = MakeAnalyser<File7zAnalyser>},
  };
  return rows;
}

}  // namespace cr
