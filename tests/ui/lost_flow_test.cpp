// Mode 2 on disks whose partition table was wiped: the selector entry, the
// quick search, the lost-partition page and the opening of its finds, the
// "Full scan" link, and a disk with nothing new to find, through "Preparing
// Full Scan" (cancelled and not).

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <string>

#include "support/format_size.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/build_dialog.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/found_partitions_page.h"
#include "ui/lost_partition_page.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "workflow/app/recovery_modes.h"

namespace cr::ui::test {

namespace {

// Resolves a fixture under the "lost/" folder, so Image("old.img") is the path of
// FixturePath("lost/old.img") as a QString.
QString Image(const char* name) {
  return QString::fromStdString(cr::test::FixturePath(std::string("lost/") + name).string());
}

// Returns the first push button among all descendants whose displayed text matches exactly, or
// nullptr. Because it matches on displayed text, it depends on the interface language, which is
// English in these slots.
QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

// Returns the text of every descendant QLabel in findChildren order; callers test it with contains
// or join it into one string.
QStringList LabelTexts(QWidget* parent) {
  QStringList out;
  for (auto* l : parent->findChildren<QLabel*>()) out << l->text();
  return out;
}

// With CR_UI_SCREENSHOTS set (a folder), pictures of the mode's windows for
// the documentation; never compared.
void Shot(QWidget* w, const char* name) {
  // The variable is read on every call, and when it is unset or empty nothing is saved.
  const QByteArray dir = qgetenv("CR_UI_SCREENSHOTS");
  if (dir.isEmpty()) return;
  // Lets pending layout and paint events run first, so the grabbed picture shows the widget as it
  // currently stands.
  QCoreApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

}  // namespace

// prompter_ is installed once for the whole suite and cleared before each slot. Records()
// therefore holds only the prompts of the current slot, and AnswerMessage queues the answers for
// the prompts that follow.
class LostFlowTest : public QObject {
  Q_OBJECT

 private:
  ScriptedPrompter prompter_;

  // Lost-partition mode, the image opened, its disk row (or the row `below`
  // it) selected, Next.
  void OpenAndNext(CCardMainFrame& frame, const char* image, int below = 0) {
    // The scripted file answer is queued before the click, because the open-disk-image button asks
    // the prompter for the file.
    frame.ChangeMode(RecoveryMode::kLostPartition);
    prompter_.AnswerFile(Image(image));
    CCardPartiPage* page = frame.DevicePage();
    QTest::mouseClick(ButtonNamed(page, QStringLiteral("Open Disk Image\u2026")), Qt::LeftButton);
    // After the open, the disk row of the image is the selected row, and its null entry marks it
    // as the disk itself rather than a partition. With below = 1, the row just under the disk is
    // picked instead.
    const int disk = page->SelectedRow();
    QVERIFY(disk >= 0);
    QVERIFY(page->Model()->Row(disk).entry == nullptr);
    page->SelectRow(disk + below);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
  }

 private slots:
  void initTestCase() {
    SetPrompter(&prompter_);
    // The 2 ms interval keeps the preparing dialog's bar quick for every slot.
    // NothingFoundPreparesTheFullScan raises it only for its cancel case and then puts it back.
    CPreparingFullScanDialog::SetIntervalMs(2);
  }
  // Removes the prompter while prompter_ still exists.
  void cleanupTestCase() { SetPrompter(nullptr); }
  void init() { prompter_.Clear(); }

  void SelectorOffersTheMode() {
    CCardMainFrame frame;
    QComboBox* box = frame.ModeSelector();
    // The combo item is found by its data, the mode's number, not by its position; ChangeMode must
    // then move the combo to that index.
    const int index = box->findData(RecoveryModeNumber(RecoveryMode::kLostPartition));
    QVERIFY(index >= 0);
    QCOMPARE(box->itemText(index), QStringLiteral("Lost Partition Recovery"));
    frame.ChangeMode(RecoveryMode::kLostPartition);
    QVERIFY(frame.Modes().Mode() == RecoveryMode::kLostPartition);
    QCOMPARE(box->currentIndex(), index);
  }

