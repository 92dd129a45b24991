/*
 * Recognises audio and video files by their leading bytes and sizes them in one of three ways. AU
 * and SWF read a length from the header inside Recognise. 3GP, MP4 and ASF size themselves while
 * the scan runs: BeginStreaming asks the controller for the sector that holds the next box or
 * object header. Each SectorArrived then adds that header's length to info->size and asks for the
 * next, with the argument counting the steps. The other formats are sized late, in DetermineSize,
 * by a walk over a RawFileReader; a walk that returns 0 leaves the earlier size in place.
 */
#include "engine/raw/analysers/media_analysers.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

#include <algorithm>

namespace cr {

namespace {

constexpr std::string_view kAsfHeaderGuid(
    "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);
constexpr std::string_view kTheoraId("\x80theora", 7);

// True when any of the given texts sits at p; Recognise and WalkMov use it to test one field
// against a set of names.
bool AnyAt(const uint8_t* p, std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (RawBytesAre(p, t)) return true;
  }
  return false;
}

}  // namespace

// --- ISO media and QuickTime: the brand or first atom at 4 -------------------

File3GPAnalyser::File3GPAnalyser() : CIsoBoxStreamer(kType3gp) {
  for (std::string_view s : {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5"}) AddSignature(4, s);
}

bool File3GPAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  // Bytes 4 to 11 hold the first box's type and major brand; only the three listed brands are
  // taken.
  if (!AnyAt(d + 4, {"ftyp3g2a", "ftyp3gp4", "ftyp3gp5"})) return false;
  info->type_id = kType3gp;
  return true;
}

FileMP4Analyser::FileMP4Analyser() : CIsoBoxStreamer(kTypeMp4) {
  for (std::string_view s : {"ftypisom", "ftypmp42", "ftypM4V "}) AddSignature(4, s);
}

bool FileMP4Analyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!AnyAt(d + 4, {"ftypisom", "ftypmp42", "ftypM4V "})) return false;
  info->type_id = kTypeMp4;
  return true;
}

FileMOVAnalyser::FileMOVAnalyser() : IRawFileAnalyser(kTypeMov) {
  for (std::string_view s : {"moov", "mdat", "ftypqt"}) AddSignature(4, s);
}

bool FileMOVAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  // The file may start directly with a moov or mdat atom, or with an ftyp box whose brand begins
  // with qt; only the first six bytes of that form are compared.
  if (!AnyAt(d + 4, {"moov", "mdat", "ftypqt"})) return false;
  info->type_id = kTypeMov;
  return true;
}

FileASFAnalyser::FileASFAnalyser() : IRawFileAnalyser(kTypeAsf) { AddSignature(0, kAsfHeaderGuid); }

bool FileASFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, kAsfHeaderGuid)) return false;
  info->type_id = kTypeAsf;
  return true;
}

// --- header sizes ------------------------------------------------------------

FileAUAnalyser::FileAUAnalyser() : IRawFileAnalyser(kTypeAu) { AddSignature(0, ".snd"); }

bool FileAUAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, ".snd")) return false;
  const uint32_t offset = ReadBe32(d + 4);
  const uint32_t bytes = ReadBe32(d + 8);
  // The data offset at 4 must be at least 24, and an all-ones byte count is refused. Otherwise the
  // size is offset plus data bytes, e.g. 24 + 80000 = 80024.
  if (offset <= 23 || bytes == 0xFFFFFFFFu) return false;
  info->type_id = kTypeAu;
  info->size = static_cast<uint64_t>(offset) + bytes;
  return true;
}

FileSWFAnalyser::FileSWFAnalyser() : IRawFileAnalyser(kTypeSwf) {
  AddSignature(0, "FWS");
  AddSignature(0, "CWS");
}

bool FileSWFAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "FWS") && !RawBytesAre(d, "CWS")) return false;
  info->type_id = kTypeSwf;
  // Both forms are sized from the little-endian 32-bit field at offset 4.
  info->size = ReadLe32(d + 4);
  return true;
}

// --- sized by walks ----------------------------------------------------------

