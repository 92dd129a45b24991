/*
 * Lets the user choose a destination and save the ticked files of a tree. CSelectPathDlg shows the
 * selection summary, a folder tree, a path box and the chosen volume's free space. Its accept
 * hides it and runs the destination checks. It then runs a CRecoveringDlg, whose Run calls
 * SaveCheckedItems with a worker while this thread pumps events, and finally a CSaveCompleteDlg.
 * The saving dialog and the writer share a CGatedSaveCallback: the writer reports through it and
 * is asked to stop through it. While the Cancel question is open, its gate holds the writer in its
 * next call.
 */
#include "ui/save_dialogs.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileSystemModel>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "platform/save_volume.h"
#include "support/text.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"
#include "ui/texts.h"
#include "workflow/app/save_progress_view.h"
#include "workflow/save/destination.h"
#include "workflow/save/save_messages.h"

namespace cr::ui {

namespace {

// Encryption needing NTFS is informational and a file too large for FAT gets no icon; every other
// failed check warns.
PromptIcon IconOf(DestinationCheck check) {
  switch (check) {
    case DestinationCheck::kEncryptedNeedsNtfs: return PromptIcon::kInformation;
    case DestinationCheck::kFileTooLargeForFat: return PromptIcon::kNone;
    default: return PromptIcon::kWarning;
  }
}

}  // namespace

CSelectPathDlg::CSelectPathDlg(CCardMainFrame* frame, CFileSystemNode* root, IStorageDev* device,
                               const DeviceEntry* entry)
    : QDialog(frame), frame_(frame), root_(root), device_(device), entry_(entry) {
  setWindowTitle(Tr(kTxtSelectPathCaption));
  auto* layout = new QVBoxLayout(this);
  TreeStatistics stats;
  root_->GetStatistics(&stats);
  summary_ = new QLabel(FromU16(SelectionSummaryText(stats)), this);
  layout->addWidget(summary_);
  model_ = new QFileSystemModel(this);
  model_->setFilter(QDir::AllDirs | QDir::NoDotAndDotDot | QDir::Drives);
  model_->setRootPath(QStringLiteral("/"));
  folders_ = new QTreeView(this);
  folders_->setModel(model_);
  // Only the name column of the file system model stays visible.
  for (int c = 1; c < model_->columnCount(); ++c) folders_->hideColumn(c);
  folders_->setHeaderHidden(true);
  // Set before the currentChanged connection below exists, so it does not reach SetPath; the
  // explicit SetPath at the end fills the path box and the space label.
  folders_->setCurrentIndex(model_->index(QDir::homePath()));
  layout->addWidget(folders_, 1);
  auto* row = new QHBoxLayout;
  path_ = new QLineEdit(this);
  auto* browse = new QPushButton(Tr(kTxtBrowse), this);
  row->addWidget(path_, 1);
  row->addWidget(browse);
  layout->addLayout(row);
  space_ = new QLabel(this);
  layout->addWidget(space_);
  auto* buttons = new QDialogButtonBox(this);
  buttons->addButton(Tr(kTxtOk), QDialogButtonBox::AcceptRole);
  buttons->addButton(Tr(kTxtCancel), QDialogButtonBox::RejectRole);
  layout->addWidget(buttons);
  connect(buttons, &QDialogButtonBox::accepted, this, &CSelectPathDlg::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &CSelectPathDlg::reject);
  connect(folders_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& i) { SetPath(model_->filePath(i)); });
  connect(path_, &QLineEdit::textChanged, this, [this] { UpdateSpace(); });
  connect(browse, &QPushButton::clicked, this, [this] {
    const QString folder = Prompter().ChooseFolder(this, Tr(kTxtSelectPathCaption), Path());
    // An empty answer from the folder chooser leaves the current path in place.
    if (!folder.isEmpty()) SetPath(folder);
  });
  SetPath(QDir::homePath());
  resize(520, 460);
}

void CSelectPathDlg::SetPath(const QString& path) {
  // The guard leaves the box untouched when it already holds the path; the UpdateSpace below
  // refreshes the label in both cases.
  if (path_->text() != path) path_->setText(path);
  UpdateSpace();
}

QString CSelectPathDlg::Path() const { return path_->text(); }
QString CSelectPathDlg::SummaryText() const { return summary_->text(); }
QString CSelectPathDlg::SpaceText() const { return space_->text(); }

void CSelectPathDlg::UpdateSpace() {
  TreeStatistics stats;
  // Statistics are taken afresh on each path change, so the needed size follows the current ticks.
  root_->GetStatistics(&stats);
  // A failed query shows zero space.
  const platform::DestinationVolume volume = platform::QueryDestinationVolume(path_->text().toStdString());
  space_->setText(FromU16(cr::SpaceText(stats.selected_size, volume)));
}

