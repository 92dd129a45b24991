#pragma once
// Saving jobs: a ticked part of the result tree into a destination folder
// (TreeSaveJob), one file to a file name the user chose (FileSaveJob), and the
// whole save of the ticked top-level items (SaveCheckedItems), which the
// command line and the saving dialog both run.
//
// Every job can run on the calling thread (Run) or on a worker thread (Start,
// then IsDone / Wait). A job stops at the callback's first -1; what was
// written stays.
//
// A whole save from the command line:
//   root->SetCheckState(root, false, kChecked);   // tick everything
//   root->RecountStatistics();
//   DestinationCheckResult check = CheckDestination(
//       root, SaveSourceOf(device), out_dir, [&](std::u16string_view) { return yes; });
//   if (!check.ok()) -> print Utf16ToUtf8(check.message), exit 1
//   CSaveProgressCallback progress(print_progress, &interrupted);  // Ctrl-C sets it
//   SaveRunResult r = SaveCheckedItems(root, device, check.folder, &progress);
//   r.result == kSaveRunFailed -> print r.error, exit 1
//   print SaveResultLines(r); r.counts.files_failed > 0 -> exit 3, else 0

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/file_writer.h"

namespace cr {

// Creates the folder `name` (a safe name) in the open folder `parent_fd`; when
// it exists already, name_000, name_001, ... until one can be created. Returns
// an open descriptor of the new folder (the caller closes it) and its name,
// or -1 with errno set.
int CreateNumberedFolder(int parent_fd, const std::string& name, std::string* created);

// Creates the empty file `name` (a safe name), which must not exist, in the
// folder `folder_fd`; when it exists, base_000.ext ... base_999.ext. When the
// folder is unknown (-1) or the name is not found or too long there, the file
// is created in `fallback_fd` instead (numbered in turn). Returns the folder
// descriptor it was created in (folder_fd or fallback_fd, not to be closed)
// and the name, or -1 with errno set; the failure is logged as
// "Error code:%d".
int CreateTargetFile(int folder_fd, int fallback_fd, const std::string& name,
                     std::string* created);

// Told of every file a save has written whole, as soon as it is written, on
// the thread that saves (the recovery report listens here).
class ISaveObserver {
 public:
  virtual ~ISaveObserver() = default;
  // `node` was saved into the file `name` of the open folder `folder_fd`
  // (valid during the call); `path` is that file below the destination.
  virtual void FileSaved(CFileNode* node, int folder_fd, const std::string& name, const std::string& path) = 0;
};

// Saves one ticked top-level node of the result tree (a partition root, the
// RAW folder) into the destination folder: the folder destination/name, and
// below it every ticked folder and file.
class TreeSaveJob {
 public:
  // Job results.
  static constexpr SaveResult kFinished = kSaveDone;
  // The destination folder does not exist or cannot be opened: nothing was
  // written (Error() tells why).
  static constexpr SaveResult kFailed = kSaveFailed;
  static constexpr SaveResult kStopped = kSaveStopped;

  TreeSaveJob(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* top,
              std::filesystem::path destination);
  ~TreeSaveJob();
  TreeSaveJob(const TreeSaveJob&) = delete;
  TreeSaveJob& operator=(const TreeSaveJob&) = delete;

  // Runs on the calling thread; returns Result().
  SaveResult Run();
  // Runs on a worker thread; IsDone turns true when it has finished.
  void Start();
  bool IsDone() const { return done_.load(); }
  // Waits for a started job (or runs it when it was not started).
  SaveResult Wait();

  SaveResult Result() const { return result_; }
  // The folder the job created for the top node; empty when none was made.
  const std::filesystem::path& CreatedFolder() const { return created_folder_; }
  const SaveCounts& Counts() const { return counts_; }
  const std::string& Error() const { return error_; }
  // Told of every file written whole; may be null (the default).
  void SetObserver(ISaveObserver* observer) { observer_ = observer; }

 private:
  void Walk(int top_fd, int fallback_fd, FileWriter* writer);

  IFileRecoverCallback* callback_;
  IStorageDev* device_;
  CFileNode* top_;
  std::filesystem::path destination_;
  std::filesystem::path created_folder_;
  SaveResult result_ = kFinished;
  SaveCounts counts_;
  std::string error_;
  ISaveObserver* observer_ = nullptr;
  std::thread worker_;
  std::atomic<bool> done_{false};
};

// Saves one file to a target path the user chose. Two jobs for the same node
// never write at the same time: the second waits for the first.
class FileSaveJob {
 public:
  FileSaveJob(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node,
              std::filesystem::path target);
  // Writes the node's data into the open descriptor `target_fd` (not owned,
  // left open) with FileWriter::WriteData: data only, in order.
  FileSaveJob(IFileRecoverCallback* callback, IStorageDev* device, CFileNode* node, int target_fd);
  ~FileSaveJob();
  FileSaveJob(const FileSaveJob&) = delete;
  FileSaveJob& operator=(const FileSaveJob&) = delete;

  // kSaveDone, kSaveFailed or kSaveStopped.
  SaveResult Run();
  void Start();
  bool IsDone() const { return done_.load(); }
  SaveResult Wait();

  SaveResult Result() const { return result_; }
  const SaveCounts& Counts() const { return counts_; }

 private:
  IFileRecoverCallback* callback_;
  IStorageDev* device_;
  CFileNode* node_;
  std::filesystem::path target_;
  int target_fd_ = -1;  // the descriptor form when >= 0
  SaveResult result_ = kSaveDone;
  SaveCounts counts_;
  std::thread worker_;
  std::atomic<bool> done_{false};
};

// Results of SaveCheckedItems.
enum class SaveRunStatus : int32_t {
  kFailed = 0,  // nothing saved (Error tells why)
  kFinished = 1,
  kStopped = 2,
};
inline constexpr SaveRunStatus kSaveRunFailed = SaveRunStatus::kFailed;
inline constexpr SaveRunStatus kSaveRunFinished = SaveRunStatus::kFinished;
inline constexpr SaveRunStatus kSaveRunStopped = SaveRunStatus::kStopped;

struct SaveRunResult {
  SaveRunStatus result = kSaveRunFailed;
  // The folder the last job created (where the files are).
  std::filesystem::path folder;
  SaveCounts counts;
  std::string error;  // why nothing was saved (kSaveRunFailed)
};

struct SaveRunOptions {
  // Run each job on a worker thread and call `pump` every 10 ms while it
  // runs (a GUI dispatching its messages). Without it, the jobs run on the
  // calling thread.
  bool use_worker_thread = false;
  std::function<void()> pump;
  // Told of every file written whole (a recovery report); may be null.
  ISaveObserver* observer = nullptr;
};

// The whole save: BeginSave with the ticked files and bytes of the root's
// selection statistics (recounted by the caller after ticking), then one TreeSaveJob per ticked top-level child of
// `root`, in tree order. After a stop the remaining ticked children are still
// visited (each makes its top folder and stops at its first file). The
// result is stopped when any job was stopped; the counts are those of the
// files actually saved and failed. A destination that is not an existing
// folder is refused before anything is written.
SaveRunResult SaveCheckedItems(CFileSystemNode* root, IStorageDev* device,
                               const std::filesystem::path& destination,
                               IFileRecoverCallback* callback,
                               const SaveRunOptions& options = {});

}  // namespace cr
