#include "engine/raw/analysers/tiff_files.h"

#include "engine/raw/analysers/analyser_factory.h"
#include "engine/raw/analysers/analyser_util.h"

#include <algorithm>
#include <vector>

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
  const uint32_t count = ReadLe16(d + dir);
  const uint64_t first = dir + 2;
  int64_t found = -1;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t e = first + 12ull * i;
    if (e + 12 > size) break;  // the rest of the directory lies beyond the buffer
    const uint16_t t = ReadLe16(d + e);
    if (exif && t == kTiffTagExifIfd && *exif == 0) *exif = ReadLe32(d + e + 8);
    if (t == tag && found < 0) found = static_cast<int64_t>(e + 8);
  }
  const uint64_t after = first + 12ull * count;
  if (next && after + 4 <= size) *next = ReadLe32(d + after);
  return found;
}

}  // namespace

int64_t FindTiffTag(const uint8_t* d, size_t size, uint16_t tag) {
  if (size < 8) return -1;
  const uint64_t first = ReadLe32(d + 4);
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
  if (code == kTypeCr2) {
    AddSignature(0, std::string_view("II\x2A\0\x10", 5));
  } else {
    AddSignature(0, kLittleTiff);
  }
}

bool TiffFiles::Recognise(const uint8_t* d, CRawFileInfo* info, CRAWSearchController*) {
  if (code_ == kTypeCr2) {
    if (!RawBytesAre(d, std::string_view("II\x2A\0\x10", 5))) return false;
    if (RawBytesAre(d + 8, "CR\x02")) {
      if (ReadLe32(d + 4) < 8) return false;
      info->type_id = kTypeCr2;
    }
    // A little-endian TIFF whose first directory is at 16 but without the
    // CR2 marker is taken without a type: it is never shown.
    return true;
  }
  if (!RawBytesAre(d, kLittleTiff)) return false;
  if (ReadLe32(d + 4) < 8) return false;
  if (FindTiffTag(d, kSectorSize, kTiffTagMake) >= 0) info->type_id = code_;
  return true;
}

int32_t CameraRawType(const uint8_t* head, size_t size, int32_t type) {
  const int64_t at = FindTiffTag(head, size, kTiffTagMake);
  // The Make's string: in the value field when it fits (4 bytes), else where
  // the field points.
  int64_t make = -1;
  if (at >= 0) {
    const uint32_t count = ReadLe32(head + at - 4);
    make = count <= 4 ? at : static_cast<int64_t>(ReadLe32(head + at));
  }
  constexpr int64_t kMakeWithin = 2018;
  if (make < 0 || make >= kMakeWithin) {
    for (size_t i = 0; i + 4 <= size; ++i) {
      if (RawBytesAre(head + i, "SONY")) return kTypeArw;
    }
    return type;
  }
  const uint8_t* m = head + make;
  const size_t room = size - static_cast<size_t>(make);
  auto make_is = [&](std::string_view name) {
    return room > name.size() && RawBytesAre(m, name) && m[name.size()] == 0;
  };
  if (make_is("SONY")) {
    return room >= 12 && RawBytesAre(m + 6, "DSC-R1") ? kTypeSr2 : kTypeArw;
  }
  if (make_is("Canon")) return kTypeDng;
  return type;
}

namespace {

uint32_t RawTypeSize(uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: case 16: case 17: case 18: return 8;
    default: return 1;
  }
}

bool IsSubDirectoryTag(uint16_t tag) { return tag == 330 || tag == 33424 || tag == 34665; }

// One walk over a camera-raw file's directory tree.
class CameraRawWalk {
 public:
  CameraRawWalk(IStorageDev* device, uint64_t start) : range_(device, start) {}

  // Walks the directory at `at`; false when the walk fails. Candidates for
  // the file's end go into largest_.
  bool Directory(uint64_t at, uint32_t depth, uint32_t chain);
  uint64_t Largest() const { return largest_; }
  bool BudgetSpent() const { return budget_spent_; }

 private:
  struct Array {
    bool present = false;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t offset = 0;
  };
  bool ReadArray(const Array& a, uint32_t n, std::vector<uint64_t>& out);
  void Candidate(uint64_t end) { largest_ = std::max(largest_, end); }

  RawRangeReader range_;
  uint64_t largest_ = 0;
  uint32_t walks_ = 0;
  bool budget_spent_ = false;
  std::set<uint64_t> walked_;
};

bool CameraRawWalk::ReadArray(const Array& a, uint32_t n, std::vector<uint64_t>& out) {
  const uint32_t width = a.type == 3 ? 2 : 4;
  std::vector<uint8_t> bytes(static_cast<size_t>(n) * width);
  if (range_.Read(a.offset, bytes.size(), bytes.data()) != bytes.size()) return false;
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) {
    out[i] = width == 2 ? ReadLe16(bytes.data() + 2 * i) : ReadLe32(bytes.data() + 4 * i);
  }
  return true;
}

