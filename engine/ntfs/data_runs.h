#pragma once
// NTFS data runs (the mapping pairs of non-resident attributes), the
// extension records of a file reached through its $ATTRIBUTE_LIST, the
// attributes of a file across its records, the two NTFS extent lists and the
// map of clusters the files of a tree use.
//
// Cluster numbers (LCN, VCN) count from the partition start; sectors are 512
// bytes. Lengths and sizes come from the medium: every product and sum is
// checked, and what does not lead to a sector number reads as zeros.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/cluster_use.h"
#include "engine/model/data_run_list.h"
#include "engine/ntfs/ntfs_volume.h"

namespace cr {

class CFileNode;

inline constexpr uint64_t kNoSector = ~0ull;

// A run whose LCN came out negative from its (damaged) delta: it has an LCN
// field, so it is no sparse run, but its clusters cannot be placed.
inline constexpr int64_t kUnplaceableLcn = INT64_MIN;

// One decoded data run. LCN -1 is a sparse run (no LCN field), and
// kUnplaceableLcn a run whose LCN field leads below cluster 0.
struct RunEntry {
  int64_t lcn = 0;
  uint64_t vcn = 0;
  uint64_t length = 0;

  friend bool operator==(const RunEntry&, const RunEntry&) = default;
};
using RunList = std::vector<RunEntry>;

// Headers with a field wider than 4 bytes, or a list whose 00h terminator is
// not inside `available`, are invalid.
bool IsValidRunList(const uint8_t* bytes, size_t available);
// Appends the runs to `out`, the first at `base_vcn`. A field wider than 8
// bytes, a run that leaves the bytes, or an LCN or VCN that would overflow
// ends the list. A run whose LCN comes out negative is kept with
// kUnplaceableLcn (the deltas after it still count from its true value).
void DecodeRunList(const uint8_t* bytes, size_t available, uint64_t base_vcn, RunList* out);
// The length fields of a valid list, added in 32 bits (sign-extended).
int64_t SumRunLengths(const uint8_t* bytes, size_t available);
uint64_t TotalClusters(const RunList& runs);
// LCN of the run covering `vcn`, -1 when none (or the run is sparse).
int64_t VcnToLcn(const RunList& runs, uint64_t vcn);
// 1, 2, 4 .. 128 for bytes / clusters / 512 rounded up; 0 when that is 0,
// above 128, or nothing can be divided.
uint32_t EstimateSectorsPerCluster(uint64_t bytes, int64_t clusters);
// Device sector of MFT record `record`, or kNoSector.
uint64_t MftRecordSector(uint64_t record, const RunList& mft_runs, uint64_t partition_start,
                         uint32_t sectors_per_cluster, uint32_t sectors_per_record);
void SortRunsByVcn(RunList* runs);
bool RunListsEqual(const RunList& a, const RunList& b);

// The device sector of cluster `lcn`, or kNoSector when it is negative or the
// sum overflows.
uint64_t ClusterSector(int64_t lcn, uint64_t partition_start, uint32_t sectors_per_cluster);

// The clusters of the $MFT as its run list (sorted by VCN) names them, cut
// to what its $DATA holds: a run that names clusters an earlier run of the
// list already named ends the list there, and the clusters beyond
// `data_size` bytes (rounded up to whole clusters; no limit when 0) are
// dropped. A hostile list that names the same clusters again and again would
// otherwise give every record once per repetition. True when it cut.
bool LimitMftRuns(RunList* runs, uint64_t data_size, uint32_t sectors_per_cluster);

// An $ATTRIBUTE_LIST stored outside its record is read only up to this size.
inline constexpr uint64_t kMaxAttributeListBytes = 256 * 1024;
// Entries of one $ATTRIBUTE_LIST that are looked at; the rest is ignored.
inline constexpr size_t kMaxAttributeListEntries = 4096;
// Extension records one file gets at most.
inline constexpr size_t kMaxExtensionRecordsPerFile = 1024;
// Extension records one tree build hands out over all its files; once it is
// spent, further files are built from their base records alone.
inline constexpr uint64_t kExtensionRecordBudget = 262144;

// The extension records left to a tree build (see kExtensionRecordBudget).
// One per build; not shared between threads.
struct ExtensionBudget {
  uint64_t left = kExtensionRecordBudget;
  bool spent_logged = false;
};

// The distinct record numbers, in order, that the $ATTRIBUTE_LIST of a record
// (fixups applied) names, the list read whole whether resident or not; empty
// when there is none or it cannot be read. At most kMaxAttributeListEntries
// entries are looked at and kMaxExtensionRecordsPerFile numbers kept.
std::vector<uint64_t> AttributeListRecords(const uint8_t* record, size_t size, IStorageDev* device,
                                           uint64_t start, uint32_t spc);

// The sectors of the extension records the base record's $ATTRIBUTE_LIST
// names (each once, in order, its own record and unplaceable ones left out).
// With a budget, every record number looked up is taken from it, and a
// spent budget gives none (the list is not even read).
std::vector<uint64_t> ResolveExtensionRecords(const uint8_t* base, size_t record_size,
                                              uint64_t partition_start,
                                              uint32_t sectors_per_cluster,
                                              uint32_t sectors_per_record,
                                              const RunList& mft_runs, IStorageDev* device,
                                              uint64_t base_sector,
                                              ExtensionBudget* budget = nullptr);

// The attributes of one file across its base record and extension records.
// The base record is copied (its span) and kept with its fixups applied;
// extension records are read on first use.
class RecordAttributeSet {
 public:
  RecordAttributeSet() = default;
  RecordAttributeSet(const RecordAttributeSet&) = delete;
  RecordAttributeSet& operator=(const RecordAttributeSet&) = delete;

