#pragma once
// Which sectors of a partition belong to the clusters of its files, so that
// RAW carving of a partition looks only at unused space.

#include <cstdint>
#include <vector>

namespace cr {

class IIsClusterUsed {
 public:
  // slot 0: true when the device sector lies before the cluster area, beyond
  // the last cluster, or in a cluster that some file of the tree occupies.
  virtual bool IsClusterUsed(uint64_t sector) const = 0;

 protected:
  // Not deleted through the interface.
  ~IIsClusterUsed() = default;
};

// The map of used clusters, one bit per cluster (bit i: cluster unit i, i.e.
// FAT cluster i + 2). The bits are not owned: the builder that made them
// keeps and frees them and must keep them alive while the map is used.
class CClusterUseBitMap final : public IIsClusterUsed {
 public:
  // `cluster_count` is the number of clusters the bits cover; it is cut to
  // the size of `bits` (null bits cover nothing). Sectors per cluster 0 makes
  // every sector count as used.
  CClusterUseBitMap(uint64_t origin_sector, uint32_t sectors_per_cluster,
                    const std::vector<bool>* bits, uint64_t cluster_count);

  bool IsClusterUsed(uint64_t sector) const override;

  uint64_t GetOriginSector() const { return origin_sector_; }
  uint32_t GetSectorsPerCluster() const { return sectors_per_cluster_; }
  uint64_t GetClusterCount() const { return cluster_count_; }

 private:
  uint64_t origin_sector_;
  uint32_t sectors_per_cluster_;
  const std::vector<bool>* bits_;
  uint64_t cluster_count_;
};

}  // namespace cr
