/*
 * Recovers a single file row under a user-chosen name. RecoverOneFile asks the prompter for a save
 * name and checks the target with CheckSingleFileTarget. It then runs CRecoverFileDlg, which
 * drives a FileSaveJob on its worker while pumping events and refreshing a bar every 250 ms.
 * Finally it turns the SaveResult into an ending through EndSingleFileSave. The dialog and the job
 * share one CSaveProgressCallback: the job writes progress into it, and the dialog reads snapshots
 * and requests stops through it.
 */
#include "ui/recover_file.h"

#include <QCloseEvent>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstring>

#include "engine/model/file_properties.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"
#include "ui/texts.h"
#include "workflow/app/save_progress_view.h"
#include "workflow/save/destination.h"
#include "workflow/save/file_writer.h"
#include "workflow/save/save_jobs.h"

namespace cr::ui {

namespace {

// The file's name as a name in the save dialog: one path component.
QString SaveName(const IFileProperties* record) {
  // Slashes become underscores so the name cannot point into a subfolder. Empty, "." and ".."
  // become "file".
  QString name = DisplayName(record->GetNameView());
  name.replace(QLatin1Char('/'), QLatin1Char('_'));
  if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) name = QStringLiteral("file");
  return name;
}

// Where the save dialog opens: the folder chosen last, else the home folder.
QString& LastFolder() {
  // Lives for the whole process and is updated after every accepted save name.
  static QString folder;
  return folder;
}

PromptIcon IconOf(SingleFileCheck check) {
  // A file too large for FAT is shown without an icon; every other refused check gets a warning.
  return check == SingleFileCheck::kFileTooLargeForFat ? PromptIcon::kNone : PromptIcon::kWarning;
}

}  // namespace

QString SaveFilterFor(const QString& name) {
  const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
  const QString all = Tr(kTxtAllFilesFilter);
  // No dot, or a dot as the last character, leaves only the all-files filter.
  if (dot < 0 || dot + 1 >= name.size()) return all;
  const QString ext = name.mid(dot + 1);
  FileTypeCache types;
  QString type = types.TypeName(name, false);
  // For "photo.jpg" with no known type name, the fallback text is formatted with "JPG", giving
  // "<fallback> (*.jpg);;<all files>".
  if (type.isEmpty()) type = FormatTableText(Tr(kTxtTypeFileFallback), {ext.toUpper()});
  return QStringLiteral("%1 (*.%2);;%3").arg(type, ext, all);
}

CRecoverFileDlg::CRecoverFileDlg(CCardMainFrame* frame, IStorageDev* device, CFileNode* node,
                                 std::filesystem::path target)
    : QDialog(frame), frame_(frame), device_(device), node_(node), target_(std::move(target)) {
  // Without a node or record, size_ stays 0 for the progress view.
  if (IFileProperties* r = node_ != nullptr ? node_->GetRecord() : nullptr) size_ = r->GetSize();
  setWindowTitle(Tr(kTxtRecovering));
  setWindowModality(Qt::WindowModal);
  auto* layout = new QVBoxLayout(this);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  layout->addWidget(bar_);
  auto* row = new QHBoxLayout;
  row->addWidget(new QLabel(Tr(kTxtRemainingTime), this));
  left_ = new QLabel(Tr(kTxtCalculating), this);
  row->addWidget(left_, 1);
  abort_ = new QPushButton(Tr(kTxtAbort), this);
  // Keeps Return from pressing Abort.
  abort_->setAutoDefault(false);
  row->addWidget(abort_);
  layout->addLayout(row);
  connect(abort_, &QPushButton::clicked, this, [this] { AskCancel(); });
  connect(&timer_, &QTimer::timeout, this, [this] { Refresh(); });
  resize(380, sizeHint().height());
}

SaveResult CRecoverFileDlg::Run() {
  // While the guard lives, the frame treats this dialog as the running work, so closing the main
  // window calls AskCancel here.
  RunningGuard running(frame_, this);
  // The clock starts before the job so RemainingText measures from the start of the write.
  clock_.start();
  timer_.start(250);
  show();
  FileSaveJob job(&callback_, device_, node_, target_);
  job.Start();
  while (!job.IsDone()) PumpEvents();
  const SaveResult result = job.Wait();
  timer_.stop();
  // One last refresh shows the final snapshot after the timer has stopped.
  Refresh();
  // A finished save shows 100 whatever the last snapshot computed.
  if (result == kSaveDone) bar_->setValue(100);
  if (result == kSaveFailed) Ask(this, Tr(kTxtRecoverFileFailed), PromptIcon::kWarning);
  hide();
  return result;
}

