#pragma once
// Deleted FAT files whose clusters were not contiguous. A FAT driver gives a
// growing file the next free clusters, so the clusters it had to skip are
// those other files held then; after the deletion, the clusters live files
// still hold are exactly those. Besides the contiguous guess from the first
// cluster, a second guess skips the held clusters, and the file's own
// content decides between them where its type can be checked.

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/device/storage_dev.h"
#include "engine/fat/fat_file_properties.h"
#include "engine/raw/analysers/content_check.h"

namespace cr {

// Reads a file's extents (clusters counted from cluster 2) as one device
// whose sector 0 is the file's first sector. Nothing is ever written.
class CFatExtentView : public IStorageDev {
 public:
  CFatExtentView(IStorageDev* device, uint64_t data_start, uint32_t sectors_per_cluster,
                 const CFATDataRunList& extents);
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  uint64_t GetSectorCount() override { return sectors_; }
  int32_t GetDeviceType() override { return DeviceTypeBuffer; }

 private:
  struct Piece {
    uint64_t file_sector;    // first sector of the piece within the file
    uint64_t device_sector;  // where it lies on the device
    uint64_t count;
  };
  IStorageDev* device_;
  std::vector<Piece> pieces_;
  uint64_t sectors_ = 0;
};

// The deleted file's extents when the clusters `held` answers true for are
// skipped (the first cluster is always taken: the entry names it), as well
// as the clusters the contiguous guess skips; null when nothing is taken.
std::unique_ptr<CFATDataRunList> MakeSkippingRunList(const FatRunListContext& context,
                                                     uint32_t first_cluster, uint64_t size,
                                                     const std::function<bool(uint32_t)>& held);

enum class FatDeletedPick { kContiguous, kSkipping };

struct FatDeletedChoice {
  FatDeletedPick pick = FatDeletedPick::kContiguous;
  ContentCheck contiguous = ContentCheck::kUnchecked;
  ContentCheck skipping = ContentCheck::kUnchecked;
};

// Chooses between the two guesses of a deleted file of `size` bytes: the one
// whose content holds where the type can be checked and only one of them
// holds; otherwise the skipping guess when the contiguous one runs through
// the first cluster of another live file (`crosses_live_start`), else the
// contiguous guess.
FatDeletedChoice ChooseDeletedRunList(IStorageDev* device, uint64_t data_start,
                                      uint32_t sectors_per_cluster, uint64_t size,
                                      const CFATDataRunList& contiguous,
                                      const CFATDataRunList& skipping, bool crosses_live_start);

}  // namespace cr
