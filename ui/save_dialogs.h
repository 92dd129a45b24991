#pragma once
// Saving the ticked files: the destination dialog and its checks, the saving
// dialog (the writer on a worker while the GUI pumps) and the result dialog.

#include <QDialog>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>
#include <atomic>
#include <filesystem>

#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "ui/pump.h"
#include "workflow/save/file_recover_callback.h"
#include "workflow/save/save_jobs.h"

class QFileSystemModel;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeView;

namespace cr::ui {

class CCardMainFrame;

// "Select path to save files".
class CSelectPathDlg : public QDialog {
 public:
  // `entry`: the place chosen on the device page (null for a whole disk);
  // with the mode it decides what counts as the source.
  CSelectPathDlg(CCardMainFrame* frame, CFileSystemNode* root, IStorageDev* device,
                 const DeviceEntry* entry = nullptr);
  void SetPath(const QString& path);
  QString Path() const;
  QString SummaryText() const;
  QString SpaceText() const;
  // OK: the checks, the save, the result. Ends accepted once something was
  // saved (finished or stopped), rejected otherwise.
  void accept() override;

 private:
  void UpdateSpace();
  CCardMainFrame* frame_;
  CFileSystemNode* root_;
  IStorageDev* device_;
  const DeviceEntry* entry_ = nullptr;
  QLabel* summary_ = nullptr;
  QLabel* space_ = nullptr;
  QLineEdit* path_ = nullptr;
  QTreeView* folders_ = nullptr;
  QFileSystemModel* model_ = nullptr;
};

// The saving dialog's callback: counts as CSaveProgressCallback does, and the
// writer waits in every call while the Cancel question is open.
class CGatedSaveCallback : public CSaveProgressCallback {
 public:
  int32_t BeginSave(int32_t files, uint64_t total_bytes) override {
    gate_.Pass();
    return CSaveProgressCallback::BeginSave(files, total_bytes);
  }
  int32_t FilesDone(int32_t files) override {
    gate_.Pass();
    return CSaveProgressCallback::FilesDone(files);
  }
  int32_t BytesWritten(uint64_t bytes) override {
    gate_.Pass();
    return CSaveProgressCallback::BytesWritten(bytes);
  }
  int32_t BytesUnwritten(int32_t bytes) override {
    gate_.Pass();
    return CSaveProgressCallback::BytesUnwritten(bytes);
  }
  int32_t BeginFile(std::u16string_view name) override {
    gate_.Pass();
    return CSaveProgressCallback::BeginFile(name);
  }
  int32_t CheckCancel() override {
    gate_.Pass();
    return CSaveProgressCallback::CheckCancel();
  }
  RunGate& Gate() { return gate_; }

 private:
  RunGate gate_;
};

// "Saving files".
class CRecoveringDlg : public QDialog, public ICancellableRun {
 public:
  CRecoveringDlg(CCardMainFrame* frame, CFileSystemNode* root, IStorageDev* device, std::filesystem::path folder);
  // Runs the save and returns its result.
  SaveRunResult Run();
  // Cancel: "Quit Saving?"; Yes stops the writer.
  bool AskCancel() override;
  void Refresh();
  QString FileNameText() const;
  QString SavedText() const;
  const RunGate& Gate() { return callback_.Gate(); }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  CCardMainFrame* frame_;
  QString main_title_;
  CFileSystemNode* root_;
  IStorageDev* device_;
  std::filesystem::path folder_;
  CGatedSaveCallback callback_;
  QElapsedTimer clock_;
  QTimer timer_;
  QLabel* saved_ = nullptr;
  QLabel* total_ = nullptr;
  QLabel* file_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QLabel* left_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// "Saving result".
class CSaveCompleteDlg : public QDialog {
 public:
  CSaveCompleteDlg(QWidget* parent, const SaveRunResult& result);
  const QStringList& Lines() const { return lines_; }
  QString Folder() const { return folder_; }

 private:
  QStringList lines_;
  QString folder_;
};

// "Save >" with at least one ticked file: the destination dialog and what
// follows it.
void RunSaveDialogs(CCardMainFrame* frame, CFileSystemNode* root, IStorageDev* device, const DeviceEntry* entry);

}  // namespace cr::ui
