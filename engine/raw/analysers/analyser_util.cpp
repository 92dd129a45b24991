/*
 * Sizes files for the end-marker analysers. BeginStreaming hands the controller the marker search,
 * and EndFound sets the size from where the search stopped. For line-ending formats, EndFound also
 * requests the sector holding the byte behind the marker, so SectorArrived can add a trailing LF
 * or CR LF.
 */
#include "engine/raw/analysers/analyser_util.h"

#include "workflow/config/scan_settings.h"

namespace cr {

uint64_t RawMaxFileSize() { return GetScanSettings().MaxRawFileSize; }

void SetSizeFromEnd(CRawFileInfo* info, uint64_t position, int32_t kind, uint64_t marker_length) {
  const uint64_t start = info->start_sector * kSectorSize;
  if (position < start) return;
  // Example: a file starting at byte 5120 whose 4-byte marker is found at 6000 gets size 884; a
  // stop of another kind gets 880.
  info->size = position - start + (kind == kRawEndMarker ? marker_length : 0);
}

uint32_t CEndMarkerAnalyser::ByteLimit() const { return ClampByteLimit(RawMaxFileSize()); }

int32_t CEndMarkerAnalyser::BeginStreaming(CRawFileInfo* info, const uint8_t*,
                                           CRAWSearchController* controller) {
  controller_ = controller;
  const auto* m1 = reinterpret_cast<const uint8_t*>(marker1_.data());
  const auto* m2 = marker2_.empty() ? nullptr : reinterpret_cast<const uint8_t*>(marker2_.data());
  SetEndMarker(controller, m1, static_cast<int32_t>(marker1_.size()), ByteLimit(),
               info->start_sector, info, m2);
  return 1;
}

void CEndMarkerAnalyser::EndFound(CRawFileInfo* info, uint64_t position, int32_t kind) {
  SetSizeFromEnd(info, position, kind, marker1_.size());
  if (kind != kRawEndMarker || !TakesLineEnd() || controller_ == nullptr) return;
  // The byte behind the marker lies in the sector being searched or the one
  // after it, both still ahead of the request service.
  const uint64_t behind = position + marker1_.size();
  RawSectorRequest request;
  request.sector = behind / kSectorSize;
  // When behind is the last byte of its sector, a CR there needs its LF from the next sector, so
  // two sectors are requested.
  request.count = behind % kSectorSize == kSectorSize - 1 ? 2 : 1;
  request.analyser = this;
  request.info = info;
  request.argument = static_cast<int32_t>(behind % kSectorSize);
  RequestSectors(controller_, request);
}

void CEndMarkerAnalyser::SectorArrived(CRawFileInfo* info, const uint8_t* data, uint64_t sector,
                                       int32_t count, int32_t argument, CRAWSearchController*) {
  if (!TakesLineEnd() || argument < 0 || count <= 0) return;
  const uint64_t behind = sector * kSectorSize + uint64_t(argument);
  const uint64_t start = info->start_sector * kSectorSize;
  // Only the file whose marker asked for it, and only once.
  if (behind < start || info->size != behind - start) return;
  const uint64_t available = uint64_t(count) * kSectorSize - uint64_t(argument);
  const uint8_t* p = data + argument;
  if (p[0] == '\n') {
    info->size += 1;
  } else if (p[0] == '\r' && available >= 2 && p[1] == '\n') {
    info->size += 2;
  }
}

}  // namespace cr
