/*
 * Builds the main window: a toolbar mode selector above a QStackedWidget whose pages a mode
 * controller keeps in a vector from bottom (the device page) to top. Flows push pages; Back, Home
 * and ReplaceBottom remove them, hiding each page and deleting it later so the button handler that
 * asked for it can finish. Mode and language changes go through CCardMainFrame, which asks before
 * throwing results away and rebuilds the device page in a new language. Closing is refused while a
 * run is active (its cancel question decides, and close_requested_ records the wish), and is asked
 * about while the top page holds results.
 */
#include "ui/main_frame.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QToolBar>

#include "ui/device_page.h"
#include "ui/language.h"
#include "ui/prompter.h"
#include "ui/pump.h"
#include "ui/texts.h"
#include "workflow/app/recovery_modes.h"

namespace cr::ui {

// Draws the card at 16, 32 and 64 pixels; every coordinate is a fraction of the size, so the three
// pixmaps match. Example at 32: the first contact starts at x 8.32 and is 2.56 px wide.
QIcon ApplicationIcon() {
  QIcon icon;
  for (int size : {16, 32, 64}) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // A memory card with a cut corner and its contacts.
    QPolygonF card({{s * 0.18, s * 0.06}, {s * 0.68, s * 0.06}, {s * 0.86, s * 0.24},
                    {s * 0.86, s * 0.94}, {s * 0.18, s * 0.94}});
    p.setBrush(QColor(30, 90, 170));
    // Pen width s/32 gives a half-pixel outline at 16, one pixel at 32 and two at 64.
    p.setPen(QPen(QColor(20, 50, 110), s / 32));
    p.drawPolygon(card);
    p.setBrush(QColor(240, 200, 60));
    p.setPen(Qt::NoPen);
    // Four contacts, 0.13 of the size apart, starting at x 0.26 through 0.65.
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(s * (0.26 + i * 0.13), s * 0.12, s * 0.08, s * 0.2));
    p.setBrush(QColor(80, 200, 90));
    p.drawEllipse(QPointF(s * 0.52, s * 0.64), s * 0.18, s * 0.18);
    icon.addPixmap(pixmap);
  }
  return icon;
}

QString ModeIconName(RecoveryMode mode) {
  switch (mode) {
    case RecoveryMode::kDeleted: return QStringLiteral("user-trash");
    case RecoveryMode::kComplete: return QStringLiteral("drive-harddisk");
    case RecoveryMode::kLostPartition: return QStringLiteral("edit-find");
    case RecoveryMode::kCard: return QStringLiteral("camera-photo");
  }
  // Reached only for a value outside the enum's named cases.
  return QStringLiteral("phone");
}

CDRRecModeController::~CDRRecModeController() {
  // Pages that already left go first, then the stack, top first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  while (!pages_.empty()) {
    CPage* page = pages_.back();
    pages_.pop_back();
    // Each remaining page leaves the stack before it is deleted, top first.
    stack_->removeWidget(page);
    delete page;
  }
}

QString CDRRecModeController::GetModeIcon() const { return ModeIconName(mode_); }

QString CDRRecModeController::GetModeTitle() const {
  switch (mode_) {
    case RecoveryMode::kDeleted: return Tr(kTxtDeletedRecovery);
    case RecoveryMode::kComplete: return Tr(kTxtCompleteRecovery);
    // 210 is the same table entry the lost-partition page names kTxtLostPartitionRecovery.
    case RecoveryMode::kLostPartition: return Tr(210);
    case RecoveryMode::kCard: return Tr(kTxtDigitalMediaRecovery);
  }
  return Tr(378);
}

void CDRRecModeController::SetMode(RecoveryMode mode) {
  mode_ = mode;
  app::EnterMode(mode);
}

void CDRRecModeController::PushPage(CPage* page) {
  // The controller owns every pushed page (its destructor deletes them); the previous top is
  // hidden, not destroyed.
  if (!pages_.empty()) pages_.back()->hide();
  stack_->addWidget(page);
  pages_.push_back(page);
  stack_->setCurrentWidget(page);
  page->show();
}

