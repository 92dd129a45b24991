#pragma once
// Camera raw files built on little-endian TIFF: Canon CR2 (69), DNG (70),
// Sony ARW (71) and SR2 (72). One analyser instance per type id, with that id
// as its code. Recognised here (the type comes from the CR2 marker or from a
// Make tag in the first sector) and sized late by walking the directory tree.

#include <cstddef>
#include <cstdint>

#include "engine/raw/analysers/raw_file_analyser.h"

namespace cr {

inline constexpr uint16_t kTiffTagMake = 271;
inline constexpr uint16_t kTiffTagExifIfd = 34665;

// Looks for `tag` among the entries of the first directory of a little-endian
// TIFF held in `data` (`size` bytes from the file start), then among those of
// the Exif directory named by the first directory, then among those of the
// next directory. Only entries that lie wholly inside the buffer are looked
// at. Returns the offset of the found entry's value field (entry + 8) from the
// buffer start, or -1 when the tag is not there.
int64_t FindTiffTag(const uint8_t* data, size_t size, uint16_t tag);

class TiffFiles : public IRawFileAnalyser {
 public:
  explicit TiffFiles(int32_t code);
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
};

}  // namespace cr
