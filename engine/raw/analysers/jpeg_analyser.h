#pragma once
// JPEG photos: recognised by their SOI marker and first segment, sized late by
// walking the markers up to the start of scan and then looking for the end of
// image marker.

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

inline constexpr int32_t kJpegTypeId = 32;

class FileJPGAnalyser : public IRawFileAnalyser {
 public:
  FileJPGAnalyser();

  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;

  // The size of a JPEG file starting at `start_sector`, or 0 when its
  // structure does not fit the rule its header picks.
  static uint64_t MeasureJpeg(IStorageDev* device, uint64_t start_sector);
};

}  // namespace cr
