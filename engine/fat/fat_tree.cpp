#include "engine/fat/fat_tree.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/device/sector_reads.h"
#include "engine/fat/fat_file_properties.h"
#include "engine/fat/fat_fragments.h"
#include "engine/fat/fat_table.h"
#include "engine/fat/fat_volume.h"
#include "engine/model/cluster_use.h"
#include "engine/model/file_node.h"
#include "engine/raw/raw_folder_builder.h"
#include "support/log.h"
#include "support/saturating.h"
#include "support/string_table.h"
#include "workflow/config/scan_settings.h"

namespace cr {
namespace {

// A node the tree never took, and its record (a node owns neither its record
// nor its children).
void DeleteNodeAndRecord(CFileNode* node) {
  const std::unique_ptr<IFileProperties> record(node->GetRecord());
  const std::unique_ptr<CFileNode> owned(node);
}

constexpr uint32_t kUnknown = kFatUnknownCluster;
constexpr int32_t kStatusCancelled = 2;
constexpr uint8_t kLostFolderState = kStateDeleted | kStateLost;                     // 0x09
constexpr uint8_t kFoundDirState = kStateDeleted | kStateLost | kStateSynthetic;    // 0x29

CFATFileProperties* FatRecord(const CFileNode* node) {
  return static_cast<CFATFileProperties*>(node->GetRecord());
}

std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Which record describes a folder cluster claimed twice: true when the new
// record `r` replaces the existing one `e`.
bool NewRecordWins(const CFATFileProperties& e, const CFATFileProperties& r) {
  if (e.GetState() & kStateLost) return (r.GetState() & kStateLost) == 0;
  if ((e.GetState() & kStateDeleted) == 0) return false;
  if (r.GetState() & kStateLost) return false;
  if ((r.GetState() & kStateDeleted) == 0) return true;
  return r.ModificationTime() > e.ModificationTime();
}

// The state of one build.
class FatTreeBuilder {
 public:
  FatTreeBuilder(IDIRBuildCallback* callback, IStorageDev* device)
      : callback_(callback), device_(device) {}
  FatTreeBuilder(const FatTreeBuilder&) = delete;
  FatTreeBuilder& operator=(const FatTreeBuilder&) = delete;
  // Whatever was not handed out is deleted.
  ~FatTreeBuilder() { DiscardAll(); }

  CFileSystemNode* FromScan(const FatDirectorySectorMap& sectors,
                            const CFATSearchedPartitionInfo& partition, CRawFileSet* raw_files,
                            int32_t ordinal);
  CFileSystemNode* FromBootSector(const CFATSearchedPartitionInfo& partition, bool include_all);

 private:
  // Callback helpers: each returns false once the build is cancelled.
  bool Track(int32_t status) {
    if (status == kBuildCancelled) status_ = kStatusCancelled;
    return status_ != kStatusCancelled;
  }
  bool BeginPhase(int text_id, int32_t total) {
    return callback_ == nullptr || Track(callback_->BeginPhase(Text(text_id), total));
  }
  bool Step(int32_t n) { return callback_ == nullptr || Track(callback_->Step(n)); }
  bool SetPosition(int32_t p) { return callback_ == nullptr || Track(callback_->SetPosition(p)); }
  bool EndPhase() { return callback_ == nullptr || Track(callback_->EndPhase()); }
  bool CheckCancel() { return callback_ == nullptr || Track(callback_->CheckCancel()); }
  bool Cancelled() const { return status_ == kStatusCancelled; }
  std::u16string Text(int id) {
    return callback_ != nullptr ? callback_->GetText(id) : GetStringText(id);
  }

  // Geometry.
  // `fat_entries`: what one FAT copy holds (0: not known); `trust_fat_size`:
  // it comes from a boot sector that passed its checks.
  void SetGeometry(uint64_t data_start, uint64_t total_sectors, uint32_t spc, uint64_t fat_entries,
                   bool trust_fat_size);
  bool ClusterInPartition(uint32_t c) const { return c >= 2 && uint64_t(c - 2) < cluster_count_; }
  uint64_t ClusterSector(uint32_t c) const { return data_start_ + uint64_t(c - 2) * spc_; }

  // Nodes. Every node this build makes is registered until the tree is handed
  // out, so that a cancelled build deletes exactly what it made.
  CFileNode* NewNode(std::unique_ptr<CFATFileProperties> record) {
    auto* node = new CFileNode(record.release());
    nodes_.insert(node);
    return node;
  }
  void DeleteNode(CFileNode* node) {
    if (CFileNode* parent = node->GetParent()) parent->RemoveChild(node);
    nodes_.erase(node);
    DeleteNodeAndRecord(node);
  }
  void DiscardAll();
  std::unique_ptr<CFATFileProperties> SyntheticFolder(const std::u16string& name, uint8_t state,
                                                      uint32_t own, uint32_t parent);
  void MakeRoot(int32_t ordinal);
  CFileNode* LostFolder();
  CFileNode* NewFoundDirectory(uint32_t own, uint32_t parent);

