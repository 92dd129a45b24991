#pragma once
// The found-partitions page of the complete mode: the partitions the full
// scan found, ranked, the suggested ones ticked; Next builds the ticked ones.
// The page owns the scan (controllers and carved files) until it goes.

#include <QAbstractTableModel>
#include <memory>
#include <vector>

#include "engine/partition/device_list.h"
#include "ui/build_dialog.h"
#include "ui/main_frame.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/pipeline/scan_pipeline.h"

class QTreeView;

namespace cr::ui {

class CIntelligentSearchingDialog;

class FullScanPartitionListModel : public QAbstractTableModel {
 public:
  void Reset(std::vector<FoundPartitionRow> rows);
  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  bool IsChecked(int row) const { return checked_[static_cast<size_t>(row)]; }
  void SetChecked(int row, bool on);

 private:
  std::vector<FoundPartitionRow> rows_;
  std::vector<bool> checked_;
};

class CFullScanPartitionPage : public CPage {
 public:
  CFullScanPartitionPage(CCardMainFrame* frame, IStorageDev* device, const DeviceEntry* entry);
  ~CFullScanPartitionPage() override;

  // The scan under the scanning dialog, then the list.
  void RunScan();
  // Where the scan was stopped (0-100), or -1 when it ran to its end.
  int StoppedPercent() const { return stopped_percent_; }
  CScanPipeline& Pipeline() { return *pipeline_; }
  FullScanPartitionListModel* Model() const { return model_.get(); }
  // Builds the ticked partitions (all carved files when the scan found no
  // partition) under the tree-building dialog.
  app::ModeStatus BuildChecked(OwnedTree<CFileSystemNode>* root, std::string* message = nullptr);
  // Next: the checks, the builds, the file browser.
  void Next();
  // Back and Home ask before the results are dropped.
  void Leave(bool home);
  bool HoldsResults() const override { return true; }

 private:
  CCardMainFrame* frame_;
  IStorageDev* device_;
  const DeviceEntry* entry_;
  std::unique_ptr<CIntelligentSearchingDialog> scan_dialog_;
  int stopped_percent_ = -1;
  CForwardingBuildCallback build_callback_;
  std::unique_ptr<CScanPipeline> pipeline_;
  std::unique_ptr<FullScanPartitionListModel> model_;
  QTreeView* view_ = nullptr;
};

}  // namespace cr::ui
