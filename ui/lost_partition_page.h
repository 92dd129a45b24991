#pragma once
// Mode 2, lost partitions: the quick search under its small dialog, the page
// that lists the finds and opens one, the "Preparing Full Scan" countdown
// when nothing was found, and the full scan of the disk that follows it (or
// that the page's "Full scan" link starts).

#include <QAbstractTableModel>
#include <QDialog>
#include <QTimer>
#include <memory>

#include "engine/partition/lost_partition_search.h"
#include "ui/main_frame.h"
#include "ui/pump.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTreeView;

namespace cr::ui {

// "Quick scan lost partitons": the bar, "Elasped Time:" and "Estimated Time
// Left:" painted every 300 ms from the search's progress, and Cancel, which
// (like closing the window) asks "Do you want to stop searching?".
class CLostPartitionSearchingDialog : public QDialog, public ICancellableRun {
 public:
  static constexpr int kResourceId = 222;
  explicit CLostPartitionSearchingDialog(QWidget* main_window);

  LostPartitionSearchProgress& Progress() { return progress_; }
  bool AskCancel() override;
  void Refresh();

  QString ElapsedText() const;
  QString EstimateText() const;
  int BarValue() const;
  QPushButton* CancelButton() const { return cancel_; }

 protected:
  void reject() override;
  void closeEvent(QCloseEvent* event) override;

 private:
  LostPartitionSearchProgress progress_;
  QLabel* elapsed_ = nullptr;
  QLabel* left_ = nullptr;
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QTimer paint_;
};

// "Preparing Full Scan": the bar advances by 4 each interval and the dialog
// closes itself (accepted) at 100; Cancel rejects it.
class CPreparingFullScanDialog : public QDialog {
 public:
  explicit CPreparingFullScanDialog(QWidget* parent);
  // The tick; 200 ms unless a test shortens it.
  static void SetIntervalMs(int ms);
  static int IntervalMs();
  int BarValue() const;
  QPushButton* CancelButton() const { return cancel_; }

 private:
  QProgressBar* bar_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QTimer tick_;
};

// The finds: "Lost Partition" (kind, label and first sector) and "Capacity".
class LostPartitionListModel : public QAbstractTableModel {
 public:
  explicit LostPartitionListModel(const LostPartitionList* finds) : finds_(finds) {}
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  const LostPartitionList* finds_;
};

class CDRLostPartitionPage : public CPage {
 public:
  // The page owns the finds; their windows read `disk`, which the device
  // page below owns.
  CDRLostPartitionPage(CCardMainFrame* frame, IStorageDev* disk, LostPartitionList finds);
  ~CDRLostPartitionPage() override;

  LostPartitionListModel* Model() const { return model_.get(); }
  const LostPartitionList& Finds() const { return finds_; }
  void SelectRow(int row);
  int SelectedRow() const;
  // Next: "Please select a partition to recover." without a row, else Open.
  void Next();
  // Builds the find's tree under the tree-building dialog; then the file
  // browser, or "No files found".
  void Open(int row);
  // The "Full scan" link: the full scan of the page's disk.
  void FullScan();
  QPushButton* NextButton() const { return next_; }
  QLabel* HintLabel() const { return hint_; }

 private:
  CCardMainFrame* frame_;
  IStorageDev* disk_;
  LostPartitionList finds_;
  std::unique_ptr<LostPartitionListModel> model_;
  QTreeView* view_ = nullptr;
  QLabel* hint_ = nullptr;
  QPushButton* next_ = nullptr;
};

// Next on the device page in mode 2: `disk` is the chosen disk row's device,
// null when no disk row is chosen ("Please select the disk you want to
// recover.").
void RunLostPartitionModeFlow(CCardMainFrame* frame, IStorageDev* disk);

// The full scan of a whole disk as the complete mode runs it: the found
// partitions page, the carved files alone, or "Cannot find any files on this
// device.".
void RunFullScanOfDisk(CCardMainFrame* frame, IStorageDev* disk);

}  // namespace cr::ui