  // Reading queue of folder nodes (boot-sector walk).
  void Enqueue(CFileNode* node) {
    queue_.push_back(node);
    queued_.insert(node);
  }
  void Dequeue(CFileNode* node) { queued_.erase(node); }

  // Directory reading.
  void ReadRootDirectory(bool include_all);
  void ReadDirectoryChain(CFileNode* folder, uint32_t first, bool is_root, bool include_all);
  // Reads `count` sectors; when that fails, each sector on its own, zeros in
  // place of those that cannot be read (noted in sector_read_). Returns how
  // many were read.
  uint64_t ReadKeepingWhatCanBeRead(uint8_t* buffer, uint64_t first, uint64_t count);
  size_t ParseDirectoryEntries(const uint8_t* bytes, size_t length, CFileNode* parent,
                               bool stop_at_invalid, bool include_all, bool* end_directory);
  bool AddEntryNode(const uint8_t* bytes, size_t length, CFileNode* parent, bool parent_deleted,
                    bool stop_at_invalid);
  static bool IsSameOrAncestor(const CFileNode* candidate, const CFileNode* node);

  // Deleted files whose contiguous guess runs through clusters live files
  // hold get the guess that skips them where the evidence favours it.
  bool IsHeldByLiveData(uint32_t c) const;
  void ChooseDeletedExtents();

  // Scan steps.
  void AttachOrphans();
  void AttachLostDirectoryParts(const std::vector<std::pair<uint64_t, FatDirectorySector>>& sectors);
  void CorrectAllDeletedFolders();
  void CorrectDeletedFolders(CFileNode* folder);
  static bool IsRepeatedSmallFile(const CFileNode* a, const CFileNode* b);
  void CleanUpTree();
  CFileSystemNode* HandOut();

