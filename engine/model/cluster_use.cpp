/*
 * Answers whether a device sector falls in a used cluster by turning the sector into a cluster
 * index and looking that index up in a borrowed bit vector.
 */
#include "engine/model/cluster_use.h"

#include <algorithm>

namespace cr {

CClusterUseBitMap::CClusterUseBitMap(uint64_t origin_sector,
                                     uint32_t sectors_per_cluster,
                                     const std::vector<bool>* bits,
                                     uint64_t cluster_count)
    : origin_sector_(origin_sector),
      sectors_per_cluster_(sectors_per_cluster),
      bits_(bits),
      cluster_count_(bits == nullptr
                         ? 0
                         : std::min<uint64_t>(cluster_count, bits->size())) {}

// With origin 2048 and 8 sectors per cluster, sector 2063 is cluster (2063 - 2048) / 8 = 1.
bool CClusterUseBitMap::IsClusterUsed(uint64_t sector) const {
  if (sector < origin_sector_ || sectors_per_cluster_ == 0) return true;
  const uint64_t cluster = (sector - origin_sector_) / sectors_per_cluster_;
  if (cluster >= cluster_count_) return true;
  return (*bits_)[cluster];
}

}  // namespace cr
