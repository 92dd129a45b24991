// The browser never loses the user's work: a mode change asks first, the
// thumbnail grid follows the list at once, a stopped scan says so above the
// list, a cancelled save leaves no cut file under its name (and its worker
// waits while the question is open), and images that cannot be opened say
// why.

#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTreeView>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "engine/device/image_dev.h"
#include "engine/model/file_properties.h"
#include "engine/raw/raw_file_properties.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/recovery_flow.h"
#include "ui/save_dialogs.h"
#include "ui/scan_dialog.h"
#include "ui/texts.h"
#include "ui/thumbnail_ctrl.h"
#include "workflow/app/recovery_modes.h"
#include "workflow/scan/raw_file_info.h"

namespace fs = std::filesystem;

namespace cr::ui::test {

namespace {

// A medium that passes reads through, and holds the first read whose first
// sector `hold` accepts until Release.
class HoldingDevice : public IStorageDev {
 public:
  explicit HoldingDevice(IStorageDev* inner) : inner_(inner) {}
  bool ReadSectors(void* buffer, uint64_t first, uint64_t count) override {
    {
      std::unique_lock lock(mutex_);
      if (hold_ && hold_(first)) {
        hold_ = nullptr;
        held_ = true;
        changed_.wait(lock, [this] { return released_; });
        held_ = false;
      }
    }
    return inner_->ReadSectors(buffer, first, count);
  }
  uint64_t GetSectorCount() override { return inner_->GetSectorCount(); }
  int32_t GetDeviceType() override { return inner_->GetDeviceType(); }

  void HoldWhen(std::function<bool(uint64_t)> hold) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(hold);
    released_ = false;
  }
  bool Held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void Release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
  }

 private:
  IStorageDev* inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<bool(uint64_t)> hold_;
  bool held_ = false, released_ = false;
};

// Answers a question only once `ready` holds (or 20 s passed, when the test
// then fails on what it checks): the worker's state while the question is
// open is what is looked at.
class WaitingPrompter : public ScriptedPrompter {
 public:
  std::function<void()> on_question;  // called first (e.g. releases a held read)
  std::function<bool()> ready;
  bool was_ready = false;
  int Message(QWidget* parent, const Prompt& prompt) override {
    if (ready) {
      if (on_question) on_question();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!(was_ready = ready()) && std::chrono::steady_clock::now() < until) QThread::msleep(2);
      ready = nullptr;
    }
    return ScriptedPrompter::Message(parent, prompt);
  }
};

// Root / "1 FAT32" {a.jpg, Docs/{x.txt}} and "2 NTFS" {Photos/{p1..p3}}.
OwnedTree<CFileSystemNode> SampleTree() {
  OwnedTree<CFileSystemNode> root(new CFileSystemNode(CMyFileProperties::MakeRoot()));
  CFileSystemNode* fat = AddRoot(root.get(), u"1 FAT32");
  Add(fat, u"a.jpg", 100, 0, kStateDeleted);
  CFileNode* docs = Add(fat, u"Docs", 0, kAttrFolder);
  Add(docs, u"x.txt", 7);
  CFileSystemNode* ntfs = AddRoot(root.get(), u"2 NTFS");
  CFileNode* photos = Add(ntfs, u"Photos", 0, kAttrFolder);
  for (int i = 0; i < 300; ++i) Add(photos, u"p" + ToU16(QString::number(i)) + u".jpg", 1000 + i);
  return root;
}

// Screenshots for notes when CR_UI_SCREENSHOTS names a folder (never checked).
void Shot(QWidget* w, const char* name) {
  const QByteArray dir = qgetenv("CR_UI_SCREENSHOTS");
  if (dir.isEmpty()) return;
  QCoreApplication::processEvents();
  w->grab().save(QString::fromUtf8(dir) + QLatin1Char('/') + QLatin1String(name) +
                 QStringLiteral(".png"));
}

std::string Sha(const std::string& bytes) {
  return cr::test::Sha256Hex(bytes.data(), bytes.size());
}

uint8_t CheckOf(CFileNode* node) { return node->GetRecord()->GetCheckState(); }

QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace

class WorkKeptTest : public QObject {
  Q_OBJECT

 private:
  WaitingPrompter prompter_;

 private slots:
  void init() {
    prompter_.Clear();
    SetPrompter(&prompter_);
  }
  void cleanup() { SetPrompter(nullptr); }

  // The mode selector on a results page asks the leave question; No keeps
  // the page, its ticks and the mode, and puts the selector back.
  void ModeChangeAsksAndNoKeepsTheResults() {
    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    CFileNode* fat = ChildNamed(page->Root(), QStringLiteral("1 FAT32"));
    page->ToggleNode(fat);
    QCOMPARE(CheckOf(fat), uint8_t{kChecked});
    QComboBox* box = frame.ModeSelector();
    const int deleted = box->findData(RecoveryModeNumber(RecoveryMode::kDeleted));
    QVERIFY(deleted >= 0);

    prompter_.AnswerMessage(kAnswerNo, Tr(kTxtLeaveResults));
    box->setCurrentIndex(deleted);
    emit box->activated(deleted);
    QVERIFY(prompter_.Unanswered().empty());
    QCOMPARE(prompter_.Records().size(), size_t{1});
    QCOMPARE(prompter_.Records()[0].prompt.icon, PromptIcon::kQuestion);
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(page));
    QCOMPARE(frame.Modes().Mode(), RecoveryMode::kCard);
    QCOMPARE(box->currentData().toInt(), RecoveryModeNumber(RecoveryMode::kCard));
    QCOMPARE(CheckOf(fat), uint8_t{kChecked});

    prompter_.AnswerMessage(kAnswerYes, Tr(kTxtLeaveResults));
    box->setCurrentIndex(deleted);
    emit box->activated(deleted);
    QVERIFY(prompter_.Unanswered().empty());
    QCOMPARE(frame.Modes().PageCount(), size_t{1});
    QCOMPARE(frame.Modes().Mode(), RecoveryMode::kDeleted);
    QCOMPARE(box->currentData().toInt(), RecoveryModeNumber(RecoveryMode::kDeleted));

