// Pictures of every page and dialog of the desktop program, for the docs:
// cr-screenshots SAMPLE-CARD OUTDIR (run by scripts/screenshots under
// xvfb-run). A scripted prompter stands in for the message boxes.

#include <QApplication>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QTreeView>
#include <cstdio>

#include "tests/ui/ui_test_support.h"
#include "ui/build_dialog.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/found_partitions_page.h"
#include "ui/language.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/save_dialogs.h"
#include "ui/scan_dialog.h"
#include "ui/settings_dialog.h"
#include "workflow/app/recovery_modes.h"

using namespace cr::ui;

namespace {

// Drives the desktop program through its pages and dialogs and saves a PNG of each into the output
// directory held in g_out. The steps run in order on one frame, each relying on the state the one
// before left behind. Modal dialogs and menus run their own loop inside the click that opens them,
// so they are shot and closed from test::WidgetDriver callbacks. A ScriptedPrompter answers the
// message boxes for the whole run.
QString g_out;

// A failed write is only reported on stderr, so one bad shot does not stop the ones after it.
void Save(QWidget* w, const char* name) {
  const QString path = g_out + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png");
  if (!w->grab().save(path, "PNG", 9)) std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // QApplication has already taken out the Qt options it knows, so this counts only the program's
  // own arguments; wrong usage exits with 2.
  if (argc != 3) {
    std::fprintf(stderr, "usage: cr-screenshots SAMPLE-CARD OUTDIR\n");
    return 2;
  }
  const QString card = QString::fromLocal8Bit(argv[1]);
  g_out = QString::fromLocal8Bit(argv[2]);
  ApplyLanguage(9);
  // Installed before the first page is built, so no message box can wait for a person.
  ScriptedPrompter prompter;
  SetPrompter(&prompter);

  CCardMainFrame frame;
  frame.show();
  frame.DevicePage()->OpenImage(card);
  QCoreApplication::processEvents();
  Save(&frame, "device-page");

  {
    CAdvancedSettingsDlg settings(&frame);
    settings.show();
    QCoreApplication::processEvents();
    Save(&settings, "advanced-settings");
  }

  {
    // The menu runs inside the click below; the callback saves it and closes it so that the click
    // returns.
    test::WidgetDriver driver([](QWidget* w) {
      auto* menu = dynamic_cast<QMenu*>(w);
      if (menu == nullptr) return false;
      Save(menu, "language-menu");
      menu->close();
      return true;
    });
    frame.DevicePage()->LanguageButton()->click();
  }

  {
    // Each dialog is shot only the first time the driver hands it over; Refresh paints the
    // progress at once instead of waiting for the dialog's timer.
    bool scan_shot = false, build_shot = false;
    test::WidgetDriver driver(
        [&](QWidget* w) {
          if (auto* d = dynamic_cast<CIntelligentSearchingDialog*>(w); d && !scan_shot) {
            scan_shot = true;
            d->Refresh();
            Save(d, "scanning");
            return true;
          }
          if (auto* d = dynamic_cast<CBuildDirectoryDlg*>(w); d && !build_shot) {
            build_shot = true;
            d->Refresh();
            Save(d, "building-tree");
            return true;
          }
          return false;
        },
        0);
    frame.DevicePage()->NextButton()->click();
  }
  // After a completed build the file browser is on top of the mode stack; anything else ends the
  // run with 1.
  auto* browser = dynamic_cast<CDRFileBrowserPage*>(frame.Modes().Top());
  if (browser == nullptr) {
    std::fprintf(stderr, "no file browser\n");
    return 1;
  }
  // The partition and folder names are those of the sample card.
  cr::CFileNode* partition = test::ChildNamed(browser->Root(), QStringLiteral("1 FAT32"));
  browser->OpenFolder(partition);
  browser->TreeView()->expandToDepth(1);
  browser->ToggleNode(test::ChildNamed(partition, QStringLiteral("Holiday")));
  QCoreApplication::processEvents();
  Save(&frame, "file-browser");

  QTemporaryDir out;
  {
    test::WidgetDriver driver(
        [&](QWidget* w) {
          if (auto* d = dynamic_cast<CSelectPathDlg*>(w)) {
            d->SetPath(out.path());
            QCoreApplication::processEvents();
            Save(d, "destination");
            d->accept();
            return true;
          }
          if (auto* d = dynamic_cast<CRecoveringDlg*>(w)) {
            d->Refresh();
            Save(d, "saving");
            return true;
          }
          if (auto* d = dynamic_cast<CSaveCompleteDlg*>(w)) {
            Save(d, "save-result");
            d->accept();
            return true;
          }
          return false;
        },
        0);
    browser->Save();
  }

  // Yes is queued for any question asked on the way home.
  prompter.AnswerMessage(kAnswerYes);
  frame.Modes().Home();
  frame.ChangeMode(cr::RecoveryMode::kComplete);
  // Picks the row after the current selection; in the list a disk's partitions follow its own row.
  frame.DevicePage()->SelectRow(frame.DevicePage()->SelectedRow() + 1);
  frame.DevicePage()->NextButton()->click();
  QCoreApplication::processEvents();
  Save(&frame, "found-partitions");

  prompter.AnswerMessage(kAnswerYes);
  frame.Modes().Home();
  QCoreApplication::processEvents();
  frame.ChangeMode(cr::RecoveryMode::kCard);
  frame.ChangeLanguage(2052);
  QCoreApplication::processEvents();
  Save(&frame, "device-page-zh-cn");
  frame.ChangeLanguage(9);
  // The prompter lives on main's stack, so it is unset before it is destroyed.
  SetPrompter(nullptr);
  return 0;
}