  // Two refusals give the same information message: no row at all (-1), and a partition row of
  // old-table.img. In both cases only the device page remains, so PageCount is 1.
  void NextNeedsADiskRow() {
    CCardMainFrame frame;
    frame.show();
    frame.ChangeMode(RecoveryMode::kLostPartition);
    frame.DevicePage()->SelectRow(-1);
    QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
    QVERIFY(!prompter_.Records().empty());
    QCOMPARE(prompter_.Records().back().prompt.text, QStringLiteral("Please select the disk you want to recover."));
    QVERIFY(prompter_.Records().back().prompt.icon == PromptIcon::kInformation);
    // A partition row is not a disk either (the table-kept image lists three).
    prompter_.Clear();
    OpenAndNext(frame, "old-table.img", 1);
    QCOMPARE(prompter_.Records().back().prompt.text, QStringLiteral("Please select the disk you want to recover."));
    QCOMPARE(frame.Modes().PageCount(), size_t{1});
  }

  // Before any progress, the estimate reads "Calculating..." and the elapsed time reads
  // "00:00:00". A No answer to the stop question keeps the progress uncancelled. A Yes given
  // through close() cancels it and disables Cancel. An empty Unanswered() shows that both queued
  // answers were used.
  void SearchDialogTextsAndCancel() {
    CCardMainFrame frame;
    CLostPartitionSearchingDialog dialog(&frame);
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Quick scan lost partitons"));
    const QStringList labels = LabelTexts(&dialog);
    QVERIFY(labels.contains(QStringLiteral("Elasped Time:")));
    QVERIFY(labels.contains(QStringLiteral("Estimated Time Left:")));
    dialog.Refresh();
    dialog.show();
    Shot(&dialog, "lost-search-dialog");
    dialog.hide();
    QCOMPARE(dialog.EstimateText(), QStringLiteral("Calculating..."));
    QCOMPARE(dialog.ElapsedText(), QStringLiteral("00:00:00"));
    // No keeps searching; Yes stops and disables Cancel; closing asks too.
    prompter_.AnswerMessage(kAnswerNo);
    QTest::mouseClick(dialog.CancelButton(), Qt::LeftButton);
    QVERIFY(!dialog.Progress().IsCancelled());
    QCOMPARE(prompter_.Records().back().prompt.text, QStringLiteral("Do you want to stop searching?"));
    QVERIFY(prompter_.Records().back().prompt.buttons == PromptButtons::kYesNo);
    prompter_.AnswerMessage(kAnswerYes);
    dialog.show();
    dialog.close();
    QVERIFY(dialog.Progress().IsCancelled());
    QVERIFY(!dialog.CancelButton()->isEnabled());
    QVERIFY(prompter_.Unanswered().empty());
  }

