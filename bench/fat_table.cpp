// Loading and checking a FAT copy. The chain check follows every link once,
// so its cost grows with the table, also for a chain stored backwards (each
// cluster pointing at the one before), where re-walking shared tails would
// be quadratic.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "engine/fat/fat_table.h"

namespace {

using namespace cr;

class TableDevice : public IStorageDev {
 public:
  explicit TableDevice(uint32_t sectors) : bytes_((uint64_t(sectors) + 1) * kSectorSize) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    std::memcpy(buffer, bytes_.data() + first * kSectorSize, count * kSectorSize);
    return true;
  }
  uint64_t GetSectorCount() override { return bytes_.size() / kSectorSize; }
  int32_t GetDeviceType() override { return DeviceTypeBuffer; }
  void Put(uint32_t index, uint32_t value) {
    std::memcpy(bytes_.data() + kSectorSize + uint64_t(index) * 4, &value, 4);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// A FAT32 copy of `sectors` sectors whose clusters form one chain from the
// last cluster down to cluster 2.
void BM_ValidateBackwardChain(benchmark::State& state) {
  const auto sectors = uint32_t(state.range(0));
  TableDevice dev(sectors);
  const uint32_t entries = sectors * 128;
  dev.Put(0, 0x0FFFFFF8);
  dev.Put(1, 0x0FFFFFFF);
  dev.Put(2, 0x0FFFFFFF);
  for (uint32_t c = 3; c < entries; ++c) dev.Put(c, c - 1);
  for (auto _ : state) {
    CFAT32Table table(&dev, 1, sectors);
    benchmark::DoNotOptimize(table.Validate());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}
BENCHMARK(BM_ValidateBackwardChain)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMillisecond);

// The same table with the chain stored forwards.
void BM_ValidateForwardChain(benchmark::State& state) {
  const auto sectors = uint32_t(state.range(0));
  TableDevice dev(sectors);
  const uint32_t entries = sectors * 128;
  dev.Put(0, 0x0FFFFFF8);
  dev.Put(1, 0x0FFFFFFF);
  for (uint32_t c = 2; c + 1 < entries; ++c) dev.Put(c, c + 1);
  dev.Put(entries - 1, 0x0FFFFFFF);
  for (auto _ : state) {
    CFAT32Table table(&dev, 1, sectors);
    benchmark::DoNotOptimize(table.Validate());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * entries);
}
BENCHMARK(BM_ValidateForwardChain)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
