#include "engine/raw/analysers/analyser_util.h"

#include "workflow/config/scan_settings.h"

namespace cr {

uint64_t RawMaxFileSize() { return GetScanSettings().MaxRawFileSize; }

void SetSizeFromEnd(CRawFileInfo* info, uint64_t position, int32_t kind, uint64_t marker_length) {
  const uint64_t start = info->start_sector * kSectorSize;
  if (position < start) return;
  info->size = position - start + (kind == kRawEndMarker ? marker_length : 0);
}

uint32_t CEndMarkerAnalyser::ByteLimit() const { return ClampByteLimit(RawMaxFileSize()); }

int32_t CEndMarkerAnalyser::BeginStreaming(CRawFileInfo* info, const uint8_t*,
                                           CRAWSearchController* controller) {
  const auto* m1 = reinterpret_cast<const uint8_t*>(marker1_.data());
  const auto* m2 = marker2_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(marker2_.data());
  SetEndMarker(controller, m1, static_cast<int32_t>(marker1_.size()), ByteLimit(),
               info->start_sector, info, m2);
  return 1;
}

void CEndMarkerAnalyser::EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) {
  SetSizeFromEnd(info, position, kind, marker1_.size());
}

}  // namespace cr
