/*
 * Shows the progress of a directory-tree build running on another thread. The builder's callbacks
 * only write the phase text, total and position under a mutex; a 250 ms timer on the GUI thread
 * copies them in Refresh and paints the label, the bar, a percentage in the main window's title
 * and the elapsed time. Cancel, closing the window and Escape all lead to AskCancel, which holds
 * the RunGate while the question is open, so a builder calling IsAborted waits for the answer. A
 * Yes sets the atomic abort flag, which both callback classes return as kBuildCancelled.
 */
#include "ui/build_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "ui/prompter.h"
#include "ui/texts.h"

namespace cr::ui {

namespace {

// Formats milliseconds as HH:MM:SS, e.g. 3725000 ms gives s=3725, so 01:02:05. A width of 2 is
// only a minimum, so 100 hours prints as 100.
QString Clock(qint64 ms) {
  const qint64 s = ms / 1000;
  return QStringLiteral("%1:%2:%3")
      .arg(s / 3600, 2, 10, QLatin1Char('0'))
      .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(s % 60, 2, 10, QLatin1Char('0'));
}

}  // namespace

CBuildDirectoryDlg::CBuildDirectoryDlg(QWidget* main_window) : QDialog(main_window), main_(main_window) {
  setWindowTitle(Tr(kTxtBuildingTree));
  setWindowModality(Qt::WindowModal);
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  // Kept so that Refresh can put the percentage in front of it and the destructor can restore it.
  if (main_) main_title_ = main_->windowTitle();
  auto* layout = new QVBoxLayout(this);
  phase_label_ = new QLabel(this);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 100);
  bar_->setValue(0);
  elapsed_ = new QLabel(QStringLiteral("00:00:00"), this);
  cancel_ = new QPushButton(Tr(kTxtCancel), this);
  // With keyPressEvent swallowing Enter, this keeps Enter from pressing Cancel.
  cancel_->setAutoDefault(false);
  layout->addWidget(phase_label_);
  layout->addWidget(bar_);
  auto* row = new QHBoxLayout;
  row->addWidget(elapsed_);
  row->addStretch();
  row->addWidget(cancel_);
  layout->addLayout(row);
  connect(cancel_, &QPushButton::clicked, this, [this] { AskCancel(); });
  connect(&paint_, &QTimer::timeout, this, [this] { Refresh(); });
  clock_.start();
  paint_.start(250);
  resize(380, sizeHint().height());
}

CBuildDirectoryDlg::~CBuildDirectoryDlg() {
  if (main_) main_->setWindowTitle(main_title_);
}

void CBuildDirectoryDlg::BeginPhase(const QString& text, int64_t total) {
  std::lock_guard lock(mutex_);
  phase_ = text;
  // A negative total becomes 0, and Refresh leaves the bar and title alone while the total is 0.
  total_ = std::max<int64_t>(total, 0);
  position_ = 0;
  // The clock belongs to the GUI thread, so the restart is only flagged here and done by the next
  // Refresh.
  restart_clock_ = true;
}

void CBuildDirectoryDlg::SetPosition(int64_t position) {
  std::lock_guard lock(mutex_);
  // Not clamped; Refresh clamps the position into 0..total when it paints.
  position_ = position;
}

void CBuildDirectoryDlg::Advance(int64_t n) {
  std::lock_guard lock(mutex_);
  position_ += n;
}

void CBuildDirectoryDlg::Fill() {
  std::lock_guard lock(mutex_);
  position_ = total_;
}

bool CBuildDirectoryDlg::AskCancel() {
  // Once aborted, it answers true without asking again.
  if (aborted_.load()) return true;
  RunGate::Hold hold(gate_);
  // Any answer but Yes leaves the build running.
  if (Ask(this, Tr(kTxtAbortBuilding), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerYes) != kAnswerYes) {
    return false;
  }
  aborted_.store(true);
  cancel_->setEnabled(false);
  phase_label_->setText(Tr(kTxtCancelling));
  return true;
}