FileMIDAnalyser::FileMIDAnalyser() : IRawFileAnalyser(kTypeMid) {
  AddSignature(0, std::string_view("MThd\0\0\0\x06", 8));
}

bool FileMIDAnalyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("MThd\0\0\0\x06", 8))) return false;
  // The format word at 8 must be 0, 1 or 2, and the track count at 10 must be non-zero.
  if (ReadBe16(d + 8) > 2 || ReadBe16(d + 10) == 0) return false;
  info->type_id = kTypeMid;
  return true;
}

FileMP3Analyser::FileMP3Analyser() : IRawFileAnalyser(kTypeMp3) { AddSignature(0, "ID3"); }

bool FileMP3Analyser::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "ID3")) return false;
  info->type_id = kTypeMp3;
  return true;
}

FileAnalyser_flv::FileAnalyser_flv() : IRawFileAnalyser(kTypeFlv) {
  AddSignature(0, std::string_view("FLV\x01", 4));
}

bool FileAnalyser_flv::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("FLV\x01", 4))) return false;
  // Only flag bits 0x01 and 0x04 may be set in byte 4, and the header length at 5 must exceed 8.
  if ((d[4] & ~0x05) != 0 || ReadBe32(d + 5) <= 8) return false;
  info->type_id = kTypeFlv;
  return true;
}

// The type depends on where the Theora identification bytes sit. At 28, just after a 27-byte page
// header and a one-entry segment table, the type is Ogm; at 120 it is Ogv; otherwise it is plain
// Ogg.
int32_t OggStreamType(const uint8_t* d) {
  if (RawBytesAre(d + 28, kTheoraId)) return kTypeOgm;
  if (RawBytesAre(d + 120, kTheoraId)) return kTypeOgv;
  return kTypeOgg;
}

FileAnalyser_ogg::FileAnalyser_ogg() : IRawFileAnalyser(kTypeOgg) {
  AddSignature(0, std::string_view("OggS\0", 5));
}

bool FileAnalyser_ogg::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, std::string_view("OggS\0", 5))) return false;
  if ((d[5] & 0x02) == 0) return false;  // not the beginning of a stream
  info->type_id = OggStreamType(d);
  return true;
}

FileAnalyser_mkv::FileAnalyser_mkv() : IRawFileAnalyser(kTypeMkv) {
  AddSignature(0, "\x1A\x45\xDF\xA3");
}

bool FileAnalyser_mkv::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "\x1A\x45\xDF\xA3")) return false;
  info->type_id = kTypeMkv;
  return true;
}

FileAnalyser_mlv::FileAnalyser_mlv() : IRawFileAnalyser(kTypeMlv) { AddSignature(0, "MLVI"); }

bool FileAnalyser_mlv::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (!RawBytesAre(d, "MLVI")) return false;
  // The length at 4 must be at least 52, and the number at 24 must be below the count at 26,
  // unless both are zero.
  if (ReadLe32(d + 4) < 52) return false;
  const uint16_t number = ReadLe16(d + 24);
  const uint16_t count = ReadLe16(d + 26);
  if (!(number < count || (number == 0 && count == 0))) return false;
  info->type_id = kTypeMlv;
  return true;
}

// --- streaming walks ----------------------------------------------------------------

