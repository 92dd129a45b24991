// What the GUI asks and says, prompt by prompt (text, caption, icon,
// buttons, default), on the sample card and on broken inputs, with the
// dialogs' Cancel pressed while their worker runs.

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/device/image_dev.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/build_dialog.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/found_partitions_page.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/save_dialogs.h"
#include "ui/scan_dialog.h"
#include "workflow/app/recovery_modes.h"

namespace fs = std::filesystem;

namespace cr::ui::test {

namespace {

// Fields that one recorded prompt must match. The caption defaults to "Card Recovery", so a case
// gives a caption only when its prompt uses another one, such as "Searching".
struct Expected {
  QString text;
  PromptIcon icon;
  PromptButtons buttons;
  int default_answer;
  QString caption = QStringLiteral("Card Recovery");
};

// The card's image read slowly, so that a test can press Cancel while the
// writer runs.
class SlowDevice : public IStorageDev {
 public:
  // Wraps a device it does not own, so the wrapped device must outlive this object.
  explicit SlowDevice(IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    // Each read call waits 3 ms before forwarding. A save over the whole card then lasts long
    // enough for the recovering dialog to be driven into its cancel question while the writer
    // still runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  // Reports a volume whatever the wrapped device reports, while the sector count is forwarded
  // unchanged.
  int32_t GetDeviceType() override { return DeviceTypeVolume; }

 private:
  IStorageDev* inner_;
};

// Searches all descendants of the parent, since findChildren recurses by default. It returns the
// first push button whose text matches exactly, or nullptr when none does.
QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace

class PromptsTest : public QObject {
  Q_OBJECT

 private:
  // Path of the sample card image. It is filled once in initTestCase and shared by every test.
  QString card_;
  // Installed as the global prompter for the whole run. It records every prompt and answers from
  // its script.
  ScriptedPrompter prompter_;

  // Compares all five fields of the record. The enums are cast to int so that QCOMPARE can print
  // them on a mismatch.
  void Check(const ScriptedPrompter::Record& record, const Expected& e) {
    QCOMPARE(record.prompt.text, e.text);
    QCOMPARE(record.prompt.caption, e.caption);
    QCOMPARE(int(record.prompt.icon), int(e.icon));
    QCOMPARE(int(record.prompt.buttons), int(e.buttons));
    QCOMPARE(record.prompt.default_answer, e.default_answer);
  }

  // Opens an image on the device page and selects its disk row + `below`.
  bool Open(CCardMainFrame& frame, const QString& path, int below = 0) {
    // The page selects the opened image's disk row. Adding `below` moves the selection to a row
    // under it, so 1 picks the first partition row.
    CCardPartiPage* page = frame.DevicePage();
    // When the image cannot be opened, the function returns false and leaves the selection as it
    // was.
    if (!page->OpenImage(path)) return false;
    page->SelectRow(page->SelectedRow() + below);
    return true;
  }

  // Builds a sparse all-zero image. seekp(4 << 20) moves to byte 4,194,304, and writing one '\0'
  // there makes the file 4 MiB plus one byte long, with zeros everywhere.
  QString ZeroImage(QTemporaryDir& dir) {
    const QString path = dir.filePath(QStringLiteral("zero.img"));
    std::ofstream(path.toStdString()).seekp(4 << 20) << '\0';
    return path;
  }

 private slots:
  void initTestCase() {
    // Fixture path of the demo card, converted from std::filesystem to QString.
    card_ = QString::fromStdString(cr::test::FixturePath("demo_card/card.img").string());
    // From here on, every prompt of the GUI goes to prompter_ instead of a real message box, until
    // cleanupTestCase clears it.
    SetPrompter(&prompter_);
  }
  void cleanupTestCase() { SetPrompter(nullptr); }
  // Runs before each test function, so records and scripted answers never carry over between
  // tests.
  void init() { prompter_.Clear(); }