  // Valid when the base record passes ValidateFileRecord. `extensions` may be
  // null; `record_size` is the size extension records are read with.
  bool Open(const uint8_t* base, size_t available, uint64_t base_sector, IStorageDev* device,
            const std::vector<uint64_t>* extensions, size_t record_size = kNtfsRecordBytes);
  bool IsValid() const { return !base_.empty(); }

  // The n-th attribute of `type`: the base record first, then the extension
  // records in order. `offset` gets the attribute's byte offset in its
  // record, `sector` that record's device sector.
  NtfsAttribute GetAttribute(uint32_t type, int n, size_t* offset = nullptr,
                             uint64_t* sector = nullptr);
  bool IsInUse() const;
  bool IsFolderRecord() const;
  const uint8_t* Base() const { return base_.data(); }
  size_t BaseSize() const { return base_.size(); }
  uint64_t BaseSector() const { return base_sector_; }

 private:
  struct Slot {
    uint64_t sector = kNoSector;
    bool loaded = false;
    std::vector<uint8_t> bytes;  // empty when unreadable or not a FILE record
    // How many attributes of `counted_type` the record holds (-1: not
    // counted yet): walking n = 0, 1, 2 .. over many slots stays linear.
    uint32_t counted_type = 0;
    int count = -1;
  };
  void Load(Slot& slot);

  std::vector<uint8_t> base_;
  size_t record_size_ = kNtfsRecordBytes;
  uint64_t base_sector_ = 0;
  IStorageDev* device_ = nullptr;
  std::vector<Slot> slots_;
};

// The value of an attribute: a resident value is copied when it fits; a
// non-resident one is read run by run (sparse runs and runs that cannot be
// read stay zero) until a run would pass the capacity. `bytes` gets the
// smaller of the initialized size and the capacity. The destination is
// zeroed first.
bool ReadNonResidentValue(const NtfsAttribute& attribute, IStorageDev* device,
                          uint64_t partition_start, uint32_t sectors_per_cluster,
                          uint8_t* destination, size_t capacity, size_t* bytes);

// Extent lists of NTFS files.
class CNoneResidentNTFSDataRunList : public IDataRunList {};

class CResidentNTFSDataRunList : public IDataRunList {
 public:
  explicit CResidentNTFSDataRunList(int32_t value_offset) : value_offset_(value_offset) {}
  int32_t IsResident() const override { return 1; }
  int32_t GetResidentData() const override { return value_offset_; }

 private:
  int32_t value_offset_;
};

// One extent per run, in order, unmerged; null for an empty list. A sparse
// run gives kSparseExtentStart, an unplaceable one kUnplaceableExtentStart.
IDataRunList* MakeNonResidentRunList(const RunList& runs);
// The single extent {record sector, 1}; `size` gets the value length.
IDataRunList* MakeResidentRunList(const NtfsAttribute& attribute, size_t attribute_offset,
                                  uint64_t record_sector, uint64_t* size);

// The clusters every file of the tree under `root` uses, set in `bits`
// (resized to `cluster_count`). Null when the root has no cluster geometry.
std::unique_ptr<CClusterUseBitMap> BuildClusterUseBitMap(CFileNode* root, std::vector<bool>* bits,
                                                         uint64_t cluster_count);

}  // namespace cr