namespace {

// Asks for the sector of the file that holds byte `offset`, with the one after
// it when fewer than `need` bytes of it remain from there.
void RequestFileBytes(CRAWSearchController* controller, IRawFileAnalyser* analyser,
                      CRawFileInfo* info, uint64_t offset, uint64_t need, int32_t argument) {
  // Example: byte 1000 with need 4 lies in sector start + 1. At 488 bytes in, 24 bytes remain, so
  // one sector is asked for; byte 510 would leave 2 and ask for two. An overflowing sector number
  // asks for nothing, which ends the walk.
  uint64_t sector = info->start_sector;
  if (!RawAdvance(sector, offset / kSectorSize)) return;
  RawSectorRequest r;
  r.sector = sector;
  r.count = kSectorSize - offset % kSectorSize < need ? 2 : 1;
  r.analyser = analyser;
  r.info = info;
  r.argument = argument;
  RequestSectors(controller, r);
}

// The delivered data holds the file's byte `offset` at offset % 512.
bool DeliveredHolds(const CRawFileInfo* info, uint64_t sector, uint64_t offset) {
  // Gives false for a sector before the file's start or for any sector other than the one holding
  // that byte.
  return sector >= info->start_sector && sector - info->start_sector == offset / kSectorSize;
}

constexpr std::string_view kAsfDataGuid(
    "\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16);

}  // namespace

int32_t CIsoBoxStreamer::BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                                        CRAWSearchController* controller) {
  const uint32_t d = ReadBe32(data);
  // A first box length of 0 or all ones gives no size. Otherwise the size becomes that box's end,
  // even past the file limit; only within the limit is the next header requested, as step 1.
  if (d == 0 || d == 0xFFFFFFFFu) return 1;
  if (d <= RawMaxFileSize()) RequestFileBytes(controller, this, info, d, 4, 1);
  info->size = d;
  return 1;
}

void CIsoBoxStreamer::SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector,
                                    int32_t, int32_t argument,
                                    CRAWSearchController* controller) {
  // Past kMaxBoxes steps, or once the size passes the file limit, the walk stops with the size it
  // has.
  if (argument > kMaxBoxes || info->size > RawMaxFileSize()) return;
  if (!DeliveredHolds(info, sector, info->size)) return;
  // The box header; its last bytes may lie in the sector the controller
  // keeps readable behind the delivered ones.
  const uint8_t* box = data + info->size % kSectorSize;
  const uint32_t length = ReadBe32(box);
  if (length == 0 || length == 0xFFFFFFFFu) return;
  // Only these five box types extend the file. Any other type ends the file where the last
  // accepted box ended.
  if (!RawBytesAre(box + 4, "mdat") && !RawBytesAre(box + 4, "moov") &&
      !RawBytesAre(box + 4, "free") && !RawBytesAre(box + 4, "moof") &&
      !RawBytesAre(box + 4, "mfra")) {
    return;
  }
  uint64_t size = info->size;
  // An overflowing end stops the walk. Otherwise, e.g., a moov of 0x2000 bytes at 32 moves the
  // size to 8224 and asks for the header there.
  if (!RawAdvance(size, length)) return;
  info->size = size;
  if (size <= RawMaxFileSize()) RequestFileBytes(controller, this, info, size, 4, argument + 1);
}

int32_t FileASFAnalyser::BeginStreaming(CRawFileInfo* info, const uint8_t* data,
                                        CRAWSearchController* controller) {
  // The header object's length at offset 16, capped at kMaxObject, becomes the offset of the next
  // object; its header is requested as step 1.
  const uint64_t s = std::min<uint64_t>(ReadLe64(data + 16), kMaxObject);
  if (s < RawMaxFileSize()) RequestFileBytes(controller, this, info, s, 16, 1);
  info->size = s;
  return 1;
}

void FileASFAnalyser::SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector,
                                    int32_t, int32_t argument, CRAWSearchController* controller) {
  if (!DeliveredHolds(info, sector, info->size)) return;
  const uint8_t* object = data + info->size % kSectorSize;
  // Step 1 must find the data object's GUID. Step 2 takes whatever object follows the data object,
  // without checking its GUID.
  if (argument == 0 && !RawBytesAre(object, kAsfHeaderGuid)) return;
  if (argument == 1 && !RawBytesAre(object, kAsfDataGuid)) return;
  const uint64_t length = ReadLe64(object + 16);
  // A length of 4 GiB or more, or one beyond kMaxObject, leaves the size at this object's start.
  if ((length >> 32) != 0 || length > kMaxObject) return;
  const uint64_t e = info->size + length;
  // Only step 1 asks for another object. The size therefore ends at the header, then the data
  // object, then at most one more object.
  if (e < RawMaxFileSize() && argument < 2) {
    RequestFileBytes(controller, this, info, e, 16, argument + 1);
  }
  info->size = e;
}

