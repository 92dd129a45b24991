#pragma once
// The tree-building dialog ("Building directory tree"): the phase line, a
// progress bar and the elapsed time of a running tree build, and its Cancel.
// The builders report from their worker thread through CDIRBuildCallback (the
// FAT, NTFS and RAW builders) or CRecoverProgressImpl (the exFAT reader); both
// only write the dialog's locked state, which the GUI thread paints.

#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <mutex>

#include "engine/model/file_node.h"
#include "ui/pump.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace cr::ui {

class CBuildDirectoryDlg : public QDialog, public ICancellableRun {
 public:
  explicit CBuildDirectoryDlg(QWidget* main_window);
  ~CBuildDirectoryDlg() override;

  // Builder side (any thread).
  void BeginPhase(const QString& text, int64_t total);
  void SetPosition(int64_t position);
  void Advance(int64_t n);
  void Fill();
  // Builder side: waits while the Cancel question is open.
  bool IsAborted() const {
    gate_.Pass();
    return aborted_.load();
  }
  const RunGate& Gate() const { return gate_; }

  // The Cancel button: "Abort building?"; Yes aborts.
  bool AskCancel() override;
  void Refresh();

  QString PhaseText() const;
  QString ElapsedText() const;
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* main_;
  QString main_title_;
  mutable std::mutex mutex_;
  QString phase_;
  int64_t total_ = 0;
  int64_t position_ = 0;
  bool restart_clock_ = false;
  std::atomic<bool> aborted_{false};
  RunGate gate_;
  QElapsedTimer clock_;
  QLabel* phase_label_ = nullptr;
  QLabel* elapsed_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QTimer paint_;
};

// The FAT, NTFS and RAW builders' callback: slots 1-5 and 9; 6-8 keep the
// interface's defaults.
class CDIRBuildCallback : public IDIRBuildCallback {
 public:
  explicit CDIRBuildCallback(CBuildDirectoryDlg* dialog) : dialog_(dialog) {}
  int32_t BeginPhase(std::u16string_view text, int32_t total) override;
  int32_t Step(int32_t n) override;
  int32_t SetPosition(int32_t position) override;
  int32_t EndPhase() override;
  int32_t CheckCancel() override;
  std::u16string GetText(int32_t id) override;

 private:
  CBuildDirectoryDlg* dialog_;
};

// The exFAT reader's callback: a bar in percent of the step total, the step
// total itself and the dialog's cancel flag.
class CRecoverProgressImpl : public IDIRBuildCallback {
 public:
  explicit CRecoverProgressImpl(CBuildDirectoryDlg* dialog) : dialog_(dialog) {}
  int32_t BeginPhase(std::u16string_view text, int32_t total) override;
  int32_t Step(int32_t n) override;
  int32_t SetPosition(int32_t position) override;
  int32_t EndPhase() override;
  int32_t CheckCancel() override;
  int32_t GetStepTotal() override { return step_total_.load(); }
  int32_t SetStepTotal(int32_t total) override;
  int32_t IsBuildCancelled() override { return dialog_->IsAborted() ? 1 : 0; }
  std::u16string GetText(int32_t id) override;

 private:
  CBuildDirectoryDlg* dialog_;
  std::atomic<int32_t> step_total_{1};
  std::atomic<int64_t> done_{0};
};

}  // namespace cr::ui

namespace cr::ui {

// Hands every call to the callback of the current build: a pipeline keeps
// one callback for its life, while each build gets a fresh dialog.
class CForwardingBuildCallback : public IDIRBuildCallback {
 public:
  void SetTarget(IDIRBuildCallback* target) { target_ = target; }
  int32_t BeginPhase(std::u16string_view text, int32_t total) override {
    return target_ ? target_->BeginPhase(text, total) : kBuildContinue;
  }
  int32_t Step(int32_t n) override { return target_ ? target_->Step(n) : kBuildContinue; }
  int32_t SetPosition(int32_t position) override { return target_ ? target_->SetPosition(position) : kBuildContinue; }
  int32_t EndPhase() override { return target_ ? target_->EndPhase() : kBuildContinue; }
  int32_t CheckCancel() override { return target_ ? target_->CheckCancel() : kBuildContinue; }
  int32_t GetStepTotal() override { return target_ ? target_->GetStepTotal() : 1; }
  int32_t SetStepTotal(int32_t total) override { return target_ ? target_->SetStepTotal(total) : 0; }
  int32_t IsBuildCancelled() override { return target_ ? target_->IsBuildCancelled() : 0; }
  std::u16string GetText(int32_t id) override { return target_ ? target_->GetText(id) : std::u16string(); }

 private:
  IDIRBuildCallback* target_ = nullptr;
};

}  // namespace cr::ui
