/*
 * Runs the recovery flows behind the main frame's commands. A card scan then a directory build, a
 * deleted-files build on a chosen partition, and a full scan each show a dialog under a
 * RunningGuard while their work pumps events. A non-empty result tree becomes a file-browser page
 * pushed onto the frame's modes. After each long step the frame is asked whether a close was
 * requested, so a window close made during the work takes effect only once the work has returned.
 */
#include "ui/recovery_flow.h"

#include <memory>

#include "engine/filesystems/file_systems.h"
#include "ui/build_dialog.h"
#include "ui/file_browser.h"
#include "ui/found_partitions_page.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/pump.h"
#include "ui/scan_dialog.h"
#include "ui/texts.h"
#include "workflow/app/deleted_place.h"
#include "workflow/app/recovery_modes.h"

namespace cr::ui {

// Scoped: the frame knows the running cancellable only while the guard lives, and the destructor
// resets it to null.
RunningGuard::RunningGuard(CCardMainFrame* frame, ICancellableRun* run) : frame_(frame) { frame_->SetRunning(run); }
RunningGuard::~RunningGuard() { frame_->SetRunning(nullptr); }

bool ScanWithDialog(CCardMainFrame* frame, CScanPipeline& pipeline, CIntelligentSearchingDialog* dialog) {
  RunningGuard running(frame, dialog);
  dialog->show();
  const bool ran = pipeline.Scan();
  dialog->hide();
  return ran;
}

void ShowResults(CCardMainFrame* frame, OwnedTree<CFileSystemNode> root, IStorageDev* device,
                 const DeviceEntry* entry, int stopped_percent) {
  // The browser page takes ownership of the tree. An empty or missing tree is freed before the
  // message box appears.
  if (root && root->HasChildren()) {
    auto* page = new CDRFileBrowserPage(frame, std::move(root), device, entry);
    page->SetScanStopped(stopped_percent);
    frame->Modes().PushPage(page);
    return;
  }
  root.reset();
  Ask(frame, Tr(kTxtNoFilesFound), PromptIcon::kInformation);
}

void RunCardFlow(CCardMainFrame* frame, IStorageDev* device, const DeviceEntry* entry,
                 const std::vector<const DeviceEntry*>& listed) {
  // Both dialogs are owned here. The build callback reports into the build dialog, and the scan
  // dialog serves as the scan hook.
  auto scan_dialog = std::make_unique<CIntelligentSearchingDialog>(frame);
  auto build_dialog = std::make_unique<CBuildDirectoryDlg>(frame);
  CDIRBuildCallback build_callback(build_dialog.get());
  PipelineHooks hooks;
  hooks.scan = scan_dialog.get();
  hooks.pump = EventPump();
  hooks.build = &build_callback;

  // A volume (a partition's window or a partition opened by path) is
  // matched by its probed file system; a whole disk by its table.
  std::unique_ptr<DeviceEntry> probed;
  // The probed entry is owned by this function and dies when it returns.
  if (entry == nullptr && device->GetDeviceType() != DeviceTypeDisk) {
    probed = std::make_unique<DeviceEntry>(app::ProbedVolumeDeviceEntry(device));
    entry = probed.get();
  }

  CScanPipeline pipeline(device, hooks);
  // Prepare runs before Scan.
  pipeline.Prepare();
  ScanWithDialog(frame, pipeline, scan_dialog.get());
  // Read before the scan dialog is destroyed on the next line.
  const int stopped_percent = scan_dialog->StoppedPercent();
  scan_dialog.reset();
  // A close requested during the scan closes the window and skips the build.
  if (frame->TakeCloseRequest()) {
    frame->close();
    return;
  }

  OwnedTree<CFileSystemNode> root;
  app::ModeStatus status;
  {
    RunningGuard running(frame, build_dialog.get());
    build_dialog->show();
    status = app::BuildCardResult(pipeline, entry, listed, false, &root);
    build_dialog->hide();
  }
  // Any other status goes on to show the results.
  if (status == app::ModeStatus::kCancelled || status == app::ModeStatus::kNoRoot) {
    // Cancelled: the whole result is dropped and the device page stays.
    frame->CloseIfRequested();
    return;
  }
  // The probed entry is not handed to the page, because it is destroyed when this function
  // returns.
  ShowResults(frame, std::move(root), device, entry == probed.get() ? nullptr : entry,
              stopped_percent);
  frame->CloseIfRequested();
}

void RunDeletedModeFlow(CCardMainFrame* frame, IStorageDev* disk, const DeviceEntry* entry,
                        const std::vector<const DeviceEntry*>& places) {
  const app::DeletedPlace place = app::ChooseDeletedPlace(disk, entry, places);
  // ChooseDeletedPlace decides the device and partition; these two statuses stop the flow with a
  // message.
  if (place.status == app::DeletedPlaceStatus::kSelectPartition) {
    Ask(frame, Tr(kTxtSelectPartition), PromptIcon::kWarning);
    return;
  }
  if (place.status == app::DeletedPlaceStatus::kNotRecognized) {
    Ask(frame, Tr(kTxtNotRecognized), PromptIcon::kInformation);
    return;
  }
  IStorageDev* device = place.device;
  const PartitionInfo* partition = &place.partition;
  entry = place.entry;
  const int32_t kind = partition->fs_kind;
  auto dialog = std::make_unique<CBuildDirectoryDlg>(frame);
  CDIRBuildCallback tree_callback(dialog.get());
  CRecoverProgressImpl step_callback(dialog.get());
  // Both callbacks report into the same dialog; the partition's file-system kind picks step-total
  // progress or tree progress.
  IDIRBuildCallback* callback = BootBuildProgress(kind) == BuildProgressStyle::kStepTotal
                                     ? static_cast<IDIRBuildCallback*>(&step_callback)
                                     : &tree_callback;
  OwnedTree<CFileSystemNode> root;
  app::ModeStatus status;
  {
    RunningGuard running(frame, dialog.get());
    dialog->show();
    status = app::RunDeletedMode(device, *partition, false, callback, EventPump(), &root);
    dialog->hide();
  }
  dialog.reset();
  if (status != app::ModeStatus::kOk) {
    frame->CloseIfRequested();
    return;
  }
  // Unlike the card flow, an empty tree shows no message.
  if (root && root->HasChildren()) {
    frame->Modes().PushPage(new CDRFileBrowserPage(frame, std::move(root), device, entry));
  }
  frame->CloseIfRequested();
}

void RunCompleteModeFlow(CCardMainFrame* frame, IStorageDev* disk, const DeviceEntry* entry) {
  // Without an entry, a disk that has a partition table must have a partition selected first.
  if (entry == nullptr) {
    // A partition row, or a disk without a partition table.
    PartitionList table;
    CPartitionTableAnalyze::AnalyzePartitionTable(disk, table);
    if (!table.empty()) {
      Ask(frame, Tr(kTxtSelectPartition), PromptIcon::kWarning);
      return;
    }
  }
  IStorageDev* device = entry != nullptr ? entry->device.get() : disk;
  if (device == nullptr) {
    Ask(frame, QStringLiteral("FullScan pDevice==NULL return"), PromptIcon::kWarning);
    return;
  }
  RunFullScanFlow(frame, device, entry);
}

void RunFullScanFlow(CCardMainFrame* frame, IStorageDev* device, const DeviceEntry* entry) {
  // The page stays owned here until it is released to the frame's modes.
  auto page = std::make_unique<CFullScanPartitionPage>(frame, device, entry);
  page->RunScan();
  if (frame->TakeCloseRequest()) {
    frame->close();
    return;
  }
  if (!page->Pipeline().Partitions().empty()) {
    // release hands ownership to the modes stack.
    frame->Modes().PushPage(page.release());
    return;
  }
  // Nothing found but carved files: those alone, or nothing at all.
  OwnedTree<CFileSystemNode> root;
  // Builds only the carved files.
  if (page->BuildChecked(&root) != app::ModeStatus::kOk) {
    frame->CloseIfRequested();
    return;
  }
  if (!root || !root->HasChildren()) {
    Ask(frame, Tr(kTxtNoFilesOnDevice), PromptIcon::kInformation);
    return;
  }
  // When not pushed, the page is destroyed on return, after its stopped percent has been read.
  ShowResults(frame, std::move(root), device, entry, page->StoppedPercent());
}

}  // namespace cr::ui
