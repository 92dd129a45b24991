#pragma once
// The scan-controller contract: every file-system recogniser (FAT, NTFS, RAW)
// sees the device block by block through IFileSystemSearchController, counts
// what it sees in the shared SearchStatistics, reports the partitions it
// found as CSearchedPartitionInfo records and files carved files into the
// shared RAW file set.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/fs_type.h"
#include "workflow/scan/raw_file_info.h"

namespace cr {

class CFileSystemNode;     // engine/model/file_node.h
class IDIRBuildCallback;   // engine/model/file_node.h
class CRawFileSet;

// Answers of IFileSystemSearchController::GetControllerKind.
enum ControllerKind : int32_t {
  ControllerKindNtfs = 0,
  ControllerKindFat = 1,
  ControllerKindRaw = 2,
  ControllerKindExfat = 3,   // our own: exFAT volumes found by the scan
};

// Sixteen counters shared by the controllers of one scan. 0-7 accumulate over
// the whole scan; 8-15 are the controllers' working counters for the current
// block (the driver zeroes 8, 9, 11, 14 and 15 before every block).
struct SearchStatistics {
  enum Index : int {
    PartitionTables = 0,   // hidden
    FatBoot = 1,           // "FAT Boot:"
    FatFolders = 2,        // "FAT Folders:"
    FatFolderParts = 3,    // hidden
    NtfsBoot = 4,          // "NTFS Boot:"
    NtfsFileRecords = 5,   // "NTFS File Records:"
    FilesIdentified = 6,   // "Files Identified:"
    TotalFilesFound = 7,   // "Total Files Found:"
    // The controllers' working counters. Only the NTFS scan uses any of
    // them; the others are kept free for controllers and only zeroed.
    BlockSpare8 = 8,                 // zeroed before every block
    BlockSpare9 = 9,                 // zeroed before every block
    ControllerSpare10 = 10,          // left to the controllers
    BlockSpare11 = 11,               // zeroed before every block
    NtfsBootSectors = 12,            // NTFS boot sectors, never zeroed by the driver
    NtfsBlockFileRecords = 13,       // NTFS file records of the last block scanned
    BlockSpare14 = 14,               // zeroed before every block
    BlockFilesFound = 15,            // files found in the current block
  };
  static constexpr int kCount = 16;
  // The counters the driver zeroes before every block.
  static constexpr Index kBlockCounters[] = {BlockSpare8, BlockSpare9, BlockSpare11, BlockSpare14,
                                             BlockFilesFound};

  uint64_t counters[kCount] = {};

  uint64_t& operator[](int i) { return counters[i]; }
  uint64_t operator[](int i) const { return counters[i]; }
};

// A partition found by a scan controller. FAT and NTFS derive their own
// records from it.
class CSearchedPartitionInfo {
 public:
  virtual ~CSearchedPartitionInfo() = default;

  int32_t type_code = kFsNone;      // 0 FAT12, 1 FAT16, 2 FAT32, 3 NTFS; 7 until set
  uint8_t sectors_per_cluster = 0;
  uint64_t data_start_sector = 0;      // where the partition's extents count from
  uint64_t partition_start_sector = 0; // the partition's first sector
  uint64_t files_matched = 0;          // "Files Match"
  uint64_t folders_matched = 0;        // "Folders Match"
  uint64_t sector_count = 0;
  uint64_t boot_score = 1;
  double rank = 0.0;
  bool suggested = false;

  // Moves the partition's first sector to `first` (a listed partition whose
  // boot sector is damaged), keeping where its structures lie on the device;
  // it then reaches to the end of `count` sectors or to its own end, which
  // ever is further (a volume larger than a cut image keeps its size). False,
  // and nothing changed, when its data area would not start inside.
  virtual bool RebaseTo(uint64_t first, uint64_t count) {
    if (data_start_sector < first || data_start_sector - first >= count) return false;
    const uint64_t own_end = partition_start_sector + sector_count;
    partition_start_sector = first;
    sector_count = own_end > first ? std::max(count, own_end - first) : count;
    return true;
  }
};

// Iterator over CRawFileInfo pointers in ascending start-sector order.
class IIterator {
 public:
  virtual ~IIterator() = default;
  // Back to the first record.
  virtual void Reset() = 0;
  // To the first record whose start sector is at least `sector`.
  virtual void Seek(uint64_t sector) = 0;
  // The current record (then advances), or null at the end.
  virtual CRawFileInfo* Next() = 0;
};

// The carved files of one scan, ordered by start sector, at most one record
// per start sector. The set owns its records.
class CRawFileSet {
  using Map = std::map<uint64_t, std::unique_ptr<CRawFileInfo>>;

