/*
 * Previews one found file. PreviewFile turns the node's record into facts for the checks, which
 * may refuse with a message. Otherwise it creates the shared temporary file and runs the loading
 * dialog, whose FileSaveJob worker writes the node's data into the file while the dialog pumps
 * window events. The callback links the worker and the dialog: the worker adds byte counts under
 * its lock and reads back the cancel flag that the Cancel button, Escape and closing set. When the
 * file was written whole, its size from fstat drives the tabbed preview dialog over the same
 * descriptor, and a guard releases the file on every return.
 */
#include "ui/preview_dialogs.h"

#include <sys/stat.h>

#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QVBoxLayout>
#include <exception>

#include "engine/model/file_properties.h"
#include "support/log.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/preview_viewers.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"
#include "ui/texts.h"
#include "workflow/save/file_writer.h"
#include "workflow/save/save_jobs.h"

namespace cr::ui {

namespace {

// Called only for a refusal other than kPreviewable; a refusal without its own text falls to the
// general "cannot preview" text.
int RefusalText(PreviewRefusal refusal) {
  switch (refusal) {
    case PreviewRefusal::kDirectory: return kTxtPreviewDirectory;
    case PreviewRefusal::kEncrypted: return kTxtPreviewEncrypted;
    case PreviewRefusal::kTooBig: return kTxtPreviewTooBig;
    default: return kTxtPreviewCannot;
  }
}

// Deletes the preview's temporary file however the preview ends.
class ReleaseOnExit {
 public:
  // Keeps a reference, so the holder must outlive the guard; the holder from PreviewTempFile is a
  // function-local static and does.
  explicit ReleaseOnExit(CTempPathNameSignle& holder) : holder_(holder) {}
  ~ReleaseOnExit() { holder_.Release(); }
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;

 private:
  CTempPathNameSignle& holder_;
};

}  // namespace

// Called on the writer's thread while Refresh reads Done on the GUI thread, hence the lock; the
// returned status makes the writer stop once Cancel was pressed.
int32_t CFilePreViewLoadingCallback::BytesWritten(uint64_t bytes) {
  {
    std::lock_guard lock(mutex_);
    done_ += bytes;
  }
  return Status();
}

int32_t CFilePreViewLoadingCallback::BytesUnwritten(int32_t bytes) {
  {
    std::lock_guard lock(mutex_);
    // A zero or negative count takes nothing back, and the subtraction stops at zero: with done_
    // 100 and bytes 300, done_ becomes 0 instead of wrapping.
    const uint64_t back = bytes > 0 ? static_cast<uint64_t>(bytes) : 0;
    done_ -= std::min(done_, back);
  }
  return Status();
}

uint64_t CFilePreViewLoadingCallback::Done() const {
  std::lock_guard lock(mutex_);
  return done_;
}

CPreviewLoadingDlg::CPreviewLoadingDlg(QWidget* parent, CCardMainFrame* frame, IStorageDev* device, CFileNode* node,
                                       int target_fd, uint64_t total)
    : QDialog(parent), frame_(frame), device_(device), node_(node), target_fd_(target_fd), total_(total) {
  setWindowTitle(Tr(kTxtPreviewLoading));
  // Application-modal because Run pumps every event, so other windows cannot be used while the
  // worker writes.
  setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  layout->addWidget(bar_);
  size_ = new QLabel(QString::fromStdString(FormatTransferSize(total_)), this);
  layout->addWidget(size_);
  cancel_ = new QPushButton(Tr(kTxtCancel), this);
  // Not auto-default, so Enter does not press Cancel while the dialog has focus.
  cancel_->setAutoDefault(false);
  auto* row = new QHBoxLayout;
  row->addStretch();
  row->addWidget(cancel_);
  layout->addLayout(row);
  // Only sets the flag; the dialog stays up until the worker sees it at its next report and Run's
  // loop ends.
  connect(cancel_, &QPushButton::clicked, this, [this] { callback_.Cancel(); });
  resize(360, sizeHint().height());
}

QString CPreviewLoadingDlg::SizeText() const { return size_->text(); }

void CPreviewLoadingDlg::Refresh() {
  const uint64_t done = callback_.Done();
  // An empty file counts as 100 percent, and done is capped at total: done 300 of total 200 gives
  // 100, done 50 of 200 gives 25.
  const int percent = total_ == 0 ? 100 : static_cast<int>(std::min<uint64_t>(done, total_) * 100 / total_);
  bar_->setValue(percent);
  size_->setText(QString::fromStdString(FormatTransferSize(total_)));
}

int CPreviewLoadingDlg::Run() {
  // Only with a frame: the guard hands this dialog to the frame as its running run and lives until
  // Run returns.
  std::unique_ptr<RunningGuard> running;
  if (frame_ != nullptr) running = std::make_unique<RunningGuard>(frame_, this);
  show();
  // Started after show so the dialog is on screen before the first byte is written.
  FileSaveJob job(&callback_, device_, node_, target_fd_);
  job.Start();
  QElapsedTimer since_refresh;
  since_refresh.start();
  while (!job.IsDone()) {
    // Events are pumped for at most 20 ms at a time so Cancel and window closes are handled; the
    // 10 ms sleep below keeps the loop from spinning and is skipped once the job has ended.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (since_refresh.elapsed() >= kRefreshMs) {
      Refresh();
      since_refresh.restart();
    }
    if (!job.IsDone()) QThread::msleep(10);
  }
  // Reached only after IsDone, so Wait collects the result of a worker that has already ended.
  job_result_ = job.Wait();
  hide();
  // A Cancel pressed after the writer finished still rejects, so a cancelled preview is never
  // shown.
  if (job_result_ == kSaveDone && !callback_.Cancelled()) {
    bar_->setValue(100);
    setResult(QDialog::Accepted);
    return QDialog::Accepted;
  }
  // Only a failure is reported; a stop by Cancel ends silently.
  if (job_result_ == kSaveFailed) Ask(parentWidget(), Tr(kTxtPreviewCannot), PromptIcon::kInformation);
  setResult(QDialog::Rejected);
  return QDialog::Rejected;
}

