/*
 * Runs the lost-partition mode in the GUI. RunLostPartitionModeFlow checks that a whole disk is
 * chosen and runs the quick search while CLostPartitionSearchingDialog repaints the search's
 * progress every 300 ms. It then pushes a CDRLostPartitionPage that owns the finds or, with no
 * finds, shows the CPreparingFullScanDialog countdown before a full scan. The page shows the finds
 * through LostPartitionListModel, which reads the page's own list by pointer. Open builds the
 * chosen partition's tree under a tree-building dialog before handing it to the file browser. A
 * close asked for during a search or build is acted on only after the work has returned
 * (TakeCloseRequest, CloseIfRequested).
 */
#include "ui/lost_partition_page.h"

#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>
#include <algorithm>
#include <atomic>

#include "engine/filesystems/file_systems.h"
#include "engine/model/fs_type.h"
#include "support/format_size.h"
#include "ui/build_dialog.h"
#include "ui/file_browser.h"
#include "ui/found_partitions_page.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"
#include "ui/texts.h"
#include "workflow/app/lost_partition_mode.h"
#include "workflow/pipeline/scan_pipeline.h"

namespace cr::ui {

namespace {

// The shared table's entries of this mode.
constexpr int kTxtLostPartitionRecovery = 210;
constexpr int kTxtLostHeader = 262;
constexpr int kTxtFullScanLink = 263;
constexpr int kTxtLostHint = 264;
constexpr int kTxtLostNextTip = 265;
constexpr int kTxtColLostPartition = 266;
constexpr int kTxtColLostCapacity = 267;
constexpr int kTxtLostTip = 375;

// The quick-search dialog's own texts (as the program has always spelt them).
const char kSearchCaption[] = "Quick scan lost partitons";
const char kElapsedLabel[] = "Elasped Time:";
const char kLeftLabel[] = "Estimated Time Left:";

// Shared by every countdown dialog and read only in its constructor, so SetIntervalMs affects only
// dialogs made afterwards; atomic so reads and writes do not race.
std::atomic<int> preparing_interval_ms{200};

// Untranslated text: these literals only go through UTF-8 conversion, not through Tr.
QString Text(const char* text) { return QString::fromUtf8(text); }

}  // namespace

// --- the quick-search dialog ----------------------------------------------------

CLostPartitionSearchingDialog::CLostPartitionSearchingDialog(QWidget* main_window) : QDialog(main_window) {
  setWindowTitle(Text(kSearchCaption));
  // The object name follows kResourceId, giving dialog_222.
  setObjectName(QStringLiteral("dialog_%1").arg(kResourceId));
  auto* layout = new QVBoxLayout(this);
  bar_ = new QProgressBar(this);
  // A per-mille scale: Refresh maps the search's done/range onto 0..1000.
  bar_->setRange(0, 1000);
  bar_->setValue(0);
  layout->addWidget(bar_);
  auto* grid = new QGridLayout;
  grid->addWidget(new QLabel(Text(kElapsedLabel), this), 0, 0);
  elapsed_ = new QLabel(QStringLiteral("00:00:00"), this);
  grid->addWidget(elapsed_, 0, 1);
  grid->addWidget(new QLabel(Text(kLeftLabel), this), 1, 0);
  left_ = new QLabel(QStringLiteral("00:00:00"), this);
  grid->addWidget(left_, 1, 1);
  layout->addLayout(grid);
  cancel_ = new QPushButton(Tr(kTxtCancel), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] { AskCancel(); });
  connect(&paint_, &QTimer::timeout, this, [this] { Refresh(); });
  // Repaint only: the search updates progress_ itself, and this timer copies its state into the
  // bar and labels.
  paint_.start(300);
}

bool CLostPartitionSearchingDialog::AskCancel() {
  // Once cancelled, the answer is yes without a second question, so repeated Cancel clicks or
  // close attempts do not prompt again.
  if (progress_.IsCancelled()) return true;
  // The default button is No; any answer but Yes leaves the search running and returns false.
  if (Ask(this, Tr(kTxtStopSearching), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerNo) != kAnswerYes) {
    return false;
  }
  progress_.Cancel();
  // Cancel is disabled after the one cancel; the dialog stays until the flow hides it when the
  // search returns.
  cancel_->setEnabled(false);
  return true;
}

void CLostPartitionSearchingDialog::Refresh() {
  const uint64_t range = progress_.Range();
  // done is clamped so the bar never passes 1000, and range 0 shows 0 instead of dividing.
  // Example: range 4000, done 1000 gives 1000*1000/4000 = 250, a quarter of the bar.
  const uint64_t done = std::min(progress_.Done(), range);
  bar_->setValue(range == 0 ? 0 : static_cast<int>(done * 1000 / range));
  elapsed_->setText(QString::fromStdString(progress_.ElapsedText()));
  left_->setText(QString::fromStdString(progress_.EstimateText()));
}

