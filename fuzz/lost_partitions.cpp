// The quick lost-partition search over a small disk made of the fuzzer's
// bytes. The first two bytes are the reported heads and sectors per track
// (small, so that the candidates are dense and most sectors are probed); the
// rest is the disk. Every find's window must lie inside the disk and be
// readable at its first sector and refused past its end.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/partition/lost_partition_search.h"
#include "fuzz/fuzz_device.h"

namespace {

class CheckingProgress : public cr::LostPartitionSearchProgress {
 public:
  explicit CheckingProgress(uint64_t disk_sectors) : disk_sectors_(disk_sectors) {}
  void OnPartitionFound(cr::LostPartitionResult* r) override {
    if (r->device == nullptr || r->sector_count == 0 || r->first_sector >= disk_sectors_ ||
        r->sector_count > disk_sectors_ - r->first_sector || r->device->GetFirstSector() != r->first_sector ||
        r->device->GetSectorCount() != r->sector_count || r->label.size() > cr::LostPartitionResult::kMaxLabel) {
      __builtin_trap();
    }
    uint8_t sector[cr::kSectorSize];
    if (!r->device->ReadSectors(sector, 0, 1)) __builtin_trap();
    if (r->device->ReadSectors(sector, r->sector_count, 1)) __builtin_trap();
    LostPartitionSearchProgress::OnPartitionFound(r);
  }

 private:
  uint64_t disk_sectors_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t heads = data[0] % 17;          // 0: no reported geometry
  const uint64_t sectors_per_track = data[1] % 9;
  std::vector<uint8_t> bytes(data + 2, data + size);
  if (bytes.size() > 1024 * cr::kSectorSize) bytes.resize(1024 * cr::kSectorSize);
  cr::fuzz::FuzzDevice disk(std::move(bytes));
  if (disk.GetSectorCount() == 0) return 0;
  cr::LostPartitionSearcher searcher;
  searcher.SetDevice(&disk);
  searcher.AddOwnProbes();
  searcher.AddAlgorithms(heads, sectors_per_track);
  CheckingProgress progress(disk.GetSectorCount());
  searcher.Run(&progress);
  // Each volume is offered once.
  const cr::LostPartitionList finds = progress.TakeFinds();
  for (size_t i = 1; i < finds.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (finds[i]->first_sector == finds[j]->first_sector) __builtin_trap();
    }
  }
  return 0;
}
