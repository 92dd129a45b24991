#pragma once
// From a chosen card, disk or partition to a finished tree: the scan
// controllers chosen from the settings, the full scan, ranking and suggestion
// of the found partitions, one tree per chosen partition, the RAW folder, and
// one "Root" above them all.
//
// Everything runs on the calling thread except the scan itself, which runs on
// the scan driver's worker while the caller's event pump is called. The GUI and
// the command line drive the same code; they differ only in the callbacks.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/cluster_use.h"
#include "engine/model/file_node.h"
#include "workflow/scan/intelligent_search.h"
#include "workflow/scan/search_controller.h"

namespace cr {

struct DeviceEntry;   // engine/partition/device_list.h
struct DeviceExtent;  // engine/partition/device_list.h

using ControllerList = std::vector<std::unique_ptr<IFileSystemSearchController>>;
// Found partitions; the records belong to the controllers that found them.
using SearchedPartitionList = std::vector<CSearchedPartitionInfo*>;

// Appends the scan controllers the settings ask for: FAT, NTFS and exFAT
// (unless RawFilesOnly), then RAW (when RecoverRawFiles).
void BuildSearchControllers(ControllerList& controllers);

// score = boot score + 30 x folders matched + 2 x files matched; rank is the
// score (or its natural logarithm from 2 on) over the same of the largest score.
void RankSearchedPartitions(SearchedPartitionList& partitions);
// Stable sort by rank, highest first.
void SortSearchedPartitions(SearchedPartitionList& partitions);
// Marks the best non-overlapping partitions inside [0, sector_count) as suggested.
void SelectSuggestedPartitions(SearchedPartitionList& partitions, uint64_t sector_count);

// "%d%%" of rank x 100 rounded half up, as the found-partitions list shows it.
std::string FormatRank(double rank);

// What the front end supplies: scan progress and cancel, what the waiting
// thread does while the scan and each tree build run on their workers (the
// tree builders run on the calling thread when it is empty), and
// tree-building progress and cancel.
struct PipelineHooks {
  IIntelligentSearchCallback* scan = nullptr;         // may be null: no progress, no cancel
  CIntelligentSearchController::EventPump pump;       // may be empty: the caller sleeps
  IDIRBuildCallback* build = nullptr;                 // required for tree building
};

// One found partition as a front end lists it (a copy that outlives the
// controllers).
struct FoundPartitionRow {
  CSearchedPartitionInfo info;
  std::u16string label;
  bool beyond_table = false;  // card mode built it beside the partition table
};

enum class PipelineStatus {
  kOk,          // root holds whatever was built (possibly nothing)
  kAborted,     // the user cancelled tree building: no result
  kNoRoot,      // the root folder could not be made
};

// One run of the pipeline over one device. The controllers and the RAW file
// set live as long as the object, so partitions can be chosen after the scan
// and built one by one.
class CScanPipeline {
 public:
  CScanPipeline(IStorageDev* device, PipelineHooks hooks);
  ~CScanPipeline();
  CScanPipeline(const CScanPipeline&) = delete;
  CScanPipeline& operator=(const CScanPipeline&) = delete;

  // Controllers from the settings and the shared RAW file set (P1, P2).
  void Prepare();
  // Controllers chosen by the caller instead (tests); call before Scan.
  void PrepareWith(ControllerList controllers);

  // The scan, then ranking, sorting and suggestion. False when the scan
  // worker could not be started (the partition list is then empty). A
  // cancelled scan keeps everything found so far.
  bool Scan();

  const SearchedPartitionList& Partitions() const { return partitions_; }
  std::vector<FoundPartitionRow> PartitionRows() const;
  const SearchStatistics& Statistics() const { return statistics_; }
  const CRawFileSet& RawFiles() const { return *raw_files_; }
  IStorageDev* Device() const { return device_; }

  // Which found partitions to build for the place the user chose: `entry` is
  // the chosen partition or volume (null for a whole disk: then a device
  // that is no disk is matched by any file system); `disk_entries` are the
  // entries listed for a whole disk, in list order: each that holds its
  // volume in one piece of this disk (a partition, a simple volume, a mirror
  // plex) stands for a place there. A found partition taken for a listed
  // one whose boot sector is damaged is rebased to the listed bounds.
  // With `whole_table` (the entries are all the disk lists, not a choice of
  // the user's), every suggested found partition that lies where the table
  // lists no file system of its kind is built too: an older volume inside a
  // listed partition of another kind, or in space the table does not list
  // (a disk re-initialised over intact volumes). BeyondTable() names them.
  SearchedPartitionList ChoosePartitions(const DeviceEntry* entry,
                                         const std::vector<const DeviceEntry*>& disk_entries,
                                         bool whole_table = true);
  // The found partitions the last ChoosePartitions took beyond the table.
  const SearchedPartitionList& BeyondTable() const { return beyond_table_; }
  // The suggested partitions, in list order.
  SearchedPartitionList SuggestedPartitions() const;

  // Builds the trees of the given partitions under a new "Root" (P4, P6, P7).
  // With no partition the RAW folder of the whole set is built instead when
  // `raw_when_empty` is set; with partitions, the carved files that none of
  // the built ones holds get a "Raw Files" folder of their own beside them.
  // With `filter_by_type` only files of the selected types are kept.
  PipelineStatus BuildRoot(const SearchedPartitionList& chosen, bool filter_by_type,
                           bool raw_when_empty, OwnedTree<CFileSystemNode>* root);

 private:
  using ListedPlaces = std::vector<std::pair<const DeviceEntry*, const DeviceExtent*>>;
  void TakeBeyondTable(const std::vector<const DeviceEntry*>& disk_entries,
                       SearchedPartitionList* chosen);

  IStorageDev* device_;
  PipelineHooks hooks_;
  ControllerList controllers_;
  std::unique_ptr<CRawFileSet> raw_files_;
  SearchedPartitionList partitions_;
  SearchedPartitionList beyond_table_;
  SearchStatistics statistics_{};
};

// The whole pipeline for the place the user chose (P1-P8): scan, choose,
// build. `entry` null means `device` is a whole disk, whose listed entries
// are `disk_entries`.
struct PipelineResult {
  PipelineStatus status = PipelineStatus::kOk;
  OwnedTree<CFileSystemNode> root;
  std::vector<FoundPartitionRow> partitions;
  SearchStatistics statistics{};
  size_t raw_files = 0;
};
PipelineResult BuildRootFileNode(IStorageDev* device, const DeviceEntry* entry,
                                 const std::vector<const DeviceEntry*>& disk_entries,
                                 bool filter_by_type, PipelineHooks hooks);

// Removes every file whose extension is not a selected RAW type and every
// folder left without files. True when something is left below `top`.
bool KeepSelectedTypes(CFileNode* top);

// The found-partitions page lets at most this many partitions be built at once.
inline constexpr size_t kMaxChosenPartitions = 8;
// What the found-partitions page says when `count` partitions are ticked:
// empty when they can be built.
std::string ChosenPartitionsMessage(size_t count);

// The sectors of the partitions built so far, as "used" to the RAW folder
// builder: carved files outside all of them are the ones no partition shows.
class PartitionRanges final : public IIsClusterUsed {
 public:
  void Add(uint64_t first, uint64_t count);
  bool IsClusterUsed(uint64_t sector) const override;

 private:
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // [first, end)
};

// A "Root" folder node for a whole-device view.
CFileSystemNode* NewRootFolder();

}  // namespace cr