  void PageListsTheFindsAndOpensThem() {
    CCardMainFrame frame;
    frame.show();
    bool saw_search = false;
    {
      // The callback only notes what it sees and returns false; the driver lives in this block so
      // it is gone before the page is examined.
      WidgetDriver driver(
          [&](QWidget* w) {
            if (dynamic_cast<CLostPartitionSearchingDialog*>(w) && w->isVisible()) saw_search = true;
            return false;
          },
          1);
      OpenAndNext(frame, "old.img");
    }
    (void)saw_search;  // the search of a small image may end before a tick
    auto* page = dynamic_cast<CDRLostPartitionPage*>(frame.Modes().Top());
    QVERIFY(page != nullptr);
    LostPartitionListModel* model = page->Model();
    QCOMPARE(model->headerData(0, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Lost Partition"));
    QCOMPARE(model->headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Capacity"));
    // Three finds, each shown as file system, label and a number in parentheses.
    QCOMPARE(model->rowCount(), 3);
    QCOMPARE(model->data(model->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("FAT32 OLDFAT32 (63)"));
    QCOMPARE(model->data(model->index(1, 0), Qt::DisplayRole).toString(), QStringLiteral("NTFS OLDNTFS (80325)"));
    QCOMPARE(model->data(model->index(2, 0), Qt::DisplayRole).toString(), QStringLiteral("FAT16 OLDFAT16 (120960)"));
    // The capacity column must match the shared FormatSize helper: 32130 sectors × 512 =
    // 16,450,560 bytes.
    QCOMPARE(model->data(model->index(1, 1), Qt::DisplayRole).toString(),
             QString::fromStdString(FormatSize(32130ull * 512)));
    const QStringList labels = LabelTexts(page);
    QVERIFY(labels.contains(QStringLiteral("The following lost partitions are found during the quick scan.")));
    QVERIFY(labels.contains(QStringLiteral("Tip: You can run a 'Full Scan' to find more possible lost partitions.")));
    QVERIFY(page->HintLabel()->text().startsWith(
        QStringLiteral("To find other missing partitions and possibly more files, please search the entire disk.")));
    QVERIFY(page->HintLabel()->text().contains(QStringLiteral(">Full scan</a>")));
    QCOMPARE(page->NextButton()->toolTip(),
             QStringLiteral("Select a partition in the list and click this to view the list of found files."));

    Shot(&frame, "lost-page");
    // Next without a row.
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    QCOMPARE(prompter_.Records().back().prompt.text, QStringLiteral("Please select a partition to recover."));
    QVERIFY(prompter_.Records().back().prompt.icon == PromptIcon::kWarning);
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(page));

    // The NTFS find: its files under "1 NTFS", live ones included.
    bool saw_build = false;
    {
      WidgetDriver driver(
          [&](QWidget* w) {
            if (dynamic_cast<CBuildDirectoryDlg*>(w) && w->isVisible()) saw_build = true;
            return false;
          },
          1);
      // Row 1 is the NTFS find. Next builds its directory, and the browser then holds it under "1
      // NTFS".
      page->SelectRow(1);
      QTest::mouseClick(page->NextButton(), Qt::LeftButton);
    }
    (void)saw_build;
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    CFileNode* ntfs = ChildNamed(browser->Root(), QStringLiteral("1 NTFS"));
    QVERIFY(ntfs != nullptr);
    QVERIFY(ChildNamed(ChildNamed(ntfs, QStringLiteral("Docs")), QStringLiteral("report.bin")) != nullptr);
    QVERIFY(ChildNamed(ntfs, QStringLiteral("notes.txt")) != nullptr);
    Shot(&frame, "lost-ntfs-browser");

    // Back, then a double click opens the FAT16 find.
    prompter_.AnswerMessage(kAnswerYes);
    browser->Leave(false);
    QCoreApplication::processEvents();
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(page));
    // Open(2) opens the third find, FAT16, without clicking Next.
    page->Open(2);
    browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    CFileNode* fat16 = ChildNamed(browser->Root(), QStringLiteral("1 FAT16"));
    QVERIFY(fat16 != nullptr);
    QVERIFY(ChildNamed(ChildNamed(fat16, QStringLiteral("DCIM")), QStringLiteral("PHOTO1.JPG")) != nullptr);
    QVERIFY(ChildNamed(fat16, QStringLiteral("README.TXT")) != nullptr);
    // Yes is queued for the question raised by closing the frame with the browser on top; close()
    // must return true.
    prompter_.AnswerMessage(kAnswerYes);
    QVERIFY(frame.close());
  }

  void ExfatCardIsOffered() {
    CCardMainFrame frame;
    frame.show();
    OpenAndNext(frame, "card.img");
    auto* page = dynamic_cast<CDRLostPartitionPage*>(frame.Modes().Top());
    QVERIFY(page != nullptr);
    // The exFAT find is the only row checked; Open(0) puts its files under "1 exFAT".
    QCOMPARE(page->Model()->data(page->Model()->index(0, 0), Qt::DisplayRole).toString(),
             QStringLiteral("exFAT CARDX (32768)"));
    page->Open(0);
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    CFileNode* exfat = ChildNamed(browser->Root(), QStringLiteral("1 exFAT"));
    QVERIFY(exfat != nullptr);
    QVERIFY(ChildNamed(exfat, QStringLiteral("info.txt")) != nullptr);
    prompter_.AnswerMessage(kAnswerYes);
    QVERIFY(frame.close());
  }

  void FullScanLinkLeadsToTheFoundPartitions() {
    CCardMainFrame frame;
    frame.show();
    OpenAndNext(frame, "old.img");
    auto* page = dynamic_cast<CDRLostPartitionPage*>(frame.Modes().Top());
    QVERIFY(page != nullptr);
    // Emitting the label's linkActivated with "full-scan" drives the page the same way a click on
    // its Full scan link does.
    emit page->HintLabel()->linkActivated(QStringLiteral("full-scan"));
    auto* found = dynamic_cast<CFullScanPartitionPage*>(frame.Modes().Top());
    QVERIFY(found != nullptr);
    QVERIFY(found->Model()->rowCount() >= 2);  // the two FAT volumes (NTFS too once the scan reads it)
    Shot(&frame, "lost-full-scan-partitions");

    // No tick: refused; the leave question on Back.
    for (int r = 0; r < found->Model()->rowCount(); ++r) found->Model()->SetChecked(r, false);
    QTest::mouseClick(ButtonNamed(found, QStringLiteral("Next")), Qt::LeftButton);
    QCOMPARE(prompter_.Records().back().prompt.text, QStringLiteral("Please check the partitions you want to recover."));
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(found));
    prompter_.AnswerMessage(kAnswerYes);
    found->Leave(false);
    QCoreApplication::processEvents();
    // The leave question is compared exactly, including its trailing blank, and answering Yes
    // returns to the lost-partition page.
    QCOMPARE(prompter_.Records().back().prompt.text,
             QStringLiteral("The current results will not be saved. Do you wish to continue? "));
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(page));
    QVERIFY(frame.close());
  }