// --- late walks ---------------------------------------------------------------------

uint64_t WalkMov(RawFileReader& reader) {
  // Atoms are walked from offset 0 while each has a listed type and a size from 8 up to below
  // 2^31. The size is the end of the last good atom: ftyp 20, moov 4000, mdat 100000 and then
  // zeros give 104020. An exhausted step budget gives 0.
  uint64_t pos = 0;
  for (uint64_t steps = 0;; ++steps) {
    if (steps >= kRawWalkBudget) return 0;
    const uint8_t* p = reader.Peek(pos, 8);
    if (!p) break;
    uint64_t size = ReadBe32(p);
    // A size of 1 means a 64-bit size follows at 8; the same bounds then apply to its low half.
    if (size == 1) {
      p = reader.Peek(pos, 16);
      if (!p) break;
      size = ReadBe32(p + 12);  // the low half of the 64-bit size
    }
    if (size < 8 || size >= (uint64_t{1} << 31)) break;
    if (!AnyAt(p + 4, {"free", "skip", "mdat", "pnot", "moov", "wide", "ftyp"})) break;
    pos += size;
  }
  return pos;
}

uint64_t WalkOgg(RawFileReader& reader) {
  constexpr uint64_t kMinBytes = 3072;
  // Pages are chained from offset 0 while each starts with the capture pattern and version 0. A
  // page's length is its 27-byte header, its segment table and the sum of its lacing values:
  // segments of 255, 255 and 40 give 27 + 3 + 550 = 580.
  uint64_t pos = 0;
  for (uint64_t steps = 0;; ++steps) {
    if (steps >= kRawWalkBudget) return 0;
    const uint8_t* p = reader.Peek(pos, 27);
    if (!p || !RawBytesAre(p, std::string_view("OggS\0", 5))) break;
    const uint32_t segments = p[26];
    const uint8_t* table = reader.Peek(pos + 27, static_cast<int32_t>(segments));
    if (segments > 0 && !table) break;
    uint64_t length = 27 + uint64_t{segments};
    for (uint32_t i = 0; i < segments; ++i) length += table[i];
    pos += length;  // at most 65,307: never above the page limit
  }
  // Streams shorter than 3072 bytes give 0.
  return pos >= kMinBytes ? pos : 0;
}

uint64_t WalkFlv(RawFileReader& reader) {
  const uint8_t* h = reader.Peek(0, 9);
  if (!h) return 0;
  // The walk starts at the header length stored at offset 5. It tracks the last tag's data size so
  // it can check each back-pointer.
  uint64_t pos = ReadBe32(h + 5);
  uint64_t last = 0;
  for (uint64_t steps = 0; steps < kRawWalkBudget; ++steps) {
    const uint8_t* p = reader.Peek(pos, 15);
    if (!p) return 0;
    const uint32_t previous = ReadBe32(p);
    // Each back-pointer must be 0 or the previous tag's data size plus its 11-byte header. A
    // mismatch, like a failed read, gives 0.
    if (previous != 0 && previous != last + 11 && ReadBe16(p) != last + 11) return 0;
    const uint8_t type = p[4];
    const uint32_t data = ReadBe24(p + 5);
    // A tag type above 63, empty data or a non-zero stream id ends the file, and the size includes
    // that final 4-byte back-pointer. With header length 9 and one tag of 100 data bytes, the end
    // is 9 + 115 + 4 = 128.
    if (type > 63 || data == 0 || p[12] != 0 || p[13] != 0 || p[14] != 0) return pos + 4;
    last = data;
    pos += 15 + uint64_t{data};
  }
  return 0;
}

