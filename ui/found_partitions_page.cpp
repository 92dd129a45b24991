/*
 * Shows the partitions a full scan found and drives the complete mode on from there. The
 * constructor makes a hidden scanning dialog and a pipeline wired to it, to the event pump and to
 * a forwarding build callback. RunScan runs the scan under that dialog, keeps the stop percent,
 * frees the dialog and fills the model. Next calls BuildChecked, which takes the ticked rows, may
 * refuse them and otherwise builds them under a tree-building dialog, before the file browser is
 * shown. The model keeps one check flag per row, parallel to its rows.
 */
#include "ui/found_partitions_page.h"

#include <QBrush>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "engine/filesystems/file_systems.h"
#include "support/format_size.h"
#include "ui/prompter.h"
#include "ui/pump.h"
#include "ui/recovery_flow.h"
#include "ui/scan_dialog.h"
#include "ui/texts.h"

namespace cr::ui {

// checked_ is resized to match rows_ and seeded from each row's suggested flag inside the reset
// bracket, so attached views re-read both.
void FullScanPartitionListModel::Reset(std::vector<FoundPartitionRow> rows) {
  beginResetModel();
  rows_ = std::move(rows);
  checked_.assign(rows_.size(), false);
  for (size_t i = 0; i < rows_.size(); ++i) checked_[i] = rows_[i].info.suggested;
  endResetModel();
}

int FullScanPartitionListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}
// Eight columns, matching the eight header texts; a valid parent has no children because the table
// is flat.
int FullScanPartitionListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 8; }

QVariant FullScanPartitionListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto& row = rows_[static_cast<size_t>(index.row())];
  const auto& p = row.info;
  // Only column 0 carries a check box.
  if (role == Qt::CheckStateRole && index.column() == 0) {
    return checked_[static_cast<size_t>(index.row())] ? Qt::Checked : Qt::Unchecked;
  }
  // Applies to every column: suggested rows are drawn green and the rest near black.
  if (role == Qt::ForegroundRole) return QBrush(p.suggested ? QColor(0, 160, 0) : QColor(30, 30, 30));
  if (role != Qt::DisplayRole) return {};
  switch (index.column()) {
    case 0: return QString::fromLatin1(FileSystemKindName(p.type_code));
    case 1: return FromU16(row.label);
    case 2: return QString::number(p.partition_start_sector);
    // Counts 512-byte sectors: 2048 sectors give 1048576 bytes before FormatSize renders them.
    case 3: return QString::fromStdString(FormatSize(p.sector_count * 512));
    case 4: return QString::fromStdString(FormatRank(p.rank));
    // The options column always shows empty text.
    case 5: return QString();
    case 6: return QString::number(p.files_matched);
    case 7: return QString::number(p.folders_matched);
  }
  return {};
}

bool FullScanPartitionListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::CheckStateRole || index.column() != 0) return false;
  // Any value other than Qt::Checked unticks the row.
  SetChecked(index.row(), value.toInt() == Qt::Checked);
  return true;
}

void FullScanPartitionListModel::SetChecked(int row, bool on) {
  checked_[static_cast<size_t>(row)] = on;
  // Reports only the check role of column 0, so the other cells are not re-read.
  emit dataChanged(index(row, 0), index(row, 0), {Qt::CheckStateRole});
}

Qt::ItemFlags FullScanPartitionListModel::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.column() == 0) f |= Qt::ItemIsUserCheckable;
  return f;
}

QVariant FullScanPartitionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  static const int texts[] = {kTxtColPartition, kTxtColLabel,     kTxtColStartLba,   kTxtColSize,
                              kTxtColSuggested, kTxtColOptions, kTxtColFilesMatch, kTxtColFoldersMatch};
  return section >= 0 && section < 8 ? Tr(texts[section]) : QVariant();
}

