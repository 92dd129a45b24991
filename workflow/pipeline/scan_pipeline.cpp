/*
 * Runs one scan of a device from start to finished tree. `Prepare` or `PrepareWith` installs the
 * controllers and hands each the same RAW file set, and `Scan` runs them through the search
 * driver. `Scan` then fills `partitions_`, ranks it, sorts it by rank and greedily marks
 * non-overlapping partitions as suggested. `ChoosePartitions` maps the user's chosen place onto
 * those records, and may rebase them or add ones beyond the table. `BuildRoot` asks the first
 * capable controller for each chosen partition's tree and puts the carved files no built partition
 * holds into a "Raw Files" folder.
 */
#include "workflow/pipeline/scan_pipeline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <iterator>
#include <utility>

#include "engine/device/disk_dev.h"
#include "engine/filesystems/file_systems.h"
#include "engine/model/file_properties.h"
#include "engine/partition/device_list.h"
#include "engine/partition/partition_table.h"
#include "engine/raw/raw_folder_builder.h"
#include "engine/raw/raw_search_controller.h"
#include "support/log.h"
#include "support/saturating.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"
#include "workflow/pipeline/worker_pump.h"

namespace cr {

namespace {

// Found and listed partitions may differ by this many sectors and still be
// taken for the same partition.
constexpr uint64_t kSizeSlack = 128;

// Absolute difference that never wraps, whichever of the two unsigned values is larger.
uint64_t Distance(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// Folders weigh most. For example, boot score 10, 3 folders and 5 files matched give 10 + 90 + 10
// = 110.
uint64_t Score(const CSearchedPartitionInfo& p) {
  return p.boot_score + 30 * p.folders_matched + 2 * p.files_matched;
}

// The extension of a name, without the dot; empty when there is none.
std::u16string_view Extension(std::u16string_view name) {
  // The last dot counts, so "a.tar.gz" gives "gz". A name ending in a dot gives an empty
  // extension, the same as no dot at all.
  auto dot = name.rfind(u'.');
  if (dot == std::u16string_view::npos) return {};
  return name.substr(dot + 1);
}

}  // namespace

void BuildSearchControllers(ControllerList& controllers) {
  const ScanSettings& settings = GetScanSettings();
  if (!settings.RawFilesOnly) AppendScanControllers(controllers);
  // The RAW controller is appended after the file-system controllers, so it is last in the list.
  if (settings.RecoverRawFiles) controllers.push_back(std::make_unique<CRAWSearchController>());
}

void RankSearchedPartitions(SearchedPartitionList& partitions) {
  uint64_t largest = 0;
  for (auto* p : partitions) largest = std::max(largest, Score(*p));
  // When the largest score is below 2 the denominator is 1, which avoids dividing by ln 1 = 0. For
  // example, with a largest score of 100, a score of 10 ranks ln 10 / ln 100 = 0.5 and a score of
  // 1 ranks 1 / 4.605 ≈ 0.22. The largest score always ranks 1.0.
  const double denominator = largest < 2 ? 1.0 : std::log(static_cast<double>(largest));
  for (auto* p : partitions) {
    const uint64_t score = Score(*p);
    const double value = score < 2 ? static_cast<double>(score) : std::log(static_cast<double>(score));
    p->rank = value / denominator;
  }
}

void SortSearchedPartitions(SearchedPartitionList& partitions) {
  // A stable sort keeps the scan's order among equal ranks, so ties are settled later by that
  // order.
  std::stable_sort(partitions.begin(), partitions.end(),
                   [](const CSearchedPartitionInfo* a, const CSearchedPartitionInfo* b) {
                     return a->rank > b->rank;
                   });
}

// Greedy choice over a list of free intervals. The highest-ranked candidate lying wholly inside
// one free interval is marked, and that interval is split around it. The rank must exceed 0, so
// rank-0 partitions are never suggested. A tie goes to the earlier candidate in the list.
void SelectSuggestedPartitions(SearchedPartitionList& partitions, uint64_t sector_count) {
  struct Interval {
    uint64_t begin, end;  // [begin, end)
  };
  std::vector<Interval> free_space;
  // With zero sectors there is no free space, so nothing is suggested.
  if (sector_count > 0) free_space.push_back({0, sector_count});

  auto holder = [&](const CSearchedPartitionInfo* p) -> Interval* {
    const uint64_t begin = p->partition_start_sector;
    // A start plus size that would pass UINT64_MAX is rejected before the addition can wrap.
    if (p->sector_count > UINT64_MAX - begin) return nullptr;  // wraps: never fits
    const uint64_t end = begin + p->sector_count;
    for (auto& f : free_space) {
      if (begin >= f.begin && end <= f.end) return &f;
    }
    return nullptr;
  };

  std::vector<CSearchedPartitionInfo*> candidates(partitions.begin(), partitions.end());
  for (;;) {
    CSearchedPartitionInfo* best = nullptr;
    for (auto* c : candidates) {
      if (holder(c) == nullptr) continue;
      if (c->rank > (best ? best->rank : 0.0)) best = c;
    }
    if (best == nullptr) return;
    best->suggested = true;
    candidates.erase(std::find(candidates.begin(), candidates.end(), best));

    Interval* f = holder(best);
    // Copied before the erase, because `f` points into `free_space` and erasing invalidates it.
    const Interval old = *f;
    const uint64_t begin = best->partition_start_sector;
    const uint64_t end = begin + best->sector_count;
    free_space.erase(free_space.begin() + (f - free_space.data()));
    // The free space on either side of the taken partition stays free. For example, taking [100,
    // 300) out of [0, 1000) leaves [0, 100) and [300, 1000).
    if (begin > old.begin) free_space.push_back({old.begin, begin});
    if (old.end > end) free_space.push_back({end, old.end});

    // Free space only shrinks, so a candidate that no longer fits never will and is dropped for
    // good.
    std::erase_if(candidates, [&](CSearchedPartitionInfo* c) { return holder(c) == nullptr; });
  }
}

std::string FormatRank(double rank) {
  char text[32];
  // Rounds half up. For example, a rank of 0.456 gives 45.6 + 0.5 = 46.1, floored to "46%".
  std::snprintf(text, sizeof text, "%d%%", static_cast<int>(std::floor(rank * 100.0 + 0.5)));
  return text;
}

std::string ChosenPartitionsMessage(size_t count) {
  // An empty string means the count is allowed, from 1 up to kMaxChosenPartitions.
  if (count == 0) return "Please check the partitions you want to recover.";
  if (count > kMaxChosenPartitions) {
    char text[80];
    std::snprintf(text, sizeof text, "Please select no more than %d partitions.",
                  static_cast<int>(kMaxChosenPartitions));
    return text;
  }
  return {};
}

void PartitionRanges::Add(uint64_t first, uint64_t count) {
  // Stored half-open as [first, SaturatingAdd(first, count)).
  ranges_.emplace_back(first, SaturatingAdd(first, count));
}

bool PartitionRanges::IsClusterUsed(uint64_t sector) const {
  // A linear search in which any range containing the sector counts. Overlapping or repeated
  // ranges do no harm.
  for (const auto& [begin, end] : ranges_) {
    if (sector >= begin && sector < end) return true;
  }
  return false;
}

CFileSystemNode* NewRootFolder() {
  auto* root = new CFileSystemNode(CMyFileProperties::MakeRoot());
  PartitionDescription description;
  description.SetKind(kDescriptionWholeView);
  root->SetPartitionDescription(description);
  return root;
}

bool KeepSelectedTypes(CFileNode* top) {
  if (top == nullptr) return false;
  // Post-order without recursion: every node is looked at after its children.
  std::vector<CFileNode*> order;
  // Breadth-first order puts each child after its parent, so walking it backwards reaches every
  // node after all of its descendants.
  std::deque<CFileNode*> queue{top};
  while (!queue.empty()) {
    CFileNode* n = queue.front();
    queue.pop_front();
    order.push_back(n);
    for (CFileNode* c = n->GetFirstChild(); c; c = c->GetNextSibling()) queue.push_back(c);
  }
  const FileTypeCatalogue& catalogue = FileTypeCatalogue::Instance();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    CFileNode* n = *it;
    // `top` is first in the breadth-first order, so it is reached last and is never removed
    // itself.
    if (n == top) break;
    IFileProperties* record = n->GetRecord();
    bool keep;
    if (record != nullptr && record->IsFolder()) {
      // A folder is judged after its children were pruned, so one left holding only unselected
      // files disappears too.
      keep = n->HasChildren();
    } else {
      // A node without a record is removed.
      keep = false;
      if (record != nullptr) {
        const FileTypeEntry* type = catalogue.FindByExtension(Extension(record->GetNameView()));
        keep = type != nullptr && IsTypeSelected(type->typeId);
      }
    }
    if (!keep) {
      // Nodes after this one in reverse order are never its descendants, so disposing of its
      // subtree leaves no pointer in `order` that is visited again.
      n->GetParent()->RemoveChild(n);
      DisposeTree(n);
    }
  }
  return top->HasChildren();
}

CScanPipeline::CScanPipeline(IStorageDev* device, PipelineHooks hooks)
    : device_(device), hooks_(std::move(hooks)) {}

CScanPipeline::~CScanPipeline() {
  // The controllers own the found partitions and read through the set.
  partitions_.clear();
  controllers_.clear();
  raw_files_.reset();
}

void CScanPipeline::Prepare() {
  ControllerList controllers;
  BuildSearchControllers(controllers);
  PrepareWith(std::move(controllers));
}

void CScanPipeline::PrepareWith(ControllerList controllers) {
  controllers_ = std::move(controllers);
  raw_files_ = std::make_unique<CRawFileSet>();
  // The same set pointer goes to every controller, so the set must outlive all of them.
  for (auto& c : controllers_) c->SetRawFileSet(raw_files_.get());
}

bool CScanPipeline::Scan() {
  // Prepares lazily when neither Prepare nor PrepareWith was called.
  if (!raw_files_) Prepare();
  // Old records are only forgotten here, not freed, because the controllers own them.
  partitions_.clear();
  CIntelligentSearchController driver;
  for (auto& c : controllers_) driver.AddController(c.get());
  driver.SetDevice(device_);
  // Disks and images read with pread, which several threads may share: the
  // next block is read while the controllers work on the current one.
  if (dynamic_cast<CDiskDev*>(device_) != nullptr) driver.SetReadAhead(true);
  // When the worker could not start, `partitions_` stays empty and the ranking steps below do
  // nothing.
  const bool ran = driver.Run(hooks_.scan, hooks_.pump);
  statistics_ = driver.GetStatistics();
  if (ran) {
    for (auto& c : controllers_) c->GetSearchedPartitions(partitions_);
  }
  RankSearchedPartitions(partitions_);
  SortSearchedPartitions(partitions_);
  // Without a device the sector count is 0, so no partition is suggested.
  SelectSuggestedPartitions(partitions_, device_ ? device_->GetSectorCount() : 0);
  return ran;
}

std::vector<FoundPartitionRow> CScanPipeline::PartitionRows() const {
  std::vector<FoundPartitionRow> rows;
  for (const auto* p : partitions_) {
    FoundPartitionRow row{*p, {}};
    for (const FileSystemModule* fs : FileSystems()) {
      // The first module whose `found_label` returns true supplies the label, and no later module
      // is asked.
      if (fs->found_label != nullptr && fs->found_label(*p, device_, &row.label)) break;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

SearchedPartitionList CScanPipeline::ChoosePartitions(
    const DeviceEntry* entry, const std::vector<const DeviceEntry*>& disk_entries,
    bool whole_table) {
  // Holds only what this call takes beyond the table.
  beyond_table_.clear();
  // A found partition stands for a listed one when both start at the same
  // sector, their sizes differ by at most kSizeSlack and their kinds agree (a
  // listed partition the probe did not recognise takes a found FAT or NTFS).
  // When none does, a damaged boot sector has moved the found partition: the
  // best-ranked found partition of the same kind whose data area starts
  // inside the listed one is taken, rebased to the listed bounds.
  auto kind_fits = [](const CSearchedPartitionInfo* p, int32_t kind) {
    // A listed entry of unknown kind accepts only found kinds that MayRebaseOntoFound allows.
    if (kind == kFsNone) return MayRebaseOntoFound(p->type_code);
    return p->type_code == kind;
  };
  auto exact = [&](const CSearchedPartitionInfo* p, int32_t kind, uint64_t first, uint64_t count) {
    return p->partition_start_sector == first && Distance(p->sector_count, count) <= kSizeSlack &&
           kind_fits(p, kind);
  };
  auto choose = [&](int32_t kind, uint64_t first, uint64_t count) -> CSearchedPartitionInfo* {
    for (auto* p : partitions_)
      if (exact(p, kind, first, count)) return p;
    // Rebasing is tried only for a listed kind that MayRebaseOntoFound allows, or for an unknown
    // one.
    if (kind != kFsNone && !MayRebaseOntoFound(kind)) return nullptr;
    for (auto* p : partitions_) {
      // The test is written as a subtraction so that first + count cannot overflow. For example,
      // with a listed partition at 2048 of 1000 sectors, a data start of 2100 gives 52 < 1000 and
      // is taken.
      if (!kind_fits(p, kind) || p->data_start_sector < first || p->data_start_sector - first >= count) continue;
      const uint64_t from = p->partition_start_sector, was = p->sector_count;
      // `partitions_` is in rank order, so the best-ranked candidate whose RebaseTo succeeds wins.
      // A failed rebase moves on to the next candidate.
      if (p->RebaseTo(first, count)) {
        LogLevel2("partition at %llu (%llu sectors) taken for the listed one at %llu (%llu sectors)",
                  static_cast<unsigned long long>(from), static_cast<unsigned long long>(was),
                  static_cast<unsigned long long>(first), static_cast<unsigned long long>(count));
        return p;
      }
    }
    return nullptr;
  };

  SearchedPartitionList chosen;
  const bool whole_disk = device_ != nullptr && device_->GetDeviceType() == DeviceTypeDisk;
  // A device that is no disk is the partition or volume itself, so it is matched at sector 0 over
  // its whole size.
  if (!whole_disk) {
    const int32_t kind = entry ? entry->fs_kind : kFsNone;
    const uint64_t count = device_ ? device_->GetSectorCount() : 0;
    if (auto* p = choose(kind, 0, count)) chosen.push_back(p);
    return chosen;
  }
  ListedPlaces places;
  for (const DeviceEntry* listed : disk_entries) {
    if (listed == nullptr) continue;
    if (const DeviceExtent* x = WholeExtentOnDisk(*listed, device_)) places.emplace_back(listed, x);
  }
  // When no listed entry has a place on this disk, the scan's suggestions stand in.
  if (places.empty()) return SuggestedPartitions();
  for (const auto& [listed, x] : places) {
    if (auto* p = choose(listed->fs_kind, x->first, x->count)) {
      // One found partition can match two listed places, but it is taken only once.
      if (std::find(chosen.begin(), chosen.end(), p) == chosen.end()) chosen.push_back(p);
    }
  }
  if (whole_table) TakeBeyondTable(disk_entries, &chosen);
  return chosen;
}

void CScanPipeline::TakeBeyondTable(const std::vector<const DeviceEntry*>& disk_entries,
                                    SearchedPartitionList* chosen) {
  auto overlap = [](uint64_t a, uint64_t a_count, uint64_t b, uint64_t b_count) {
    // Half-open ranges overlap when each starts before the other ends. Saturated ends keep huge
    // counts from wrapping.
    return a < SaturatingAdd(b, b_count) && b < SaturatingAdd(a, a_count);
  };
  // Where the table lists a file system of the same kind (a partition, or a
  // piece of a dynamic volume on this disk), or one of that kind was taken
  // for a listed place, the found one is that file system, a part of it or
  // an older copy: the listed one stands.
  auto listed_there = [&](const CSearchedPartitionInfo* p) {
    const uint64_t first = p->partition_start_sector, count = p->sector_count;
    for (const DeviceEntry* listed : disk_entries) {
      if (listed == nullptr || listed->fs_kind != p->type_code) continue;
      for (const DeviceExtent& x : listed->extents) {
        // Extents are read only up to the first one without a disk.
        if (x.disk == nullptr) break;
        if (IsSameDisk(x.disk, device_) && overlap(x.first, x.count, first, count)) return true;
      }
    }
    for (const CSearchedPartitionInfo* c : *chosen) {
      if (c->type_code == p->type_code &&
          overlap(c->partition_start_sector, c->sector_count, first, count)) {
        return true;
      }
    }
    return false;
  };
  for (CSearchedPartitionInfo* p : partitions_) {
    // Only suggested partitions not already chosen for a listed place are considered.
    if (!p->suggested || std::find(chosen->begin(), chosen->end(), p) != chosen->end()) continue;
    if (listed_there(p)) continue;
    LogLevel2("found partition at %llu (%llu sectors) built beside the partition table",
              static_cast<unsigned long long>(p->partition_start_sector),
              static_cast<unsigned long long>(p->sector_count));
    beyond_table_.push_back(p);
  }
  // Partitions found beyond the table are built after the listed ones.
  chosen->insert(chosen->end(), beyond_table_.begin(), beyond_table_.end());
}

SearchedPartitionList CScanPipeline::SuggestedPartitions() const {
  SearchedPartitionList out;
  for (auto* p : partitions_) {
    if (p->suggested) out.push_back(p);
  }
  return out;
}

PipelineStatus CScanPipeline::BuildRoot(const SearchedPartitionList& chosen, bool filter_by_type,
                                        bool raw_when_empty, OwnedTree<CFileSystemNode>* out) {
  OwnedTree<CFileSystemNode> root(NewRootFolder());
  if (!root) {
    LogLevel4("BuildRootFileNode() == null");
    return PipelineStatus::kNoRoot;
  }
  IDIRBuildCallback* callback = hooks_.build;

  // The "Raw Files" folder of the carved files outside `used` (null: all),
  // built while the pump runs, kept to the selected types and put last under
  // the root; false when the build was cancelled.
  auto attach_raw = [&](const IIsClusterUsed* used, bool keep_empty) {
    RawFolderBuilder builder;
    CFileSystemNode* raw = RunWhilePumping<CFileSystemNode*>(
        [&] { return builder.Build(device_, raw_files_->GetIterator(), used, callback, false); }, hooks_.pump);
    // A cancel during the RAW build discards the half-built folder and reports false.
    if (callback && callback->CheckCancel() == kBuildCancelled) {
      DisposeTree(raw);
      return false;
    }
    if (raw != nullptr && filter_by_type && !KeepSelectedTypes(raw)) {
      DisposeTree(raw);
      raw = nullptr;
    }
    AttachRawFolder(root.get(), raw, RawFolderAt::kLast, keep_empty);
    return true;
  };

  if (chosen.empty()) {
    // With no partition chosen, a RAW folder over the whole set is attached only on request, and
    // only when the set has files. It is kept even when filtering leaves it empty.
    if (raw_when_empty && raw_files_ && !raw_files_->Empty() && !attach_raw(nullptr, true)) {
      return PipelineStatus::kAborted;
    }
    *out = std::move(root);
    return PipelineStatus::kOk;
  }

  int32_t ordinal = 0;
  PartitionRanges built;
  for (CSearchedPartitionInfo* partition : chosen) {
    IFileSystemSearchController* builder = nullptr;
    for (auto& c : controllers_) {
      // The first controller that can build the partition's type builds it.
      if (c->CanBuildFileSystem(partition->type_code)) {
        builder = c.get();
        break;
      }
    }
    CFileSystemNode* tree = nullptr;
    if (builder != nullptr) {
      tree = RunWhilePumping<CFileSystemNode*>(
          [&] { return builder->BuildDirectoryTree(partition, device_, ordinal, 0, 0, callback); }, hooks_.pump);
    }
    // `ordinal` advances for every chosen partition, even one without a builder or tree, so it
    // matches the partition's position in `chosen`.
    ++ordinal;
    // Cancellation is checked after every partition, and a cancel returns kAborted without handing
    // out `root`.
    if (callback && callback->CheckCancel() == kBuildCancelled) {
      DisposeTree(tree);
      return PipelineStatus::kAborted;
    }
    if (tree == nullptr) continue;
    // The range counts as used before type filtering, so a partition whose files were all filtered
    // out still keeps its carved files out of "Raw Files".
    built.Add(partition->partition_start_sector, partition->sector_count);
    if (raw_files_) {
      const FileSystemModule* fs = FindFileSystem(tree->GetFileSystemType());
      // A file-system module may work on the built tree together with the RAW set.
      if (fs != nullptr && fs->after_build != nullptr) fs->after_build(tree, *partition, *raw_files_);
    }
    if (filter_by_type && !KeepSelectedTypes(tree)) {
      DisposeTree(tree);
      continue;
    }
    root->AppendChild(tree);
  }

  // Carved files that no built partition holds (in a gap between partitions,
  // or in a partition whose file system was not built) get a "Raw Files"
  // folder of their own beside the partitions.
  if (raw_files_ && !raw_files_->Empty() && !attach_raw(&built, false)) return PipelineStatus::kAborted;
  *out = std::move(root);
  // Reached with possibly no child under the root, which is still kOk.
  return PipelineStatus::kOk;
}

PipelineResult BuildRootFileNode(IStorageDev* device, const DeviceEntry* entry,
                                 const std::vector<const DeviceEntry*>& disk_entries,
                                 bool filter_by_type, PipelineHooks hooks) {
  PipelineResult result;
  CScanPipeline pipeline(device, std::move(hooks));
  pipeline.Prepare();
  // The scan's result is not checked: a failed start leaves no partitions, and the choice below
  // falls back accordingly.
  pipeline.Scan();
  result.partitions = pipeline.PartitionRows();
  result.statistics = pipeline.Statistics();
  result.raw_files = pipeline.RawFiles().Size();
  // `whole_table` defaults to true here, so suggested partitions lying beyond the listed table are
  // built as well.
  const SearchedPartitionList chosen = pipeline.ChoosePartitions(entry, disk_entries);
  result.status = pipeline.BuildRoot(chosen, filter_by_type, true, &result.root);
  return result;
}

}  // namespace cr