QString CLostPartitionSearchingDialog::ElapsedText() const { return elapsed_->text(); }
QString CLostPartitionSearchingDialog::EstimateText() const { return left_->text(); }
int CLostPartitionSearchingDialog::BarValue() const { return bar_->value(); }

// Escape leads to the same question instead of closing the dialog.
void CLostPartitionSearchingDialog::reject() { AskCancel(); }

void CLostPartitionSearchingDialog::closeEvent(QCloseEvent* event) {
  // The dialog goes when the search has ended, not before.
  event->ignore();
  AskCancel();
}

// --- "Preparing Full Scan" ------------------------------------------------------

CPreparingFullScanDialog::CPreparingFullScanDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle(Text(app::kPreparingFullScanTitle));
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(Text(app::kPreparingFullScanText), this);
  text->setWordWrap(true);
  layout->addWidget(text);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  layout->addWidget(bar_);
  cancel_ = new QPushButton(Tr(kTxtCancel), this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(&tick_, &QTimer::timeout, this, [this] {
    // Adds 4 per tick, so 25 ticks reach 100: about five seconds at the default 200 ms.
    bar_->setValue(std::min(100, bar_->value() + 4));
    if (bar_->value() >= 100) {
      // The timer stops before accept so no further tick runs after the dialog has finished.
      tick_.stop();
      accept();
    }
  });
  tick_.start(preparing_interval_ms.load());
}

// Values below 1 become 1, so a zero or negative interval cannot be stored.
void CPreparingFullScanDialog::SetIntervalMs(int ms) { preparing_interval_ms.store(ms < 1 ? 1 : ms); }
int CPreparingFullScanDialog::IntervalMs() { return preparing_interval_ms.load(); }
int CPreparingFullScanDialog::BarValue() const { return bar_->value(); }

// --- the page -------------------------------------------------------------------

int LostPartitionListModel::rowCount(const QModelIndex& parent) const {
  // A flat list: one row per find and no children under any row.
  return parent.isValid() ? 0 : static_cast<int>(finds_->size());
}

int LostPartitionListModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 2; }

QVariant LostPartitionListModel::data(const QModelIndex& index, int role) const {
  // Only display text is given; a row past the end, such as a stale index, yields an empty value.
  if (!index.isValid() || role != Qt::DisplayRole || index.row() >= rowCount()) return {};
  const LostPartitionResult& find = *(*finds_)[static_cast<size_t>(index.row())];
  if (index.column() == 0) return QString::fromStdU16String(LostPartitionTitle(find));
  // Capacity in bytes is sector_count * kSectorSize, formatted by FormatSize.
  return QString::fromStdString(FormatSize(find.sector_count * kSectorSize));
}

QVariant LostPartitionListModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  // Section 0 is the partition column; any other section gets the capacity heading.
  return Tr(section == 0 ? kTxtColLostPartition : kTxtColLostCapacity);
}

// Members are destroyed before the QWidget base deletes its children, so the destructor deletes
// the view itself to stop it outliving model_.
CDRLostPartitionPage::CDRLostPartitionPage(CCardMainFrame* frame, IStorageDev* disk, LostPartitionList finds)
    : CPage(kLostPartitionPage, frame), frame_(frame), disk_(disk), finds_(std::move(finds)) {
  auto* layout = new QVBoxLayout(this);
  auto* header = new QLabel(Tr(kTxtLostHeader), this);
  QFont bold = header->font();
  bold.setBold(true);
  header->setFont(bold);
  layout->addWidget(header);
  // The model keeps a pointer to finds_, so the list must stay in place while the model lives; the
  // page exposes it only as const after construction.
  model_ = std::make_unique<LostPartitionListModel>(&finds_);
  view_ = new QTreeView(this);
  view_->setRootIsDecorated(false);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setSelectionBehavior(QAbstractItemView::SelectRows);
  view_->setModel(model_.get());
  view_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  layout->addWidget(view_, 1);
  // The link's href is never examined: activating it always starts FullScan.
  hint_ = new QLabel(Tr(kTxtLostHint) + QStringLiteral(" <a href=\"full-scan\">%1</a>").arg(Tr(kTxtFullScanLink)), this);
  hint_->setTextFormat(Qt::RichText);
  hint_->setWordWrap(true);
  layout->addWidget(hint_);
  layout->addWidget(new QLabel(Tr(kTxtLostTip), this));
  auto* wizard = new QHBoxLayout;
  auto* home = new QPushButton(Tr(kTxtHome), this);
  home->setToolTip(Tr(kTxtHomeTip));
  auto* back = new QPushButton(Tr(kTxtBack), this);
  back->setToolTip(Tr(kTxtBackTip));
  next_ = new QPushButton(Tr(kTxtNext), this);
  next_->setToolTip(Tr(kTxtLostNextTip));
  wizard->addWidget(home);
  wizard->addStretch();
  wizard->addWidget(back);
  wizard->addWidget(next_);
  layout->addLayout(wizard);
  connect(home, &QPushButton::clicked, this, [this] { frame_->Modes().Home(); });
  connect(back, &QPushButton::clicked, this, [this] { frame_->Modes().Back(); });
  connect(next_, &QPushButton::clicked, this, [this] { Next(); });
  // A double-click opens the row directly, without Next's selection check; Open still checks the
  // row's bounds.
  connect(view_, &QTreeView::doubleClicked, this, [this](const QModelIndex& index) { Open(index.row()); });
  connect(hint_, &QLabel::linkActivated, this, [this] { FullScan(); });
}