  IDIRBuildCallback* callback_;
  IStorageDev* device_;
  int32_t fat_type_ = kFsNone;
  uint64_t partition_start_ = 0;
  uint32_t spc_ = 0;
  uint64_t root_dir_sector_ = 0;
  uint32_t root_dir_sectors_ = 0;
  uint32_t root_cluster_ = 0;
  bool has_root_ = false;
  uint64_t data_start_ = 0;
  uint64_t total_sectors_ = 0;
  uint64_t cluster_count_ = 0;
  std::unique_ptr<CTwoFATTable> fat_;
  int32_t status_ = 0;
  std::map<uint32_t, CFileNode*> folder_map_;
  std::set<uint32_t> read_clusters_;
  // Which sectors the last ReadKeepingWhatCanBeRead could read.
  std::vector<bool> sector_read_;
  std::vector<bool> used_clusters_;
  // First clusters of the live entries met (files and folders), and the
  // deleted files whose extents were guessed.
  std::unordered_set<uint32_t> live_starts_;
  std::vector<CFileNode*> deleted_files_;
  CFileSystemNode* root_ = nullptr;
  CFileNode* lost_ = nullptr;
  CFileNode* raw_folder_ = nullptr;  // not registered: made by the RAW part
  std::deque<CFileNode*> queue_;
  std::unordered_set<CFileNode*> queued_;
  std::unordered_set<CFileNode*> nodes_;
  int32_t dir_counter_ = 0;  // "DIR<n>" names, counted per build
};

void FatTreeBuilder::DiscardAll() {
  if (raw_folder_ != nullptr) {
    DisposeTree(raw_folder_);
    raw_folder_ = nullptr;
  }
  for (CFileNode* node : nodes_) DeleteNodeAndRecord(node);
  nodes_.clear();
  deleted_files_.clear();
  folder_map_.clear();
  queue_.clear();
  queued_.clear();
  root_ = nullptr;
  lost_ = nullptr;
}

void FatTreeBuilder::SetGeometry(uint64_t data_start, uint64_t total_sectors, uint32_t spc,
                                 uint64_t fat_entries, bool trust_fat_size) {
  data_start_ = data_start;
  total_sectors_ = total_sectors;
  spc_ = spc;
  // The cluster area runs to the partition's end even when the medium ends
  // first (a cut image): files there are listed, and saved as far as the
  // medium reaches.
  const uint64_t end = SaturatingAdd(partition_start_, total_sectors);
  cluster_count_ = spc == 0 || end <= data_start ? 0 : (end - data_start) / spc;
  // No volume has more clusters than its FAT has entries, so a damaged or
  // crafted size cannot make the cluster map larger than that. A FAT size
  // that is itself a guess never cuts the clusters the medium holds.
  const uint64_t device_end = device_->GetSectorCount();
  const uint64_t on_device = spc == 0 || device_end <= data_start ? 0 : (device_end - data_start) / spc;
  const uint64_t capacity = fat_entries > 2 ? fat_entries - 2 : 0;
  uint64_t limit = trust_fat_size && capacity > 0 ? capacity : std::max(on_device, capacity);
  limit = std::min<uint64_t>(limit, kFatLastLink - 1);
  cluster_count_ = std::min(cluster_count_, limit);
  used_clusters_.assign(cluster_count_ + 3, false);
}

std::unique_ptr<CFATFileProperties> FatTreeBuilder::SyntheticFolder(const std::u16string& name,
                                                                    uint8_t state, uint32_t own,
                                                                    uint32_t parent) {
  auto record = std::make_unique<CFATFileProperties>();
  record->SetName(name);
  record->SetAttributes(kAttrFolder);
  record->SetState(state);
  record->SetOwnCluster(own);
  record->SetParentCluster(parent);
  record->ClearTimes();
  return record;
}

void FatTreeBuilder::MakeRoot(int32_t ordinal) {
  const char* type = fat_type_ == kFsFat12   ? "FAT12"
                     : fat_type_ == kFsFat16 ? "FAT16"
                     : fat_type_ == kFsFat32 ? "FAT32"
                                             : "UNKNOWN";
  char name[40];
  std::snprintf(name, sizeof name, "%d %s", ordinal + 1, type);
  auto* root = new CFileSystemNode(SyntheticFolder(Ascii(name), 0, 0, kUnknown).release());
  nodes_.insert(root);
  root->SetClusterGeometry(data_start_, static_cast<int32_t>(spc_));
  root->SetFileSystemType(fat_type_);
  root_ = root;
}

CFileNode* FatTreeBuilder::LostFolder() {
  if (lost_ == nullptr) {
    lost_ = NewNode(SyntheticFolder(Text(kStrLostDir), kLostFolderState, kUnknown, kUnknown));
    root_->PrependChild(lost_);
  }
  return lost_;
}

CFileNode* FatTreeBuilder::NewFoundDirectory(uint32_t own, uint32_t parent) {
  char name[24];
  std::snprintf(name, sizeof name, "DIR%d", dir_counter_++);
  return NewNode(SyntheticFolder(Ascii(name), kFoundDirState, own, parent));
}

void FatTreeBuilder::ReadRootDirectory(bool include_all) {
  if (!has_root_) return;
  if (fat_type_ == kFsFat32) {
    ReadDirectoryChain(root_, root_cluster_, true, include_all);
    return;
  }
  if (root_dir_sectors_ == 0) return;
  std::vector<uint8_t> bytes(size_t(root_dir_sectors_) * kSectorSize);
  if (ReadKeepingWhatCanBeRead(bytes.data(), root_dir_sector_, root_dir_sectors_) == 0) return;
  bool end_directory = false;
  ParseDirectoryEntries(bytes.data(), bytes.size(), root_, false, include_all, &end_directory);
}

void FatTreeBuilder::ReadDirectoryChain(CFileNode* folder, uint32_t first, bool is_root,
                                        bool include_all) {
  std::vector<uint8_t> buffer;
  size_t kept = 0;  // long-name bytes carried over at the front of `buffer`
  bool first_run = true;
  uint64_t bytes_read = 0;
  uint32_t c = first;
  std::unordered_set<uint32_t> walked;
  while (c != 0 && c < kFatEndOfChain && ClusterInPartition(c)) {
    // A run of consecutive clusters, at most kFatDirectoryRunSectors long.
    uint32_t length = 1;
    while (uint64_t(length) * spc_ < kFatDirectoryRunSectors && ClusterInPartition(c + length) &&
           fat_->GetEntry(c + length - 1) == c + length) {
      ++length;
    }
    if (!CheckCancel()) return;
    const uint32_t next = fat_->GetEntry(c + length - 1);
    // Loops and cross-links end at the first cluster already read, or already
    // met in this walk (clusters that could not be read are not marked read:
    // another way to them may still read them).
    if (read_clusters_.count(c) != 0 || !walked.insert(c).second) return;

    const size_t run_bytes = size_t(length) * spc_ * kSectorSize;
    bytes_read += run_bytes;
    buffer.resize(kept + run_bytes);
    uint8_t* run = buffer.data() + kept;
    const uint64_t run_sectors = uint64_t(length) * spc_;
    const uint64_t readable = ReadKeepingWhatCanBeRead(run, ClusterSector(c), run_sectors);
    if (readable == 0) {
      kept = 0;
      first_run = false;
      if (bytes_read >= kFatMaxDirectoryBytes) return;
      c = next;
      continue;
    }
    for (uint32_t i = 0; i < length; ++i) {
      // A cluster counts as read when any of its sectors was.
      bool any = false;
      for (uint32_t k = 0; k < spc_ && !any; ++k) any = sector_read_[size_t(i) * spc_ + k];
      if (any) read_clusters_.insert(c + i);
    }
    const uint8_t* bytes = buffer.data();
    if (first_run) {
      first_run = false;
      // The dot entries are checked only when the sector holding them was
      // read: a bad first sector must not cost the rest of the folder.
      if (sector_read_[0]) {
        const FatDirEntry dot{run};
        const FatDirEntry dotdot{run + kFatEntrySize};
        if (is_root) {
          if (run[0] == '.' || dotdot.IsDotDotEntry()) return;
        } else if (!dot.IsDotEntry() || !dotdot.IsDotDotEntry()) {
          return;
        }
      }
    }
    bool end_directory = false;
    const size_t consumed =
        ParseDirectoryEntries(bytes, buffer.size(), folder, false, include_all, &end_directory);
    if (end_directory || Cancelled()) return;
    const size_t left = buffer.size() - consumed;
    if (left <= kFatLongNameCarryBytes) {
      std::copy(buffer.begin() + static_cast<std::ptrdiff_t>(consumed), buffer.end(),
                buffer.begin());
      kept = left;
    } else {
      kept = 0;
    }
    if (bytes_read >= kFatMaxDirectoryBytes) return;
    c = next;
  }
}

uint64_t FatTreeBuilder::ReadKeepingWhatCanBeRead(uint8_t* buffer, uint64_t first, uint64_t count) {
  // Sector by sector when the run fails: every readable sector keeps its
  // entries, the others are zeros (which hold no entry).
  return count - ReadRunElseSectors(device_, buffer, first, count, {.readable = &sector_read_});
}

size_t FatTreeBuilder::ParseDirectoryEntries(const uint8_t* bytes, size_t length,
                                             CFileNode* parent, bool stop_at_invalid,
                                             bool include_all, bool* end_directory) {
  const CFATFileProperties* parent_record = FatRecord(parent);
  const bool parent_deleted = (parent_record->GetState() & kStateDeleted) != 0;
  const uint32_t parent_cluster = parent_record->GetOwnCluster();
  constexpr size_t kNone = SIZE_MAX;
  size_t pending = kNone;  // start of the long-name sequence being collected
  int dot_entries = 0;
  size_t off = 0;
  for (; off + kFatEntrySize <= length; off += kFatEntrySize) {
    const uint8_t* e = bytes + off;
    const FatDirEntry entry{e};
    if (!IsValidEntry(e, false)) {
      pending = kNone;
      if (stop_at_invalid) break;
      continue;
    }
    if (entry.IsLongName()) {
      if (pending == kNone) pending = off;
      continue;
    }
    if (entry.IsVolumeLabel()) {
      pending = kNone;
      if (!stop_at_invalid) {
        const std::u16string label = ShortName(e, true);
        root_->SetVolumeLabel(label.c_str(), static_cast<int32_t>(label.size()));
      }
      continue;
    }
    if (e[0] == '.') {
      pending = kNone;
      if (++dot_entries >= 3) {
        *end_directory = true;
        return off;
      }
      continue;
    }
    const size_t start = pending == kNone ? off : pending;
    pending = kNone;
    if (!parent_deleted && !entry.IsDeleted() && entry.FirstCluster() >= 2) {
      live_starts_.insert(entry.FirstCluster());
    }
    if (!include_all && !parent_deleted && !entry.IsFolder() && !entry.IsDeleted()) continue;
    const uint32_t cluster = entry.FirstCluster();
    if (cluster > 2 && uint64_t(cluster - 2) * spc_ > total_sectors_) {
      if (stop_at_invalid) break;
      continue;
    }
    // An entry naming its own folder's cluster is skipped; empty files
    // (cluster 0) in the root directory are kept.
    if (cluster == parent_cluster && (cluster != 0 || entry.IsFolder())) continue;
    if (!AddEntryNode(bytes + start, off + kFatEntrySize - start, parent, parent_deleted,
                      stop_at_invalid)) {
      LogLevel2("DisposeFileProperty fail.");
    }
    if (Cancelled()) break;
  }
  return pending == kNone ? std::min(off, length) : pending;
}

bool FatTreeBuilder::IsSameOrAncestor(const CFileNode* candidate, const CFileNode* node) {
  for (const CFileNode* n = node; n != nullptr; n = n->GetParent()) {
    if (n == candidate) return true;
  }
  return false;
}

bool FatTreeBuilder::AddEntryNode(const uint8_t* bytes, size_t length, CFileNode* parent,
                                  bool parent_deleted, bool stop_at_invalid) {
  std::unique_ptr<CFATFileProperties> record = MakeFatRecord(bytes, length);
  if (record == nullptr) return false;
  const FatDirEntry entry{bytes + length - kFatEntrySize};
  const bool entry_deleted = entry.IsDeleted();
  if (parent_deleted) record->SetState(record->GetState() | kStateDeleted);
  record->SetParentCluster(FatRecord(parent)->GetOwnCluster());
  const uint32_t cluster = entry.FirstCluster();
  record->SetOwnCluster(cluster);

  if (!record->IsFolder()) {
    // The chain of a deleted entry is gone; an entry that is itself live
    // keeps its chain even below a deleted or lost folder.
    FatRunListContext context;
    context.fat = fat_.get();
    context.sectors_per_cluster = spc_;
    context.total_sectors = total_sectors_;
    context.used_clusters = &used_clusters_;
    record->SetDataRunList(MakeFatDataRunList(context, cluster, record->GetSize(), entry_deleted));
    const bool guessed = entry_deleted && record->Extents() != nullptr;
    CFileNode* node = NewNode(std::move(record));
    parent->PrependChild(node);
    if (guessed) deleted_files_.push_back(node);
    return true;
  }

  auto it = folder_map_.find(cluster);
  if (it == folder_map_.end()) {
    CFileNode* node = NewNode(std::move(record));
    folder_map_.emplace(cluster, node);
    Enqueue(node);
    parent->PrependChild(node);
    return true;
  }
  CFileNode* existing = it->second;
  if (!NewRecordWins(*FatRecord(existing), *record)) return true;  // the new record is dropped
  if (stop_at_invalid || IsSameOrAncestor(existing, parent)) {
    // The folder stays where it is and only takes the better record: moving
    // it below `parent` would put it below itself.
    record->SetParentCluster(FatRecord(existing)->GetParentCluster());
    const std::unique_ptr<IFileProperties> replaced(existing->GetRecord());
    existing->SetRecord(record.release());
    return true;
  }
  CFileNode* node = NewNode(std::move(record));
  if (CFileNode* old_parent = existing->GetParent()) old_parent->RemoveChild(existing);
  while (CFileNode* child = existing->GetFirstChild()) {
    existing->RemoveChild(child);
    node->PrependChild(child);
  }
  it->second = node;
  Dequeue(existing);
  DeleteNode(existing);
  Enqueue(node);
  parent->PrependChild(node);
  return true;
}

bool FatTreeBuilder::IsHeldByLiveData(uint32_t c) const {
  const uint64_t index = uint64_t(c) - 2;
  if (index < used_clusters_.size() && used_clusters_[index]) return true;
  // Allocated in the FAT (a live chain, a directory, a bad cluster); a
  // deleted file's own clusters read as free.
  if (fat_ != nullptr && fat_->GetEntry(c) != 0) return true;
  return live_starts_.count(c) != 0 || read_clusters_.count(c) != 0;
}

void FatTreeBuilder::ChooseDeletedExtents() {
  FatRunListContext context;
  context.fat = fat_.get();
  context.sectors_per_cluster = spc_;
  context.total_sectors = total_sectors_;
  auto held = [this](uint32_t c) { return IsHeldByLiveData(c); };
  for (CFileNode* node : deleted_files_) {
    if (!CheckCancel()) return;
    CFATFileProperties* record = FatRecord(node);
    const CFATDataRunList* contiguous = record->Extents();
    const uint32_t first = record->GetOwnCluster();
    // A first cluster that live data holds again was reused: nothing tells
    // where the rest went.
    if (contiguous == nullptr || first < 2 || IsHeldByLiveData(first)) continue;
    // Does the contiguous guess run through clusters live data holds?
    bool crosses = false;
    bool crosses_live_start = false;
    for (const Extent& e : contiguous->GetRuns()) {
      for (int64_t i = 0; i < e.length && !crosses_live_start; ++i) {
        const uint64_t c = uint64_t(e.start + i) + 2;
        if (c == first || c > kFatLastLink) continue;
        if (IsHeldByLiveData(uint32_t(c))) {
          crosses = true;
          crosses_live_start = live_starts_.count(uint32_t(c)) != 0;
        }
      }
      if (crosses_live_start) break;
    }
    if (!crosses) continue;
    std::unique_ptr<CFATDataRunList> skipping =
        MakeSkippingRunList(context, first, record->GetSize(), held);
    if (skipping == nullptr) continue;
    const FatDeletedChoice choice = ChooseDeletedRunList(
        device_, data_start_, spc_, record->GetSize(), *contiguous, *skipping, crosses_live_start);
    if (choice.pick == FatDeletedPick::kSkipping) record->SetDataRunList(std::move(skipping));
  }
}

void FatTreeBuilder::AttachOrphans() {
  // Where a node's tree ends at the top, with path compression: attaching a
  // top below a node whose top is that same node would make a cycle.
  std::unordered_map<CFileNode*, CFileNode*> top_of;
  auto find_top = [&top_of](CFileNode* node) {
    CFileNode* n = node;
    std::vector<CFileNode*> path;
    for (;;) {
      auto it = top_of.find(n);
      CFileNode* up = it != top_of.end() ? it->second : n->GetParent();
      if (up == nullptr || up == n) break;
      path.push_back(n);
      n = up;
    }
    for (CFileNode* p : path) top_of[p] = n;
    return n;
  };
  for (auto& [cluster, node] : folder_map_) {
    if (!Step(1)) return;
    if (node->GetParent() != nullptr || node == root_) continue;
    const uint32_t parent_cluster = FatRecord(node)->GetParentCluster();
    CFileNode* target = nullptr;
    if (parent_cluster != kUnknown) {
      auto it = folder_map_.find(parent_cluster);
      if (it != folder_map_.end() && find_top(it->second) != node) target = it->second;
    }
    if (target == nullptr) target = LostFolder();
    target->PrependChild(node);
  }
  LostFolder();
}

void FatTreeBuilder::AttachLostDirectoryParts(
    const std::vector<std::pair<uint64_t, FatDirectorySector>>& sectors) {
  std::vector<uint8_t> bytes(size_t(spc_) * kSectorSize);
  for (const auto& [sector, info] : sectors) {
    if (!Step(1)) return;
    if (info.IsFirstSector()) continue;
    if ((sector - data_start_) % spc_ != 0) continue;
    const uint64_t index = (sector - data_start_) / spc_;
    if (index + 2 > 0xFFFFFFFFull) continue;
    const uint32_t cluster = static_cast<uint32_t>(index + 2);
    if (read_clusters_.count(cluster) != 0) continue;
    if (!device_->ReadSectors(bytes.data(), sector, spc_)) continue;
    CFileNode* part = NewFoundDirectory(kUnknown, kUnknown);
    LostFolder()->PrependChild(part);
    bool end_directory = false;
    ParseDirectoryEntries(bytes.data(), bytes.size(), part, true, true, &end_directory);
    if (Cancelled()) return;
  }
}

void FatTreeBuilder::CorrectDeletedFolders(CFileNode* folder) {
  std::vector<CFileNode*> lost;
  std::vector<CFileNode*> deleted_empty;
  for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    if (!c->IsFolder() || c == raw_folder_) continue;
    const CFATFileProperties* r = FatRecord(c);
    if (r->GetState() & kStateLost) {
      if (r->GetOwnCluster() != kUnknown) lost.push_back(c);
    } else if ((r->GetState() & kStateDeleted) && !c->HasChildren()) {
      deleted_empty.push_back(c);
    }
  }
  for (CFileNode* d : deleted_empty) {
    CFATFileProperties* dr = FatRecord(d);
    for (CFileNode*& l : lost) {
      if (l == nullptr) continue;
      CFATFileProperties* lr = FatRecord(l);
      if ((lr->GetOwnCluster() & 0xFFFFu) != dr->GetOwnCluster()) continue;
      // The deleted entry lost the high half of its cluster: the found
      // directory is its content, and takes its name, times and state.
      dr->SetOwnCluster(lr->GetOwnCluster());
      d->SetRecord(lr);
      l->SetRecord(dr);
      l = nullptr;
      break;
    }
  }
}

void FatTreeBuilder::CorrectAllDeletedFolders() {
  size_t total = 0;
  VisitBreadthFirst(root_, [&total](CFileNode* n) {
    if (n->IsFolder()) ++total;
  });
  std::deque<CFileNode*> queue{root_};
  size_t done = 0;
  int last_percent = 0;
  while (!queue.empty()) {
    CFileNode* folder = queue.front();
    queue.pop_front();
    CorrectDeletedFolders(folder);
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
      if (c->IsFolder()) queue.push_back(c);
    }
    ++done;
    const int percent = static_cast<int>(done * 100 / std::max<size_t>(total, 1));
    if (done >= 6 && percent > last_percent) {
      last_percent = percent;
      if (!Step(1)) return;
    }
  }
}