namespace {

// An EBML variable-length integer at `at` inside the first 512 bytes:
// *length gets its byte count; false when it is invalid or runs past them.
bool ReadVint(const uint8_t* d, uint64_t at, uint64_t* value, uint32_t* length,
              bool* all_ones = nullptr) {
  // The leading zero bits of the first byte give the length: 0x81 is one byte of value 1, and 0x40
  // 0x02 is two bytes of value 2. all_ones reports that every value bit is set. A zero first byte
  // is refused.
  if (at >= 512 || d[at] == 0) return false;
  const uint8_t first = d[at];
  uint32_t n = 1;
  while (!(first & (0x80 >> (n - 1)))) ++n;
  if (at + n > 512) return false;
  uint64_t v = first & (0xFF >> n);
  bool ones = v == (0xFFu >> n);
  for (uint32_t i = 1; i < n; ++i) {
    v = v << 8 | d[at + i];
    ones = ones && d[at + i] == 0xFF;
  }
  *value = v;
  *length = n;
  if (all_ones) *all_ones = ones;
  return true;
}

}  // namespace

// Reads the EBML header size at 4, steps over that content to the Segment element, and returns
// where the Segment ends. Example: size byte 0xA3 gives 35 bytes from offset 5, so the Segment ID
// sits at 40; an 8-byte size field then puts its content at 52, and the result is 52 plus the
// Segment size. All of this must lie in the first 512 bytes.
uint64_t SizeMatroska(RawFileReader& reader, int32_t* type) {
  const uint8_t* d = reader.Peek(0, 512);
  if (!d) return 0;
  uint64_t h = 0;
  uint32_t n = 0;
  if (!ReadVint(d, 4, &h, &n)) return 0;
  const uint64_t c = 4 + uint64_t{n};
  if (h > 512 || c + h + 4 > 512) return 0;
  const uint64_t segment = c + h;
  if (!RawBytesAre(d + segment, "\x18\x53\x80\x67")) return 0;
  uint64_t s = 0;
  bool unknown = false;
  if (!ReadVint(d, segment + 4, &s, &n, &unknown)) return 0;
  // An all-ones Segment size is kept as 0, which gives no size below.
  if (unknown) s = 0;
  const uint64_t content = segment + 4 + n;
  // The document type inside the header content.
  bool found = false;
  // The DocType element, ID 0x42 0x82, is searched byte by byte in the header content. Its text
  // picks Matroska, WebM or generic EBML.
  for (uint64_t q = c; q + 1 < c + h; ++q) {
    if (d[q] != 0x42 || d[q + 1] != 0x82) continue;
    uint64_t length = 0;
    uint32_t m = 0;
    if (!ReadVint(d, q + 2, &length, &m) || q + 2 + m + length > 512) return 0;
    const std::string_view name(reinterpret_cast<const char*>(d + q + 2 + m), length);
    *type = name == "matroska" ? kTypeMkv : name == "webm" ? kTypeWebm : kTypeEbml;
    found = true;
    break;
  }
  // Without a DocType or a known Segment size the result is 0, as it is for an overflowing sum.
  if (!found || s == 0) return 0;
  uint64_t size = content;
  if (!RawAdvance(size, s)) return 0;
  return size;
}

uint64_t WalkMlv(RawFileReader& reader) {
  // Blocks are chained from offset 0; each needs four alphanumeric characters and a length at 4 of
  // at least 16. The first block that fails ends the file at its offset. A failed read or an
  // exhausted step budget gives 0.
  uint64_t pos = 0;
  for (uint64_t steps = 0; steps < kRawWalkBudget; ++steps) {
    const uint8_t* p = reader.Peek(pos, 8);
    if (!p) return 0;
    bool valid = ReadLe32(p + 4) >= 16;
    for (int i = 0; i < 4 && valid; ++i) {
      const uint8_t c = p[i];
      valid = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    }
    if (!valid) return pos;
    pos += ReadLe32(p + 4);
  }
  return 0;
}

uint64_t WalkMidi(RawFileReader& reader, uint64_t max) {
  // Track chunks start after the 14-byte header chunk. Each adds 8 bytes plus its data, so tracks
  // of 100 and 50 bytes end at 14 + 108 + 58 = 180. The walk stops at a non-MTrk chunk, at a
  // failed read, or once past max.
  uint64_t pos = 14;
  while (pos <= max) {
    const uint8_t* p = reader.Peek(pos, 8);
    if (!p || !RawBytesAre(p, "MTrk")) break;
    if (!RawAdvance(pos, 8 + uint64_t{ReadBe32(p + 4)})) return 0;
  }
  return pos;
}

