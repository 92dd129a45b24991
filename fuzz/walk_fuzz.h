#pragma once
// Shared driver of the structure-walk fuzz targets. The input is
//   byte 0: the maximal file size, 1 to 256 sectors per step of the value
//   byte 1: sectors of zeros behind the input on the medium (the medium is
//           always larger than the input)
//   the rest: the file, from its first sector on.
// Every analyser of the chosen types recognises the first sector (held in
// exactly 512 bytes, so a read past it is caught) and, when it answers yes
// without a size, sizes the file late on a device that counts what it is
// asked to read; a walk that reads more than its budget aborts.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "engine/raw/analysers/analyser_registry.h"
#include "fuzz/fuzz_device.h"
#include "workflow/config/scan_settings.h"
#include "workflow/scan/raw_file_info.h"

namespace cr::fuzz {

class CountingDevice : public IStorageDev {
 public:
  explicit CountingDevice(IStorageDev& inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    ++reads;
    sectors += count;
    return inner_.ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_.GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_.GetDeviceType(); }
  uint64_t reads = 0, sectors = 0;

 private:
  IStorageDev& inner_;
};

// Sectors a single sizing may read: a window of 1025 sectors for each of
// the compound document's at most 4,096 extra-list sectors and a few more,
// and 256 directories of 8 KiB for the camera-raw walk; far more than any
// walk of a small file needs, far less than an endless one takes.
inline constexpr uint64_t kSizingReadBudget = 4200ull * 1025;

inline int SizeWithTypes(const std::vector<int32_t>& types, const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint64_t max = 512ull * (1 + data[0]) * 8;
  const uint64_t extra = 1 + data[1];
  std::vector<uint8_t> bytes(data + 2, data + size);
  const uint64_t sectors = (bytes.size() + 511) / 512 + extra;
  bytes.resize((bytes.size() + 511) / 512 * 512);
  std::vector<uint8_t> first(512, 0);
  std::copy(bytes.begin(), bytes.begin() + std::min<size_t>(512, bytes.size()), first.begin());

  GetScanSettings().MaxRawFileSize = max;
  static std::vector<int32_t> built;
  if (built != types) {
    RebuildAnalyserList(types);
    built = types;
  }
  FuzzDevice device(bytes.data(), bytes.size(), sectors);
  for (auto& a : GetAnalyserList()) {
    CRawFileInfo info;
    if (!a->Recognise(first.data(), &info, nullptr) || info.size != 0 || a->NeedsStreaming()) continue;
    info.analyser = a.get();
    CountingDevice counting(device);
    a->DetermineSize(&info, &counting);
    if (counting.sectors > kSizingReadBudget) {
      std::fprintf(stderr, "analyser %d read %llu sectors\n", a->GetCode(),
                   static_cast<unsigned long long>(counting.sectors));
      std::abort();
    }
  }
  return 0;
}

}  // namespace cr::fuzz