bool CameraRawWalk::Directory(uint64_t at, uint32_t depth, uint32_t chain) {
  if (depth >= 5 || chain > 16 || at <= 7) return false;
  if (budget_spent_) return false;
  if (!walked_.insert(at).second) return true;  // met before: walked already
  if (++walks_ > TiffFiles::kMaxDirectoryWalks) {
    budget_spent_ = true;
    return false;
  }
  std::vector<uint8_t> d(TiffFiles::kDirectoryBytes);
  const size_t got = range_.Read(at, d.size(), d.data());
  if (got < 2) return false;
  const uint32_t n = std::min<uint32_t>(ReadLe16(d.data()), static_cast<uint32_t>((got - 2) / 12));
  if (n == 0) return false;
  // The directory itself belongs to the file.
  Candidate(at + 2 + 12ull * n + 4);

  // Offset-and-length pairs kept from single values, by kind.
  uint64_t single[5][2] = {};  // alpha, image, embedded JPEG, strip, tile
  Array arrays[4];             // strip offsets, strip lengths, tile offsets, tile lengths
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* e = d.data() + 2 + 12 * i;
    const uint16_t tag = ReadLe16(e);
    const uint16_t type = ReadLe16(e + 2);
    const uint32_t count = ReadLe32(e + 4);
    const uint32_t value = ReadLe32(e + 8);
    const uint64_t bytes = uint64_t{count} * RawTypeSize(type);
    if (bytes > 4) {
      const uint64_t end = uint64_t{value} + bytes;
      if (end == 0) return false;
      Candidate(end);
    }
    if (count == 1 && bytes <= 4) {
      // A byte, a SHORT or a LONG; a directory pointer may also be typed IFD.
      const uint64_t v = type == 1 ? e[8] : type == 3 ? ReadLe16(e + 8) : (type == 4 || type == 13) ? value : 0;
      switch (tag) {
        case 48322: single[0][0] = v; break;
        case 48323: single[0][1] = v; break;
        case 48320: single[1][0] = v; break;
        case 48321: single[1][1] = v; break;
        case 513: single[2][0] = v; break;
        case 514: single[2][1] = v; break;
        case 273: single[3][0] = v; break;
        case 279: single[3][1] = v; break;
        case 324: single[4][0] = v; break;
        case 325: single[4][1] = v; break;
        default:
          if (IsSubDirectoryTag(tag) && !Directory(v, depth + 1, 0)) return false;
      }
    } else if (count > 1) {
      int slot = tag == 273 ? 0 : tag == 279 ? 1 : tag == 324 ? 2 : tag == 325 ? 3 : -1;
      if (slot >= 0) {
        arrays[slot] = Array{true, type, count, value};
      } else if (IsSubDirectoryTag(tag) && type == 4) {
        const uint32_t m = std::min<uint32_t>(count, 32);
        std::vector<uint8_t> list(4 * static_cast<size_t>(m));
        if (range_.Read(value, list.size(), list.data()) != list.size()) return false;
        for (uint32_t k = 0; k < m; ++k) {
          if (!Directory(ReadLe32(list.data() + 4 * k), depth + 1, 0)) return false;
        }
      }
    }
  }
  for (const auto& pair : single) {
    if (pair[0] != 0 || pair[1] != 0) Candidate(pair[0] + pair[1]);
  }
  // Strip and tile arrays: offsets and lengths of the same count, SHORT or
  // LONG each.
  for (int k = 0; k < 4; k += 2) {
    const Array& off = arrays[k];
    const Array& len = arrays[k + 1];
    if (!off.present && !len.present) continue;
    if (off.count != len.count || off.count == 0) return false;
    for (const Array* a : {&off, &len}) {
      if (a->type != 3 && a->type != 4) return false;
    }
    const uint32_t m = std::min<uint32_t>(off.count, 2048);
    std::vector<uint64_t> offsets, lengths;
    if (!ReadArray(off, m, offsets) || !ReadArray(len, m, lengths)) return false;
    for (uint32_t i = 0; i < m; ++i) Candidate(offsets[i] + lengths[i]);
  }
  const size_t after = 2 + 12 * static_cast<size_t>(n);
  if (after + 4 <= got) {
    const uint32_t next = ReadLe32(d.data() + after);
    if (next != 0) Directory(next, depth, chain + 1);  // its failure is ignored
  }
  return true;
}

}  // namespace

uint64_t WalkCameraRaw(IStorageDev* device, uint64_t start_sector) {
  RawRangeReader range(device, start_sector);
  std::vector<uint8_t> head(TiffFiles::kDirectoryBytes);
  if (range.Read(0, head.size(), head.data()) != head.size()) return 0;
  CameraRawWalk walk(device, start_sector);
  if (!walk.Directory(ReadLe32(head.data() + 4), 0, 0) || walk.BudgetSpent()) return 0;
  return walk.Largest();
}

int32_t TiffFiles::DetermineSize(CRawFileInfo* info, IStorageDev* device) {
  int32_t type = info->type_id;
  if (code_ == kTypeDng || code_ == kTypeArw || code_ == kTypeSr2) {
    RawRangeReader range(device, info->start_sector);
    uint8_t head[kHeadBytes];
    if (range.Read(0, sizeof head, head) != sizeof head) return 1;
    type = CameraRawType(head, sizeof head, type);
  }
  const uint64_t size = WalkCameraRaw(device, info->start_sector);
  if (size == 0) return 1;
  // A plain little-endian TIFF (no camera make) is carved as a TIFF.
  info->type_id = type != 0 ? type : kTypeTif;
  info->size = size;
  return 1;
}

namespace {
AnalyserPtr MakeTiffFiles(int32_t type_id) { return std::make_unique<TiffFiles>(type_id); }
}  // namespace

// One camera-raw analyser per selected id, with that id as its code.
std::span<const AnalyserRow> CameraRawAnalyserRows() {
  static const AnalyserRow rows[] = {
      {.type_ids = {kTypeCr2, kTypeDng, kTypeArw, kTypeSr2},
       .code = kCodeIsTypeId,
       .make = MakeTiffFiles},
  };
  return rows;
}

}  // namespace cr
