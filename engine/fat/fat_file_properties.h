#pragma once
// The FAT file record: one directory entry (with its long-name entries) as an
// IFileProperties, plus the two cluster numbers that link folders, and its
// extent list, built from the cluster chain or guessed for deleted files.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/model/data_run_list.h"
#include "engine/model/file_properties.h"
#include "support/file_time.h"

namespace cr {

class IFATTable;

inline constexpr uint32_t kFatUnknownCluster = 0xFFFFFFFFu;  // -1: not known

// Extents count clusters from cluster 2 (start = cluster - 2, length in
// clusters).
class CFATDataRunList : public IDataRunList {
 public:
  CFATDataRunList() = default;
};

class CFATFileProperties : public CFileSystemFileProperties {
 public:
  CFATFileProperties() = default;
  ~CFATFileProperties() override = default;

  // Stores the mark; answers 1.
  int32_t SetRecordMark(uint8_t mark) override {
    record_mark_ = mark;
    return 1;
  }

  // Non-virtual setters.
  void SetName(const std::u16string& name);
  void SetName(const char16_t* name, size_t length);
  // DOS date and time as stored: a wall-clock time of the zone the card was
  // written in, read in this machine's zone and kept as UTC; invalid gives 0.
  void SetCreationFromDos(uint16_t date, uint16_t time);
  void SetModificationFromDos(uint16_t date, uint16_t time);
  void SetAccessFromDos(uint16_t date);
  void SetOwnCluster(uint32_t cluster) { own_cluster_ = cluster; }
  void SetParentCluster(uint32_t cluster) { parent_cluster_ = cluster; }
  void SetDataRunList(std::unique_ptr<CFATDataRunList> list) { runs_ = std::move(list); }
  // Gives up the extent list (the record keeps none).
  std::unique_ptr<CFATDataRunList> TakeDataRunList() {
    return std::unique_ptr<CFATDataRunList>(static_cast<CFATDataRunList*>(runs_.release()));
  }

  uint32_t GetOwnCluster() const { return own_cluster_; }
  uint32_t GetParentCluster() const { return parent_cluster_; }
  // The list is always a CFATDataRunList: SetDataRunList takes no other.
  CFATDataRunList* Extents() const { return static_cast<CFATDataRunList*>(runs_.get()); }

  // Copies every field of `source` except the name and the extent list, which
  // are left empty.
  void CopyFatRecord(const CFATFileProperties& source);

 private:
  uint32_t own_cluster_ = kFatUnknownCluster;
  uint32_t parent_cluster_ = kFatUnknownCluster;
};

// A record from the entries of one file: zero or more long-name entries and
// the short entry that ends them (`length` bytes, a multiple of 32). Null when
// the bytes hold no short entry. Cluster numbers are left at -1.
std::unique_ptr<CFATFileProperties> MakeFatRecord(const uint8_t* bytes, size_t length);

// A list with the single extent ((first_sector - data_start) / spc,
// ceil(size / (spc * 512))); null when first_sector lies before data_start or
// spc is 0.
std::unique_ptr<CFATDataRunList> MakeSingleExtentList(uint64_t first_sector, uint64_t size,
                                                      uint64_t data_start,
                                                      uint32_t sectors_per_cluster);

// What the extent builder needs of the tree builder: the FAT pair, the
// geometry and the used-cluster bits (index = cluster - 2), which are marked
// for live files.
struct FatRunListContext {
  IFATTable* fat = nullptr;                  // may be null: no usable FAT
  uint32_t sectors_per_cluster = 0;
  uint64_t total_sectors = 0;                // the partition's sector count
  std::vector<bool>* used_clusters = nullptr;  // may be null
};

// The extents of a file that starts at `first_cluster` and holds `size` bytes:
// live files follow the chain (a looping chain, or one longer than the volume
// has clusters, ends there); deleted files take contiguous clusters from the
// first one, skipping those marked FFFFFFFFh. Null when nothing can be said
// (no cluster, size 0, or an extent beyond the partition).
std::unique_ptr<CFATDataRunList> MakeFatDataRunList(const FatRunListContext& context,
                                                    uint32_t first_cluster, uint64_t size,
                                                    bool deleted);

}  // namespace cr
