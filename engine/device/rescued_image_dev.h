#pragma once
// A rescue copy read with its map: a raw image whose map (GNU ddrescue's
// format, engine/device/rescue_map.h) says which of its bytes were rescued.
// The sectors the map does not mark as rescued read as failures, exactly as
// they did on the medium, so that the scan and the saver count them, note
// them in the map of unreadable sectors and name the files on them
// incomplete, instead of taking the image's holes for zeros.
//
// The device is as large as the map says (the copied medium), also when the
// image file is shorter: a copy stopped early leaves its end unwritten.

#include <map>
#include <memory>
#include <string>

#include "engine/device/image_dev.h"
#include "engine/device/rescue_map.h"

namespace cr {

class CRescuedImageDev : public CImageDev {
 public:
  CRescuedImageDev(const std::string& path, const CRescueMap& map);

  // A run that touches a sector not rescued is read as far as the image
  // goes, with those sectors zeroed, and answers false.
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override;
  // The map's size in whole sectors.
  uint64_t GetSectorCount() override { return sector_count_; }

  // Sectors that are not rescued.
  uint64_t UnrescuedSectors() const;

 private:
  uint64_t sector_count_ = 0;
  uint64_t file_sectors_ = 0;
  std::map<uint64_t, uint64_t> unrescued_;  // first sector -> end (exclusive)
};

// Opens `image` read with the map file `map_path`. Null with `error` set when
// either cannot be read.
std::unique_ptr<IStorageDev> OpenRescuedImage(const std::string& image, const std::string& map_path,
                                              std::string* error);

}  // namespace cr
