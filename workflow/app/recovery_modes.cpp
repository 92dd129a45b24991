/*
 * Runs the deleted, complete and card modes up to a result tree, and turns devices and list
 * entries into the partition records those modes take. Mode 0 builds one volume from its boot
 * sector on a worker and filters the tree to deleted files when the builder does not. Modes 1 and
 * 3 pick found partitions from the scan pipeline and map its status onto ModeStatus. The probe
 * helpers read the file system at sector 0 of a volume.
 */
#include "workflow/app/recovery_modes.h"

#include "engine/filesystems/file_systems.h"
#include "engine/model/file_filter.h"
#include "engine/raw/filtered_tree.h"
#include "workflow/config/file_type_catalogue.h"
#include "workflow/config/scan_settings.h"

namespace cr::app {

namespace {

ModeStatus FromPipeline(PipelineStatus status) {
  switch (status) {
    case PipelineStatus::kOk: return ModeStatus::kOk;
    // A pipeline abort surfaces to the front ends as a user cancel.
    case PipelineStatus::kAborted: return ModeStatus::kCancelled;
    case PipelineStatus::kNoRoot: return ModeStatus::kNoRoot;
  }
  // Reached only for a value outside the listed cases, which is treated as having no root.
  return ModeStatus::kNoRoot;
}

}  // namespace

// The mode argument is ignored; every mode selects all types the same way.
void EnterMode(RecoveryMode /*mode*/) { SelectAllTypes(); }

PartitionInfo ProbedVolumeEntry(IStorageDev* device) {
  PartitionInfo entry;
  FileSystemProbeResult probe;
  // Probes at sector 0, and the record then spans the whole device, so the volume is taken to
  // start at its first sector.
  CPartitionTableAnalyze::ProbeFileSystem(probe, device, 0);
  entry.first_sector = 0;
  entry.sector_count = device->GetSectorCount();
  entry.fs_kind = probe.kind;
  entry.volume_label = probe.label;
  return entry;
}

DeviceEntry ProbedVolumeDeviceEntry(IStorageDev* device) {
  DeviceEntry entry;
  FileSystemProbeResult probe;
  CPartitionTableAnalyze::ProbeFileSystem(probe, device, 0);
  entry.fs_kind = probe.kind;
  // Labels longer than kMaxLabel are cut to that length; shorter ones are kept whole.
  entry.label = probe.label.substr(0, DeviceEntry::kMaxLabel);
  return entry;
}

std::vector<const DeviceEntry*> ListedEntries(const DeviceEntryList& entries) {
  std::vector<const DeviceEntry*> out;
  // The pointers aim into `entries` and stay valid only while that list is unchanged.
  for (const auto& e : entries) out.push_back(&e);
  return out;
}

PartitionInfo PartitionOfEntry(const DeviceEntry& entry) {
  PartitionInfo p;
  p.first_sector = 0;
  // An entry without a device gets a sector count of 0 rather than a dereference.
  p.sector_count = entry.device ? entry.device->GetSectorCount() : 0;
  p.fs_kind = entry.fs_kind;
  p.volume_label = entry.label;
  p.drive_letter = entry.drive_letter;
  return p;
}

ModeStatus RunDeletedMode(IStorageDev* device, const PartitionInfo& entry, bool all_entries,
                          IDIRBuildCallback* callback, const WorkerPump& pump,
                          OwnedTree<CFileSystemNode>* root) {
  const int32_t kind = entry.fs_kind;
  const FileSystemModule* fs = FindFileSystem(kind);
  if (device == nullptr || fs == nullptr || fs->build_from_boot == nullptr) return ModeStatus::kNotRecognized;

  // The volume is the device itself: its boot sector is at sector 0.
  BootBuildRequest request;
  request.device = device;
  request.first_sector = 0;
  request.sector_count = device->GetSectorCount();
  // The window is the device itself because the volume's boot sector is at its sector 0.
  request.window = device;
  request.kind = static_cast<FsKind>(kind);
  request.all_entries = all_entries;
  request.callback = callback;
  CFileSystemNode* tree = RunWhilePumping<CFileSystemNode*>([&] { return fs->build_from_boot(request); }, pump);
  // Not every callback answers IsBuildCancelled (the tree-building dialog's
  // leaves it at 0); every one answers CheckCancel.
  if (callback != nullptr && (callback->CheckCancel() == kBuildCancelled || callback->IsBuildCancelled() != 0)) {
    // On cancel the tree is disposed and `root` is left as it was, so no partial result escapes.
    DisposeTree(tree);
    return ModeStatus::kCancelled;
  }
  // The root is replaced even when the builder returned null, so kOk can carry an empty root
  // folder.
  root->reset(NewRootFolder());
  if (tree != nullptr) {
    // A builder that does not keep only the deleted files itself is filtered
    // here (flags 7, the deleted-files view).
    if (!fs->boot_build_filters_deleted && !all_entries) {
      CFileStateFilter filter(7);
      CFileSystemNode* filtered = BuildFilteredTree(tree, &filter);
      // When filtering leaves nothing, the root stays empty; the unfiltered tree is not appended
      // in its place.
      if (filtered != nullptr) (*root)->AppendChild(filtered);
    } else {
      (*root)->AppendChild(tree);
    }
  }
  return ModeStatus::kOk;
}

ModeStatus BuildCardResult(CScanPipeline& pipeline, const DeviceEntry* entry,
                           const std::vector<const DeviceEntry*>& listed, bool filter_by_type,
                           OwnedTree<CFileSystemNode>* root, bool whole_table) {
  // With `whole_table` false, only found partitions that match the listed places are chosen.
  const SearchedPartitionList chosen = pipeline.ChoosePartitions(entry, listed, whole_table);
  return FromPipeline(pipeline.BuildRoot(chosen, filter_by_type, true, root));
}

ModeStatus BuildCompleteResult(CScanPipeline& pipeline, const SearchedPartitionList& chosen,
                               OwnedTree<CFileSystemNode>* root, std::string* message) {
  const bool found = !pipeline.Partitions().empty();
  if (found) {
    // A non-empty message for this tick count refuses the build before the pipeline runs;
    // `message` is optional.
    if (std::string text = ChosenPartitionsMessage(chosen.size()); !text.empty()) {
      if (message) *message = text;
      return ModeStatus::kRefused;
    }
  }
  // With no found partitions, an empty list is passed and the third flag is true, so only carved
  // files are built; no type filter applies in this mode.
  return FromPipeline(pipeline.BuildRoot(found ? chosen : SearchedPartitionList{}, false, !found, root));
}

}  // namespace cr::app
