#pragma once
// The preview of one found file: the checks, a private temporary file, the
// "Loading..." dialog while the writer fills it, then "File Preview - name"
// with its Text, Hex and Picture tabs. The temporary file is deleted on every
// way out.

#include <QDialog>
#include <QElapsedTimer>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "ui/pump.h"
#include "workflow/preview/preview_checks.h"
#include "workflow/preview/temp_files.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/file_writer.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;

namespace cr::ui {

class CCardMainFrame;
class DRTextViewer;
class DRHexViewer;
class CImageWindow;

// The writer's reports during a preview: bytes added up under a lock; -1
// once the user has pressed Cancel.
class CFilePreViewLoadingCallback : public IFileRecoverCallback {
 public:
  int32_t BeginSave(int32_t, uint64_t) override { return Status(); }
  int32_t FilesDone(int32_t) override { return Status(); }
  int32_t BytesWritten(uint64_t bytes) override;
  int32_t BytesUnwritten(int32_t bytes) override;
  int32_t BeginFile(std::u16string_view) override { return Status(); }
  int32_t CheckCancel() override { return Status(); }

  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }
  uint64_t Done() const;

 private:
  int32_t Status() const { return cancelled_.load() ? kRecoverStop : kRecoverContinue; }
  mutable std::mutex mutex_;
  uint64_t done_ = 0;
  std::atomic<bool> cancelled_{false};
};

// "Loading...": writes the node's data into the open temporary file on a
// worker (a FileSaveJob) while it pumps the window events.
class CPreviewLoadingDlg : public QDialog, public ICancellableRun {
 public:
  // The bar and the text change at most this often.
  static constexpr int kRefreshMs = 500;

  CPreviewLoadingDlg(QWidget* parent, CCardMainFrame* frame, IStorageDev* device, CFileNode* node, int target_fd,
                     uint64_t total);
  // Runs the extraction: Accepted when the file was written whole; Rejected
  // when the user cancelled or it failed ("Cannot preview this file.").
  int Run();
  // The writer's result: kSaveDone, kSaveFailed or kSaveStopped.
  std::optional<SaveResult> JobResult() const { return job_result_; }
  bool AskCancel() override;

  QProgressBar* Bar() const { return bar_; }
  QPushButton* CancelButton() const { return cancel_; }
  QString SizeText() const;
  const CFilePreViewLoadingCallback& Callback() const { return callback_; }

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Refresh();

  CCardMainFrame* frame_;
  IStorageDev* device_;
  CFileNode* node_;
  int target_fd_;
  uint64_t total_;
  CFilePreViewLoadingCallback callback_;
  std::optional<SaveResult> job_result_;  // none until the job ran
  QProgressBar* bar_ = nullptr;
  QLabel* size_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// "File Preview - name": the Text, Hex and Picture tabs over the open file.
class DRFilePreviewDlg : public QDialog {
 public:
  DRFilePreviewDlg(QWidget* parent, int fd, uint64_t size, const QString& name);
  QTabWidget* Tabs() const { return tabs_; }
  DRTextViewer* TextView() const { return text_; }
  DRHexViewer* HexView() const { return hex_; }
  CImageWindow* PictureView() const { return picture_; }

 private:
  QTabWidget* tabs_ = nullptr;
  DRTextViewer* text_ = nullptr;
  DRHexViewer* hex_ = nullptr;
  CImageWindow* picture_ = nullptr;
};

// How a preview ended.
enum class PreviewOutcome {
  kRefused,    // a check refused it (its message was shown)
  kCancelled,  // Cancel in the loading dialog
  kFailed,     // the writer or the temporary file failed (a message was shown)
  kShown,      // the preview dialog was shown and closed
};

// The facts the checks read of a node's record.
PreviewFacts PreviewFactsOf(const CFileNode* node);

// The whole preview of `node`, read from `device`. `frame` (may be null)
// routes a close of the main window to the loading dialog's Cancel.
PreviewOutcome PreviewFile(QWidget* parent, CCardMainFrame* frame, IStorageDev* device, CFileNode* node);

// The preview's own temporary file (the thumbnails have another).
CTempPathNameSignle& PreviewTempFile();

}  // namespace cr::ui
