// Fuzzes the walks that size MP4, 3GP and ASF files while the scan streams
// past: the input is scanned as a medium (with zero sectors behind it) in
// small blocks, so that box and object headers meet sector ends, block ends
// and the device end. Byte 0: block size; byte 1: maximal file size; byte 2:
// zero sectors behind the input.

#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/raw/analysers/analyser_registry.h"
#include "engine/raw/raw_search_controller.h"
#include "fuzz/fuzz_device.h"
#include "workflow/config/scan_settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cr;
  if (size < 4) return 0;
  const int32_t block = 1 + data[0] % 8;
  const uint64_t max = 512ull * (1 + data[1]) * 4;
  const uint64_t extra = data[2];
  std::vector<uint8_t> bytes(data + 3, data + size);
  bytes.resize((bytes.size() + 511) / 512 * 512);
  static const std::vector<int32_t> types = {kTypeMp4, kType3gp, kTypeAsf};
  GetScanSettings().MaxRawFileSize = max;
  RebuildAnalyserList(types);
  fuzz::FuzzDevice dev(bytes.data(), bytes.size(), bytes.size() / 512 + extra);
  CRawFileSet set;
  CRAWSearchController c;
  c.SetRawFileSet(&set);
  c.SetDevice(&dev);
  c.SetBlockSectors(block);
  c.BeginSearchWithCurrentList();
  const uint64_t n = dev.GetSectorCount();
  SearchStatistics stats;
  for (uint64_t f = 0; f < n; f += static_cast<uint64_t>(block)) {
    c.SearchBlock(f, std::min<uint64_t>(static_cast<uint64_t>(block), n - f), &stats);
  }
  c.EndSearch();
  return 0;
}
