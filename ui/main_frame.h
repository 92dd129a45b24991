#pragma once
// The main window ("Card Recovery", 800 x 600): a stack of pages owned by the
// mode controller, the mode selector, and the closing questions.

#include <QMainWindow>
#include <QString>
#include <vector>

#include "workflow/config/recovery_mode.h"

class QComboBox;
class QStackedWidget;

namespace cr::ui {

class ICancellableRun;
class CCardPartiPage;

// What a page of the stack tells the main window.
class CPage : public QWidget {
 public:
  enum Kind { kDevicePage, kFoundPartitionsPage, kFileBrowserPage, kLostPartitionPage };
  CPage(Kind kind, QWidget* parent) : QWidget(parent), kind_(kind) {}
  Kind PageKind() const { return kind_; }
  // True when leaving the page throws results away (its closing question).
  virtual bool HoldsResults() const { return false; }

 private:
  Kind kind_;
};

// The icon-theme name of a mode's picture.
QString ModeIconName(RecoveryMode mode);

// The recovery mode and the page stack. The last page is shown; pages are
// destroyed top first, so every page outlives the pages above it (which read
// what it owns: the device page's disks, the found-partitions page's scan).
class CDRRecModeController {
 public:
  explicit CDRRecModeController(QStackedWidget* stack) : stack_(stack) {}
  // slot 3: pops and destroys every page.
  virtual ~CDRRecModeController();
  // slot 0: the icon-theme name of the current mode's picture.
  virtual QString GetModeIcon() const;
  // slot 1
  virtual QString GetModeTitle() const;
  // slot 2: stores the mode and selects its RAW file types again.
  virtual void SetMode(RecoveryMode mode);

  RecoveryMode Mode() const { return mode_; }
  void PushPage(CPage* page);
  // Removes and deletes the top page; the one below is shown.
  void Back();
  // Shows the first page and deletes every page above it, top first.
  void Home();
  // Replaces the bottom page (the only one) by another.
  void ReplaceBottom(CPage* page);
  CPage* Top() const { return pages_.empty() ? nullptr : pages_.back(); }
  CPage* Page(size_t i) const { return pages_[i]; }
  size_t PageCount() const { return pages_.size(); }

 protected:
  RecoveryMode mode_ = RecoveryMode::kCard;

 private:
  void Destroy(CPage* page);
  QStackedWidget* stack_;
  std::vector<CPage*> pages_;
};

// This edition's controller: modes 0-3, every mode selects all RAW types,
// and its title is the application's.
class CardRecModeController : public CDRRecModeController {
 public:
  using CDRRecModeController::CDRRecModeController;
  QString GetModeIcon() const override;
  QString GetModeTitle() const override;
  void SetMode(RecoveryMode mode) override;
};

class CCardMainFrame : public QMainWindow {
 public:
  CCardMainFrame();
  ~CCardMainFrame() override;

  CDRRecModeController& Modes() { return *modes_; }
  CCardPartiPage* DevicePage() const;
  // Switches the mode (the selector's modes: card, deleted, complete, lost
  // partition) and returns to the device page.
  void ChangeMode(RecoveryMode mode);
  // Applies a language from the menu: stores it and renews the device page.
  // False when its translation cannot be loaded (nothing changes).
  bool ChangeLanguage(int selector);

  // The dialog of the running scan, build or save (null when none): closing
  // the window asks its Cancel question.
  void SetRunning(ICancellableRun* run) { running_ = run; }
  // The window was closed while a run was cancelled; the flow closes it
  // once the worker has ended.
  bool TakeCloseRequest();
  void CloseIfRequested();
  QComboBox* ModeSelector() const { return mode_box_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  QStackedWidget* stack_;
  CDRRecModeController* modes_;
  QComboBox* mode_box_ = nullptr;
  ICancellableRun* running_ = nullptr;
  bool close_requested_ = false;
};

// The program's own icon, drawn at start.
QIcon ApplicationIcon();

}  // namespace cr::ui