  // Each case uses a fresh main frame, so a mode, an opened image or a page pushed by one case
  // cannot affect the next.
  void MessagesOfTheDevicePageAndTheModes() {
    QTemporaryDir dir;
    const QString zero = ZeroImage(dir);
    const QString several =
        QString::fromStdString(cr::test::FixturePath("partitions/mbr-logical.img").string());
    struct Case {
      const char* name;
      RecoveryMode mode;
      QString image;  // empty: no row selected
      int below;
      Expected expected;
    };
    // Both deleted-mode cases without a partition row end with the same prompt. This holds whether
    // nothing is selected or the selected row is a disk with several partitions.
    const Case cases[] = {
        {"next without a row",
         RecoveryMode::kCard,
         {},
         0,
         {QStringLiteral("Please select the drive you want to recover."), PromptIcon::kWarning,
          PromptButtons::kOk, kAnswerOk}},
        {"deleted mode without a row",
         RecoveryMode::kDeleted,
         {},
         0,
         {QStringLiteral("Please select a partition to recover."), PromptIcon::kWarning,
          PromptButtons::kOk, kAnswerOk}},
        {"deleted mode on the row of a disk with several partitions",
         RecoveryMode::kDeleted,
         several,
         0,
         {QStringLiteral("Please select a partition to recover."), PromptIcon::kWarning,
          PromptButtons::kOk, kAnswerOk}},
        {"deleted mode on an unknown file system",
         RecoveryMode::kDeleted,
         zero,
         0,
         {QStringLiteral("The file system cannot be recognized."), PromptIcon::kInformation,
          PromptButtons::kOk, kAnswerOk}},
        {"card mode on an all-zero image",
         RecoveryMode::kCard,
         zero,
         0,
         {QStringLiteral("No files found"), PromptIcon::kInformation, PromptButtons::kOk,
          kAnswerOk}},
        {"complete mode on an all-zero image",
         RecoveryMode::kComplete,
         zero,
         0,
         {QStringLiteral("Cannot find any files on this device."), PromptIcon::kInformation,
          PromptButtons::kOk, kAnswerOk}},
    };
    // Records are cleared per case, so the size check below counts only the prompt raised by this
    // case's Next.
    for (const auto& c : cases) {
      prompter_.Clear();
      CCardMainFrame frame;
      frame.show();
      frame.ChangeMode(c.mode);
      if (!c.image.isEmpty()) {
        QVERIFY2(Open(frame, c.image, c.below), c.name);
      } else {
        // Row -1 clears the selection, giving the "no row" cases.
        frame.DevicePage()->SelectRow(-1);
      }
      QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
      // Exactly one prompt is expected for each case, and the frame must stay on its single device
      // page with no file browser.
      QVERIFY2(prompter_.Records().size() == 1, c.name);
      Check(prompter_.Records()[0], c.expected);
      QVERIFY2(TopBrowser(frame) == nullptr, c.name);
      QCOMPARE(frame.Modes().PageCount(), size_t{1});
    }
  }

  // A failed open must warn with the system error text and leave the device list unchanged.
  void OpenDiskImageRefusesWhatCannotBeRead() {
    QTemporaryDir dir;
    CCardMainFrame frame;
    frame.show();
    // The row count is taken before any attempt, so a failed open that still added a row would
    // show up here.
    const int rows = frame.DevicePage()->Model()->rowCount();
    const QString missing = dir.filePath(QStringLiteral("missing.img"));
    const struct {
      QString path, text;
    } cases[] = {
        {missing, QStringLiteral("cannot open %1: No such file or directory").arg(missing)},
        {dir.path(), QStringLiteral("cannot open %1: Is a directory").arg(dir.path())},
    };
    for (const auto& c : cases) {
      prompter_.Clear();
      // Scripts the path that the file request returns. The warning is expected as the second
      // record.
      prompter_.AnswerFile(c.path);
      // The button label ends with a Unicode ellipsis (U+2026), not three dots.
      QTest::mouseClick(ButtonNamed(frame.DevicePage(), QStringLiteral("Open Disk Image\u2026")), Qt::LeftButton);
      QCOMPARE(prompter_.Records().size(), size_t{2});
      Check(prompter_.Records()[1], {c.text, PromptIcon::kWarning, PromptButtons::kOk, kAnswerOk});
      QCOMPARE(frame.DevicePage()->Model()->rowCount(), rows);
    }
  }