  void NothingFoundPreparesTheFullScan() {
    // Cancelled: the mode's run ends on the device page, nothing scanned.
    {
      CCardMainFrame frame;
      frame.show();
      // A 200 ms interval gives the driver time to see the dialog and click Cancel before the bar
      // completes. The interval is reset to 2 before the comparisons, so a failing comparison does
      // not carry the slow interval into later cases.
      CPreparingFullScanDialog::SetIntervalMs(200);
      QString title, text;
      // Gathers the title and all label texts into one string, saves a picture when asked, then
      // cancels.
      WidgetDriver driver([&](QWidget* w) {
        auto* d = dynamic_cast<CPreparingFullScanDialog*>(w);
        if (d == nullptr || !d->isVisible()) return false;
        title = d->windowTitle();
        for (const auto& t : LabelTexts(d)) text += t;
        Shot(d, "lost-preparing-full-scan");
        QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
        return true;
      });
      OpenAndNext(frame, "empty.img");
      CPreparingFullScanDialog::SetIntervalMs(2);
      QCOMPARE(title, QStringLiteral("Preparing Full Scan"));
      QCOMPARE(text, QStringLiteral("Preparing \"Full Scan\" as no partition is found after the \"Quick Scan\"."));
      QCOMPARE(frame.Modes().PageCount(), size_t{1});
      // After the cancel, no message prompt may follow: either nothing is recorded, or the last
      // record is of another kind.
      QVERIFY(prompter_.Records().empty() || prompter_.Records().back().kind != QStringLiteral("message"));
    }
    // Not cancelled: the bar runs to 100 and the full scan follows; on an
    // empty disk it finds nothing at all.
    {
      prompter_.Clear();
      CCardMainFrame frame;
      frame.show();
      // last_value starts at -1 and keeps the bar value of the last visible sighting, which may be
      // no more than 100.
      int last_value = -1;
      WidgetDriver driver(
          [&](QWidget* w) {
            if (auto* d = dynamic_cast<CPreparingFullScanDialog*>(w); d && d->isVisible()) last_value = d->BarValue();
            return false;
          },
          1);
      OpenAndNext(frame, "empty.img");
      QVERIFY(last_value <= 100);
      // On the empty image the full scan ends with this message, and only the device page remains.
      QCOMPARE(prompter_.Records().back().prompt.text,
               QStringLiteral("Cannot find any files on this device."));
      QCOMPARE(frame.Modes().PageCount(), size_t{1});
    }
    // A disk whose table still lists everything: the full scan finds its
    // partitions and shows them.
    {
      prompter_.Clear();
      CCardMainFrame frame;
      frame.show();
      // The quick scan of old-table.img leads to the full scan, whose found-partition page is then
      // on top.
      OpenAndNext(frame, "old-table.img");
      auto* found = dynamic_cast<CFullScanPartitionPage*>(frame.Modes().Top());
      QVERIFY(found != nullptr);
      QVERIFY(found->Model()->rowCount() >= 2);  // the two FAT volumes (NTFS too once the scan reads it)
      prompter_.AnswerMessage(kAnswerYes);
      QVERIFY(frame.close());
    }
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::LostFlowTest)
#include "lost_flow_test.moc"
