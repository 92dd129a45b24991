#pragma once
// The runs behind Next: the scan under the scanning dialog, the tree builds
// under the tree-building dialog, and the result page, for each mode.

#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr::ui {

class CCardMainFrame;
class CIntelligentSearchingDialog;
class ICancellableRun;

// Marks a dialog as the running one while it lives.
class RunningGuard {
 public:
  RunningGuard(CCardMainFrame* frame, ICancellableRun* run);
  ~RunningGuard();
  RunningGuard(const RunningGuard&) = delete;
  RunningGuard& operator=(const RunningGuard&) = delete;

 private:
  CCardMainFrame* frame_;
};

// The scan of a prepared pipeline under its (window-modal) dialog.
bool ScanWithDialog(CCardMainFrame* frame, CScanPipeline& pipeline, CIntelligentSearchingDialog* dialog);

// This edition's Next (mode 3): the scan of the chosen disk or partition,
// the trees of the partitions that match it, the RAW files; then the file
// browser, or "No files found". `listed` are the places of the device list
// in list order (used when `entry` is null, a whole disk: those on it count).
void RunCardFlow(CCardMainFrame* frame, IStorageDev* device, const DeviceEntry* entry,
                 const std::vector<const DeviceEntry*>& listed);

// Mode 0 on the place app::ChooseDeletedPlace takes from a partition row, or
// from a disk row and the disk's places: deleted files from the boot sector.
void RunDeletedModeFlow(CCardMainFrame* frame, IStorageDev* disk, const DeviceEntry* entry,
                        const std::vector<const DeviceEntry*>& places);

// Mode 1 on a partition row (or a disk without a partition table): the full scan, then the
// found-partitions page, or the RAW files alone when none was found.
void RunCompleteModeFlow(CCardMainFrame* frame, IStorageDev* disk, const DeviceEntry* entry);
// The full scan of `device` (the chosen partition `entry`, or null): the
// found-partitions page, else the carved files alone, else "no files".
void RunFullScanFlow(CCardMainFrame* frame, IStorageDev* device, const DeviceEntry* entry);

// The result: a file browser page for a root with children, else "No files
// found" and the tree is disposed of.
// `stopped_percent` (0-100) says that the scan behind the results was stopped
// there; -1 when it ran to its end.
void ShowResults(CCardMainFrame* frame, OwnedTree<CFileSystemNode> root, IStorageDev* device,
                 const DeviceEntry* entry, int stopped_percent = -1);

}  // namespace cr::ui