bool FatTreeBuilder::IsRepeatedSmallFile(const CFileNode* a, const CFileNode* b) {
  if (b == nullptr || a->IsFolder() || b->IsFolder()) return false;
  const IFileProperties* ra = a->GetRecord();
  const IFileProperties* rb = b->GetRecord();
  const IDataRunList* la = ra->GetDataRunList();
  const IDataRunList* lb = rb->GetDataRunList();
  return rb->GetSize() <= 1024 && la != nullptr && lb != nullptr && !la->IsEmpty() &&
         !lb->IsEmpty() && ra->GetSize() == rb->GetSize() &&
         ra->GetNameView() == rb->GetNameView() &&
         la->GetRuns().front().start == lb->GetRuns().front().start;
}

void FatTreeBuilder::CleanUpTree() {
  // Breadth-first over folders. A deleted folder without children goes, and
  // of two neighbours that are the same small file the first goes. Both are
  // decided in the parent's pass over its children as they stand (a child
  // folder's own children do not change before it is visited), and the list
  // is relinked once, so that a large folder costs linear time.
  std::deque<CFileNode*> queue{root_};
  std::vector<CFileNode*> keep;
  std::vector<CFileNode*> drop;
  while (!queue.empty()) {
    CFileNode* folder = queue.front();
    queue.pop_front();
    keep.clear();
    drop.clear();
    for (CFileNode* a = folder->GetFirstChild(); a != nullptr;) {
      CFileNode* b = a->GetNextSibling();
      bool gone;
      if (a->IsFolder()) {
        // "LOST DIR" stays even when empty.
        gone = a != lost_ && (a->GetRecord()->GetState() & kStateDeleted) && !a->HasChildren();
      } else {
        gone = IsRepeatedSmallFile(a, b);
      }
      (gone ? drop : keep).push_back(a);
      a = b;
    }
    if (!drop.empty()) {
      while (CFileNode* c = folder->GetFirstChild()) folder->RemoveChild(c);
      for (CFileNode* k : keep) folder->AppendChild(k);
      for (CFileNode* d : drop) DeleteNode(d);
    }
    for (CFileNode* k : keep) {
      if (k->IsFolder()) queue.push_back(k);
    }
  }
}

