/*
 * Shows the scan's progress and lets the user stop it. The scanning side reports through SetRange,
 * SetProgress, SetStatistics and IsCancelled, which update a CScanProgress under mutex_. Two GUI
 * timers read it back: one ticks the clock each second, the other repaints at the throttle
 * interval. AskCancel holds the gate, so the scanning side waits in IsCancelled while the stop
 * question is open. StoppedPercent turns the last reported position into the percentage at which a
 * cancelled scan ended.
 */
#include "ui/scan_dialog.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/prompter.h"
#include "ui/texts.h"

namespace cr::ui {

namespace {

// Counter index -> its label; 1, 2, 4 and 5 are the FAT and NTFS details.
struct CounterSpec {
  // Slot in counter_names_, counters_ and the SearchStatistics that Refresh reads.
  int index;
  int text;
  // Detail counters are the ones the Show/Hide button toggles.
  bool detail;
};
constexpr CounterSpec kCounters[] = {
    {1, kTxtFatBoot, true},          {2, kTxtFatFolders, true},        {4, kTxtNtfsBoot, true},
    {5, kTxtNtfsFileRecords, true},  {6, kTxtFilesIdentified, false}, {7, kTxtTotalFilesFound, false},
};

}  // namespace

CIntelligentSearchingDialog::CIntelligentSearchingDialog(QWidget* main_window)
    : QDialog(main_window), main_(main_window) {
  setWindowTitle(Tr(kTxtFullScan));
  setWindowModality(Qt::WindowModal);
  // With no close button, and with closeEvent, keyPressEvent and reject overridden below, the user
  // can end the scan only through the stop question.
  setWindowFlag(Qt::WindowCloseButtonHint, false);
  if (main_) main_title_ = main_->windowTitle();

  auto* layout = new QVBoxLayout(this);
  bar_ = new QProgressBar(this);
  bar_->setRange(0, 0);  // indeterminate until the range is known
  layout->addWidget(bar_);

  auto* grid = new QGridLayout;
  int row = 0;
  for (const auto& c : kCounters) {
    counter_names_[c.index] = new QLabel(Tr(c.text), this);
    counters_[c.index] = new QLabel(QStringLiteral("0"), this);
    grid->addWidget(counter_names_[c.index], row, 0);
    grid->addWidget(counters_[c.index], row, 1);
    ++row;
  }
  grid->addWidget(new QLabel(Tr(kTxtElapsed), this), row, 0);
  elapsed_ = new QLabel(QStringLiteral("00:00:00"), this);
  grid->addWidget(elapsed_, row++, 1);
  grid->addWidget(new QLabel(Tr(kTxtTimeLeft), this), row, 0);
  left_ = new QLabel(Tr(kTxtCalculating), this);
  grid->addWidget(left_, row++, 1);
  layout->addLayout(grid);

  auto* buttons = new QHBoxLayout;
  details_ = new QPushButton(Tr(kTxtShowHideDetails), this);
  cancel_ = new QPushButton(Tr(kTxtCancel), this);
  details_->setAutoDefault(false);
  cancel_->setAutoDefault(false);
  buttons->addWidget(details_);
  buttons->addStretch();
  buttons->addWidget(cancel_);
  layout->addLayout(buttons);

  // The FAT and NTFS counters start hidden.
  for (const auto& c : kCounters) {
    if (!c.detail) continue;
    counter_names_[c.index]->setVisible(false);
    counters_[c.index]->setVisible(false);
  }
  connect(details_, &QPushButton::clicked, this, [this] {
    // DetailsVisible reads counter 1, a detail counter, so its state stands for the whole group.
    const bool show = !DetailsVisible();
    for (const auto& c : kCounters) {
      if (!c.detail) continue;
      counter_names_[c.index]->setVisible(show);
      counters_[c.index]->setVisible(show);
    }
    adjustSize();
  });
  connect(cancel_, &QPushButton::clicked, this, [this] { AskCancel(); });

  connect(&tick_, &QTimer::timeout, this, [this] {
    {
      std::lock_guard lock(mutex_);
      // Tick runs under the lock because the reporting calls write the same CScanProgress.
      progress_.Tick();
    }
    Refresh();
  });
  connect(&paint_, &QTimer::timeout, this, [this] { Refresh(); });
  tick_.start(1000);
  // Repaints between the once-a-second ticks, so the bar and counters move smoothly.
  paint_.start(static_cast<int>(CScanProgress::kThrottleMs));
  resize(360, sizeHint().height());
}

CIntelligentSearchingDialog::~CIntelligentSearchingDialog() {
  if (main_) {
    // Refresh overwrote the title with the percentage; the saved title is put back.
    main_->setWindowTitle(main_title_);
    main_->activateWindow();
  }
}

void CIntelligentSearchingDialog::SetProgress(uint64_t position) {
  std::lock_guard lock(mutex_);
  // The raw position is kept apart from progress_ for StoppedPercent.
  position_ = position;
  progress_.SetProgress(position);
}

void CIntelligentSearchingDialog::SetRange(uint64_t first, uint64_t last) {
  std::lock_guard lock(mutex_);
  first_ = first;
  last_ = last;
  // A new range restarts the position at its first value.
  position_ = first;
  progress_.SetRange(first, last);
}

bool CIntelligentSearchingDialog::IsCancelled() {
  // The worker asks before every block: it waits here while the question is
  // open.
  gate_.Pass();
  return progress_.IsCancelled();
}

void CIntelligentSearchingDialog::GetStatistics(SearchStatistics* out) {
  std::lock_guard lock(mutex_);
  progress_.GetStatistics(out);
}

void CIntelligentSearchingDialog::SetStatistics(const SearchStatistics* in) {
  std::lock_guard lock(mutex_);
  progress_.SetStatistics(*in);
}

bool CIntelligentSearchingDialog::AskCancel() {
  // Answers true without asking when the scan is already cancelled.
  if (progress_.IsCancelled()) return true;
  // While the hold lives, the scanning side waits in IsCancelled, so the scan makes no progress
  // under the question.
  RunGate::Hold hold(gate_);
  if (Ask(this, Tr(kTxtStopSearching), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerYes, Tr(kTxtSearching)) !=
      kAnswerYes) {
    return false;
  }
  progress_.Cancel();
  cancel_->setEnabled(false);
  setWindowTitle(Tr(kTxtCancelling));
  return true;
}

int CIntelligentSearchingDialog::StoppedPercent() const {
  // -1 means not cancelled, as ShowResults expects for a scan that ran to its end.
  if (!progress_.IsCancelled()) return -1;
  // The last position the worker reported, not the bar's (which is
  // repainted a few times a second only).
  std::lock_guard lock(mutex_);
  // An empty or reversed range gives 0 instead of dividing by zero.
  if (last_ <= first_) return 0;
  // Clamps the position into the range. Example: first 1000, last 3000, position 1500 gives done
  // 500, and 500 * 100 / 2000 = 25; a position past 3000 gives 100.
  const uint64_t done = std::min(position_, last_) - std::min(position_, first_);
  return static_cast<int>(done * 100 / (last_ - first_));
}

void CIntelligentSearchingDialog::Refresh() {
  uint64_t range, position;
  int percent;
  SearchStatistics stats;
  std::string elapsed, left;
  {
    // Values are copied under the lock and the widgets are updated after it is released, so the
    // reporting side waits only for the copy.
    std::lock_guard lock(mutex_);
    range = progress_.BarRange();
    position = progress_.BarPosition();
    percent = progress_.Percent();
    stats = progress_.Statistics();
    elapsed = progress_.ElapsedText();
    left = progress_.EstimateText();
  }
  // A zero range leaves the bar busy, as the constructor set it; the position is clamped so it
  // never exceeds the range.
  if (range > 0) {
    bar_->setRange(0, static_cast<int>(range));
    bar_->setValue(static_cast<int>(std::min(position, range)));
  }
  for (const auto& c : kCounters) counters_[c.index]->setText(QString::number(stats[c.index]));
  elapsed_->setText(QString::fromStdString(elapsed));
  left_->setText(left == "Calculating..." ? Tr(kTxtCalculating) : QString::fromStdString(left));
  // The task bar's progress: the main window's title.
  if (main_) main_->setWindowTitle(QStringLiteral("%1% - %2").arg(percent).arg(main_title_));
}

QString CIntelligentSearchingDialog::CounterText(int index) const { return counters_[index]->text(); }
QString CIntelligentSearchingDialog::ElapsedText() const { return elapsed_->text(); }
QString CIntelligentSearchingDialog::EstimateText() const { return left_->text(); }
int CIntelligentSearchingDialog::BarValue() const { return bar_->value(); }
bool CIntelligentSearchingDialog::DetailsVisible() const { return !counters_[1]->isHidden(); }

void CIntelligentSearchingDialog::keyPressEvent(QKeyEvent* event) {
  // Neither Enter nor Escape closes the dialog.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter || event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

// Left empty so no reject path, Escape included, closes the dialog.
void CIntelligentSearchingDialog::reject() {}

void CIntelligentSearchingDialog::closeEvent(QCloseEvent* event) {
  // Closing the window turns into the stop question.
  event->ignore();
  AskCancel();
}

}  // namespace cr::ui
