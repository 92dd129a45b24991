// The whole flow on the sample card: open the image, Next, scan, build,
// browse, tick, save, result; and the same in the deleted-files and complete
// modes.

#include <sys/stat.h>

#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <map>
#include <set>

#include "support/file_time.h"
#include "support/format_size.h"
#include "tests/common/fixtures.h"
#include "tests/ui/ui_test_support.h"
#include "ui/device_page.h"
#include "ui/file_browser.h"
#include "ui/found_partitions_page.h"
#include "ui/main_frame.h"
#include "ui/prompter.h"
#include "ui/save_dialogs.h"
#include "workflow/app/recovery_modes.h"

namespace fs = std::filesystem;

namespace cr::ui::test {

namespace {

// One line of a demo_card manifest, split at tabs into path, byte size and the digest that is
// compared with Sha256File's result.
struct ManifestFile {
  std::string path;
  uint64_t size;
  std::string sha;
};

std::vector<ManifestFile> Manifest(const char* name) {
  std::vector<ManifestFile> out;
  for (const auto& line : cr::test::ReadManifestLines(cr::test::FixturePath(std::string("demo_card/") + name))) {
    // a and b are the first two tabs. The size is the text between them and the digest is the rest
    // of the line. std::stoull throws if the size field is not a number.
    const auto a = line.find('\t'), b = line.find('\t', a + 1);
    out.push_back({line.substr(0, a), std::stoull(line.substr(a + 1, b - a - 1)), line.substr(b + 1)});
  }
  return out;
}

// Every regular file below `dir`: relative path -> sha256.
std::map<std::string, std::string> SavedFiles(const fs::path& dir) {
  // Keys are paths relative to dir, so they match "1 FAT32" joined with a manifest path.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = cr::test::Sha256File(e.path());
  }
  return out;
}

// Returns the first button whose text matches exactly, or nullptr.
QPushButton* ButtonNamed(QWidget* parent, const QString& text) {
  for (auto* b : parent->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

}  // namespace

class FlowTest : public QObject {
  Q_OBJECT

 private:
  QString card_;
  // Digest of the image taken before any test and compared again in cleanupTestCase, proving that
  // no flow wrote to it.
  std::string card_sha_;
  ScriptedPrompter prompter_;

  // Opens the card through "Open Disk Image...", selects its disk row (or
  // the row `below` it: its partitions) and presses Next.
  void OpenAndNext(CCardMainFrame& frame, int below = 0) {
    // The file answer is queued before the click that asks for it.
    prompter_.AnswerFile(card_);
    CCardPartiPage* page = frame.DevicePage();
    QTest::mouseClick(ButtonNamed(page, QStringLiteral("Open Disk Image\u2026")), Qt::LeftButton);
    // After opening, the selection is on the image's disk row, which has no entry. below = 1 moves
    // it onto the first partition row under that disk.
    const int disk = page->SelectedRow();
    QVERIFY(disk >= 0);
    QVERIFY(page->Model()->Row(disk).entry == nullptr);
    page->SelectRow(disk + below);
    QTest::mouseClick(page->NextButton(), Qt::LeftButton);
  }

  // Saves what is ticked into `out` through the destination dialog and
  // returns the result dialog's lines.
  QStringList SaveInto(CDRFileBrowserPage* browser, const QString& out) {
    QStringList lines;
    // Handles each dialog as it appears: the destination dialog gets the path and is accepted, and
    // the completion dialog's lines are copied before it is accepted. Returning false leaves other
    // widgets alone.
    WidgetDriver driver([&](QWidget* w) {
      if (auto* d = dynamic_cast<CSelectPathDlg*>(w); d && d->isVisible()) {
        d->SetPath(out);
        d->accept();
        return true;
      }
      if (auto* d = dynamic_cast<CSaveCompleteDlg*>(w); d && d->isVisible()) {
        lines = d->Lines();
        d->accept();
        return true;
      }
      return false;
    });
    // Both dialogs run inside this click, so lines is filled by the time it returns.
    QTest::mouseClick(ButtonNamed(browser, QStringLiteral("Save >")), Qt::LeftButton);
    return lines;
  }

 private slots:
  void initTestCase() {
    card_ = QString::fromStdString(cr::test::FixturePath("demo_card/card.img").string());
    card_sha_ = cr::test::Sha256File(card_.toStdString());
    SetPrompter(&prompter_);
  }
  void cleanupTestCase() {
    SetPrompter(nullptr);
    QCOMPARE(cr::test::Sha256File(card_.toStdString()), card_sha_);
  }
  void init() { prompter_.Clear(); }

  void CardModeFindsTicksAndSavesBitExact() {
    CCardMainFrame frame;
    frame.show();
    QCOMPARE(frame.windowTitle(), QStringLiteral("Card Recovery"));
    QCOMPARE(frame.size(), QSize(800, 600));
    OpenAndNext(frame);
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);

    CFileNode* partition = ChildNamed(browser->Root(), QStringLiteral("1 FAT32"));
    QVERIFY(partition != nullptr);
    browser->OpenFolder(partition);
    FileListModel* list = browser->ListModel();

    // The deleted folder: marked, its Size and Files Count those of every
    // deleted file below it.
    const int holiday = RowNamed(list, QStringLiteral("Holiday"));
    QVERIFY(holiday >= 0);
    // Image 1 is the deleted state image, the same as for the photo below. A live file such as
    // IMG_0001.JPG shows -1.
    QCOMPARE(list->ImageIndex(holiday), 1);
    // The expected totals are summed from every manifest path starting with "/Holiday/".
    uint64_t holiday_size = 0, holiday_files = 0;
    for (const auto& f : Manifest("deleted.manifest")) {
      if (f.path.rfind("/Holiday/", 0) == 0) {
        holiday_size += f.size;
        ++holiday_files;
      }
    }
    QCOMPARE(list->CellNumber(holiday, kColSize), holiday_size);
    QCOMPARE(list->RowFilesCount(holiday), holiday_files);
    QCOMPARE(list->CellText(holiday, kColFilesCount), QString::number(holiday_files));

    // Tick the deleted folder in the list, then one deleted photo.
    QVERIFY(list->setData(list->index(holiday, kColName), Qt::Checked, Qt::CheckStateRole));
    browser->OpenFolder(ChildNamed(ChildNamed(partition, QStringLiteral("DCIM")), QStringLiteral("100CARD")));
    list = browser->ListModel();
    const int photo = RowNamed(list, QStringLiteral("#MG_0002.JPG"));
    QVERIFY(photo >= 0);
    QCOMPARE(list->ImageIndex(photo), 1);
    QCOMPARE(list->ImageIndex(RowNamed(list, QStringLiteral("IMG_0001.JPG"))), -1);
    QVERIFY(list->setData(list->index(photo, kColName), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(list->CheckImage(photo), 1);

    TreeStatistics s;
    browser->Root()->GetStatistics(&s);
    // The photo is the only other ticked file, so 94507 is its size in bytes.
    const uint64_t ticked = holiday_size + 94507;
    QCOMPARE(s.selected_files, holiday_files + 1);
    QCOMPARE(s.selected_size, ticked);
    QVERIFY(browser->StatusText().endsWith(
        QStringLiteral("Selected %1 in %2 files.").arg(QString::fromStdString(FormatSize(ticked))).arg(holiday_files + 1)));
    QVERIFY(browser->StatusText().startsWith(
        QStringLiteral("Total %1 in %2 files, ").arg(QString::fromStdString(FormatSize(s.total_size))).arg(s.files)));

    QTemporaryDir out;
    const QStringList lines = SaveInto(browser, out.path());
    QCOMPARE(lines.value(0), QStringLiteral("Saving is completed."));
    QCOMPARE(lines.value(1), QStringLiteral("%1 files have already been recovered.").arg(holiday_files + 1));
    QCOMPARE(lines.value(2), QStringLiteral("Total recovered size %1.").arg(QString::fromStdString(FormatSize(ticked))));
    QVERIFY(lines.value(3).startsWith(QStringLiteral("Files are saved in: ")));

    // Only the ticked files, bit-exact under their folders, with their times.
    const fs::path saved = fs::path(out.path().toStdString()) / "1 FAT32";
    const auto files = SavedFiles(out.path().toStdString());
    // Exactly the ticked files are saved, and nothing else.
    QCOMPARE(files.size(), static_cast<size_t>(holiday_files + 1));
    for (const auto& f : Manifest("deleted.manifest")) {
      if (f.path.rfind("/Holiday/", 0) != 0) continue;
      const std::string rel = "1 FAT32" + f.path;
      QVERIFY2(files.count(rel) == 1, rel.c_str());
      QCOMPARE(files.at(rel), f.sha);
    }
    // The manifest's first line describes the ticked deleted photo.
    QCOMPARE(files.at("1 FAT32/DCIM/100CARD/#MG_0002.JPG"), Manifest("deleted.manifest")[0].sha);
    CFileNode* beach1 = ChildNamed(ChildNamed(ChildNamed(partition, QStringLiteral("Holiday")), QStringLiteral("Beach")),
                                   QStringLiteral("beach 1.jpg"));
    QVERIFY(beach1 != nullptr);
    FileTime mtime = 0;
    beach1->GetRecord()->GetModificationTime(&mtime);
    QVERIFY(mtime != 0);
    struct stat st {};
    QCOMPARE(::stat((saved / "Holiday/Beach/beach 1.jpg").c_str(), &st), 0);
    // The saved file's modification time equals the record's time in Unix seconds.
    QCOMPARE(static_cast<int64_t>(st.st_mtime), FileTimeToUnix(mtime));

    // Closing with results asks first; No keeps the window.
    prompter_.AnswerMessage(kAnswerNo);
    QVERIFY(!frame.close());
    prompter_.AnswerMessage(kAnswerYes);
    QVERIFY(frame.close());
    const auto& records = prompter_.Records();
    // The last two records are the two close prompts. This is the first one, the one answered No.
    const auto& ask = records[records.size() - 2].prompt;
    QCOMPARE(ask.text, QStringLiteral("Are you sure you want to leave this interface? You'll need to do the scan again. "));
    QCOMPARE(ask.caption, QStringLiteral("Card Recovery"));
    QVERIFY(ask.icon == PromptIcon::kQuestion);
    QVERIFY(ask.buttons == PromptButtons::kYesNo);
    QCOMPARE(ask.default_answer, int(kAnswerNo));
    // Every prompt raised had a scripted answer waiting.
    QVERIFY(prompter_.Unanswered().empty());
  }

  void DeletedModeShowsOnlyDeletedFiles() {
    CCardMainFrame frame;
    frame.show();
    frame.ChangeMode(RecoveryMode::kDeleted);
    OpenAndNext(frame);
    // The card's disk row holds one partition: the mode reads that one.
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    // Every file the tree lists is deleted; every deleted file is there.
    std::vector<std::string> names;
    uint64_t files = 0;
    // Walks the whole tree, skips folders, and requires each file to carry the deleted state.
    VisitBreadthFirst(browser->Root(), [&](CFileNode* n) {
      const IFileProperties* r = n->GetRecord();
      if (r == nullptr || r->IsFolder()) return;
      ++files;
      QVERIFY(r->GetState() & kStateDeleted);
    });
    // Together with the state check above, an equal count means no live file slipped in.
    QCOMPARE(files, static_cast<uint64_t>(Manifest("deleted.manifest").size()));

    // Tick everything at the top and save: the deleted files come back.
    browser->SelectAll(true);
    QTemporaryDir out;
    const QStringList lines = SaveInto(browser, out.path());
    QCOMPARE(lines.value(0), QStringLiteral("Saving is completed."));
    // Saved files are matched by content only. Each manifest digest must appear exactly once among
    // them.
    std::multiset<std::string> hashes;
    for (const auto& [path, sha] : SavedFiles(out.path().toStdString())) hashes.insert(sha);
    for (const auto& f : Manifest("deleted.manifest")) QVERIFY2(hashes.count(f.sha) == 1, f.path.c_str());
    prompter_.AnswerMessage(kAnswerYes);
    frame.close();
  }

  void CompleteModeSuggestsTheFat32Partition() {
    CCardMainFrame frame;
    frame.show();
    frame.ChangeMode(RecoveryMode::kComplete);
    // below = 1 selects the card's partition row instead of its disk row.
    OpenAndNext(frame, 1);
    auto* page = dynamic_cast<CFullScanPartitionPage*>(frame.Modes().Top());
    QVERIFY(page != nullptr);
    FullScanPartitionListModel* model = page->Model();
    QVERIFY(model->rowCount() >= 1);
    QCOMPARE(model->data(model->index(0, 0), Qt::DisplayRole).toString(), QStringLiteral("FAT32"));
    QCOMPARE(model->data(model->index(0, 4), Qt::DisplayRole).toString(), QStringLiteral("100%"));
    QCOMPARE(model->data(model->index(0, 0), Qt::CheckStateRole).toInt(), int(Qt::Checked));
    QCOMPARE(model->data(model->index(0, 0), Qt::ForegroundRole).value<QBrush>().color(), QColor(0, 160, 0));

    QTest::mouseClick(ButtonNamed(page, QStringLiteral("Next")), Qt::LeftButton);
    CDRFileBrowserPage* browser = TopBrowser(frame);
    QVERIFY(browser != nullptr);
    CFileNode* partition = ChildNamed(browser->Root(), QStringLiteral("1 FAT32"));
    QVERIFY(partition != nullptr);
    QVERIFY(ChildNamed(partition, QStringLiteral("Holiday")) != nullptr);
    QVERIFY(ChildNamed(partition, QStringLiteral("Documents")) != nullptr);

    // Back to the found partitions (asked), then off it (asked again).
    prompter_.AnswerMessage(kAnswerYes);
    // Leaving asks first. The queued Yes returns to the found-partitions page once the event loop
    // runs.
    browser->Leave(false);
    QCoreApplication::processEvents();
    QCOMPARE(frame.Modes().Top(), static_cast<CPage*>(page));
    prompter_.AnswerMessage(kAnswerNo);
    QVERIFY(!frame.close());
    // In this mode the close prompt warns that results are lost, not that the scan must be redone.
    QCOMPARE(prompter_.Records().back().prompt.text,
             QStringLiteral("The current results will not be saved. Do you wish to continue? "));
    prompter_.AnswerMessage(kAnswerYes);
    QVERIFY(frame.close());
  }
};

}  // namespace cr::ui::test

CR_UI_TEST_MAIN(cr::ui::test::FlowTest)
#include "flow_test.moc"