  void CancelDuringTheScanKeepsTheResults() {
    CCardMainFrame frame;
    frame.show();
    QVERIFY(Open(frame, card_));
    // Scripts Yes as the answer to the stop question raised by the searching dialog's Cancel.
    prompter_.AnswerMessage(kAnswerYes, QStringLiteral("stop searching"));
    WidgetDriver driver(
        [](QWidget* w) {
          auto* d = dynamic_cast<CIntelligentSearchingDialog*>(w);
          // Waits until the dialog exists and its Cancel is enabled. Returning false lets the
          // driver try again on a later widget.
          if (d == nullptr || !d->CancelButton()->isEnabled()) return false;
          // Once the partition's boot sector (block 0) has been seen.
          SearchStatistics s{};
          d->GetStatistics(&s);
          // Cancel is pressed only after at least one FAT boot sector has been counted. The
          // results kept so far can then still produce a tree.
          if (s[SearchStatistics::FatBoot] == 0) return false;
          QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
          return true;
        },
        0);
    QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
    QVERIFY(!prompter_.Records().empty());
    Check(prompter_.Records()[0], {QStringLiteral("Do you want to stop searching?"), PromptIcon::kQuestion,
                                   PromptButtons::kYesNo, kAnswerYes, QStringLiteral("Searching")});
    // The partition's boot sector is in the first block: its tree is built.
    QVERIFY(TopBrowser(frame) != nullptr);
    // Scripts Yes once more before closing the frame.
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }

  // Unlike cancelling the scan, cancelling the build must leave no browser page. It also must not
  // raise a "No files found" message, so only one prompt is expected.
  void CancelDuringTheBuildDropsEverything() {
    CCardMainFrame frame;
    frame.show();
    QVERIFY(Open(frame, card_));
    prompter_.AnswerMessage(kAnswerYes, QStringLiteral("Abort building?"));
    WidgetDriver driver(
        [](QWidget* w) {
          auto* d = dynamic_cast<CBuildDirectoryDlg*>(w);
          if (d == nullptr || !d->CancelButton()->isEnabled()) return false;
          QTest::mouseClick(d->CancelButton(), Qt::LeftButton);
          return true;
        },
        0);
    QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
    // The single record must be the abort question itself.
    QCOMPARE(prompter_.Records().size(), size_t{1});
    Check(prompter_.Records()[0],
          {QStringLiteral("Abort building?"), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerYes});
    // Back on the device page, and no "No files found".
    QCOMPARE(frame.Modes().PageCount(), size_t{1});
  }

  void ClosingDuringTheScanAsksItsCancelAndClosesAfterIt() {
    CCardMainFrame frame;
    frame.show();
    QVERIFY(Open(frame, card_));
    prompter_.AnswerMessage(kAnswerYes, QStringLiteral("stop searching"));
    bool asked = false;
    WidgetDriver driver(
        [&](QWidget* w) {
          // The asked flag limits the driver to the first searching dialog it sees.
          if (asked || dynamic_cast<CIntelligentSearchingDialog*>(w) == nullptr) return false;
          asked = true;
          // The window stays while the worker runs.
          return !frame.close();
        },
        0);
    QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
    QVERIFY(asked);
    QCOMPARE(driver.Handled(), 1);
    QCOMPARE(prompter_.Records().front().prompt.text, QStringLiteral("Do you want to stop searching?"));
    // Once the scan has stopped, the deferred close has hidden the frame.
    QVERIFY(!frame.isVisible());
  }

