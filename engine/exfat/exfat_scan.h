#pragma once
// exFAT in the full scan: the controller notes the sectors that carry an
// exFAT boot sector, mounts each after the scan, reports the volumes that
// mount as found partitions (kind 8) and builds their trees with every entry,
// live and deleted, plus the RAW folder of the carved files that start in
// clusters the allocation bitmap marks free.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "workflow/scan/search_controller.h"

namespace cr {

// A found exFAT volume. The cluster geometry lives here: exFAT clusters
// reach 65,536 sectors, more than the shared record's 8-bit field holds.
class CExfatSearchedPartitionInfo : public CSearchedPartitionInfo {
 public:
  std::u16string volume_label;     // at most 15 characters
  uint64_t heap_sector = 0;        // device sector of cluster 2
  uint32_t cluster_sectors = 0;    // 512-byte sectors per cluster
};

class CExfatSearchController : public IFileSystemSearchController {
 public:
  // Boot sectors noted per scan, at most.
  static constexpr size_t kMaxNoted = 64;

  CExfatSearchController();
  ~CExfatSearchController() override;

  void SetDevice(IStorageDev* device) override;                              // 1
  void SetBlockSectors(int32_t sectors) override;                           // 2
  void BeginSearch() override;                                              // 3
  // Mounts every noted sector; those that mount become found partitions.
  void EndSearch() override;                                                // 4
  int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) override;  // 5
  void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) override;       // 6
  void SetRawFileSet(CRawFileSet* set) override;                            // 7
  int32_t GetControllerKind() override;                                     // 8
  CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                      int32_t ordinal, int32_t reserved1, int32_t reserved2,
                                      IDIRBuildCallback* callback) override;  // 9
  bool CanBuildFileSystem(int32_t type_code) override;                      // 10

  // Looks at one sector at `sector` (already read).
  void ExamineSector(uint64_t sector, const uint8_t* data);
  const std::vector<uint64_t>& NotedSectors() const { return noted_; }

 private:
  IStorageDev* device_ = nullptr;
  CRawFileSet* raw_files_ = nullptr;
  std::vector<uint64_t> noted_;
  std::vector<uint64_t> backups_;  // where the noted ones' backups lie
  std::vector<std::unique_ptr<CExfatSearchedPartitionInfo>> partitions_;
  bool mounted_ = false;
  std::vector<uint8_t> buffer_;
};

}  // namespace cr
