// Fuzzes how far carved files may overlap: the input's bytes are laid out at
// the start of many sectors of a small medium (every stride-th sector, so that
// each copy starts a file and runs over the copies behind it), the RAW scan
// runs with the real analysers, and the files offered must stay within the
// overlap bounds: never past the medium's end, at most kMaxOverlapPerType
// files of one type and kMaxOverlapAllTypes of all types over any sector, so
// the bytes claimed stay within a small multiple of the medium.
//
// Input: byte 0 block size, byte 1 stride, byte 2 selection, byte 3 medium
// size, byte 4 the byte between the copies; the rest is the copy.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "fuzz/fuzz_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/raw_file_info.h"

namespace {

using namespace cr;

// The formats whose end cannot always be told, and some sized by a header.
const std::vector<int32_t> kUnknownEndTypes = {kTypeGz,  kTypeJpg, kTypeOne, kTypePst, kTypeMdb,
                                               kTypePdf, kTypeRtf, kTypeHtm, kTypeDxf, kTypeBmp,
                                               kTypeAu,  kTypeSwf, kTypeZip};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int32_t block = 1 + data[0] % 16;
  const uint64_t stride = 1 + data[1] % 8;
  const uint8_t selection = data[2];
  const uint64_t sectors = 8 + data[3];
  const uint8_t filler = data[4];
  const uint8_t* copy = data + 5;
  const size_t copy_size = std::min<size_t>(size - 5, 4096);

  std::vector<uint8_t> bytes(sectors * kSectorSize, filler);
  for (uint64_t s = 0; s < sectors; s += stride) {
    const uint64_t at = s * kSectorSize;
    std::memcpy(bytes.data() + at, copy, std::min<uint64_t>(copy_size, bytes.size() - at));
  }
  cr::fuzz::FuzzDevice dev(std::move(bytes));

  ScanSettings& settings = GetScanSettings();
  if (selection & 1) {
    SelectAllTypes(settings);
  } else {
    settings.SelectedFileTypes = kUnknownEndTypes;
  }
  // A small maximal size now and then, so that walks stop at it.
  settings.MaxRawFileSize = (selection & 2) ? 4096 + (selection >> 2) * 1024 : kDefaultMaxRawFileSize;

  CRawFileSet set;
  CRAWSearchController c;
  SearchStatistics stats;
  c.SetRawFileSet(&set);
  c.SetDevice(&dev);
  c.SetBlockSectors(block);
  c.BeginSearch();
  for (uint64_t first = 0; first < sectors; first += static_cast<uint64_t>(block)) {
    c.SearchBlock(first, std::min<uint64_t>(static_cast<uint64_t>(block), sectors - first), &stats);
  }
  c.EndSearch();

  const uint64_t medium = sectors * kSectorSize;
  std::vector<std::map<int32_t, size_t>> per_type(sectors);
  std::vector<size_t> all(sectors, 0);
  uint64_t claimed = 0;
  for (CRawFileInfo* f : set) {
    if (f->size == 0 || f->type_id == 0) continue;
    const uint64_t start = f->start_sector * kSectorSize;
    if (f->start_sector >= sectors || f->size > medium - start) __builtin_trap();
    claimed += f->size;
    for (uint64_t s = f->start_sector; s * kSectorSize < start + f->size; ++s) {
      if (++per_type[s][f->type_id] > CRAWSearchController::kMaxOverlapPerType) __builtin_trap();
      if (++all[s] > CRAWSearchController::kMaxOverlapAllTypes) __builtin_trap();
    }
  }
  if (claimed > CRAWSearchController::kMaxOverlapAllTypes * medium) __builtin_trap();
  settings.MaxRawFileSize = kDefaultMaxRawFileSize;
  return 0;
}