  // The tree is built by running deleted mode directly on the image. The browser is then given the
  // slow wrapper for reading file data while saving.
  void SaveMessages() {
    CImageDev image(card_.toStdString());
    SlowDevice slow(&image);
    const PartitionInfo entry = app::ProbedVolumeEntry(&image);
    CPlainDIRBuildCallback callback;
    OwnedTree<CFileSystemNode> root;
    // The final true and the empty options are passed as they stand. The test only needs the kOk
    // status and the filled root.
    QVERIFY(app::RunDeletedMode(&image, entry, true, &callback, {}, &root) == app::ModeStatus::kOk);
    CCardMainFrame frame;
    frame.show();
    // The browser takes the tree by move, so root is empty after this line.
    auto* browser = new CDRFileBrowserPage(&frame, std::move(root), &slow, nullptr);
    frame.Modes().PushPage(browser);

    // Nothing ticked.
    QTest::mouseClick(ButtonNamed(browser, QStringLiteral("Save >")), Qt::LeftButton);
    // Pressing Save with nothing ticked gives one prompt with no icon.
    QCOMPARE(prompter_.Records().size(), size_t{1});
    Check(prompter_.Records()[0], {QStringLiteral("Please check the files that you want to save"), PromptIcon::kNone,
                                   PromptButtons::kOk, kAnswerOk});

    // Ticks every entry so that the later Saves have files to write.
    browser->SelectAll(true);
    QTemporaryDir out;
    // A destination that does not exist: refused, nothing written.
    prompter_.Clear();
    {
      // A path two levels below the temporary dir that is never created.
      const QString missing = out.filePath(QStringLiteral("not/there"));
      WidgetDriver driver([&](QWidget* w) {
        auto* d = dynamic_cast<CSelectPathDlg*>(w);
        if (d == nullptr) return false;
        d->SetPath(missing);
        d->accept();
        return true;
      });
      QTest::mouseClick(ButtonNamed(browser, QStringLiteral("Save >")), Qt::LeftButton);
    }
    QCOMPARE(prompter_.Records().size(), size_t{1});
    Check(prompter_.Records()[0],
          {QStringLiteral("The destination folder does not exist!"), PromptIcon::kWarning, PromptButtons::kOk, kAnswerOk});
    // The refused save must not create anything in the output dir.
    QVERIFY(fs::is_empty(out.path().toStdString()));

    // Cancel while saving: asked, stopped, what was written stays.
    prompter_.Clear();
    prompter_.AnswerMessage(kAnswerYes, QStringLiteral("Quit Saving?"));
    QStringList lines;
    {
      WidgetDriver driver(
          [&](QWidget* w) {
            if (auto* d = dynamic_cast<CSelectPathDlg*>(w)) {
              d->SetPath(out.path());
              d->accept();
              return true;
            }
            // The recovering dialog counts as handled when AskCancel reports that it asked; the
            // scripted Yes then stops the writer.
            if (auto* d = dynamic_cast<CRecoveringDlg*>(w)) return d->AskCancel();
            if (auto* d = dynamic_cast<CSaveCompleteDlg*>(w)) {
              // The completion dialog's lines are kept so they can be checked after the driver is
              // gone.
              lines = d->Lines();
              d->accept();
              return true;
            }
            return false;
          },
          5);
      QTest::mouseClick(ButtonNamed(browser, QStringLiteral("Save >")), Qt::LeftButton);
    }
    // Only the quit question is prompted; the cancellation is reported in the completion dialog
    // instead.
    QCOMPARE(prompter_.Records().size(), size_t{1});
    Check(prompter_.Records()[0], {QStringLiteral("Quit Saving?"), PromptIcon::kQuestion, PromptButtons::kYesNo, kAnswerYes});
    // The completion dialog's first line must report the cancellation.
    QCOMPARE(lines.value(0), QStringLiteral("Save is cancelled."));
    // The top folder was made; files written before the stop stay.
    QVERIFY(!fs::is_empty(out.path().toStdString()));
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }

  // In complete mode, choosing the partition row under the card's disk row leads to the
  // found-partitions page. There, unticking every partition must block Next.
  void NoTickedPartitionOnTheFoundPartitionsPage() {
    CCardMainFrame frame;
    frame.show();
    frame.ChangeMode(RecoveryMode::kComplete);
    QVERIFY(Open(frame, card_, 1));
    QTest::mouseClick(frame.DevicePage()->NextButton(), Qt::LeftButton);
    auto* page = dynamic_cast<CFullScanPartitionPage*>(frame.Modes().Top());
    QVERIFY(page != nullptr);
    // Unticks every listed partition, so Next has nothing to recover.
    for (int r = 0; r < page->Model()->rowCount(); ++r) page->Model()->SetChecked(r, false);
    prompter_.Clear();
    // Next is called directly rather than through a button click.
    page->Next();
    QCOMPARE(prompter_.Records().size(), size_t{1});
    Check(prompter_.Records()[0], {QStringLiteral("Please check the partitions you want to recover."),
                                   PromptIcon::kWarning, PromptButtons::kOk, kAnswerOk});
    // The refusal keeps the found-partitions page on top of the page stack.
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(page));
    // Scripts Yes for the close that follows.
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::PromptsTest)
#include "prompts_test.moc"