void CSelectPathDlg::accept() {
  // Hidden first, so the checks' questions, the saving dialog and the result dialog are not
  // stacked over it.
  hide();
  const std::filesystem::path folder = Path().toStdString();
  const DestinationCheckResult check =
      CheckDestination(root_, SaveSourceOf(device_, frame_ ? frame_->Modes().Mode() : RecoveryMode::kCard, entry_), folder,
                       [this](std::u16string_view question) {
        return Ask(this, FromU16(std::u16string(question)), PromptIcon::kWarning, PromptButtons::kYesNo,
                   kAnswerNo) == kAnswerYes;
      });
  if (!check.ok()) {
    // A refusal to save onto the source, or a failure with no message, ends the dialog rejected
    // without a further message.
    if (check.check != DestinationCheck::kOnSourceRefused && !check.message.empty()) {
      Ask(this, FromU16(check.message), IconOf(check.check));
    }
    QDialog::reject();
    return;
  }
  SaveRunResult result;
  {
    CRecoveringDlg saving(frame_, root_, device_, check.folder);
    result = saving.Run();
  }
  // Only kSaveRunFailed counts as failure; a run stopped through Cancel still reaches the result
  // dialog.
  if (result.result == kSaveRunFailed) {
    Ask(this, QString::fromStdString(result.error), PromptIcon::kWarning);
    QDialog::reject();
    return;
  }
  CSaveCompleteDlg done(frame_, result);
  done.exec();
  QDialog::accept();
}

CRecoveringDlg::CRecoveringDlg(CCardMainFrame* frame, CFileSystemNode* root, IStorageDev* device,
                               std::filesystem::path folder)
    : QDialog(frame), frame_(frame), root_(root), device_(device), folder_(std::move(folder)) {
  setWindowTitle(Tr(kTxtSavingFiles));
  setWindowModality(Qt::WindowModal);
  // Kept so Run can restore the title that Refresh overwrites with the percentage.
  main_title_ = frame_->windowTitle();
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  saved_ = new QLabel(this);
  total_ = new QLabel(this);
  file_ = new QLabel(this);
  // Plain text, so a file name containing markup characters shows literally.
  file_->setTextFormat(Qt::PlainText);
  elapsed_ = new QLabel(QStringLiteral("00:00:00"), this);
  left_ = new QLabel(Tr(kTxtCalculating), this);
  form->addRow(Tr(kTxtSavedDataSize), saved_);
  form->addRow(Tr(kTxtTotalDataSize), total_);
  form->addRow(Tr(kTxtSavingFileName), file_);
  form->addRow(Tr(kTxtElapsed), elapsed_);
  form->addRow(Tr(kTxtTimeLeft), left_);
  layout->addLayout(form);
  bar_ = new QProgressBar(this);
  layout->addWidget(bar_);
  cancel_ = new QPushButton(Tr(kTxtCancel), this);
  // Not auto-default, so Enter does not press Cancel.
  cancel_->setAutoDefault(false);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(cancel_);
  layout->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, [this] { AskCancel(); });
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  resize(460, sizeHint().height());
}

SaveRunResult CRecoveringDlg::Run() {
  TreeStatistics stats;
  root_->GetStatistics(&stats);
  const app::CSaveProgressView view(stats.selected_size);
  // The bar's range comes from the tree's selected size; Refresh later scales the position with
  // the run's own byte total.
  bar_->setRange(0, static_cast<int>(view.BarRange()));
  total_->setText(QString::fromStdString(app::CSaveProgressView::SizeText(stats.selected_size)));
  saved_->setText(QString::fromStdString(app::CSaveProgressView::SizeText(0)));
  clock_.start();
  timer_.start(1000);
  // The guard spans the whole save, so the frame treats this dialog as the running one until Run
  // returns.
  RunningGuard running(frame_, this);
  show();
  SaveRunOptions options;
  options.use_worker_thread = true;
  // The writer's wait sleeps 10 ms between calls.
  options.pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); };
  SaveRunResult result = SaveCheckedItems(root_, device_, folder_, &callback_, options);
  timer_.stop();
  // A last Refresh after the timer stops shows the final counts before the dialog hides.
  Refresh();
  hide();
  frame_->setWindowTitle(main_title_);
  if (isMinimized()) frame_->showNormal();
  return result;
}