namespace {

// Bit rates in kbit/s by index 1-14, for MPEG-1 layers I, II, III and the
// MPEG-2 (and 2.5) layers I, II, III, as the walk uses them.
constexpr uint16_t kMp3Bitrates[14][6] = {
    {32, 32, 32, 32, 32, 8},         {64, 48, 40, 64, 48, 16},
    {96, 56, 48, 96, 56, 24},        {128, 64, 56, 128, 64, 32},
    {160, 80, 64, 160, 80, 40},      {192, 96, 80, 192, 96, 80},
    {224, 112, 96, 224, 112, 56},    {256, 128, 112, 256, 128, 64},
    {288, 160, 128, 288, 160, 128},  {320, 192, 160, 320, 192, 160},
    {352, 224, 192, 352, 224, 112},  {384, 256, 224, 384, 256, 128},
    {416, 320, 256, 416, 320, 256},  {448, 384, 320, 448, 384, 320}};

}  // namespace

// The word needs the 11-bit frame sync, a version other than 1, a layer other than 0, a bit-rate
// index from 1 to 14, and a sample-rate index other than 3.
bool IsMp3FrameHeader(uint32_t h) {
  if ((h & 0xFFE00000u) != 0xFFE00000u) return false;
  if (((h >> 19) & 3) == 1 || ((h >> 17) & 3) == 0) return false;
  const uint32_t bitrate = (h >> 12) & 15;
  return bitrate != 0 && bitrate != 15 && ((h >> 10) & 3) != 3;
}

uint64_t Mp3FrameLength(uint32_t h) {
  if (h == 0xFFF37054u || h == 0xFFF37074u) return 182;
  if (h == 0xFFF3A060u) return 313;
  if (h == 0xFFF3A260u) return 314;
  static constexpr uint32_t kRates[3][3] = {
      {44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};
  const uint32_t version = (h >> 19) & 3;  // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
  const uint32_t layer = (h >> 17) & 3;    // 3 layer I, 2 layer II, 1 layer III
  const int v = version == 3 ? 0 : version == 2 ? 1 : 2;
  const uint32_t rate = kRates[v][(h >> 10) & 3];
  const int column = (v == 0 ? 0 : 3) + static_cast<int>(3 - layer);
  const uint32_t bitrate = kMp3Bitrates[((h >> 12) & 15) - 1][column];
  // Example: MPEG-1 layer III, index 9 and 44100 Hz give 128 × 144000 / 44100 = 417. The padding
  // bit 9 adds 1, unless the bit rate is 40.
  uint64_t length = uint64_t{bitrate} * 144000 / rate;
  if (bitrate != 40) length += (h >> 9) & 1;
  return length;
}

uint64_t WalkMp3(RawFileReader& reader, uint64_t max) {
  const uint8_t* tag = reader.Peek(0, 10);
  // Only a tag with version byte 3 and revision 0 is walked. Its size is four 7-bit bytes, so a
  // byte with the top bit set gives 0, and 0x00 0x00 0x02 0x01 gives 257.
  if (!tag || tag[3] != 3 || tag[4] != 0) return 0;
  uint64_t tag_size = 0;
  for (int i = 6; i < 10; ++i) {
    if (tag[i] & 0x80) return 0;
    tag_size = tag_size << 7 | tag[i];
  }
  uint64_t pos = tag_size + 10;
  // Up to 512 zero bytes after the tag are skipped before the first frame header is read.
  for (int i = 0; i < 512; ++i) {
    const uint8_t* b = reader.Peek(pos, 1);
    if (!b) return 0;
    if (*b != 0) break;
    ++pos;
  }
  const uint8_t* p = reader.Peek(pos, 4);
  if (!p) return 0;
  uint32_t h = ReadBe32(p);
  uint64_t end = pos;  // end of the last whole frame
  while (IsMp3FrameHeader(h)) {
    pos += Mp3FrameLength(h);
    end = pos;
    if (pos > max) break;
    p = reader.Peek(pos, 4);
    if (!p) return 0;
    h = ReadBe32(p);
    if (!IsMp3FrameHeader(h)) {
      // One byte of resynchronisation; it belongs to the file only when a
      // frame follows it.
      p = reader.Peek(pos + 1, 4);
      if (!p) return 0;
      const uint32_t after = ReadBe32(p);
      if (!IsMp3FrameHeader(after)) break;
      ++pos;
      h = after;
    }
  }
  // A version 1 tag of 128 bytes directly after the last frame.
  const uint8_t* trailer = reader.Peek(end, 128);
  if (trailer && RawBytesAre(trailer, "TAG")) end += 128;
  return end;
}

// Each DetermineSize here reads from the start sector, keeps info->size when its walk gives 0, and
// returns 1.
int32_t FileMOVAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkMov(reader);
  if (size) info->size = size;
  return 1;
}