    // The device page holds no results: no question.
    const size_t asked = prompter_.Records().size();
    frame.ChangeMode(RecoveryMode::kCard);
    QCOMPARE(prompter_.Records().size(), asked);
    QCOMPARE(frame.Modes().Mode(), RecoveryMode::kCard);
  }

  // Another folder picked while the grid is shown: the grid has that
  // folder's cells, scroll range and clicks at once, before any paint.
  void GridFollowsTheFolderAtOnce() {
    CCardMainFrame frame;
    frame.resize(900, 600);
    auto* page = new CDRFileBrowserPage(&frame, SampleTree(), nullptr, nullptr);
    frame.Modes().PushPage(page);
    frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&frame));
    page->ShowThumbnails(true);
    DRThumbnailCtrl* grid = page->ThumbnailView();
    CFileNode* ntfs = ChildNamed(page->Root(), QStringLiteral("2 NTFS"));
    CFileNode* photos = ChildNamed(ntfs, QStringLiteral("Photos"));
    CFileNode* fat = ChildNamed(page->Root(), QStringLiteral("1 FAT32"));
    page->OpenFolder(photos);
    QCoreApplication::processEvents();
    QVERIFY(grid->verticalScrollBar()->maximum() > 0);  // 300 cells do not fit
    grid->verticalScrollBar()->setValue(grid->verticalScrollBar()->maximum());

    // Picked in the tree, as the user does.
    page->TreeView()->setCurrentIndex(page->TreeModel()->IndexOf(fat));
    emit page->TreeView()->clicked(page->TreeModel()->IndexOf(fat));
    QCOMPARE(page->CurrentFolder(), fat);
    QCOMPARE(grid->verticalScrollBar()->maximum(), 0);
    QCOMPARE(grid->verticalScrollBar()->value(), 0);
    QCOMPARE(grid->Current(), -1);
    // A double click on the folder cell opens it, as on the list.
    const int docs = RowNamed(page->ListModel(), QStringLiteral("Docs"));
    QTest::mouseDClick(grid->viewport(), Qt::LeftButton, {}, grid->BoxRect(docs).center());
    QCOMPARE(NameOf(page->CurrentFolder()), QStringLiteral("Docs"));
    QCOMPARE(grid->Model()->Count(), 1);
    QCOMPARE(grid->Model()->Label(0), QStringLiteral("x.txt"));
    // A click selects the cell at once.
    page->OpenFolder(fat);
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->BoxRect(1).center());
    QCOMPARE(grid->Current(), 1);
    QCOMPARE(grid->Model()->Node(1), page->ListModel()->Node(1));
  }

  // "Do you want to stop searching?" → Yes: the scan waits while the question
  // is open, and the browser says where it was stopped.
  void StoppedScanSaysSoAboveTheList() {
    CImageDev card(cr::test::FixturePath("demo_card/card.img").string());
    QVERIFY(card.GetSectorCount() > 0);
    HoldingDevice device(&card);
    const uint64_t half = card.GetSectorCount() / 2;
    device.HoldWhen([half](uint64_t first) { return first >= half; });
    CCardMainFrame frame;
    frame.show();
    CIntelligentSearchingDialog* scan = nullptr;
    WidgetDriver driver([&](QWidget* w) {
      auto* d = dynamic_cast<CIntelligentSearchingDialog*>(w);
      if (d == nullptr || !d->isVisible() || !device.Held() || scan != nullptr) return false;
      scan = d;
      prompter_.on_question = [&] { device.Release(); };
      prompter_.ready = [d] { return d->Gate().Waits() > 0; };
      prompter_.AnswerMessage(kAnswerYes, Tr(kTxtStopSearching));
      d->AskCancel();
      return true;
    });
    RunCardFlow(&frame, &device, nullptr, {});
    QVERIFY(scan != nullptr);
    QVERIFY2(prompter_.was_ready, "the scan went on while its question was open");
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    browser->OpenFolder(browser->Root()->GetFirstChild());
    emit browser->ListView()->horizontalHeader()->sectionClicked(kColSize);
    Shot(&frame, "browser-stopped-scan-sorted-by-size");
    const QRegularExpression line(
        QStringLiteral("^The scan was stopped at (\\d+) %: the results may be incomplete\\.$"));
    const auto match = line.match(browser->ScanStoppedText());
    QVERIFY2(match.hasMatch(), qPrintable(browser->ScanStoppedText()));
    // The held read lies in the second half of the card.
    QVERIFY2(match.captured(1).toInt() >= 40 && match.captured(1).toInt() < 100,
             qPrintable(browser->ScanStoppedText()));

    // A scan that ran to its end shows no such line.
    CCardMainFrame whole;
    prompter_.Clear();
    RunCardFlow(&whole, &card, nullptr, {});
    QVERIFY(TopBrowser(whole) != nullptr);
    QCOMPARE(TopBrowser(whole)->ScanStoppedText(), QString());
  }

  // Cancel while a file is half written: the writer waits while "Quit
  // Saving?" is open. Yes removes the cut file and names it; No saves all.
  void CancelledSaveLeavesNoCutFile_data() {
    QTest::addColumn<int>("answer");
    QTest::newRow("yes") << int(kAnswerYes);
    QTest::newRow("no") << int(kAnswerNo);
  }
  void CancelledSaveLeavesNoCutFile() {
    QFETCH(int, answer);
    QTemporaryDir dir;
    const fs::path image = fs::path(dir.path().toStdString()) / "medium.img";
    std::string bytes(2048 * 512, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 7 + i / 512) & 0xFF);
    std::ofstream(image, std::ios::binary) << bytes;
    CImageDev medium(image.string());
    HoldingDevice device(&medium);

    OwnedTree<CFileSystemNode> tree(new CFileSystemNode(CMyFileProperties::MakeRoot()));
    auto* raw = new CFileSystemNode(CRAWFileProperties::MakeFolder(u"Raw Files").release());
    raw->SetClusterGeometry(0, 1);
    raw->SetFileSystemType(kFsRawView);
    tree->AppendChild(raw);
    raw->AppendChild(new CFileNode(new CRAWFileProperties(CRawFileInfo(0, 4096, 1), u"a.jpg")));
    raw->AppendChild(
        new CFileNode(new CRAWFileProperties(CRawFileInfo(100, 512 * 1024, 1), u"big.jpg")));

    CCardMainFrame frame;
    auto* page = new CDRFileBrowserPage(&frame, std::move(tree), &device, nullptr);
    frame.Modes().PushPage(page);
    frame.show();
    page->ToggleNode(raw);
    // The second buffer of big.jpg is held: its first 64 KiB are written.
    device.HoldWhen([](uint64_t first) { return first > 100 && first < 100 + 1024; });

    const QString out = dir.path() + QStringLiteral("/out");
    QDir().mkpath(out);
    QStringList lines;
    CRecoveringDlg* saving = nullptr;
    WidgetDriver driver([&](QWidget* w) {
      if (auto* d = dynamic_cast<CSelectPathDlg*>(w); d && d->isVisible()) {
        d->SetPath(out);
        d->accept();
        return true;
      }
      if (auto* d = dynamic_cast<CRecoveringDlg*>(w);
          d && d->isVisible() && device.Held() && !saving) {
        saving = d;
        prompter_.on_question = [&] { device.Release(); };
        prompter_.ready = [d] { return d->Gate().Waits() > 0; };
        prompter_.AnswerMessage(answer, Tr(kTxtQuitSaving));
        d->AskCancel();
        return true;
      }
      if (auto* d = dynamic_cast<CSaveCompleteDlg*>(w); d && d->isVisible()) {
        lines = d->Lines();
        d->accept();
        return true;
      }
      return false;
    });
    QTest::mouseClick(ButtonNamed(page, Tr(kTxtSave)), Qt::LeftButton);
    QVERIFY(saving != nullptr);
    QVERIFY2(prompter_.was_ready, "the save went on while its question was open");
    const fs::path folder = fs::path(out.toStdString()) / "Raw Files";
    QCOMPARE(cr::test::Sha256File(folder / "a.jpg"), Sha(bytes.substr(0, 4096)));
    if (answer == kAnswerYes) {
      QVERIFY(!fs::exists(folder / "big.jpg"));
      QVERIFY(!lines.isEmpty());
      QCOMPARE(lines.value(0), QStringLiteral("Save is cancelled."));
      QCOMPARE(lines.value(1), QStringLiteral("1 files have already been recovered."));
      QVERIFY2(lines.contains(QStringLiteral(
                   "The file being saved when you stopped was removed: Raw Files/big.jpg")),
               qPrintable(lines.join(QLatin1Char('\n'))));
    } else {
      QCOMPARE(cr::test::Sha256File(folder / "big.jpg"), Sha(bytes.substr(100 * 512, 512 * 1024)));
      QCOMPARE(lines.value(0), QStringLiteral("Saving is completed."));
      QCOMPARE(lines.value(1), QStringLiteral("2 files have already been recovered."));
    }
  }

  // Images that cannot be opened say why, and add no disk row.
  void ImagesThatCannotBeOpenedSayWhy() {
    QTemporaryDir dir;
    struct Case {
      const char* name;
      int bytes;  // -1: no such file
      const char* reason;
    };
    const Case cases[] = {
        {"missing.img", -1, ": No such file or directory"},
        {"empty.img", 0, ": the image is empty"},
        {"short.img", 100, ": the image is shorter than one sector (100 bytes)"},
    };
    CCardMainFrame frame;
    CCardPartiPage* devices = frame.DevicePage();
    const int rows = devices->Model()->rowCount();
    for (const Case& c : cases) {
      const QString path = dir.path() + QLatin1Char('/') + QLatin1String(c.name);
      if (c.bytes >= 0)
        std::ofstream(path.toStdString(), std::ios::binary) << std::string(size_t(c.bytes), 'x');
      prompter_.Clear();
      QVERIFY(!devices->OpenImage(path));
      QCOMPARE(prompter_.Records().size(), size_t{1});
      QCOMPARE(prompter_.Records()[0].prompt.text,
               QStringLiteral("cannot open ") + path + QLatin1String(c.reason));
      QCOMPARE(devices->Model()->rowCount(), rows);
    }
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::WorkKeptTest)
#include "work_kept_test.moc"