CFileSystemNode* FatTreeBuilder::HandOut() {
  // Nodes made but never attached (only possible for map nodes) go now; the
  // tree belongs to the caller from here on.
  VisitBreadthFirst(root_, [this](CFileNode* n) { nodes_.erase(n); });
  CFileSystemNode* root = root_;
  root_ = nullptr;
  raw_folder_ = nullptr;
  DiscardAll();
  return root;
}

CFileSystemNode* FatTreeBuilder::FromScan(const FatDirectorySectorMap& sectors,
                                          const CFATSearchedPartitionInfo& partition,
                                          CRawFileSet* raw_files, int32_t ordinal) {
  fat_type_ = partition.type_code;
  partition_start_ = partition.partition_start_sector;
  BeginPhase(kStrReadingFatParams, 100);
  fat_ = OpenFatPair(device_, partition.FirstFatSector(), fat_type_, partition.fat_size,
                     (partition.flags & kFatFlagUseFirstCopy) != 0,
                     (partition.flags & kFatFlagUseSecondCopy) != 0);
  Step(55);
  if (Cancelled()) return nullptr;
  if (partition.flags & kFatFlagAnyBoot) {
    has_root_ = true;
    if (fat_type_ == kFsFat32) {
      root_cluster_ = partition.root;
    } else {
      root_dir_sector_ = partition.FirstFatSector() + 2ull * partition.fat_size;
      root_dir_sectors_ = partition.root;
    }
  }
  SetGeometry(partition.data_start_sector, partition.sector_count, partition.sectors_per_cluster,
              FatEntryCapacity(fat_type_, partition.fat_size), false);
  if (spc_ == 0) return nullptr;

  MakeRoot(ordinal);
  ReadRootDirectory(true);
  if (Cancelled()) return nullptr;
  folder_map_.emplace(0u, root_);

  // The recorded sectors of this partition, in ascending order.
  const uint64_t end = partition_start_ + total_sectors_;
  std::vector<std::pair<uint64_t, FatDirectorySector>> mine;
  if (end > data_start_) mine.assign(sectors.lower_bound(data_start_), sectors.lower_bound(end));
  if (!mine.empty()) {
    BeginPhase(kStrBuildingFilesToDir,
               static_cast<int32_t>(std::min<size_t>(mine.size(), INT32_MAX)));
    for (const auto& [sector, info] : mine) {
      if (!Step(1)) break;
      if (!info.IsFirstSector()) continue;
      const uint64_t offset = sector - data_start_;
      if (offset % spc_ != 0 || offset / spc_ + 2 != info.own_cluster) continue;
      CFileNode* node;
      auto it = folder_map_.find(info.own_cluster);
      if (it != folder_map_.end()) {
        node = it->second;
      } else {
        node = NewFoundDirectory(info.own_cluster, info.parent_cluster);
        folder_map_.emplace(info.own_cluster, node);
      }
      ReadDirectoryChain(node, info.own_cluster, false, true);
      if (Cancelled()) break;
    }
    if (!Cancelled()) AttachOrphans();
    if (!Cancelled()) AttachLostDirectoryParts(mine);
    if (!Cancelled()) CorrectAllDeletedFolders();
    EndPhase();
  }
  if (!Cancelled()) ChooseDeletedExtents();
  if (Cancelled()) return nullptr;

  if (raw_files != nullptr) {
    CClusterUseBitMap used(data_start_, spc_, &used_clusters_, cluster_count_);
    CRawFileSet::SetIterator files(raw_files);
    RawFolderBuilder builder;
    CFileSystemNode* folder = builder.Build(device_, &files, &used, callback_, false);
    if (AttachRawFolder(root_, folder, RawFolderAt::kFirst, true)) raw_folder_ = folder;
  }
  if (!Cancelled()) CleanUpTree();
  if (!CheckCancel()) return nullptr;
  fat_.reset();
  return HandOut();
}