CFullScanPartitionPage::CFullScanPartitionPage(CCardMainFrame* frame, IStorageDev* device, const DeviceEntry* entry)
    : CPage(kFoundPartitionsPage, frame), frame_(frame), device_(device), entry_(entry) {
  // The dialog must exist before the pipeline, because the hooks keep a pointer to it; it stays
  // hidden until ScanWithDialog.
  scan_dialog_ = std::make_unique<CIntelligentSearchingDialog>(frame);
  scan_dialog_->hide();
  PipelineHooks hooks;
  hooks.scan = scan_dialog_.get();
  hooks.pump = EventPump();
  // The pipeline gets the forwarding callback, whose target is set only while BuildChecked runs.
  hooks.build = &build_callback_;
  pipeline_ = std::make_unique<CScanPipeline>(device, hooks);
  pipeline_->Prepare();

  auto* layout = new QVBoxLayout(this);
  auto* header = new QLabel(Tr(kTxtFoundPartitionsHeader), this);
  QFont bold = header->font();
  bold.setBold(true);
  header->setFont(bold);
  layout->addWidget(header);
  model_ = std::make_unique<FullScanPartitionListModel>();
  view_ = new QTreeView(this);
  view_->setRootIsDecorated(false);
  view_->setModel(model_.get());
  layout->addWidget(view_, 1);
  auto* wizard = new QHBoxLayout;
  auto* home = new QPushButton(Tr(kTxtHome), this);
  home->setToolTip(Tr(kTxtHomeTip));
  auto* back = new QPushButton(Tr(kTxtBack), this);
  back->setToolTip(Tr(kTxtBackTip));
  auto* next = new QPushButton(Tr(kTxtNext), this);
  wizard->addWidget(home);
  wizard->addStretch();
  wizard->addWidget(back);
  wizard->addWidget(next);
  layout->addLayout(wizard);
  connect(home, &QPushButton::clicked, this, [this] { Leave(true); });
  connect(back, &QPushButton::clicked, this, [this] { Leave(false); });
  connect(next, &QPushButton::clicked, this, [this] { Next(); });
}

CFullScanPartitionPage::~CFullScanPartitionPage() {
  // Deletes the view before the members are destroyed: model_ goes before the base widget deletes
  // its children, so otherwise the view would still be attached to a freed model.
  delete view_;
  view_ = nullptr;
}

void CFullScanPartitionPage::RunScan() {
  ScanWithDialog(frame_, *pipeline_, scan_dialog_.get());
  // Read before the dialog is freed; Next later passes it to ShowResults.
  stopped_percent_ = scan_dialog_->StoppedPercent();
  scan_dialog_.reset();
  model_->Reset(pipeline_->PartitionRows());
  view_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
}

app::ModeStatus CFullScanPartitionPage::BuildChecked(OwnedTree<CFileSystemNode>* root, std::string* message) {
  SearchedPartitionList chosen;
  // Model row r is taken as entry r of Partitions().
  for (int r = 0; r < model_->rowCount(); ++r) {
    if (model_->IsChecked(r)) chosen.push_back(pipeline_->Partitions()[static_cast<size_t>(r)]);
  }
  // The check runs only when the scan found partitions; with none, the empty choice goes straight
  // to the build. A non-empty text refuses the build, and is handed back only when message is
  // given.
  if (!pipeline_->Partitions().empty()) {
    const std::string text = ChosenPartitionsMessage(chosen.size());
    if (!text.empty()) {
      if (message) *message = text;
      return app::ModeStatus::kRefused;
    }
  }
  CBuildDirectoryDlg dialog(frame_);
  CDIRBuildCallback callback(&dialog);
  // Points at a local callback, so the target is cleared after the guarded block, before callback
  // and dialog go out of scope.
  build_callback_.SetTarget(&callback);
  app::ModeStatus status;
  {
    RunningGuard running(frame_, &dialog);
    dialog.show();
    status = app::BuildCompleteResult(*pipeline_, chosen, root, message);
    dialog.hide();
  }
  build_callback_.SetTarget(nullptr);
  return status;
}

void CFullScanPartitionPage::Next() {
  OwnedTree<CFileSystemNode> root;
  std::string message;
  const app::ModeStatus status = BuildChecked(&root, &message);
  if (status == app::ModeStatus::kRefused) {
    // A refusal shows its reason as a warning, and the page stays.
    Ask(this, QString::fromStdString(message), PromptIcon::kWarning);
    return;
  }
  if (status != app::ModeStatus::kOk) {
    // Any status other than OK or refused leaves no results; the page stays, but a pending close
    // request is still honoured.
    frame_->CloseIfRequested();
    return;  // aborted: the page stays
  }
  // The built tree moves to the results page together with the stop percent.
  ShowResults(frame_, std::move(root), device_, entry_, stopped_percent_);
  frame_->CloseIfRequested();
}

void CFullScanPartitionPage::Leave(bool home) {
  // The default answer is No; anything but Yes keeps the page and its scan.
  if (Ask(this, Tr(kTxtLeaveFoundPartitions), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerNo) != kAnswerYes) {
    return;
  }
  if (home) {
    frame_->Modes().Home();
  } else {
    frame_->Modes().Back();
  }
}

}  // namespace cr::ui