 public:
  class SetIterator : public IIterator {
   public:
    explicit SetIterator(const CRawFileSet* set) : set_(set) { Reset(); }
    void Reset() override { pos_ = set_->records_.begin(); }
    void Seek(uint64_t sector) override { pos_ = set_->records_.lower_bound(sector); }
    CRawFileInfo* Next() override {
      if (pos_ == set_->records_.end()) return nullptr;
      return (pos_++)->second.get();
    }

   private:
    const CRawFileSet* set_;
    Map::const_iterator pos_;
  };

  // Read-only range over the records: `for (CRawFileInfo* f : set)`.
  class const_iterator {
   public:
    using value_type = CRawFileInfo*;
    using difference_type = std::ptrdiff_t;
    const_iterator() = default;
    explicit const_iterator(Map::const_iterator it) : it_(it) {}
    CRawFileInfo* operator*() const { return it_->second.get(); }
    const_iterator& operator++() { ++it_; return *this; }
    const_iterator operator++(int) { auto t = *this; ++it_; return t; }
    bool operator==(const const_iterator& o) const { return it_ == o.it_; }

   private:
    Map::const_iterator it_;
  };

  CRawFileSet() : iterator_(this) {}
  CRawFileSet(const CRawFileSet&) = delete;
  CRawFileSet& operator=(const CRawFileSet&) = delete;

  // Takes the record. When a record with the same start sector is already
  // held, the new one is destroyed and {existing, false} is returned.
  std::pair<CRawFileInfo*, bool> Insert(std::unique_ptr<CRawFileInfo> info) {
    uint64_t key = info->start_sector;
    auto [it, added] = records_.try_emplace(key, nullptr);
    if (added) it->second = std::move(info);
    return {it->second.get(), added};
  }
  // The record that starts exactly at `sector`, or null.
  CRawFileInfo* Find(uint64_t sector) const {
    auto it = records_.find(sector);
    return it == records_.end() ? nullptr : it->second.get();
  }
  // Destroys the record that starts at `sector`; false when there is none.
  bool Erase(uint64_t sector) { return records_.erase(sector) != 0; }
  void Clear() { records_.clear(); iterator_.Reset(); }
  size_t Size() const { return records_.size(); }
  bool Empty() const { return records_.empty(); }

  const_iterator begin() const { return const_iterator(records_.begin()); }
  const_iterator end() const { return const_iterator(records_.end()); }
  const_iterator LowerBound(uint64_t sector) const {
    return const_iterator(records_.lower_bound(sector));
  }

  // The set's own iterator (reset to the first record).
  IIterator* GetIterator() { iterator_.Reset(); return &iterator_; }

 private:
  Map records_;
  SetIterator iterator_;
};

// Scan controller contract. Slot order matters: keep it.
class IFileSystemSearchController {
 public:
  virtual ~IFileSystemSearchController() = default;                       // slot 0
  virtual void SetDevice(IStorageDev* device) = 0;                        // slot 1
  virtual void SetBlockSectors(int32_t sectors) = 0;                      // slot 2
  virtual void BeginSearch() = 0;                                         // slot 3
  virtual void EndSearch() {}                                             // slot 4
  // The driver ignores the result.
  virtual int32_t SearchBlock(uint64_t first, uint64_t count, SearchStatistics* stats) = 0;  // slot 5
  // Appends the partitions found; the records stay owned by the controller.
  virtual void GetSearchedPartitions(std::vector<CSearchedPartitionInfo*>& out) = 0;   // slot 6
  virtual void SetRawFileSet(CRawFileSet* set) = 0;                       // slot 7
  virtual int32_t GetControllerKind() = 0;                                // slot 8
  // Root of the partition's tree, or null. The two zero arguments are kept
  // for the callers that pass them.
  virtual CFileSystemNode* BuildDirectoryTree(CSearchedPartitionInfo* partition, IStorageDev* device,
                                              int32_t ordinal, int32_t reserved1, int32_t reserved2,
                                              IDIRBuildCallback* callback) = 0;   // slot 9
  virtual bool CanBuildFileSystem(int32_t /*type_code*/) { return false; }        // slot 10
};

class IContainerofFileSystemSearchController {
 public:
  virtual ~IContainerofFileSystemSearchController() = default;            // slot 0
  virtual void AddController(IFileSystemSearchController* controller) = 0;  // slot 1
};

// Progress and cancel between the scan worker and whoever shows the scan.
// Every operation is called on the worker thread.
class IIntelligentSearchCallback {
 public:
  virtual ~IIntelligentSearchCallback() = default;                  // slot 0
  virtual void SetProgress(uint64_t position) = 0;                  // slot 1: block just finished
  virtual void SetRange(uint64_t first, uint64_t last) = 0;         // slot 2: 0 and the block count
  virtual bool IsCancelled() = 0;                                   // slot 3
  virtual void DispatchPendingMessages() = 0;                       // slot 4
  virtual void GetStatistics(SearchStatistics* out) = 0;            // slot 5
  virtual void SetStatistics(const SearchStatistics* in) = 0;       // slot 6
};

}  // namespace cr
