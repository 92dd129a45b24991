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

class CFATFileProperties : public IFileProperties {
 public:
  CFATFileProperties() = default;
  ~CFATFileProperties() override = default;

  // IFileProperties, in slot order.
  int32_t GetNameLength() const override { return static_cast<int32_t>(name_length_); }
  const char16_t* GetName() const override { return name_.c_str(); }
  uint64_t GetSize() const override { return size_; }
  uint16_t GetAttributes() const override { return attributes_; }
  FileTime* GetCreationTime(FileTime* out) const override {
    *out = creation_time_;
    return out;
  }
  FileTime* GetModificationTime(FileTime* out) const override {
    *out = modification_time_;
    return out;
  }
  FileTime* GetAccessTime(FileTime* out) const override {
    *out = access_time_;
    return out;
  }
  uint8_t GetState() const override { return state_; }
  uint8_t GetCheckState() const override { return check_state_; }
  void SetCheckState(uint8_t state) override { check_state_ = state; }
  IDataRunList* GetDataRunList() const override { return extents_.get(); }
  int32_t GetValidFields() const override { return kValidAllFileSystem; }
  uint8_t GetRecordMark() const override { return record_mark_; }
  int32_t SetRecordMark(uint8_t mark) override {
    record_mark_ = mark;
    return 1;
  }

  // Non-virtual setters.
  void SetName(const std::u16string& name);
  void SetName(const char16_t* name, size_t length);
  void SetSize(uint64_t size) { size_ = size; }
  void SetAttributes(uint16_t attributes) { attributes_ = attributes; }
  // DOS date and time as stored: a wall-clock time of the zone the card was
  // written in, read in this machine's zone and kept as UTC; invalid gives 0.
  void SetCreationFromDos(uint16_t date, uint16_t time);
  void SetModificationFromDos(uint16_t date, uint16_t time);
  void SetAccessFromDos(uint16_t date);
  void SetCreationTime(FileTime t) { creation_time_ = t; }
  void SetModificationTime(FileTime t) { modification_time_ = t; }
  void SetAccessTime(FileTime t) { access_time_ = t; }
  void ClearTimes() { creation_time_ = modification_time_ = access_time_ = 0; }
  void SetState(uint8_t state) { state_ = state; }
  void SetOwnCluster(uint32_t cluster) { own_cluster_ = cluster; }
  void SetParentCluster(uint32_t cluster) { parent_cluster_ = cluster; }
  void SetDataRunList(std::unique_ptr<CFATDataRunList> list) { extents_ = std::move(list); }
  // Gives up the extent list (the record keeps none).
  std::unique_ptr<CFATDataRunList> TakeDataRunList() { return std::move(extents_); }

  uint32_t GetOwnCluster() const { return own_cluster_; }
  uint32_t GetParentCluster() const { return parent_cluster_; }
  FileTime CreationTime() const { return creation_time_; }
  FileTime ModificationTime() const { return modification_time_; }
  FileTime AccessTime() const { return access_time_; }
  const std::u16string& Name() const { return name_; }
  CFATDataRunList* Extents() const { return extents_.get(); }

  // Copies every field of `source` except the name and the extent list, which
  // are left empty.
  void CopyFatRecord(const CFATFileProperties& source);

 private:
  std::u16string name_;
  uint16_t name_length_ = 0;
  uint64_t size_ = 0;
  uint16_t attributes_ = 0;
  FileTime creation_time_ = 0;
  FileTime modification_time_ = 0;
  FileTime access_time_ = 0;
  uint8_t state_ = 0;
  uint8_t check_state_ = 0;
  uint8_t record_mark_ = 0;
  uint32_t own_cluster_ = kFatUnknownCluster;
  uint32_t parent_cluster_ = kFatUnknownCluster;
  std::unique_ptr<CFATDataRunList> extents_;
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
