#pragma once
// The scanning dialog ("Full Scan"): progress, counters, elapsed time and the
// estimate of a running scan, and its Cancel. The scan worker feeds it
// through IIntelligentSearchCallback under one lock; the GUI thread ticks the
// clock and paints from the same state. No widget is touched off the GUI
// thread.

#include <QDialog>
#include <QTimer>
#include <mutex>

#include "ui/pump.h"
#include "workflow/scan/scan_progress.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace cr::ui {

class CIntelligentSearchingDialog : public QDialog, public IIntelligentSearchCallback, public ICancellableRun {
 public:
  explicit CIntelligentSearchingDialog(QWidget* main_window);
  ~CIntelligentSearchingDialog() override;

  // IIntelligentSearchCallback, called on the scan worker.
  void SetProgress(uint64_t position) override;
  void SetRange(uint64_t first, uint64_t last) override;
  bool IsCancelled() override;
  void DispatchPendingMessages() override {}
  void GetStatistics(SearchStatistics* out) override;
  void SetStatistics(const SearchStatistics* in) override;

  // The Cancel button: "Do you want to stop searching?"; Yes stops the scan.
  bool AskCancel() override;
  // Where the scan stood when it was stopped (0-100), or -1 when it was not.
  int StoppedPercent() const;
  // Paints the current state (the timers call it).
  void Refresh();

  // For tests and screenshots.
  QString CounterText(int index) const;
  QString ElapsedText() const;
  QString EstimateText() const;
  int BarValue() const;
  bool DetailsVisible() const;
  QPushButton* CancelButton() const { return cancel_; }
  const RunGate& Gate() const { return gate_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  QWidget* main_;
  QString main_title_;
  mutable std::mutex mutex_;
  CScanProgress progress_;
  uint64_t first_ = 0, last_ = 0, position_ = 0;  // as the worker reported them
  QLabel* counters_[8] = {};
  QLabel* counter_names_[8] = {};
  QLabel* elapsed_ = nullptr;
  QLabel* left_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* details_ = nullptr;
  RunGate gate_;
  QTimer tick_;
  QTimer paint_;
};

}  // namespace cr::ui
