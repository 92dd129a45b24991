// Fuzzes the file-type analyser catalogue: every analyser of the full
// selection recognises the input's first sector (held in exactly 512 bytes,
// so a read past it is caught), and the controller scans the input as a
// medium with every type selected, in small blocks, so that the end-marker
// and DWG searches meet block edges, the device end and one another.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_device.h"
#include "engine/raw/analysers/analyser_registry.h"
#include "workflow/scan/raw_file_info.h"
#include "engine/raw/raw_search_controller.h"
#include "workflow/config/scan_settings.h"

namespace {

using namespace cr;

using BytesDevice = cr::fuzz::FuzzDevice;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int32_t block = 1 + data[0] % 16;
  const uint64_t max = 512ull * (1 + data[1]) * (1 + data[2] % 16);
  std::vector<uint8_t> bytes(data + 3, data + size);
  bytes.resize((bytes.size() + 511) / 512 * 512);

  static const std::vector<int32_t> all = [] {
    ScanSettings s;
    SelectAllTypes(s);
    return s.SelectedFileTypes;
  }();
  GetScanSettings().SelectedFileTypes = all;
  GetScanSettings().MaxRawFileSize = max;
  RebuildAnalyserList(all);

  if (!bytes.empty()) {
    std::vector<uint8_t> first(bytes.begin(), bytes.begin() + 512);
    for (auto& a : GetAnalyserList()) {
      CRawFileInfo info;
      a->Recognise(first.data(), &info, nullptr);
    }
  }

  BytesDevice dev(bytes);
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
