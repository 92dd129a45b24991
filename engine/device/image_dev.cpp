#include "engine/device/image_dev.h"

namespace cr {

CImageDev::CImageDev(const std::string& path, int32_t disk_number) : CDiskDev(path, disk_number) {
  GetSectorCount();
}

CBlockVolumeDev::CBlockVolumeDev(const std::string& path) : CDiskDev(path, -1) {
  GetSectorCount();
}

}  // namespace cr