void CDRRecModeController::Destroy(CPage* page) {
  // Back, Home and a language change come from a button of a page: the page
  // goes once that button's click has been served.
  stack_->removeWidget(page);
  page->hide();
  // Deferred deletion: deleting the page inside its own button's clicked handler would free the
  // object still emitting the signal.
  page->deleteLater();
}

void CDRRecModeController::Back() {
  if (pages_.empty()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  CPage* top = pages_.back();
  pages_.pop_back();
  // The page below is shown before the old top is destroyed; Back with no pages does nothing.
  if (!pages_.empty()) {
    stack_->setCurrentWidget(pages_.back());
    pages_.back()->show();
  }
  Destroy(top);
  QApplication::restoreOverrideCursor();
}

void CDRRecModeController::Home() {
  if (pages_.empty()) return;
  // The bottom page is shown first, then every page above it is destroyed, top first.
  stack_->setCurrentWidget(pages_.front());
  pages_.front()->show();
  QApplication::setOverrideCursor(Qt::WaitCursor);
  while (pages_.size() > 1) {
    CPage* top = pages_.back();
    pages_.pop_back();
    Destroy(top);
  }
  QApplication::restoreOverrideCursor();
}

void CDRRecModeController::ReplaceBottom(CPage* page) {
  CPage* old = pages_.empty() ? nullptr : pages_.front();
  // The new page enters the stack at index 0, under all others.
  stack_->insertWidget(0, page);
  if (old == nullptr) {
    pages_.push_back(page);
  } else {
    pages_.front() = page;
  }
  // The top keeps the screen; that is the new page only when it is the sole page.
  stack_->setCurrentWidget(pages_.back());
  if (old) Destroy(old);
}

QString CardRecModeController::GetModeIcon() const {
  // This edition's own mode has its own picture.
  return mode_ == RecoveryMode::kCard ? QStringLiteral("media-flash") : ModeIconName(mode_);
}
// This controller shows the application title whatever the mode.
QString CardRecModeController::GetModeTitle() const { return Tr(kTxtAppTitle); }

void CardRecModeController::SetMode(RecoveryMode mode) {
  const int32_t number = RecoveryModeNumber(mode);
  // A mode whose number lies outside the range from kDeleted to kCard is refused: mode_ stays and
  // EnterMode is not called.
  if (number < RecoveryModeNumber(RecoveryMode::kDeleted) || number > RecoveryModeNumber(RecoveryMode::kCard)) return;
  mode_ = mode;
  app::EnterMode(mode);
}

CCardMainFrame::CCardMainFrame() {
  setWindowTitle(Tr(kTxtAppTitle));
  setWindowIcon(ApplicationIcon());
  resize(800, 600);
  setMinimumSize(610, 480);
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);
  modes_ = new CardRecModeController(stack_);

  // The mode selector: this edition's digital-media scan first, then the
  // shared deleted-files and complete modes.
  auto* bar = addToolBar(Tr(kTxtMode));
  bar->setMovable(false);
  bar->addWidget(new QLabel(Tr(kTxtMode) + QLatin1Char(' '), bar));
  mode_box_ = new QComboBox(bar);
  // The combo order is card, deleted, complete, lost partition; ChangeLanguage re-titles items 0
  // to 3 in this same order.
  const RecoveryMode modes[] = {RecoveryMode::kCard, RecoveryMode::kDeleted, RecoveryMode::kComplete,
                               RecoveryMode::kLostPartition};
  const int titles[] = {kTxtDigitalMediaRecovery, kTxtDeletedRecovery, kTxtCompleteRecovery,
                        210 /* "Lost Partition Recovery" */};
  for (int i = 0; i < 4; ++i) {
    const QString icon = modes[i] == RecoveryMode::kCard ? QStringLiteral("media-flash") : ModeIconName(modes[i]);
    // Each item carries its mode's number, which ChangeMode and show_current look up.
    mode_box_->addItem(QIcon::fromTheme(icon), Tr(titles[i]), RecoveryModeNumber(modes[i]));
  }
  bar->addWidget(mode_box_);
  // activated fires only for user choices, so setCurrentIndex in show_current does not re-enter
  // ChangeMode.
  connect(mode_box_, &QComboBox::activated, this, [this](int index) {
    ChangeMode(static_cast<RecoveryMode>(mode_box_->itemData(index).toInt()));
  });

  modes_->SetMode(RecoveryMode::kCard);
  // This is the bottom page that DevicePage reads; false is the ShowsLocalDrives setting that
  // ChangeLanguage carries over.
  modes_->PushPage(new CCardPartiPage(this, false));
}

