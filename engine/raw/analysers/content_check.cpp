/*
 * Judges whether a carved file of a given size holds together by its own format. JPEG, PNG, ZIP
 * and PDF are picked by their signatures in the first 8 bytes; other types are judged by rerunning
 * a walking analyser from the registry. Each check answers kHolds or kBroken, or kUnchecked when
 * the format is not covered or cannot be judged (files under 8 bytes, an unreadable first sector,
 * a ZIP64 archive). Inside the JPEG, PNG, ZIP and PDF checks, a read that fails counts as broken.
 */
#include "engine/raw/analysers/content_check.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/analysers/analyser_util.h"
#include "engine/raw/analysers/jpeg_analyser.h"
#include "workflow/scan/raw_file_info.h"

namespace cr {
namespace {

// Most chunks, central-directory records or bytes a check walks.
constexpr uint64_t kMaxRecords = 1u << 20;

ContentCheck Verdict(bool holds) { return holds ? ContentCheck::kHolds : ContentCheck::kBroken; }

// Copies in pieces of at most 512 bytes; on the first unreadable piece it returns false, with out
// holding only the pieces before it.
bool ReadBytes(RawFileReader& reader, uint64_t offset, uint64_t length, std::vector<uint8_t>* out) {
  out->clear();
  while (length > 0) {
    const int32_t n = static_cast<int32_t>(std::min<uint64_t>(length, 512));
    const uint8_t* p = reader.Peek(offset, n);
    if (!p) return false;
    out->insert(out->end(), p, p + n);
    offset += uint64_t(n);
    length -= uint64_t(n);
  }
  return true;
}

ContentCheck CheckJpeg(RawFileReader& reader, uint64_t size) {
  const JpegMeasurement m = FileJPGAnalyser::VerifyJpegFile(reader, size);
  // Holds only when the JPEG walk completes and ends exactly at the given size, so trailing bytes
  // break it.
  return Verdict(m.complete && m.size == size);
}

ContentCheck CheckPng(RawFileReader& reader, uint64_t size) {
  uint64_t pos = 8;
  for (uint64_t n = 0; n < kMaxRecords; ++n) {
    // Each chunk needs 12 bytes beyond its data: length, type and CRC.
    if (pos + 12 > size) return ContentCheck::kBroken;
    const uint8_t* h = reader.Peek(pos, 8);
    if (!h) return ContentCheck::kBroken;
    const uint64_t length = ReadBe32(h);
    const bool end = RawBytesAre(h + 4, "IEND");
    // Testing length > size first keeps pos + 12 + length from wrapping for a huge stored length.
    if (length > size || pos + 12 + length > size) return ContentCheck::kBroken;
    // The checksum covers the type and the data.
    uLong crc = crc32(0L, Z_NULL, 0);
    uint64_t at = pos + 4;
    uint64_t left = length + 4;
    while (left > 0) {
      uint64_t available = 0;
      const uint8_t* s = reader.PeekSpan(at, &available);
      if (!s) return ContentCheck::kBroken;
      const uint64_t take = std::min<uint64_t>({available, left, 1u << 20});
      crc = crc32(crc, s, static_cast<uInt>(take));
      at += take;
      left -= take;
    }
    const uint8_t* stored = reader.Peek(at, 4);
    if (!stored || ReadBe32(stored) != static_cast<uint32_t>(crc)) return ContentCheck::kBroken;
    pos = at + 4;
    // The file must end right after the IEND chunk's CRC; a walk of kMaxRecords chunks without
    // IEND is broken.
    if (end) return Verdict(pos == size);
  }
  return ContentCheck::kBroken;
}

ContentCheck CheckZip(RawFileReader& reader, uint64_t size) {
  if (size < 22) return ContentCheck::kBroken;
  // The end-of-central-directory record: its comment must end the file.
  const uint64_t tail_length = std::min<uint64_t>(size, 22 + 65535);
  std::vector<uint8_t> tail;
  if (!ReadBytes(reader, size - tail_length, tail_length, &tail)) return ContentCheck::kBroken;
  uint64_t eocd = UINT64_MAX;
  // Scans backwards from the last place a 22-byte record fits, taking the last signature whose
  // comment ends exactly at the file end. Example: tail_length 100 starts i at 78.
  for (uint64_t i = tail_length - 22 + 1; i-- > 0;) {
    const uint8_t* e = tail.data() + i;
    if (e[0] == 'P' && e[1] == 'K' && e[2] == 5 && e[3] == 6 &&
        i + 22 + ReadLe16(e + 20) == tail_length) {
      eocd = size - tail_length + i;
      break;
    }
  }
  if (eocd == UINT64_MAX) return ContentCheck::kBroken;
  const uint8_t* e = tail.data() + (eocd - (size - tail_length));
  const uint64_t entries = ReadLe16(e + 10);
  const uint64_t cd_size = ReadLe32(e + 12);
  const uint64_t cd_offset = ReadLe32(e + 16);
  // All-ones values mean the real ones are kept in ZIP64 records, which this check does not read.
  if (cd_offset == 0xFFFFFFFFu || cd_size == 0xFFFFFFFFu || entries == 0xFFFF) {
    return ContentCheck::kUnchecked;  // a ZIP64 archive
  }
  // The central directory must end exactly where the end record starts.
  if (cd_offset + cd_size != eocd) return ContentCheck::kBroken;
  uint64_t c = cd_offset;
  for (uint64_t i = 0; i < entries; ++i) {
    const uint8_t* h = reader.Peek(c, 46);
    if (!h || !RawBytesAre(h, std::string_view("PK\1\2", 4))) return ContentCheck::kBroken;
    const uint64_t name_length = ReadLe16(h + 28);
    const uint64_t record = 46 + name_length + ReadLe16(h + 30) + ReadLe16(h + 32);
    const uint64_t local = ReadLe32(h + 42);
    std::vector<uint8_t> name;
    if (!ReadBytes(reader, c + 46, name_length, &name)) return ContentCheck::kBroken;
    // Each local header and its name must lie before the central directory, and its name must
    // match the central record's byte for byte.
    if (local + 30 + name_length > cd_offset) return ContentCheck::kBroken;
    const uint8_t* l = reader.Peek(local, 30);
    if (!l || !RawBytesAre(l, std::string_view("PK\3\4", 4)) || ReadLe16(l + 26) != name_length) {
      return ContentCheck::kBroken;
    }
    std::vector<uint8_t> local_name;
    if (!ReadBytes(reader, local + 30, name_length, &local_name) || local_name != name) {
      return ContentCheck::kBroken;
    }
    c += record;
    if (c > eocd) return ContentCheck::kBroken;
  }
  // After the last record, the walk must land exactly on the end record.
  return Verdict(c == eocd);
}

ContentCheck CheckPdf(RawFileReader& reader, uint64_t size) {
  const uint64_t tail_length = std::min<uint64_t>(size, 2048);
  std::vector<uint8_t> tail;
  if (!ReadBytes(reader, size - tail_length, tail_length, &tail)) return ContentCheck::kBroken;
  std::string text(tail.begin(), tail.end());
  size_t end = text.size();
  // Trailing whitespace and zero bytes after %%EOF are allowed.
  while (end > 0 && (text[end - 1] == '\r' || text[end - 1] == '\n' || text[end - 1] == ' ' ||
                     text[end - 1] == '\t' || text[end - 1] == '\0')) {
    --end;
  }
  if (end < 5 || text.compare(end - 5, 5, "%%EOF") != 0) return ContentCheck::kBroken;
  const size_t sx = text.rfind("startxref", end - 5);
  // A tail without startxref still holds once it ends in %%EOF.
  if (sx == std::string::npos) return ContentCheck::kHolds;
  size_t p = sx + 9;
  while (p < end && (text[p] == '\r' || text[p] == '\n' || text[p] == ' ')) ++p;
  uint64_t offset = 0;
  size_t digits = 0;
  // At most 15 digits keep the offset below 10^15, so it cannot overflow.
  while (p < end && text[p] >= '0' && text[p] <= '9' && digits < 15) {
    offset = offset * 10 + uint64_t(text[p] - '0');
    ++p;
    ++digits;
  }
  if (digits == 0 || offset >= size) return ContentCheck::kBroken;
  // A cross-reference table, or a cross-reference stream object ("n g obj").
  std::vector<uint8_t> at;
  if (!ReadBytes(reader, offset, std::min<uint64_t>(32, size - offset), &at)) {
    return ContentCheck::kBroken;
  }
  std::string head(at.begin(), at.end());
  if (head.compare(0, 4, "xref") == 0) return ContentCheck::kHolds;
  size_t q = 0;
  auto number = [&head, &q]() {
    const size_t from = q;
    while (q < head.size() && head[q] >= '0' && head[q] <= '9') ++q;
    return q > from;
  };
  auto blanks = [&head, &q]() {
    const size_t from = q;
    while (q < head.size() && (head[q] == ' ' || head[q] == '\r' || head[q] == '\n')) ++q;
    return q > from;
  };
  // Example: "12 0 obj" holds; "xref" was accepted above, and anything else at the offset is
  // broken.
  const bool object = number() && blanks() && number() && blanks() && head.compare(q, 3, "obj") == 0;
  return Verdict(object);
}

// Types whose carving analyser walks the file's own structure to its end and
// lands exactly on the end of real files: GIF blocks, MIDI chunks, Access
// pages, QuickTime atoms, MP3 frames, RAR blocks, Flash video tags, Ogg
// pages.
constexpr int32_t kWalkedTypes[] = {kTypeGif, kTypeMid, kTypeMdb, kTypeMov,
                                    kTypeMp3, kTypeRar, kTypeFlv, kTypeOgg};

// Only the first analyser of kWalkedTypes that recognises the first sector decides; streaming
// analysers are skipped, since no controller is passed here.
ContentCheck CheckByWalker(RawFileReader& reader, uint64_t size) {
  const uint8_t* first = reader.Peek(0, 512);
  if (!first) return ContentCheck::kUnchecked;
  uint8_t sector[512];
  std::memcpy(sector, first, sizeof sector);
  for (int32_t type : kWalkedTypes) {
    for (auto& analyser : CreateAnalysersForType(type)) {
      if (analyser->NeedsStreaming()) continue;
      CRawFileInfo info;
      if (!analyser->Recognise(sector, &info, nullptr)) continue;
      info.start_sector = 0;
      info.analyser = analyser.get();
      info.analyser_code = analyser->GetCode();
      // A walk that throws counts as giving no size, so the file is judged broken.
      try {
        analyser->DetermineSize(&info, reader.GetDevice());
      } catch (...) {
        info.size = 0;
      }
      // Holds only when the walk ends exactly at the carved size.
      return Verdict(info.size == size);
    }
  }
  return ContentCheck::kUnchecked;
}

}  // namespace

ContentCheck CheckFileContent(RawFileReader& reader, uint64_t size) {
  // Under 8 bytes the signatures below cannot be read, so nothing is judged.
  if (size < 8) return ContentCheck::kUnchecked;
  const uint8_t* p = reader.Peek(0, 8);
  if (!p) return ContentCheck::kUnchecked;
  if (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) return CheckJpeg(reader, size);
  if (RawBytesAre(p, std::string_view("\x89PNG\r\n\x1A\n", 8))) return CheckPng(reader, size);
  if (RawBytesAre(p, std::string_view("PK\3\4", 4))) return CheckZip(reader, size);
  if (RawBytesAre(p, "%PDF-")) return CheckPdf(reader, size);
  return CheckByWalker(reader, size);
}

}  // namespace cr