bool CRecoverFileDlg::AskCancel() {
  // Only the first call requests the stop and changes the caption and button; later calls just
  // return true.
  if (!callback_.IsStopRequested()) {
    callback_.RequestStop();
    setWindowTitle(Tr(kTxtAborting));
    abort_->setEnabled(false);
  }
  return true;
}

int CRecoverFileDlg::Percent() const {
  return app::CSaveProgressView(size_).Percent(callback_.Snapshot().bytes_written);
}

QString CRecoverFileDlg::RemainingText() const { return left_->text(); }

void CRecoverFileDlg::Refresh() {
  const SaveProgress p = callback_.Snapshot();
  const app::CSaveProgressView view(size_);
  bar_->setValue(view.Percent(p.bytes_written));
  const std::string left = view.RemainingText(static_cast<uint64_t>(clock_.elapsed()), p.bytes_written);
  // The view's English placeholder is swapped for the translated one; any other text is shown as
  // given.
  left_->setText(left == "Calculating..." ? Tr(kTxtCalculating) : QString::fromStdString(left));
}

void CRecoverFileDlg::keyPressEvent(QKeyEvent* event) {
  // Return and Escape neither close the dialog nor abort.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Empty, so the dialog's reject path does not close it while the writer runs.
void CRecoverFileDlg::reject() {}

void CRecoverFileDlg::closeEvent(QCloseEvent* event) {
  // The window stays open; closing only asks the writer to stop.
  event->ignore();
  AskCancel();
}

bool RecoverOneFile(CCardMainFrame* frame, QWidget* parent, CFileNode* node, IStorageDev* device,
                    const DeviceEntry* entry) {
  IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  // Null records and folders return false before any dialog appears.
  if (record == nullptr || record->IsFolder()) return false;
  const QString name = SaveName(record);
  const QString folder = LastFolder().isEmpty() ? QDir::homePath() : LastFolder();
  const QString chosen =
      Prompter().SaveFileName(parent, Tr(kTxtRecoverFileCaption), QDir(folder).filePath(name), SaveFilterFor(name));
  if (chosen.isEmpty()) return false;
  // The folder is remembered even if the check below then refuses the target.
  LastFolder() = QFileInfo(chosen).absolutePath();

  // A null frame means card mode. The question callback shows Yes/No with No as default and
  // answers true only for Yes.
  const SingleFileCheckResult check =
      CheckSingleFileTarget(node, SaveSourceOf(device, frame ? frame->Modes().Mode() : RecoveryMode::kCard, entry),
                            chosen.toStdString(), [parent](std::u16string_view question) {
        return Ask(parent, FromU16(std::u16string(question)), PromptIcon::kWarning, PromptButtons::kYesNo,
                   kAnswerNo) == kAnswerYes;
      });
  if (!check.ok()) {
    // For kOnSourceRefused no further message is shown; every other refusal shows its own text.
    if (check.check != SingleFileCheck::kOnSourceRefused) Ask(parent, FromU16(check.message), IconOf(check.check));
    return false;
  }
  SaveResult result = kSaveFailed;
  {
    CRecoverFileDlg dialog(frame, device, node, check.target);
    result = dialog.Run();
  }
  const SingleFileEnd end = EndSingleFileSave(result, check.target);
  bool recovered = false;
  switch (end.ending) {
    case SingleFileEnding::kCompleted:
      Ask(parent, Tr(kTxtRecoverCompleted), PromptIcon::kInformation);
      recovered = true;
      break;
    case SingleFileEnding::kStopped:
    // Nothing more is shown: a failure was already reported by Run.
    case SingleFileEnding::kFailed:
      break;
    case SingleFileEnding::kDeleteFailed:
      // Reports the kept target path with the system error text for end.error.
      Ask(parent,
          FormatTableText(Tr(kTxtUnfinishedKept), {QString::fromStdString(check.target.string())}) +
              QStringLiteral(" (%1)").arg(QString::fromLocal8Bit(std::strerror(end.error))),
          PromptIcon::kWarning);
      break;
  }
  frame->CloseIfRequested();
  return recovered;
}

}  // namespace cr::ui