CFileSystemNode* FatTreeBuilder::FromBootSector(const CFATSearchedPartitionInfo& partition,
                                                bool include_all) {
  partition_start_ = partition.partition_start_sector;
  const int32_t flags = partition.flags;
  BeginPhase(kStrReadingPartitionInfo, 100);
  uint8_t sector[kSectorSize];
  bool valid = false;
  if (flags & (kFatFlagBoot12 | kFatFlagBoot16 | kFatFlagBoot32)) {
    valid = device_->ReadSectors(sector, partition_start_, 1) &&
            CheckBootForBuild(device_, sector, partition_start_);
    Step(30);
  }
  if (!valid && (flags & kFatFlagBackup32)) {
    valid = device_->ReadSectors(sector, partition_start_ + 6, 1) &&
            CheckBootForBuild(device_, sector, partition_start_);
    Step(30);
  }
  if (!valid || Cancelled()) {
    EndPhase();
    return nullptr;
  }
  const FatBootInfo boot = ClassifyFatBootSector(sector);
  fat_type_ = boot.type;
  const uint64_t fats_end = partition_start_ + boot.reserved_sectors +
                            uint64_t(boot.number_of_fats) * boot.fat_size;
  fat_ = OpenFatPair(device_, partition_start_ + boot.reserved_sectors, fat_type_, boot.fat_size,
                     (flags & kFatFlagUseFirstCopy) != 0, (flags & kFatFlagUseSecondCopy) != 0);
  if (!EndPhase()) return nullptr;
  const uint64_t fat_entries = FatEntryCapacity(fat_type_, boot.fat_size);
  if (fat_type_ == kFsFat32) {
    root_cluster_ = boot.root_cluster;
    SetGeometry(fats_end, boot.total_sectors, boot.sectors_per_cluster, fat_entries, true);
  } else {
    root_dir_sector_ = fats_end;
    root_dir_sectors_ = boot.RootDirSectors();
    SetGeometry(fats_end + root_dir_sectors_, boot.total_sectors, boot.sectors_per_cluster, fat_entries, true);
  }
  has_root_ = true;

  BeginPhase(kStrBuildingFatTree, 100);
  MakeRoot(0);
  SetPosition(1);
  ReadRootDirectory(include_all);
  size_t done = 0;
  int32_t position = 1;
  while (!Cancelled() && !queue_.empty()) {
    CFileNode* folder = queue_.front();
    queue_.pop_front();
    if (queued_.erase(folder) == 0) continue;  // taken out of the queue
    ++done;
    const auto p = static_cast<int32_t>(done * 100 / (queued_.size() + done));
    if (p > position) {
      position = p;
      if (!SetPosition(p)) break;
    }
    if (folder->HasChildren()) continue;
    ReadDirectoryChain(folder, FatRecord(folder)->GetOwnCluster(), false, include_all);
  }
  if (!Cancelled()) ChooseDeletedExtents();
  fat_.reset();
  if (!EndPhase() || Cancelled()) return nullptr;
  CleanUpTree();
  return HandOut();
}

}  // namespace