// The main window's close question is answered without asking: the loading is cancelled and true
// lets the close go on.
bool CPreviewLoadingDlg::AskCancel() {
  callback_.Cancel();
  return true;
}

// Escape only cancels; Run hides the dialog once the worker has ended.
void CPreviewLoadingDlg::reject() { callback_.Cancel(); }

void CPreviewLoadingDlg::closeEvent(QCloseEvent* event) {
  // The close is ignored so the dialog stays until the worker writing to its descriptor has ended.
  callback_.Cancel();
  event->ignore();
}

// All three tabs read the same descriptor, which the caller keeps open while the dialog lives.
DRFilePreviewDlg::DRFilePreviewDlg(QWidget* parent, int fd, uint64_t size, const QString& name) : QDialog(parent) {
  setWindowTitle(Tr(kTxtPreviewCaption) + name);
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  text_ = new DRTextViewer(tabs_, fd, size);
  hex_ = new DRHexViewer(tabs_, fd, size);
  picture_ = new CImageWindow(tabs_, fd);
  tabs_->addTab(text_, Tr(kTxtPreviewTabText));
  tabs_->addTab(hex_, Tr(kTxtPreviewTabHex));
  tabs_->addTab(picture_, Tr(kTxtPreviewTabPicture));
  // A picture opens on its tab, anything else as text.
  tabs_->setCurrentWidget(picture_->HasImage() ? static_cast<QWidget*>(picture_) : static_cast<QWidget*>(text_));
  layout->addWidget(tabs_);
  resize(720, 540);
}

// A null node or a node without a record gives default facts with has_record false; the checks
// decide what that means.
PreviewFacts PreviewFactsOf(const CFileNode* node) {
  PreviewFacts facts;
  const IFileProperties* record = node != nullptr ? node->GetRecord() : nullptr;
  if (record == nullptr) return facts;
  facts.has_record = true;
  facts.size = record->GetSize();
  facts.attributes = record->GetAttributes();
  facts.valid_fields = record->GetValidFields();
  return facts;
}

CTempPathNameSignle& PreviewTempFile() {
  // One holder, built on first use, serves every preview.
  static CTempPathNameSignle holder;
  return holder;
}

PreviewOutcome PreviewFile(QWidget* parent, CCardMainFrame* frame, IStorageDev* device, CFileNode* node) {
  const PreviewFacts facts = PreviewFactsOf(node);
  const PreviewRefusal refusal = CheckPreview(facts);
  if (refusal != PreviewRefusal::kPreviewable) {
    Ask(parent, Tr(RefusalText(refusal)), PromptIcon::kInformation);
    return PreviewOutcome::kRefused;
  }
  CTempPathNameSignle& holder = PreviewTempFile();
  // Declared before the try so the file is released also when Create, the dialogs or the viewers
  // throw.
  ReleaseOnExit release(holder);
  try {
    const int fd = holder.Create();
    if (fd < 0) {
      Ask(parent, Tr(kTxtPreviewFail), PromptIcon::kInformation);
      return PreviewOutcome::kFailed;
    }
    int loaded = QDialog::Rejected;
    std::optional<SaveResult> job = kSaveDone;
    {
      // Scoped so the loading dialog, and its guard on the frame, is gone before the preview
      // dialog opens.
      CPreviewLoadingDlg loading(parent, frame, device, node, fd, facts.size);
      loaded = loading.Run();
      job = loading.JobResult();
    }
    // Not accepted: the writer failed or stopped, or Cancel came from the dialog or from the main
    // window's close.
    if (loaded != QDialog::Accepted) {
      if (frame != nullptr) {
        // A close of the main window cancelled the loading: it closes once
        // the caller has returned (and the temporary file is gone).
        QMetaObject::invokeMethod(frame, [frame] { frame->CloseIfRequested(); }, Qt::QueuedConnection);
      }
      // Only a writer failure counts as kFailed; kSaveStopped ends as kCancelled.
      return job == kSaveFailed ? PreviewOutcome::kFailed : PreviewOutcome::kCancelled;
    }
    struct stat st {};
    // The viewers get the size actually written, read back from the descriptor, not the record's
    // size.
    if (::fstat(fd, &st) != 0) {
      Ask(parent, Tr(kTxtPreviewFail), PromptIcon::kInformation);
      return PreviewOutcome::kFailed;
    }
    const std::u16string_view name = node->GetRecord()->GetNameView();
    DRFilePreviewDlg preview(parent, fd, static_cast<uint64_t>(st.st_size), DisplayName(name));
    // Blocks until the preview is closed; the temporary file stays until this function returns.
    preview.exec();
    return PreviewOutcome::kShown;
  } catch (const std::exception& e) {
    // A standard exception from the temporary file, the dialogs or the viewers is logged and shown
    // as a failure.
    LogLevel2("preview failed: %s", e.what());
    Ask(parent, Tr(kTxtPreviewFail), PromptIcon::kInformation);
    return PreviewOutcome::kFailed;
  }
}

}  // namespace cr::ui