bool CRecoveringDlg::AskCancel() {
  // Once a stop was requested, further Cancel clicks or close attempts return at once without
  // asking again.
  if (callback_.IsStopRequested()) return true;
  // The hold keeps the writer waiting in its next callback until the question is answered, so
  // nothing is written while it is open.
  RunGate::Hold hold(callback_.Gate());
  if (Ask(this, Tr(kTxtQuitSaving), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerYes) != kAnswerYes) {
    return false;
  }
  callback_.RequestStop();
  setWindowTitle(Tr(kTxtAborting));
  cancel_->setEnabled(false);
  return true;
}

void CRecoveringDlg::Refresh() {
  const SaveProgress p = callback_.Snapshot();
  const app::CSaveProgressView view(p.bytes_total);
  bar_->setValue(static_cast<int>(view.BarPosition(p.bytes_written)));
  saved_->setText(QString::fromStdString(app::CSaveProgressView::SizeText(p.bytes_written)));
  file_->setText(FromU16(p.current_file));
  const auto ms = static_cast<uint64_t>(clock_.elapsed());
  elapsed_->setText(QString::fromStdString(app::CSaveProgressView::ClockText(ms / 1000)));
  const std::string left = view.RemainingText(ms, p.bytes_written);
  // Only the exact "Calculating..." text is swapped for the translated label; any estimate passes
  // through unchanged.
  left_->setText(left == "Calculating..." ? Tr(kTxtCalculating) : QString::fromStdString(left));
  // The main window's title carries the percentage, e.g. "42% - " followed by the saved title.
  frame_->setWindowTitle(QStringLiteral("%1% - %2").arg(view.Percent(p.bytes_written)).arg(main_title_));
}

QString CRecoveringDlg::FileNameText() const { return file_->text(); }
QString CRecoveringDlg::SavedText() const { return saved_->text(); }

void CRecoveringDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Left empty so no reject path closes the dialog; only Run hides it once the save has ended.
void CRecoveringDlg::reject() {}

void CRecoveringDlg::closeEvent(QCloseEvent* event) {
  // Closing the window turns into the Cancel question.
  event->ignore();
  AskCancel();
}

void CRecoveringDlg::changeEvent(QEvent* event) {
  // Minimising the dialog minimises the main window instead.
  if (event->type() == QEvent::WindowStateChange && isMinimized()) {
    setWindowState(windowState() & ~Qt::WindowMinimized);
    hide();
    frame_->showMinimized();
  }
  QDialog::changeEvent(event);
}

CSaveCompleteDlg::CSaveCompleteDlg(QWidget* parent, const SaveRunResult& result) : QDialog(parent) {
  setWindowTitle(Tr(kTxtSavingResult));
  auto* layout = new QVBoxLayout(this);
  const auto lines = SaveResultLines(result);
  // Every line of SaveResultLines except the last is shown; with no lines the loop body never
  // runs.
  for (size_t i = 0; i + 1 < lines.size(); ++i) lines_ << FromU16(lines[i]);
  if (result.counts.files_failed > 0) {
    lines_ << FormatTableText(Tr(kTxtFilesFailed), {QString::number(result.counts.files_failed)});
  }
  if (!result.counts.unfinished_removed.empty()) {
    lines_
        << Tr(kTxtUnfinishedRemoved).arg(QString::fromStdString(result.counts.unfinished_removed));
  }
  for (const QString& l : lines_) {
    auto* label = new QLabel(l, this);
    label->setTextFormat(Qt::PlainText);
    layout->addWidget(label);
  }
  folder_ = QString::fromStdString(result.folder.string());
  const QString saved_in = FromU16(kMsgFilesSavedIn);
  // lines_ keeps the plain folder line, while the label shows it as rich text with both parts
  // escaped, so a path containing < displays literally.
  lines_ << saved_in + folder_;
  auto* link = new QLabel(QStringLiteral("%1<a href=\"#\">%2</a>").arg(saved_in.toHtmlEscaped(), folder_.toHtmlEscaped()),
                          this);
  link->setTextFormat(Qt::RichText);
  layout->addWidget(link);
  auto* row = new QHBoxLayout;
  auto* open = new QPushButton(Tr(kTxtOpenSavedPath), this);
  auto* ok = new QPushButton(Tr(kTxtOk), this);
  ok->setDefault(true);
  row->addWidget(open);
  row->addStretch();
  row->addWidget(ok);
  layout->addLayout(row);
  auto open_folder = [this] { Prompter().OpenFolder(folder_); };
  connect(open, &QPushButton::clicked, this, open_folder);
  connect(link, &QLabel::linkActivated, this, open_folder);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

void RunSaveDialogs(CCardMainFrame* frame, CFileSystemNode* root, IStorageDev* device, const DeviceEntry* entry) {
  CSelectPathDlg dialog(frame, root, device, entry);
  dialog.exec();
  // Called only after the destination dialog and everything it opened have returned.
  frame->CloseIfRequested();
}

}  // namespace cr::ui