CFileSystemNode* BuildFatTreeFromScan(IDIRBuildCallback* callback,
                                      const FatDirectorySectorMap& directory_sectors,
                                      const CFATSearchedPartitionInfo& partition,
                                      CRawFileSet* raw_files, IStorageDev* device,
                                      int32_t ordinal) {
  if (device == nullptr) return nullptr;
  FatTreeBuilder builder(callback, device);
  return builder.FromScan(directory_sectors, partition, raw_files, ordinal);
}

CFileSystemNode* BuildFatTreeFromBootSector(IDIRBuildCallback* callback,
                                            const CFATSearchedPartitionInfo& partition,
                                            IStorageDev* device, bool include_all) {
  if (device == nullptr) return nullptr;
  FatTreeBuilder builder(callback, device);
  return builder.FromBootSector(partition, include_all);
}

int32_t FatBootBuildFlags(int32_t fat_type) {
  int32_t flags = fat_type == kFsFat32 ? (kFatFlagBoot32 | kFatFlagBackup32)
                                       : (kFatFlagBoot12 | kFatFlagBoot16);
  const ScanSettings& settings = GetScanSettings();
  if (settings.UseFirstFatCopy) flags |= kFatFlagUseFirstCopy | kFatFlagFirstCopySeen;
  if (settings.UseSecondFatCopy) flags |= kFatFlagUseSecondCopy | kFatFlagSecondCopySeen;
  return flags;
}

CFATSearchedPartitionInfo MakeFatBootBuildRecord(int32_t fat_type, uint64_t partition_start) {
  CFATSearchedPartitionInfo record;
  record.type_code = fat_type;
  record.partition_start_sector = partition_start;
  record.flags = FatBootBuildFlags(fat_type);
  return record;
}

bool CheckBootForBuild(IStorageDev* device, const uint8_t* sector, uint64_t position) {
  const FatBootInfo boot = ClassifyFatBootSector(sector);
  if (!boot.IsFat()) return false;
  if (uint64_t(boot.total_sectors) < uint64_t(boot.number_of_fats) * boot.fat_size) return false;
  uint8_t fat[kSectorSize];
  const uint64_t first = position + boot.reserved_sectors;
  if (device->ReadSectors(fat, first, 1) && LooksLikeFatStart(fat)) return true;
  return device->ReadSectors(fat, first + boot.fat_size, 1) && LooksLikeFatStart(fat);
}

}  // namespace cr