CDRLostPartitionPage::~CDRLostPartitionPage() {
  // The view goes before the model it shows.
  delete view_;
  view_ = nullptr;
}

void CDRLostPartitionPage::SelectRow(int row) {
  // Sets the current index and selects the whole row, clearing any earlier selection.
  view_->setCurrentIndex(model_->index(row, 0));
  view_->selectionModel()->select(model_->index(row, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

int CDRLostPartitionPage::SelectedRow() const {
  // Guards a view without a selection model; with single selection at most one row comes back, and
  // -1 means none.
  const auto rows = view_->selectionModel() ? view_->selectionModel()->selectedRows() : QModelIndexList();
  return rows.isEmpty() ? -1 : rows.front().row();
}

void CDRLostPartitionPage::Next() {
  const int row = SelectedRow();
  if (row < 0) {
    Ask(this, Tr(kTxtSelectPartition), PromptIcon::kWarning);
    return;
  }
  Open(row);
}

void CDRLostPartitionPage::Open(int row) {
  // Rows outside the list are ignored without a message.
  if (row < 0 || row >= static_cast<int>(finds_.size())) return;
  const LostPartitionResult& find = *finds_[static_cast<size_t>(row)];
  const int32_t kind = find.kind;
  // Kinds that cannot be built from a boot sector do nothing, also without a message.
  if (!CanBuildFromBootSector(kind)) return;
  auto dialog = std::make_unique<CBuildDirectoryDlg>(frame_);
  CDIRBuildCallback tree_callback(dialog.get());
  CRecoverProgressImpl step_callback(dialog.get());
  // Both callbacks wrap the same dialog; the partition kind's progress style decides which
  // reports: the step-and-total one or the tree one.
  IDIRBuildCallback* callback = BootBuildProgress(kind) == BuildProgressStyle::kStepTotal
                                     ? static_cast<IDIRBuildCallback*>(&step_callback)
                                     : &tree_callback;
  CFileSystemNode* tree = nullptr;
  app::ModeStatus status;
  {
    // The guard covers only the build; the dialog is hidden inside this scope and destroyed after
    // it, before any results window opens.
    RunningGuard running(frame_, dialog.get());
    dialog->show();
    status = app::OpenLostPartition(disk_, find, callback, EventPump(), &tree);
    dialog->hide();
  }
  dialog.reset();
  if (status != app::ModeStatus::kOk) {
    // On failure no results are shown, but a close asked for during the build is carried out now.
    frame_->CloseIfRequested();
    return;
  }
  // The tree addresses the disk, so the browser saves from the disk.
  OwnedTree<CFileSystemNode> root(NewRootFolder());
  // A null tree still yields an empty root folder, which ShowResults receives like any other.
  if (tree != nullptr) root->AppendChild(tree);
  ShowResults(frame_, std::move(root), disk_, nullptr);
  frame_->CloseIfRequested();
}

void CDRLostPartitionPage::FullScan() { RunFullScanOfDisk(frame_, disk_); }

// --- the flows ------------------------------------------------------------------

void RunFullScanOfDisk(CCardMainFrame* frame, IStorageDev* disk) { RunFullScanFlow(frame, disk, nullptr); }

void RunLostPartitionModeFlow(CCardMainFrame* frame, IStorageDev* disk) {
  // This also covers a null disk: anything but a whole disk gets the information box, and the flow
  // stops.
  if (!app::IsWholeDisk(disk)) {
    Ask(frame, Text(app::kSelectDiskText), PromptIcon::kInformation);
    return;
  }
  LostPartitionList finds;
  {
    auto dialog = std::make_unique<CLostPartitionSearchingDialog>(frame);
    RunningGuard running(frame, dialog.get());
    dialog->show();
    // The search fills the dialog's progress object, which the dialog's timer paints.
    finds = app::RunLostPartitionSearch(disk, dialog->Progress(), EventPump());
    dialog->hide();
  }
  // A close asked for during the search wins over showing any result.
  if (frame->TakeCloseRequest()) {
    frame->close();
    return;
  }
  if (!finds.empty()) {
    // The page takes the finds by move; from here the mode controller owns the page.
    frame->Modes().PushPage(new CDRLostPartitionPage(frame, disk, std::move(finds)));
    return;
  }
  // The countdown runs modally; only reaching 100, which accepts it, goes on to the full scan.
  CPreparingFullScanDialog preparing(frame);
  if (preparing.exec() != QDialog::Accepted) return;  // Cancel ends the mode's run
  RunFullScanOfDisk(frame, disk);
}

}  // namespace cr::ui