void CBuildDirectoryDlg::Refresh() {
  QString phase;
  int64_t total, position;
  bool restart;
  {
    // The values are copied under the lock and painted after it is released, so a builder thread
    // is never held up by painting.
    std::lock_guard lock(mutex_);
    phase = phase_;
    total = total_;
    position = position_;
    restart = restart_clock_;
    restart_clock_ = false;
  }
  if (restart) clock_.restart();
  // After an abort the label keeps its cancelling text rather than the phase.
  if (!aborted_.load()) phase_label_->setText(phase);
  if (total > 0) {
    // E.g. position 150 of 600 gives 25; a position of 700 is clamped to 600 and gives 100.
    const int percent = static_cast<int>(std::clamp<int64_t>(position, 0, total) * 100 / total);
    bar_->setValue(percent);
    if (main_) main_->setWindowTitle(QStringLiteral("%1% - %2").arg(percent).arg(main_title_));
  }
  elapsed_->setText(Clock(clock_.elapsed()));
}

QString CBuildDirectoryDlg::PhaseText() const { return phase_label_->text(); }
QString CBuildDirectoryDlg::ElapsedText() const { return elapsed_->text(); }

void CBuildDirectoryDlg::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Empty, so a reject from Escape or any other path never closes the dialog.
void CBuildDirectoryDlg::reject() {}

void CBuildDirectoryDlg::closeEvent(QCloseEvent* event) {
  // Closing is turned into the Cancel question; the dialog itself stays open.
  event->ignore();
  AskCancel();
}

int32_t CDIRBuildCallback::BeginPhase(std::u16string_view text, int32_t total) {
  // Each call forwards to the dialog and then reports through CheckCancel, which waits at the gate
  // while the Cancel question is open.
  dialog_->BeginPhase(FromU16(text), total);
  return CheckCancel();
}

int32_t CDIRBuildCallback::Step(int32_t n) {
  dialog_->Advance(n);
  return CheckCancel();
}

int32_t CDIRBuildCallback::SetPosition(int32_t position) {
  dialog_->SetPosition(position);
  return CheckCancel();
}

int32_t CDIRBuildCallback::EndPhase() {
  dialog_->Fill();
  return CheckCancel();
}

int32_t CDIRBuildCallback::CheckCancel() { return dialog_->IsAborted() ? kBuildCancelled : kBuildContinue; }

std::u16string CDIRBuildCallback::GetText(int32_t id) {
  // Read on the builder's thread; the translation does not change while a
  // build runs (the main window is blocked).
  return ToU16(Tr(id));
}

int32_t CRecoverProgressImpl::BeginPhase(std::u16string_view text, int32_t) {
  // The real total is ignored: Step reports in percent, so the phase always runs to 100.
  dialog_->BeginPhase(FromU16(text), 100);
  return CheckCancel();
}

int32_t CRecoverProgressImpl::Step(int32_t n) {
  const int64_t done = done_ += n;
  // The total is at least 1, so a zero step total cannot divide by zero; e.g. a step total of 40
  // with 10 done gives 25, and anything past 40 stays at 100.
  const int64_t total = std::max<int32_t>(step_total_.load(), 1);
  dialog_->SetPosition(std::min<int64_t>(done * 100 / total, 100));
  return CheckCancel();
}

int32_t CRecoverProgressImpl::SetPosition(int32_t position) {
  // Passed through unscaled, so it is read against the phase total of 100, that is, as a percent.
  dialog_->SetPosition(position);
  return CheckCancel();
}

int32_t CRecoverProgressImpl::EndPhase() {
  dialog_->Fill();
  return CheckCancel();
}

int32_t CRecoverProgressImpl::CheckCancel() { return dialog_->IsAborted() ? kBuildCancelled : kBuildContinue; }

int32_t CRecoverProgressImpl::SetStepTotal(int32_t total) {
  step_total_.store(total);
  // A new step total starts the count over and begins a fresh phase, which also restarts the
  // elapsed clock.
  done_.store(0);
  dialog_->BeginPhase(Tr(kTxtBuildingTree), 100);
  return 0;
}

std::u16string CRecoverProgressImpl::GetText(int32_t id) {
  return ToU16(Tr(id));
}

}  // namespace cr::ui
