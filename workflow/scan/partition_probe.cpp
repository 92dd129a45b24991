/*
 * Gives probes the device's sector count and fills a lost-partition record, which takes ownership
 * of a window onto the device.
 */
#include "workflow/scan/partition_probe.h"

namespace cr {

void CPartitionProbeBase::SetDevice(IStorageDev* device) {
  device_ = device;
  // A null device leaves 0 sectors, so FitLostPartitionCount gives every find a length of 0.
  device_sectors_ = device != nullptr ? device->GetSectorCount() : 0;
}

void FillLostPartition(LostPartitionResult* result, IStorageDev* device, uint64_t position, uint64_t count,
                       int32_t kind, std::u16string label) {
  result->first_sector = position;
  result->sector_count = count;
  result->kind = kind;
  if (label.size() > LostPartitionResult::kMaxLabel) label.resize(LostPartitionResult::kMaxLabel);
  result->label = std::move(label);
  result->device = std::make_unique<CPartitionDevice>(device, position, count);
}

}  // namespace cr