CCardMainFrame::~CCardMainFrame() {
  // Pages first, top first, while the window still exists.
  delete modes_;
  modes_ = nullptr;
}

CCardPartiPage* CCardMainFrame::DevicePage() const {
  // Treats the bottom page as the device page; null when there are no pages.
  return modes_->PageCount() ? static_cast<CCardPartiPage*>(modes_->Page(0)) : nullptr;
}

void CCardMainFrame::ChangeMode(RecoveryMode mode) {
  const auto show_current = [this] {
    // Brings the combo back to the controller's actual mode, which may differ from the item the
    // user just picked.
    const int index = mode_box_->findData(RecoveryModeNumber(modes_->Mode()));
    if (index >= 0) mode_box_->setCurrentIndex(index);
  };
  // Picking the mode already active changes nothing.
  if (mode == modes_->Mode()) return;
  // Going back to the device page throws the results away: the question the
  // page's own Home asks; No keeps the page and the mode.
  if (CPage* top = modes_->Top(); top != nullptr && top->HoldsResults()) {
    const int text = top->PageKind() == CPage::kFoundPartitionsPage ? kTxtLeaveFoundPartitions
                                                                    : kTxtLeaveResults;
    if (Ask(this, Tr(text), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerNo) !=
        kAnswerYes) {
      // On No the pages stay, and the combo returns to the mode still active.
      show_current();
      return;
    }
  }
  modes_->Home();
  if (modes_->PageCount() <= 1) modes_->SetMode(mode);  // else a page refused to go
  show_current();
}

bool CCardMainFrame::ChangeLanguage(int selector) {
  // A failed load stores nothing and leaves pages and texts as they were.
  if (!ApplyLanguage(selector)) return false;
  StoreLanguageSelector(selector);
  CCardPartiPage* old = DevicePage();
  // The device page is rebuilt in the new language, with the same local-drives setting and the old
  // page's images moved over.
  auto* page = new CCardPartiPage(this, old ? old->ShowsLocalDrives() : false);
  if (old) page->AdoptImages(old->TakeImages());
  // Only the bottom page is replaced; pages above it stay as they were built.
  modes_->ReplaceBottom(page);
  setWindowTitle(Tr(kTxtAppTitle));
  // The mode selector's texts follow the language too.
  mode_box_->setItemText(0, Tr(kTxtDigitalMediaRecovery));
  mode_box_->setItemText(1, Tr(kTxtDeletedRecovery));
  mode_box_->setItemText(2, Tr(kTxtCompleteRecovery));
  mode_box_->setItemText(3, Tr(210));
  return true;
}

bool CCardMainFrame::TakeCloseRequest() {
  // Reads and clears the flag, so each close request is acted on once.
  const bool requested = close_requested_;
  close_requested_ = false;
  return requested;
}

void CCardMainFrame::CloseIfRequested() {
  if (TakeCloseRequest()) close();
}

void CCardMainFrame::closeEvent(QCloseEvent* event) {
  // With a run in progress the close becomes the run's question, and only a yes records
  // close_requested_ for the flow to act on later.
  if (running_ != nullptr) {
    // Never end with a worker running: the run's own Cancel question; the
    // window closes once the worker has stopped.
    event->ignore();
    if (running_->AskCancel()) close_requested_ = true;
    return;
  }
  // modes_ is null once the destructor has run.
  CPage* top = modes_ ? modes_->Top() : nullptr;
  if (top != nullptr && top->HoldsResults()) {
    // A top page holding results asks first; No keeps the window open.
    const int text = top->PageKind() == CPage::kFoundPartitionsPage ? kTxtLeaveFoundPartitions : kTxtLeaveResults;
    if (Ask(this, Tr(text), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerNo) != kAnswerYes) {
      event->ignore();
      return;
    }
  }
  event->accept();
}

}  // namespace cr::ui
