#pragma once
// Camera raw files built on little-endian TIFF: Canon CR2 (69), DNG (70),
// Sony ARW (71) and SR2 (72). One analyser instance per type id, with that id
// as its code. Recognised here (the type comes from the CR2 marker or from a
// Make tag in the first sector) and sized late by walking the directory tree.

#include <cstddef>
#include <cstdint>
#include <set>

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

// The type the Make of a camera-raw file's first 2048 bytes gives (codes 70,
// 71 and 72 only): 71 for "SONY" anywhere when the Make cannot be found, 72
// for a Sony DSC-R1, 71 for other Sony models, 70 for Canon; else `type`.
int32_t CameraRawType(const uint8_t* head, size_t size, int32_t type);

// The end of a camera-raw file found by walking its directory tree from
// the first directory; 0 when the walk fails or finds nothing.
uint64_t WalkCameraRaw(IStorageDev* device, uint64_t start_sector);

class TiffFiles : public IRawFileAnalyser {
 public:
  // Bytes of the head the type step reads, and of each directory read.
  static constexpr size_t kHeadBytes = 2048;
  static constexpr size_t kDirectoryBytes = 8192;
  // Most directories walked per file; a file that needs more gets no size.
  static constexpr uint32_t kMaxDirectoryWalks = 256;

  explicit TiffFiles(int32_t code);
  bool Recognise(const uint8_t* data, CRawFileInfo* info, CRAWSearchController* controller) override;
  int32_t DetermineSize(CRawFileInfo* info, IStorageDev* device) override;
};

}  // namespace cr
