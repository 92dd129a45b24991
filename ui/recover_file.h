#pragma once
// Recovering one file under a name the user chooses: the file browser's
// command for a file row. The save-file dialog (through the prompter), the
// checks of the target, the "Recovering..." dialog over the writer, and the
// endings (done, stopped, failed, an unfinished file that cannot be deleted).

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <filesystem>

#include "engine/device/storage_dev.h"
#include "engine/model/file_node.h"
#include "engine/partition/device_list.h"
#include "ui/pump.h"
#include "workflow/save/file_writer.h"
#include "workflow/save/file_recover_callback.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace cr::ui {

class CCardMainFrame;

// The save dialog's filter for a file name: "<type name> (*.ext);;All Files
// (*)", the type name from the MIME database; "All Files (*)" alone for a
// name without an extension.
QString SaveFilterFor(const QString& name);

// "Recovering...": the writer saves one file on a worker thread while this
// dialog pumps; a bar of 0-100 and the time left. Abort stops the writer.
class CRecoverFileDlg : public QDialog, public ICancellableRun {
 public:
  CRecoverFileDlg(CCardMainFrame* frame, IStorageDev* device, CFileNode* node, std::filesystem::path target);
  // Runs the job: kSaveDone (the bar at 100), kSaveStopped, or kSaveFailed
  // ("Failed to recover this file." was shown).
  SaveResult Run();
  // Abort: the writer stops, the caption says "Aborting...", the button
  // goes grey. Always true (there is no question to answer).
  bool AskCancel() override;
  void Refresh();
  int Percent() const;
  QString RemainingText() const;
  QPushButton* AbortButton() const { return abort_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  CCardMainFrame* frame_;
  IStorageDev* device_;
  CFileNode* node_;
  std::filesystem::path target_;
  uint64_t size_ = 0;
  CSaveProgressCallback callback_;
  QElapsedTimer clock_;
  QTimer timer_;
  QProgressBar* bar_ = nullptr;
  QLabel* left_ = nullptr;
  QPushButton* abort_ = nullptr;
};

// The whole command for one file row: asks for the target, checks it (a
// refused check shows its message and writes nothing), runs the dialog and
// ends with "Recover completed!", or deletes the unfinished target. Returns
// true when the file was recovered.
bool RecoverOneFile(CCardMainFrame* frame, QWidget* parent, CFileNode* node, IStorageDev* device,
                    const DeviceEntry* entry = nullptr);

}  // namespace cr::ui