int32_t FileMIDAnalyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkMidi(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t FileMP3Analyser::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkMp3(reader, RawMaxFileSize());
  if (size) info->size = size;
  return 1;
}

int32_t FileAnalyser_flv::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkFlv(reader);
  if (size) info->size = size;
  return 1;
}

int32_t FileAnalyser_ogg::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkOgg(reader);
  if (size) info->size = size;
  return 1;
}

int32_t FileAnalyser_mkv::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  // The walk may change the type to WebM or generic EBML; the new type is stored only together
  // with a size.
  int32_t type = info->type_id;
  const uint64_t size = SizeMatroska(reader, &type);
  if (size == 0) return 1;
  info->type_id = type;
  info->size = size;
  return 1;
}

int32_t FileAnalyser_mlv::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  RawFileReader reader(device, info->start_sector);
  const uint64_t size = WalkMlv(reader);
  if (size) info->size = size;
  return 1;
}

// Audio and video; the Ogg and Matroska analysers each take every id of their family.
std::span<const AnalyserRow> MediaAnalyserRows() {
  // The three rows marked streams are the analysers with BeginStreaming and SectorArrived; each
  // row's code is its first type id.
  static const AnalyserRow rows[] = {
      {.type_ids = {kType3gp},
       .code = kType3gp,
       .streams = true,
       .make = MakeAnalyser<File3GPAnalyser>},
      {.type_ids = {kTypeMp4},
       .code = kTypeMp4,
       .streams = true,
       .make = MakeAnalyser<FileMP4Analyser>},
      {.type_ids = {kTypeMov}, .code = kTypeMov, .make = MakeAnalyser<FileMOVAnalyser>},
      {.type_ids = {kTypeAsf},
       .code = kTypeAsf,
       .streams = true,
       .make = MakeAnalyser<FileASFAnalyser>},
      {.type_ids = {kTypeAu}, .code = kTypeAu, .make = MakeAnalyser<FileAUAnalyser>},
      {.type_ids = {kTypeMid}, .code = kTypeMid, .make = MakeAnalyser<FileMIDAnalyser>},
      {.type_ids = {kTypeMp3}, .code = kTypeMp3, .make = MakeAnalyser<FileMP3Analyser>},
      {.type_ids = {kTypeSwf}, .code = kTypeSwf, .make = MakeAnalyser<FileSWFAnalyser>},
      {.type_ids = {kTypeFlv}, .code = kTypeFlv, .make = MakeAnalyser<FileAnalyser_flv>},
      {.type_ids = {kTypeOgg, kTypeOgm, kTypeOgv},
       .code = kTypeOgg,
       .covers_row = true,
       .make = MakeAnalyser<FileAnalyser_ogg>},
      {.type_ids = {kTypeMkv, kTypeWebm, kTypeEbml},
       .code = kTypeMkv,
       .covers_row = true,
       .make = MakeAnalyser<FileAnalyser_mkv>},
      {.type_ids = {kTypeMlv}, .code = kTypeMlv, .make = MakeAnalyser<FileAnalyser_mlv>},
  };
  return rows;
}

}  // namespace cr
