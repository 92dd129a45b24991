#pragma once
// JPEG photos: recognised by their SOI marker and first segment, sized late by
// walking the markers up to the start of scan and then looking for the end of
// image marker. Progressive and grey-scale photos are walked through every
// scan. A photo whose own metadata declares more after its end of image (a
// multi-picture index, an appended motion-photo video, a phone's trailer)
// is sized to the end of what is declared, where the bytes there confirm it.

#include <cstdint>
#include <set>
#include <vector>

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

// What a walk over one JPEG file found.
struct JpegMeasurement {
  uint64_t size = 0;        // 0: no size
  // Every scan was walked marker by marker to an end-of-image marker (no
  // end search by bytes alone, no limit reached).
  bool complete = false;
  // An end-of-image marker ended the first image; without one the size is
  // only where the search stopped (its limit, the end of what was readable).
  bool end_found = false;
  // Offsets (from the file's start) of the further JPEG images the file's
  // metadata declares and the bytes confirm (multi-picture images, items).
  std::vector<uint64_t> inner_images;
};

class FileJPGAnalyser : public IRawFileAnalyser {
 public:
  FileJPGAnalyser();

  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;

  // The size of a JPEG file starting at `start_sector`, or 0 when its
  // structure does not fit the rule its header picks.
  static uint64_t MeasureJpeg(IStorageDev* device, uint64_t start_sector);

  // The carving walk on a reader over the file: the rule of the header,
  // baseline photos by the end-marker search, others scan by scan; then what
  // the metadata declares after the end, up to `max` bytes.
  static JpegMeasurement MeasureJpegFile(RawFileReader& reader, uint64_t max);

  // The checking walk: every scan is walked marker by marker whatever the
  // frame, and any break in the structure gives no size. Used to tell which
  // of two places holds a file's bytes.
  static JpegMeasurement VerifyJpegFile(RawFileReader& reader, uint64_t max);

 private:
  // Start sectors of images found inside another photo's declared extent:
  // they are part of that photo and are not shown again on their own.
  std::set<uint64_t> inner_sectors_;
};

}  // namespace cr
